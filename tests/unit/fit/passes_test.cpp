// The passes over ranges of data values: a pass split into consecutive ranges, with the totals of
// the ranges combined in order, gives the totals of the whole pass (the same counts, maxima and
// limited-Q position, the sums to rounding), and one range from 1 gives its bits; each range
// evaluates its values in a workspace of its own.
#include "fit/passes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fit_fixture.h"

namespace tulm::fit {
namespace {

using model::RunState;
using testing::FitModel;

constexpr int32_t kMain = 9;
constexpr int32_t kAux = 3;
constexpr int32_t kFree = 4;

// Data value i: ff(a) * ff(b) + ff(c), with a, b, c cycling over the four free elements; one
// value absent, one excluded by its error model, some of them outliers on either side. The
// auxiliary values pull nothing (error model -12 as the main ones).
struct Problem {
  FitModel m{kMain, kAux, 0, kFree, kFree + 1, kFree};
  Problem() {
    std::vector<int32_t> words;
    for (int32_t i = 1; i <= kMain + kAux; ++i) {
      const int32_t a = i % kFree + 1;
      const int32_t b = (i + 1) % kFree + 1;
      const int32_t c = (i + 2) % kFree + 1;
      for (int32_t w : {1, i, 2, 2, 1, a, b, c}) words.push_back(w);
    }
    m.build(words);
    setlims(m.s);
    const double f[kFree] = {0.5, 1.5, 2.0, 3.0};
    for (int32_t k = 1; k <= kFree; ++k) m.s.ff[k] = f[k - 1];
    for (int32_t i = 1; i <= kMain + kAux; ++i) {
      m.s.aa[i] = static_cast<float>(2.0 + 0.37 * i);
      m.s.errormodels[i] = -12;
      m.s.stddevt[i] = 0.2f;
      m.s.stddevv[i] = 0.05f;
    }
    m.s.aa[4] = 40.0f;  // outliers, above and below
    m.s.aa[7] = -30.0f;
    m.s.stddevu[2] = -999.0f;  // absent
    m.s.errormodels[5] = -15;  // excluded
    m.s.lastqlimit = 6;
    meqqsetup(m.s, 1, 1);
  }
};

bool near(double a, double b) {
  return std::fabs(a - b) <= 1e-12 * (std::fabs(a) + std::fabs(b));
}

TEST(Passes, RangesCombinedInOrderGiveTheWholePass) {
  const int32_t n = kMain + kAux;
  for (int32_t split = 1; split <= n + 1; ++split) {
    SCOPED_TRACE("split before data value " + std::to_string(split));
    Problem whole;
    Problem parts;
    RunState& s = whole.m.s;
    RunState& t = parts.m.s;
    const DataRange all = DataRange::all(s);
    const DataRange first{1, split};
    const DataRange second{split, n + 1};
    EquationWork other;
    other.allocate(parts.m.console, t);

    // New weights, Q and the gradient, outliers counted.
    support::Bounded<double> g(1, kFree, 0.0), h(1, kFree, 0.0);
    const ReweightTotals a = reweightpass(whole.m.console, s, whole.m.table, whole.m.work, g, 2,
                                          nullptr, WeightTotals::from(s), all);
    ReweightTotals b = reweightpass(parts.m.console, t, parts.m.table, parts.m.work, h, 2, nullptr,
                                    WeightTotals::from(t), first);
    const ReweightTotals c = reweightpass(parts.m.console, t, parts.m.table, other, h, 2, nullptr,
                                          WeightTotals::fresh(t), second);
    b.q.combine(c.q);
    b.weights.combine(c.weights);
    EXPECT_TRUE(near(b.q.q, a.q.q)) << b.q.q << " " << a.q.q;
    EXPECT_EQ(b.q.haslimited, a.q.haslimited);
    EXPECT_TRUE(near(b.q.limited, a.q.limited)) << b.q.limited << " " << a.q.limited;
    EXPECT_TRUE(near(b.weights.cumulsum, a.weights.cumulsum));
    EXPECT_TRUE(near(b.weights.cumulasum, a.weights.cumulasum));
    EXPECT_EQ(a.weights.outlierspos, 0);  // counted only with the weights in force
    for (int32_t k = 1; k <= kFree; ++k) EXPECT_TRUE(near(h[k], g[k])) << k;
    for (int32_t i = 1; i <= n; ++i) EXPECT_EQ(t.ee[i], s.ee[i]) << i;
    a.weights.store(s);
    b.weights.store(t);

    // Q with the weights in force.
    const QTotals qa = qpass(s, whole.m.table, whole.m.work, all);
    QTotals qb = qpass(t, parts.m.table, parts.m.work, first);
    qb.combine(qpass(t, parts.m.table, other, second));
    EXPECT_TRUE(near(qb.main, qa.main));
    EXPECT_TRUE(near(qb.aux, qa.aux));
    EXPECT_TRUE(qa.haslimited && qb.haslimited);
    EXPECT_TRUE(near(qb.limited, qa.limited)) << qb.limited << " " << qa.limited;

    // The gradient with the weights in force.
    g.fill(0.0);
    h.fill(0.0);
    const GradientTotals ga = gradientpass(s, whole.m.table, whole.m.work, g, all);
    GradientTotals gb = gradientpass(t, parts.m.table, parts.m.work, h, first);
    gb.combine(gradientpass(t, parts.m.table, other, h, second));
    EXPECT_TRUE(near(gb.q, ga.q));
    EXPECT_TRUE(near(gb.limited, ga.limited));
    for (int32_t k = 1; k <= kFree; ++k) EXPECT_TRUE(near(h[k], g[k])) << k;

    // The line model along a direction.
    for (int32_t k = 1; k <= kFree; ++k) s.ffstep[k] = t.ffstep[k] = 0.1 * k - 0.25;
    const LineModel la = linepass(s, whole.m.table, whole.m.work, s.ffstep, all);
    LineModel lb = linepass(t, parts.m.table, parts.m.work, t.ffstep, first);
    lb.combine(linepass(t, parts.m.table, other, t.ffstep, second));
    EXPECT_TRUE(near(lb.a, la.a));
    EXPECT_TRUE(near(lb.b, la.b));

    // The report pass counts the outliers of the main data.
    const ReportTotals ra =
        reportpass(whole.m.console, s, whole.m.table, whole.m.work, WeightTotals::from(s), all);
    ReportTotals rb =
        reportpass(parts.m.console, t, parts.m.table, parts.m.work, WeightTotals::from(t), first);
    const ReportTotals rc =
        reportpass(parts.m.console, t, parts.m.table, other, WeightTotals::fresh(t), second);
    rb.weights.combine(rc.weights);
    EXPECT_GT(ra.weights.outlierspos, 0);
    EXPECT_GT(ra.weights.outliersneg, 0);
    EXPECT_EQ(rb.weights.outlierspos, ra.weights.outlierspos);
    EXPECT_EQ(rb.weights.outliersneg, ra.weights.outliersneg);
    EXPECT_TRUE(near(rb.q + rc.q, ra.q));

    // One range from 1 is the whole pass, bit for bit.
    if (split == n + 1) {
      EXPECT_EQ(qb.main, qa.main);
      EXPECT_EQ(qb.limited, qa.limited);
      EXPECT_EQ(b.q.q, a.q.q);
      EXPECT_EQ(lb.a, la.a);
    }
  }
}

}  // namespace
}  // namespace tulm::fit
