// A generated non-negative bilinear problem with a standard deviation per value, fitted by a
// script: the Q the run reports against the Q recomputed from the factors it wrote, the minimum
// against the one the weighted alternating least-squares solver of the benchmarks finds from the
// same start, and the log against a second run of the same script.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_script.h"
#include "fit/weighted_als.h"

namespace tulm::driver {
namespace {

using testsupport::ScriptRun;

constexpr int kI = 30;  // rows of A
constexpr int kJ = 8;   // rows of B
constexpr int kP = 2;   // factors

struct Bilinear {
  std::vector<double> x, sd;   // I x J, as the run holds them (single precision)
  std::vector<double> a0, b0;  // the start values of the script

  Bilinear() {
    uint32_t seed = 777;
    auto next = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return static_cast<double>((seed >> 8) % 10000) / 10000.0;
    };
    std::vector<double> a(kI * kP), b(kJ * kP);
    for (double& v : a) v = 0.2 + 2.0 * next();
    for (double& v : b) v = next() < 0.3 ? 0.0 : 0.1 + next();
    for (int i = 0; i < kI; ++i)
      for (int j = 0; j < kJ; ++j) {
        double y = 0.0;
        for (int p = 0; p < kP; ++p) y += a[i * kP + p] * b[j * kP + p];
        const double s = 0.05 + 0.05 * ((i + j) % 3);
        sd.push_back(static_cast<float>(s));
        x.push_back(static_cast<float>(y + (next() - 0.5) * 2.0 * s));
      }
    for (int i = 1; i <= kI; ++i)
      for (int p = 1; p <= kP; ++p) a0.push_back(0.5 + 0.02 * i + 0.1 * p);
    for (int j = 1; j <= kJ; ++j)
      for (int p = 1; p <= kP; ++p) b0.push_back(0.9 - 0.05 * j + 0.1 * p);
  }

  bench::WeightedData data() const {
    bench::WeightedData d{kI, kJ, kP, x, {}};
    for (double s : sd) d.w.push_back(1.0 / (s * s));
    return d;
  }

  std::string datafile() const {
    std::ostringstream out;
    out.precision(9);
    for (const std::vector<double>* v : {&x, &sd})
      for (int i = 0; i < kI; ++i) {
        for (int j = 0; j < kJ; ++j) out << (*v)[i * kJ + j] << ' ';
        out << '\n';
      }
    return out.str();
  }
};

const std::string kScript =
    "##TULM non-negative bilinear model, a standard deviation per value\n"
    "section> defines;\n"
    "defarr maindata, DX[30,8]; defarr scriptdata, SD[30,8];\n"
    "defarr freefact, AA[30,2]; defarr freefact, BB[8,2];\n"
    "robust = 0; monitor = 25;\n"
    "section!;\n"
    "section> equations;\n"
    "openfile 10, 'data.txt', R, 'old', 2000;\n"
    "read 10, ' ', DX[0,0]; read 10, ' ', SD[0,0];\n"
    "closefile 10;\n"
    "for> ii = 1:1:30; for> jj = 1:1:8;\n"
    "  equ> DX[ii,jj], C1 = SD[ii,jj], errmod = -12;\n"
    "    for> kk = 1:1:2; term> pos; @ AA[ii,kk]; @ BB[jj,kk]; term!; for!;\n"
    "  equ!;\n"
    "for!; for!;\n"
    "section!;\n"
    "section> preproc;\n"
    "AA.fkey[0,0] = lolimit; BB.fkey[0,0] = lolimit;\n"
    "for> ii = 1:1:30; for> kk = 1:1:2; AA[ii,kk] = 0.5 + 0.02 * ii + 0.1 * kk; for!; for!;\n"
    "for> jj = 1:1:8; for> kk = 1:1:2; BB[jj,kk] = 0.9 - 0.05 * jj + 0.1 * kk; for!; for!;\n"
    "section!;\n"
    "section> postproc;\n"
    "openfile 11, 'factors.txt', W, 'unknown', 200;\n"
    "write 11, '(2E26.17)', AA[0,0]; write 11, '(2E26.17)', BB[0,0];\n"
    "closefile 11;\n"
    "section!;\n"
    "section> callback;\n"
    "section!;\n";

// The screen output with the clock readings (dates, times of day, elapsed times) blanked.
std::string withoutclock(const std::string& text) {
  static const std::regex clock(R"(\d{4}-\d\d-\d\d|\d\d:\d\d:\d\d|\d+\.\d+ *s(ec)?\b)");
  return std::regex_replace(text, clock, "#");
}

TEST(BilinearFit, ReachesTheAlternatingSolversMinimumAndReportsTheQOfItsFactors) {
  const Bilinear problem;
  ScriptRun r(kScript, {{"data.txt", problem.datafile()}});
  ASSERT_EQ(r.status, 0) << r.screen.str();

  std::istringstream written(r.file("factors.txt"));
  std::vector<double> a(kI * kP), b(kJ * kP);
  for (double& v : a) ASSERT_TRUE(written >> v);
  for (double& v : b) ASSERT_TRUE(written >> v);
  const bench::WeightedData d = problem.data();
  const double q = bench::weightedq(d, a, b);
  EXPECT_NEAR(r.state().qlast, q, 1e-9 * q);

  const bench::AlsResult als = bench::weightedals(d, problem.a0, problem.b0, 1e-13, 100000);
  ASSERT_TRUE(als.converged);
  EXPECT_NEAR(q, als.q, 1e-6 * als.q) << "TULM " << q << ", alternating solver " << als.q;
  // The same minimum, not only the same Q: the fitted values agree.
  for (int i = 0; i < kI; ++i)
    for (int j = 0; j < kJ; ++j) {
      double mine = 0.0, theirs = 0.0;
      for (int p = 0; p < kP; ++p) {
        mine += a[i * kP + p] * b[j * kP + p];
        theirs += als.a[i * kP + p] * als.b[j * kP + p];
      }
      EXPECT_NEAR(mine, theirs, 1e-3 * problem.sd[i * kJ + j]) << i << " " << j;
    }

  // The same script again: the same log, the clock aside.
  ScriptRun again(kScript, {{"data.txt", problem.datafile()}});
  EXPECT_EQ(withoutclock(again.screen.str()), withoutclock(r.screen.str()));
  EXPECT_EQ(withoutclock(again.file("TULM.LOG")), withoutclock(r.file("TULM.LOG")));
  EXPECT_EQ(again.file("factors.txt"), r.file("factors.txt"));
}

}  // namespace
}  // namespace tulm::driver
