// The passes over the data values must give the same bits whatever shape their loops take: every
// pass is compared here, value by value, with a plain evaluation of the equation in the order of
// operations that the fit prescribes, on random equations with every kind of term.
#include "fit/term_products.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fit/fitted_values.h"
#include "fit/jacobian_products.h"
#include "fit_fixture.h"
#include "model/run_state.h"

namespace tulm::fit {
namespace {

using testing::FitModel;

// The same bits (so that -0 and 0 differ and a NaN equals itself).
bool samebits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// One term of an equation in its expanded form: its sign and factor indices.
struct Term {
  double sigma;
  std::vector<int32_t> f;
};

// ---- The prescribed order of operations, written as plainly as possible ----

// The product of the factor values, left to right.
double product(const std::vector<double>& ff, int64_t lo, const Term& t) {
  double p = ff[static_cast<std::size_t>(t.f[0] - lo)];
  for (std::size_t j = 1; j < t.f.size(); ++j) p *= ff[static_cast<std::size_t>(t.f[j] - lo)];
  return p;
}

// An unexpanded term code with its factor indices.
struct Code {
  int32_t code;
  std::vector<int32_t> f;
  int32_t m() const { return code > 100 ? code / 100 : 1; }
  int32_t size() const { return code > 100 ? code % 100 - 50 : code; }
  // The terms it stands for: shifted copies for a multiterm.
  std::vector<Term> terms() const {
    std::vector<Term> out;
    for (int32_t t = 0; t < m(); ++t) {
      Term term{size() > 0 ? 1.0 : -1.0, f};
      for (int32_t& k : term.f) k += t;
      out.push_back(term);
    }
    return out;
  }
};

// Reference evaluations on a copy of the factor values (index lo at position 0).
struct Reference {
  std::vector<double> ff;
  int64_t lo;
  double at(int32_t k) const { return ff[static_cast<std::size_t>(k - lo)]; }

  // The fitted value from the table: each code in turn, a multiterm of size 1 to 5 as its
  // shifted products in turn, larger multiterms nothing.
  double fitted(const std::vector<Code>& codes) const {
    double y = 0.0;
    for (const Code& c : codes) {
      const int32_t n = std::abs(c.size());
      if (c.code > 100 && n > 5) continue;
      for (const Term& t : c.terms()) {
        const double p = product(ff, lo, t);
        y = t.sigma > 0 ? y + p : y - p;
      }
    }
    return y;
  }

  // g(f_j) += sigma w (product of the others) for every position of every term: terms of up to
  // four factors written out with the products taken left to right, longer ones by prefix
  // products and a sweep from the right; a constant first position gets nothing.
  void gradient(const std::vector<Code>& codes, double w, std::vector<double>& g) const {
    auto add = [&](int32_t k, double v) { g[static_cast<std::size_t>(k)] += v; };
    for (const Code& code : codes) {
      const int32_t n = std::abs(code.size());
      if (code.code > 100 && n > 5) continue;
      for (const Term& t : code.terms()) {
        const double c = t.sigma * w;
        const bool constant = t.f[0] < 1;
        std::vector<double> v;
        for (int32_t k : t.f) v.push_back(at(k));
        switch (n) {
          case 1:
            if (!constant) add(t.f[0], c);
            break;
          case 2:
            if (!constant) add(t.f[0], c * v[1]);
            add(t.f[1], c * v[0]);
            break;
          case 3:
            if (!constant) add(t.f[0], c * v[1] * v[2]);
            add(t.f[1], c * v[0] * v[2]);
            add(t.f[2], c * v[0] * v[1]);
            break;
          case 4:
            if (!constant) add(t.f[0], c * v[1] * v[2] * v[3]);
            add(t.f[1], c * v[0] * v[2] * v[3]);
            add(t.f[2], c * v[0] * v[1] * v[3]);
            add(t.f[3], c * v[0] * v[1] * v[2]);
            break;
          default: {
            std::vector<double> left(static_cast<std::size_t>(n));
            left[0] = c;
            for (int32_t j = 1; j < n; ++j)
              left[static_cast<std::size_t>(j)] =
                  left[static_cast<std::size_t>(j - 1)] * v[static_cast<std::size_t>(j - 1)];
            double right = 1.0;
            for (int32_t j = n - 1; j >= 0; --j) {
              if (j > 0 || !constant)
                add(t.f[static_cast<std::size_t>(j)], left[static_cast<std::size_t>(j)] * right);
              right *= v[static_cast<std::size_t>(j)];
            }
          }
        }
      }
    }
  }

  // The derivative along dv of one term without its sign: written out for one to three factors
  // (and for multiterms of four), otherwise the running product P and derivative D.
  double direction(const Term& t, const std::vector<double>& dv, bool multiterm) const {
    const std::size_t n = t.f.size();
    const bool constant = t.f[0] < 1;
    auto v = [&](std::size_t j) { return dv[static_cast<std::size_t>(t.f[j])]; };
    auto x = [&](std::size_t j) { return at(t.f[j]); };
    switch (n) {
      case 1:
        return constant ? 0.0 : v(0);
      case 2:
        return constant ? x(0) * v(1) : x(1) * v(0) + v(1) * x(0);
      case 3: {
        const double d = constant ? v(1) * x(0) : v(1) * x(0) + v(0) * x(1);
        return v(2) * (x(0) * x(1)) + d * x(2);
      }
      default: {
        double p = x(0);
        double d = constant ? 0.0 : v(0);
        std::size_t j = 1;
        if (multiterm && n == 4) {
          d = constant ? v(1) * x(0) : v(1) * x(0) + v(0) * x(1);
          p = x(0) * x(1);
          j = 2;
        }
        for (; j < n; ++j) {
          d = v(j) * p + d * x(j);
          p = p * x(j);
        }
        return d;
      }
    }
  }

  // The derivative of the fitted value along dv: a plain term adds its own, a multiterm the sum
  // (from 0) over its shifted terms.
  double direction(const std::vector<Code>& codes, const std::vector<double>& dv) const {
    double d = 0.0;
    for (const Code& c : codes) {
      const int32_t n = std::abs(c.size());
      if (c.code <= 100) {
        const Term t = c.terms()[0];
        const double term = direction(t, dv, false);
        d = t.sigma > 0 ? d + term : d - term;
        continue;
      }
      if (n > 5) continue;
      double sum = 0.0;
      for (const Term& t : c.terms()) sum += direction(t, dv, true);
      d = c.size() > 0 ? d + sum : d - sum;
    }
    return d;
  }

  // The row of the expanded equation: the fitted value, the sum of the absolute term values, and
  // per factor reference sigma times the product of the others (up to three factors written
  // out, beyond by prefix and suffix products).
  void row(const std::vector<Code>& codes, double& y, double& abs,
           std::vector<double>& jaco) const {
    y = 0.0;
    abs = 0.0;
    jaco.clear();
    for (const Code& c : codes) {
      for (const Term& t : c.terms()) {
        const std::size_t n = t.f.size();
        std::vector<double> v;
        for (int32_t k : t.f) v.push_back(at(k));
        const double value = product(ff, lo, t);
        y = t.sigma > 0 ? y + value : y - value;
        abs += std::fabs(value);
        if (n == 1) {
          jaco.push_back(t.sigma);
        } else if (n == 2) {
          jaco.push_back(t.sigma * v[1]);
          jaco.push_back(t.sigma * v[0]);
        } else if (n == 3) {
          jaco.push_back(t.sigma * (v[1] * v[2]));
          jaco.push_back(t.sigma * (v[0] * v[2]));
          jaco.push_back(t.sigma * (v[0] * v[1]));
        } else {
          std::vector<double> prefix(n), out(n);
          prefix[0] = 1.0;
          for (std::size_t j = 1; j < n; ++j) prefix[j] = prefix[j - 1] * v[j - 1];
          double suffix = 1.0;
          for (std::size_t j = n; j-- > 0;) {
            out[j] = t.sigma * (prefix[j] * suffix);
            suffix *= v[j];
          }
          jaco.insert(jaco.end(), out.begin(), out.end());
        }
      }
    }
  }
};

// Random equations over constants -3..-1 and free elements 1..40: plain terms of 1 to 12
// factors and multiterms of 1 to 5, either sign, constant first factors, repeated and
// neighbouring factor indices, and factor values that include zeros and negative zeros.
struct RandomEquations {
  static constexpr int32_t kValues = 60;
  FitModel m{kValues - 10, 10, 3, 40, 41, 40};
  std::mt19937 gen;
  std::vector<std::vector<Code>> codes;  // per data value

  explicit RandomEquations(unsigned seed) : gen(seed) {
    std::vector<int32_t> words;
    for (int32_t i = 1; i <= kValues; ++i) {
      std::vector<Code> eq;
      const int32_t terms = 1 + pick(6);
      for (int32_t t = 0; t < terms; ++t) eq.push_back(term());
      words.push_back(1);
      words.push_back(i);
      words.push_back(terms);
      for (const Code& c : eq) words.push_back(c.code);
      for (const Code& c : eq) words.insert(words.end(), c.f.begin(), c.f.end());
      codes.push_back(eq);
    }
    m.build(words);
    std::uniform_real_distribution<double> value(-1.5, 1.5);
    for (int32_t k = -3; k <= 40; ++k) {
      if (k == 0) continue;
      const int32_t kind = pick(12);
      m.s.ff[k] = kind == 0 ? 0.0 : kind == 1 ? -0.0 : value(gen);
    }
    for (int32_t i = 1; i <= kValues; ++i) {
      m.s.aa[i] = static_cast<float>(value(gen));
      m.s.errormodels[i] = -12;
      m.s.stddevt[i] = 0.5f;
      m.s.ee[i] = 0.25 + pick(4);
    }
  }

  int32_t pick(int32_t n) { return static_cast<int32_t>(gen() % static_cast<unsigned>(n)); }

  Code term() {
    const int32_t sign = pick(3) == 0 ? -1 : 1;
    Code c;
    if (pick(2) == 0) {
      // A multiterm: multiplicity 1 to 4, its shifted indices stay within 1..40 (or start at a
      // constant whose shifts stay below 0).
      const int32_t size = 1 + pick(5);
      const bool constant = size > 1 && pick(4) == 0;
      const int32_t mult = constant ? 1 + pick(3) : 1 + pick(4);
      c.code = sign * size + 100 * mult + 50;
      for (int32_t j = 0; j < size; ++j) {
        if (j == 0 && constant) {
          c.f.push_back(-3 + pick(4 - mult));
        } else if (j > 0 && pick(4) == 0) {
          // The previous index or its neighbour.
          const int32_t previous = c.f[static_cast<std::size_t>(j - 1)];
          c.f.push_back(previous < 1 ? 1 + pick(30) : std::min(previous + pick(2), 40 - mult));
        } else {
          c.f.push_back(1 + pick(40 - mult));
        }
      }
    } else {
      const int32_t size = pick(4) == 0 ? 5 + pick(8) : 1 + pick(4);
      c.code = sign * size;
      for (int32_t j = 0; j < size; ++j)
        c.f.push_back(j == 0 && size > 1 && pick(4) == 0 ? -1 - pick(3)
                      : j > 0 && pick(5) == 0            ? c.f.back() > 0 ? c.f.back() : 7
                                                         : 1 + pick(40));
    }
    return c;
  }

  Reference reference() const {
    Reference r;
    r.lo = m.s.ff.lower();
    r.ff.assign(m.s.ff.data(), m.s.ff.data() + m.s.ff.size());
    return r;
  }
};

TEST(PassReproducibility, FittedValuesHaveThePrescribedBits) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    RandomEquations e(seed);
    FitModel& m = e.m;
    const Reference ref = e.reference();
    double q = 0.5;
    double expectq = 0.5;
    for (int32_t i = 1; i <= RandomEquations::kValues; ++i) {
      const std::vector<Code>& codes = e.codes[static_cast<std::size_t>(i - 1)];
      m.extract(i, 0, 3);
      ASSERT_FALSE(m.e.reject);
      const double res = mefit(m.s, m.e, i, q);
      const double r = static_cast<double>(m.s.aa[i]) - ref.fitted(codes);
      expectq = expectq + r * r * m.s.ee[i];
      EXPECT_TRUE(samebits(m.s.resi[i], r)) << "seed " << seed << " value " << i;
      EXPECT_TRUE(samebits(res, r)) << "seed " << seed << " value " << i;
      EXPECT_TRUE(samebits(q, expectq)) << "seed " << seed << " value " << i;
    }
  }
}

TEST(PassReproducibility, RowsOfExpandedEquationsHaveThePrescribedBits) {
  for (unsigned seed = 41; seed <= 80; ++seed) {
    RandomEquations e(seed);
    FitModel& m = e.m;
    const Reference ref = e.reference();
    for (int32_t i = 1; i <= RandomEquations::kValues; ++i) {
      const std::vector<Code>& codes = e.codes[static_cast<std::size_t>(i - 1)];
      double ey = 0.0, et = 0.0;
      std::vector<double> ejaco;
      ref.row(codes, ey, et, ejaco);
      m.extract(i, 1, 2);
      ASSERT_EQ(m.e.size, static_cast<int32_t>(ejaco.size()));
      double y = 0.0, t = 0.0;
      equvalue(m.e, m.work, true, y, t);
      EXPECT_TRUE(samebits(y, ey)) << "seed " << seed << " value " << i;
      EXPECT_TRUE(samebits(t, et)) << "seed " << seed << " value " << i;
      for (int32_t k = 1; k <= m.e.size; ++k) {
        EXPECT_TRUE(samebits(m.work.jaco[k], ejaco[static_cast<std::size_t>(k - 1)]))
            << "seed " << seed << " value " << i << " reference " << k;
        EXPECT_TRUE(samebits(m.work.ffset[k], ref.at(m.work.ffinds[k])));
      }
      // Without the row the same fitted value.
      double y0 = 0.0, t0 = 0.0;
      equvalue(m.e, m.work, false, y0, t0);
      EXPECT_TRUE(samebits(y0, ey) && samebits(t0, et)) << "seed " << seed << " value " << i;
      // The expanded record evaluated from the table gives the same residual as the record.
      double q = 0.0;
      mefit(m.s, m.e, i, q);
      EXPECT_TRUE(samebits(m.s.resi[i], static_cast<double>(m.s.aa[i]) - ref.fitted(codes)))
          << "seed " << seed << " value " << i;
    }
  }
}

TEST(PassReproducibility, JacobianProductsHaveThePrescribedBits) {
  for (unsigned seed = 81; seed <= 120; ++seed) {
    RandomEquations e(seed);
    FitModel& m = e.m;
    const Reference ref = e.reference();
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> dv(41, 0.0);
    for (int32_t k = 1; k <= 40; ++k) {
      dv[static_cast<std::size_t>(k)] = e.pick(10) == 0 ? 0.0 : unit(e.gen);
      m.s.ffstep[k] = dv[static_cast<std::size_t>(k)];
    }
    std::vector<double> g(41, 0.0);
    m.s.gradnew.fill(0.0);
    for (int32_t i = 1; i <= RandomEquations::kValues; ++i) {
      const std::vector<Code>& codes = e.codes[static_cast<std::size_t>(i - 1)];
      // Both from the unexpanded record and from the expanded one.
      for (int32_t expand : {0, 1}) {
        m.extract(i, expand, 2);
        double d = 7.0;
        jacobyvec(m.s, m.e, m.s.ffstep, d);
        if (expand == 0) {
          EXPECT_TRUE(samebits(d, ref.direction(codes, dv))) << "seed " << seed << " value " << i;
        } else {
          // The expanded record has only plain terms.
          std::vector<Code> plain;
          for (const Code& c : codes)
            if (c.code <= 100 || std::abs(c.size()) <= 5)
              for (const Term& t : c.terms())
                plain.push_back(Code{t.sigma > 0 ? static_cast<int32_t>(t.f.size())
                                                 : -static_cast<int32_t>(t.f.size()),
                                     t.f});
          EXPECT_TRUE(samebits(d, ref.direction(plain, dv))) << "seed " << seed << " value " << i;
        }
        const double w = (expand == 0 ? 1.0 : -0.75) * static_cast<double>(i) / 7.0;
        jacotbyvec(m.s, m.e, m.s.gradnew, w);
        ref.gradient(codes, w, g);
        for (int32_t k = 1; k <= 40; ++k)
          ASSERT_TRUE(samebits(m.s.gradnew[k], g[static_cast<std::size_t>(k)]))
              << "seed " << seed << " value " << i << " element " << k;
      }
    }
  }
}

}  // namespace
}  // namespace tulm::fit
