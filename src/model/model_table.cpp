#include "model/model_table.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "model/allocation.h"
#include "model/run_state.h"
#include "support/console.h"

namespace tulm::model {

namespace {

// A size for a message field: values beyond the 32-bit range show as the largest one.
int32_t clampsize(int64_t n) {
  return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

[[noreturn]] void growthfails(support::Console& console, int64_t n) {
  console.fasolerrori("*/ Expanding model (=structure table) to size ",
                      clampsize(n + kModelMargin));
  console.fatali("*\\ Memory allocation fails with code = ", kNoMemory);
}

}  // namespace

void ModelTable::swapmodel(support::Console& console, int64_t n) {
  n = std::max<int64_t>(n, 0);
  if (n > kMaxModeldim) growthfails(console, n);
  std::vector<int32_t> fresh;
  try {
    fresh.assign(static_cast<std::size_t>(n + kModelMargin + 1), 0);
  } catch (const std::bad_alloc&) {
    growthfails(console, n);
  } catch (const std::length_error&) {
    growthfails(console, n);
  }
  if (usemodel != 0) {
    const int64_t keep = std::min<int64_t>(n, modeldim);
    std::copy(model.begin() + 1, model.begin() + 1 + std::max<int64_t>(keep, 0), fresh.begin() + 1);
  }
  model.swap(fresh);
  switch (usemodel) {
    case 0:
      usemodel = 1;
      break;
    case 1:
      usemodel = 2;
      usedmodel2 = true;
      break;
    default:
      usemodel = 1;
      break;
  }
  modeldim = static_cast<int32_t>(n);
}

void ModelTable::prepare(support::Console& console, int64_t i) {
  if (usemodel == 0) console.ifatal0("Setmodel: model vector not allocated");
  if (i < 1) console.ifatali("Setmodel: illegal position in model vector", clampsize(i));
  if (i > modeldim) {
    swapmodel(console, static_cast<int64_t>(modeldim) * 5 / 3 + 100000);
    // Writes come in order, so one growth always covers them; a position even beyond the
    // expansion area grows the table again rather than writing outside it.
    while (i > static_cast<int64_t>(modeldim) + kModelMargin)
      swapmodel(console, static_cast<int64_t>(modeldim) * 5 / 3 + 100000);
  }
}

void openModelTable(support::Console& console, ModelTable& table, const RunState& state) {
  const int64_t required = 7 * (static_cast<int64_t>(state.data1dim) + state.data2dim + 1 +
                                state.numff2 - state.numfse1);
  int64_t capacity = table.modeldim;
  if (required > capacity) capacity = required + 100000;
  // The header lies within the capacity, so that a growth of the table keeps it (a model
  // without data values or SE elements requires no room at all).
  capacity = std::max<int64_t>(capacity, 10);
  // A fresh table, whatever was held before.
  table.model.clear();
  table.model.shrink_to_fit();
  table.usemodel = 0;
  table.usedmodel2 = false;
  table.modelsize = 0;
  table.swapmodel(console, capacity);

  int32_t* w = table.words();
  w[1] = 0;
  w[2] = 10;  // the last header word; the first equation record follows it
  w[3] = state.data1dim;
  w[4] = state.data2dim;
  w[5] = -state.numfc;
  w[6] = state.numffr;
  w[7] = state.numfse1;
  w[8] = state.numff2;
  w[9] = 0;
  w[10] = 0;
}

void closeModelTable(support::Console& console, ModelTable& table, int32_t modelequori) {
  const int64_t modelsize = static_cast<int64_t>(modelequori) + 1;
  table.setmodel(console, modelsize, 0);
  table.modelsize = static_cast<int32_t>(modelsize);
  if (table.usemodel == 2) table.swapmodel(console, modelsize);
  if (table.usedmodel2) {
    console.messagei(" ***/ Required model size is at least", table.modelsize);
    console.message0(" ***\\ It helps a little if a sufficient size is set to \"modeldim\"");
  }
}

}  // namespace tulm::model
