#include "fit/error_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fit/fitted_values.h"
#include "fit_fixture.h"
#include "model/run_state.h"

namespace tulm::fit {
namespace {

using testing::boxed;
using testing::FitModel;
using testing::single;
using testing::withint;

// Data values 1..nmain main and nmain+1..nmain+naux auxiliary; the equation of data value i is
// the free factor element i alone, so its fitted value is ff(i).
struct Simple {
  FitModel m;
  Simple(int32_t nmain, int32_t naux, int32_t extra = 0)
      : m(nmain, naux, 0, nmain + naux + extra, nmain + naux + extra + 1, nmain + naux + extra) {
    std::vector<int32_t> words;
    for (int32_t i = 1; i <= nmain + naux; ++i)
      for (int32_t w : {1, i, 1, 1, i}) words.push_back(w);
    m.build(words);
    setlims(m.s);
  }
  // Sets the data value, the fitted value and the error model of data value i.
  void set(int32_t i, double x, double y, int32_t em, float c1, float c2 = 0.0f, float c3 = 0.0f) {
    m.s.aa[i] = static_cast<float>(x);
    m.s.ff[i] = y;
    m.s.errormodels[i] = em;
    m.s.stddevt[i] = c1;
    m.s.stddevu[i] = c2;
    m.s.stddevv[i] = c3;
  }
  void eval(int32_t i, int32_t newstddev) {
    m.extract(i, 1, newstddev);
    m.evaluate(1, newstddev, i);
  }
};

TEST(Meqq, StandardDeviationOfEachErrorModel) {
  struct Case {
    const char* what;
    int32_t em;
    float c1, c2, c3;
    double x, y;
    int32_t newstddev;
    double sd;
  } cases[] = {
      {"-12 from the data value", -12, 1.0f, 2.0f, 0.5f, 4.0, 3.0, 2, 7.0},
      {"-13 from the fitted value", -13, 1.0f, 2.0f, 0.5f, 4.0, 9.0, 2, 11.5},
      {"-13 at the start takes the larger magnitude", -13, 1.0f, 2.0f, 0.5f, 16.0, 9.0, 1, 17.0},
      {"-14 from the larger magnitude", -14, 1.0f, 2.0f, 0.5f, 16.0, 9.0, 2, 17.0},
      {"-14 with a negative fit", -14, 1.0f, 2.0f, 0.5f, 16.0, -25.0, 2, 23.5},
      {"-16 fitted above the data value", -16, 1.0f, 2.0f, 0.5f, 4.0, 9.0, 2, 11.5},
      {"-17 fitted below the data value", -17, 1.0f, 2.0f, 0.5f, 9.0, 4.0, 2, 11.5},
      {"-11 square root of the fit", -11, 2.0f, 0.0f, 0.0f, 1.0, 9.0, 2, 3.0},
      {"-11 at the start from the larger value", -11, 2.0f, 0.0f, 0.0f, 16.0, 9.0, 1, 4.0},
      {"-11 floor", -11, 0.0f, 0.0f, 0.0f, 1.0, -1.0, 2, 0.01},
      {"-10 with C1", -10, 3.0f, 0.0f, 2.0f, 2.0, 1.0, 2, std::sqrt(15.0)},
      {"-10 without C1", -10, 0.0f, 0.0f, 2.0f, 2.0, 1.0, 2, 2.0 * std::sqrt(1.5)},
      {"-10 without C1, zero fit", -10, 0.0f, 0.0f, 2.0f, 3.0, 0.0, 2, 2.0 * std::sqrt(9.0)},
      {"-10 without C1, all zero", -10, 0.0f, 0.0f, 2.0f, 0.0, 0.0, 2, 2.0 * std::sqrt(0.5)},
      {"-5 from the absolute terms", -5, 1.0f, 2.0f, 0.5f, 1.0, -4.0, 2, 7.0},
      {"factor element 6", 6, 1.0f, 2.0f, 0.5f, 1.0, 2.0, 2, 11.5},
  };
  for (const Case& c : cases) {
    Simple t(1, 0, 5);
    FitModel& m = t.m;
    t.set(1, c.x, c.y, c.em, c.c1, c.c2, c.c3);
    m.s.ff[6] = -9.0;
    t.eval(1, c.newstddev);
    ASSERT_FALSE(m.r.reject) << c.what;
    EXPECT_DOUBLE_EQ(m.s.aastddev[1], static_cast<float>(c.sd)) << c.what;
    const double inverse = 1.0 / c.sd;
    EXPECT_DOUBLE_EQ(m.s.ee[1], inverse * inverse) << c.what;
    EXPECT_EQ(m.r.wg, m.s.ee[1]) << c.what;
    EXPECT_EQ(m.r.res, c.x - c.y) << c.what;
    EXPECT_EQ(m.s.resi[1], c.x - c.y) << c.what;
    // The cancellation sums take y^2 w and T^2 w.
    EXPECT_DOUBLE_EQ(m.s.cumulsum, c.y * c.y * m.s.ee[1]) << c.what;
    EXPECT_DOUBLE_EQ(m.s.cumulasum, c.y * c.y * m.s.ee[1]) << c.what;
  }
}

TEST(Meqq, ValuesAreExcludedFromThePass) {
  struct Case {
    const char* what;
    int32_t i;  // 1 main, 2 auxiliary
    double x, y;
    int32_t em;
    float c2;
    int32_t bdlneg, newstddev;
    bool excluded;
  } cases[] = {
      {"absent main value", 1, 4.0, 3.0, -12, -999.0f, 0, 1, true},
      {"missing main value", 1, -8e17, 3.0, -12, 0.0f, 0, 2, true},
      {"code -15", 2, 4.0, 3.0, -15, 0.0f, 0, 2, true},
      {"-16 fitted below", 1, 4.0, 3.0, -16, 0.0f, 0, 2, true},
      {"-16 fitted above", 1, 4.0, 5.0, -16, 0.0f, 0, 2, false},
      {"-17 fitted above", 1, 4.0, 5.0, -17, 0.0f, 0, 2, true},
      {"-17 fitted below", 1, 4.0, 3.0, -17, 0.0f, 0, 2, false},
      {"below detection limit, fitted below", 1, -5.0, 3.0, -12, 0.0f, 1, 2, true},
      {"below detection limit, fitted above", 1, -5.0, 7.0, -12, 0.0f, 1, 2, false},
      {"-16 on an auxiliary value is not one-sided here", 2, 4.0, 3.0, -16, 0.0f, 0, 2, false},
  };
  for (const Case& c : cases) {
    Simple t(1, 1);
    FitModel& m = t.m;
    t.set(c.i, c.x, c.y, c.em, 1.0f, c.c2);
    m.s.bdlneg = c.bdlneg;
    m.s.ee[c.i] = 0.5;
    m.s.aastddev[c.i] = 3.0f;
    t.eval(c.i, c.newstddev);
    EXPECT_EQ(m.r.reject, c.excluded) << c.what;
    if (c.excluded) {
      EXPECT_EQ(m.s.ee[c.i], 0.0) << c.what;
      EXPECT_EQ(m.s.aastddev[c.i], 1.0f) << c.what;
      EXPECT_EQ(m.s.resi[c.i], 0.0) << c.what;
    } else {
      EXPECT_GT(m.s.ee[c.i], 0.0) << c.what;
    }
  }
  // The detection limit turns the data value into its magnitude.
  Simple t(1, 0);
  t.set(1, -5.0, 7.0, -12, 1.0f, 0.0f, 1.0f);
  t.m.s.bdlneg = 1;
  t.eval(1, 2);
  EXPECT_EQ(t.m.s.resi[1], -2.0);
  EXPECT_EQ(t.m.s.aastddev[1], 6.0f);
}

TEST(Meqq, EvaluationWithTheWeightInForceCountsOutliers) {
  Simple t(3, 1);
  FitModel& m = t.m;
  meqqsetup(m.s, 0, 1);
  m.s.outliercountpos = 5;
  meqqsetup(m.s, 0, 1);
  EXPECT_EQ(m.s.outliercountpos, 0);
  const double residuals[] = {9.0, -9.0, 5.0, 20.0};
  for (int32_t i = 1; i <= 4; ++i) {
    t.set(i, residuals[i - 1], 0.0, -12, 1.0f);
    m.s.ee[i] = 0.25;
    m.s.aastddev[i] = 2.0f;
    t.eval(i, 3);
    EXPECT_EQ(m.r.wg, 0.25);
    EXPECT_EQ(m.s.resi[i], residuals[i - 1]);
    EXPECT_EQ(m.s.aastddev[i], 2.0f);  // kept
  }
  // Limit 4 std-devs of 2: +9 and -9 are outliers, +5 is not; auxiliary values are not counted.
  EXPECT_EQ(m.s.outliercountpos, 1);
  EXPECT_EQ(m.s.outliercountneg, 1);

  // Absent values and values without weight are skipped, keeping their state.
  m.s.stddevu[1] = -999.0f;
  m.s.ee[2] = 0.0;
  for (int32_t i : {1, 2}) {
    m.e.reject = false;
    m.evaluate(0, 3, i);
    EXPECT_TRUE(m.r.reject);
  }
  EXPECT_EQ(m.s.ee[1], 0.25);
}

TEST(Meqq, RobustModeDampingAndUndersamplingShapeTheWeight) {
  // Robust: outlier distance 4 for positive residuals, 2 for negative ones, std-dev 1.
  {
    Simple t(3, 0);
    FitModel& m = t.m;
    meqqsetup(m.s, 1, 0);
    m.s.robustnega[2] = 2.0f;
    const double residual[] = {8.0, -8.0, 3.0};
    const double weight[] = {0.5, 0.25, 1.0};
    for (int32_t i = 1; i <= 3; ++i) {
      t.set(i, residual[i - 1], 0.0, -12, 1.0f);
      t.eval(i, 2);
      EXPECT_EQ(m.s.ee[i], weight[i - 1]) << i;
      EXPECT_EQ(m.r.wg, weight[i - 1]) << i;
    }
  }
  // Damping of weight changes: rewgrate 0.5 with the old weight 1 and the new weight 0.25.
  {
    Simple t(2, 0);
    FitModel& m = t.m;
    m.s.reweightf1 = 0.5f;
    m.s.reweightf2 = 0.5f;
    for (int32_t i = 1; i <= 2; ++i) {
      t.set(i, 1.0, 1.0, -12, 2.0f);
      m.s.ee[i] = 1.0;
    }
    t.eval(1, 2);
    EXPECT_EQ(m.s.ee[1], 0.5 * 1.0 + std::sqrt(0.25) * 0.5);
    t.eval(2, 1);  // weights at the start of a task are not damped
    EXPECT_EQ(m.s.ee[2], 0.25);
  }
  // Undersampling by 3: of the values 1..7 whose y*r lies in the band only 7 has
  // (11i mod 29) + (7i mod 23) + (13i mod 47) divisible by 3 (66); it keeps 3 times its weight.
  // Value 8 lies outside the band and keeps its plain weight.
  {
    Simple t(8, 0);
    FitModel& m = t.m;
    m.s.undersampleind = 3;
    m.s.undersamplemode = 0;
    for (int32_t i = 1; i <= 7; ++i) t.set(i, 1.1, 1.0, -12, 1.0f);
    t.set(8, 3.0, 1.0, -12, 1.0f);
    for (int32_t i = 1; i <= 8; ++i) {
      t.eval(i, 2);
      const bool kept = i >= 7;
      EXPECT_EQ(m.r.reject, !(kept)) << i;
      EXPECT_EQ(m.s.ee[i], i == 7 ? 3.0 : kept ? 1.0 : 0.0) << i;
    }
    // In mode 1 the band applies to y*r/s^2: with s = 0.1 the value 7 leaves it.
    m.s.undersamplemode = 1;
    t.set(7, 1.1, 1.0, -12, 0.1f);
    t.eval(7, 2);
    EXPECT_FALSE(m.r.reject);
    EXPECT_DOUBLE_EQ(m.s.ee[7], 1.0 / (double(0.1f) * double(0.1f)));
  }
}

TEST(Meqq, LinearFrozenAndOneSidedAuxiliaryWeights) {
  Simple t(2, 4);
  FitModel& m = t.m;
  meqqsetup(m.s, 1, 0);
  // -9: the weight is set without robust down-weighting; the sums still grow.
  t.set(1, 40.0, 3.0, -9, 1.0f, 0.0f, 0.0f);
  t.eval(1, 2);
  EXPECT_EQ(m.s.ee[1], 1.0);
  EXPECT_EQ(m.s.cumulsum, 9.0);
  // -18: the weight in force stays.
  t.set(2, 5.0, 2.0, -18, 1.0f);
  m.s.ee[2] = 0.3;
  t.eval(2, 2);
  EXPECT_EQ(m.r.wg, 0.3);
  EXPECT_EQ(m.s.ee[2], 0.3);
  EXPECT_EQ(m.s.cumulsum, 9.0 + 4.0 * 0.3);
  // Auxiliary -16 with nominal weight 1 and k = 3: active when the fit lies at or above x.
  struct Case {
    int32_t em;
    double x, y, old, weight;
  } cases[] = {
      {-16, 1.0, 2.0, 0.01, 3.0 * 0.01 + 0.01},  // active, regrowing
      {-16, 1.0, 2.0, 0.5, 1.0},                 // active, capped at the nominal weight
      {-16, 2.0, 1.0, 0.01, 0.01 / 3.0},         // inactive, fading
      {-16, 2.0, 1.0, 0.001, 0.0},               // inactive, below a hundredth: off
      {-17, 2.0, 1.0, 0.01, 0.04},               // -17 is active below x
      {-17, 1.0, 2.0, 0.01, 0.01 / 3.0},
  };
  for (const Case& c : cases) {
    t.set(3, c.x, c.y, c.em, 1.0f);
    m.s.ee[3] = c.old;
    t.eval(3, 2);
    EXPECT_DOUBLE_EQ(m.s.ee[3], c.weight) << c.em << " " << c.old;
    EXPECT_EQ(m.r.wg, m.s.ee[3]);
  }
  // With rewgrate below 0.9 the factor is 2.
  m.s.reweightf1 = 0.5f;
  t.set(3, 1.0, 2.0, -16, 1.0f);
  m.s.ee[3] = 0.01;
  t.eval(3, 2);
  EXPECT_DOUBLE_EQ(m.s.ee[3], 0.03);
  // Other auxiliary values take the nominal weight without robust weighting.
  t.set(4, 100.0, 0.0, -12, 2.0f);
  t.eval(4, 2);
  EXPECT_EQ(m.s.ee[4], 0.25);
}

TEST(Meqq, InvalidCodesAndCallsEndTheRun) {
  struct Case {
    const char* what;
    int32_t em;
    int32_t dojaco, newstddev;
    int status;
    std::string log;
  } cases[] = {
      {"code 0", 0, 1, 2, 1,
       boxed({withint("*/ For equation number", 1),
              withint("*\\ encountered an invalid ErrorModel value EM =", 0)})},
      {"code in the gap of factor indices", 3, 1, 2, 1,
       boxed({withint("*/ For equation number", 1),
              withint("*\\ encountered an invalid ErrorModel value EM =", 3)})},
      {"obsolete -6", -6, 1, 2, 1,
       boxed({"* ErrorModel codes -6 and -9 are obsolete, use -12 instead!"})},
      {"newstddev 4", -12, 1, 4, 2, single(withint("Bad value for newstddev:", 4), true)},
      {"reweighting without the row", -12, 0, 1, 2, single("newstddev<3 without dojaco", true)},
  };
  for (const Case& c : cases) {
    // Free elements 1..2, a gap at 3, SE element 4 (defined, unused).
    FitModel m(1, 0, 0, 2, 4, 4);
    m.build({1, 1, 1, 1, 1, 7, 4, 1, 1, 2});
    m.s.errormodels[1] = c.em;
    m.s.stddevt[1] = 1.0f;
    m.extract(1, 1, 2);
    EXPECT_EQ(m.ends([&] { m.evaluate(c.dojaco, c.newstddev, 1); }), c.status) << c.what;
    EXPECT_EQ(m.log.str(), c.log) << c.what;
  }
  // A standard deviation below 1e-12 is described and ends the run.
  struct Small {
    float c1;
    std::string kind, sd;
    bool hint;
  } smalls[] = {
      {0.0f, "zero:", "    0.0000000E+00", false},
      {-1.0f, "negative:", "   -0.1000000E+01", false},
      {1e-13f, "too close to zero:", "    0.1000000E-12", true},
  };
  for (const Small& c : smalls) {
    Simple t(1, 0);
    t.set(1, 4.0, 3.0, -12, c.c1);
    EXPECT_EQ(t.m.ends([&] { t.eval(1, 2); }), 1);
    std::string c1 = c.sd;
    std::string expected =
        " FATAL ERROR: For the data point whose index value =       1\n"
        "       the computed std-dev value was " +
        c.kind + "\n" + c.sd + "\n" +
        " The std-dev C1, C2, and C3 coeffs for this point whose EM is     -12\n" + c1 +
        "   0.0000000E+00   0.0000000E+00\n"
        " The data value, fitted value, and sum of absolute factor contributions\n"
        "    0.4000000E+01   0.3000000E+01   0.3000000E+01\n";
    if (c.hint)
      expected +=
          " If this small std-dev was intentional, then you need to scale up both\n"
          " the data values and their std-dev in order to avoid the error situation.\n";
    expected += " Run is ended now because of this error!\n";
    EXPECT_EQ(t.m.log.str(), expected) << c.kind;
  }
}

TEST(Meqq, PullingEquationsMoveTheirTarget) {
  // Auxiliary value 2 pulls down (-21) with dQ 4 (q0 = 2) and the expected change 2.
  Simple t(1, 1);
  FitModel& m = t.m;
  t.set(2, 0.0, 10.0, -21, 0.0f);
  m.s.aux1[2] = 4.0;
  m.s.aux3[2] = 2.0;
  m.s.itecnt = 0;
  t.eval(2, 1);
  // Start 10, first target 8; halved to 9 in the same pass (q = 0).
  EXPECT_EQ(m.s.aux2[2], 10.0);
  EXPECT_EQ(m.s.aa[2], 9.0f);
  EXPECT_EQ(m.s.stddevt[2], 0.5f);
  EXPECT_EQ(m.s.aastddev[2], 0.5f);
  EXPECT_EQ(m.s.ee[2], 4.0);
  EXPECT_EQ(m.s.resi[2], -1.0);

  // Later passes: the band of q = |y - 10| / max(|x - 10|, 0.2) decides the move.
  m.s.itecnt = 3;
  m.s.stddevu[2] = 0.1f;  // consistency threshold
  struct Case {
    double y;
    float x, c1;
    int32_t badnorm;
  } cases[] = {
      {9.5, 9.0f, 0.5f, 0},      // q = 0.5: stays
      {9.05, 7.15f, 1.425f, 1},  // q = 0.95: pushed further
      {9.3, 8.6f, 0.7f, 1},      // between: one more step of the same size
      {10.5, 9.5f, 0.25f, 1},    // the fit went the wrong way: halved toward the start
  };
  for (const Case& c : cases) {
    m.s.aa[2] = 9.0f;
    m.s.stddevt[2] = 0.5f;
    m.s.ff[2] = c.y;
    m.s.badnormcount = 0;
    t.eval(2, 2);
    EXPECT_FLOAT_EQ(m.s.aa[2], c.x) << c.y;
    EXPECT_FLOAT_EQ(m.s.stddevt[2], c.c1) << c.y;
    EXPECT_EQ(m.s.badnormcount, c.badnorm) << c.y;
  }

  // -20 mirrors it: start 10, first target 12, halved to 11.
  Simple up(1, 1);
  up.set(2, 0.0, 10.0, -20, 0.0f);
  up.m.s.aux1[2] = 4.0;
  up.m.s.aux3[2] = 2.0;
  up.eval(2, 1);
  EXPECT_EQ(up.m.s.aa[2], 11.0f);
  EXPECT_EQ(up.m.s.stddevt[2], 0.5f);

  // -22 toward the target 20 from 10: the first target is 20 with C1 = 10/2; short of it with
  // q = 0, the value is halved to 15 and C1 = 5/2.
  Simple to(1, 1);
  to.set(2, 0.0, 10.0, -22, 0.0f);
  to.m.s.aux1[2] = 4.0;
  to.m.s.aux3[2] = -2.0;
  to.m.s.aux4[2] = 20.0;
  to.eval(2, 1);
  EXPECT_EQ(to.m.s.aux3[2], 2.0);
  EXPECT_EQ(to.m.s.aa[2], 15.0f);
  EXPECT_EQ(to.m.s.stddevt[2], 2.5f);
  // A target within 0.05 D of the start counts as reached: C1 = 0.1 D / q0 and x moves by half
  // the distance to the target.
  Simple near(1, 1);
  near.set(2, 0.0, 10.0, -22, 0.0f);
  near.m.s.aux1[2] = 4.0;
  near.m.s.aux3[2] = 2.0;
  near.m.s.aux4[2] = 10.05;
  near.eval(2, 1);
  EXPECT_FLOAT_EQ(near.m.s.stddevt[2], 0.1f);
  EXPECT_FLOAT_EQ(near.m.s.aa[2], static_cast<float>(10.05 + 0.5 * 0.05));
}

TEST(Meqq, PullingErrorsEndTheRun) {
  Simple t(1, 1);
  t.set(2, 0.0, 10.0, -21, 0.0f);
  t.m.s.aux1[2] = 0.00005;
  t.m.s.aux3[2] = 2.0;
  EXPECT_EQ(t.m.ends([&] { t.eval(2, 1); }), 1);
  EXPECT_EQ(t.m.log.str(), single(withint("Allowed Q increase dQ is too small in aux equ # ", 2)));

  Simple z(1, 1);
  z.set(2, 0.0, 10.0, -20, 0.0f);
  z.m.s.aux1[2] = 4.0;
  EXPECT_EQ(z.m.ends([&] { z.eval(2, 1); }), 1);
  EXPECT_EQ(
      z.m.log.str(),
      boxed({withint("*/ For automatic pulling aux equation # ", 2), "*| expected change is = 0",
             withint("*\\ or target is on wrong side of initial value. EM=", -20)}));

  Simple main(1, 0);
  main.set(1, 0.0, 10.0, -21, 1.0f);
  EXPECT_EQ(main.m.ends([&] { main.eval(1, 1); }), 1);
}

TEST(Meqq, TargetEquationApproachesItsTarget) {
  // Four main values (sqrt 2), target equations at 5 and 6 with the target 100.
  Simple t(4, 2);
  FitModel& m = t.m;
  m.s.sysparam[7] = 23.0;  // the listing
  m.s.itecnt = 0;
  m.s.repeat = 1;
  for (int32_t i : {5, 6}) {
    m.s.aux4[i] = 100.0;
    t.set(i, 0.0, 40.0, -23, 0.0f);
  }
  // Far below half the target: x = aux2 + T = 103, C1 = min(0.5 * 2, 25).
  t.eval(5, 1);
  EXPECT_EQ(m.s.aux1[5], 40.0);
  EXPECT_EQ(m.s.aux2[5], 3.0);
  EXPECT_EQ(m.s.aux3[5], 3.0);
  EXPECT_EQ(m.s.aa[5], 103.0f);
  EXPECT_EQ(m.s.stddevt[5], 1.0f);
  EXPECT_EQ(m.s.aastddev[5], 1.0f);
  EXPECT_EQ(m.log.str(), "");
  // Near the target the prediction 95 moves x by 5 * sysparam(1); both moves are listed once
  // per iteration.
  m.s.ff[5] = 95.0;
  m.s.ff[6] = 95.0;
  t.eval(5, 1);
  t.eval(6, 1);
  EXPECT_FLOAT_EQ(m.s.aa[5], static_cast<float>(100.0 + 5.0 * double(0.45f)));
  EXPECT_EQ(m.s.stddevt[5], 2.0f);
  const std::string header = "         aaw,     rx,    target,  aaval(old)--(new),  aux1(indd)\n";
  EXPECT_EQ(m.log.str(), header +
                             "     1     95.0     95.0    100.0    100.0    102.2     95.0\n"
                             "     2     95.0     95.0    100.0    100.0    102.2     95.0\n");
  // Next iteration: x = 104.5 is more than aux2 = 3 from the target: C1 shrinks by 0.707107
  // and x moves halfway back.
  m.s.itecnt = 1;
  m.log.str("");
  t.eval(5, 2);
  EXPECT_FLOAT_EQ(m.s.stddevt[5], static_cast<float>(0.707107 * 2.0));
  EXPECT_FLOAT_EQ(m.s.aa[5], static_cast<float>(100.0 + 0.5 * (102.25 + 5.0 * 0.45 - 100.0)));
  EXPECT_EQ(m.log.str(), header + "     1     95.0     95.0    100.0    102.2    104.5     95.0\n");

  m.s.aux4[6] = 0.0;
  EXPECT_EQ(m.ends([&] { t.eval(6, 2); }), 1);
  EXPECT_NE(m.log.str().find(" In equation with EM=-23, target (.aux4) is not positive\n"),
            std::string::npos);
}

// Unimodality and monotonicity: auxiliary value 2 with the equation ff(a) - ff(b).
struct Profile {
  FitModel m{1, 1, 0, 10, 11, 10};
  Profile(int32_t a, int32_t b) {
    m.build({1, 1, 1, 1, 1, 1, 2, 2, 1, -1, a, b});
    setlims(m.s);
    m.s.stddevt[2] = 0.1f;
    m.s.aastddev[2] = 1.0f;
    m.s.aa[2] = 0.25f;  // the target of the previous pass
    m.s.itecnt = 5;
  }
  void eval(int32_t em, double fa, double fb, int32_t a, int32_t b) {
    m.s.errormodels[2] = em;
    m.s.ff[a] = fa;
    m.s.ff[b] = fb;
    m.extract(2, 1, 2);
    m.evaluate(1, 2, 2);
  }
};

TEST(Meqq, MonotonicityAndUnimodalityBands) {
  // Profile -150 (rising only) with its previous maximum 10 at element 5: C1 = 0.1 gives the
  // scale 1 and D = 10 * 0.05.
  const double d = 10.0 * double(0.05f);
  const double damp = double(0.4f);
  struct Case {
    int32_t em, a, b;
    double fa, fb;  // y = fa - fb
    double sd, x, r;
  } cases[] = {
      {-150, 3, 2, 1.0, 2.0, std::max(0.001, 1.0 * damp + d), -1.0, 0.0},  // satisfied
      {-150, 3, 2, 1.1, 1.0, 0.7 * d, 0.0, -0.1},                          // small violation
      {-150, 3, 2, 1.4, 1.0, 0.5 * d, 0.0, -0.4},
      {-150, 3, 2, 2.0, 1.0, 0.6 * d, 0.0, -1.0},
      {-150, 3, 2, 3.0, 1.0, 0.4 * d, 0.0, -2.0},
      {-250, 7, 6, 1.0, 1.1, 0.7 * d, 0.0, 0.1},  // falling, right side
      {-250, 7, 6, 1.5, 1.0, std::max(0.001, 0.5 * damp + d), 0.5, 0.0},
      {-50, 3, 2, 1.1, 1.0, 0.7 * d, 0.0, -0.1},  // unimodal, left side
      {-50, 7, 6, 1.0, 1.1, 0.7 * d, 0.0, 0.1},   // unimodal, right side
  };
  for (const Case& c : cases) {
    Profile p(c.a, c.b);
    FitModel& m = p.m;
    const int32_t g = c.em + 300;
    m.s.unimodmxval1[g] = 10.0f;
    m.s.unimodmxloc1[g] = 5;
    p.eval(c.em, c.fa, c.fb, c.a, c.b);
    EXPECT_FLOAT_EQ(m.s.aastddev[2], static_cast<float>(c.sd)) << c.em << " " << c.fa;
    EXPECT_NEAR(m.s.ee[2] * c.sd * c.sd, 1.0, 1e-6) << c.em << " " << c.fa;
    EXPECT_FLOAT_EQ(m.s.aa[2], static_cast<float>(c.x)) << c.em << " " << c.fa;
    EXPECT_NEAR(m.s.resi[2], c.r, 1e-15) << c.em << " " << c.fa;
    // The residual of this pass is taken against the previous target.
    EXPECT_EQ(m.r.res, 0.25 - (c.fa - c.fb)) << c.em << " " << c.fa;
    // The largest value of this pass and its element are remembered.
    EXPECT_FLOAT_EQ(m.s.unimodmxval2[g], static_cast<float>(std::max(c.fa, c.fb)));
    EXPECT_EQ(m.s.unimodmxloc2[g], c.fa > c.fb ? c.a : c.b);
  }
}

TEST(Meqq, ProfileEquationsWithoutRuleAreNeutralised) {
  struct Case {
    int32_t em, a, b, loc;
  } cases[] = {
      {-50, 7, 3, 5},   // references on both sides of the maximum
      {-50, 5, 3, 5},   // one at the maximum
      {-150, 7, 6, 5},  // rising only, but right of the maximum
      {-250, 3, 2, 5},  // falling only, but left of it
  };
  for (const Case& c : cases) {
    Profile p(c.a, c.b);
    p.m.s.unimodmxval1[c.em + 300] = 10.0f;
    p.m.s.unimodmxloc1[c.em + 300] = c.loc;
    p.eval(c.em, 2.0, 1.0, c.a, c.b);
    EXPECT_EQ(p.m.s.aastddev[2], 1e10f) << c.em;
    EXPECT_EQ(p.m.s.ee[2], 0.0) << c.em;
    EXPECT_EQ(p.m.s.resi[2], 0.0) << c.em;
    EXPECT_DOUBLE_EQ(p.m.r.wg, 1e-20) << c.em;
    EXPECT_EQ(p.m.r.res, 0.25 - 1.0) << c.em;
    EXPECT_EQ(p.m.s.aa[2], 0.0f) << c.em;
  }
  // Without a previous maximum: std-dev 100 C1, target 0.
  Profile p(3, 2);
  p.eval(-50, 2.0, 1.0, 3, 2);
  EXPECT_FLOAT_EQ(p.m.s.aastddev[2], 10.0f);
  EXPECT_NEAR(p.m.s.ee[2], 0.01, 1e-9);
  EXPECT_EQ(p.m.s.resi[2], -1.0);
  // ... whose residual does not count in the first iterations.
  p.m.s.itecnt = 2;
  p.eval(-50, 2.0, 1.0, 3, 2);
  EXPECT_EQ(p.m.r.res, 0.0);
  EXPECT_EQ(p.m.s.resi[2], -1.0);
  // C1 = 0 leaves no std-dev.
  p.m.s.stddevt[2] = 0.0f;
  EXPECT_EQ(p.m.ends([&] { p.eval(-50, 2.0, 1.0, 3, 2); }), 1);
  EXPECT_NE(p.m.log.str().find(withint(" unimod std-dev = 0.0 in equation, indd", 2)),
            std::string::npos);
}

TEST(Meqq, UnimodalityOfEightReferencesLooksAtTheMiddleDip) {
  // Auxiliary value 2: the sum of ff(1..8); profile -40 with its maximum 10 at element 5.
  FitModel m(1, 1, 0, 8, 9, 8);
  m.build({1, 1, 1, 1, 1, 1, 2, 8, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8});
  setlims(m.s);
  m.s.stddevt[2] = 0.1f;
  m.s.aastddev[2] = 1.0f;
  m.s.errormodels[2] = -40;
  m.s.unimodmxval1[260] = 10.0f;
  m.s.unimodmxloc1[260] = 5;
  m.s.itecnt = 5;
  const double d = 10.0 * double(0.05f);  // D
  const double e = d * 10.0;              // E = D W
  auto eval = [&](double f1, double f2, double f3, double rest) {
    m.s.ff[1] = f1;
    m.s.ff[2] = f2;
    m.s.ff[3] = f3;
    for (int32_t k = 4; k <= 8; ++k) m.s.ff[k] = rest;
    m.extract(2, 1, 2);
    m.evaluate(1, 2, 2);
  };
  // No dip in the middle: satisfied.
  eval(1.0, 2.0, 3.0, 0.0);
  EXPECT_FLOAT_EQ(m.s.aastddev[2], static_cast<float>(6.0 * double(0.4f) + e));
  EXPECT_EQ(m.s.resi[2], 0.0);
  EXPECT_FLOAT_EQ(m.s.aa[2], 6.0f);
  // A dip of 1 (between D and 3 D): 0.6 * min(1, E).
  m.s.aastddev[2] = 1.0f;
  eval(3.0, 1.0, 2.0, 0.0);
  EXPECT_FLOAT_EQ(m.s.aastddev[2], 0.6f);
  EXPECT_EQ(m.s.resi[2], -6.0);
  // A dip with a negative equation value is an error.
  EXPECT_EQ(m.ends([&] { eval(3.0, 1.0, 2.0, -2.0); }), 1);
  EXPECT_EQ(m.log.str(),
            boxed({withint("*/ Bad unimodality equation for aux data point", 2),
                   "*|     0.300E+01    0.100E+01    0.200E+01   -0.400E+01    0.100E+01",
                   "*\\        1       2       3       4       5       6       7       8"}));
}

TEST(Meqq, ProfileEquationsOfTheWrongShapeEndTheRun) {
  struct Case {
    int32_t em;
    std::vector<int32_t> words;
    int32_t i;
    std::string line;
  } cases[] = {
      {-150, {1, 1, 1, 1, 1, 1, 2, 1, 3, 1, 2, 3}, 2, " Bad equation size for monotonicity"},
      {-50, {1, 1, 1, 1, 1, 1, 2, 1, 3, 1, 2, 3}, 2, " Bad equation size for unimodality"},
      {-50, {1, 1, 1, 2, 1, 2, 1, 2, 1, 1, 3}, 1, withint(" */ For _main_ data point number", 1)},
      {-995, {1, 1, 1, 2, 1, 2, 1, 2, 1, 1, 3}, 1, withint(" */ For _main_ data point number", 1)},
      // An anti-dip equation needs two references to compare.
      {-995,
       {1, 1, 1, 1, 1, 1, 2, 1, 1, 3},
       2,
       withint(" Bad equation size for anti-dip, aux data point", 2)},
  };
  for (const Case& c : cases) {
    FitModel m(1, 1, 0, 3, 4, 3);
    m.build(c.words);
    setlims(m.s);
    m.s.errormodels[c.i] = c.em;
    m.s.stddevt[c.i] = 1.0f;
    m.extract(c.i, 1, 2);
    EXPECT_EQ(m.ends([&] { m.evaluate(1, 2, c.i); }), 1) << c.em;
    EXPECT_NE(m.log.str().find(c.line + "\n"), std::string::npos) << m.log.str();
  }
}

TEST(Meqq, AntidipWeightFollowsTheWidthOfTheDip) {
  // Auxiliary value 2: ff(5) + ff(6); window widths 3 and 6 (the defaults).
  struct Case {
    std::vector<int32_t> below;  // elements whose value lies below min(ff(5), ff(6))
    double h;                    // the new root weight, from 0.5 with C1 = 1
    bool unchanged;
  } cases[] = {
      {{}, 0.5 + 0.1, false},                       // c = 1
      {{4}, 0.5 + 0.06, false},                     // c = 2
      {{4, 7}, 0.5, true},                          // c = 3 = w1: nothing changes
      {{3, 4, 7}, 0.5, false},                      // c = 4: b = 0
      {{2, 3, 4, 7}, 0.5 - 0.013, false},           // c = 5
      {{1, 2, 3, 4, 7, 8, 9}, 0.5 - 0.045, false},  // c = 8
  };
  for (const Case& c : cases) {
    FitModel m(1, 1, 0, 12, 13, 12);
    m.build({1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 5, 6});
    setlims(m.s);
    for (int32_t k = 1; k <= 12; ++k) m.s.ff[k] = 1.0;
    m.s.ff[5] = 0.5;
    m.s.ff[6] = 0.6;
    for (int32_t k : c.below) m.s.ff[k] = 0.1;
    m.s.errormodels[2] = -995;
    m.s.stddevt[2] = 1.0f;
    m.s.ee[2] = 0.25;
    m.s.aastddev[2] = 7.0f;
    m.extract(2, 1, 2);
    m.evaluate(1, 2, 2);
    if (c.unchanged) {
      EXPECT_EQ(m.s.ee[2], 0.25);
      EXPECT_EQ(m.s.aastddev[2], 7.0f);
    } else {
      EXPECT_DOUBLE_EQ(m.s.ee[2], c.h * c.h) << c.below.size();
      EXPECT_FLOAT_EQ(m.s.aastddev[2], static_cast<float>(1.0 / c.h)) << c.below.size();
      EXPECT_EQ(m.r.wg, m.s.ee[2]);
    }
  }
}

TEST(Setlims, TakesTheSettingsOfTheLevel) {
  model::RunState s;
  s.limscnt = 2;
  s.itelevelcnt = 7;
  s.itefinalcnt = 3;
  setlims(s);
  EXPECT_EQ(s.newlims, 1);
  EXPECT_EQ(s.itelevelcnt, 0);
  EXPECT_EQ(s.itefinalcnt, 0);
  EXPECT_EQ(s.cancelbreak, 0.95f);
  EXPECT_EQ(s.antidipchange, 0.5f);
  EXPECT_EQ(s.undersampleind, 1);
  EXPECT_EQ(s.unimoddefdamp, 0.6f);
  s.levelundersampleind[3] = 4;
  s.limscnt = 3;
  setlims(s);
  EXPECT_EQ(s.undersampleind, 4);
  EXPECT_EQ(s.antidipchange, 0.25f);
}

}  // namespace
}  // namespace tulm::fit
