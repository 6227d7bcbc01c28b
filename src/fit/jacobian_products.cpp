#include "fit/jacobian_products.h"

#include <cstdlib>

#include "fit/fitted_values.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "support/history.h"

namespace tulm::fit {

using model::ModelTable;
using model::RunState;

namespace {

// g(f_j) += c * (product of the other factor values) for every position j of one term of n
// factors at f; the first position is skipped when it names a constant element.
inline void gradterm(const double* ff, const int32_t* f, int32_t n, double c, double* g) {
  const bool constant = f[0] < 1;
  switch (n) {
    case 1:
      if (!constant) g[f[0]] += c;
      return;
    case 2:
      if (!constant) g[f[0]] += c * ff[f[1]];
      g[f[1]] += c * ff[f[0]];
      return;
    case 3:
      if (!constant) g[f[0]] += c * ff[f[1]] * ff[f[2]];
      g[f[1]] += c * ff[f[0]] * ff[f[2]];
      g[f[2]] += c * ff[f[0]] * ff[f[1]];
      return;
    case 4:
      if (!constant) g[f[0]] += c * ff[f[1]] * ff[f[2]] * ff[f[3]];
      g[f[1]] += c * ff[f[0]] * ff[f[2]] * ff[f[3]];
      g[f[2]] += c * ff[f[0]] * ff[f[1]] * ff[f[3]];
      g[f[3]] += c * ff[f[0]] * ff[f[1]] * ff[f[2]];
      return;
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

}  // namespace

void dogradient(const RunState& s, support::Bounded<double>& g, double w) {
  if (w == 0.0) return;
  const int32_t* ffinds = s.ffinds.base();
  const double* jaco = s.jaco.base();
  double* gb = g.base();
  for (int32_t k = 1; k <= s.equsize; ++k) {
    const int32_t f = ffinds[k];
    if (f > 0) gb[f] += jaco[k] * w;
  }
}

void jacotbyvec(const RunState& s, const ModelTable& table, support::Bounded<double>& g,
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

void jacobyvec(const RunState& s, const ModelTable& table, const support::Bounded<double>& v,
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

void ff2increment(support::History& history, const RunState& s, const ModelTable& table,
                  support::Bounded<double>& v) {
  history.histor("(SE_equs");
  const int32_t* words = table.words();
  const double* jaco = s.jaco.base();
  double* vb = v.base();
  for (int32_t j = s.numfse1; j <= s.numff2; ++j) {
    if (s.seusecount[j] == 0) continue;
    const int32_t* f = words + s.equff3[j];
    const double* block = jaco + s.jaco30s[j];
    double sum = 0.0;
    for (int32_t k = 1; k <= s.equs3[j]; ++k)
      if (f[k] > 0) sum += vb[f[k]] * block[k];
    vb[j] = sum;
  }
  history.histor(")SE_equs");
}

void dosubgradient(support::History& history, const RunState& s, const ModelTable& table,
                   support::Bounded<double>& g) {
  history.histor("(SE_equs");
  history.histor("(dosubgr");
  const int32_t* words = table.words();
  const double* jaco = s.jaco.base();
  double* gb = g.base();
  for (int32_t j = s.numff2; j >= s.numfse1; --j) {
    if (s.seusecount[j] == 0 || gb[j] == 0.0) continue;
    const double c = gb[j];
    gb[j] = 0.0;
    const int32_t* f = words + s.equff3[j];
    const double* block = jaco + s.jaco30s[j];
    for (int32_t k = 1; k <= s.equs3[j]; ++k)
      if (f[k] > 0) gb[f[k]] += block[k] * c;
  }
  history.histor(")dosubgr");
  history.histor(")SE_equs");
}

}  // namespace tulm::fit
