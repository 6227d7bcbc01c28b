// Products with the Jacobian row of one data value at a time, and the two passes that carry
// derivatives through the subexpression (SE) factor elements. The fit never builds the Jacobian
// matrix: the gradient of Q is the sum over data values of weight x residual x row, folded once
// through the SE elements, and the derivative along a direction is one product per value.
#pragma once

#include <cstdint>

#include "support/bounded.h"

namespace tulm::support {
class History;
}

namespace tulm::model {
struct RunState;
struct ModelTable;
}  // namespace tulm::model

namespace tulm::fit {

// g(ffinds(k)) += jaco(k) * w over the stored row of the current (expanded) equation, skipping
// constant factor elements. Nothing happens when w = 0.
void dogradient(const model::RunState& s, support::Bounded<double>& g, double w);

// The same accumulation computed from the current equation's record in the model table, without
// a stored row. Nothing happens when w = 0.
void jacotbyvec(const model::RunState& s, const model::ModelTable& table,
                support::Bounded<double>& g, double w);

// The derivative d of the current equation's fitted value along the direction v (indexed by
// factor index 1..numff2).
void jacobyvec(const model::RunState& s, const model::ModelTable& table,
               const support::Bounded<double>& v, double& d);

// Extends a direction over the free factor elements to the referenced SE elements, in increasing
// index order (forward chain rule).
void ff2increment(support::History& history, const model::RunState& s,
                  const model::ModelTable& table, support::Bounded<double>& v);

// Folds the SE entries of a gradient back onto the elements that their equations use, in
// decreasing index order (backward chain rule); the SE entries end at 0.
void dosubgradient(support::History& history, const model::RunState& s,
                   const model::ModelTable& table, support::Bounded<double>& g);

}  // namespace tulm::fit
