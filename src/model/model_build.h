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

// Validates the equation of data value i and makes it the current one: currentreject (1 when
// the value has no equation), equfirst, equflag, equsize, termcnt; sets its multiterm marker.
void checkequ(support::Console& console, RunState& state, ModelTable& table, int32_t i);

}  // namespace tulm::model
