#include "fit/preconditioning.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "fit/element_loops.h"
#include "fit/fitted_values.h"
#include "fit/hot_layout.h"
#include "format/format.h"
#include "model/allocation.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "support/console.h"

namespace tulm::fit {

using model::ModelTable;
using model::RunState;

namespace {

// Information of one element beyond this comes from standard deviations too small for the
// matrix to be factorised.
constexpr double kTooMuchInformation = 1e22;
// The information an unused diagonal starts from at the start of a task, so that the first
// rebuild has a floor.
constexpr double kStartInformation = 1e-8;

}  // namespace

#if TULM_WIDE_LANES
// Four elements at a time in one AVX register, each lane with the same IEEE operations as the
// loops element by element; the functions over the lanes are compiled for AVX2 and run where
// widelanes() holds. (Their vectors are read and written in place: a function that took or
// returned one would change the calling convention, of which the compilers warn, -Wpsabi, off
// from here to the end of the file.)
#pragma GCC diagnostic ignored "-Wpsabi"
namespace {

using Lane = double __attribute__((vector_size(32)));

// ffslow d / sqrt(fii2i) of elements first.. in fours; returns the first element not done.
TULM_WIDE int32_t rootdirection(const double* slow, const double* d, const double* fii, double* out,
                                int32_t first, int32_t last) {
  int32_t k = first;
  for (; k + 3 <= last; k += 4) {
    Lane sk, dk, fk;
    std::memcpy(&sk, slow + k, sizeof sk);
    std::memcpy(&dk, d + k, sizeof dk);
    std::memcpy(&fk, fii + k, sizeof fk);
    const Lane r = sk * dk / __builtin_ia32_sqrtpd256(fk);
    std::memcpy(out + k, &r, sizeof r);
  }
  return k;
}

// The preconditioned gradient z of elements first.. in fours (0 for a fixed element); returns
// the first element not done.
TULM_WIDE int32_t preconditioned(PrecondKind kind, const int32_t* key, const double* g,
                                 const double* slow, const double* fii, double* z, int32_t first,
                                 int32_t last) {
  using Test = int64_t __attribute__((vector_size(32)));
  using Keys = int32_t __attribute__((vector_size(16)));
  const Test locked = {model::keyLocked, model::keyLocked, model::keyLocked, model::keyLocked};
  const Test masked = {model::keyMasked, model::keyMasked, model::keyMasked, model::keyMasked};
  const Lane zero = {0.0, 0.0, 0.0, 0.0};
  int32_t k = first;
  for (; k + 3 <= last; k += 4) {
    Keys four;
    std::memcpy(&four, key + k, sizeof four);
    const Test kk = __builtin_convertvector(four, Test);
    const Test fixed = (kk == locked) | (kk == masked);
    Lane gk, sk, fk;
    std::memcpy(&gk, g + k, sizeof gk);
    std::memcpy(&sk, slow + k, sizeof sk);
    std::memcpy(&fk, fii + k, sizeof fk);
    Lane zk = gk;
    if (kind == PrecondKind::RootDiagonal) {
      zk = gk * sk / __builtin_ia32_sqrtpd256(fk);
    } else if (kind != PrecondKind::Plain) {
      zk = gk * sk / fk;
    }
    const Lane r = fixed ? zero : zk;
    std::memcpy(z + k, &r, sizeof r);
  }
  return k;
}

}  // namespace
#endif

void precsetup(support::Console& console, RunState& s, PackedMatrix& precm) {
  const int32_t n = s.numffr;
  // First columns of the profile and the number of stored elements.
  s.ffcut.fill(0);
  int64_t count = 0;
  // Ascending j makes the first claim on k the smallest j that reaches it, and the minimum width 1
  // lets every row reach at least itself. With widths 3, 1, 1, 1 rows 1 to 3 start at column 1 and
  // row 4 at column 4, so count = 1 + 2 + 3 + 1 = 7. The 64-bit sums keep a large width or count
  // from wrapping.
  for (int32_t j = 1; j <= n; ++j) {
    const int64_t w = std::max(s.ffprecc[j], 1);
    const int64_t last = std::min<int64_t>(j + w - 1, n);
    for (int64_t k = j; k <= last; ++k) {
      if (s.ffcut[k] == 0) {
        s.ffcut[k] = j;
        count += k - j + 1;
      }
    }
  }
  // Allocate the store; one beyond the 32-bit positions cannot be had.
  int32_t status = 0;
  if (count > INT32_MAX) {
    status = model::kNoMemory;
  } else {
    maproini(precm, n, static_cast<int32_t>(count), static_cast<int32_t>(count), 0, status);
  }
  if (status != 0) {
    console.fasolerrori("*/ Could not allocate memory for preconditioning matrix of size",
                        static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)));
    console.fatali("*\\ Error code= ", status);
  }
  // Empty the matrix, then define every row with its first column.
  mapropack(console, precm, 0, 0);
  // Row 1 already exists and is only checked here; the emptying above has zeroed its value. The
  // lengths add up to count, so the last row fills the store exactly.
  for (int32_t k = 1; k <= n; ++k) mapropack(console, precm, k, s.ffcut[k], 0.0);
}

void updatefii(support::Console& console, RunState& s, const ModelTable& table, EquationWork& work,
               const Equation& e, const Residual& r, PackedMatrix& precm, int32_t i) {
  const PrecondKind kind = precondkind(s.precondmode);
  // Mode -3 takes no information; modes below it are no valid mode and take none either.
  if (kind == PrecondKind::Plain) return;
  // A matrix mode without the matrix set up (the mode changed after the first task).
  if (kind == PrecondKind::Matrix &&
      (!precm.allocated() || precm.n != s.numffr || precm.lastrow != s.numffr))
    return;
  jrowpack(console, s, table, work, e, i);
  const double weight = r.wg * work.jacoweight;
  if (weight <= 0.0) return;
  const int32_t* list = work.jrowi.base();
  const double* jrowd = work.jrowd.base();
  const int32_t count = work.jrowcnt;
  if (kind != PrecondKind::Matrix) {
    double* fii = work.fii != nullptr ? work.fii : s.fii2inew.base();
    for (int32_t l = 1; l <= count; ++l) {
      const int32_t k = list[l];
      const double d = jrowd[k];
      if (d != 0.0) fii[k] += d * d * weight;
    }
    return;
  }
  const int32_t* key = s.fftype.base();
  for (int32_t l = 1; l <= count; ++l) {
    const int32_t k = list[l];
    const double d = jrowd[k];
    const double v = d * weight;
    if (!(std::fabs(v) > 0.0)) continue;
    if (model::fixedkey(key[k])) {
      precm.at(k, k) += v * d;
      continue;
    }
    const int32_t first = precm.firstcol[k];
    double* row = precm.values.base() + precm.rowoff[k];
    for (int32_t m = l; m >= 1; --m) {
      const int32_t c = list[m];
      if (c < first) break;
      const double dc = jrowd[c];
      if (dc != 0.0 && !model::fixedkey(key[c])) row[c] += dc * v;
    }
  }
}

PrecondKind precondkind(int32_t precondmode) {
  if (precondmode <= -3) return PrecondKind::Plain;
  if (precondmode >= 2) return PrecondKind::Matrix;
  switch (precondmode) {
    case -2:
      return PrecondKind::RootDiagonal;
    case -1:
      return PrecondKind::Diagonal;
    case 0:
      return PrecondKind::DiagonalRootDamping;
    default:
      return PrecondKind::DiagonalGradientShare;
  }
}

void Preconditioner::choose() {
  mode_ = s_.precondmode;
  kind_ = precondkind(mode_);
}

void Preconditioner::reset(bool taskstart) {
  RunState& s = s_;
  if (kind_ == PrecondKind::Plain) {
    s.fii2inew.fill(1.0);
  } else if (kind_ != PrecondKind::Matrix) {
    s.fii2inew.fill(taskstart ? kStartInformation : 0.0);
  } else {
    if (precm_.allocated()) precm_.values.fill(0.0);
    s.fii2inew.fill(0.0);
  }
  for (int32_t k = 1; k <= s.numffr; ++k)
    if (model::fixedkey(s.fftype[k]) || s.ffusecnt[k] == 0) s.fii2inew[k] = 1.0;
}

void Preconditioner::rebuild() {
  store();
  if (!matrix()) rebuilddiagonal();
}

void Preconditioner::factor(int32_t variant) {
  const int32_t n = s_.numffr;
  if (!matrix() || n <= 0) return;
  maproshadow(console_, precm_, "get");
  for (int32_t k = 1; k <= n; ++k) precm_.at(k, k) /= s_.ffslow[k];
  maprochol(console_, precm_, 0, n, variant);
}

void Preconditioner::todirection(const support::Bounded<double>& d,
                                 support::Bounded<double>& scratch,
                                 support::Bounded<double>& direction, int32_t threads) {
  const RunState& s = s_;
  const int32_t n = s.numffr;
  if (matrix()) {
    for (int32_t k = 1; k <= n; ++k) scratch[k] = d[k];
    if (n > 0)
      maproltsol(console_, precm_, n,
                 std::span<double>(scratch.base() + 1, static_cast<std::size_t>(n)), -1);
    for (int32_t k = 1; k <= n; ++k) direction[k] = scratch[k];
  } else if (kind_ == PrecondKind::RootDiagonal) {
    eachelements(n, threads, [&](int32_t first, int32_t last) {
      int32_t k = first;
#if TULM_WIDE_LANES
      if (widelanes())
        k = rootdirection(s.ffslow.base(), d.base(), s.fii2i.base(), direction.base(), first, last);
#endif
      for (; k <= last; ++k) direction[k] = s.ffslow[k] * d[k] / std::sqrt(s.fii2i[k]);
    });
  } else {
    eachelements(n, threads, [&](int32_t first, int32_t last) {
      for (int32_t k = first; k <= last; ++k) direction[k] = d[k];
    });
  }
}

// The diagonal preconditioner from the gathered information, with a floor that depends on the
// level and on the element's size.
void Preconditioner::rebuilddiagonal() {
  RunState& s = s_;
  const double stiffmax = s.levelstiffmax[s.limscnt];
  double smax = 0.0;
  for (int32_t k = 1; k <= s.numffr; ++k) smax = std::max(smax, s.fii2inew[k] * stiffmax);
  if (smax == 0.0) console_.fatal0("Jacobian is all zeros. Impossible to proceed!");
  const double t = s.levelstiff[s.limscnt];
  const float bf = s.stabilizer;
  const double b = bf;
  const double unused = static_cast<double>((bf + 0.01f) * 100.0f) * smax;
  for (int32_t k = 1; k <= s.numffr; ++k) {
    const double f2 = s.ff[k] * s.ff[k];
    const double info = s.fii2inew[k];
    if (f2 == 0.0) {
      s.fii2i[k] = smax * b + info;
    } else if (info == 0.0) {
      s.fii2i[k] = unused;
    } else if (f2 >= 1e-6) {
      s.fii2i[k] = std::min(t / f2, smax) * b + info;
    } else {
      s.fii2i[k] = std::min(t / (f2 + 1e-17), smax) * b + info;
    }
  }
}

void Preconditioner::store() {
  RunState& s = s_;
  if (matrix()) {
    PackedMatrix& precm = precm_;
    if (!precm.allocated()) return;
    const double c = s.levelstabil[s.limscnt];
    for (int32_t k = 1; k <= s.numffr; ++k) {
      if (s.fii2inew[k] > kTooMuchInformation) {
        console_.fasolerrori("*/ Too much weight when computing factor element", k);
        console_.fasolerror0("*| There are probably too small std-dev for one or several");
        console_.fatal0("*\\ data points. Increase C1 and/or C3, maybe rescale data?");
      }
      double& diag = precm.at(k, k);
      diag += s.fii2inew[k];
      const double low = s.fflow[k];
      const double high = s.ffhigh[k];
      double add;
      if (low < high) {
        const double r = (high - low) * c;
        add = 1.0 / (r * r);
      } else if (s.ff[k] == 0.0) {
        if (diag <= 0.0) {
          add = 1e-4;
        } else {
          const double r = c / std::sqrt(1e-10 + diag);
          add = 1.0 / (r * r);
        }
      } else {
        const double r = (20.0 * std::fabs(s.ff[k]) + 1e-8) * c;
        add = 1.0 / (r * r);
      }
      diag += add;
    }
    maproshadow(console_, precm, "put");
  } else if (kind_ != PrecondKind::Plain) {
    // The diagonal kinds: an element between limits gets at least the information of its range.
    for (int32_t k = 1; k <= s.numffr; ++k) {
      const double low = s.fflow[k];
      const double high = s.ffhigh[k];
      if (low < high) s.fii2inew[k] = std::max(s.fii2inew[k], 4.0 / ((high - low) * (high - low)));
    }
  }
}

namespace {

// The sums of a preconditioned gradient over a range of elements, and its element with the
// largest share of gg2 (the first one on ties).
struct ApplyTotals {
  double gnorm2 = 0.0;
  double gg2 = 0.0;
  double cmax = 0.0;
  int32_t kmax = 1;

  void share(int32_t k, double c) {
    gg2 += c;
    if (c > cmax) {
      cmax = c;
      kmax = k;
    }
  }
  void combine(const ApplyTotals& next) {
    gnorm2 += next.gnorm2;
    gg2 += next.gg2;
    if (next.cmax > cmax) {
      cmax = next.cmax;
      kmax = next.kmax;
    }
  }
};

}  // namespace

Preconditioned Preconditioner::apply(const support::Bounded<double>& g,
                                     support::Bounded<double>& zgrad, int32_t threads) {
  RunState& s = s_;
  const int32_t n = s.numffr;
  auto combine = [](ApplyTotals& total, const ApplyTotals& next) { total.combine(next); };
  ApplyTotals t;
  if (!matrix()) {
    const PrecondKind kind = kind_;
    t = sumelements<ApplyTotals>(
        n, threads,
        [&](int32_t first, int32_t last) {
          // First the preconditioned gradient (four at a time where the processor has the
          // lanes), then the sums, each added in element order, their chains overlapping.
          int32_t k = first;
#if TULM_WIDE_LANES
          if (widelanes())
            k = preconditioned(kind, s.fftype.base(), g.base(), s.ffslow.base(), s.fii2i.base(),
                               zgrad.base(), first, last);
#endif
          for (; k <= last; ++k) {
            if (model::fixedkey(s.fftype[k])) {
              zgrad[k] = 0.0;
            } else if (kind == PrecondKind::RootDiagonal) {
              zgrad[k] = g[k] * s.ffslow[k] / std::sqrt(s.fii2i[k]);
            } else if (kind == PrecondKind::Plain) {
              zgrad[k] = g[k];
            } else {
              zgrad[k] = g[k] * s.ffslow[k] / s.fii2i[k];
            }
          }
          ApplyTotals r;
          for (k = first; k <= last; ++k) {
            r.gnorm2 += g[k] * g[k];
            if (model::fixedkey(s.fftype[k])) continue;
            const double z = zgrad[k];
            double c;
            if (kind == PrecondKind::RootDiagonal) {
              c = z * z;
            } else if (kind == PrecondKind::Plain) {
              c = g[k] * g[k];
            } else if (kind == PrecondKind::DiagonalGradientShare) {
              c = z * g[k];
            } else {
              c = z * z * s.fii2i[k];
            }
            r.share(k, c);
          }
          return r;
        },
        combine);
  } else {
    for (int32_t k = 1; k <= n; ++k) zgrad[k] = model::fixedkey(s.fftype[k]) ? 0.0 : g[k];
    if (n > 0)
      maprolsol(console_, precm_, -1, n,
                std::span<double>(zgrad.base() + 1, static_cast<std::size_t>(n)));
    t = sumelements<ApplyTotals>(
        n, threads,
        [&](int32_t first, int32_t last) {
          ApplyTotals r;
          for (int32_t k = first; k <= last; ++k) {
            r.gnorm2 += g[k] * g[k];
            r.share(k, zgrad[k] * zgrad[k]);
          }
          return r;
        },
        combine);
  }
  s.gg2 = t.gg2;
  Preconditioned r;
  r.gnorm2 = t.gnorm2;
  r.gg2 = t.gg2;
  r.kmax = t.kmax;
  r.cmax = t.cmax;
  return r;
}

}  // namespace tulm::fit
