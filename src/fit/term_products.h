// Products of one term of an equation, shared by the passes over the data values. A term of
// signed size c multiplies |c| factor values; a multiterm of multiplicity m and signed size s
// stands for m terms whose factor indices are shifted by 0..m-1. The small sizes are written out.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace tulm::fit {

// Adds (code > 0) or subtracts (code < 0) the product of the term's factor values, taken left to
// right, to y. f points at the term's factor indices; returns the position after them.
inline const int32_t* addterm(const double* ff, const int32_t* f, int32_t code, double& y) {
  switch (code) {
    case 1:
      y += ff[f[0]];
      return f + 1;
    case -1:
      y -= ff[f[0]];
      return f + 1;
    case 2:
      y += ff[f[0]] * ff[f[1]];
      return f + 2;
    case -2:
      y -= ff[f[0]] * ff[f[1]];
      return f + 2;
    case 3:
      y += ff[f[0]] * ff[f[1]] * ff[f[2]];
      return f + 3;
    case -3:
      y -= ff[f[0]] * ff[f[1]] * ff[f[2]];
      return f + 3;
    case 4:
      y += ff[f[0]] * ff[f[1]] * ff[f[2]] * ff[f[3]];
      return f + 4;
    case -4:
      y -= ff[f[0]] * ff[f[1]] * ff[f[2]] * ff[f[3]];
      return f + 4;
    default: {
      const int32_t n = std::abs(code);
      double p = ff[f[0]];
      for (int32_t j = 1; j < n; ++j) p *= ff[f[j]];
      if (code > 0) {
        y += p;
      } else {
        y -= p;
      }
      return f + n;
    }
  }
}

// The same for a multiterm of multiplicity m and signed size s; each of its m products is added
// or subtracted in turn. Sizes beyond 5 contribute nothing (the equation writer never makes them).
inline const int32_t* addmultiterm(const double* ff, const int32_t* f, int32_t m, int32_t s,
                                   double& y) {
  switch (s) {
    case 1: {
      const double* a = ff + f[0];
      for (int32_t t = 0; t < m; ++t) y += a[t];
      return f + 1;
    }
    case -1: {
      const double* a = ff + f[0];
      for (int32_t t = 0; t < m; ++t) y -= a[t];
      return f + 1;
    }
    case 2: {
      const double* a = ff + f[0];
      const double* b = ff + f[1];
      for (int32_t t = 0; t < m; ++t) y += a[t] * b[t];
      return f + 2;
    }
    case -2: {
      const double* a = ff + f[0];
      const double* b = ff + f[1];
      for (int32_t t = 0; t < m; ++t) y -= a[t] * b[t];
      return f + 2;
    }
    case 3: {
      const double* a = ff + f[0];
      const double* b = ff + f[1];
      const double* c = ff + f[2];
      for (int32_t t = 0; t < m; ++t) y += a[t] * b[t] * c[t];
      return f + 3;
    }
    case -3: {
      const double* a = ff + f[0];
      const double* b = ff + f[1];
      const double* c = ff + f[2];
      for (int32_t t = 0; t < m; ++t) y -= a[t] * b[t] * c[t];
      return f + 3;
    }
    case 4:
    case -4: {
      const double* a = ff + f[0];
      const double* b = ff + f[1];
      const double* c = ff + f[2];
      const double* d = ff + f[3];
      if (s > 0) {
        for (int32_t t = 0; t < m; ++t) y += a[t] * b[t] * c[t] * d[t];
      } else {
        for (int32_t t = 0; t < m; ++t) y -= a[t] * b[t] * c[t] * d[t];
      }
      return f + 4;
    }
    case 5:
    case -5: {
      const double* a = ff + f[0];
      const double* b = ff + f[1];
      const double* c = ff + f[2];
      const double* d = ff + f[3];
      const double* e = ff + f[4];
      if (s > 0) {
        for (int32_t t = 0; t < m; ++t) y += a[t] * b[t] * c[t] * d[t] * e[t];
      } else {
        for (int32_t t = 0; t < m; ++t) y -= a[t] * b[t] * c[t] * d[t] * e[t];
      }
      return f + 5;
    }
    default:
      return f + std::abs(s);
  }
}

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
    case 2:
      if constexpr (DoJaco) {
        jaco[0] = sigma * v[1];
        jaco[1] = sigma * v[0];
      }
      return v[0] * v[1];
    case 3:
      if constexpr (DoJaco) {
        jaco[0] = sigma * (v[1] * v[2]);
        jaco[1] = sigma * (v[0] * v[2]);
        jaco[2] = sigma * (v[0] * v[1]);
      }
      return v[0] * v[1] * v[2];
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

}  // namespace tulm::fit
