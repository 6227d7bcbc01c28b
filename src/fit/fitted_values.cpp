#include "fit/fitted_values.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>

#include "fit/term_products.h"
#include "model/allocation.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "support/console.h"
#include "support/history.h"
#include "support/sorting.h"

namespace tulm::fit {

using model::ModelTable;
using model::RunState;

namespace {

// The m terms of a multiterm of pairs (a + t, b + t) with term code code: their codes, their
// factor indices in the record and in the factor list, and their factor values. Two terms at a
// time: their four factor indices (a + t, b + t, a + t + 1, b + t + 1) form one vector, and their
// four values come from the neighbouring values at a + t and at b + t.
TULM_ALWAYS_INLINE void expandpairs(const double* __restrict ff, int32_t a, int32_t b, int32_t m,
                                    int32_t code, int32_t* __restrict codes,
                                    int32_t* __restrict factors, int32_t* __restrict ffinds,
                                    double* __restrict ffset) {
  using Codes = int32_t __attribute__((vector_size(8)));
  using Indices = int32_t __attribute__((vector_size(16)));
  using Values = double __attribute__((vector_size(16)));
  // The two codes in one store, as the passes read them (a narrower store would delay that read).
  const Codes twocodes = {code, code};
  Indices index = {a, b, a + 1, b + 1};
  int32_t t = 0;
  for (; t + 1 < m; t += 2) {
    std::memcpy(codes + t, &twocodes, sizeof twocodes);
    std::memcpy(factors + 2 * t, &index, sizeof index);
    std::memcpy(ffinds + 2 * t, &index, sizeof index);
    Values va, vb;
    std::memcpy(&va, ff + a + t, sizeof va);
    std::memcpy(&vb, ff + b + t, sizeof vb);
    const Values first = __builtin_shufflevector(va, vb, 0, 2);
    const Values second = __builtin_shufflevector(va, vb, 1, 3);
    std::memcpy(ffset + 2 * t, &first, sizeof first);
    std::memcpy(ffset + 2 * t + 2, &second, sizeof second);
    index += 2;
  }
  if (t < m) {
    codes[t] = code;
    factors[2 * t] = a + t;
    factors[2 * t + 1] = b + t;
    ffinds[2 * t] = a + t;
    ffinds[2 * t + 1] = b + t;
    ffset[2 * t] = ff[a + t];
    ffset[2 * t + 1] = ff[b + t];
  }
}

// Expands a record of n term codes at rec[1..n] with multiterms: the expanded codes and their
// factor indices after out[0], the factor list and its values. Returns the number of expanded
// terms; size becomes the number of factor references.
[[gnu::noinline]] int32_t expandrecord(const double* __restrict ff, const int32_t* __restrict rec,
                                       int32_t n, int32_t* __restrict out,
                                       int32_t* __restrict ffinds, double* __restrict ffset,
                                       int32_t& size) {
  const int32_t* f = rec + n + 1;  // factor words of the record
  int32_t expterms = 0;
  int32_t refs = 0;
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t code = rec[k];
    expterms += code > 100 ? code / 100 : 1;
  }
  int32_t* codes = out + 1;               // the expanded term codes
  int32_t* factors = out + 1 + expterms;  // their factor indices
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t code = rec[k];
    if (code <= 100) {
      const int32_t len = code < 0 ? -code : code;
      *codes++ = code;
      for (int32_t j = 0; j < len; ++j) {
        const int32_t index = f[j];
        factors[j] = index;
        ffinds[refs + j] = index;
        ffset[refs + j] = ff[index];
      }
      factors += len;
      refs += len;
      f += len;
      continue;
    }
    int32_t m, s1;
    multitermcode(code, m, s1);
    const int32_t len = s1 < 0 ? -s1 : s1;
    if (len == 2) {
      // The commonest multiterm: pairs of neighbouring factor elements.
      expandpairs(ff, f[0], f[1], m, s1, codes, factors, ffinds + refs, ffset + refs);
    } else {
      for (int32_t t = 0; t < m; ++t) {
        codes[t] = s1;
        for (int32_t j = 0; j < len; ++j) {
          const int32_t index = f[j] + t;
          factors[len * t + j] = index;
          ffinds[refs + len * t + j] = index;
          ffset[refs + len * t + j] = ff[index];
        }
      }
    }
    codes += m;
    factors += len * m;
    refs += len * m;
    f += len;
  }
  size = refs;
  return expterms;
}

}  // namespace

void extractexpand(const RunState& s, const ModelTable& table, EquationWork& work, Equation& e,
                   int32_t i) {
  const int32_t* w = table.words();
  const int32_t first = e.first;
  const int32_t n = e.terms;
  // The record (term codes, then factor indices) and the expansion area do not overlap, nor do
  // the factor list and its values.
  const int32_t* __restrict rec = w + first;
  int32_t* __restrict ffinds = work.ffinds.base() + 1;
  double* __restrict ffset = work.ffset.base() + 1;
  const double* __restrict ff = s.ff.base();
  const int32_t* f = rec + n + 1;  // factor words of the record
  if (w[first - 1] != 1) {
    const int32_t size = s.equs[i];
    e.size = size;
    listfactors(ff, f, size, ffinds, ffset);
    return;
  }
  int32_t* __restrict out = work.expanded.data();
  int32_t expterms = 0;  // expanded terms
  int32_t size = 0;      // expanded factor references
  if (const int32_t m = n == 1 ? pairmultiterm(rec[1]) : 0; m > 0) {
    // The commonest record with multiterms: a single multiterm of pairs.
    expandpairs(ff, f[0], f[1], m, 2, out + 1, out + 1 + m, ffinds, ffset);
    expterms = m;
    size = 2 * m;
  } else {
    expterms = expandrecord(ff, rec, n, out, ffinds, ffset, size);
  }
  out[0] = expterms;
  e.words = out;
  e.first = 0;
  e.terms = expterms;
  e.size = size;
  e.lastsize = expterms;
}

void equvalue(const Equation& e, EquationWork& work, bool dojaco, double& y, double& t) {
  const int32_t* codes = e.words + e.first + 1;
  const int32_t nterms = e.lastsize - e.first;
  if (dojaco) {
    rowvalue<true>(codes, nterms, work.ffset.base() + 1, work.jaco.base() + 1, y, t);
  } else {
    rowvalue<false>(codes, nterms, work.ffset.base() + 1, work.jaco.base() + 1, y, t);
  }
}

void EquationWork::allocate(support::Console& console, const RunState& s) {
  try {
    ffinds.allocate(1, s.maxequsize, 0);
    ffset.allocate(1, s.maxequsize, 0.0);
    jaco.allocate(0, s.maxequsize, 0.0);
    // The expanded record: its term count, at most one code per factor reference, the factor
    // references, and room for the expansion's two-at-a-time stores.
    expanded.assign(static_cast<std::size_t>(2 * static_cast<int64_t>(s.maxequsize) + 8), 0);
    jrowd.allocate(1, s.numff2, 0.0);
    jrowi.allocate(1, s.numff2, 0);
    jrowflag.allocate(1, s.numff2, 0);
  } catch (const std::bad_alloc&) {
    console.fatali("Memory allocation fails for equation storage, code=", model::kNoMemory);
  } catch (const std::length_error&) {
    console.fatali("Memory allocation fails for equation storage, code=", model::kNoMemory);
  }
  jrowcnt = 0;
  jacoweight = 1.0;
}

void EquationWork::clearrow() {
  jrowflag.fill(0);
  jrowcnt = 0;
}

namespace {

constexpr double kTwoByPi = 0.6366197722844561;
constexpr double kHalfPi = 1.570796327;

// x**n for an integer power, by repeated squaring as the compiled power operator does.
double ipower(double x, int32_t n) {
  double result = 1.0;
  if (n == 0) return result;
  int64_t u = n;
  if (u < 0) {
    u = -u;
    x = result / x;
  }
  for (;;) {
    if (u & 1) result *= x;
    u >>= 1;
    if (u == 0) break;
    x *= x;
  }
  return result;
}

}  // namespace

void mefitjaco(support::Console& console, support::History& history, RunState& s,
               const ModelTable& table, int32_t dojaco) {
  history.histor("(SE_equs");
  const int32_t* w = table.words();
  double* ff = s.ff.base();
  double* jaco = s.jaco.base();
  double values[model::kMaxTermSize];
  for (int32_t j = s.numfse1; j <= s.numff2; ++j) {
    const int32_t first = s.equf3[j];
    if (first <= 0 || (s.seusecount[j] == 0 && s.ending == 0)) {
      ff[j] = 0.0;
      continue;
    }
    const int32_t flag = w[first - 2];
    if (flag < 3) console.ifatali("MEfitjaco calling error", flag);

    // The sum of the terms and, with dojaco, the derivatives with respect to its references.
    const int32_t n = w[first];
    const int32_t* f = w + first + n + 1;
    double* block = jaco + s.jaco30s[j];  // block[1..equs3(j)]
    int32_t pos = 1;
    double sum = 0.0;
    for (int32_t k = 1; k <= n; ++k) {
      const int32_t code = w[first + k];
      const int32_t len = std::abs(code);
      // SE equations hold single terms of at most kMaxTermSize factors.
      if (code > 100 || len < 1 || len > model::kMaxTermSize)
        console.ifatali("MEfitjaco calling error", code);
      for (int32_t l = 0; l < len; ++l) {
        if (f[l] == 0) console.ifatali("* MEfitjaco finds: factor index =0 at equ", j);
        values[l] = ff[f[l]];
      }
      const double sigma = code > 0 ? 1.0 : -1.0;
      const double value = dojaco == 1 ? termrow<true>(values, len, sigma, block + pos)
                                       : termrow<false>(values, len, sigma, block + pos);
      if (code > 0) {
        sum += value;
      } else {
        sum -= value;
      }
      f += len;
      pos += len;
    }

    // The function of the SE element applied to the sum: its value and its derivative d.
    const double S = sum;
    double v = S;
    double d = 1.0;
    if (flag > 10 && s.fftype[j] != 1)
      console.fatal0("* SE factor can be either special or constrained, not both");
    switch (static_cast<model::EquFlag>(flag)) {
      case model::EquFlag::Normal: {
        const int32_t key = s.fftype[j];
        if ((key == model::keyLowLimit || key == model::keyBothLimits) &&
            S < static_cast<double>(s.fflow[j])) {
          v = s.fflow[j];
          d = 0.0;
        } else if (key == model::keyBothLimits && S > static_cast<double>(s.ffhigh[j])) {
          v = s.ffhigh[j];
          d = 0.0;
        } else if (key == model::keyMasked) {
          v = 0.0;
          d = 0.0;
        } else if (key == model::keyLocked) {
          v = s.separam[j];
          d = 0.0;
        }
        break;
      }
      case model::EquFlag::Exp:
        v = std::exp(std::min(S, 50.0));
        d = v;
        break;
      case model::EquFlag::Inv: {
        const double t = std::fabs(S) >= 1e-10 ? S : (S < 0.0 ? -1e-10 : 1e-10);
        v = 1.0 / t;
        d = -v * v;
        break;
      }
      case model::EquFlag::Ipower: {
        const int32_t p = static_cast<int32_t>(std::lround(s.separam[j]));
        if (p < 1 && S == 0.0)
          console.fatal0("* In an \"ipower\" SE, taking a non-positive power of zero");
        v = ipower(S, p);
        d = p * ipower(S, p - 1);
        break;
      }
      case model::EquFlag::Rpower: {
        const double p = s.separam[j];
        v = S < 0.0 ? -std::pow(-S, p) : std::pow(S, p);
        d = p * std::pow(std::fabs(S), p - 1.0);
        break;
      }
      case model::EquFlag::Abs:
        v = std::fabs(S);
        d = S < 0.0 ? -1.0 : 1.0;
        break;
      case model::EquFlag::Knee: {
        if (s.fflow[j] >= 0.0f)
          console.fatalr("* For knee SubExpression, sefactor.flow must be <0. It is now",
                         s.fflow[j]);
        const double c = -static_cast<double>(s.fflow[j]);
        const double p = s.separam[j];
        if (S < -c) {
          v = 0.0;
          d = 0.0;
        } else if (S < c * (1.0 + p) / (1.0 - p)) {
          const double u = S + c;
          const double q = (1.0 - p) * (1.0 - p) / (4.0 * c);
          v = u * p + u * u * q;
          d = 2.0 * u * q + p;
        }
        break;
      }
      case model::EquFlag::Limited: {
        const double p = s.separam[j];
        if (p == 0.0) console.fatal0("* SE function \"limited\": scale coefficient is zero");
        v = kTwoByPi * std::atan2(S, p);
        const double ratio = S / p;
        d = 1.0 / (kHalfPi * p * (1.0 + ratio * ratio));
        break;
      }
      case model::EquFlag::Sqrt:
        if (S < 0.0)
          console.fatal0("In \"sqrt\" SE, computing the square root of a negative number");
        v = std::sqrt(S);
        d = 0.5 / std::max(v, 1e-10);
        break;
      case model::EquFlag::Psquare:
        if (S > 0.0) {
          v = S * S;
          d = 2.0 * S;
        } else {
          v = 0.0;
          d = 0.0;
        }
        break;
      case model::EquFlag::Nsquare:
        if (S < 0.0) {
          v = -S * S;
          d = -2.0 * S;
        } else {
          v = 0.0;
          d = 0.0;
        }
        break;
      default:
        console.ifatali("bad code for special SE function", flag);
    }

    // The chain rule: the derivatives of the sum times d; then the element takes its value.
    if (dojaco == 1 && d != 1.0) {
      for (int32_t k = 1; k <= s.equs3[j]; ++k) block[k] *= d;
    }
    ff[j] = v;
  }
  history.histor(")SE_equs");
}

void jrowpack(support::Console& console, const RunState& s, const ModelTable& table,
              EquationWork& work, const Equation& e, int32_t i) {
  int32_t* jrowi = work.jrowi.base();
  uint8_t* mark = work.jrowflag.base();
  double* jrowd = work.jrowd.base();
  const double* row = work.jaco.base();
  const double* jaco = s.jaco.base();  // the SE blocks

  // Clear the previous row; on the first data value no stale mark may be left anywhere.
  for (int32_t k = 1; k <= work.jrowcnt; ++k) mark[jrowi[k]] = 0;
  work.jrowcnt = 0;
  if (i == 1) {
    int32_t ghosts = 0;
    for (int32_t f = 1; f <= s.numff2; ++f)
      if (mark[f] != 0) ++ghosts;
    if (ghosts > 0) console.ifatali("# of ghost jrowflag elements", ghosts);
  }

  // The row over the factor references of the equation.
  work.jacoweight = 1.0;
  int32_t count = 0;
  const int32_t* ffinds = work.ffinds.base();
  for (int32_t k = 1; k <= e.size; ++k) {
    const int32_t f = ffinds[k];
    const double d = row[k];
    if (f <= 0 || d == 0.0) continue;
    if (mark[f] == 0) {
      mark[f] = 1;
      jrowi[++count] = f;
      jrowd[f] = d;
    } else {
      const double sum = jrowd[f] + d;
      jrowd[f] = std::fabs(sum / d) < 1e-10 ? 0.0 : sum;
    }
  }
  work.jrowcnt = count;

  // In increasing factor order; a row without SE entries is complete.
  std::span<int32_t> list(work.jrowi.data(), work.jrowi.size());
  support::qsorti(list, count);
  if (count == 0 || jrowi[count] <= s.numffr) return;

  // SE entries, largest first, through the derivatives of their own equations.
  const int32_t* w = table.words();
  while (count > 0 && jrowi[count] > s.numffr) {
    const int32_t f = jrowi[count];
    if (f < s.numfse1) console.ifatal0("Jaco packing: illegal factor number");
    mark[f] = 0;
    --count;
    const double d = jrowd[f];
    if (d != 0.0) {
      const int32_t* words = w + s.equff3[f];
      const double* block = jaco + s.jaco30s[f];
      for (int32_t t = 1; t <= s.equs3[f]; ++t) {
        const int32_t g = words[t];
        const double e = block[t];
        if (g <= 0 || e == 0.0) continue;
        if (g >= f) console.ifatal0("Later-defined SE-factor called by SE-factor");
        const double add = d * e;
        if (mark[g] == 0) {
          mark[g] = 1;
          jrowi[++count] = g;
          jrowd[g] = add;
        } else {
          // A sum that cancels to rounding noise relative to what was added becomes 0.
          const double sum = jrowd[g] + add;
          jrowd[g] = std::fabs(sum / add) < 1e-10 ? 0.0 : sum;
        }
      }
    }
    support::qsorti(list, count);
  }
  work.jrowcnt = count;
}

}  // namespace tulm::fit
