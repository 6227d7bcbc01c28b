// Products with the Jacobian row of one data value at a time, and the two passes that carry
// derivatives through the subexpression (SE) factor elements. The fit never builds the Jacobian
// matrix: the gradient of Q is the sum over data values of weight x residual x row, folded once
// through the SE elements, and the derivative along a direction is one product per value.
#pragma once

#include <cstdint>

#include "fit/equation.h"
#include "fit/term_products.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "support/bounded.h"

namespace tulm::support {
class History;
}

namespace tulm::fit {

// Extends a direction over the free factor elements to the referenced SE elements, in increasing
// index order (forward chain rule).
void ff2increment(support::History& history, const model::RunState& s,
                  const model::ModelTable& table, support::Bounded<double>& v);

// Folds the SE entries of a gradient back onto the elements that their equations use, in
// decreasing index order (backward chain rule); the SE entries end at 0.
void dosubgradient(support::History& history, const model::RunState& s,
                   const model::ModelTable& table, support::Bounded<double>& g);

// ---- Per data value, inline: they run in the innermost loops of the fit ----

// g(ffinds(k)) += jaco(k) * w over the stored row of the expanded equation e (in work),
// skipping constant factor elements. Nothing happens when w = 0.
inline void dogradient(const EquationWork& work, const Equation& e, support::Bounded<double>& g,
                       double w) {
  if (w == 0.0) return;
  const int32_t* ffinds = work.ffinds.base();
  const double* jaco = work.jaco.base();
  double* gb = g.base();
  for (int32_t k = 1; k <= e.size; ++k) {
    const int32_t f = ffinds[k];
    if (f > 0) gb[f] += jaco[k] * w;
  }
}

// The same accumulation computed from the record of equation e, without a stored row. Nothing
// happens when w = 0.
inline void jacotbyvec(const model::RunState& s, const Equation& e, support::Bounded<double>& g,
                       double w) {
  if (w == 0.0) return;
  equationgradient(s.ff.base(), e.words, e.first, e.lastsize, w, g.base());
}

// The derivative d of the fitted value of equation e along the direction v (indexed by factor
// index 1..numff2).
inline void jacobyvec(const model::RunState& s, const Equation& e,
                      const support::Bounded<double>& v, double& d) {
  d = equationdirection(s.ff.base(), v.base(), e.words, e.first, e.lastsize);
}

}  // namespace tulm::fit
