// Products with the Jacobian row of one data value at a time, and the two passes that carry
// derivatives through the subexpression (SE) factor elements. The fit never builds the Jacobian
// matrix: the gradient of Q is the sum over data values of weight x residual x row, folded once
// through the SE elements, and the derivative along a direction is one product per value.
#pragma once

#include <cstdint>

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

// g(ffinds(k)) += jaco(k) * w over the stored row of the current (expanded) equation, skipping
// constant factor elements. Nothing happens when w = 0.
inline void dogradient(const model::RunState& s, support::Bounded<double>& g, double w) {
  if (w == 0.0) return;
  const int32_t* ffinds = s.ffinds.base();
  const double* jaco = s.jaco.base();
  double* gb = g.base();
  for (int32_t k = 1; k <= s.equsize; ++k) {
    const int32_t f = ffinds[k];
    if (f > 0) gb[f] += jaco[k] * w;
  }
}

// The same accumulation computed from the current equation's record in the model table, without
// a stored row. Nothing happens when w = 0.
inline void jacotbyvec(const model::RunState& s, const model::ModelTable& table, support::Bounded<double>& g,
                double w) {
  if (w == 0.0) return;
  const int32_t* words = table.words();
  const double* ff = s.ff.base();
  double* gb = g.base();
  const int32_t last = s.equlastsize;
  const int32_t* f = words + last + 1;
  for (int32_t k = s.equfirst + 1; k <= last; ++k) {
    const int32_t code = words[k];
    if (code <= 100) {
      const int32_t n = code < 0 ? -code : code;
      gradterm(ff, f, n, code > 0 ? w : -w, gb);
      f += n;
    } else {
      const int32_t size = code % 100 - 50;
      const int32_t n = size < 0 ? -size : size;
      gradmultiterm(ff, f, code / 100, n, size > 0 ? w : -w, gb);
      f += n;
    }
  }
}

// The derivative d of the current equation's fitted value along the direction v (indexed by
// factor index 1..numff2).
inline void jacobyvec(const model::RunState& s, const model::ModelTable& table, const support::Bounded<double>& v,
               double& d) {
  const int32_t* words = table.words();
  const double* ff = s.ff.base();
  const double* vb = v.base();
  const int32_t last = s.equlastsize;
  const int32_t* f = words + last + 1;
  double sum = 0.0;
  for (int32_t k = s.equfirst + 1; k <= last; ++k) {
    const int32_t code = words[k];
    if (code <= 100) {
      const int32_t n = code < 0 ? -code : code;
      const double term = dirterm(ff, vb, f, n);
      if (code > 0) {
        sum += term;
      } else {
        sum -= term;
      }
      f += n;
    } else {
      const int32_t size = code % 100 - 50;
      const int32_t n = size < 0 ? -size : size;
      const double term = dirmultiterm(ff, vb, f, code / 100, n);
      if (size > 0) {
        sum += term;
      } else {
        sum -= term;
      }
      f += n;
    }
  }
  d = sum;
}

}  // namespace tulm::fit
