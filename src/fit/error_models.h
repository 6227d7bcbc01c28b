// Error models and Q: for one data value, the fitted value of its extracted equation, the
// residual, the standard deviation of its error model and the weight, with robust down-weighting
// of outliers, one-sided values, detection limits, damping of weight changes, undersampling, and
// the auxiliary equations that steer the fit (pulling and target equations, unimodality and
// monotonicity, anti-dip).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "fit/equation.h"
#include "fit/term_products.h"
#include "model/run_state.h"

namespace tulm::support {
class Console;
}

namespace tulm::model {
struct ModelTable;
}  // namespace tulm::model

namespace tulm::fit {

// Error-model codes with a fixed meaning (positive codes name a factor element).
enum class ErrorModel : int32_t {
  TermSum = -5,       // grows with the sum of the absolute term values
  Obsolete6 = -6,     // refused with its own message
  LinearQ = -9,       // enters Q linearly
  Poisson = -10,      // grows with the product of fitted and data magnitudes
  SquareRoot = -11,   // square root of the larger of value and C1
  DataValue = -12,    // grows with the data value
  FittedValue = -13,  // grows with the fitted value
  Larger = -14,       // grows with the larger of fitted and data magnitudes
  Excluded = -15,     // takes no part
  Below = -16,        // one-sided: the fitted value may lie below the data value
  Above = -17,        // one-sided: the fitted value may lie above the data value
  Frozen = -18,       // keeps its weight
  PullUp = -20,       // pulling equations
  PullDown = -21,
  PullTarget = -22,
  Target = -23,         // target equation
  UnimodalFirst = -31,  // unimodality -31..-100 and -200, rising -101..-199, falling -201..-299
  UnimodalLast = -299,
  AntidipFirst = -991,  // anti-dip equations -991..-999
  AntidipLast = -999,
};

// What the error models accumulate over the data values of a pass: the sums behind the
// self-cancellation index, the outlier counts, the bad-normalisation events and the largest
// factor value of each unimodality profile in the current generation. A pass starts from the
// figures of the run state (from), adds its data values and stores them back (store). A pass
// split over consecutive ranges starts its first range from the state and the others afresh
// (fresh: sums and counts 0, the maxima of the state), and combines them in range order.
struct WeightTotals {
  double cumulsum = 0.0;    // sum of y^2 w over the main data values (reweighting passes)
  double cumulasum = 0.0;   // sum of t^2 w, t the sum of the absolute term values
  int32_t outlierspos = 0;  // outliers counted (when the pass counts them)
  int32_t outliersneg = 0;
  int32_t badnorm = 0;  // bad-normalisation events of the steering equations
  support::FixedBounded<float, 1, model::kUnimodalProfiles> unimodval{};
  support::FixedBounded<int32_t, 1, model::kUnimodalProfiles> unimodloc{};

  static WeightTotals from(const model::RunState& s);
  static WeightTotals fresh(const model::RunState& s);
  void store(model::RunState& s) const;
  // Adds the sums and counts of the following range; its maximum of a profile replaces this one
  // only when it is larger.
  void combine(const WeightTotals& later);
};

// Evaluates data value i, whose equation eq has been extracted with its factor list into work.
// dojaco = 1 also builds the Jacobian row in work.jaco. newstddev: 1 weights at the start of a
// task, 2 weights recomputed in a reweighting pass, 3 keep the weight in ee(i) and only
// evaluate. Returns the residual and the weight (reject when the value takes no part); sets
// resi(i), ee(i), aastddev(i), for the steering equations aa(i) and stddevt(i), and adds to acc
// the cancellation sums, the outlier counts, the bad-normalisation events and the unimodality
// maxima.
Residual meqq(support::Console& console, model::RunState& s, EquationWork& work, const Equation& eq,
              WeightTotals& acc, int32_t dojaco, int32_t newstddev, int32_t i);
// The same for a single value, with the run state's figures in place of acc.
Residual meqq(support::Console& console, model::RunState& s, EquationWork& work, const Equation& eq,
              int32_t dojaco, int32_t newstddev, int32_t i);

// Sets the robust mode and the outlier counting of the following passes; a non-zero dooutcount
// clears both outlier counters.
void meqqsetup(model::RunState& s, int32_t dorob, int32_t dooutcount);

// Applies the settings of the current level limscnt.
void setlims(model::RunState& s);

// Ends the run when the standard deviation s of data value i is below 1e-12, describing the point.
void stcheck(support::Console& console, double s, int32_t i, int32_t em, double c1, double c2,
             double c3, double x, double y, double t);

// Ends the run for an error-model code that data value i cannot have.
[[noreturn]] void badem(support::Console& console, int32_t i, int32_t em);

// Damps a new weight w of main data value i (not thinned out by undersampling) against the
// weight in force and stores it as both out.wg and ee(i).
void wgchangelimit(model::RunState& s, Residual& out, int32_t newstddev, int32_t i, double w);

// ---- The commonest reweighting, inline: it runs in the innermost loop of the restarts ----

// The error models whose standard deviation depends on the data value, the fitted value and the
// coefficients alone (-10, -11, -12, -13, -14).
TULM_ALWAYS_INLINE bool plainmodel(int32_t em) {
  return em <= static_cast<int32_t>(ErrorModel::Poisson) &&
         em >= static_cast<int32_t>(ErrorModel::Larger);
}

// Whether main data value i takes the plain reweighting below: present, not missing, a plain
// error model. The pass must also have no detection limits taken as absolute values
// (bdlneg = 0), no undersampling (undersampleind <= 1) and newstddev 1 or 2.
TULM_ALWAYS_INLINE bool plainweighted(const model::RunState& s, int32_t i) {
  return !(s.stddevu.base()[i] <= -990.0f) && !(s.aa.base()[i] < s.missingdatalimit) &&
         plainmodel(s.errormodels.base()[i]);
}

// The standard deviation of the error models that depend on the data value x, the fitted value
// and the coefficients alone (-9 to -14, -16, -17): Y = big and A = mag are the reference
// magnitudes of the fitted value. meqq and the plain reweighting below both take it from here.
TULM_ALWAYS_INLINE double plainstddev(ErrorModel em, double x, double big, double mag, double c1,
                                      double c2, double c3, double ccc) {
  switch (em) {
    case ErrorModel::DataValue:
    case ErrorModel::LinearQ: {
      const double ax = std::fabs(x);
      return c1 + c2 * std::sqrt(ax) + c3 * ax;
    }
    case ErrorModel::FittedValue:
      return c1 + c2 * std::sqrt(mag) + c3 * mag;
    case ErrorModel::Larger:
    case ErrorModel::Below:
    case ErrorModel::Above: {
      const double m = std::max(mag, std::fabs(x));
      return c1 + c2 * std::sqrt(m) + c3 * m;
    }
    case ErrorModel::SquareRoot:
      return std::sqrt(std::max({big, c1, 0.0001}));
    default: {  // Poisson
      double p = mag * (mag + std::fabs(x));
      if (c1 > 0.0) return std::sqrt(c1 * c1 + ccc * c3 * c3 * p);
      if (p == 0.0) p = x == 0.0 ? 1.0 : 2.0 * x * x;
      return c3 * std::sqrt(ccc * p);
    }
  }
}

// meqq with new weights (newstddev 1 or 2) for such a main data value i of fitted value y and sum
// of absolute term values t: the same operations in the same order, without the cases that
// cannot arise for it.
TULM_ALWAYS_INLINE Residual plainweight(support::Console& console, model::RunState& s,
                                        WeightTotals& acc, int32_t newstddev, int32_t i, double y,
                                        double t) {
  const int32_t em = s.errormodels.base()[i];
  const double x = s.aa.base()[i];
  const double c1 = s.stddevt.base()[i];
  const double r = x - y;
  Residual out;
  out.res = r;
  s.resi.base()[i] = r;
  double big = y;
  double mag = std::fabs(y);
  if (newstddev == 1 && s.goodstart <= 0) {
    big = std::max(x, y);
    mag = std::max(std::fabs(y), std::fabs(x));
  }
  const double c2 = s.stddevu.base()[i];
  const double c3 = s.stddevv.base()[i];
  const double sd = plainstddev(static_cast<ErrorModel>(em), x, big, mag, c1, c2, c3, s.ccc);
  if (!(sd >= 1e-12)) [[unlikely]]
    stcheck(console, sd, i, em, c1, c2, c3, x, y, t);
  s.aastddev.base()[i] = static_cast<float>(sd);
  const double inverse = 1.0 / sd;
  double w = inverse * inverse;
  if (s.dorob != 0) {
    const float* const side[2] = {s.robustnega.base(), s.robustposi.base()};
    const double dist = std::fabs(r) / static_cast<double>(side[r >= 0.0][i]);
    if (dist > sd) [[unlikely]]
      w = 1.0 / (sd * dist);
  }
  // The damping of wgchangelimit.
  const double old = s.ee.base()[i];
  if (s.reweightf1 < 0.99999f && old > 0.0 && newstddev >= 2) [[unlikely]]
    w = old * static_cast<double>(s.reweightf2) +
        std::sqrt(w * old) * static_cast<double>(s.reweightf1);
  out.wg = w;
  s.ee.base()[i] = w;
  acc.cumulsum += y * y * w;
  acc.cumulasum += t * t * w;
  return out;
}

}  // namespace tulm::fit
