#include "fit/fitted_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fit/passes.h"
#include "fit_fixture.h"
#include "model/model_table.h"
#include "model/run_state.h"

namespace tulm::fit {
namespace {

using testing::boxed;
using testing::FitModel;
using testing::single;
using testing::withint;

TEST(Extractequ, MultitermIsExpandedIntoTheWorkspace) {
  // Main equation for data value 7: the multiterm 252 with factor indices 20 and 40.
  FitModel m(8, 0, 0, 50, 51, 50);
  m.build({1, 7, 1, 252, 20, 40});
  for (int32_t k = 1; k <= 50; ++k) m.s.ff[k] = 0.5 * k;
  m.s.ee[7] = 1.0;
  m.extract(7, 1, 1);
  EXPECT_FALSE(m.e.reject);
  EXPECT_EQ(m.e.words, m.work.expanded.data());
  EXPECT_EQ(m.e.first, 0);
  EXPECT_EQ(m.e.terms, 2);
  EXPECT_EQ(m.e.size, 4);
  EXPECT_EQ(m.e.lastsize, 2);
  EXPECT_EQ(m.e.flag, 1);
  const std::vector<int32_t> words(m.work.expanded.begin(), m.work.expanded.begin() + 7);
  EXPECT_EQ(words, (std::vector<int32_t>{2, 2, 2, 20, 40, 21, 41}));
  const int32_t expected[] = {20, 40, 21, 41};
  for (int32_t k = 1; k <= 4; ++k) {
    EXPECT_EQ(m.work.ffinds[k], expected[k - 1]);
    EXPECT_EQ(m.work.ffset[k], 0.5 * expected[k - 1]);
  }

  // Without expansion only the record is located.
  m.extract(7, 0, 3);
  EXPECT_EQ(m.e.words, m.table.words());
  EXPECT_EQ(m.e.first, m.s.equf[7]);
  EXPECT_EQ(m.e.terms, 1);
  EXPECT_EQ(m.e.lastsize, m.s.equf[7] + 1);
}

TEST(Extractequ, PlainEquationListsItsWords) {
  FitModel m(2, 0, 1, 4, 5, 4);
  m.build({1, 2, 2, 1, -2, 3, -1, 4});
  m.s.ff[-1] = 7.0;
  m.s.ff[3] = 2.0;
  m.s.ff[4] = 5.0;
  m.s.ee[2] = 0.5;
  m.s.errormodels[2] = -9;
  m.extract(2, 1, 2);
  EXPECT_FALSE(m.e.reject);
  EXPECT_EQ(m.e.first, m.s.equf[2]);
  EXPECT_EQ(m.e.size, 3);
  EXPECT_EQ(m.e.terms, 2);
  EXPECT_EQ(m.e.wg, 0.5);
  EXPECT_TRUE(m.e.qislinear);
  EXPECT_EQ(m.work.ffinds[1], 3);
  EXPECT_EQ(m.work.ffinds[2], -1);
  EXPECT_EQ(m.work.ffinds[3], 4);
  EXPECT_EQ(m.work.ffset[1], 2.0);
  EXPECT_EQ(m.work.ffset[2], 7.0);
  EXPECT_EQ(m.work.ffset[3], 5.0);
}

TEST(Extractequ, ValuesThatTakeNoPartAreRejected) {
  // Data values 1 and 2 main, 3 auxiliary; data value 2 has no equation.
  FitModel m(2, 1, 0, 2, 3, 2);
  m.build({1, 1, 1, 1, 1, 1, 3, 1, 1, 2});
  struct Case {
    const char* what;
    int32_t i, mode, ending;
    float c2;
    double ee;
    int32_t reject;
    bool cleared;  // std-dev 1, weight and residual 0
  } cases[] = {
      {"absent main value", 1, 2, 0, -999.0f, 0.7, 1, true},
      {"absent main value, mode 3 keeps its state", 1, 3, 0, -999.0f, 0.7, 1, false},
      {"absent main value while ending takes part", 1, 3, 1, -999.0f, 0.7, 0, false},
      {"C2 above -990", 1, 2, 0, -989.0f, 0.7, 0, false},
      {"no equation", 2, 2, 0, 0.0f, 0.7, 1, false},
      {"weight 0 with mode 3", 3, 3, 0, -999.0f, 0.0, 1, false},
      {"weight 0 with mode 2", 3, 2, 0, 0.0f, 0.0, 0, false},
      {"weight 0 with mode 3 while ending", 3, 3, 1, 0.0f, 0.0, 0, false},
  };
  for (const Case& c : cases) {
    m.s.stddevu[c.i] = c.c2;
    m.s.ee[c.i] = c.ee;
    m.s.aastddev[c.i] = 3.0f;
    m.s.resi[c.i] = 9.0;
    m.s.ending = c.ending;
    m.e.reject = c.reject == 0;
    m.extract(c.i, 1, c.mode);
    EXPECT_EQ(m.e.reject, c.reject != 0) << c.what;
    EXPECT_EQ(m.s.aastddev[c.i], c.cleared ? 1.0f : 3.0f) << c.what;
    EXPECT_EQ(m.s.ee[c.i], c.cleared ? 0.0 : c.ee) << c.what;
    EXPECT_EQ(m.s.resi[c.i], c.cleared ? 0.0 : 9.0) << c.what;
    m.s.stddevu[c.i] = 0.0f;
  }
}

// An equation with every kind of term: values ff(k) = k, constants 10 and -3.
struct AllTerms {
  FitModel m{1, 0, 2, 12, 13, 12};
  AllTerms() {
    m.build({1, 1, 10,
             // term codes
             1, -2, 3, 251, 349, 252, 253, 254, 255, 252,
             // factor indices
             1, 2, 3, -1, 4, 5, 6, 8, 1, 3, 1, 2, 3, 1, 2, 3, 4, 1, 2, 3, 4, 5, -2, 5});
    for (int32_t k = 1; k <= 12; ++k) m.s.ff[k] = k;
    m.s.ff[-1] = 10.0;
    m.s.ff[-2] = -3.0;
  }
  // 1 - 2*3 + 10*4*5 + (6 + 7) - (8 + 9 + 10) + (1*3 + 2*4) + (1*2*3 + 2*3*4)
  // + (1*2*3*4 + 2*3*4*5) + (1*2*3*4*5 + 2*3*4*5*6) + (-3*5 + 10*6) = 1251.
  static constexpr double kFitted = 1251.0;
  // The same terms in absolute value.
  static constexpr double kAbsolute = 1347.0;
};

TEST(Mefit, EvaluatesEveryTermKindFromTheTable) {
  AllTerms t;
  FitModel& m = t.m;
  m.s.aa[1] = 1300.0f;
  m.s.ee[1] = 2.0;
  m.s.errormodels[1] = -12;
  m.extract(1, 0, 3);
  ASSERT_FALSE(m.e.reject);
  double q = 100.0;
  EXPECT_EQ(mefit(m.s, m.e, 1, q), 1300.0 - AllTerms::kFitted);
  EXPECT_EQ(m.s.resi[1], 49.0);
  EXPECT_EQ(q, 100.0 + 49.0 * 49.0 * 2.0);

  // A value below a detection limit is taken by its magnitude.
  m.s.aa[1] = -1300.0f;
  m.s.bdlneg = 1;
  q = 0.0;
  mefit(m.s, m.e, 1, q);
  EXPECT_EQ(m.s.resi[1], 49.0);

  // A linear-Q value subtracts its residual divided by its std-dev.
  m.s.errormodels[1] = -9;
  m.s.aastddev[1] = 4.0f;
  m.extract(1, 0, 3);
  q = 0.0;
  mefit(m.s, m.e, 1, q);
  EXPECT_EQ(q, -49.0 / 4.0);

  // The expanded equation gives the same fitted value, and the sum of absolute terms.
  m.extract(1, 1, 2);
  double y = 0.0, abs = 0.0;
  equvalue(m.e, m.work, true, y, abs);
  EXPECT_EQ(y, AllTerms::kFitted);
  EXPECT_EQ(abs, AllTerms::kAbsolute);
  // Evaluating the expanded equation from the table agrees too.
  q = 0.0;
  mefit(m.s, m.e, 1, q);
  EXPECT_EQ(m.s.resi[1], 49.0);
}

TEST(Equvalue, JacobianRowIsTheProductOfTheOtherFactors) {
  // f1 - f2*f3 + c*f4*f5 + f1*f2*f6*f4 + f6*f7*f1*f2*f3 + f1*f2*f3*f4*f5, with f6 = f7 = 0.
  FitModel m(1, 0, 1, 7, 8, 7);
  m.build(
      {1, 1, 6, 1, -2, 3, 4, 5, 5, 1, 2, 3, -1, 4, 5, 1, 2, 6, 4, 6, 7, 1, 2, 3, 1, 2, 3, 4, 5});
  for (int32_t k = 1; k <= 5; ++k) m.s.ff[k] = k + 1;  // 2, 3, 4, 5, 6
  m.s.ff[6] = 0.0;
  m.s.ff[7] = 0.0;
  m.s.ff[-1] = -0.5;
  m.s.ee[1] = 1.0;
  m.extract(1, 1, 2);
  double y = 0.0, abs = 0.0;
  equvalue(m.e, m.work, true, y, abs);
  EXPECT_EQ(y, 2.0 - 12.0 - 15.0 + 0.0 + 0.0 + 720.0);
  EXPECT_EQ(abs, 2.0 + 12.0 + 15.0 + 720.0);
  const double expected[] = {
      1.0,                 // f1
      -4.0,  -3.0,         // -f2*f3
      30.0,  -3.0,  -2.5,  // c*f4*f5: the constant position gets its derivative too
      0.0,   0.0,   2.0 * 3.0 * 5.0,
      0.0,  // one zero factor: only its own derivative
      0.0,   0.0,   0.0,
      0.0,   0.0,  // two zero factors: none
      360.0, 240.0, 180.0,
      144.0, 120.0,  // 720 / each factor
  };
  ASSERT_EQ(m.e.size, 20);
  for (int32_t k = 1; k <= 20; ++k) EXPECT_EQ(m.work.jaco[k], expected[k - 1]) << "reference " << k;
}

// One SE element 3 whose equation is ff(1) alone, with the given flag, referenced by data value 1.
struct OneSe {
  FitModel m{1, 0, 0, 2, 3, 3};
  explicit OneSe(int32_t flag) { m.build({flag, 3, 1, 1, 1, 1, 1, 1, 1, 3}); }
  int32_t block() const { return m.s.jaco30s[3] + 1; }
};

TEST(Mefitjaco, SeFunctionsGiveTheirValueAndDerivative) {
  const double e50 = std::exp(50.0);
  struct Case {
    const char* what;
    int32_t flag;
    double s;         // the sum of the SE equation, ff(1)
    double param;     // separam(3)
    float low, high;  // fflow(3), ffhigh(3)
    int32_t key;      // fftype(3)
    double v, d;
  } cases[] = {
      {"normal", 7, 2.5, 0.0, 0.0f, 999.999f, 1, 2.5, 1.0},
      {"normal below its lower limit", 7, 2.5, 0.0, 3.0f, 999.999f, 0, 3.0, 0.0},
      {"normal inside its limits", 7, 2.5, 0.0, 2.0f, 4.0f, -1, 2.5, 1.0},
      {"normal above its upper limit", 7, 2.5, 0.0, 0.0f, 2.0f, -1, 2.0, 0.0},
      {"normal masked", 7, 2.5, 0.0, 0.0f, 999.999f, -6, 0.0, 0.0},
      {"normal locked", 7, 2.5, 7.0, 0.0f, 999.999f, -5, 7.0, 0.0},
      {"exp", 12 - 1, 1.0, 0.0, 0.0f, 999.999f, 1, std::exp(1.0), std::exp(1.0)},
      {"exp capped at 50", 11, 60.0, 0.0, 0.0f, 999.999f, 1, e50, e50},
      {"inv", 12, 4.0, 0.0, 0.0f, 999.999f, 1, 0.25, -0.0625},
      {"inv of zero", 12, 0.0, 0.0, 0.0f, 999.999f, 1, 1e10, -1e20},
      {"inv of a tiny negative", 12, -1e-12, 0.0, 0.0f, 999.999f, 1, -1e10, -1e20},
      {"ipower 3 (2.6 rounded)", 13, 2.0, 2.6, 0.0f, 999.999f, 1, 8.0, 12.0},
      {"ipower -1", 13, 2.0, -1.0, 0.0f, 999.999f, 1, 0.5, -0.25},
      {"rpower 0.5", 14, 4.0, 0.5, 0.0f, 999.999f, 1, 2.0, 0.25},
      {"rpower 0.5 of a negative", 14, -4.0, 0.5, 0.0f, 999.999f, 1, -2.0, 0.25},
      {"abs of a negative", 15, -3.0, 0.0, 0.0f, 999.999f, 1, 3.0, -1.0},
      {"abs of zero", 15, 0.0, 0.0, 0.0f, 999.999f, 1, 0.0, 1.0},
      {"knee below its left end", 16, -2.0, 0.5, -1.0f, 999.999f, 1, 0.0, 0.0},
      {"knee at its left end", 16, -1.0, 0.5, -1.0f, 999.999f, 1, 0.0, 0.5},
      {"knee inside", 16, 0.0, 0.5, -1.0f, 999.999f, 1, 0.5625, 0.625},
      {"knee at its right end", 16, 3.0, 0.5, -1.0f, 999.999f, 1, 3.0, 1.0},
      {"limited", 17, 2.0, 2.0, 0.0f, 999.999f, 1, 0.6366197722844561 * std::atan2(2.0, 2.0),
       1.0 / (1.570796327 * 2.0 * 2.0)},
      {"sqrt", 18, 9.0, 0.0, 0.0f, 999.999f, 1, 3.0, 0.5 / 3.0},
      {"sqrt of zero", 18, 0.0, 0.0, 0.0f, 999.999f, 1, 0.0, 5e9},
      {"psquare of a positive", 19, 3.0, 0.0, 0.0f, 999.999f, 1, 9.0, 6.0},
      {"psquare of a negative", 19, -3.0, 0.0, 0.0f, 999.999f, 1, 0.0, 0.0},
      {"nsquare of a negative", 20, -3.0, 0.0, 0.0f, 999.999f, 1, -9.0, 6.0},
      {"nsquare of a positive", 20, 3.0, 0.0, 0.0f, 999.999f, 1, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    OneSe t(c.flag);
    FitModel& m = t.m;
    m.s.ff[1] = c.s;
    m.s.separam[3] = c.param;
    m.s.fflow[3] = c.low;
    m.s.ffhigh[3] = c.high;
    m.s.fftype[3] = c.key;
    mefitjaco(m.console, m.history, m.s, m.table, 1);
    EXPECT_DOUBLE_EQ(m.s.ff[3], c.v) << c.what;
    EXPECT_DOUBLE_EQ(m.s.jaco[t.block()], c.d) << c.what;
    // Without derivatives the value is the same and the block is left alone.
    m.s.jaco[t.block()] = 42.0;
    m.s.ff[3] = -1.0;
    mefitjaco(m.console, m.history, m.s, m.table, 0);
    EXPECT_DOUBLE_EQ(m.s.ff[3], c.v) << c.what;
    EXPECT_EQ(m.s.jaco[t.block()], 42.0) << c.what;
  }
}

TEST(Mefitjaco, SeFunctionErrorsEndTheRun) {
  struct Case {
    int32_t flag;
    double s, param;
    float low;
    int32_t key;
    std::string log;
  } cases[] = {
      {11, 1.0, 0.0, 0.0f, 0,
       boxed({"* SE factor can be either special or constrained, not both"})},
      {13, 0.0, 0.4, 0.0f, 1,
       boxed({"* In an \"ipower\" SE, taking a non-positive power of zero"})},
      {16, 1.0, 0.5, 0.0f, 1,
       boxed({"* For knee SubExpression, sefactor.flow must be <0. It is now        0.00000"})},
      {17, 1.0, 0.0, 0.0f, 1, boxed({"* SE function \"limited\": scale coefficient is zero"})},
      {18, -1.0, 0.0, 0.0f, 1,
       single("In \"sqrt\" SE, computing the square root of a negative number")},
  };
  for (const Case& c : cases) {
    OneSe t(c.flag);
    FitModel& m = t.m;
    m.log.str("");
    m.s.ff[1] = c.s;
    m.s.separam[3] = c.param;
    m.s.fflow[3] = c.low;
    m.s.fftype[3] = c.key;
    EXPECT_EQ(m.ends([&] { mefitjaco(m.console, m.history, m.s, m.table, 1); }), 1) << c.flag;
    EXPECT_EQ(m.log.str(), c.log) << c.flag;
  }
}

TEST(Mefitjaco, NestedElementsSeeNewValuesAndUnusedOnesAreZero) {
  // SE 3 = f1 + f2; SE 4 = SE3 * f1; SE 5 = f1 is defined but not referenced.
  FitModel m(1, 0, 0, 2, 3, 5);
  m.build({7, 3, 2, 1, 1, 1, 2, 7, 4, 1, 2, 3, 1, 7, 5, 1, 1, 1, 1, 1, 1, 1, 4});
  m.s.ff[1] = 2.0;
  m.s.ff[2] = 3.0;
  m.s.ff[5] = 9.0;
  mefitjaco(m.console, m.history, m.s, m.table, 1);
  EXPECT_EQ(m.s.ff[3], 5.0);
  EXPECT_EQ(m.s.ff[4], 10.0);
  EXPECT_EQ(m.s.ff[5], 0.0);
  EXPECT_EQ(m.s.jaco[m.s.jaco30s[4] + 1], 2.0);  // d SE4 / d SE3 = f1
  EXPECT_EQ(m.s.jaco[m.s.jaco30s[4] + 2], 5.0);  // d SE4 / d f1 = SE3
  // While a task ends every defined element is evaluated.
  m.s.ending = 1;
  mefitjaco(m.console, m.history, m.s, m.table, 0);
  EXPECT_EQ(m.s.ff[5], 2.0);
  // The pass is bracketed in the run history.
  EXPECT_EQ(m.history.slot(1).name, "SE_equs");
  EXPECT_EQ(m.history.slot(1).count1, 2);
}

TEST(Jrowpack, SubexpressionsAreReplacedByTheFreeElementsTheyUse) {
  // SE 6 = f1*f2 + f3; SE 7 = SE6*f4 + f5.
  // Data value 1: f4*f4 + SE7 - f1 + f1.  Data value 2: f1 + SE6 - SE6.
  FitModel m(2, 0, 0, 5, 6, 7);
  m.build({7, 6, 2,  2, 1, 1, 2, 3, 7, 7, 2, 2, 1, 6, 4,  5, 1, 1, 4,
           2, 1, -1, 1, 4, 4, 7, 1, 1, 1, 2, 3, 1, 1, -1, 1, 6, 6});
  const double values[] = {2, 3, 5, 7, 11};
  for (int32_t k = 1; k <= 5; ++k) m.s.ff[k] = values[k - 1];
  m.s.ee[1] = m.s.ee[2] = 1.0;
  m.s.errormodels[1] = m.s.errormodels[2] = -12;
  mefitjaco(m.console, m.history, m.s, m.table, 1);
  EXPECT_EQ(m.s.ff[6], 11.0);
  EXPECT_EQ(m.s.ff[7], 88.0);

  m.extract(1, 1, 2);
  double y = 0.0, t = 0.0;
  equvalue(m.e, m.work, true, y, t);
  jrowpack(m.console, m.s, m.table, m.work, m.e, 1);
  ASSERT_EQ(m.work.jrowcnt, 5);
  const double expected[] = {21.0, 14.0, 7.0, 25.0, 1.0};
  for (int32_t k = 1; k <= 5; ++k) {
    EXPECT_EQ(m.work.jrowi[k], k);
    EXPECT_EQ(m.work.jrowd[k], expected[k - 1]) << k;
    EXPECT_EQ(m.work.jrowflag[k], 1);
  }
  EXPECT_EQ(m.work.jrowflag[6], 0);
  EXPECT_EQ(m.work.jrowflag[7], 0);
  EXPECT_EQ(m.work.jacoweight, 1.0);

  // An SE element whose derivatives cancel brings none of its factors.
  m.extract(2, 1, 2);
  equvalue(m.e, m.work, true, y, t);
  jrowpack(m.console, m.s, m.table, m.work, m.e, 2);
  ASSERT_EQ(m.work.jrowcnt, 1);
  EXPECT_EQ(m.work.jrowi[1], 1);
  EXPECT_EQ(m.work.jrowd[1], 1.0);
  for (int32_t k = 2; k <= 7; ++k) EXPECT_EQ(m.work.jrowflag[k], 0) << k;

  // A mark left over when a pass starts is an internal error.
  m.work.jrowflag[3] = 1;
  EXPECT_EQ(m.ends([&] { jrowpack(m.console, m.s, m.table, m.work, m.e, 1); }), 2);
  EXPECT_EQ(m.log.str(), single(withint("# of ghost jrowflag elements", 1), true));
}

TEST(Dofitforcallback, SumsMainAuxiliaryAndLimitedQ) {
  // Data values 1..3 main (2 without weight), 4 auxiliary; each equation is f1.
  FitModel m(3, 1, 0, 1, 2, 1);
  m.build({1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 3, 1, 1, 1, 1, 4, 1, 1, 1});
  m.s.ff[1] = 1.0;
  const float data[] = {3.0f, 5.0f, 0.0f, 2.0f};
  const double weights[] = {1.0, 0.0, 0.5, 4.0};
  for (int32_t i = 1; i <= 4; ++i) {
    m.s.aa[i] = data[i - 1];
    m.s.ee[i] = weights[i - 1];
    m.s.errormodels[i] = -12;
  }
  m.s.lastqlimit = 2;
  dofitforcallback(m.console, m.history, m.s, m.table, m.work);
  EXPECT_EQ(m.s.qmain, 4.0 + 0.5);
  EXPECT_EQ(m.s.qlast, 4.0 + 0.5 + 4.0);
  EXPECT_EQ(m.s.limitedq, 4.0);
  EXPECT_EQ(m.s.resi[3], -1.0);
}

}  // namespace
}  // namespace tulm::fit
