#include "fit/error_models.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "fit/fitted_values.h"
#include "fit/term_products.h"
#include "format/format.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "support/console.h"

namespace tulm::fit {

using model::ModelTable;
using model::RunState;

namespace {

// The level 1..3 of the level tables.
int32_t level(const RunState& s) {
  return std::clamp(s.limscnt, 1, 3);
}

// The value takes no part in this pass.
[[gnu::noinline]] void exclude(RunState& s, Residual& out, int32_t i) {
  s.aastddev[i] = 1.0f;
  s.ee[i] = 0.0;
  s.resi[i] = 0.0;
  out.reject = true;
}

// One line of numbers in the given format, written as a message line.
void numbers(support::Console& console, const char* format, double a, double b, double c) {
  for (const std::string& record :
       format::formatRecords(format, {format::FormatItem::real8(a), format::FormatItem::real8(b),
                                      format::FormatItem::real8(c)}))
    console.message0(record);
}

bool ispulling(int32_t em) {
  return em <= static_cast<int32_t>(ErrorModel::PullUp) &&
         em >= static_cast<int32_t>(ErrorModel::Target);
}
bool isunimodal(int32_t em) {
  return em <= static_cast<int32_t>(ErrorModel::UnimodalFirst) &&
         em >= static_cast<int32_t>(ErrorModel::UnimodalLast);
}
bool isantidip(int32_t em) {
  return em <= static_cast<int32_t>(ErrorModel::AntidipFirst) &&
         em >= static_cast<int32_t>(ErrorModel::AntidipLast);
}

// Pulling equations (-20 up, -21 down, -22 to the target aux4): moves the data value x and the
// coefficient c1 of auxiliary value i with the fitted value y.
[[gnu::noinline]] void pulling(support::Console& console, RunState& s, WeightTotals& acc, int32_t i,
                               int32_t em, double y, double& x, double& c1) {
  const double q0 = std::sqrt(std::fabs(s.aux1[i]));
  const int32_t l = level(s);
  // The first pass sets the start and the first target.
  if (s.itecnt == 0) {
    if (s.aux1[i] > 0.0) s.aux2[i] = y;
    if (std::fabs(s.aux1[i]) < 0.0001)
      console.fatali("Allowed Q increase dQ is too small in aux equ # ", i);
    if (em == static_cast<int32_t>(ErrorModel::PullTarget)) {
      s.aux3[i] = std::fabs(s.aux3[i]);
      const double dd = std::max(std::fabs(s.aux2[i] - s.aux4[i]), 0.1 * s.aux3[i]);
      c1 = dd / q0;
      x = s.aux4[i];
    } else {
      const double d = std::fabs(s.aux3[i]);
      if (d == 0.0) {
        console.fasolerrori("*/ For automatic pulling aux equation # ", i);
        console.fasolerror0("*| expected change is = 0");
        console.fatali("*\\ or target is on wrong side of initial value. EM=", em);
      }
      if (s.aux3[i] > 0.0) {
        c1 = d / q0;
        x = em == static_cast<int32_t>(ErrorModel::PullDown) ? std::min(s.aux2[i], y) - d
                                                             : std::max(s.aux2[i], y) + d;
      }
    }
  }

  // Every pass: the data value x and c1 follow the fitted value y towards the target.
  const double a2 = s.aux2[i];
  const double d = std::fabs(s.aux3[i]);
  const double xold = x;
  const double c1old = c1;
  const double q = std::fabs(y - a2) / std::max(std::fabs(x - a2), 0.1 * d);
  if (em == static_cast<int32_t>(ErrorModel::PullDown)) {
    double xn;
    if (a2 < y || q < 0.25) {
      xn = (x + a2) / 2.0;
    } else if (q > 0.9) {
      xn = y + 2.0 * (y - a2);
    } else if (q >= 0.47 && q <= 0.53) {
      xn = x;
    } else {
      xn = y + (y - a2);
    }
    x = std::min(xn, a2 - 0.1 * d);
    c1 = (a2 - x) / q0;
  } else if (em == static_cast<int32_t>(ErrorModel::PullUp)) {
    double xn;
    if (a2 > y || q < 0.25) {
      xn = (x + a2) / 2.0;
    } else if (q > 0.9) {
      xn = y + 2.0 * (y - a2);
    } else if (q >= 0.47 && q <= 0.53) {
      xn = x;
    } else {
      xn = y + (y - a2);
    }
    x = std::max(xn, a2 + 0.1 * d);
    c1 = (x - a2) / q0;
  } else {
    const double target = s.aux4[i];
    const double e = target - a2;
    if (std::fabs(e) < 0.05 * d) {
      // The target counts as reached.
      c1 = 0.1 * d / q0;
      if (!(std::fabs(target - y) <= model::pulltolerance(s, l) * d)) {
        x = x + model::pullreachedstep(s) * (target - y);
        x = std::clamp(x, a2 - 0.1 * d, a2 + 0.1 * d);
      }
    } else {
      const double r = 2.0 * std::fabs(e) / q0;
      const double tol = std::fabs(e) * model::pulltolerance(s, l);
      const bool up = a2 < target;
      const bool beyond = up ? y > target + tol : y < target - tol;
      const bool at = y >= target - tol && y <= target + tol;
      const bool passed = up ? (x - a2) / c1 > 1.0001 * q0 : (a2 - x) / c1 > 1.0001 * q0;
      if (c1 > 1.0001 * r || passed) {
        x = target;
        c1 = r;
      } else if (c1 <= 0.999 * r) {
        if (beyond) {
          x = 2.0 * target - a2;
          c1 = r;
        } else if (!at) {
          const bool wrongside = up ? y < a2 : y > a2;
          if (wrongside || q < 0.25) {
            x = (x + a2) / 2.0;
          } else if (q >= 0.46 && q <= 0.54) {
            // x stays
          } else {
            x = y + (y - a2);
          }
          x = up ? std::max(x, a2 + 0.1 * d) : std::min(x, a2 - 0.1 * d);
          c1 = std::fabs(x - a2) / q0;
        }
      } else {
        if (beyond) {
          x = x + model::pullstep(s) * (target - y);
        } else if (!at) {
          const double mark = 1.999 * target - 0.999 * a2;
          if (up ? x >= mark : x <= mark) {
            x = up ? std::max(2.0 * y - a2, target) : std::min(2.0 * y - a2, target);
            c1 = std::fabs(x - a2) / q0;
          } else {
            x = x + model::pullstep(s) * (target - y);
            const double limit = 2.0 * target - a2;
            x = up ? std::min(x, limit) : std::max(x, limit);
          }
        }
      }
    }
  }

  // A move of x or c1 larger than the fraction C2 allows counts as a bad normalisation.
  const double c2 = s.stddevu[i];
  if (c2 > 0.0 &&
      (std::fabs(xold - x) > c2 * std::fabs(s.aux3[i]) || std::fabs(c1old - c1) > c2 * c1))
    ++acc.badnorm;
}

// Target equation (-23): moves x and c1 of auxiliary value i so that the fitted value y reaches
// the target aux4.
[[gnu::noinline]] void target(support::Console& console, RunState& s, WeightTotals& acc, int32_t i,
                              double y, double& x, double& c1) {
  const double t = s.aux4[i];
  if (!(t > 0.0)) console.fatal0("In equation with EM=-23, target (.aux4) is not positive");
  const int32_t l = level(s);
  const double root = std::sqrt(static_cast<double>(s.data1dim));
  // The first pass starts at the target, unless a good start left matching values in aux1 and
  // aux2.
  if (s.itecnt == 0) {
    const bool fits = s.goodstart != 0 && std::fabs(s.aux1[i] - y) < 0.001 * std::fabs(y) &&
                      std::fabs(s.aux2[i] - 0.05 * t) < 0.0001 * t;
    if (!fits) {
      x = t;
      const double u = t / root;
      c1 = std::min(u, 0.02 * t);
      s.aux3[i] = std::min(5.0 * u, 0.03 * t);
      s.aux2[i] = 0.03 * t;
      s.aux1[i] = y;
    }
  }
  // Every pass: the consistency count, the prediction p of the next fitted value, and the
  // smoothed fitted value in aux1.
  const double c2 = s.stddevu[i];
  if (c2 > 0.0 && std::fabs(t - y) / t >= c2 * static_cast<double>(s.normconvcoeff[l]))
    ++acc.badnorm;
  const double p = y + 0.3 * (y - s.aux1[i]);
  s.aux1[i] = 0.6 * s.aux1[i] + 0.4 * y;
  // Well below the target (by the fitted value or by its prediction): aim above the target with a
  // narrower c1. Otherwise steer x by the predicted miss and keep c1 within its band.
  if (y < 0.5 * t) {
    x = s.aux2[i] + t;
    c1 = std::min(0.5 * c1, 0.5 * t / root);
  } else if (p < 0.6 * t) {
    x = s.aux2[i] + t;
    c1 = std::min(0.65 * c1, 0.65 * t / root);
  } else {
    if (std::fabs(t - p) > model::targettolerance(s, l) * t) {
      const double xold = x;
      x = x + (t - p) * model::targetstep(s, l);
      // The listing of these moves, asked for with sysparam(7) = 23.
      if (model::diagnosticswitch(s) == model::kListTargets) {
        if (s.em23listrepeat != s.repeat || s.em23listitecnt != s.itecnt) {
          s.em23listrepeat = s.repeat;
          s.em23listitecnt = s.itecnt;
          for (const std::string& record : format::formatRecords(
                   "(9X,A)", {format::FormatItem::text(
                                 "aaw,     rx,    target,  aaval(old)--(new),  aux1(indd)")}))
            console.writeLog(record);
        }
        for (const std::string& record : format::formatRecords(
                 "(I6,10F9.1)",
                 {format::FormatItem::integer(i - s.data1dim), format::FormatItem::real8(y),
                  format::FormatItem::real8(p), format::FormatItem::real8(t),
                  format::FormatItem::real8(xold), format::FormatItem::real8(x),
                  format::FormatItem::real8(s.aux1[i])}))
          console.writeLog(record);
      }
    }
    c1 = std::max(0.0003 * t, c1);
    if (c1 > s.aux3[i]) {
      c1 = s.aux3[i];
    } else {
      const double e = std::fabs(t - x);
      if (c1 < 0.7 * s.aux3[i] && e < 0.5 * s.aux2[i]) {
        c1 = 1.2 * c1;
        x = t + 1.44 * (x - t);
      } else if (e > s.aux2[i]) {
        c1 = 0.707107 * c1;
        x = t + 0.5 * (x - t);
      }
    }
  }
}

// The band rule of unimodality and monotonicity equations: a new standard deviation from the
// violation v (> 0), the previous one and the tolerance d, scaled by e.
double violation(double v, double sold, double d, double e) {
  if (v < 0.3 * d) return std::min(std::max(1.1 * sold, 0.4 * e), 0.7 * e);
  if (v <= d) return std::min(sold, 0.5 * e);
  if (v <= 3.0 * d) return 0.6 * std::min(sold, e);
  return 0.4 * std::min(sold, e);
}

// Unimodality (-31..-100, -200) and monotonicity (-101..-199 rising, -201..-299 falling)
// equations of auxiliary value i with the fitted value y.
[[gnu::noinline]] void unimodal(support::Console& console, RunState& s, const EquationWork& work,
                                const Equation& eq, Residual& out, WeightTotals& acc, int32_t i,
                                int32_t em, double y) {
  if (i <= s.data1dim) {
    console.fasolerrori("*/ For _main_ data point number", i);
    console.fatali("*\\ encountered an unimodal/monotonous EM code:", em);
  }
  const int32_t g = em + 300;
  const bool monotonous = em <= -101;
  const int32_t size = eq.size;
  if (monotonous && size != 2) console.fatal0("Bad equation size for monotonicity");
  if (!monotonous && size != 2 && size != 8) console.fatal0("Bad equation size for unimodality");

  const double c1 = s.stddevt[i];
  const int32_t* ffinds = work.ffinds.base();
  const double* ffset = work.ffset.base();
  double sd = 0.0;
  double x = 0.0;
  double r = 0.0;
  double w = 0.0;
  bool neutral = false;
  bool left = false;   // a factor index lies left of the previous maximum
  bool atmax = false;  // one lies at it
  bool right = false;  // one lies right of it
  const int32_t loc1 = s.unimodmxloc1[g];
  for (int32_t k = 1; k <= size; ++k) {
    const int32_t f = ffinds[k];
    if (f == -6) {
      neutral = true;
      continue;
    }
    if (ffset[k] > static_cast<double>(acc.unimodval[g])) {
      acc.unimodval[g] = static_cast<float>(ffset[k]);
      acc.unimodloc[g] = f;
    }
    if (f < loc1) left = true;
    if (f == loc1) atmax = true;
    if (f > loc1) right = true;
  }

  if (!neutral) {
    if (loc1 == 0) {
      // No maximum known yet: a loose equation towards zero.
      sd = 100.0 * c1;
      if (sd == 0.0) console.fatali("unimod std-dev = 0.0 in equation, indd", i);
      x = 0.0;
      r = -y;
      w = 1.0 / (sd * sd);
    } else {
      // Against the maximum of the previous pass: two references judge the rise or fall between
      // them, eight the dip of their middle value.
      const double val1 = s.unimodmxval1[g];
      double scale = c1 * val1;
      if (scale <= 0.0) scale = 100.0 * c1;
      double d = std::fabs(val1) * static_cast<double>(s.unimodtoler);
      if (d <= 0.0) d = scale;
      if (d == 0.0) console.fatali("unimod std-dev = 0.0 in equation, indd", i);
      const double sold = s.aastddev[i];
      const double damp = s.unimoddefdamp;
      if (size == 2) {
        const bool rising = !atmax && !right && !(em <= -201 && em >= -299);
        const bool falling = !atmax && !left && !(em <= -101 && em >= -199);
        if (rising || falling) {
          const double v = rising ? y : -y;
          if (v <= 0.0) {
            sd = std::max(0.001 * scale, std::fabs(y) * damp + d);
            x = y;
            r = 0.0;
          } else {
            sd = std::max(violation(v, sold, d, d), 0.001 * scale);
            x = 0.0;
            r = -y;
          }
          w = 1.0 / (sd * sd);
        } else {
          neutral = true;
        }
      } else {
        // Eight references: judged by the dip of the middle one of the first three values.
        const double wmax = std::fabs(val1);
        const double e = d * wmax;
        scale = wmax * scale;
        const double f1 = ffset[1];
        const double f2 = ffset[2];
        const double f3 = ffset[3];
        const double diff = std::min(f1, f3) - f2;
        const double eps = 1e-7 * (std::fabs(f1) + std::fabs(f2));
        if (diff <= eps) {
          sd = std::max(0.001 * scale, std::fabs(y) * damp + e);
          x = y;
          r = 0.0;
        } else {
          if (y < -eps) {
            console.fasolerrori("*/ Bad unimodality equation for aux data point", i);
            for (const std::string& record : format::formatRecords(
                     "(A3,5E13.3)",
                     {format::FormatItem::text("*| "), format::FormatItem::real8(f1),
                      format::FormatItem::real8(f2), format::FormatItem::real8(f3),
                      format::FormatItem::real8(y), format::FormatItem::real8(diff)}))
              console.fasolerror0(record);
            std::string indices = "*\\ ";
            for (int32_t k = 1; k <= 8; ++k)
              for (const std::string& field :
                   format::formatRecords("(I8)", {format::FormatItem::integer(ffinds[k])}))
                indices += field;
            console.fatal0(indices);
          }
          sd = std::max(violation(diff, sold, d, e), 0.001 * scale);
          x = 0.0;
          r = -y;
        }
        w = 1.0 / (sd * sd);
      }
    }
  }
  if (neutral) {
    sd = 1e10;
    x = 0.0;
    r = 0.0;
    w = 0.0;
  }
  // The residual of this pass stays the one against the previous target (set before the
  // profile is judged), and none in the first iterations; the new target and its residual are
  // stored for the following passes.
  if (s.itecnt <= 2) out.res = 0.0;
  s.aa[i] = static_cast<float>(x);
  out.wg = 1.0 / (sd * sd);
  s.resi[i] = r;
  s.aastddev[i] = static_cast<float>(sd);
  s.ee[i] = w;
}

// Anti-dip equations (-991..-999) of auxiliary value i: the weight grows while the dip between
// the two referenced elements is narrower than its window and shrinks while it is wider.
[[gnu::noinline]] void antidip(support::Console& console, RunState& s, const EquationWork& work,
                               const Equation& eq, Residual& out, int32_t i, int32_t em, double y,
                               double t, double x) {
  if (i <= s.data1dim) {
    console.fasolerrori("*/ For _main_ data point number", i);
    console.fatali("*\\ encountered an anti-dip EM code:", em);
  }
  if (eq.size < 2) console.fatali("Bad equation size for anti-dip, aux data point", i);
  const int32_t f1 = work.ffinds[1];
  const int32_t f2 = work.ffinds[2];
  const int32_t d = std::abs(f2 - f1);
  const double v = std::min(work.ffset[1], work.ffset[2]);
  const int32_t w1 = std::max(s.dipwid1[em], 2);
  const int32_t w2 = s.dipwid2[em];
  int32_t c = 1;
  if (w2 >= 1) {
    const double* ff = s.ff.base();
    const int64_t low = std::min(f1, f2);
    const int64_t high = std::max(f1, f2);
    for (int64_t j = 1; j <= w2; ++j) {
      const int64_t below = low - j * d;
      if (below > 0 && ff[below] < v) ++c;
      const int64_t above = high + j * d;
      if (above <= s.numff2 && ff[above] < v) ++c;
    }
  }
  if (c == w1) return;

  const double c1 = s.stddevt[i];
  const double c2 = s.stddevu[i];
  const double c3 = s.stddevv[i];
  const double s0 = c1 + c2 * std::sqrt(t) + c3 * t;
  stcheck(console, s0, i, em, c1, c2, c3, x, y, t);
  const double g = 1.0 / s0;
  double h = std::sqrt(s.ee[i]);
  const double change = s.antidipchange;
  if (c < w1) {
    double a = 0.05;
    if (c == 1) {
      a = 0.1;
    } else if (c == 2) {
      a = 0.06;
    } else if (c == w1 - 1) {
      a = 0.028;
    }
    h = std::min(g, h + g * change * a);
  } else {
    const int32_t over = c - w1;
    const double b = over == 1 ? 0.0 : over == 2 ? 0.013 : over == 3 ? 0.03 : 0.045;
    h = std::max(1e-12, h - g * change * b);
  }
  s.aastddev[i] = static_cast<float>(1.0 / h);
  out.wg = h * h;
  s.ee[i] = h * h;
}

// The pulling and target equations in meqq (auxiliary values only): move the data value x and
// the coefficient c1 of value i, stored in single precision and read back.
[[gnu::noinline]] void steer(support::Console& console, RunState& s, WeightTotals& acc, int32_t i,
                             int32_t em, double y, double& x, double& c1) {
  // They steer auxiliary values only: the state arrays exist for those alone.
  if (i <= s.data1dim) badem(console, i, em);
  if (em == static_cast<int32_t>(ErrorModel::Target)) {
    target(console, s, acc, i, y, x, c1);
  } else {
    pulling(console, s, acc, i, em, y, x, c1);
  }
  s.aa[i] = static_cast<float>(x);
  s.stddevt[i] = static_cast<float>(c1);
  x = s.aa[i];
  c1 = s.stddevt[i];
}

// wgchangelimit, for meqq's own path.
inline void dampweight(RunState& s, Residual& out, int32_t newstddev, int32_t i, double w,
                       double undersample) {
  w = w * undersample;
  const double old = s.ee[i];
  if (s.reweightf1 < 0.99999f && old > 0.0 && newstddev >= 2) [[unlikely]]
    w = old * static_cast<double>(s.reweightf2) +
        std::sqrt(w * old) * static_cast<double>(s.reweightf1);
  out.wg = w;
  s.ee[i] = w;
}

}  // namespace

void meqqsetup(RunState& s, int32_t dorob, int32_t dooutcount) {
  if (dooutcount != 0) {
    s.outliercountpos = 0;
    s.outliercountneg = 0;
  }
  s.dorob = dorob;
  s.dooutcount = dooutcount;
}

void setlims(RunState& s) {
  const int32_t l = level(s);
  s.newlims = 1;
  s.itelevelcnt = 0;
  s.itefinalcnt = 0;
  s.cancelbreak = s.levelcancelbreaks[l];
  s.antidipchange = s.levelantidipchange[l];
  s.undersampleind = s.levelundersampleind[l] > 0 ? s.levelundersampleind[l] : 1;
  s.unimoddefdamp = s.levelunimoddefdamp[l];
}

void stcheck(support::Console& console, double s, int32_t i, int32_t em, double c1, double c2,
             double c3, double x, double y, double t) {
  if (s >= 1e-12) return;
  console.messagei("FATAL ERROR: For the data point whose index value = ", i);
  if (s < 0.0) {
    console.message0("      the computed std-dev value was negative:");
  } else if (s == 0.0) {
    console.message0("      the computed std-dev value was zero:");
  } else {
    console.message0("      the computed std-dev value was too close to zero:");
  }
  for (const std::string& record :
       format::formatRecords("(3E16.7)", {format::FormatItem::real8(s)}))
    console.message0(record);
  console.messagei("The std-dev C1, C2, and C3 coeffs for this point whose EM is", em);
  numbers(console, "(3E16.7)", c1, c2, c3);
  console.message0("The data value, fitted value, and sum of absolute factor contributions");
  numbers(console, "(3E16.7)", x, y, t);
  if (s > 0.0) {
    console.message0("If this small std-dev was intentional, then you need to scale up both");
    console.message0("the data values and their std-dev in order to avoid the error situation.");
  }
  console.terminal();
}

void badem(support::Console& console, int32_t i, int32_t em) {
  if (em == static_cast<int32_t>(ErrorModel::Obsolete6))
    console.fatal0("* ErrorModel codes -6 and -9 are obsolete, use -12 instead!");
  console.fasolerrori("*/ For equation number", i);
  console.fatali("*\\ encountered an invalid ErrorModel value EM =", em);
}

void wgchangelimit(RunState& s, Residual& out, int32_t newstddev, int32_t i, double w) {
  dampweight(s, out, newstddev, i, w, 1.0);
}

Residual meqq(support::Console& console, RunState& s, EquationWork& work, const Equation& eq,
              WeightTotals& acc, int32_t dojaco, int32_t newstddev, int32_t i) {
  // Entry: a rejected value is skipped; the calling modes are checked.
  Residual out;
  out.reject = eq.reject;
  out.wg = eq.wg;
  if (eq.reject) return out;
  if (eq.flag > 3) [[unlikely]]
    console.ifatali("MEQQ calling error, code is", eq.flag);
  const int32_t em = s.errormodels[i];
  if (newstddev < 0 || newstddev > 3) [[unlikely]]
    console.ifatali("Bad value for newstddev:", newstddev);
  const bool reweight = newstddev == 1 || newstddev == 2;
  if (reweight && dojaco == 0) [[unlikely]]
    console.ifatal0("newstddev<3 without dojaco");

  // Exclusions: absent or missing main values and values of the excluding error model take no
  // part; when only evaluating, neither do values of weight 0.
  const bool main = i <= s.data1dim;
  const float c2f = s.stddevu.base()[i];
  const float xf = s.aa.base()[i];
  if (reweight) {
    if ((main && c2f <= -990.0f) || (main && xf < s.missingdatalimit) ||
        em == static_cast<int32_t>(ErrorModel::Excluded)) [[unlikely]] {
      exclude(s, out, i);
      return out;
    }
  } else if (newstddev == 3) {
    if ((main && c2f <= -990.0f) || s.ee.base()[i] == 0.0) {
      out.reject = true;
      return out;
    }
  }
  double x = xf;
  bool belowlimit = false;
  if (s.bdlneg != 0 && main && x < 0.0) [[unlikely]] {
    x = std::fabs(x);
    belowlimit = true;
  }

  // Fitted value, the sum of the absolute term values and the Jacobian row.
  double y = 0.0;
  double t = 0.0;
  equvalue(eq, work, dojaco == 1, y, t);

  // Pulling and target equations.
  double c1 = s.stddevt.base()[i];
  if (ispulling(em)) [[unlikely]]
    steer(console, s, acc, i, em, y, x, c1);

  // The residual.
  const double r = x - y;
  out.res = r;
  s.resi[i] = r;

  // Evaluation with the weight in force, counting outliers when asked.
  if (newstddev == 3) {
    out.wg = s.ee[i];
    if (s.dooutcount != 0 && main) {
      const double sd = s.aastddev[i];
      if (r > sd * static_cast<double>(s.robustposi[i])) ++acc.outlierspos;
      if (r < -sd * static_cast<double>(s.robustnega[i])) ++acc.outliersneg;
    }
    return out;
  }

  // One-sided main values and the reference magnitudes.
  if (main && reweight) {
    if (((em == static_cast<int32_t>(ErrorModel::Below) || belowlimit) && r > 0.0) ||
        (em == static_cast<int32_t>(ErrorModel::Above) && r < 0.0)) {
      exclude(s, out, i);
      return out;
    }
  }
  double big = y;             // Y
  double mag = std::fabs(y);  // A
  if (newstddev == 1 && s.goodstart <= 0) {
    big = std::max(x, y);
    mag = std::max(std::fabs(y), std::fabs(x));
  }

  // Standard deviation of the error model.
  const double c2 = c2f;
  const double c3 = s.stddevv[i];
  double sd = 0.0;
  switch (static_cast<ErrorModel>(em)) {
    case ErrorModel::DataValue:
    case ErrorModel::LinearQ:
    case ErrorModel::FittedValue:
    case ErrorModel::Larger:
    case ErrorModel::Below:
    case ErrorModel::Above:
    case ErrorModel::SquareRoot:
    case ErrorModel::Poisson:
      sd = plainstddev(static_cast<ErrorModel>(em), x, big, mag, c1, c2, c3, s.ccc);
      break;
    case ErrorModel::TermSum:
      sd = c1 + c2 * std::sqrt(t) + c3 * t;
      break;
    case ErrorModel::PullUp:
    case ErrorModel::PullDown:
    case ErrorModel::PullTarget:
    case ErrorModel::Target:
      sd = c1;
      break;
    case ErrorModel::Frozen:
      out.wg = s.ee[i];
      if (main) {
        acc.cumulsum += y * y * out.wg;
        acc.cumulasum += t * t * out.wg;
      }
      return out;
    default:
      if (isunimodal(em)) {
        unimodal(console, s, work, eq, out, acc, i, em, y);
        return out;
      }
      if (isantidip(em)) {
        antidip(console, s, work, eq, out, i, em, y, t, x);
        return out;
      }
      if ((em >= 1 && em <= s.numffr) || (em >= s.numfse1 && em <= s.numff2)) {
        const double v = std::fabs(s.ff[em]);
        sd = c1 + c2 * std::sqrt(v) + c3 * v;
        break;
      }
      badem(console, i, em);
  }

  // A standard deviation below 1e-12 (or not a number) ends the run.
  if (!(sd >= 1e-12)) [[unlikely]]
    stcheck(console, sd, i, em, c1, c2, c3, x, y, t);

  // Undersampling: values inside the band are thinned out, the kept ones weigh more.
  s.aastddev[i] = static_cast<float>(sd);
  // (A local, not the run state's: passes over different values may run at once.)
  double undersample = 1.0;
  if (s.undersampleind > 1 && main) {
    double p = y * r;
    if (s.undersamplemode != 0) p = y * r / (sd * sd);
    if (static_cast<double>(s.undersamplelimit1) <= p &&
        p <= static_cast<double>(s.undersamplelimit2)) {
      const int64_t n = i;
      const int64_t h = (11 * n % 29) + (7 * n % 23) + (13 * n % 47);
      if (h % s.undersampleind != 0) {
        exclude(s, out, i);
        return out;
      }
      undersample = s.undersampleind;
    }
  }

  // Weight: the inverse variance. A main value's is then down-weighted when it is an outlier and
  // damped against the weight in force; one-sided auxiliary values follow their own rule.
  const double inverse = 1.0 / sd;
  double w = inverse * inverse;
  out.wg = w;
  if (eq.qislinear) [[unlikely]] {
    s.ee[i] = w;
    if (main) {
      acc.cumulsum += y * y * w;
      acc.cumulasum += t * t * w;
    }
    return out;
  }
  if (main) [[likely]] {
    if (s.dorob != 0) {
      // The outlier distance of the residual's side: r / robustposi for r >= 0, -r / robustnega
      // otherwise (the sign of a zero distance never matters). The side is picked by index, not
      // by a branch: the sign of a residual is as good as random.
      const float* const side[2] = {s.robustnega.base(), s.robustposi.base()};
      const double dist = std::fabs(r) / static_cast<double>(side[r >= 0.0][i]);
      if (dist > sd) [[unlikely]]
        w = 1.0 / (sd * dist);
    }
    dampweight(s, out, newstddev, i, w, undersample);
    w = out.wg;
    acc.cumulsum += y * y * w;
    acc.cumulasum += t * t * w;
    return out;
  }
  if (em == static_cast<int32_t>(ErrorModel::Below) ||
      em == static_cast<int32_t>(ErrorModel::Above)) {
    // One-sided inequality equations: the weight regrows by k per pass while the inequality is
    // violated and fades while it holds.
    const double k = s.reweightf1 < 0.9f ? 2.0 : 3.0;
    const bool active = em == static_cast<int32_t>(ErrorModel::Below) ? r <= 0.0 : r >= 0.0;
    const double old = s.ee[i];
    if (active) {
      w = std::min(k * old + 0.01 * w, w);
    } else {
      w = 0.01 * w > old ? 0.0 : old / k;
    }
    out.wg = w;
    s.ee[i] = w;
    return out;
  }
  s.ee[i] = w;
  return out;
}

Residual meqq(support::Console& console, RunState& s, EquationWork& work, const Equation& eq,
              int32_t dojaco, int32_t newstddev, int32_t i) {
  WeightTotals acc = WeightTotals::from(s);
  const Residual out = meqq(console, s, work, eq, acc, dojaco, newstddev, i);
  acc.store(s);
  return out;
}

WeightTotals WeightTotals::from(const RunState& s) {
  WeightTotals t;
  t.cumulsum = s.cumulsum;
  t.cumulasum = s.cumulasum;
  t.outlierspos = s.outliercountpos;
  t.outliersneg = s.outliercountneg;
  t.badnorm = s.badnormcount;
  t.unimodval = s.unimodmxval2;
  t.unimodloc = s.unimodmxloc2;
  return t;
}

void WeightTotals::store(RunState& s) const {
  s.cumulsum = cumulsum;
  s.cumulasum = cumulasum;
  s.outliercountpos = outlierspos;
  s.outliercountneg = outliersneg;
  s.badnormcount = badnorm;
  s.unimodmxval2 = unimodval;
  s.unimodmxloc2 = unimodloc;
}

WeightTotals WeightTotals::fresh(const RunState& s) {
  WeightTotals t;
  t.unimodval = s.unimodmxval2;
  t.unimodloc = s.unimodmxloc2;
  return t;
}

void WeightTotals::combine(const WeightTotals& later) {
  cumulsum += later.cumulsum;
  cumulasum += later.cumulasum;
  outlierspos += later.outlierspos;
  outliersneg += later.outliersneg;
  badnorm += later.badnorm;
  for (int32_t g = 1; g <= model::kUnimodalProfiles; ++g)
    if (later.unimodval[g] > unimodval[g]) {
      unimodval[g] = later.unimodval[g];
      unimodloc[g] = later.unimodloc[g];
    }
}

}  // namespace tulm::fit
