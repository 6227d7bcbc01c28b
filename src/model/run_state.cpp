#include "model/run_state.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "format/format.h"
#include "model/allocation.h"
#include "support/console.h"

namespace tulm::model {

namespace {

// Runs one group of allocations; a failure writes the allocation message with the group code and
// ends the run.
template <typename Allocations>
void allocgroup(support::Console& console, int32_t group, Allocations allocations) {
  int32_t stat = 0;
  try {
    allocations();
  } catch (const std::bad_alloc&) {
    stat = kNoMemory;
  } catch (const std::length_error&) {
    // length_error does not derive from bad_alloc, so it needs its own handler; both report the
    // same code.
    stat = kNoMemory;
  }
  if (stat == 0) return;
  for (const std::string& record : format::formatRecords(
           "(A,I4,I8)",
           {format::FormatItem::text(" ERROR: Memory allocation fails in \"alloc3-all\", codes="),
            format::FormatItem::integer(group), format::FormatItem::integer(stat)}))
    console.writeBoth(record);
  console.writeBoth(" Maybe you could increase your swap file, if in Windows,");
  console.writeBoth("or get more free space on the disk by deleting files, if in Dos");
  console.stop(1);
}

// A negative count is treated as 0, so the upper index is at least 1; a count of 50 gives 51.
int64_t qhistoryupper(const RunState& s) {
  return std::max<int64_t>(s.maxmaxitecnt, 0) + 1;
}

}  // namespace

void allocme(support::Console& console, RunState& s) {
  const int64_t datadim = s.datadim;
  const int64_t data1dim = s.data1dim;
  const int64_t numfc = s.numfc;
  const int64_t numffr = s.numffr;
  const int64_t numfse1 = s.numfse1;
  const int64_t numff2 = s.numff2;

  // Group 1: the arrays over data values.
  allocgroup(console, 1, [&] {
    s.aa.allocate(1, datadim);
    s.stddevt.allocate(1, datadim);
    s.stddevu.allocate(1, datadim);
    s.stddevv.allocate(1, datadim);
    s.errormodels.allocate(1, datadim);
    s.aux1.allocate(data1dim + 1, datadim);
    s.aux2.allocate(data1dim + 1, datadim);
    s.aux3.allocate(data1dim + 1, datadim);
    s.aux4.allocate(data1dim + 1, datadim);
    s.ee.allocate(1, datadim);
    s.resi.allocate(1, datadim);
    s.aastddev.allocate(1, datadim);
    s.robustposi.allocate(1, data1dim);
    s.robustnega.allocate(1, data1dim);
    s.equf.allocate(1, datadim);
    s.equs.allocate(1, datadim);
  });

  // Group 2: the SE index arrays and the arrays over factor elements.
  allocgroup(console, 2, [&] {
    s.equf3.allocate(numfse1, numff2);
    s.equff3.allocate(numfse1, numff2);
    s.equs3.allocate(numfse1, numff2);
    s.seusecount.allocate(numfse1, numff2);
    s.jaco30s.allocate(numfse1, numff2);
    s.separam.allocate(numfse1, numff2);
    s.ff.allocate(-numfc, numff2);
    s.ffscr.allocate(-numfc, numff2);
    s.ffusecnt.allocate(-numfc, numff2);
    s.fii2i.allocate(1, numffr);
    s.fii2inew.allocate(1, numffr);
    s.ffstep.allocate(1, numff2);
    s.gradnew.allocate(1, numff2);
    s.ffprecc.allocate(1, numffr);
    s.ffslow.allocate(1, numffr);
    s.ffcut.allocate(1, numffr);
    s.fftype.allocate(1, numff2);
    s.fflow.allocate(1, numff2);
    s.ffhigh.allocate(1, numff2);
    s.qhistory.allocate(0, qhistoryupper(s));
  });

  // Initial values.
  s.aa.fill(-999.9f);
  s.ff.fill(0.0);
  s.ffprecc.fill(0);
  s.ffusecnt.fill(0);
  s.fflow.fill(0.0f);
  s.ffhigh.fill(999.999f);
  s.fftype.fill(1);
  s.separam.fill(0.0);
  s.jaco30s.fill(-50000000);
  s.seusecount.fill(0);
}

namespace {
// The size of one element of a work array of the run state.
template <typename T>
constexpr int64_t size(support::Bounded<T> RunState::*) {
  return sizeof(T);
}
}  // namespace

int64_t workbytes(const IndexSizes& n) {
  // Over every data value, main and auxiliary.
  const int64_t perdata = size(&RunState::aa) + size(&RunState::stddevt) +
                          size(&RunState::stddevu) + size(&RunState::stddevv) +
                          size(&RunState::errormodels) + size(&RunState::ee) +
                          size(&RunState::resi) + size(&RunState::aastddev) +
                          size(&RunState::equf) + size(&RunState::equs);
  const int64_t permain = size(&RunState::robustposi) + size(&RunState::robustnega);
  const int64_t peraux =
      size(&RunState::aux1) + size(&RunState::aux2) + size(&RunState::aux3) + size(&RunState::aux4);
  // Over every factor element, constant, free and subexpression.
  const int64_t perfactor =
      size(&RunState::ff) + size(&RunState::ffscr) + size(&RunState::ffusecnt);
  // Over the free and the subexpression elements.
  // (The true Jacobian row of the fit's equation workspace: a double, an index and a mark.)
  const int64_t perfitted = int64_t{sizeof(double) + sizeof(int32_t) + sizeof(uint8_t)} +
                            size(&RunState::ffstep) + size(&RunState::gradnew) +
                            size(&RunState::fftype) + size(&RunState::fflow) +
                            size(&RunState::ffhigh);
  // (The minimiser's own arrays over the free elements: four doubles and the start values.)
  const int64_t perfree = int64_t{4 * sizeof(double) + sizeof(float)} + size(&RunState::fii2i) +
                          size(&RunState::fii2inew) + size(&RunState::ffprecc) +
                          size(&RunState::ffslow) + size(&RunState::ffcut);
  const int64_t perse = size(&RunState::equf3) + size(&RunState::equff3) + size(&RunState::equs3) +
                        size(&RunState::seusecount) + size(&RunState::jaco30s) +
                        size(&RunState::separam);
  return (n.main + n.aux) * perdata + n.main * permain + n.aux * peraux +
         (n.constant + n.free + n.se) * perfactor + (n.free + n.se) * perfitted + n.free * perfree +
         n.se * perse;
}

void growqhistory(RunState& s) {
  const int64_t upper = qhistoryupper(s);
  if (s.qhistory.lower() == 0 && s.qhistory.upper() >= upper) return;
  Bounded<float> grown(0, upper, 0.0f);
  // Old entries keep their index and the added ones stay 0: growing from 51 to 81 keeps 0..51 and
  // leaves 52..81 zero.
  for (int64_t k = 0; k <= std::min(upper, s.qhistory.upper()); ++k)
    if (s.qhistory.contains(k)) grown[k] = s.qhistory[k];
  s.qhistory = std::move(grown);
}

}  // namespace tulm::model
