// Per-element damping: how constr and unconstr change the damping factor, the C-G direction and
// the element's value, and which rule the adaptation after a step picks for each element key.
#include "solve/damping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fit/hot_layout.h"
#include "model/index_spaces.h"
#include "solve/minimiser.h"
#include "test_support.h"

namespace tulm::solve {
namespace {

class Damping : public ::testing::Test {
 protected:
  Damping() {
    model::allocme(sinks.console, s);
    w.allocate(sinks.console, s.numffr);
    s.ffslow.fill(1.0);
  }
  model::RunState s = model::spaces(1, 0, 0, 4, 5, 4);
  testsupport::Sinks sinks;
  Workspace w;
  StepFacts step;  // the packed-matrix form unless a test says otherwise
};

TEST_F(Damping, UnconstrLiftsVerySmallFactorsBeforeTheGain) {
  struct Case {
    double slow;       // damping factor before
    double slowAfter;  // expected after unconstr(k, 2, 1)
    double stepAfter;  // expected direction after, from 1
  };
  const Case cases[] = {
      {1e-9, 2e-7, std::sqrt(1e-9 * 1e7) / std::sqrt(2.0)},
      {1e-5, 1e-4, std::sqrt(1e-5 * 20000.0) / std::sqrt(2.0)},
      {0.001, 0.004, 0.7071135882831981 / std::sqrt(2.0)},
      {0.1, 0.2, 1.0 / std::sqrt(2.0)},
  };
  for (const Case& c : cases) {
    s.ffslow[1] = c.slow;
    w.ffstep0[1] = 1.0;
    unconstr(s, w, step, 1, 2.0f, 1.0f);
    EXPECT_DOUBLE_EQ(s.ffslow[1], c.slowAfter) << c.slow;
    EXPECT_DOUBLE_EQ(w.ffstep0[1], c.stepAfter) << c.slow;
  }
}

TEST_F(Damping, UnconstrStopsAtItsCapAndGainsMoreForALargeGradientShare) {
  s.ffslow[1] = 0.5;
  w.ffstep0[1] = 1.0;
  unconstr(s, w, step, 1, 2.0f, 0.8f);
  EXPECT_DOUBLE_EQ(s.ffslow[1], 0.5 * (static_cast<double>(0.8f) / 0.5));
  EXPECT_DOUBLE_EQ(w.ffstep0[1], 1.0 / std::sqrt(static_cast<double>(0.8f) / 0.5));

  // A gain below 1.1 counts as 1.1; with the matrix preconditioner an element carrying more than
  // a fifth of the largest share gets 0.15 more.
  step.matrix = true;
  step.cmax = 1.0;
  w.zgrad[2] = 0.5;  // 0.25 > 0.2
  w.zgrad[3] = 0.4;  // 0.16 <= 0.2
  s.ffslow[2] = s.ffslow[3] = 0.1;
  unconstr(s, w, step, 2, 1.0f, 1.0f);
  unconstr(s, w, step, 3, 1.0f, 1.0f);
  EXPECT_DOUBLE_EQ(s.ffslow[2], 0.1 * 1.25);
  EXPECT_DOUBLE_EQ(s.ffslow[3], 0.1 * 1.1);
}

TEST_F(Damping, PlainDiagonalScalesTheFactorOnly) {
  step.lineardiag = true;
  s.ffslow[1] = 1e-9;
  w.ffstep0[1] = 3.0;
  unconstr(s, w, step, 1, 5.0f, 1.0f);
  EXPECT_DOUBLE_EQ(s.ffslow[1], 5e-7);  // lifted to 1e-7, then the gain
  EXPECT_EQ(w.ffstep0[1], 3.0);
  s.ffslow[1] = 0.5;
  unconstr(s, w, step, 1, 5.0f, 1.0f);
  EXPECT_EQ(s.ffslow[1], 1.0);  // the cap

  // constr scales the direction by c2 itself; a tiny direction becomes 0.
  w.ffstep0[2] = 2.0;
  w.ffstep0[3] = 1e-12;
  constr(s, w, step, 2, 0.1f, 0.5f);
  constr(s, w, step, 3, 0.1f, 0.5f);
  EXPECT_EQ(w.ffstep0[2], 1.0);
  EXPECT_EQ(w.ffstep0[3], 0.0);
}

TEST_F(Damping, ConstrSlowsWithAFloorAndPutsTheElementBackOnItsLimits) {
  s.ffslow[1] = 1e-11;
  w.ffstep0[1] = 1.0;
  constr(s, w, step, 1, 0.02f, 0.25f);
  EXPECT_EQ(s.ffslow[1], 1e-12);
  EXPECT_DOUBLE_EQ(w.ffstep0[1], static_cast<double>(std::sqrt(0.25f)));

  // Key 0: below the lower limit, or moving down to within 1e-12 of it: onto the limit.
  s.fftype[2] = 0;
  s.fflow[2] = 1.0f;
  s.ff[2] = 0.5;
  constr(s, w, step, 2, 0.5f, 0.5f);
  EXPECT_EQ(s.ff[2], 1.0);
  s.ff[2] = 1.0 + 1e-13;
  s.ffstep[2] = -1.0;
  step.alpha = 2.0;
  constr(s, w, step, 2, 0.5f, 0.5f);
  EXPECT_EQ(s.ff[2], 1.0);
  // Key -1: also below the upper limit.
  s.fftype[3] = -1;
  s.fflow[3] = 0.0f;
  s.ffhigh[3] = 2.0f;
  s.ff[3] = 2.5;
  constr(s, w, step, 3, 0.5f, 0.5f);
  EXPECT_EQ(s.ff[3], 2.0);
  // A free element is never moved.
  s.ff[4] = -7.0;
  constr(s, w, step, 4, 0.5f, 0.5f);
  EXPECT_EQ(s.ff[4], -7.0);
}

// Which rule the adaptation picks, seen through the damping factor it leaves (from 1, the linear
// diagonal, so that unconstr multiplies by its gain up to its cap and constr by c1).
TEST_F(Damping, AdaptationPicksTheRuleOfTheMove) {
  step.lineardiag = true;
  step.alpha0 = 1.0;
  step.alpha = 1.0;
  step.g = 1.0;
  struct Case {
    const char* what;
    int32_t key;
    double ff0, dir, slow;
    float low, high;
    double expected;
  };
  const Case cases[] = {
      // Free: step b against size a = |ff0|.
      {"free, b > 3a", 1, 1.0, 3.5, 1.0, 0, 999.999f, 0.05},
      {"free, 1.3a < b <= 3a", 1, 1.0, -2.0, 1.0, 0, 999.999f, 0.25},
      {"free, 0.8a <= b <= 1.3a", 1, 1.0, 1.0, 0.5, 0, 999.999f, 0.5},
      {"free, b < 0.8a", 1, 1.0, 0.5, 0.25, 0, 999.999f, 0.5},
      {"free at zero", 1, 0.0, 5.0, 1.0, 0, 999.999f, 1.0},
      // Lower limit 0, element at 1 (dist 1), moving down by m.
      {"toward, m > 0.45", 0, 1.0, -0.5, 1.0, 0, 999.999f, 0.4},
      {"toward, 0.25 < m <= 0.45", 0, 1.0, -0.3, 1.0, 0, 999.999f, 0.8},
      {"toward, 0.02 < m <= 0.25", 0, 1.0, -0.1, 0.5, 0, 999.999f, 0.55},
      {"toward, 0.01 < m <= 0.02", 0, 1.0, -0.015, 0.5, 0, 999.999f, 0.65},
      {"toward, small m, small factor", 0, 1.0, -0.005, 0.0001, 0, 999.999f, 0.0005},
      {"toward, small m, middle factor", 0, 1.0, -0.005, 0.001, 0, 999.999f, 0.0016},
      {"toward, small m, large factor", 0, 1.0, -0.005, 0.1, 0, 999.999f, 0.13},
      {"toward, tiny m: small-move rule", 0, 1.0, -0.001, 0.1, 0, 999.999f, 0.5},
      // Moving away by d.
      {"away, tiny d: small-move rule", 0, 1.0, 0.005, 0.0001, 0, 999.999f, 0.0009},
      {"away, 0.01 <= d <= 0.02", 0, 1.0, 0.015, 0.1, 0, 999.999f, 0.4},
      {"away, 0.02 < d <= 0.05", 0, 1.0, 0.03, 0.1, 0, 999.999f, 0.3},
      {"away, 0.05 < d < 0.1", 0, 1.0, 0.07, 0.1, 0, 999.999f, 0.22},
      {"away, 0.1 <= d < 0.25", 0, 1.0, 0.2, 0.1, 0, 999.999f, 0.19},
      {"away, 0.25 <= d < 0.45", 0, 1.0, 0.3, 0.1, 0, 999.999f, 0.16},
      {"away, d >= 0.45", 0, 1.0, 0.6, 0.1, 0, 999.999f, 0.11},
      // Both limits, range 0..10: in the upper 30% and moving up, judged against the upper
      // limit (dist 1 from 9): a move of 0.5 is toward it.
      {"upper limit, moving up", -1, 9.0, 0.5, 1.0, 0, 10.0f, 0.4},
      // Below 30% of the range and moving up: judged against the lower limit, away from it.
      {"lower limit, moving up", -1, 2.0, 0.5, 0.1, 0, 10.0f, 0.16},
      // Moving down: against the upper limit only in the upper 30% (away from it there).
      {"upper limit, moving down", -1, 8.0, -0.5, 0.1, 0, 10.0f, 0.16},
      {"lower limit, moving down", -1, 6.0, -0.5, 0.1, 0, 10.0f, 0.11},
      {"locked", -5, 1.0, 5.0, 1.0, 0, 999.999f, 1.0},
  };
  for (const Case& c : cases) {
    s.fftype[1] = c.key;
    w.ff0[1] = c.ff0;
    s.ff[1] = c.ff0 + c.dir;
    s.ffstep[1] = c.dir;
    w.ffstep0[1] = 1.0;
    s.ffslow[1] = c.slow;
    s.fflow[1] = c.low;
    s.ffhigh[1] = c.high;
    s.ffcut[1] = 0;
    s.numffr = 1;
    EXPECT_FALSE(adaptdamping(sinks.console, s, w, step)) << c.what;
    EXPECT_NEAR(s.ffslow[1], c.expected, 1e-7 * c.expected) << c.what;
  }
}

TEST_F(Damping, ACutStepAlwaysSlowsAndIsReported) {
  step.lineardiag = true;
  step.alpha0 = 1.0;
  step.g = 1.0;
  s.numffr = 1;
  s.fftype[1] = 0;
  s.fflow[1] = 0.0f;
  w.ff0[1] = 1.0;
  s.ffcut[1] = 1;
  struct Case {
    const char* what;
    double dir, alpha;
    int32_t trials;
    double slow, expected;
  };
  const Case cases[] = {
      // The taken step passes the limit: by the trials, then by the factor.
      {"past the limit, 1 trial, factor >= 0.005", -2.0, 1.0, 1, 1.0, 0.1},
      {"past the limit, 5 trials", -2.0, 1.0, 5, 1.0, 0.1 * 0.1},
      {"past the limit, 8 trials", -2.0, 1.0, 8, 1.0, 0.02 * 0.1},
      {"past the limit, factor below 1e-5", -2.0, 1.0, 1, 1e-6, 1e-9},
      // The taken step stays inside: by where a fifth or half of the full step would end.
      {"a fifth of the step passes", -6.0, 0.1, 1, 1.0, 0.06},
      {"half of the step passes", -3.0, 0.1, 1, 1.0, 0.1},
      {"neither passes", -1.5, 0.1, 1, 1.0, 0.2},
  };
  for (const Case& c : cases) {
    s.ffstep[1] = c.dir;
    s.ff[1] = 0.5;
    s.ffslow[1] = c.slow;
    step.alpha = c.alpha;
    step.trials = c.trials;
    EXPECT_TRUE(adaptdamping(sinks.console, s, w, step)) << c.what;
    EXPECT_NEAR(s.ffslow[1], c.expected, 1e-6 * c.expected) << c.what;
  }
}

// Without the matrix preconditioner the adaptation takes four neighbouring elements at a time, in
// AVX2 lanes; an element alone takes the path element by element. Over elements of every key, cut
// and uncut, with motions, sizes and damping factors on and around the thresholds of the rules
// (and NaN, negative room, signed zeros), both give the same bits and the same flag, with damping
// changes acting linearly and by their root, on both instruction sets.
TEST(DampingLanes, FourAtATimeGiveTheBitsOfOneByOne) {
  constexpr int32_t n = 4003;  // not a multiple of four: the last ones one by one
  testsupport::Sinks sinks;
  model::RunState s = model::spaces(1, 0, 0, n, n + 1, n);
  model::allocme(sinks.console, s);
  Workspace w;
  w.allocate(sinks.console, s.numffr);
  StepFacts step;
  step.lineardiag = true;
  step.alpha0 = 0.75;
  step.alpha = 0.5;
  step.g = 1.25;
  step.trials = 5;
  uint64_t x = 2027;
  auto next = [&x](uint64_t below) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return (x >> 17) % below;
  };
  auto uniform = [&next] { return static_cast<double>(next(1u << 30)) * 0x1.0p-30; };
  const int32_t keys[] = {1, 0, 0, 0, -1, -1, -5, -6};
  // Shares of the room the step may take, at and beside each threshold of the rules.
  const double shares[] = {0.45, 0.25, 0.02, 0.01, 0.003, 0.05, 0.1, 3.0, 1.3, 0.8, 0.0};
  const double slows[] = {1e-7, 1e-12, 0.0005, 0.005, 0.0008, 0.01, 1.0, 5e-5};
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t key = keys[next(8)];
    s.fftype[k] = key;
    s.fflow[k] = next(4) == 0 ? -1.0f : 0.0f;
    s.ffhigh[k] = key == -1 ? 4.0f : 1e30f;
    const double v = next(5) == 0 ? 0.0 : 4.0 * uniform();
    w.ff0[k] = v;
    // A move of a chosen share of the room to a limit (or of the size of a free element),
    // exactly or a little beside it, either way.
    const double room = key == 1 ? std::fabs(v) : v - s.fflow[k];
    const double share = shares[next(11)] * (1.0 + (static_cast<double>(next(3)) - 1.0) * 1e-15);
    const double sign = next(2) == 0 ? -1.0 : 1.0;
    double dir = sign * share * room / (key == 1 ? step.alpha0 * step.g : step.alpha0);
    if (next(6) == 0) dir = 4.0 * uniform() - 2.0;
    if (next(50) == 0) dir = std::nan("");
    if (next(50) == 0) dir = -0.0;
    s.ffstep[k] = dir;
    // Below its lower limit, just above it, or where the step took it.
    const double low = s.fflow[k];
    const uint64_t at = next(4);
    s.ff[k] = at == 0 ? low - 1e-13 : at == 1 ? low + 5e-13 : v + step.alpha * dir;
    if (next(40) == 0) w.ff0[k] = s.fflow[k] - 0.5;  // below its limit: negative room
    w.ffstep0[k] = next(4) == 0 ? 1e-12 * uniform() : uniform() - 0.5;
    s.ffslow[k] = slows[next(8)] * (next(2) == 0 ? 1.0 : 1.0 + 1e-15);
    s.ffcut[k] = next(8) == 0 ? 1 : 0;
  }
  const model::RunState before = s;
  const Workspace wbefore = w;
  for (const int32_t form : {0, 1, 2, 3}) {
    const bool wide = form % 2 == 1;
    if (wide && !fit::widelanes()) continue;
    s = before;
    w = wbefore;
    step.wide = wide;
    step.lineardiag = form < 2;
    const bool slowed = adaptdamping(sinks.console, s, w, step);
    bool slowedalone = false;
    for (int32_t k = 1; k <= n; ++k) {
      model::RunState one = model::spaces(1, 0, 0, 1, 2, 1);
      model::allocme(sinks.console, one);
      Workspace wone;
      wone.allocate(sinks.console, 1);
      one.fftype[1] = before.fftype[k];
      one.ffcut[1] = before.ffcut[k];
      one.fflow[1] = before.fflow[k];
      one.ffhigh[1] = before.ffhigh[k];
      one.ffstep[1] = before.ffstep[k];
      one.ff[1] = before.ff[k];
      one.ffslow[1] = before.ffslow[k];
      wone.ff0[1] = wbefore.ff0[k];
      wone.ffstep0[1] = wbefore.ffstep0[k];
      slowedalone |= adaptdamping(sinks.console, one, wone, step);
      const double got[] = {s.ffslow[k], w.ffstep0[k], s.ff[k]};
      const double want[] = {one.ffslow[1], wone.ffstep0[1], one.ff[1]};
      ASSERT_EQ(0, std::memcmp(got, want, sizeof got))
          << "element " << k << " key " << before.fftype[k] << " form " << form;
    }
    EXPECT_EQ(slowed, slowedalone);
  }
}

// The trial points in AVX2 lanes against element by element: elements of every key whose
// longest step ends below, at, just beside or above their limits, with earlier cut marks, steps
// of length 0 and NaN; the same bits in every array the trial writes, and the same report.
TEST(DampingLanes, TrialPointsFourAtATimeGiveTheBitsOfOneByOne) {
  if (!fit::widelanes()) GTEST_SKIP() << "no AVX2 on this processor";
  constexpr int32_t n = 2001;
  testsupport::Sinks sinks;
  model::RunState s = model::spaces(1, 0, 0, n, n + 1, n);
  model::allocme(sinks.console, s);
  Workspace w;
  w.allocate(sinks.console, s.numffr);
  uint64_t x = 77;
  auto next = [&x](uint64_t below) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return (x >> 17) % below;
  };
  const int32_t keys[] = {1, 0, 0, -1, -1, -5, -6};
  const double alphamax = 1.5;
  for (int32_t k = 1; k <= n; ++k) {
    s.fftype[k] = keys[next(7)];
    s.fflow[k] = next(3) == 0 ? -0.5f : 0.0f;
    s.ffhigh[k] = 2.0f;
    // (Some start below their lower limit, so that a step of length 0 cuts them too.)
    w.ff0[k] = next(10) == 0 ? s.fflow[k] - 0.25 : 0.001 * static_cast<double>(next(2001));
    // Where the longest step ends: below the lower limit, on it, beside it, inside, on or above
    // the upper one.
    const double ends[] = {-1.0, s.fflow[k], s.fflow[k] - 1e-15, 1.0, 2.0, 2.0 + 1e-15, 3.0};
    s.ffstep[k] = (ends[next(7)] - w.ff0[k]) / alphamax;
    if (next(60) == 0) s.ffstep[k] = std::nan("");
    s.ff[k] = -9.0;
    s.ffcut[k] = static_cast<int32_t>(next(3));
    w.ffstep0[k] = 0.25;
    s.ffslow[k] = 0.5;
  }
  const model::RunState before = s;
  const Workspace wbefore = w;
  auto arrays = [&] {
    std::vector<double> v;
    for (int32_t k = 1; k <= n; ++k)
      v.insert(v.end(), {s.ff[k], w.ff0[k], s.ffstep[k], w.ffstep0[k], s.ffslow[k],
                         static_cast<double>(s.ffcut[k])});
    return v;
  };
  for (const double maxstep : {alphamax, 0.0}) {
    s = before;
    w = wbefore;
    const bool cutalone = trialpoint(sinks.console, s, w, 0.8, maxstep, 1, false);
    const std::vector<double> want = arrays();
    s = before;
    w = wbefore;
    const bool cut = trialpoint(sinks.console, s, w, 0.8, maxstep, 1, true);
    const std::vector<double> got = arrays();
    EXPECT_EQ(cut, cutalone);
    EXPECT_TRUE(cut);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(double))) << maxstep;
  }
}

// A model large enough for several chunks of elements: every key, cut and uncut steps, a spread
// of sizes and damping factors; the adaptation gives the same bits and the same flag on 1 to 4
// threads, for the packed-matrix form and for the plain diagonal (whose ranges go in lanes).
TEST(DampingThreads, TheAdaptationOfManyElementsDoesNotDependOnTheThreads) {
  constexpr int32_t n = 40001;
  struct Result {
    bool slowed;
    std::vector<double> slow, step0, ff;
  };
  for (const bool lineardiag : {false, true}) {
    auto run = [lineardiag](int32_t threads) {
      testsupport::Sinks sinks;
      model::RunState s = model::spaces(1, 0, 0, n, n + 1, n);
      model::allocme(sinks.console, s);
      Workspace w;
      w.allocate(sinks.console, s.numffr);
      StepFacts step;
      step.alpha0 = 0.7;
      step.alpha = 0.35;
      step.g = 0.5;
      step.trials = 4;
      step.lineardiag = lineardiag;
      const int32_t keys[] = {1, 0, -1, -5, -6};
      uint64_t x = 12345;
      auto uniform = [&x] {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(x >> 11) * 0x1.0p-53;
      };
      for (int32_t k = 1; k <= n; ++k) {
        s.fftype[k] = keys[static_cast<int32_t>(uniform() * 5.0)];
        s.fflow[k] = 0.0f;
        s.ffhigh[k] = 4.0f;
        w.ff0[k] = 4.0 * uniform();
        s.ffstep[k] = 4.0 * uniform() - 2.0;
        s.ff[k] = w.ff0[k] + step.alpha * s.ffstep[k];
        w.ffstep0[k] = uniform() - 0.5;
        s.ffslow[k] = std::pow(10.0, -6.0 * uniform());
        s.ffcut[k] = uniform() < 0.1 ? 1 : 0;
      }
      // The only cut element lies in the last chunk, so that the flag comes from there alone.
      for (int32_t k = 1; k < n - 10; ++k) s.ffcut[k] = 0;
      s.ffcut[n - 3] = 1;
      s.fftype[n - 3] = 0;
      Result r;
      r.slowed = adaptdamping(sinks.console, s, w, step, threads);
      for (int32_t k = 1; k <= n; ++k) {
        r.slow.push_back(s.ffslow[k]);
        r.step0.push_back(w.ffstep0[k]);
        r.ff.push_back(s.ff[k]);
      }
      return r;
    };
    const Result want = run(1);
    EXPECT_TRUE(want.slowed);
    for (int32_t threads : {2, 3, 4}) {
      const Result got = run(threads);
      EXPECT_EQ(got.slowed, want.slowed) << threads;
      EXPECT_EQ(0, std::memcmp(got.slow.data(), want.slow.data(), n * sizeof(double))) << threads;
      EXPECT_EQ(0, std::memcmp(got.step0.data(), want.step0.data(), n * sizeof(double))) << threads;
      EXPECT_EQ(0, std::memcmp(got.ff.data(), want.ff.data(), n * sizeof(double))) << threads;
    }
  }
}

TEST_F(Damping, CheckfflimitsAppliesKeysAndRefusesBadOnes) {
  s.numffr = 4;
  s.fftype[1] = 0;
  s.fflow[1] = 2.0f;
  s.ff[1] = 1.0;
  s.fftype[2] = -1;
  s.fflow[2] = 0.0f;
  s.ffhigh[2] = 1.0f;
  s.ff[2] = 3.0;
  s.fftype[3] = -6;
  s.ff[3] = 4.0;
  s.fftype[4] = -5;
  s.ff[4] = 5.0;
  checkfflimits(sinks.console, s);
  EXPECT_EQ(s.ff[1], 2.0);
  EXPECT_EQ(s.ff[2], 1.0);
  EXPECT_EQ(s.ff[3], 0.0);
  EXPECT_EQ(s.ffslow[3], 1e-12);
  EXPECT_EQ(s.ff[4], 5.0);
  EXPECT_EQ(s.ffslow[4], 1e-12);

  s.fftype[2] = 7;
  EXPECT_EQ(testsupport::endStatus([&] { checkfflimits(sinks.console, s); }), 1);
  EXPECT_NE(sinks.screen.str().find(" */ For Factor Key number        2\n"
                                    " *|     the following value was found:        7\n"),
            std::string::npos)
      << sinks.screen.str();
}

// The limits as std::max and std::min give them, bit for bit, four elements at a time too: a NaN
// stays, and so does the sign of a zero on a limit at zero.
TEST(DampingLanes, TheLimitsKeepANaNAndTheSignOfAZero) {
  testsupport::Sinks sinks;
  model::RunState s = model::spaces(1, 0, 0, 9, 10, 9);
  model::allocme(sinks.console, s);
  const double nan = std::nan("");
  struct Case {
    int32_t key;
    float low, high;
    double ff, want;
  };
  const Case cases[] = {
      // Four that a block leaves as they are but for the masked -0 (whose 0 compares equal).
      {0, 0.0f, 1.0f, -0.0, -0.0},
      {-6, 0.0f, 1.0f, -0.0, 0.0},
      {1, 0.0f, 1.0f, -7.0, -7.0},
      {-1, 0.0f, 1.0f, 0.5, 0.5},
      // NaNs among changes, and one left over.
      {0, 0.0f, 1.0f, nan, nan},
      {0, 0.0f, 1.0f, -1.0, 0.0},
      {-1, 0.0f, 1.0f, nan, nan},
      {-1, 0.0f, 1.0f, -0.0, -0.0},
      {-1, -1.0f, 0.0f, 2.0, 0.0},
  };
  for (int32_t k = 1; k <= 9; ++k) {
    const Case& c = cases[k - 1];
    s.fftype[k] = c.key;
    s.fflow[k] = c.low;
    s.ffhigh[k] = c.high;
    s.ff[k] = c.ff;
  }
  checkfflimits(sinks.console, s);
  for (int32_t k = 1; k <= 9; ++k) {
    const double got = s.ff[k];
    EXPECT_EQ(0, std::memcmp(&got, &cases[k - 1].want, sizeof got)) << k << " " << got;
  }
}

// The limits check of many elements on 1 to 4 threads: the same values and damping factors, and
// a refused element (contradictory limits, then an illegal key further on) ends the run with the
// message of the first one, whichever range holds it, after the elements before it were limited.
TEST(DampingThreads, TheLimitsCheckOfManyElementsDoesNotDependOnTheThreads) {
  constexpr int32_t n = 60000;
  struct Result {
    int status;
    std::string screen;
    std::vector<double> ff, slow;
  };
  auto run = [](int32_t threads, int32_t conflict, int32_t bad) {
    testsupport::Sinks sinks;
    model::RunState s = model::spaces(1, 0, 0, n, n + 1, n);
    model::allocme(sinks.console, s);
    const int32_t keys[] = {1, 0, -1, -5, -6};
    for (int32_t k = 1; k <= n; ++k) {
      s.fftype[k] = keys[(k * 7) % 5];
      s.fflow[k] = static_cast<float>(0.25 * (k % 3));
      s.ffhigh[k] = s.fflow[k] + 1.0f;
      s.ff[k] = 0.001 * (k % 2001) - 0.5;
      s.ffslow[k] = 0.5;
    }
    if (conflict > 0) {
      s.fftype[conflict] = -1;
      s.ffhigh[conflict] = s.fflow[conflict] - 1.0f;
    }
    if (bad > 0) s.fftype[bad] = 3;
    Result r;
    r.status = testsupport::endStatus([&] { checkfflimits(sinks.console, s, threads); });
    r.screen = sinks.screen.str();
    for (int32_t k = 1; k <= n; ++k) {
      r.ff.push_back(s.ff[k]);
      r.slow.push_back(s.ffslow[k]);
    }
    return r;
  };
  const Result want = run(1, 0, 0);
  EXPECT_EQ(want.status, -1);
  EXPECT_EQ(want.ff[0], 0.25);  // element 1: between 0.25 and 1.25
  EXPECT_EQ(want.ff[1], 0.0);   // element 2: masked
  EXPECT_EQ(want.slow[1], 1e-12);
  EXPECT_EQ(want.ff[2], 0.0);      // element 3: above 0
  EXPECT_EQ(want.slow[3], 1e-12);  // element 4: locked
  EXPECT_EQ(want.slow[4], 0.5);    // element 5: free
  for (int32_t threads = 2; threads <= 4; ++threads) {
    const Result got = run(threads, 0, 0);
    EXPECT_EQ(got.status, -1);
    EXPECT_EQ(0, std::memcmp(got.ff.data(), want.ff.data(), n * sizeof(double))) << threads;
    EXPECT_EQ(0, std::memcmp(got.slow.data(), want.slow.data(), n * sizeof(double))) << threads;
  }
  for (const int32_t conflict : {0, 45000}) {
    const Result first = run(1, conflict, 50000);
    EXPECT_EQ(first.status, 1);
    const std::string shown = conflict > 0
                                  ? "Lower limit in conflict with upper limit for factor    45000\n"
                                  : " */ For Factor Key number    50000\n";
    EXPECT_NE(first.screen.find(shown), std::string::npos) << first.screen;
    const int32_t refused = conflict > 0 ? conflict : 50000;
    for (int32_t threads = 2; threads <= 4; ++threads) {
      const Result got = run(threads, conflict, 50000);
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.screen, first.screen) << threads;
      EXPECT_EQ(0, std::memcmp(got.ff.data(), want.ff.data(), (refused - 1) * sizeof(double)))
          << threads;
      EXPECT_EQ(0, std::memcmp(got.slow.data(), want.slow.data(), (refused - 1) * sizeof(double)))
          << threads;
    }
  }
}

}  // namespace
}  // namespace tulm::solve
