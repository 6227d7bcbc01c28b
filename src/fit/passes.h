// The passes of the fit over the data values, each written once: Q with the weights in force,
// the gradient with the weights in force or with new weights, the line model along a direction,
// the pass that sets the first weights of a task and the report pass that counts outliers. Every
// pass runs over a range [first, last) of data values and returns its totals; a pass over the
// whole data is one range. Totals of consecutive ranges combine in range order (combine), and
// one range from 1 gives exactly the figures of the whole pass. A pass evaluates its values in
// the workspace it is given: passes over different ranges at the same time need one each.
#pragma once

#include <cstdint>

#include "fit/error_models.h"
#include "fit/fitted_values.h"
#include "fit/jacobian_products.h"
#include "fit/preconditioning.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "support/bounded.h"

namespace tulm::support {
class Console;
class History;
}  // namespace tulm::support

namespace tulm::fit {

// Data values first..last-1.
struct DataRange {
  int32_t first = 1;
  int32_t last = 1;
  static DataRange all(const model::RunState& s) { return {1, s.datadim + 1}; }
};

// Q over a range in two parts, and the limited Q: main + aux after data value lastqlimit, when
// the range holds data values up to it (0 when lastqlimit < 1).
struct QTotals {
  double main = 0.0;  // over the main data values
  double aux = 0.0;   // over the auxiliary equations
  double limited = 0.0;
  bool haslimited = false;
  double total() const { return main + aux; }
  void combine(const QTotals& later);
};

// Q over a range with the weights in force (no reweighting); residuals go to resi. SE factor
// values must be current.
QTotals qpass(model::RunState& s, const model::ModelTable& table, EquationWork& work,
              DataRange range);

// The totals of a gradient pass: Q at the start of the step as one running sum over the range,
// and the running sum at data value lastqlimit.
struct GradientTotals {
  double q = 0.0;
  double limited = 0.0;
  bool haslimited = false;  // the range holds data values up to lastqlimit
  void combine(const GradientTotals& later);
};

// The gradient with the weights in force: g accumulates weight x residual x Jacobian row (from
// the table; SE entries unfolded) over the range, with Q. g is not cleared.
GradientTotals gradientpass(model::RunState& s, const model::ModelTable& table, EquationWork& work,
                            support::Bounded<double>& g, DataRange range);

// What the pass with new weights returns: the gradient totals and what the error models added.
struct ReweightTotals {
  GradientTotals q;
  WeightTotals weights;
  void combine(const ReweightTotals& later) {
    q.combine(later.q);
    weights.combine(later.weights);
  }
};

// The gradient with new weights (error-model mode `mode`, 1 or 2): every value is reweighted
// with its Jacobian row, g accumulates weight x residual x row, and with information set the
// preconditioner's information (fii2inew or the packed matrix) gathers each value's row.
// `weights` is where the error models' figures start (WeightTotals::from or ::fresh).
ReweightTotals reweightpass(support::Console& console, model::RunState& s,
                            const model::ModelTable& table, EquationWork& work,
                            support::Bounded<double>& g, int32_t mode, Preconditioner* information,
                            WeightTotals weights, DataRange range);

// One data value i of reweightpass: extracted with its row, reweighted, its contribution added
// to q, g and the information.
inline void reweightvalue(support::Console& console, model::RunState& s,
                          const model::ModelTable& table, EquationWork& work, Equation& e,
                          support::Bounded<double>& g, int32_t mode, Preconditioner* information,
                          WeightTotals& weights, int32_t i, double& q) {
  extractequ(s, table, work, e, i, 1, mode);
  const Residual r = meqq(console, s, work, e, weights, 1, mode, i);
  if (r.reject) return;
  if (!e.qislinear) {
    addq(q, r.res, r.wg, false, 0.0f);
    dogradient(work, e, g, r.res * r.wg);
    if (information != nullptr) information->accumulate(table, work, e, r, i);
  } else {
    const float sd = s.aastddev[i];
    addq(q, r.res, r.wg, true, sd);
    dogradient(work, e, g, -0.5 / static_cast<double>(sd));
  }
}

// The line model of Q along a direction v: Q(alpha) ~ Qold - 2 alpha B + alpha^2 A, with
// A = sum of w d^2 and B = sum of w d r over the range, d the derivative of the fitted value
// along v (the linear-Q values add -d / 2 sd to B).
struct LineModel {
  double a = 0.0;
  double b = 0.0;
  void combine(const LineModel& later) {
    a += later.a;
    b += later.b;
  }
};
LineModel linepass(model::RunState& s, const model::ModelTable& table, EquationWork& work,
                   const support::Bounded<double>& v, DataRange range);

// Recomputes the SE factor values, qmain, qlast and the limited Q with the weights in force
// (a fresh fit for the callback section).
void dofitforcallback(support::Console& console, support::History& history, model::RunState& s,
                      const model::ModelTable& table, EquationWork& work);

// The first weights of a task (error-model mode `mode`) with Q in two parts and the
// preconditioner's information gathered from every value; no gradient.
struct StartTotals {
  QTotals q;
  WeightTotals weights;
  void combine(const StartTotals& later) {
    q.combine(later.q);
    weights.combine(later.weights);
  }
};
StartTotals startpass(support::Console& console, model::RunState& s, const model::ModelTable& table,
                      EquationWork& work, int32_t mode, Preconditioner& information,
                      WeightTotals weights, DataRange range);

// The report pass: every value evaluated through its error model with the weights in force (the
// outliers counted when meqqsetup asked for it). q is one running sum over the range, main its
// value after the last main data value (data1dim) when the range holds it.
struct ReportTotals {
  double q = 0.0;
  double main = 0.0;
  bool hasmain = false;
  WeightTotals weights;
  // Q as one sum over the ranges, its main part where the range holding the last main value
  // had it.
  void combine(const ReportTotals& later) {
    if (later.hasmain) {
      main = q + later.main;
      hasmain = true;
    }
    q += later.q;
    weights.combine(later.weights);
  }
};
ReportTotals reportpass(support::Console& console, model::RunState& s,
                        const model::ModelTable& table, EquationWork& work, WeightTotals weights,
                        DataRange range);

}  // namespace tulm::fit
