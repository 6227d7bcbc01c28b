#include "model/model_build.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "format/format.h"
#include "model/allocation.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "support/console.h"

namespace tulm::model {

namespace {

int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// A line written to the log only, in the form of a list-directed write of a text and an integer.
void logline(support::Console& console, std::string_view text, int32_t value) {
  for (const std::string& record : format::formatRecords(
           "(1X,A,I12)", {format::FormatItem::text(text), format::FormatItem::integer(value)}))
    console.writeLog(record);
}
void logline(support::Console& console, std::string_view text) {
  std::string record(1, ' ');
  record.append(text);
  console.writeLog(record);
}

// Where the scan stands, for the tails of its error messages.
struct ScanPlace {
  support::Console& console;
  int32_t index = 0;     // index word of the record being read (of the previous one before it)
  int64_t position = 0;  // position in the table
  int32_t counter = 1;   // equation counter

  [[noreturn]] void shorttail() {
    console.fasolerrori("*| This error is located in the model near the item #", clamp32(position));
    console.fatali("*\\ Number of equation definitions before the error is approximately", counter);
  }
  [[noreturn]] void commontail() {
    console.fasolerrori("*| The (previous?) equation index is", index);
    shorttail();
  }
  [[noreturn]] void overflow() {
    logline(console, "Model data overflows the specified size of the model,");
    logline(console, "and/or the final zero is missing from the model.");
    commontail();
  }
};

bool isseflag(int32_t flag) {
  switch (static_cast<EquFlag>(flag)) {
    case EquFlag::Normal:
    case EquFlag::Exp:
    case EquFlag::Inv:
    case EquFlag::Ipower:
    case EquFlag::Rpower:
    case EquFlag::Abs:
    case EquFlag::Knee:
    case EquFlag::Limited:
    case EquFlag::Sqrt:
    case EquFlag::Psquare:
    case EquFlag::Nsquare:
      return true;
    default:
      return false;
  }
}

// Running minimum and maximum with the start values of the summary.
struct Range {
  int64_t min = 1000000;
  int64_t max = 0;
  void fold(int64_t v) {
    min = std::min(min, v);
    max = std::max(max, v);
  }
};

[[noreturn]] void jacofails(support::Console& console) {
  for (const std::string& record : format::formatRecords(
           "(A,I8)", {format::FormatItem::text(" ERROR: Memory allocation fails, code="),
                      format::FormatItem::integer(kNoMemory)}))
    console.writeBoth(record);
  console.writeBoth("Your options are:  ");
  console.writeBoth("1. Use compact techniques (multiterm)  or");
  console.writeBoth("2. Buy more memory,                    or");
  console.writeBoth("3. increase your swap file (Windows), and/or");
  console.writeBoth("4. for swapping, get more free space on disk by deleting files ");
  console.writeBoth("Options 3. and 4. may be quite slow");
  console.stop(1);
}

}  // namespace

void modelbuild(support::Console& console, RunState& s, ModelTable& table) {
  if (!table.allocated()) console.ifatal0("Getmodel: model vector not allocated");
  const int32_t* w = table.words();
  const int64_t modelsize = table.modelsize;

  Range termsize;   // factors in a term (unexpanded)
  Range termcount;  // expanded terms in an equation
  Range equsize;    // expanded size of an equation
  int32_t emmin = 0;
  int32_t emmax = -1000000;
  int32_t specialcount = 0;
  int64_t jacooffset = 1;
  ScanPlace place{console};

  // No equation is known yet.
  s.equf.fill(0);
  s.equf3.fill(0);
  s.equff3.fill(0);
  s.equs3.fill(0);

  // Walk the equation records up to the final zero: each record's flag and index, its terms and
  // factor references, and where it lies.
  int64_t pos = w[2];
  int64_t finalzero = 0;
  while (true) {
    place.position = pos;
    if (pos + 1 > modelsize) {
      console.fasolerror0("*/ Model ends when looking for next equ. Final zero missing?");
      place.commontail();
    }
    const int32_t flag = w[pos + 1];
    if (flag == static_cast<int32_t>(EquFlag::End)) {
      finalzero = pos + 1;
      break;
    }
    if (pos + 2 > modelsize) place.overflow();
    const int32_t index = w[pos + 2];
    place.index = index;

    switch (static_cast<EquFlag>(flag)) {
      case EquFlag::Data: {
        if (index < 1 || index > s.datadim) {
          logline(console, "In model: Equ-Index illegal for Data, index is", index);
          place.shorttail();
        }
        if (s.equf[index] != 0) {
          console.fasolerrori(index <= s.data1dim
                                  ? "*/ Duplicate definition of main equation, index="
                                  : "*/ Duplicate definition of auxiliary equation, index=",
                              index);
          place.shorttail();
        }
        const int32_t em = s.errormodels[index];
        emmin = std::min(emmin, em);
        emmax = std::max(emmax, em);
        break;
      }
      case EquFlag::Obsolete2:
      case EquFlag::Obsolete6:
        console.ifatal0("* Equation type codes 2 & 6 are obsolete");
      default:
        if (!isseflag(flag)) {
          console.fasolerrori("*/ Illegal equation flag in model, flag is", flag);
          place.commontail();
        }
        // The SE index arrays start at numfse1: an index in the gap after the free elements is
        // refused like any other index outside the SE elements.
        if (index <= s.numffr || index < s.numfse1 || index > s.numff2) {
          logline(console, " In model: Equ-Index illegal for SubExpression, index is", index);
          place.shorttail();
        }
        if (s.equf3[index] != 0) {
          console.fasolerrori("*/ Duplicate definition of subxpression equation, index=", index);
          place.shorttail();
        }
        break;
    }

    if (pos + 4 >= modelsize) place.overflow();
    const int32_t n = w[pos + 3];
    if (n <= 0) {
      console.fasolerrori("*/ Number of terms specified in the equation is not positive, it is =",
                          n);
      place.commontail();
    }
    const int64_t lastcode = pos + 3 + n;
    // The term codes themselves must lie inside the table before they are read.
    if (lastcode > modelsize) place.overflow();

    // The terms and their factor indices: a constant factor only first in a term, every index
    // (with the shifted ones of a multiterm) inside its elements, and each use counted.
    int64_t q = lastcode + 1;  // next factor index word
    int64_t expterms = 0;
    int64_t expsize = 0;
    for (int32_t k = 1; k <= n; ++k) {
      int32_t code = w[pos + 3 + k];
      int32_t m = 1;
      xtermsize(code, m);
      if (code == 0) console.ifatal0("Term size=0 in model");
      const int64_t size = std::llabs(static_cast<int64_t>(code));
      termsize.fold(size);
      place.position = q - 1;
      if (q - 1 + size > modelsize) place.overflow();
      for (int64_t j = 1; j <= size; ++j, ++q) {
        place.position = q;
        const int64_t f = w[q];
        if (f < 0) {
          if (j > 1) {
            console.fasolerror0("*/ Only the first factor index of any term may be <0");
            console.fasolerror0("*| (meaning that such first factor is a constant factor).");
            console.fasolerrori("*| However, a negative non-first index was found, it is=",
                                static_cast<int32_t>(f));
            place.commontail();
          }
          if (f < -static_cast<int64_t>(s.numfc))
            console.ifatal0("* Index of constant factor too much negative");
          if (f + m - 1 >= 0) {
            console.fasolerrori("*/ Illegal multiterm with constant factor in model, =",
                                static_cast<int32_t>(f));
            console.fasolerror0("*| Probably an error in using the multiple term coding");
            place.commontail();
          }
        } else if (f + m - 1 > s.numff2) {
          console.fasolerrori("*/ Too large Factor number in model, number is",
                              static_cast<int32_t>(f));
          console.fasolerror0("*| Probably an error in using the multiple term coding");
          place.commontail();
        }
        int32_t* use = s.ffusecnt.base();
        for (int64_t t = f; t <= f + m - 1; ++t) ++use[t];
      }
      expterms += m;
      expsize += m * size;
    }

    // The size of the record as written, and of its expanded form.
    const int64_t unexpanded = q - 1 - lastcode;
    termcount.fold(expterms);
    equsize.fold(expsize);

    // The expanded form must fit into the expansion area.
    const int64_t items = 1 + expterms + expsize;
    if (items > kMaxEquationItems) {
      console.fasolerror0("*/ The largest allowed number of items ");
      console.fasolerrori("*| in one equation is", kMaxEquationItems);
      console.fasolerrori("*| In this equ, the number is", clamp32(items));
      place.commontail();
    }

    // Where the record lies: a main or auxiliary equation by its data value, an SE equation by
    // its element, with its place among the SE blocks of jaco.
    if (flag == static_cast<int32_t>(EquFlag::Data)) {
      s.equf[index] = static_cast<int32_t>(pos + 3);
      s.equs[index] = static_cast<int32_t>(unexpanded);
    } else {
      s.equf3[index] = static_cast<int32_t>(pos + 3);
      s.equff3[index] = static_cast<int32_t>(lastcode);
      s.equs3[index] = static_cast<int32_t>(unexpanded);
      s.jaco30s[index] = static_cast<int32_t>(jacooffset);
      jacooffset += unexpanded;
      if (flag != static_cast<int32_t>(EquFlag::Normal)) ++specialcount;
    }

    // On to the next record. There cannot be more records than words in the table.
    pos = q - 1;
    ++place.counter;
    if (place.counter >= modelsize) {
      place.position = pos;
      place.overflow();
    }
  }

  // Data values without equations are allowed; the user is only told.
  int32_t equations = 0;
  for (int64_t i = 1; i <= s.datadim; ++i)
    if (s.equf[i] > 0) ++equations;
  if (equations < s.datadim) {
    console.message0(" ***/ Model does not contain equations corresponding to all data values.");
    console.message0(" ***\\ (This need not be an error, it can be done on purpose.)");
  }

  // Error-model codes lie between -999 and the largest factor element index.
  if (emmax > s.numff2)
    console.fatali("Too large value(s) among errormodel codes. Largest is", emmax);
  if (emmin < -999)
    console.fatali("Too small value(s) among errormodel codes. Most negative is", emmin);

  // The largest expanded equation sizes the equation storage; every data value's equation is
  // then checked on its own.
  s.maxequsize = static_cast<int32_t>(equsize.max);
  for (int32_t i = 1; i <= s.datadim; ++i) checkequ(console, s, table, i);

  // Index 0 and the gap between free and SE elements are never referenced.
  if (s.ffusecnt.contains(0) && s.ffusecnt[0] > 0) {
    console.fasolierror0("*/ Factor index is zero for one or more factors (should never happen).");
    console.ifatal0("*\\ There must be some problem in the equation generating commands");
  }
  if (s.numffr + 1 < s.numfse1) {
    for (int64_t k = s.numffr + 1; k <= s.numfse1 - 1; ++k)
      if (s.ffusecnt.contains(k) && s.ffusecnt[k] > 0)
        console.ifatal0("* Illegal factor index(es), in the gap between free and SE factors");
  }

  // Idle elements: referenced by no term.
  int32_t idlefree = 0;
  int32_t idlese = 0;
  int32_t idleconst = 0;
  for (int64_t k = 1; k <= s.numffr; ++k)
    if (s.ffusecnt[k] == 0) ++idlefree;
  for (int64_t k = s.numfse1; k <= s.numff2; ++k)
    if (s.ffusecnt[k] == 0) ++idlese;
  for (int64_t k = -static_cast<int64_t>(s.numfc); k <= -1; ++k)
    if (s.ffusecnt[k] == 0) ++idleconst;

  // SE elements: passive ones, undefined references, definitions in terms of later elements.
  int32_t passive = 0;
  for (int32_t j = s.numfse1; j <= s.numff2; ++j) {
    s.seusecount[j] = s.ffusecnt[j];
    if (s.ffusecnt[j] < 1) {
      if (s.equf3[j] == 0) {
        ++passive;
        s.equf3[j] = -1;
        s.equff3[j] = -1;
        s.equs3[j] = 0;
      }
      continue;
    }
    if (s.equf3[j] == 0)
      console.fatali("Referenced but not defined: subexpression factor number", j);
    const int64_t first = static_cast<int64_t>(s.equff3[j]) + 1;
    for (int64_t p = first; p < first + s.equs3[j]; ++p) {
      const int32_t f = w[p];
      if (f >= j) {
        console.fasolerrori("*/ Subexp factor with larger index value", f);
        console.fatali("*\\ used in defining subexp factor", j);
      }
      if (f >= s.numfse1) s.nestedse = 1;
    }
  }

  // The summary of the structure model.
  if (s.monitor <= 10) {
    console.message0(" ");
    console.messagei("A summary of the structure model follows: Model table size =",
                     clamp32(finalzero));
    console.messagei("Number of data points in the data vector:", s.datadim);
    console.messagei("Number of (main+aux) equations specified in the model:", equations);
    console.messagei("Number of ordinary factor elements specified in the model:", s.numffr);
    if (s.subexpressions)
      console.messagei("Number of subexpression factor elements specified in the model:",
                       s.numff2 + 1 - s.numfse1);
    if (specialcount > 0)
      console.messagei("Number of special (exp, inv, ...) SE factor elements:", specialcount);
    if (s.numfc > 0)
      console.messagei("Number of constant factor elements specified in the model:", s.numfc);
    if (idlefree > 0)
      console.messagei(" **** Number of idle factor elements, not referenced in model:", idlefree);
    if (idlese > 0)
      console.messagei(" **** Number of idle subexp-factor elements, not referenced in model:",
                       idlese);
    if (idleconst > 0)
      console.messagei(" **** Number of idle constant factor elements, not referenced in model:",
                       idleconst);
    console.message0(" ");
    console.messagei("Number of factor elements in smallest term:", clamp32(termsize.min));
    console.messagei("Number of factor elements in largest  term:", clamp32(termsize.max));
    console.messagei("Smallest number of terms in any equation:", clamp32(termcount.min));
    console.messagei("Largest  number of terms in any equation:", clamp32(termcount.max));
    console.messagei("Min-Equ-Size in any equation:", clamp32(equsize.min));
    console.messagei("Max-Equ-Size in any equation:", clamp32(equsize.max));
    console.messagei("Most negative errormodel (EM) code is", emmin);
    console.messagei("and largest (least negative):", emmax);
    if (passive > 0)
      console.messagei("Number of passive SE factors (not defined nor used):", passive);
  }

  // A term longer than the term buffers of the fit is refused only now, after the summary.
  if (termsize.max > kMaxTermSize)
    console.fatali("Exceeded maximum size of unexpanded term = ", kMaxTermSize);

  // The SE blocks of jaco lie above the row of a main equation, one after another.
  int64_t seblocks = 0;
  for (int32_t j = s.numfse1; j <= s.numff2; ++j) {
    s.jaco30s[j] += s.maxequsize - 1;
    seblocks += s.equs3[j];
  }
  try {
    s.jaco.allocate(0, s.maxequsize + seblocks, 0.0);
  } catch (const std::bad_alloc&) {
    jacofails(console);
  } catch (const std::length_error&) {
    jacofails(console);
  }
}

CheckedEquation checkequ(support::Console& console, RunState& s, ModelTable& table, int32_t i) {
  CheckedEquation e;
  e.first = s.equf[i];
  if (e.first < 1) {
    e.reject = true;
    return e;
  }
  int32_t* w = table.words();
  const int64_t first = e.first;
  w[first - 1] = 0;  // the multiterm marker
  e.flag = w[first - 2];
  e.size = s.equs[i];
  e.terms = w[first];
  switch (static_cast<EquFlag>(e.flag)) {
    case EquFlag::Data: {
      int64_t total = 0;
      for (int64_t k = 1; k <= e.terms; ++k) {
        int32_t code = w[first + k];
        if (code > 100) w[first - 1] = 1;
        int32_t m = 1;
        xtermsize(code, m);
        total += m * std::llabs(static_cast<int64_t>(code));
      }
      if (total > s.maxequsize) {
        console.fasolerrori("*/ Expansion of multiterm(s) overflows reserved memory space:",
                            clamp32(total));
        console.fatali("*\\ Equation is too large for this version of TULM. Equ # =", i);
      }
      break;
    }
    case EquFlag::Obsolete2:
      console.ifatali("* Spurious (main/aux) xequ equation flag = ", e.flag);
    default:
      console.ifatali("* Invalid (main or aux) equation flag = ", e.flag);
  }
  return e;
}

}  // namespace tulm::model
