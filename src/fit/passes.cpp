#include "fit/passes.h"

#include "fit/jacobian_products.h"
#include "support/console.h"
#include "support/history.h"

namespace tulm::fit {

using model::ModelTable;
using model::RunState;

void QTotals::combine(const QTotals& later) {
  if (later.haslimited) {
    limited = total() + later.limited;
    haslimited = true;
  }
  main += later.main;
  aux += later.aux;
}

void GradientTotals::combine(const GradientTotals& later) {
  if (later.haslimited) {
    limited = q + later.limited;
    haslimited = true;
  }
  q += later.q;
}

QTotals qpass(RunState& s, ModelTable& table, DataRange range) {
  QTotals q;
  for (int32_t i = range.first; i < range.last; ++i) {
    extractequ(s, table, i, 0, 3);
    if (s.currentreject == 0) mefit(s, table, i, i > s.data1dim ? q.aux : q.main);
    if (i <= s.lastqlimit) {
      q.limited = q.aux + q.main;
      q.haslimited = true;
    }
  }
  return q;
}

GradientTotals gradientpass(RunState& s, ModelTable& table, support::Bounded<double>& g,
                            DataRange range) {
  GradientTotals t;
  double q = 0.0;
  const int32_t last = s.lastqlimit;
  for (int32_t i = range.first; i < range.last; ++i) {
    extractequ(s, table, i, 0, 3);
    if (s.currentreject == 0) {
      mefit(s, table, i, q);
      const double w = s.currentqislinear ? -0.5 / static_cast<double>(s.aastddev[i])
                                          : s.currentres * s.currentwg;
      jacotbyvec(s, table, g, w);
    }
    if (i <= last) {
      t.limited = q;
      t.haslimited = true;
    }
  }
  t.q = q;
  return t;
}

ReweightTotals reweightpass(support::Console& console, RunState& s, ModelTable& table,
                            support::Bounded<double>& g, int32_t mode, Preconditioner* information,
                            WeightTotals weights, DataRange range) {
  ReweightTotals t;
  double q = 0.0;
  const int32_t last = s.lastqlimit;
  for (int32_t i = range.first; i < range.last; ++i) {
    extractequ(s, table, i, 1, mode);
    meqq(console, s, table, weights, 1, mode, i);
    if (s.currentreject == 0) {
      if (!s.currentqislinear) {
        addq(q, s.currentres, s.currentwg, false, 0.0f);
        dogradient(s, g, s.currentres * s.currentwg);
        if (information != nullptr) information->accumulate(table, i);
      } else {
        const float sd = s.aastddev[i];
        addq(q, s.currentres, s.currentwg, true, sd);
        dogradient(s, g, -0.5 / static_cast<double>(sd));
      }
    }
    if (i <= last) {
      t.q.limited = q;
      t.q.haslimited = true;
    }
  }
  t.q.q = q;
  t.weights = weights;
  return t;
}

LineModel linepass(RunState& s, ModelTable& table, const support::Bounded<double>& v,
                   DataRange range) {
  double a = 0.0;
  double b = 0.0;
  for (int32_t i = range.first; i < range.last; ++i) {
    extractequ(s, table, i, 0, 3);
    if (s.currentreject != 0) continue;
    double d;
    jacobyvec(s, table, v, d);
    const double r = s.resi[i];
    if (!s.currentqislinear) {
      a += d * d * s.currentwg;
      b += s.currentwg * d * r;
    } else {
      b += -0.5 * d / static_cast<double>(s.aastddev[i]);
    }
  }
  return {a, b};
}

StartTotals startpass(support::Console& console, RunState& s, ModelTable& table, int32_t mode,
                      Preconditioner& information, WeightTotals weights, DataRange range) {
  StartTotals t;
  for (int32_t i = range.first; i < range.last; ++i) {
    extractequ(s, table, i, 1, 1);
    meqq(console, s, table, weights, 1, mode, i);
    if (s.currentreject != 0) continue;
    double& q = i <= s.data1dim ? t.q.main : t.q.aux;
    addq(q, s.currentres, s.currentwg, s.currentqislinear, s.aastddev[i]);
    if (!s.currentqislinear) information.accumulate(table, i);
  }
  t.weights = weights;
  return t;
}

ReportTotals reportpass(support::Console& console, RunState& s, ModelTable& table,
                        WeightTotals weights, DataRange range) {
  ReportTotals t;
  double q = 0.0;
  for (int32_t i = range.first; i < range.last; ++i) {
    extractequ(s, table, i, 1, 3);
    meqq(console, s, table, weights, 0, 3, i);
    if (s.currentreject == 0) addq(q, s.currentres, s.currentwg, s.currentqislinear, s.aastddev[i]);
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
                      ModelTable& table) {
  if (s.subexpressions) mefitjaco(console, history, s, table, 0);
  const QTotals q = qpass(s, table, DataRange::all(s));
  s.limitedq = q.limited;
  s.qmain = q.main;
  s.qlast = q.total();
}

}  // namespace tulm::fit
