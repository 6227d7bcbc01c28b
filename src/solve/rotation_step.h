// The rotation step of a two-block model: when the script has set up rotational preconditioning
// for two factor blocks A and B with the same number of columns, each iteration may add to the
// step direction a small joint rotation of both blocks that the plain gradient step would find
// only slowly. The rotation is proposed from weighted Gram matrices of the blocks and their
// steps, kept only where the two blocks agree (or combined where they disagree), and applied
// only where it has kept its sign over the lagged iterations.
#pragma once

#include <cstdint>

namespace tulm::solve {

struct Context;

// Called between the line model and the step when rotational preconditioning is set up and the
// predicted step length alpha0 is positive; cgsteps counts the C-G steps since the last restart.
// Adds the flag "X" when it rotates (a second "X" when its gain was capped) and returns whether
// it did.
bool rotationstep(Context& ctx, double alpha0, int32_t cgsteps);

}  // namespace tulm::solve
