/*
 * Each pass walks a half-open range of data values, extracts one equation at a time into the
 * caller's workspace and adds its share to running sums, skipping rejected values. Splitting the
 * data is possible because the totals carry enough to be joined afterwards, from the lowest range
 * upwards. Passes communicate through the run state as well: the line model reads residuals that
 * must already be there, and the callback fit refreshes the SE factors before it sums Q.
 */
#include "fit/passes.h"

#include <algorithm>

#include "fit/jacobian_products.h"
#include "support/console.h"
#include "support/history.h"

namespace tulm::fit {

using model::ModelTable;
using model::RunState;

// The limited Q must be formed before main and aux grow, since it needs the sum of the earlier
// ranges alone. If the later range has no value up to lastqlimit, the figure already held stands.
void QTotals::combine(const QTotals& later) {
  if (later.haslimited) {
    limited = total() + later.limited;
    haslimited = true;
  }
  main += later.main;
  aux += later.aux;
}

// With ranges 1..50 and 51..100 and lastqlimit 70, limited becomes q over 1..50 plus the later
// range's sum over 51..70; adding later.q first would count 51..70 twice.
void GradientTotals::combine(const GradientTotals& later) {
  if (later.haslimited) {
    limited = q + later.limited;
    haslimited = true;
  }
  q += later.q;
}

QTotals qpass(RunState& s, const ModelTable& table, EquationWork& work, DataRange range) {
  // Main values into one sum, auxiliary ones into the other, each kept in a register over its
  // stretch of values; the limited Q is the total after data value lastqlimit.
  double main = 0.0;
  double aux = 0.0;
  Equation e;
  // Both sums are captured by reference, so a second call continues them. With data1dim 100, a
  // call over 41..120 adds 41..100 to main and 101..120 to aux; a stretch wholly on one side
  // leaves the other loop empty.
  auto sum = [&](int32_t from, int32_t to) TULM_ALWAYS_INLINE_LAMBDA {
    const int32_t split = std::clamp(s.data1dim + 1, from, to);
    double q = main;
    for (int32_t i = from; i < split; ++i) {
      extractequ(s, table, work, e, i, 0, 3);
      if (!e.reject) mefit(s, e, i, q);
    }
    main = q;
    q = aux;
    for (int32_t i = split; i < to; ++i) {
      extractequ(s, table, work, e, i, 0, 3);
      if (!e.reject) mefit(s, e, i, q);
    }
    aux = q;
  };
  QTotals t;
  // The clamp needs range.first <= range.last. A lastqlimit below the range gives an empty first
  // stretch and no limited Q; one beyond it makes the limited Q the whole total.
  const int32_t limit = std::clamp(s.lastqlimit + 1, range.first, range.last);
  sum(range.first, limit);
  if (limit > range.first) {
    t.limited = aux + main;
    t.haslimited = true;
  }
  sum(limit, range.last);
  t.main = main;
  t.aux = aux;
  return t;
}

GradientTotals gradientpass(RunState& s, const ModelTable& table, EquationWork& work,
                            support::Bounded<double>& g, DataRange range) {
  GradientTotals t;
  double q = 0.0;
  const int32_t last = s.lastqlimit;
  Equation e;
  for (int32_t i = range.first; i < range.last; ++i) {
    extractequ(s, table, work, e, i, 0, 3);
    if (!e.reject) {
      const double r = mefit(s, e, i, q);
      // A linear-Q value has a constant slope, so its factor depends on the standard deviation and
      // not on the residual.
      const double w = e.qislinear ? -0.5 / static_cast<double>(s.aastddev[i]) : r * e.wg;
      jacotbyvec(s, e, g, w);
    }
    // This stands outside the reject test, so the limited sum is right even when value lastqlimit
    // itself is rejected.
    if (i <= last) {
      t.limited = q;
      t.haslimited = true;
    }
  }
  t.q = q;
  return t;
}

ReweightTotals reweightpass(support::Console& console, RunState& s, const ModelTable& table,
                            EquationWork& work, support::Bounded<double>& g, int32_t mode,
                            Preconditioner* information, WeightTotals weights, DataRange range) {
  ReweightTotals t;
  double q = 0.0;
  const int32_t last = s.lastqlimit;
  Equation e;
  for (int32_t i = range.first; i < range.last; ++i) {
    reweightvalue(console, s, table, work, e, g, mode, information, weights, i, q);
    if (i <= last) {
      t.q.limited = q;
      t.q.haslimited = true;
    }
  }
  t.q.q = q;
  // The parameter is this call's own copy, updated value by value, so it returns the starting
  // figures plus this range's additions.
  t.weights = weights;
  return t;
}

LineModel linepass(RunState& s, const ModelTable& table, EquationWork& work,
                   const support::Bounded<double>& v, DataRange range) {
  double a = 0.0;
  double b = 0.0;
  Equation e;
  for (int32_t i = range.first; i < range.last; ++i) {
    extractequ(s, table, work, e, i, 0, 3);
    if (e.reject) continue;
    double d;
    jacobyvec(s, e, v, d);
    // The residual is read, not recomputed, so resi must belong to the point from which the
    // direction starts.
    const double r = s.resi[i];
    if (!e.qislinear) {
      a += d * d * e.wg;
      b += e.wg * d * r;
    } else {
      // Linear terms have no curvature and therefore leave a unchanged.
      b += -0.5 * d / static_cast<double>(s.aastddev[i]);
    }
  }
  return {a, b};
}

StartTotals startpass(support::Console& console, RunState& s, const ModelTable& table,
                      EquationWork& work, int32_t mode, Preconditioner& information,
                      WeightTotals weights, DataRange range) {
  StartTotals t;
  Equation e;
  for (int32_t i = range.first; i < range.last; ++i) {
    extractequ(s, table, work, e, i, 1, 1);
    const Residual r = meqq(console, s, work, e, weights, 1, mode, i);
    if (r.reject) continue;
    double& q = i <= s.data1dim ? t.q.main : t.q.aux;
    addq(q, r.res, r.wg, e.qislinear, s.aastddev[i]);
    if (!e.qislinear) information.accumulate(table, work, e, r, i);
  }
  t.weights = weights;
  return t;
}

ReportTotals reportpass(support::Console& console, RunState& s, const ModelTable& table,
                        EquationWork& work, WeightTotals weights, DataRange range) {
  ReportTotals t;
  double q = 0.0;
  Equation e;
  for (int32_t i = range.first; i < range.last; ++i) {
    extractequ(s, table, work, e, i, 1, 3);
    const Residual r = meqq(console, s, work, e, weights, 0, 3, i);
    if (!r.reject) addq(q, r.res, r.wg, e.qislinear, s.aastddev[i]);
    // Tested after the value is added and also for a rejected one, so main includes data1dim; with
    // data1dim 0 hasmain stays false.
    if (i == s.data1dim) {
      t.main = q;
      t.hasmain = true;
    }
  }
  t.q = q;
  t.weights = weights;
  return t;
}

void dofitforcallback(support::Console& console, support::History& history, RunState& s,
                      const ModelTable& table, EquationWork& work) {
  if (s.subexpressions) mefitjaco(console, history, s, table, 0);
  const QTotals q = qpass(s, table, work, DataRange::all(s));
  s.limitedq = q.limited;
  s.qmain = q.main;
  s.qlast = q.total();
}

}  // namespace tulm::fit
