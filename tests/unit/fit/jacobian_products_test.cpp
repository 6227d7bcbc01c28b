#include "fit/jacobian_products.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "fit/error_models.h"
#include "fit/fitted_values.h"
#include "fit_fixture.h"
#include "model/run_state.h"

namespace tulm::fit {
namespace {

using testing::FitModel;

// The gradient of data value 1's equation with weight w, computed from the table, from a zero g.
std::vector<double> gradient(FitModel& m, double w, double init = 0.0) {
  m.s.gradnew.fill(init);
  m.extract(1, 0, 3);
  jacotbyvec(m.s, m.e, m.s.gradnew, w);
  return std::vector<double>(m.s.gradnew.data(), m.s.gradnew.data() + m.s.gradnew.size());
}

TEST(Jacotbyvec, EdgeCasesOfTerms) {
  struct Case {
    const char* what;
    std::vector<int32_t> words;  // the record of data value 1
    double w;
    std::vector<double> g;  // g(1..8)
  } cases[] = {
      // ff(k) = k + 1, the constant ff(-1) = 2.
      {"constant times two factors",
       {1, 1, 1, 3, -1, 5, 7},
       1.0,
       {0, 0, 0, 0, 2.0 * 8, 0, 2.0 * 6, 0}},
      {"a squared factor", {1, 1, 1, 2, 4, 4}, 0.5, {0, 0, 0, 2.0 * 5 * 0.5, 0, 0, 0, 0}},
      {"a negative term", {1, 1, 1, -2, 1, 2}, 1.0, {-3, -2, 0, 0, 0, 0, 0, 0}},
      {"multiterm 252", {1, 1, 1, 252, 2, 6}, 1.0, {0, 7, 8, 0, 0, 3, 4, 0}},
      {"multiterm with a constant first factor",
       {1, 1, 1, 252, -2, 4},
       1.0,
       {0, 0, 0, 3.0, 2.0, 0, 0, 0}},
      {"multiterm of three",
       {1, 1, 1, 253, 1, 3, 5},
       1.0,
       {4 * 6, 5 * 7, 2 * 6, 3 * 7, 2 * 4, 3 * 5, 0, 0}},
      {"term of five",
       {1, 1, 1, 5, 1, 2, 3, 4, 5},
       1.0,
       {720.0 / 2, 720.0 / 3, 720.0 / 4, 720.0 / 5, 720.0 / 6, 0, 0, 0}},
      {"term of six with a constant",
       {1, 1, 1, 6, -1, 1, 2, 3, 4, 5},
       -1.0,
       {-1440.0 / 2, -1440.0 / 3, -1440.0 / 4, -1440.0 / 5, -1440.0 / 6, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    FitModel m(1, 0, 2, 8, 9, 8);
    m.build(c.words);
    for (int32_t k = 1; k <= 8; ++k) m.s.ff[k] = k + 1;
    m.s.ff[-1] = 2.0;
    m.s.ff[-2] = 3.0;  // so that ff(-2) * ff(4) + ff(-1) * ff(5) = 3*5 + 2*6
    m.s.ee[1] = 1.0;
    EXPECT_EQ(gradient(m, c.w), c.g) << c.what;
  }
}

TEST(Jacotbyvec, ZeroWeightLeavesTheVectorUntouched) {
  FitModel m(1, 0, 0, 3, 4, 3);
  m.build({1, 1, 1, 2, 1, 2});
  m.s.ee[1] = 1.0;
  // A negative zero would turn positive if zeros were added to it.
  std::vector<double> g = gradient(m, 0.0, -0.0);
  for (double v : g) EXPECT_TRUE(std::signbit(v));
  m.extract(1, 1, 2);
  m.work.jaco[1] = m.work.jaco[2] = 1.0;
  m.s.gradnew.fill(-0.0);
  dogradient(m.work, m.e, m.s.gradnew, 0.0);
  for (int32_t k = 1; k <= 3; ++k) EXPECT_TRUE(std::signbit(m.s.gradnew[k]));
}

TEST(Dosubgradient, NestedElementsPassTheirGradientOn) {
  // SE 3 = f1 + f2; SE 4 = SE3 * f1; data value 1: SE4.
  FitModel m(1, 0, 0, 2, 3, 4);
  m.build({7, 3, 2, 1, 1, 1, 2, 7, 4, 1, 2, 3, 1, 1, 1, 1, 1, 4});
  m.s.ff[1] = 2.0;
  m.s.ff[2] = 3.0;
  mefitjaco(m.console, m.history, m.s, m.table, 1);
  m.s.gradnew.fill(0.0);
  m.s.gradnew[4] = 1.0;
  dosubgradient(m.history, m.s, m.table, m.s.gradnew);
  // d SE4 / d f1 = SE3 + f1 = 7, d SE4 / d f2 = f1 = 2.
  EXPECT_EQ(m.s.gradnew[1], 7.0);
  EXPECT_EQ(m.s.gradnew[2], 2.0);
  EXPECT_EQ(m.s.gradnew[3], 0.0);
  EXPECT_EQ(m.s.gradnew[4], 0.0);
  EXPECT_EQ(m.history.slot(2).name, "dosubgr");

  // Forward: a direction on f1 and f2 extends to both elements.
  m.s.ffstep.fill(0.0);
  m.s.ffstep[1] = 1.0;
  m.s.ffstep[2] = 0.5;
  ff2increment(m.history, m.s, m.table, m.s.ffstep);
  EXPECT_EQ(m.s.ffstep[3], 1.5);
  EXPECT_EQ(m.s.ffstep[4], 2.0 * 1.5 + 5.0 * 1.0);
}

// A random small model: constants -2..-1, free elements 1..8, a gap 9..10 and SE elements
// 11..16 of the kinds normal, exp, inv, ipower, knee and sqrt, two of them nested. Main and
// auxiliary equations of random terms: plain terms of 1 to 5 factors, multiterms of 1 to 4,
// constant first factors, negative terms.
struct RandomModel {
  FitModel m{12, 3, 2, 8, 11, 16};
  std::mt19937 gen;

  explicit RandomModel(unsigned seed) : gen(seed) {
    std::vector<int32_t> w = {
        7,  11, 2, 2, 1,  1,  2,  3,         // SE11 = f1*f2 + f3
        11, 12, 2, 2, -2, -2, 4,  5, 6,      // SE12 = exp(c2*f4 - f5*f6)
        12, 13, 2, 1, 2,  -1, 7,  7,         // SE13 = inv(c1 + f7*f7)
        13, 14, 2, 1, 1,  8,  11,            // SE14 = (f8 + SE11)^3
        16, 15, 2, 1, -1, 2,  3,             // SE15 = knee(f2 - f3)
        18, 16, 3, 1, 2,  1,  -1, 1, 4, 13,  // SE16 = sqrt(c1 + f1*f4 + SE13)
    };
    for (int32_t i = 1; i <= m.s.datadim; ++i) equation(w, i);
    m.build(w);
    m.s.separam[14] = 3.0;
    m.s.fflow[15] = -1.0f;
    m.s.separam[15] = 0.3;
    std::uniform_real_distribution<double> value(0.5, 1.5);
    for (int32_t k = 1; k <= 8; ++k) m.s.ff[k] = value(gen);
    m.s.ff[-1] = 2.0;
    m.s.ff[-2] = 0.7;
    std::uniform_real_distribution<double> data(0.0, 5.0);
    std::uniform_real_distribution<double> sd(0.5, 2.0);
    for (int32_t i = 1; i <= m.s.datadim; ++i) {
      m.s.aa[i] = static_cast<float>(data(gen));
      m.s.errormodels[i] = -12;
      m.s.stddevt[i] = static_cast<float>(sd(gen));
      const double inverse = 1.0 / m.s.stddevt[i];
      m.s.ee[i] = inverse * inverse;
    }
  }

  int32_t pick(int32_t n) { return static_cast<int32_t>(gen() % static_cast<unsigned>(n)); }
  // A free or SE factor index.
  int32_t element() {
    const int32_t k = pick(14);
    return k < 8 ? k + 1 : k + 3;
  }

  void equation(std::vector<int32_t>& w, int32_t i) {
    const int32_t terms = 1 + pick(4);
    std::vector<int32_t> codes, factors;
    for (int32_t t = 0; t < terms; ++t) {
      const int32_t sign = pick(3) == 0 ? -1 : 1;
      const bool constant = pick(4) == 0;
      if (pick(3) == 0) {
        // A multiterm over free elements or over SE elements; with a constant first factor its
        // multiplicity is 2 (the constants -2 and -1).
        const int32_t size = 1 + pick(4);
        const bool withconstant = constant && size > 1;
        const int32_t mult = withconstant ? 2 : 2 + pick(2);
        codes.push_back(sign * size + 100 * mult + 50);
        const bool se = pick(2) == 0;
        const int32_t first = se ? 11 : 1;
        const int32_t last = se ? 16 : 8;
        for (int32_t j = 0; j < size; ++j)
          factors.push_back(j == 0 && withconstant ? -2
                                                   : first + pick(last - first + 1 - (mult - 1)));
      } else {
        const int32_t size = 1 + pick(5);
        codes.push_back(sign * size);
        for (int32_t j = 0; j < size; ++j)
          factors.push_back(j == 0 && constant && size > 1 ? -1 - pick(2) : element());
      }
    }
    w.push_back(1);
    w.push_back(i);
    w.push_back(terms);
    w.insert(w.end(), codes.begin(), codes.end());
    w.insert(w.end(), factors.begin(), factors.end());
  }

  // Q with the weights in force, the SE elements evaluated first.
  double q() {
    mefitjaco(m.console, m.history, m.s, m.table, 0);
    double sum = 0.0;
    for (int32_t i = 1; i <= m.s.datadim; ++i) {
      m.extract(i, 0, 3);
      if (!m.e.reject) mefit(m.s, m.e, i, sum);
    }
    return sum;
  }

  // The fitted values, the SE elements evaluated first.
  std::vector<double> fitted() {
    mefitjaco(m.console, m.history, m.s, m.table, 0);
    std::vector<double> y(static_cast<std::size_t>(m.s.datadim));
    for (int32_t i = 1; i <= m.s.datadim; ++i) {
      m.extract(i, 1, 2);
      double t = 0.0;
      equvalue(m.e, m.work, false, y[static_cast<std::size_t>(i - 1)], t);
    }
    return y;
  }
};

TEST(GradientProperty, StoredRowsStructureAndFiniteDifferencesAgree) {
  for (unsigned seed = 1; seed <= 25; ++seed) {
    RandomModel r(seed);
    FitModel& m = r.m;
    const int32_t n = m.s.numff2;

    // From the stored rows of meqq.
    mefitjaco(m.console, m.history, m.s, m.table, 1);
    support::Bounded<double> rows(1, n, 0.0);
    for (int32_t i = 1; i <= m.s.datadim; ++i) {
      m.extract(i, 1, 2);
      m.evaluate(1, 2, i);
      ASSERT_FALSE(m.r.reject);
      dogradient(m.work, m.e, rows, m.r.res * m.r.wg);
    }
    dosubgradient(m.history, m.s, m.table, rows);

    // From the table.
    mefitjaco(m.console, m.history, m.s, m.table, 1);
    support::Bounded<double> table(1, n, 0.0);
    double q = 0.0;
    for (int32_t i = 1; i <= m.s.datadim; ++i) {
      m.extract(i, 0, 3);
      const double r = mefit(m.s, m.e, i, q);
      jacotbyvec(m.s, m.e, table, r * m.e.wg);
    }
    dosubgradient(m.history, m.s, m.table, table);

    // Central differences of Q, extrapolated from the steps h and h/2: the gradient is -1/2
    // of the derivative.
    const double h = 1e-3;
    for (int32_t k = 1; k <= 8; ++k) {
      const double keep = m.s.ff[k];
      auto central = [&](double step) {
        m.s.ff[k] = keep + step;
        const double qplus = r.q();
        m.s.ff[k] = keep - step;
        const double qminus = r.q();
        m.s.ff[k] = keep;
        return (qplus - qminus) / (2.0 * step);
      };
      const double fd = -0.5 * (4.0 * central(h / 2.0) - central(h)) / 3.0;
      const double scale = 1.0 + std::fabs(fd);
      EXPECT_NEAR(rows[k], table[k], 1e-11 * scale) << "seed " << seed << " element " << k;
      EXPECT_NEAR(table[k], fd, 1e-7 * scale) << "seed " << seed << " element " << k;
    }
    for (int32_t k = 11; k <= 16; ++k) {
      if (m.s.seusecount[k] == 0) continue;
      EXPECT_EQ(rows[k], 0.0) << "seed " << seed << " SE " << k;
      EXPECT_EQ(table[k], 0.0) << "seed " << seed << " SE " << k;
    }
  }
}

TEST(DirectionProperty, JacobyvecAfterFf2incrementIsTheDerivativeAlongTheDirection) {
  for (unsigned seed = 101; seed <= 125; ++seed) {
    RandomModel r(seed);
    FitModel& m = r.m;
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    m.s.ffstep.fill(0.0);
    for (int32_t k = 1; k <= 8; ++k) m.s.ffstep[k] = unit(r.gen);

    mefitjaco(m.console, m.history, m.s, m.table, 1);
    ff2increment(m.history, m.s, m.table, m.s.ffstep);
    std::vector<double> d(static_cast<std::size_t>(m.s.datadim));
    for (int32_t i = 1; i <= m.s.datadim; ++i) {
      m.extract(i, 0, 3);
      jacobyvec(m.s, m.e, m.s.ffstep, d[static_cast<std::size_t>(i - 1)]);
      // The product along v is v . (the gradient of the same equation with weight 1).
      support::Bounded<double> g(1, m.s.numff2, 0.0);
      jacotbyvec(m.s, m.e, g, 1.0);
      double dot = 0.0;
      for (int32_t k = 1; k <= m.s.numff2; ++k) dot += m.s.ffstep[k] * g[k];
      EXPECT_NEAR(dot, d[static_cast<std::size_t>(i - 1)], 1e-12 * (1.0 + std::fabs(dot)))
          << "seed " << seed << " value " << i;
    }

    // Central differences along the direction, extrapolated from the steps h and h/2.
    const double h = 1e-4;
    std::vector<double> base(9);
    for (int32_t k = 1; k <= 8; ++k) base[static_cast<std::size_t>(k)] = m.s.ff[k];
    auto at = [&](double step) {
      for (int32_t k = 1; k <= 8; ++k)
        m.s.ff[k] = base[static_cast<std::size_t>(k)] + step * m.s.ffstep[k];
      return r.fitted();
    };
    const std::vector<double> plus = at(h), minus = at(-h);
    const std::vector<double> plus2 = at(h / 2.0), minus2 = at(-h / 2.0);
    for (std::size_t i = 0; i < d.size(); ++i) {
      const double wide = (plus[i] - minus[i]) / (2.0 * h);
      const double narrow = (plus2[i] - minus2[i]) / h;
      const double fd = (4.0 * narrow - wide) / 3.0;
      EXPECT_NEAR(d[i], fd, 1e-7 * (1.0 + std::fabs(fd))) << "seed " << seed << " value " << i + 1;
    }
  }
}

}  // namespace
}  // namespace tulm::fit
