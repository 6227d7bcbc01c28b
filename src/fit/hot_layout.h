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
#include <type_traits>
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
  int32_t run = 1;  // the blocks from this one on of neighbouring values and of its kind
  // Pooled pairs sharing their first factors: where the second factors of the four values stand
  // side by side in the panels (HotLayout::panels), or -1.
  int32_t panel = -1;
  // Shared pooled pairs: the blocks from this one on (neighbouring values, the same first
  // factors and terms, at most kGroup) whose second factors are the same elements or lie apart
  // (no element named at two different terms), so that their gradient may be gathered term by
  // term over the group (lanegroupgradient); 1 for every other block.
  int32_t group = 1;
};

// The most blocks of a group (HotBlock::group).
inline constexpr int32_t kGroup = 32;

// The second factors of the four values of shared pooled runs, term after term, the four lanes
// side by side: panel values p[4 t + l] = x(f_l + t) for the first indices f_0..f_3 of the four
// values and t < terms. The rows of a bilinear model's second factor matrix repeat in every row
// of the data, so a pass copies them once into the panels (fillpanels) and its runs read each
// term's four values with one load.
struct HotPanel {
  int32_t f[kLanes];
  int32_t terms = 0;
  int32_t offset = 0;  // of its values in the panel array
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
  // Gives the shared pooled runs their panels, as long as the panels' values stay within limit.
  void addpanels(int64_t limit);
  // Sets the groups (HotBlock::group) of blocks blockbegin..blockend-1.
  void addgroups(int64_t blockbegin, int64_t blockend);
  int64_t bytes() const {
    return static_cast<int64_t>(blocks.capacity() * sizeof(HotBlock) +
                                indices.capacity() * sizeof(int32_t) +
                                panels.capacity() * sizeof(HotPanel));
  }
  std::vector<HotPanel> panels;
  int32_t panelvalues = 0;  // the size of a panel array

  // The panel array of x (factor values or a direction).
  void fillpanels(const double* x, double* values) const {
    for (const HotPanel& p : panels) {
      double* out = values + p.offset;
      for (int32_t t = 0; t < p.terms; ++t)
        for (int32_t l = 0; l < kLanes; ++l) out[kLanes * t + l] = x[p.f[l] + t];
    }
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

// ---- Four values in one vector ----
//
// A lane vector holds four doubles: the four data values of a run (lane l is value first + l),
// or four neighbouring factor elements. Every operation on it is the same IEEE operation on each
// of its elements, so a kernel written with lane vectors gives the bits of the scalar loops above
// as long as each element receives its operations in the same order. NarrowLanes keeps a lane
// vector in two SSE2 pairs (every x86-64 processor); WideLanes in one AVX register, for code
// compiled for AVX2 (the passes choose at run time, widelanes()). Neither ever fuses a multiply
// and an add.
struct NarrowLanes {
  struct V {
    HotPair lo, hi;  // elements 0, 1 and 2, 3
  };
  static TULM_ALWAYS_INLINE V zero() { return {HotPair{0.0, 0.0}, HotPair{0.0, 0.0}}; }
  static TULM_ALWAYS_INLINE V load(const double* p) { return {hotload(p), hotload(p + 2)}; }
  static TULM_ALWAYS_INLINE void store(double* p, V v) {
    hotstore(p, v.lo);
    hotstore(p + 2, v.hi);
  }
  static TULM_ALWAYS_INLINE V splat(double x) { return {HotPair{x, x}, HotPair{x, x}}; }
  static TULM_ALWAYS_INLINE V set(double a, double b, double c, double d) {
    return {HotPair{a, b}, HotPair{c, d}};
  }
  // Four floats, each converted exactly to a double.
  static TULM_ALWAYS_INLINE V widen(const float* p) {
    return set(static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2]),
               static_cast<double>(p[3]));
  }
  static TULM_ALWAYS_INLINE double lane(V v, int32_t l) { return l < 2 ? v.lo[l] : v.hi[l - 2]; }
  // The absolute values (the sign bits cleared, as std::fabs does).
  static TULM_ALWAYS_INLINE V abs(V v) {
    using U = uint64_t __attribute__((vector_size(16)));
    const U mask = {~(uint64_t{1} << 63), ~(uint64_t{1} << 63)};
    return {reinterpret_cast<HotPair>(reinterpret_cast<U>(v.lo) & mask),
            reinterpret_cast<HotPair>(reinterpret_cast<U>(v.hi) & mask)};
  }
  // yes where test is not 0 (nor -0), else no.
  static TULM_ALWAYS_INLINE V ifnonzero(V test, V yes, V no) {
    return {pick(test.lo, yes.lo, no.lo), pick(test.hi, yes.hi, no.hi)};
  }
  static TULM_ALWAYS_INLINE HotPair pick(HotPair test, HotPair yes, HotPair no) {
    using U = uint64_t __attribute__((vector_size(16)));
    const U m = reinterpret_cast<U>(test != HotPair{0.0, 0.0});
    return reinterpret_cast<HotPair>((reinterpret_cast<U>(yes) & m) |
                                     (reinterpret_cast<U>(no) & ~m));
  }
  // Whether any of the four values at w is 0, any at u is at most below, any at c equals code.
  static TULM_ALWAYS_INLINE bool anyof(const double* w, const float* u, float below,
                                       const int32_t* c, int32_t code, bool weights) {
    uint32_t out = 0;
    for (int32_t l = 0; l < kLanes; ++l) {
      uint64_t e;
      std::memcpy(&e, w + l, sizeof e);
      const uint32_t zero = (e << 1) == 0 ? 1u : 0u;  // its bits but the sign are 0
      const uint32_t low = u[l] <= below ? 1u : 0u;
      out |= (weights ? zero | low : 0u) | (c[l] == code ? 1u : 0u);
    }
    return out != 0;
  }
  // The rows r0..r3 of a 4 x 4 block into its columns: afterwards r_k holds element k of each
  // of the four rows, in row order.
  static TULM_ALWAYS_INLINE void transpose(V& r0, V& r1, V& r2, V& r3) {
    const V c0 = {__builtin_shufflevector(r0.lo, r1.lo, 0, 2),
                  __builtin_shufflevector(r2.lo, r3.lo, 0, 2)};
    const V c1 = {__builtin_shufflevector(r0.lo, r1.lo, 1, 3),
                  __builtin_shufflevector(r2.lo, r3.lo, 1, 3)};
    const V c2 = {__builtin_shufflevector(r0.hi, r1.hi, 0, 2),
                  __builtin_shufflevector(r2.hi, r3.hi, 0, 2)};
    const V c3 = {__builtin_shufflevector(r0.hi, r1.hi, 1, 3),
                  __builtin_shufflevector(r2.hi, r3.hi, 1, 3)};
    r0 = c0;
    r1 = c1;
    r2 = c2;
    r3 = c3;
  }
};
TULM_ALWAYS_INLINE NarrowLanes::V operator+(NarrowLanes::V a, NarrowLanes::V b) {
  return {a.lo + b.lo, a.hi + b.hi};
}
TULM_ALWAYS_INLINE NarrowLanes::V operator-(NarrowLanes::V a, NarrowLanes::V b) {
  return {a.lo - b.lo, a.hi - b.hi};
}
TULM_ALWAYS_INLINE NarrowLanes::V operator*(NarrowLanes::V a, NarrowLanes::V b) {
  return {a.lo * b.lo, a.hi * b.hi};
}

#if defined(__x86_64__) || defined(__i386__)
#define TULM_WIDE_LANES 1
// Code given this attribute may use AVX2 (never FMA); it runs only where widelanes() holds.
#define TULM_WIDE __attribute__((target("avx2")))
// WideLanes' functions, and the kernels over lane vectors, take and return 32-byte vectors; they
// are always inlined into code compiled for AVX2, so the calling convention of such vectors
// without AVX never arises. (The compilers warn of it all the same, -Wpsabi: the warning is
// off from here to the end of the lane kernels, and in the file that compiles them.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
struct WideLanes {
  using V = double __attribute__((vector_size(32)));
  using F = float __attribute__((vector_size(16)));
  static TULM_ALWAYS_INLINE V zero() { return V{0.0, 0.0, 0.0, 0.0}; }
  static TULM_ALWAYS_INLINE V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static TULM_ALWAYS_INLINE void store(double* p, const V& v) {
    const V c = v;
    std::memcpy(p, &c, sizeof c);
  }
  // (Written as a shuffle, so that GCC broadcasts a value from memory with one instruction.)
  static TULM_ALWAYS_INLINE V splat(double x) {
    const V v = {x};
    return __builtin_shufflevector(v, v, 0, 0, 0, 0);
  }
  static TULM_ALWAYS_INLINE V set(double a, double b, double c, double d) { return V{a, b, c, d}; }
  static TULM_ALWAYS_INLINE V widen(const float* p) {
    F f;
    std::memcpy(&f, p, sizeof f);
    return __builtin_convertvector(f, V);
  }
  static TULM_ALWAYS_INLINE double lane(const V& v, int32_t l) {
    const V c = v;
    return c[l];
  }
  static TULM_ALWAYS_INLINE V abs(const V& v) {
    using U = uint64_t __attribute__((vector_size(32)));
    const uint64_t m = ~(uint64_t{1} << 63);
    return reinterpret_cast<V>(reinterpret_cast<U>(v) & U{m, m, m, m});
  }
  static TULM_ALWAYS_INLINE V ifnonzero(const V& test, const V& yes, const V& no) {
    using U = uint64_t __attribute__((vector_size(32)));
    const U m = reinterpret_cast<U>(test != zero());
    return reinterpret_cast<V>((reinterpret_cast<U>(yes) & m) | (reinterpret_cast<U>(no) & ~m));
  }
  static TULM_ALWAYS_INLINE bool anyof(const double* w, const float* u, float below,
                                       const int32_t* c, int32_t code, bool weights) {
    using I = int32_t __attribute__((vector_size(16)));
    F fu;
    I ic;
    std::memcpy(&fu, u, sizeof fu);
    std::memcpy(&ic, c, sizeof ic);
    I out = ic == I{code, code, code, code};
    if (weights) {
      const V x = load(w);
      out |= __builtin_convertvector(x == zero(), I) | (fu <= F{below, below, below, below});
    }
    uint64_t half[2];
    std::memcpy(half, &out, sizeof half);
    return (half[0] | half[1]) != 0;
  }
  static TULM_ALWAYS_INLINE void transpose(V& r0, V& r1, V& r2, V& r3) {
    const V t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6);
    const V t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
    const V t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6);
    const V t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
    r0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  }
};
#else
#define TULM_WIDE_LANES 0
#define TULM_WIDE
#pragma GCC diagnostic push
#endif

// Whether this processor runs the code compiled for WideLanes.
bool widelanes();

// The kinds of blocks the lane kernels take apart: pooled pairs sharing their first factors,
// other pooled pairs, contiguous plain pairs, and every other block (through the scalar kernels).
enum class HotKind : uint8_t { PooledShared, Pooled, Contiguous, Other };
TULM_ALWAYS_INLINE HotKind hotkind(const HotBlock& b) {
  if (b.shape == HotShape::PooledPairs) return b.shared ? HotKind::PooledShared : HotKind::Pooled;
  if (b.shape == HotShape::Pairs && b.contiguous) return HotKind::Contiguous;
  return HotKind::Other;
}
template <HotKind K>
using HotKindTag = std::integral_constant<HotKind, K>;

// The lane kernels: the fitted values, the derivatives along a direction and the gradient
// contributions of a block of kind K (hotkind), as hotvalues, hotdirections and hotgradient
// give them, bit for bit.

// Lanes of the second (or first) factors of a pooled run at t..t+3, as the columns of the 4 x 4
// block: c_k holds term t + k of the four values.
template <class L>
TULM_ALWAYS_INLINE void lanecolumns(const double* p0, const double* p1, const double* p2,
                                    const double* p3, int32_t t, typename L::V& c0,
                                    typename L::V& c1, typename L::V& c2, typename L::V& c3) {
  c0 = L::load(p0 + t);
  c1 = L::load(p1 + t);
  c2 = L::load(p2 + t);
  c3 = L::load(p3 + t);
  L::transpose(c0, c1, c2, c3);
}

// panel: the panel array of the factor values (fillpanels).
template <class L, HotKind K>
TULM_ALWAYS_INLINE void lanevalues(const HotBlock& b, const int32_t* ix, const double* ff,
                                   const double* panel, typename L::V& out) {
  using V = typename L::V;
  const int32_t n = b.terms;
  if constexpr (K == HotKind::PooledShared || K == HotKind::Pooled) {
    const double *b0 = ff + ix[4], *b1 = ff + ix[5], *b2 = ff + ix[6], *b3 = ff + ix[7];
    V y = L::zero();
    int32_t t = 0;
    if constexpr (K == HotKind::PooledShared) {
      const double* a = ff + ix[0];
      if (b.panel >= 0) {
        const double* p = panel + b.panel;
#pragma GCC unroll 4
        for (; t < n; ++t) y = y + L::splat(a[t]) * L::load(p + kLanes * t);
        out = y;
        return;
      }
      for (; t + 4 <= n; t += 4) {
        V c0, c1, c2, c3;
        lanecolumns<L>(b0, b1, b2, b3, t, c0, c1, c2, c3);
        y = y + L::splat(a[t]) * c0;
        y = y + L::splat(a[t + 1]) * c1;
        y = y + L::splat(a[t + 2]) * c2;
        y = y + L::splat(a[t + 3]) * c3;
      }
      for (; t < n; ++t) y = y + L::splat(a[t]) * L::set(b0[t], b1[t], b2[t], b3[t]);
    } else {
      const double *a0 = ff + ix[0], *a1 = ff + ix[1], *a2 = ff + ix[2], *a3 = ff + ix[3];
      for (; t + 4 <= n; t += 4) {
        V c0, c1, c2, c3, d0, d1, d2, d3;
        lanecolumns<L>(a0, a1, a2, a3, t, d0, d1, d2, d3);
        lanecolumns<L>(b0, b1, b2, b3, t, c0, c1, c2, c3);
        y = y + d0 * c0;
        y = y + d1 * c1;
        y = y + d2 * c2;
        y = y + d3 * c3;
      }
      for (; t < n; ++t)
        y = y + L::set(a0[t], a1[t], a2[t], a3[t]) * L::set(b0[t], b1[t], b2[t], b3[t]);
    }
    out = y;
  } else if constexpr (K == HotKind::Contiguous) {
    V y = L::zero();
    for (int32_t t = 0; t < n; ++t, ix += 2) y = y + L::splat(ff[ix[0]]) * L::load(ff + ix[1]);
    out = y;
  } else {
    double y[kLanes];
    hotvalues(b, ix, ff, y);
    out = L::load(y);
  }
}

// lanevalues for two shared pooled blocks of a group (the same first factors and terms), side
// by side: with panels, each term's first factor is read once for both and the two chains of
// sums run together.
template <class L>
TULM_ALWAYS_INLINE void lanevaluespair(const HotBlock& b0, const int32_t* ix0, const HotBlock& b1,
                                       const int32_t* ix1, const double* ff, const double* panel,
                                       typename L::V& y0, typename L::V& y1) {
  if (b0.panel < 0 || b1.panel < 0) {
    lanevalues<L, HotKind::PooledShared>(b0, ix0, ff, panel, y0);
    lanevalues<L, HotKind::PooledShared>(b1, ix1, ff, panel, y1);
    return;
  }
  const int32_t n = b0.terms;
  const double* a = ff + ix0[0];
  const double* p0 = panel + b0.panel;
  const double* p1 = panel + b1.panel;
  typename L::V s0 = L::zero(), s1 = L::zero();
#pragma GCC unroll 4
  for (int32_t t = 0; t < n; ++t) {
    const typename L::V at = L::splat(a[t]);
    s0 = s0 + at * L::load(p0 + kLanes * t);
    s1 = s1 + at * L::load(p1 + kLanes * t);
  }
  y0 = s0;
  y1 = s1;
}

// hotvaluesabs in lane vectors for the pairs of kind K: the fitted values y and the sums t of
// the absolute term values.
template <class L, HotKind K>
TULM_ALWAYS_INLINE void lanevaluesabs(const HotBlock& b, const int32_t* ix, const double* ff,
                                      const double* panel, typename L::V& y, typename L::V& t) {
  using V = typename L::V;
  const int32_t n = b.terms;
  V sy = L::zero(), st = L::zero();
  if constexpr (K == HotKind::PooledShared) {
    const double* a = ff + ix[0];
    if (b.panel >= 0) {
      const double* p = panel + b.panel;
      for (int32_t k = 0; k < n; ++k) {
        const V v = L::splat(a[k]) * L::load(p + kLanes * k);
        sy = sy + v;
        st = st + L::abs(v);
      }
    } else {
      const double *b0 = ff + ix[4], *b1 = ff + ix[5], *b2 = ff + ix[6], *b3 = ff + ix[7];
      for (int32_t k = 0; k < n; ++k) {
        const V v = L::splat(a[k]) * L::set(b0[k], b1[k], b2[k], b3[k]);
        sy = sy + v;
        st = st + L::abs(v);
      }
    }
  } else if constexpr (K == HotKind::Contiguous) {
    for (int32_t k = 0; k < n; ++k, ix += 2) {
      const V v = L::splat(ff[ix[0]]) * L::load(ff + ix[1]);
      sy = sy + v;
      st = st + L::abs(v);
    }
  } else {
    double yy[kLanes], tt[kLanes];
    hotvaluesabs(b, ix, ff, yy, tt);
    sy = L::load(yy);
    st = L::load(tt);
  }
  y = sy;
  t = st;
}

// panel, vpanel: the panel arrays of the factor values and of v.
template <class L, HotKind K>
TULM_ALWAYS_INLINE void lanedirections(const HotBlock& b, const int32_t* ix, const double* ff,
                                       const double* v, const double* panel, const double* vpanel,
                                       typename L::V& out) {
  using V = typename L::V;
  const int32_t n = b.terms;
  if constexpr (K == HotKind::PooledShared || K == HotKind::Pooled) {
    const double *b0 = ff + ix[4], *b1 = ff + ix[5], *b2 = ff + ix[6], *b3 = ff + ix[7];
    const double *w0 = v + ix[4], *w1 = v + ix[5], *w2 = v + ix[6], *w3 = v + ix[7];
    V s = L::zero();
    int32_t t = 0;
    if constexpr (K == HotKind::PooledShared) {
      const double* a = ff + ix[0];
      const double* u = v + ix[0];
      if (b.panel >= 0) {
        const double* p = panel + b.panel;
        const double* q = vpanel + b.panel;
#pragma GCC unroll 4
        for (; t < n; ++t)
          s = s +
              (L::load(p + kLanes * t) * L::splat(u[t]) + L::load(q + kLanes * t) * L::splat(a[t]));
        out = L::zero() + s;
        return;
      }
      for (; t + 4 <= n; t += 4) {
        V c0, c1, c2, c3, e0, e1, e2, e3;
        lanecolumns<L>(b0, b1, b2, b3, t, c0, c1, c2, c3);
        lanecolumns<L>(w0, w1, w2, w3, t, e0, e1, e2, e3);
        s = s + (c0 * L::splat(u[t]) + e0 * L::splat(a[t]));
        s = s + (c1 * L::splat(u[t + 1]) + e1 * L::splat(a[t + 1]));
        s = s + (c2 * L::splat(u[t + 2]) + e2 * L::splat(a[t + 2]));
        s = s + (c3 * L::splat(u[t + 3]) + e3 * L::splat(a[t + 3]));
      }
      for (; t < n; ++t)
        s = s + (L::set(b0[t], b1[t], b2[t], b3[t]) * L::splat(u[t]) +
                 L::set(w0[t], w1[t], w2[t], w3[t]) * L::splat(a[t]));
    } else {
      const double *a0 = ff + ix[0], *a1 = ff + ix[1], *a2 = ff + ix[2], *a3 = ff + ix[3];
      const double *u0 = v + ix[0], *u1 = v + ix[1], *u2 = v + ix[2], *u3 = v + ix[3];
      for (; t < n; ++t)
        s = s + (L::set(b0[t], b1[t], b2[t], b3[t]) * L::set(u0[t], u1[t], u2[t], u3[t]) +
                 L::set(w0[t], w1[t], w2[t], w3[t]) * L::set(a0[t], a1[t], a2[t], a3[t]));
    }
    // As the ordinary path adds the multiterm's sum to the equation's, from 0.
    out = L::zero() + s;
  } else if constexpr (K == HotKind::Contiguous) {
    V s = L::zero();
    for (int32_t t = 0; t < n; ++t, ix += 2) {
      const V aa = L::splat(ff[ix[0]]), uu = L::splat(v[ix[0]]);
      s = s + (L::load(ff + ix[1]) * uu + L::load(v + ix[1]) * aa);
    }
    out = s;
  } else {
    double d[kLanes];
    hotdirections(b, ix, ff, v, d);
    out = L::load(d);
  }
}

// lanedirections for two shared pooled blocks of a group, side by side (as lanevaluespair).
template <class L>
TULM_ALWAYS_INLINE void lanedirectionspair(const HotBlock& b0, const int32_t* ix0,
                                           const HotBlock& b1, const int32_t* ix1, const double* ff,
                                           const double* v, const double* panel,
                                           const double* vpanel, typename L::V& d0,
                                           typename L::V& d1) {
  if (b0.panel < 0 || b1.panel < 0) {
    lanedirections<L, HotKind::PooledShared>(b0, ix0, ff, v, panel, vpanel, d0);
    lanedirections<L, HotKind::PooledShared>(b1, ix1, ff, v, panel, vpanel, d1);
    return;
  }
  const int32_t n = b0.terms;
  const double* a = ff + ix0[0];
  const double* u = v + ix0[0];
  const double *p0 = panel + b0.panel, *q0 = vpanel + b0.panel;
  const double *p1 = panel + b1.panel, *q1 = vpanel + b1.panel;
  typename L::V s0 = L::zero(), s1 = L::zero();
#pragma GCC unroll 4
  for (int32_t t = 0; t < n; ++t) {
    const typename L::V ut = L::splat(u[t]), at = L::splat(a[t]);
    s0 = s0 + (L::load(p0 + kLanes * t) * ut + L::load(q0 + kLanes * t) * at);
    s1 = s1 + (L::load(p1 + kLanes * t) * ut + L::load(q1 + kLanes * t) * at);
  }
  d0 = L::zero() + s0;
  d1 = L::zero() + s1;
}

// The gradient contributions of the lanes with a non-zero weight w, as hotgradient adds them.
// For pooled pairs the terms go four at a time, lane after lane inside each four: every element
// still receives its contributions in the order of hotgradient, because the runs were taken only
// when a later lane names a shared element at the same term or a later one (keepsorder), and a
// shared first factor (or, for distinct values, any factor of a lane) is named by no other factor
// of the lane.
template <class L, HotKind K>
TULM_ALWAYS_INLINE void lanegradient(const HotBlock& b, const int32_t* ix, const double* ff,
                                     const double* w, double* g) {
  using V = typename L::V;
  const int32_t n = b.terms;
  const bool all = w[0] != 0.0 && w[1] != 0.0 && w[2] != 0.0 && w[3] != 0.0;
  if constexpr (K == HotKind::PooledShared) {
    const int32_t a0 = ix[0];
    int32_t t = 0;
    if (all) {
      // (The factor values are read before the gradient is written: the two never meet.)
      const V wv0 = L::splat(w[0]), wv1 = L::splat(w[1]), wv2 = L::splat(w[2]),
              wv3 = L::splat(w[3]);
      const int32_t c0 = ix[4], c1 = ix[5], c2 = ix[6], c3 = ix[7];
      for (; t + 4 <= n; t += 4) {
        const V x = L::load(ff + a0 + t);
        const V z0 = L::load(ff + c0 + t), z1 = L::load(ff + c1 + t), z2 = L::load(ff + c2 + t),
                z3 = L::load(ff + c3 + t);
        V ga = L::load(g + a0 + t);
        ga = ga + wv0 * z0;
        ga = ga + wv1 * z1;
        ga = ga + wv2 * z2;
        ga = ga + wv3 * z3;
        L::store(g + c0 + t, L::load(g + c0 + t) + wv0 * x);
        L::store(g + c1 + t, L::load(g + c1 + t) + wv1 * x);
        L::store(g + c2 + t, L::load(g + c2 + t) + wv2 * x);
        L::store(g + c3 + t, L::load(g + c3 + t) + wv3 * x);
        L::store(g + a0 + t, ga);
      }
    }
    for (; t + 4 <= n; t += 4) {
      const V x = L::load(ff + a0 + t);
      V ga = L::load(g + a0 + t);
      for (int32_t l = 0; l < kLanes; ++l) {
        if (!all && w[l] == 0.0) continue;
        const V wl = L::splat(w[l]);
        const int32_t c = ix[4 + l] + t;
        ga = ga + wl * L::load(ff + c);
        L::store(g + c, L::load(g + c) + wl * x);
      }
      L::store(g + a0 + t, ga);
    }
    // Two terms at a time, then one.
    for (; t + 2 <= n; t += 2) {
      const HotPair x = hotload(ff + a0 + t);
      HotPair ga = hotload(g + a0 + t);
      for (int32_t l = 0; l < kLanes; ++l) {
        if (!all && w[l] == 0.0) continue;
        const HotPair wl = {w[l], w[l]};
        const int32_t c = ix[4 + l] + t;
        ga = ga + wl * hotload(ff + c);
        hotstore(g + c, hotload(g + c) + wl * x);
      }
      hotstore(g + a0 + t, ga);
    }
    for (; t < n; ++t) {
      const double x = ff[a0 + t];
      double ga = g[a0 + t];
      for (int32_t l = 0; l < kLanes; ++l) {
        if (!all && w[l] == 0.0) continue;
        ga += w[l] * ff[ix[4 + l] + t];
        g[ix[4 + l] + t] += w[l] * x;
      }
      g[a0 + t] = ga;
    }
  } else if constexpr (K == HotKind::Pooled) {
    if (!b.distinct) {
      hotgradient(b, ix, ff, w, g);
      return;
    }
    int32_t t = 0;
    for (; t + 4 <= n; t += 4)
      for (int32_t l = 0; l < kLanes; ++l) {
        if (!all && w[l] == 0.0) continue;
        const V wl = L::splat(w[l]);
        const int32_t a = ix[l] + t, c = ix[4 + l] + t;
        const V x = L::load(ff + a), z = L::load(ff + c);
        L::store(g + a, L::load(g + a) + wl * z);
        L::store(g + c, L::load(g + c) + wl * x);
      }
    for (; t < n; ++t)
      for (int32_t l = 0; l < kLanes; ++l) {
        if (!all && w[l] == 0.0) continue;
        const int32_t a = ix[l] + t, c = ix[4 + l] + t;
        const double x = ff[a], z = ff[c];
        g[a] += w[l] * z;
        g[c] += w[l] * x;
      }
  } else if constexpr (K == HotKind::Contiguous) {
    if (!all) {
      hotgradient(b, ix, ff, w, g);
      return;
    }
    const V wv = L::load(w);
    for (int32_t t = 0; t < n; ++t, ix += 2) {
      const double x = ff[ix[0]];
      const V p = wv * L::load(ff + ix[1]);
      double ga = g[ix[0]];
      ga += L::lane(p, 0);
      ga += L::lane(p, 1);
      ga += L::lane(p, 2);
      ga += L::lane(p, 3);
      g[ix[0]] = ga;
      double* gb = g + ix[1];
      L::store(gb, L::load(gb) + wv * L::splat(x));
    }
  } else {
    hotgradient(b, ix, ff, w, g);
  }
}

// The gradient contributions of a group of m shared pooled blocks of N terms (HotBlock::group)
// with the weights ws (four per block), value after value and term after term as the ordinary
// path adds them, the first factors' gradient held in registers over the whole group (they are
// none of the second factors): for each value its second factors' gradient four terms at a time
// (then two, then one), and the first factors' registers.
template <class L, int32_t N>
TULM_ALWAYS_INLINE void lanegroupgradientof(const HotBlock* b, int32_t m, const int32_t* indices,
                                            const double* ff, const double* ws, double* g) {
  using V = typename L::V;
  constexpr int32_t kVectors = N / 4, kPair = N % 4 / 2, kSingle = N % 2;
  constexpr int32_t kAt = 4 * kVectors;  // the first term of the pair
  const int32_t a0 = indices[b[0].index];
  V x[kVectors > 0 ? kVectors : 1], ga[kVectors > 0 ? kVectors : 1];
  HotPair xp = {0.0, 0.0}, gp = {0.0, 0.0};
  double xs = 0.0, gs = 0.0;
  for (int32_t c = 0; c < kVectors; ++c) {
    x[c] = L::load(ff + a0 + 4 * c);
    ga[c] = L::load(g + a0 + 4 * c);
  }
  if constexpr (kPair > 0) {
    xp = hotload(ff + a0 + kAt);
    gp = hotload(g + a0 + kAt);
  }
  if constexpr (kSingle > 0) {
    xs = ff[a0 + N - 1];
    gs = g[a0 + N - 1];
  }
  for (int32_t j = 0; j < m; ++j) {
    const int32_t* ix = indices + b[j].index;
    const double* w = ws + kLanes * j;
    for (int32_t l = 0; l < kLanes; ++l) {
      const double wl = w[l];
      if (wl == 0.0) continue;
      const int32_t c0 = ix[4 + l];
      const V wv = L::splat(wl);
      for (int32_t c = 0; c < kVectors; ++c) {
        double* gb = g + c0 + 4 * c;
        ga[c] = ga[c] + wv * L::load(ff + c0 + 4 * c);
        L::store(gb, L::load(gb) + wv * x[c]);
      }
      if constexpr (kPair > 0) {
        const HotPair wp = {wl, wl};
        double* gb = g + c0 + kAt;
        gp = gp + wp * hotload(ff + c0 + kAt);
        hotstore(gb, hotload(gb) + wp * xp);
      }
      if constexpr (kSingle > 0) {
        gs += wl * ff[c0 + N - 1];
        g[c0 + N - 1] += wl * xs;
      }
    }
  }
  for (int32_t c = 0; c < kVectors; ++c) L::store(g + a0 + 4 * c, ga[c]);
  if constexpr (kPair > 0) hotstore(g + a0 + kAt, gp);
  if constexpr (kSingle > 0) g[a0 + N - 1] = gs;
}

// The same for any number of terms; beyond 16, the terms four at a time over the group (each
// element still receives its contributions in the same order, since the blocks of a group name
// their second factors at the same terms or not at all).
template <class L>
TULM_ALWAYS_INLINE void lanegroupgradient(const HotBlock* b, int32_t m, const int32_t* indices,
                                          const double* ff, const double* ws, double* g) {
  switch (b[0].terms) {
#define TULM_GROUP_TERMS(n) \
  case n:                   \
    return lanegroupgradientof<L, n>(b, m, indices, ff, ws, g);
    TULM_GROUP_TERMS(1)
    TULM_GROUP_TERMS(2)
    TULM_GROUP_TERMS(3)
    TULM_GROUP_TERMS(4)
    TULM_GROUP_TERMS(5)
    TULM_GROUP_TERMS(6)
    TULM_GROUP_TERMS(7)
    TULM_GROUP_TERMS(8)
    TULM_GROUP_TERMS(9)
    TULM_GROUP_TERMS(10)
    TULM_GROUP_TERMS(11)
    TULM_GROUP_TERMS(12)
    TULM_GROUP_TERMS(13)
    TULM_GROUP_TERMS(14)
    TULM_GROUP_TERMS(15)
    TULM_GROUP_TERMS(16)
#undef TULM_GROUP_TERMS
    default:
      break;
  }
  using V = typename L::V;
  const int32_t n = b[0].terms;
  const int32_t a0 = indices[b[0].index];
  bool all[kGroup];
  for (int32_t j = 0; j < m; ++j) {
    const double* w = ws + kLanes * j;
    all[j] = w[0] != 0.0 && w[1] != 0.0 && w[2] != 0.0 && w[3] != 0.0;
  }
  int32_t t = 0;
  for (; t + 4 <= n; t += 4) {
    const V x = L::load(ff + a0 + t);
    V ga = L::load(g + a0 + t);
    for (int32_t j = 0; j < m; ++j) {
      const int32_t* ix = indices + b[j].index;
      const double* w = ws + kLanes * j;
      if (all[j]) {
        const V wv0 = L::splat(w[0]), wv1 = L::splat(w[1]), wv2 = L::splat(w[2]),
                wv3 = L::splat(w[3]);
        const int32_t c0 = ix[4] + t, c1 = ix[5] + t, c2 = ix[6] + t, c3 = ix[7] + t;
        const V z0 = L::load(ff + c0), z1 = L::load(ff + c1), z2 = L::load(ff + c2),
                z3 = L::load(ff + c3);
        ga = ga + wv0 * z0;
        ga = ga + wv1 * z1;
        ga = ga + wv2 * z2;
        ga = ga + wv3 * z3;
        L::store(g + c0, L::load(g + c0) + wv0 * x);
        L::store(g + c1, L::load(g + c1) + wv1 * x);
        L::store(g + c2, L::load(g + c2) + wv2 * x);
        L::store(g + c3, L::load(g + c3) + wv3 * x);
        continue;
      }
      for (int32_t l = 0; l < kLanes; ++l) {
        if (w[l] == 0.0) continue;
        const V wl = L::splat(w[l]);
        const int32_t c = ix[4 + l] + t;
        ga = ga + wl * L::load(ff + c);
        L::store(g + c, L::load(g + c) + wl * x);
      }
    }
    L::store(g + a0 + t, ga);
  }
  // Two terms at a time, then one.
  for (; t + 2 <= n; t += 2) {
    const HotPair x = hotload(ff + a0 + t);
    HotPair ga = hotload(g + a0 + t);
    for (int32_t j = 0; j < m; ++j) {
      const int32_t* ix = indices + b[j].index;
      const double* w = ws + kLanes * j;
      for (int32_t l = 0; l < kLanes; ++l) {
        if (w[l] == 0.0) continue;
        const HotPair wl = {w[l], w[l]};
        const int32_t c = ix[4 + l] + t;
        ga = ga + wl * hotload(ff + c);
        hotstore(g + c, hotload(g + c) + wl * x);
      }
    }
    hotstore(g + a0 + t, ga);
  }
  for (; t < n; ++t) {
    const double x = ff[a0 + t];
    double ga = g[a0 + t];
    for (int32_t j = 0; j < m; ++j) {
      const int32_t* ix = indices + b[j].index;
      const double* w = ws + kLanes * j;
      for (int32_t l = 0; l < kLanes; ++l) {
        if (w[l] == 0.0) continue;
        ga += w[l] * ff[ix[4 + l] + t];
        g[ix[4 + l] + t] += w[l] * x;
      }
    }
    g[a0 + t] = ga;
  }
}

// hotinformation in lane vectors for distinct shared pooled pairs: lane after lane, as
// hotinformation takes them, the terms four at a time (within a lane each element is named
// once).
template <class L, HotKind K>
TULM_ALWAYS_INLINE void laneinformation(const HotBlock& b, const int32_t* ix, const double* ff,
                                        const double* w, double* fii) {
  if constexpr (K != HotKind::PooledShared) {
    hotinformation(b, ix, ff, w, fii);
  } else {
    using V = typename L::V;
    const int32_t n = b.terms;
    const int32_t fa = ix[0];
    for (int32_t l = 0; l < kLanes; ++l) {
      const double wl = w[l];
      if (!(wl > 0.0)) continue;
      const V wv = L::splat(wl);
      const int32_t fb = ix[4 + l];
      int32_t k = 0;
      for (; k + 4 <= n; k += 4) {
        const V a = L::load(ff + fa + k), c = L::load(ff + fb + k);
        const V ia = L::load(fii + fa + k);
        L::store(fii + fa + k, L::ifnonzero(c, ia + c * c * wv, ia));
        const V ib = L::load(fii + fb + k);
        L::store(fii + fb + k, L::ifnonzero(a, ib + a * a * wv, ib));
      }
      for (; k < n; ++k) {
        const double a = ff[fa + k], c = ff[fb + k];
        if (c != 0.0) fii[fa + k] += c * c * wl;
        if (a != 0.0) fii[fb + k] += a * a * wl;
      }
    }
  }
}

// The same for a block of any kind.
template <class L>
TULM_ALWAYS_INLINE void lanegradient(const HotBlock& b, const int32_t* ix, const double* ff,
                                     const double* w, double* g) {
  switch (hotkind(b)) {
    case HotKind::PooledShared:
      return lanegradient<L, HotKind::PooledShared>(b, ix, ff, w, g);
    case HotKind::Pooled:
      return lanegradient<L, HotKind::Pooled>(b, ix, ff, w, g);
    case HotKind::Contiguous:
      return lanegradient<L, HotKind::Contiguous>(b, ix, ff, w, g);
    case HotKind::Other:
      return hotgradient(b, ix, ff, w, g);
  }
}

#pragma GCC diagnostic pop

}  // namespace tulm::fit
