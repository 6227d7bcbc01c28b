/*
 * Fits a product of two non-negative factor matrices to a weighted data table by alternating least
 * squares. With one factor fixed, each row of the other is a small independent problem: its normal
 * equations are accumulated from the data and handed to an active-set solver, which in turn calls
 * a Cholesky solve on the variables currently free to be positive. After both halves of a sweep
 * the weighted sum of squares is evaluated again, and its relative drop decides whether to stop.
 */
#include "weighted_als.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>

namespace tulm::bench {

namespace {

// Size of the stack arrays in the two solvers. Neither checks it, so the number of factors must
// not exceed 16.
constexpr int32_t kMaxN = 16;

// Solves G(P, P) s(P) = h(P) over the passive set P by Cholesky; the other entries of s become 0.
// False when G(P, P) is numerically singular.
bool solvepassive(int32_t n, const double* g, const double* h, const bool* passive, double* s) {
  // Maps the compact system to the full one: passive = {1, 0, 1} gives idx = {0, 2} and m = 2, so
  // a 2 by 2 system is solved.
  int32_t idx[kMaxN];
  int32_t m = 0;
  for (int32_t j = 0; j < n; ++j)
    if (passive[j]) idx[m++] = j;
  double l[kMaxN][kMaxN];
  for (int32_t r = 0; r < m; ++r) {
    for (int32_t c = 0; c <= r; ++c) {
      double sum = g[idx[r] * n + idx[c]];
      for (int32_t k = 0; k < c; ++k) sum -= l[r][k] * l[c][k];
      if (r == c) {
        // The pivot is compared with its own diagonal entry, so the test does not depend on the
        // scale of the data. Written as a negated comparison it also rejects NaN, and the second
        // test rejects a zero or negative pivot. s is still untouched on this return.
        if (!(sum > 1e-13 * g[idx[r] * n + idx[r]]) || !(sum > 0.0)) return false;
        l[r][r] = std::sqrt(sum);
      } else {
        l[r][c] = sum / l[c][c];
      }
    }
  }
  double y[kMaxN];
  for (int32_t r = 0; r < m; ++r) {
    double sum = h[idx[r]];
    for (int32_t k = 0; k < r; ++k) sum -= l[r][k] * y[k];
    y[r] = sum / l[r][r];
  }
  // Back substitution with the transpose of l, in place: entries after r already hold the
  // solution, while those up to r still hold the forward result.
  for (int32_t r = m - 1; r >= 0; --r) {
    double sum = y[r];
    for (int32_t k = r + 1; k < m; ++k) sum -= l[k][r] * y[k];
    y[r] = sum / l[r][r];
  }
  for (int32_t j = 0; j < n; ++j) s[j] = 0.0;
  for (int32_t r = 0; r < m; ++r) s[idx[r]] = y[r];
  return true;
}

}  // namespace

// Weighted sum of squared residuals of x against the product A B'. Data and weights are stored row
// by row, so cell (i, j) sits at i * cols + j; the index is widened before multiplying to keep
// large tables from overflowing 32 bits.
double weightedq(const WeightedData& d, const std::vector<double>& a,
                 const std::vector<double>& b) {
  const int32_t nP = d.factors;
  double q = 0.0;
  for (int32_t i = 0; i < d.rows; ++i) {
    const double* ai = a.data() + static_cast<std::size_t>(i) * nP;
    for (int32_t j = 0; j < d.cols; ++j) {
      const double* bj = b.data() + static_cast<std::size_t>(j) * nP;
      const std::size_t k = static_cast<std::size_t>(i) * d.cols + j;
      double y = 0.0;
      for (int32_t p = 0; p < nP; ++p) y += ai[p] * bj[p];
      const double r = d.x[k] - y;
      q += d.w[k] * r * r;
    }
  }
  return q;
}

// Minimises z'Gz / 2 - h'z over z >= 0, starting from zero whatever z held before. G must be full
// and symmetric. With G = (2 1; 1 2) and h = (3, 0), the first variable enters and gets 1.5; the
// gradient of the second is then 0 - 1.5, so it stays at 0 and the search ends.
void nnls(int32_t n, const double* g, const double* h, double* z) {
  bool passive[kMaxN] = {};
  bool blocked[kMaxN] = {};  // adding it made the passive system singular
  double s[kMaxN];
  for (int32_t j = 0; j < n; ++j) z[j] = 0.0;
  double scale = 0.0;
  for (int32_t j = 0; j < n; ++j) scale = std::max(scale, std::fabs(h[j]));
  if (scale == 0.0) return;
  // Relative to the largest entry of h, so that rounding noise in the gradient does not let a
  // variable in.
  const double tol = 1e-13 * scale;

  // The cap guards against cycling through rounding; for n = 3 it allows 22 entries. On reaching
  // it, z is returned as it stands.
  for (int32_t outer = 0; outer < 4 * n + 10; ++outer) {
    // The negative gradient h - G z; the free variable with the largest one enters.
    int32_t t = -1;
    double best = tol;
    for (int32_t j = 0; j < n; ++j) {
      double v = h[j];
      for (int32_t k = 0; k < n; ++k) v -= g[j * n + k] * z[k];
      if (!passive[j] && !blocked[j] && v > best) {
        best = v;
        t = j;
      }
    }
    if (t < 0) return;
    passive[t] = true;
    for (int32_t inner = 0; inner < 4 * n + 10; ++inner) {
      // The solve is tested first because s is not filled when it fails. In the first inner round
      // z[t] is still 0, so taking t out again leaves z unchanged, and blocking it keeps the outer
      // loop from choosing it again.
      if (!solvepassive(n, g, h, passive, s) || (inner == 0 && s[t] <= 0.0)) {
        // (In exact arithmetic the entering variable is positive in the new solution.)
        passive[t] = false;
        blocked[t] = true;
        break;
      }
      // Move from z toward s as far as every passive variable stays non-negative.
      double alpha = 1.0;
      int32_t leaving = -1;
      for (int32_t j = 0; j < n; ++j)
        if (passive[j] && s[j] <= 0.0) {
          // The fraction of the way at which variable j reaches zero: z = 1 and s = -1 give 1 / 2,
          // and the smallest such fraction limits the whole step.
          const double step = z[j] / (z[j] - s[j]);
          if (step < alpha) {
            alpha = step;
            leaving = j;
          }
        }
      if (leaving < 0) {
        for (int32_t j = 0; j < n; ++j) z[j] = s[j];
        break;
      }
      for (int32_t j = 0; j < n; ++j) {
        if (!passive[j]) continue;
        z[j] += alpha * (s[j] - z[j]);
        // The limiting variable is set to zero by index, since rounding could leave it slightly
        // positive. At least one variable thus leaves the set before the next solve.
        if (j == leaving || z[j] <= 0.0) {
          z[j] = 0.0;
          passive[j] = false;
        }
      }
    }
  }
}

// The starting A only affects the first value of Q, because the first half-sweep recomputes it
// from B. With maxsweeps at 0 the starting factors come back with their Q.
AlsResult weightedals(const WeightedData& d, std::vector<double> a, std::vector<double> b,
                      double reltol, int32_t maxsweeps, AlsTrace* trace) {
  const auto start = std::chrono::steady_clock::now();
  const int32_t nI = d.rows, nJ = d.cols, nP = d.factors;
  const std::size_t pp = static_cast<std::size_t>(nP) * nP;
  std::vector<double> g(pp), h(static_cast<std::size_t>(nP));
  // One nP by nP block and one right-hand side for each column of the data, so that the update of
  // B can read the data in storage order.
  std::vector<double> gb(pp * nJ), hb(static_cast<std::size_t>(nP) * nJ);
  AlsResult res;
  double q = weightedq(d, a, b);
  for (int32_t sweep = 1; sweep <= maxsweeps; ++sweep) {
    // Every row of A with B fixed: G = sum over j of w B(j)' B(j), h = sum over j of w x B(j).
    for (int32_t i = 0; i < nI; ++i) {
      std::fill(g.begin(), g.end(), 0.0);
      std::fill(h.begin(), h.end(), 0.0);
      for (int32_t j = 0; j < nJ; ++j) {
        const std::size_t k = static_cast<std::size_t>(i) * nJ + j;
        const double* bj = b.data() + static_cast<std::size_t>(j) * nP;
        const double w = d.w[k];
        const double wx = w * d.x[k];
        for (int32_t p = 0; p < nP; ++p) {
          h[p] += wx * bj[p];
          const double wb = w * bj[p];
          for (int32_t r = 0; r <= p; ++r) g[p * nP + r] += wb * bj[r];
        }
      }
      // Only the lower triangle was summed; the solver's gradient reads whole rows of G, so the
      // upper one is filled in by symmetry.
      for (int32_t p = 0; p < nP; ++p)
        for (int32_t r = 0; r < p; ++r) g[r * nP + p] = g[p * nP + r];
      nnls(nP, g.data(), h.data(), a.data() + static_cast<std::size_t>(i) * nP);
    }
    // Every row of B with A fixed, all accumulated in one pass over the data.
    std::fill(gb.begin(), gb.end(), 0.0);
    std::fill(hb.begin(), hb.end(), 0.0);
    for (int32_t i = 0; i < nI; ++i) {
      const double* ai = a.data() + static_cast<std::size_t>(i) * nP;
      for (int32_t j = 0; j < nJ; ++j) {
        const std::size_t k = static_cast<std::size_t>(i) * nJ + j;
        double* gj = gb.data() + static_cast<std::size_t>(j) * pp;
        double* hj = hb.data() + static_cast<std::size_t>(j) * nP;
        const double w = d.w[k];
        const double wx = w * d.x[k];
        for (int32_t p = 0; p < nP; ++p) {
          hj[p] += wx * ai[p];
          const double wa = w * ai[p];
          for (int32_t r = 0; r <= p; ++r) gj[p * nP + r] += wa * ai[r];
        }
      }
    }
    for (int32_t j = 0; j < nJ; ++j) {
      double* gj = gb.data() + static_cast<std::size_t>(j) * pp;
      for (int32_t p = 0; p < nP; ++p)
        for (int32_t r = 0; r < p; ++r) gj[r * nP + p] = gj[p * nP + r];
      nnls(nP, gj, hb.data() + static_cast<std::size_t>(j) * nP,
           b.data() + static_cast<std::size_t>(j) * nP);
    }
    const double qnew = weightedq(d, a, b);
    res.sweeps = sweep;
    if (trace) {
      trace->q.push_back(qnew);
      trace->seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // With q = 100, qnew = 99.9 and reltol = 0.01, the drop of 0.1 is below 0.999 and the loop
    // ends. For a positive reltol and qnew, a rise in Q also ends it, since the difference is then
    // negative.
    const bool small = q - qnew < reltol * qnew;
    q = std::min(q, qnew);
    if (small) {
      res.converged = true;
      break;
    }
  }
  // Evaluated from the factors being returned, as q may hold a lower value from an earlier sweep.
  // It has to come before the moves, which empty a and b.
  res.q = weightedq(d, a, b);
  res.a = std::move(a);
  res.b = std::move(b);
  return res;
}

}  // namespace tulm::bench
