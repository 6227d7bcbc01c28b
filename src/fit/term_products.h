// Products of the terms of an equation, shared by the passes over the data values. A term of
// signed size c multiplies |c| factor values; a multiterm of multiplicity m and signed size s
// stands for m terms whose factor indices are shifted by 0..m-1. The small sizes are written out.
//
// These loops run for every data value of every pass, so they are written for speed, but the
// order of the floating-point operations on each value is fixed and must not change: a fit is
// reproducible to the last bit. Rewriting x - p as x + (-p) and sigma * v with sigma = +-1 as
// +-v keeps every bit (both are exact in IEEE arithmetic); regrouping a sum or a product does
// not and is never done.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "model/model_table.h"

// Forces inlining of the small per-term helpers into the per-equation loops.
#if defined(__GNUC__)
#define TULM_ALWAYS_INLINE inline __attribute__((always_inline))
#define TULM_ALWAYS_INLINE_LAMBDA __attribute__((always_inline))
#else
#define TULM_ALWAYS_INLINE inline
#define TULM_ALWAYS_INLINE_LAMBDA
#endif

namespace tulm::fit {

// Splits a multiterm code (above 100) into its multiplicity m and signed size s.
TULM_ALWAYS_INLINE void multitermcode(int32_t code, int32_t& m, int32_t& s) {
  m = code / 100;
  s = code - 100 * m - 50;
}

// The number of factor index words that a term code occupies in a record.
TULM_ALWAYS_INLINE int32_t codewidth(int32_t code) {
  if (code > 100) code = code % 100 - 50;
  return code < 0 ? -code : code;
}

// The commonest multiterm: m pairs of factor elements, added (code m52). Returns m, or 0 for
// any other code.
TULM_ALWAYS_INLINE int32_t pairmultiterm(int32_t code) {
  const int32_t m = code / 100;
  return code > 100 && code - 100 * m == 52 ? m : 0;
}

// The multiplicity of a record's term codes words[first+1..last] when they are a single multiterm
// of pairs, else 0: the passes take such records directly.
TULM_ALWAYS_INLINE int32_t onlypairmultiterm(const int32_t* words, int32_t first, int32_t last) {
  return last == first + 1 ? pairmultiterm(words[last]) : 0;
}

// Whether the two term codes at codes[0] and codes[1] are both 2 (positive terms of two factors),
// read as one word: the passes take such neighbours together.
TULM_ALWAYS_INLINE bool twopairs(const int32_t* codes) {
  int64_t both;
  std::memcpy(&both, codes, sizeof both);
  return both == (int64_t{2} << 32 | 2);
}

// The cold cases of the passes, one term code at a time (out of line, so that the loops over
// the commonest terms stay small): any plain code or multiterm code with its factor indices at f.
// The fitted value y plus the code's products.
[[gnu::pure]] double addcode(const double* ff, const int32_t* f, int32_t code, double y);
// The gradient contributions of the code with weight w.
void gradcode(const double* ff, const int32_t* f, int32_t code, double w, double* g);
// sum plus the code's derivative along v (a multiterm's shifted terms summed from 0 first).
[[gnu::pure]] double dircode(const double* ff, const double* v, const int32_t* f, int32_t code,
                             double sum);

// ---- Fitted values ----

// The product of the n factor values named at f, left to right.
TULM_ALWAYS_INLINE double termproduct(const double* ff, const int32_t* f, int32_t n) {
  switch (n) {
    case 1:
      return ff[f[0]];
    case 2:
      return ff[f[0]] * ff[f[1]];
    case 3:
      return ff[f[0]] * ff[f[1]] * ff[f[2]];
    case 4:
      return ff[f[0]] * ff[f[1]] * ff[f[2]] * ff[f[3]];
    default: {
      double p = ff[f[0]];
      for (int32_t j = 1; j < n; ++j) p *= ff[f[j]];
      return p;
    }
  }
}

// y plus (code > 0) or minus (code < 0) the product of the term's factor values, taken left to
// right. f points at the term's factor indices.
TULM_ALWAYS_INLINE double addterm(const double* ff, const int32_t* f, int32_t code, double y) {
  const double p = termproduct(ff, f, code < 0 ? -code : code);
  return code > 0 ? y + p : y - p;
}

// The m products of a multiterm of n factors (n = 1..5) added (Neg false) or subtracted in turn.
template <int32_t N, bool Neg>
TULM_ALWAYS_INLINE double multitermsum(const double* ff, const int32_t* f, int32_t m, double y) {
  const double* a = ff + f[0];
  const double* b = ff + f[N > 1 ? 1 : 0];
  const double* c = ff + f[N > 2 ? 2 : 0];
  const double* d = ff + f[N > 3 ? 3 : 0];
  const double* e = ff + f[N > 4 ? 4 : 0];
  // (no unroll)
  for (int32_t t = 0; t < m; ++t) {
    double p = a[t];
    if constexpr (N > 1) p = p * b[t];
    if constexpr (N > 2) p = p * c[t];
    if constexpr (N > 3) p = p * d[t];
    if constexpr (N > 4) p = p * e[t];
    y = Neg ? y - p : y + p;
  }
  return y;
}

// The same for a multiterm of multiplicity m and signed size s; each of its m products is added
// or subtracted in turn. Sizes beyond 5 contribute nothing (the equation writer never makes them).
inline double addmultiterm(const double* ff, const int32_t* f, int32_t m, int32_t s, double y) {
  switch (s) {
    case 2:
      return multitermsum<2, false>(ff, f, m, y);
    case 1:
      return multitermsum<1, false>(ff, f, m, y);
    case 3:
      return multitermsum<3, false>(ff, f, m, y);
    case 4:
      return multitermsum<4, false>(ff, f, m, y);
    case 5:
      return multitermsum<5, false>(ff, f, m, y);
    case -1:
      return multitermsum<1, true>(ff, f, m, y);
    case -2:
      return multitermsum<2, true>(ff, f, m, y);
    case -3:
      return multitermsum<3, true>(ff, f, m, y);
    case -4:
      return multitermsum<4, true>(ff, f, m, y);
    case -5:
      return multitermsum<5, true>(ff, f, m, y);
    default:
      return y;
  }
}

// y plus the m products of pairs at a[t] and b[t], in turn.
TULM_ALWAYS_INLINE double pairsum(const double* __restrict a, const double* __restrict b, int32_t m,
                                  double y) {
  for (int32_t t = 0; t < m; ++t) y = y + a[t] * b[t];
  return y;
}

// The fitted value of an equation from its record: term codes at words[first+1..last], their
// factor indices from words[last+1] on; plain and multiterm codes alike.
TULM_ALWAYS_INLINE double equationvalue(const double* ff, const int32_t* words, int32_t first,
                                        int32_t last) {
  const int32_t* f = words + last + 1;
  if (const int32_t m = onlypairmultiterm(words, first, last); m > 0)
    return pairsum(ff + f[0], ff + f[1], m, 0.0);
  double y = 0.0;
  int32_t k = first + 1;
  for (; k < last && twopairs(words + k); k += 2) {
    y += ff[f[0]] * ff[f[1]];
    y += ff[f[2]] * ff[f[3]];
    f += 4;
  }
  for (; k <= last; ++k) {
    const int32_t code = words[k];
    if (code == 2) [[likely]] {
      // The commonest term: two factors.
      y += ff[f[0]] * ff[f[1]];
      f += 2;
    } else if (const int32_t m = pairmultiterm(code); m > 0) {
      y = pairsum(ff + f[0], ff + f[1], m, y);
      f += 2;
    } else {
      y = addcode(ff, f, code, y);
      f += codewidth(code);
    }
  }
  return y;
}

// ---- Jacobian rows ----

// The product of the n values v[0..n-1], left to right; with DoJaco also the derivatives
// jaco[k] = sigma * (product of the other values). Derivatives of terms of four or more factors
// come from prefix and suffix products, so that with one zero value only its own derivative is
// non-zero and with two or more all are zero.
template <bool DoJaco>
inline double termrow(const double* v, int32_t n, double sigma, double* jaco) {
  switch (n) {
    case 1:
      if constexpr (DoJaco) jaco[0] = sigma;
      return v[0];
    case 2: {
      const double a = v[0];
      const double b = v[1];
      if constexpr (DoJaco) {
        jaco[0] = sigma * b;
        jaco[1] = sigma * a;
      }
      return a * b;
    }
    case 3: {
      const double a = v[0];
      const double b = v[1];
      const double c = v[2];
      if constexpr (DoJaco) {
        jaco[0] = sigma * (b * c);
        jaco[1] = sigma * (a * c);
        jaco[2] = sigma * (a * b);
      }
      return a * b * c;
    }
    default: {
      double p = v[0];
      for (int32_t j = 1; j < n; ++j) p *= v[j];
      if constexpr (DoJaco) {
        constexpr int32_t kPrefix = 16;
        if (n <= kPrefix) {
          double prefix[kPrefix];
          prefix[0] = 1.0;
          for (int32_t j = 1; j < n; ++j) prefix[j] = prefix[j - 1] * v[j - 1];
          double suffix = 1.0;
          for (int32_t j = n - 1; j >= 0; --j) {
            jaco[j] = sigma * (prefix[j] * suffix);
            suffix *= v[j];
          }
        } else {
          for (int32_t k = 0; k < n; ++k) {
            double q = 1.0;
            for (int32_t j = 0; j < n; ++j)
              if (j != k) q *= v[j];
            jaco[k] = sigma * q;
          }
        }
      }
      return p;
    }
  }
}

// termrow for a term of any size, out of line: the loop below handles the commonest term.
template <bool DoJaco>
double termrowof(const double* v, int32_t n, double sigma, double* jaco);

// The fitted value y and the sum t of the absolute term values of an expanded equation (plain
// term codes codes[0..nterms-1]) from its factor values v in term order; with DoJaco also its
// Jacobian row, jaco[k] the derivative with respect to factor reference k.
template <bool DoJaco>
TULM_ALWAYS_INLINE void rowvalue(const int32_t* codes, int32_t nterms, const double* __restrict v,
                                 double* __restrict jaco, double& y, double& t) {
  double sum = 0.0;
  double abssum = 0.0;
  // The commonest term: two factors, sigma = 1.
  const auto pair = [&]() TULM_ALWAYS_INLINE_LAMBDA {
    const double a = v[0];
    const double b = v[1];
    if constexpr (DoJaco) {
      jaco[0] = b;
      jaco[1] = a;
    }
    const double value = a * b;
    sum += value;
    abssum += std::fabs(value);
    v += 2;
    jaco += 2;
  };
  int32_t k = 0;
  for (; k + 1 < nterms && twopairs(codes + k); k += 2) {
    pair();
    pair();
  }
  for (; k < nterms; ++k) {
    const int32_t code = codes[k];
    if (code == 2) [[likely]] {
      pair();
    } else {
      const int32_t n = code < 0 ? -code : code;
      const double value = termrowof<DoJaco>(v, n, code > 0 ? 1.0 : -1.0, jaco);
      sum = code > 0 ? sum + value : sum - value;
      abssum += std::fabs(value);
      v += n;
      jaco += n;
    }
  }
  y = sum;
  t = abssum;
}

// ---- Gradient: g(f_j) += c * (product of the other factor values) ----

// For every position j of one term of n factors at f; the first position is skipped when it
// names a constant element.
TULM_ALWAYS_INLINE void gradterm(const double* ff, const int32_t* f, int32_t n, double c,
                                 double* g) {
  const bool constant = f[0] < 1;
  switch (n) {
    case 1:
      if (!constant) g[f[0]] += c;
      return;
    case 2: {
      const double a = ff[f[0]];
      const double b = ff[f[1]];
      if (!constant) g[f[0]] += c * b;
      g[f[1]] += c * a;
      return;
    }
    case 3: {
      const double a = ff[f[0]];
      const double b = ff[f[1]];
      const double d = ff[f[2]];
      if (!constant) g[f[0]] += c * b * d;
      g[f[1]] += c * a * d;
      g[f[2]] += c * a * b;
      return;
    }
    case 4: {
      const double a = ff[f[0]];
      const double b = ff[f[1]];
      const double d = ff[f[2]];
      const double e = ff[f[3]];
      if (!constant) g[f[0]] += c * b * d * e;
      g[f[1]] += c * a * d * e;
      g[f[2]] += c * a * b * e;
      g[f[3]] += c * a * b * d;
      return;
    }
    default: {
      // Prefix products from the left, then a sweep from the right.
      double left[model::kMaxTermSize];
      const int32_t len = n <= model::kMaxTermSize ? n : model::kMaxTermSize;
      left[0] = c;
      for (int32_t j = 1; j < len; ++j) left[j] = left[j - 1] * ff[f[j - 1]];
      double right = 1.0;
      for (int32_t j = len - 1; j >= 0; --j) {
        if (j > 0 || !constant) g[f[j]] += left[j] * right;
        right *= ff[f[j]];
      }
      return;
    }
  }
}

// The written-out update of gradterm for each of the m index shifts of a multiterm of N = 1..4
// factors; Constant: the first factor is a constant element and gets nothing.
template <int32_t N, bool Constant>
TULM_ALWAYS_INLINE void gradmultitermof(const double* ff, const int32_t* f, int32_t m, double c,
                                        double* g) {
  const double* a = ff + f[0];
  const double* b = ff + f[N > 1 ? 1 : 0];
  const double* d = ff + f[N > 2 ? 2 : 0];
  const double* e = ff + f[N > 3 ? 3 : 0];
  double* ga = g + f[0];
  double* gb = g + f[N > 1 ? 1 : 0];
  double* gd = g + f[N > 2 ? 2 : 0];
  double* ge = g + f[N > 3 ? 3 : 0];
#pragma GCC unroll 2
  for (int32_t t = 0; t < m; ++t) {
    if constexpr (N == 1) {
      if constexpr (!Constant) ga[t] += c;
    } else if constexpr (N == 2) {
      const double at = a[t];
      const double bt = b[t];
      if constexpr (!Constant) ga[t] += c * bt;
      gb[t] += c * at;
    } else if constexpr (N == 3) {
      const double at = a[t];
      const double bt = b[t];
      const double dt = d[t];
      if constexpr (!Constant) ga[t] += c * bt * dt;
      gb[t] += c * at * dt;
      gd[t] += c * at * bt;
    } else {
      const double at = a[t];
      const double bt = b[t];
      const double dt = d[t];
      const double et = e[t];
      if constexpr (!Constant) ga[t] += c * bt * dt * et;
      gb[t] += c * at * dt * et;
      gd[t] += c * at * bt * et;
      ge[t] += c * at * bt * dt;
    }
  }
}

// gradmultitermof<2, false> two index shifts at a time: g(a + t) and g(a + t + 1) together, then
// g(b + t) and g(b + t + 1), for the factor indices a and b. Every element still receives its
// contributions in the same order, unless b = a + 1 (the second update of a shift would come
// before the first of the previous one) or the gradient is the factor values themselves: those
// take the plain loop.
TULM_ALWAYS_INLINE void gradpairs(const double* ff, const int32_t* f, int32_t m, double c,
                                  double* g) {
  const int32_t a = f[0];
  const int32_t b = f[1];
  if (b - a == 1 || g == ff) [[unlikely]] {
    gradmultitermof<2, false>(ff, f, m, c, g);
    return;
  }
  using Values = double __attribute__((vector_size(16)));
  const Values cc = {c, c};
  int32_t t = 0;
  for (; t + 1 < m; t += 2) {
    Values va, vb, ga, gb;
    std::memcpy(&va, ff + a + t, sizeof va);
    std::memcpy(&vb, ff + b + t, sizeof vb);
    std::memcpy(&ga, g + a + t, sizeof ga);
    ga = ga + cc * vb;
    std::memcpy(g + a + t, &ga, sizeof ga);
    std::memcpy(&gb, g + b + t, sizeof gb);
    gb = gb + cc * va;
    std::memcpy(g + b + t, &gb, sizeof gb);
  }
  if (t < m) {
    const double at = ff[a + t];
    const double bt = ff[b + t];
    g[a + t] += c * bt;
    g[b + t] += c * at;
  }
}

// The same for each of the m index shifts of a multiterm of n factors.
inline void gradmultiterm(const double* ff, const int32_t* f, int32_t m, int32_t n, double c,
                          double* g) {
  const bool constant = f[0] < 1;
  switch (n) {
    case 1:
      if (!constant) gradmultitermof<1, false>(ff, f, m, c, g);
      return;
    case 2:
      if (constant) {
        gradmultitermof<2, true>(ff, f, m, c, g);
      } else {
        gradmultitermof<2, false>(ff, f, m, c, g);
      }
      return;
    case 3:
      if (constant) {
        gradmultitermof<3, true>(ff, f, m, c, g);
      } else {
        gradmultitermof<3, false>(ff, f, m, c, g);
      }
      return;
    case 4:
      if (constant) {
        gradmultitermof<4, true>(ff, f, m, c, g);
      } else {
        gradmultitermof<4, false>(ff, f, m, c, g);
      }
      return;
    case 5: {
      int32_t shifted[5];
      for (int32_t t = 0; t < m; ++t) {
        for (int32_t j = 0; j < 5; ++j) shifted[j] = f[j] + t;
        gradterm(ff, shifted, 5, c, g);
      }
      return;
    }
    default:
      // Larger multiterms contribute nothing to the fitted value either.
      return;
  }
}

// The gradient contributions of an equation with weight w from its record (term codes at
// words[first+1..last], factor indices from words[last+1] on).
TULM_ALWAYS_INLINE void equationgradient(const double* ff, const int32_t* words, int32_t first,
                                         int32_t last, double w, double* g) {
  const int32_t* f = words + last + 1;
  if (const int32_t m = onlypairmultiterm(words, first, last); m > 0 && f[0] >= 1) {
    gradpairs(ff, f, m, w, g);
    return;
  }
  // The commonest term: two factors, the first not a constant.
  const auto pair = [&]() TULM_ALWAYS_INLINE_LAMBDA {
    const double a = ff[f[0]];
    const double b = ff[f[1]];
    g[f[0]] += w * b;
    g[f[1]] += w * a;
    f += 2;
  };
  int32_t k = first + 1;
  for (; k < last && twopairs(words + k) && f[0] >= 1 && f[2] >= 1; k += 2) {
    pair();
    pair();
  }
  for (; k <= last; ++k) {
    const int32_t code = words[k];
    if (code == 2 && f[0] >= 1) [[likely]] {
      pair();
    } else if (const int32_t m = pairmultiterm(code); m > 0 && f[0] >= 1) {
      gradpairs(ff, f, m, w, g);
      f += 2;
    } else {
      gradcode(ff, f, code, w, g);
      f += codewidth(code);
    }
  }
}

// ---- Derivative along a direction ----

// The derivative along v of one term of n factors at f, without its sign: the running product
// P and running derivative D over the factors, D = v(f) P + D ff(f), P = P ff(f).
TULM_ALWAYS_INLINE double dirterm(const double* ff, const double* v, const int32_t* f, int32_t n) {
  const bool constant = f[0] < 1;
  switch (n) {
    case 1:
      return constant ? 0.0 : v[f[0]];
    case 2:
      if (constant) return ff[f[0]] * v[f[1]];
      return ff[f[1]] * v[f[0]] + v[f[1]] * ff[f[0]];
    case 3: {
      const double a = ff[f[0]];
      const double b = ff[f[1]];
      const double d = constant ? v[f[1]] * a : v[f[1]] * a + v[f[0]] * b;
      return v[f[2]] * (a * b) + d * ff[f[2]];
    }
    default: {
      double p = ff[f[0]];
      double d = constant ? 0.0 : v[f[0]];
      for (int32_t j = 1; j < n; ++j) {
        const double x = ff[f[j]];
        d = v[f[j]] * p + d * x;
        p = p * x;
      }
      return d;
    }
  }
}

// The same summed over the m index shifts of a multiterm of N = 1..4 factors, from 0.
template <int32_t N, bool Constant>
TULM_ALWAYS_INLINE double dirmultitermof(const double* ff, const double* v, const int32_t* f,
                                         int32_t m) {
  const double* a = ff + f[0];
  const double* b = ff + f[N > 1 ? 1 : 0];
  const double* c = ff + f[N > 2 ? 2 : 0];
  const double* e = ff + f[N > 3 ? 3 : 0];
  const double* va = v + (Constant ? f[N > 1 ? 1 : 0] : f[0]);
  const double* vb = v + f[N > 1 ? 1 : 0];
  const double* vc = v + f[N > 2 ? 2 : 0];
  const double* ve = v + f[N > 3 ? 3 : 0];
  double sum = 0.0;
#pragma GCC unroll 4
  for (int32_t t = 0; t < m; ++t) {
    if constexpr (N == 1) {
      sum += va[t];
    } else if constexpr (N == 2) {
      if constexpr (Constant) {
        sum += a[t] * vb[t];
      } else {
        sum += b[t] * va[t] + vb[t] * a[t];
      }
    } else if constexpr (N == 3) {
      if constexpr (Constant) {
        sum += vc[t] * (a[t] * b[t]) + (vb[t] * a[t]) * c[t];
      } else {
        sum += vc[t] * (a[t] * b[t]) + (vb[t] * a[t] + va[t] * b[t]) * c[t];
      }
    } else {
      double d = Constant ? vb[t] * a[t] : vb[t] * a[t] + va[t] * b[t];
      double p = a[t] * b[t];
      d = vc[t] * p + d * c[t];
      p = p * c[t];
      sum += ve[t] * p + d * e[t];
    }
  }
  return sum;
}

// The same summed over the m index shifts of a multiterm of n factors.
inline double dirmultiterm(const double* ff, const double* v, const int32_t* f, int32_t m,
                           int32_t n) {
  const bool constant = f[0] < 1;
  switch (n) {
    case 1:
      return constant ? 0.0 : dirmultitermof<1, false>(ff, v, f, m);
    case 2:
      return constant ? dirmultitermof<2, true>(ff, v, f, m)
                      : dirmultitermof<2, false>(ff, v, f, m);
    case 3:
      return constant ? dirmultitermof<3, true>(ff, v, f, m)
                      : dirmultitermof<3, false>(ff, v, f, m);
    case 4:
      return constant ? dirmultitermof<4, true>(ff, v, f, m)
                      : dirmultitermof<4, false>(ff, v, f, m);
    case 5: {
      double sum = 0.0;
      int32_t shifted[5];
      for (int32_t t = 0; t < m; ++t) {
        for (int32_t j = 0; j < 5; ++j) shifted[j] = f[j] + t;
        sum += dirterm(ff, v, shifted, 5);
      }
      return sum;
    }
    default:
      return 0.0;
  }
}

// The derivative of an equation's fitted value along v from its record.
TULM_ALWAYS_INLINE double equationdirection(const double* ff, const double* v, const int32_t* words,
                                            int32_t first, int32_t last) {
  const int32_t* f = words + last + 1;
  if (const int32_t m = onlypairmultiterm(words, first, last); m > 0 && f[0] >= 1)
    return 0.0 + dirmultitermof<2, false>(ff, v, f, m);
  double sum = 0.0;
  // The commonest term: two factors, the first not a constant.
  const auto pair = [&]() TULM_ALWAYS_INLINE_LAMBDA {
    sum += ff[f[1]] * v[f[0]] + v[f[1]] * ff[f[0]];
    f += 2;
  };
  int32_t k = first + 1;
  for (; k < last && twopairs(words + k) && f[0] >= 1 && f[2] >= 1; k += 2) {
    pair();
    pair();
  }
  for (; k <= last; ++k) {
    const int32_t code = words[k];
    if (code == 2 && f[0] >= 1) [[likely]] {
      pair();
    } else if (const int32_t m = pairmultiterm(code); m > 0 && f[0] >= 1) {
      sum = sum + dirmultitermof<2, false>(ff, v, f, m);
      f += 2;
    } else {
      sum = dircode(ff, v, f, code, sum);
      f += codewidth(code);
    }
  }
  return sum;
}

}  // namespace tulm::fit
