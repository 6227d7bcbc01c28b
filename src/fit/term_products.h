// Products of one term of an equation, shared by the passes over the data values. A term of
// signed size c multiplies |c| factor values; a multiterm of multiplicity m and signed size s
// stands for m terms whose factor indices are shifted by 0..m-1. The small sizes are written out.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace tulm::fit {

// Largest number of factor references in one term of the table.
inline constexpr int32_t kMaxTermSize = 12;

// y plus (code > 0) or minus (code < 0) the product of the term's factor values, taken left to
// right. f points at the term's factor indices.
inline double addterm(const double* ff, const int32_t* f, int32_t code, double y) {
  switch (code) {
    case 1:
      y += ff[f[0]];
      return y;
    case -1:
      y -= ff[f[0]];
      return y;
    case 2:
      y += ff[f[0]] * ff[f[1]];
      return y;
    case -2:
      y -= ff[f[0]] * ff[f[1]];
      return y;
    case 3:
      y += ff[f[0]] * ff[f[1]] * ff[f[2]];
      return y;
    case -3:
      y -= ff[f[0]] * ff[f[1]] * ff[f[2]];
      return y;
    case 4:
      y += ff[f[0]] * ff[f[1]] * ff[f[2]] * ff[f[3]];
      return y;
    case -4:
      y -= ff[f[0]] * ff[f[1]] * ff[f[2]] * ff[f[3]];
      return y;
    default: {
      const int32_t n = std::abs(code);
      double p = ff[f[0]];
      for (int32_t j = 1; j < n; ++j) p *= ff[f[j]];
      if (code > 0) {
        y += p;
      } else {
        y -= p;
      }
      return y;
    }
  }
}

// The same for a multiterm of multiplicity m and signed size s; each of its m products is added
// or subtracted in turn. Sizes beyond 5 contribute nothing (the equation writer never makes them).
inline double addmultiterm(const double* ff, const int32_t* f, int32_t m, int32_t s, double y) {
  switch (s) {
    case 1: {
      const double* a = ff + f[0];
      for (int32_t t = 0; t < m; ++t) y += a[t];
      return y;
    }
    case -1: {
      const double* a = ff + f[0];
      for (int32_t t = 0; t < m; ++t) y -= a[t];
      return y;
    }
    case 2: {
      const double* a = ff + f[0];
      const double* b = ff + f[1];
      for (int32_t t = 0; t < m; ++t) y += a[t] * b[t];
      return y;
    }
    case -2: {
      const double* a = ff + f[0];
      const double* b = ff + f[1];
      for (int32_t t = 0; t < m; ++t) y -= a[t] * b[t];
      return y;
    }
    case 3: {
      const double* a = ff + f[0];
      const double* b = ff + f[1];
      const double* c = ff + f[2];
      for (int32_t t = 0; t < m; ++t) y += a[t] * b[t] * c[t];
      return y;
    }
    case -3: {
      const double* a = ff + f[0];
      const double* b = ff + f[1];
      const double* c = ff + f[2];
      for (int32_t t = 0; t < m; ++t) y -= a[t] * b[t] * c[t];
      return y;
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
      return y;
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
      return y;
    }
    default:
      return y;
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

// g(f_j) += c * (product of the other factor values) for every position j of one term of n
// factors at f; the first position is skipped when it names a constant element.
inline void gradterm(const double* ff, const int32_t* f, int32_t n, double c, double* g) {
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
      double left[kMaxTermSize];
      const int32_t len = n <= kMaxTermSize ? n : kMaxTermSize;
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

// The same for each of the m index shifts of a multiterm of n factors.
inline void gradmultiterm(const double* ff, const int32_t* f, int32_t m, int32_t n, double c,
                          double* g) {
  const bool constant = f[0] < 1;
  switch (n) {
    case 1:
      if (!constant) {
        double* ga = g + f[0];
        for (int32_t t = 0; t < m; ++t) ga[t] += c;
      }
      return;
    case 2: {
      const double* a = ff + f[0];
      const double* b = ff + f[1];
      double* ga = g + f[0];
      double* gb = g + f[1];
      if (constant) {
        for (int32_t t = 0; t < m; ++t) gb[t] += c * a[t];
      } else {
        for (int32_t t = 0; t < m; ++t) {
          ga[t] += c * b[t];
          gb[t] += c * a[t];
        }
      }
      return;
    }
    case 3: {
      const double* a = ff + f[0];
      const double* b = ff + f[1];
      const double* d = ff + f[2];
      double* ga = g + f[0];
      double* gb = g + f[1];
      double* gd = g + f[2];
      for (int32_t t = 0; t < m; ++t) {
        if (!constant) ga[t] += c * b[t] * d[t];
        gb[t] += c * a[t] * d[t];
        gd[t] += c * a[t] * b[t];
      }
      return;
    }
    case 4: {
      const double* a = ff + f[0];
      const double* b = ff + f[1];
      const double* d = ff + f[2];
      const double* e = ff + f[3];
      double* ga = g + f[0];
      double* gb = g + f[1];
      double* gd = g + f[2];
      double* ge = g + f[3];
      for (int32_t t = 0; t < m; ++t) {
        if (!constant) ga[t] += c * b[t] * d[t] * e[t];
        gb[t] += c * a[t] * d[t] * e[t];
        gd[t] += c * a[t] * b[t] * e[t];
        ge[t] += c * a[t] * b[t] * d[t];
      }
      return;
    }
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

// The derivative along v of one term of n factors at f, without its sign: the running product
// P and running derivative D over the factors, D = v(f) P + D ff(f), P = P ff(f).
inline double dirterm(const double* ff, const double* v, const int32_t* f, int32_t n) {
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

// The same summed over the m index shifts of a multiterm of n factors.
inline double dirmultiterm(const double* ff, const double* v, const int32_t* f, int32_t m,
                           int32_t n) {
  const bool constant = f[0] < 1;
  double sum = 0.0;
  switch (n) {
    case 1:
      if (!constant) {
        const double* va = v + f[0];
        for (int32_t t = 0; t < m; ++t) sum += va[t];
      }
      return sum;
    case 2: {
      const double* a = ff + f[0];
      const double* b = ff + f[1];
      const double* vb = v + f[1];
      if (constant) {
        for (int32_t t = 0; t < m; ++t) sum += a[t] * vb[t];
      } else {
        const double* va = v + f[0];
        for (int32_t t = 0; t < m; ++t) sum += b[t] * va[t] + vb[t] * a[t];
      }
      return sum;
    }
    case 3: {
      const double* a = ff + f[0];
      const double* b = ff + f[1];
      const double* c = ff + f[2];
      const double* vb = v + f[1];
      const double* vc = v + f[2];
      if (constant) {
        for (int32_t t = 0; t < m; ++t) sum += vc[t] * (a[t] * b[t]) + (vb[t] * a[t]) * c[t];
      } else {
        const double* va = v + f[0];
        for (int32_t t = 0; t < m; ++t)
          sum += vc[t] * (a[t] * b[t]) + (vb[t] * a[t] + va[t] * b[t]) * c[t];
      }
      return sum;
    }
    case 4: {
      const double* a = ff + f[0];
      const double* b = ff + f[1];
      const double* c = ff + f[2];
      const double* e = ff + f[3];
      const double* vb = v + f[1];
      const double* vc = v + f[2];
      const double* ve = v + f[3];
      const double* va = constant ? vb : v + f[0];
      for (int32_t t = 0; t < m; ++t) {
        double d = constant ? vb[t] * a[t] : vb[t] * a[t] + va[t] * b[t];
        double p = a[t] * b[t];
        d = vc[t] * p + d * c[t];
        p = p * c[t];
        sum += ve[t] * p + d * e[t];
      }
      return sum;
    }
    case 5: {
      int32_t shifted[5];
      for (int32_t t = 0; t < m; ++t) {
        for (int32_t j = 0; j < 5; ++j) shifted[j] = f[j] + t;
        sum += dirterm(ff, v, shifted, 5);
      }
      return sum;
    }
    default:
      return sum;
  }
}


}  // namespace tulm::fit
