// A layout of the commonest equations derived once from the model table, for the passes over the
// data values: runs of four neighbouring data values whose equations have the same shape keep
// their factor indices side by side, so that a pass evaluates the four at once, each in its own
// chain of operations, instead of decoding the table and waiting on one chained sum per value.
//
// The shapes: equations of plain terms of two factors (the unpooled bilinear model), of plain
// terms of three factors (the trilinear model), and a single multiterm of pairs or of triples
// (the pooled forms), all terms added and none with a constant factor. Every other equation, and
// every value that does not fall into such a run, keeps the ordinary path through the table.
//
// Each value's own operations keep the order of the ordinary path, so the results are the same to
// the last bit: the fitted value and the derivative along a direction are each value's own sums;
// the gradient contributions of the four values are added term by term, lane after lane, and a run
// is taken only when that order gives every factor element its contributions in the order of the
// ordinary path (value after value, term after term).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fit/term_products.h"

namespace tulm::model {
struct RunState;
struct ModelTable;
}  // namespace tulm::model

namespace tulm::fit {

// Data values evaluated together.
inline constexpr int32_t kLanes = 4;

enum class HotShape : uint8_t {
  Pairs,          // plain terms of two factors
  Triples,        // plain terms of three factors
  PooledPairs,    // one multiterm of pairs
  PooledTriples,  // one multiterm of triples
};

// Factors per term of a shape.
constexpr int32_t hotfactors(HotShape shape) {
  return shape == HotShape::Pairs || shape == HotShape::PooledPairs ? 2 : 3;
}
constexpr bool hotpooled(HotShape shape) {
  return shape == HotShape::PooledPairs || shape == HotShape::PooledTriples;
}

// Four neighbouring data values first..first+3 of one shape. Their factor indices start at
// index in the layout's index array: for plain terms term t, factor k, lane l at
// (t * factors + k) * 4 + l; for a multiterm the first index of its factor k for lane l at
// k * 4 + l (the term t takes that index + t).
//
// shared (pairs only): the four values name the same first factor in every term (neighbouring
// values of a row of a bilinear model share its row of A), and no element of those first factors
// is also a second factor of any term of the run. Each first factor's value is then read once
// for the four, and its gradient is summed in a register, lane after lane, before it is stored.
//
// contiguous (shared plain pairs only): the second factors of the four values in each term are
// neighbouring elements, as in a model whose second factor matrix holds a factor per row (F(k, j)
// for the values of columns j .. j+3): their values, directions and gradients are read and
// written two at a time, and the run keeps two indices per term, the shared first factor and
// the first value's second factor.
//
// distinct: no value names the same element twice, so that each element of a value's Jacobian
// row is one factor value (the pass with new weights gathers the rows' squares from them).
struct HotBlock {
  int32_t first = 0;
  int32_t terms = 0;  // terms of each equation (plain), or the multiplicity (multiterm)
  int64_t index = 0;
  HotShape shape = HotShape::Pairs;
  bool shared = false;
  bool contiguous = false;
  bool distinct = false;
};

// Two doubles in one vector register; each lane does its own IEEE operations.
using HotPair = double __attribute__((vector_size(16)));
TULM_ALWAYS_INLINE HotPair hotload(const double* p) {
  HotPair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
TULM_ALWAYS_INLINE void hotstore(double* p, HotPair v) {
  std::memcpy(p, &v, sizeof v);
}

// The runs of a range of data values and their indices.
struct HotLayout {
  std::vector<HotBlock> blocks;  // in increasing data order
  std::vector<int32_t> indices;

  // Appends the runs found among data values first..last (in data order) of the table's
  // equations. Values without an equation, other shapes and runs whose gradient order would
  // differ are left out.
  void add(const model::RunState& s, const model::ModelTable& table, int32_t first, int32_t last);
  int64_t bytes() const {
    return static_cast<int64_t>(blocks.capacity() * sizeof(HotBlock) +
                                indices.capacity() * sizeof(int32_t));
  }
};

// ---- The four values of a block at once ----

// The fitted values of the four equations.
TULM_ALWAYS_INLINE void hotvalues(const HotBlock& b, const int32_t* ix, const double* ff,
                                  double* y) {
  double y0 = 0.0, y1 = 0.0, y2 = 0.0, y3 = 0.0;
  const int32_t n = b.terms;
  switch (b.shape) {
    case HotShape::PooledPairs: {
      const double *a0 = ff + ix[0], *a1 = ff + ix[1], *a2 = ff + ix[2], *a3 = ff + ix[3];
      const double *b0 = ff + ix[4], *b1 = ff + ix[5], *b2 = ff + ix[6], *b3 = ff + ix[7];
      if (b.shared) {
        for (int32_t t = 0; t < n; ++t) {
          const double a = a0[t];
          y0 = y0 + a * b0[t];
          y1 = y1 + a * b1[t];
          y2 = y2 + a * b2[t];
          y3 = y3 + a * b3[t];
        }
        break;
      }
      for (int32_t t = 0; t < n; ++t) {
        y0 = y0 + a0[t] * b0[t];
        y1 = y1 + a1[t] * b1[t];
        y2 = y2 + a2[t] * b2[t];
        y3 = y3 + a3[t] * b3[t];
      }
      break;
    }
    case HotShape::Pairs:
      if (b.contiguous) {
        HotPair lo = {0.0, 0.0}, hi = {0.0, 0.0};
        for (int32_t t = 0; t < n; ++t, ix += 2) {
          const double a = ff[ix[0]];
          const HotPair aa = {a, a};
          lo += aa * hotload(ff + ix[1]);
          hi += aa * hotload(ff + ix[1] + 2);
        }
        y0 = lo[0];
        y1 = lo[1];
        y2 = hi[0];
        y3 = hi[1];
        break;
      }
      if (b.shared) {
        for (int32_t t = 0; t < n; ++t, ix += 8) {
          const double a = ff[ix[0]];
          y0 += a * ff[ix[4]];
          y1 += a * ff[ix[5]];
          y2 += a * ff[ix[6]];
          y3 += a * ff[ix[7]];
        }
        break;
      }
      for (int32_t t = 0; t < n; ++t, ix += 8) {
        y0 += ff[ix[0]] * ff[ix[4]];
        y1 += ff[ix[1]] * ff[ix[5]];
        y2 += ff[ix[2]] * ff[ix[6]];
        y3 += ff[ix[3]] * ff[ix[7]];
      }
      break;
    case HotShape::PooledTriples: {
      const double *a0 = ff + ix[0], *a1 = ff + ix[1], *a2 = ff + ix[2], *a3 = ff + ix[3];
      const double *b0 = ff + ix[4], *b1 = ff + ix[5], *b2 = ff + ix[6], *b3 = ff + ix[7];
      const double *c0 = ff + ix[8], *c1 = ff + ix[9], *c2 = ff + ix[10], *c3 = ff + ix[11];
      for (int32_t t = 0; t < n; ++t) {
        y0 = y0 + a0[t] * b0[t] * c0[t];
        y1 = y1 + a1[t] * b1[t] * c1[t];
        y2 = y2 + a2[t] * b2[t] * c2[t];
        y3 = y3 + a3[t] * b3[t] * c3[t];
      }
      break;
    }
    case HotShape::Triples:
      for (int32_t t = 0; t < n; ++t, ix += 12) {
        y0 = y0 + ff[ix[0]] * ff[ix[4]] * ff[ix[8]];
        y1 = y1 + ff[ix[1]] * ff[ix[5]] * ff[ix[9]];
        y2 = y2 + ff[ix[2]] * ff[ix[6]] * ff[ix[10]];
        y3 = y3 + ff[ix[3]] * ff[ix[7]] * ff[ix[11]];
      }
      break;
  }
  y[0] = y0;
  y[1] = y1;
  y[2] = y2;
  y[3] = y3;
}

// For pairs (plain or a multiterm): the fitted values y of the four equations and the sums t of
// their absolute term values, each in the order of the Jacobian-row evaluation.
TULM_ALWAYS_INLINE void hotvaluesabs(const HotBlock& b, const int32_t* ix, const double* ff,
                                     double* y, double* t) {
  double y0 = 0.0, y1 = 0.0, y2 = 0.0, y3 = 0.0;
  double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
  const int32_t n = b.terms;
  if (b.shape == HotShape::PooledPairs) {
    const double *a0 = ff + ix[0], *a1 = ff + ix[1], *a2 = ff + ix[2], *a3 = ff + ix[3];
    const double *b0 = ff + ix[4], *b1 = ff + ix[5], *b2 = ff + ix[6], *b3 = ff + ix[7];
    for (int32_t k = 0; k < n; ++k) {
      const double v0 = a0[k] * b0[k], v1 = a1[k] * b1[k], v2 = a2[k] * b2[k], v3 = a3[k] * b3[k];
      y0 += v0;
      y1 += v1;
      y2 += v2;
      y3 += v3;
      t0 += std::fabs(v0);
      t1 += std::fabs(v1);
      t2 += std::fabs(v2);
      t3 += std::fabs(v3);
    }
  } else if (b.contiguous) {
    HotPair lo = {0.0, 0.0}, hi = {0.0, 0.0}, alo = {0.0, 0.0}, ahi = {0.0, 0.0};
    for (int32_t k = 0; k < n; ++k, ix += 2) {
      const double a = ff[ix[0]];
      const HotPair aa = {a, a};
      const HotPair vlo = aa * hotload(ff + ix[1]), vhi = aa * hotload(ff + ix[1] + 2);
      lo += vlo;
      hi += vhi;
      alo += HotPair{std::fabs(vlo[0]), std::fabs(vlo[1])};
      ahi += HotPair{std::fabs(vhi[0]), std::fabs(vhi[1])};
    }
    y0 = lo[0];
    y1 = lo[1];
    y2 = hi[0];
    y3 = hi[1];
    t0 = alo[0];
    t1 = alo[1];
    t2 = ahi[0];
    t3 = ahi[1];
  } else {
    for (int32_t k = 0; k < n; ++k, ix += 8) {
      const double v0 = ff[ix[0]] * ff[ix[4]], v1 = ff[ix[1]] * ff[ix[5]],
                   v2 = ff[ix[2]] * ff[ix[6]], v3 = ff[ix[3]] * ff[ix[7]];
      y0 += v0;
      y1 += v1;
      y2 += v2;
      y3 += v3;
      t0 += std::fabs(v0);
      t1 += std::fabs(v1);
      t2 += std::fabs(v2);
      t3 += std::fabs(v3);
    }
  }
  y[0] = y0;
  y[1] = y1;
  y[2] = y2;
  y[3] = y3;
  t[0] = t0;
  t[1] = t1;
  t[2] = t2;
  t[3] = t3;
}

// For distinct pairs: the preconditioner's diagonal information fii(f) += d^2 w of every element
// f with a non-zero derivative d (the other factor's value), lane after lane, for the lanes with
// a positive weight w.
TULM_ALWAYS_INLINE void hotinformation(const HotBlock& b, const int32_t* ix, const double* ff,
                                       const double* w, double* fii) {
  const int32_t n = b.terms;
  for (int32_t l = 0; l < kLanes; ++l) {
    const double wl = w[l];
    if (!(wl > 0.0)) continue;
    for (int32_t k = 0; k < n; ++k) {
      int32_t fa, fb;
      if (b.shape == HotShape::PooledPairs) {
        fa = ix[l] + k;
        fb = ix[4 + l] + k;
      } else if (b.contiguous) {
        fa = ix[2 * k];
        fb = ix[2 * k + 1] + l;
      } else {
        fa = ix[8 * k + l];
        fb = ix[8 * k + 4 + l];
      }
      const double a = ff[fa], c = ff[fb];
      if (c != 0.0) fii[fa] += c * c * wl;
      if (a != 0.0) fii[fb] += a * a * wl;
    }
  }
}

// The derivatives of the four fitted values along v.
TULM_ALWAYS_INLINE void hotdirections(const HotBlock& b, const int32_t* ix, const double* ff,
                                      const double* v, double* d) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  const int32_t n = b.terms;
  switch (b.shape) {
    case HotShape::PooledPairs: {
      const double *a0 = ff + ix[0], *a1 = ff + ix[1], *a2 = ff + ix[2], *a3 = ff + ix[3];
      const double *b0 = ff + ix[4], *b1 = ff + ix[5], *b2 = ff + ix[6], *b3 = ff + ix[7];
      const double *u0 = v + ix[0], *u1 = v + ix[1], *u2 = v + ix[2], *u3 = v + ix[3];
      const double *w0 = v + ix[4], *w1 = v + ix[5], *w2 = v + ix[6], *w3 = v + ix[7];
      if (b.shared) {
        for (int32_t t = 0; t < n; ++t) {
          const double a = a0[t], u = u0[t];
          s0 += b0[t] * u + w0[t] * a;
          s1 += b1[t] * u + w1[t] * a;
          s2 += b2[t] * u + w2[t] * a;
          s3 += b3[t] * u + w3[t] * a;
        }
      } else {
        for (int32_t t = 0; t < n; ++t) {
          s0 += b0[t] * u0[t] + w0[t] * a0[t];
          s1 += b1[t] * u1[t] + w1[t] * a1[t];
          s2 += b2[t] * u2[t] + w2[t] * a2[t];
          s3 += b3[t] * u3[t] + w3[t] * a3[t];
        }
      }
      // As the ordinary path adds the multiterm's sum to the equation's, from 0.
      s0 = 0.0 + s0;
      s1 = 0.0 + s1;
      s2 = 0.0 + s2;
      s3 = 0.0 + s3;
      break;
    }
    case HotShape::Pairs:
      if (b.contiguous) {
        HotPair lo = {0.0, 0.0}, hi = {0.0, 0.0};
        for (int32_t t = 0; t < n; ++t, ix += 2) {
          const double a = ff[ix[0]], u = v[ix[0]];
          const HotPair aa = {a, a}, uu = {u, u};
          lo += hotload(ff + ix[1]) * uu + hotload(v + ix[1]) * aa;
          hi += hotload(ff + ix[1] + 2) * uu + hotload(v + ix[1] + 2) * aa;
        }
        s0 = lo[0];
        s1 = lo[1];
        s2 = hi[0];
        s3 = hi[1];
        break;
      }
      if (b.shared) {
        for (int32_t t = 0; t < n; ++t, ix += 8) {
          const double a = ff[ix[0]], u = v[ix[0]];
          s0 += ff[ix[4]] * u + v[ix[4]] * a;
          s1 += ff[ix[5]] * u + v[ix[5]] * a;
          s2 += ff[ix[6]] * u + v[ix[6]] * a;
          s3 += ff[ix[7]] * u + v[ix[7]] * a;
        }
        break;
      }
      for (int32_t t = 0; t < n; ++t, ix += 8) {
        s0 += ff[ix[4]] * v[ix[0]] + v[ix[4]] * ff[ix[0]];
        s1 += ff[ix[5]] * v[ix[1]] + v[ix[5]] * ff[ix[1]];
        s2 += ff[ix[6]] * v[ix[2]] + v[ix[6]] * ff[ix[2]];
        s3 += ff[ix[7]] * v[ix[3]] + v[ix[7]] * ff[ix[3]];
      }
      break;
    case HotShape::PooledTriples: {
      double* s[4] = {&s0, &s1, &s2, &s3};
      for (int32_t l = 0; l < kLanes; ++l) {
        const double* a = ff + ix[l];
        const double* bb = ff + ix[4 + l];
        const double* c = ff + ix[8 + l];
        const double* va = v + ix[l];
        const double* vb = v + ix[4 + l];
        const double* vc = v + ix[8 + l];
        double sum = 0.0;
        for (int32_t t = 0; t < n; ++t)
          sum += vc[t] * (a[t] * bb[t]) + (vb[t] * a[t] + va[t] * bb[t]) * c[t];
        *s[l] = 0.0 + sum;
      }
      break;
    }
    case HotShape::Triples:
      for (int32_t t = 0; t < n; ++t, ix += 12) {
        double* s[4] = {&s0, &s1, &s2, &s3};
        for (int32_t l = 0; l < kLanes; ++l) {
          const double a = ff[ix[l]];
          const double bb = ff[ix[4 + l]];
          const double dd = v[ix[4 + l]] * a + v[ix[l]] * bb;
          *s[l] = *s[l] + (v[ix[8 + l]] * (a * bb) + dd * ff[ix[8 + l]]);
        }
      }
      break;
  }
  d[0] = s0;
  d[1] = s1;
  d[2] = s2;
  d[3] = s3;
}

// The gradient contributions g(f) += w(l) * (product of the other factors) of the lanes l with a
// non-zero w, term after term and, inside a term, lane after lane.
TULM_ALWAYS_INLINE void hotgradient(const HotBlock& b, const int32_t* ix, const double* ff,
                                    const double* w, double* g) {
  const int32_t n = b.terms;
  const bool all = w[0] != 0.0 && w[1] != 0.0 && w[2] != 0.0 && w[3] != 0.0;
  switch (b.shape) {
    case HotShape::PooledPairs: {
      const int32_t a0 = ix[0], a1 = ix[1], a2 = ix[2], a3 = ix[3];
      const int32_t b0 = ix[4], b1 = ix[5], b2 = ix[6], b3 = ix[7];
      const double w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
      if (b.shared) {
        for (int32_t t = 0; t < n; ++t) {
          const double x = ff[a0 + t];
          double ga = g[a0 + t];
          for (int32_t l = 0; l < kLanes; ++l) {
            if (!all && w[l] == 0.0) continue;
            ga += w[l] * ff[ix[4 + l] + t];
            g[ix[4 + l] + t] += w[l] * x;
          }
          g[a0 + t] = ga;
        }
        return;
      }
      if (all) {
        for (int32_t t = 0; t < n; ++t) {
          const double x0 = ff[a0 + t], z0 = ff[b0 + t];
          g[a0 + t] += w0 * z0;
          g[b0 + t] += w0 * x0;
          const double x1 = ff[a1 + t], z1 = ff[b1 + t];
          g[a1 + t] += w1 * z1;
          g[b1 + t] += w1 * x1;
          const double x2 = ff[a2 + t], z2 = ff[b2 + t];
          g[a2 + t] += w2 * z2;
          g[b2 + t] += w2 * x2;
          const double x3 = ff[a3 + t], z3 = ff[b3 + t];
          g[a3 + t] += w3 * z3;
          g[b3 + t] += w3 * x3;
        }
        return;
      }
      for (int32_t t = 0; t < n; ++t)
        for (int32_t l = 0; l < kLanes; ++l) {
          if (w[l] == 0.0) continue;
          const int32_t a = ix[l] + t, c = ix[4 + l] + t;
          const double x = ff[a], z = ff[c];
          g[a] += w[l] * z;
          g[c] += w[l] * x;
        }
      return;
    }
    case HotShape::Pairs:
      if (b.contiguous && !all) {
        for (int32_t t = 0; t < n; ++t, ix += 2) {
          const double x = ff[ix[0]];
          double ga = g[ix[0]];
          for (int32_t l = 0; l < kLanes; ++l) {
            if (w[l] == 0.0) continue;
            ga += w[l] * ff[ix[1] + l];
            g[ix[1] + l] += w[l] * x;
          }
          g[ix[0]] = ga;
        }
        return;
      }
      if (b.contiguous) {
        const HotPair wlo = {w[0], w[1]}, whi = {w[2], w[3]};
        for (int32_t t = 0; t < n; ++t, ix += 2) {
          const double x = ff[ix[0]];
          const double* z = ff + ix[1];
          double ga = g[ix[0]];
          ga += w[0] * z[0];
          ga += w[1] * z[1];
          ga += w[2] * z[2];
          ga += w[3] * z[3];
          g[ix[0]] = ga;
          const HotPair xx = {x, x};
          double* gb = g + ix[1];
          hotstore(gb, hotload(gb) + wlo * xx);
          hotstore(gb + 2, hotload(gb + 2) + whi * xx);
        }
        return;
      }
      if (b.shared) {
        for (int32_t t = 0; t < n; ++t, ix += 8) {
          const double x = ff[ix[0]];
          double ga = g[ix[0]];
          for (int32_t l = 0; l < kLanes; ++l) {
            if (!all && w[l] == 0.0) continue;
            ga += w[l] * ff[ix[4 + l]];
            g[ix[4 + l]] += w[l] * x;
          }
          g[ix[0]] = ga;
        }
        return;
      }
      for (int32_t t = 0; t < n; ++t, ix += 8)
        for (int32_t l = 0; l < kLanes; ++l) {
          if (!all && w[l] == 0.0) continue;
          const int32_t a = ix[l], c = ix[4 + l];
          const double x = ff[a], z = ff[c];
          g[a] += w[l] * z;
          g[c] += w[l] * x;
        }
      return;
    case HotShape::PooledTriples:
      for (int32_t t = 0; t < n; ++t)
        for (int32_t l = 0; l < kLanes; ++l) {
          if (!all && w[l] == 0.0) continue;
          const int32_t a = ix[l] + t, c = ix[4 + l] + t, e = ix[8 + l] + t;
          const double x = ff[a], y = ff[c], z = ff[e];
          g[a] += w[l] * y * z;
          g[c] += w[l] * x * z;
          g[e] += w[l] * x * y;
        }
      return;
    case HotShape::Triples:
      for (int32_t t = 0; t < n; ++t, ix += 12)
        for (int32_t l = 0; l < kLanes; ++l) {
          if (!all && w[l] == 0.0) continue;
          const int32_t a = ix[l], c = ix[4 + l], e = ix[8 + l];
          const double x = ff[a], y = ff[c], z = ff[e];
          g[a] += w[l] * y * z;
          g[c] += w[l] * x * z;
          g[e] += w[l] * x * y;
        }
      return;
  }
}

}  // namespace tulm::fit
