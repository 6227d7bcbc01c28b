// Preconditioning of the conjugate-gradient fit: the profile of the packed preconditioner
// matrix and the contribution of one data value to the diagonal information or to that matrix.
#pragma once

#include <cstdint>
#include <span>

#include "fit/packed_matrix.h"
#include "support/bounded.h"

namespace tulm::support {
class Console;
}

namespace tulm::model {
struct RunState;
struct ModelTable;
}  // namespace tulm::model

namespace tulm::fit {

// Defines the profile of precm from the coupling widths ffprecc (row k starts at the smallest j
// whose range j..j+max(ffprecc(j),1)-1 reaches k; ffcut holds the first columns) and allocates it.
void precsetup(support::Console& console, model::RunState& s, PackedMatrix& precm);

// Adds the weighted information of data value i, whose equation has just been evaluated with its
// Jacobian row, to fii2inew (diagonal modes -2..1) or to precm (modes 2 and above, pairs inside
// the profile only). Nothing for mode -3 and below, and nothing into a matrix not set up.
void updatefii(support::Console& console, model::RunState& s, const model::ModelTable& table,
               PackedMatrix& precm, int32_t i);

}  // namespace tulm::fit
