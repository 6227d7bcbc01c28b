// The model build: checks the complete model table once, before the first fit computation, and
// builds the per-equation index arrays that the fit computations use.
#pragma once

#include <cstdint>

namespace tulm::support {
class Console;
}

namespace tulm::model {

struct RunState;
struct ModelTable;

// Scans every equation record of the table (which must be complete, with its final zero at
// modelsize), rejects illegal records and references, fills equf, equs, equf3, equff3, equs3,
// jaco30s, ffusecnt, seusecount, maxequsize and nestedse, writes the model summary when monitor
// is at most 10, and allocates jaco. The second word of every main or auxiliary record then
// holds its multiterm marker (1 when a term code exceeds 100, else 0). Every error ends the run.
void modelbuild(support::Console& console, RunState& state, ModelTable& table);

// What checkequ finds of the equation of a data value.
struct CheckedEquation {
  bool reject = false;  // the value has no equation
  int32_t first = 0;    // position of its term count
  int32_t flag = 0;     // equation flag
  int32_t size = 0;     // unexpanded size
  int32_t terms = 0;    // number of terms
};

// Validates the equation of data value i and sets its multiterm marker.
CheckedEquation checkequ(support::Console& console, RunState& state, ModelTable& table, int32_t i);

}  // namespace tulm::model
