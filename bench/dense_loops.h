// The reference loops of the pass benchmarks: the same arithmetic as each pass over the data
// values of the fit, on the benchmark problem's dense arrays.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "bilinear_problem.h"

namespace tulm::bench {

namespace dense {
// Index products are formed in int32_t before they are widened; the largest, i * kJ + j, reaches
// 99999.
constexpr int32_t kI = BilinearProblem::kRows;
constexpr int32_t kJ = BilinearProblem::kCols;
constexpr int32_t kP = BilinearProblem::kFactors;
}  // namespace dense

using dense::kI;
using dense::kJ;
using dense::kP;

// Sums w * (x - y)^2 with the fixed weights in w, and leaves each residual x - y in resi, where
// denseline reads it.
[[gnu::noinline]] inline double denseq(BilinearProblem& b) {
  double q = 0.0;
  for (int32_t i = 0; i < kI; ++i) {
    const double* a = b.a.data() + i * kP;
    for (int32_t j = 0; j < kJ; ++j) {
      const double* f = b.b.data() + j * kP;
      const std::size_t k = static_cast<std::size_t>(i * kJ + j);
      double y = 0.0;
      for (int32_t p = 0; p < kP; ++p) y += a[p] * f[p];
      const double r = static_cast<double>(b.x[k]) - y;
      q = q + r * r * b.w[k];
      b.resi[k] = r;
    }
  }
  return q;
}

// Adds r * w times the partner element to ga and gb, which gives minus half the derivative of Q.
// Neither array is cleared here, so repeated calls keep adding to them.
[[gnu::noinline]] inline double densegradient(BilinearProblem& b) {
  double q = 0.0;
  for (int32_t i = 0; i < kI; ++i) {
    const double* a = b.a.data() + i * kP;
    double* ga = b.ga.data() + i * kP;
    for (int32_t j = 0; j < kJ; ++j) {
      const double* f = b.b.data() + j * kP;
      double* gb = b.gb.data() + j * kP;
      const std::size_t k = static_cast<std::size_t>(i * kJ + j);
      double y = 0.0;
      for (int32_t p = 0; p < kP; ++p) y += a[p] * f[p];
      const double r = static_cast<double>(b.x[k]) - y;
      q = q + r * r * b.w[k];
      b.resi[k] = r;
      const double c = r * b.w[k];
      for (int32_t p = 0; p < kP; ++p) {
        ga[p] += c * f[p];
        gb[p] += c * a[p];
      }
    }
  }
  return q;
}

// Reads resi as left by denseq, densegradient or densereweight; straight after construction it is
// zero, and so is sb. With d the change of y per unit step t, and the product of the two
// directions left out, Q(t) = Q - 2 * t * sb + t * t * sa.
[[gnu::noinline]] inline double denseline(BilinearProblem& b) {
  double sa = 0.0, sb = 0.0;
  for (int32_t i = 0; i < kI; ++i) {
    const double* a = b.a.data() + i * kP;
    const double* va = b.va.data() + i * kP;
    for (int32_t j = 0; j < kJ; ++j) {
      const double* f = b.b.data() + j * kP;
      const double* vb = b.vb.data() + j * kP;
      const std::size_t k = static_cast<std::size_t>(i * kJ + j);
      double d = 0.0;
      for (int32_t p = 0; p < kP; ++p) d += f[p] * va[p] + vb[p] * a[p];
      sa += d * d * b.w[k];
      sb += b.w[k] * d * b.resi[k];
    }
  }
  return sa + sb;
}

// New weights from error model -12 with the robust down-weighting, the Jacobian row, Q and the
// gradient (and with Information the diagonal information, as the restarts of the fit gather it,
// into b.information: A's elements, then B's).
template <bool Information>
[[gnu::noinline]] inline double densereweight(BilinearProblem& b) {
  const double c1 = 0.1f, c2 = 0.0f, c3 = 0.05f;
  const double robust = 4.0f;
  double q = 0.0, cumulsum = 0.0, cumulasum = 0.0;
  for (int32_t i = 0; i < kI; ++i) {
    const double* a = b.a.data() + i * kP;
    double* ga = b.ga.data() + i * kP;
    for (int32_t j = 0; j < kJ; ++j) {
      const double* f = b.b.data() + j * kP;
      double* gb = b.gb.data() + j * kP;
      const std::size_t k = static_cast<std::size_t>(i * kJ + j);
      double y = 0.0, t = 0.0;
      for (int32_t p = 0; p < kP; ++p) {
        const double v = a[p] * f[p];
        // Slot 2p holds the derivative of y by a[p] and slot 2p + 1 the one by f[p], so each is
        // the other factor's element.
        b.jac[static_cast<std::size_t>(2 * p)] = f[p];
        b.jac[static_cast<std::size_t>(2 * p + 1)] = a[p];
        y += v;
        t += std::fabs(v);
      }
      const double x = b.x[k];
      const double r = x - y;
      b.resi[k] = r;
      const double ax = std::fabs(x);
      const double sd = c1 + c2 * std::sqrt(ax) + c3 * ax;
      b.sd[k] = static_cast<float>(sd);
      const double inverse = 1.0 / sd;
      double w = inverse * inverse;
      const double dist = r >= 0.0 ? r / robust : -r / robust;
      // Beyond 4 sd the weight drops so that r * r * w grows only linearly. With x = 8, sd = 0.5
      // and r = 4, dist is 1 and w is 2 instead of 4; at r = 2 both formulas give 4, so the weight
      // has no jump.
      if (dist > sd) w = 1.0 / (sd * dist);
      // The new weight goes to ee, not w, so the other loops keep the constructor's weights.
      b.ee[k] = w;
      cumulsum += y * y * w;
      cumulasum += t * t * w;
      q += r * r * w;
      const double c = r * w;
      for (int32_t p = 0; p < kP; ++p) {
        ga[p] += b.jac[static_cast<std::size_t>(2 * p)] * c;
        gb[p] += b.jac[static_cast<std::size_t>(2 * p + 1)] * c;
      }
      if constexpr (Information) {
        double* fa = b.information.data() + i * kP;
        // B's elements follow A's 2000 * 8, so row j of B starts at 16000 + 8 * j. Like the
        // gradient, these sums are not cleared here.
        double* fb = b.information.data() + (kI + j) * kP;
        for (int32_t p = 0; p < kP; ++p) {
          const double da = b.jac[static_cast<std::size_t>(2 * p)];
          const double db = b.jac[static_cast<std::size_t>(2 * p + 1)];
          fa[p] += da * da * w;
          fb[p] += db * db * w;
        }
      }
    }
  }
  return q + cumulsum + cumulasum;
}

}  // namespace tulm::bench
