// Data many orders of magnitude larger than the model at its start values: the fit cannot see
// its factors in Q, and the task is refused instead of "converging" near zero; the same data
// started at their own scale are fitted exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_script.h"

namespace tulm::driver {
namespace {

using testsupport::ScriptRun;

constexpr int kI = 12;
constexpr int kJ = 6;

struct ExactBilinear {
  std::vector<double> a, b, x;  // A (I x 2), B (J x 2), X = A B' (I x J, single precision)
  explicit ExactBilinear(double scale) {
    uint32_t seed = 4242;
    auto next = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return 0.5 + static_cast<double>((seed >> 8) % 10000) / 10000.0;
    };
    for (int k = 0; k < 2 * kI; ++k) a.push_back(next());
    for (int k = 0; k < 2 * kJ; ++k) b.push_back(next());
    for (int i = 0; i < kI; ++i)
      for (int j = 0; j < kJ; ++j)
        x.push_back(
            static_cast<float>(scale * (a[2 * i] * b[2 * j] + a[2 * i + 1] * b[2 * j + 1])));
  }
  std::string datafile() const {
    std::ostringstream out;
    char v[32];
    for (int i = 0; i < kI; ++i) {
      for (int j = 0; j < kJ; ++j) {
        std::snprintf(v, sizeof v, " %.9e", x[i * kJ + j]);
        out << v;
      }
      out << '\n';
    }
    return out.str();
  }
};

// Lower limits at zero, standard deviations of 1 % of each value, start values drawn from
// [low, high] for every factor element.
std::string script(const std::string& low, const std::string& high) {
  return "##TULM exact bilinear data at a large scale\n"
         "section> defines;\n"
         "defarr maindata, DX[12,6];\n"
         "defarr freefact, AA[12,2];\n"
         "defarr freefact, BB[6,2];\n"
         "section!;\n"
         "section> equations;\n"
         "openfile 10, 'data.txt', R, 'old', 300;\n"
         "read 10, ' ', DX[0,0];\n"
         "closefile 10;\n"
         "for> ii = 1:1:12;\n"
         "  for> jj = 1:1:6;\n"
         "    equ> DX[ii,jj], errmod = -12;\n"
         "      DX.C3[ii,jj] = 0.01;\n"
         "      for> kk = 1:1:2;\n"
         "        term> pos; @ AA[ii,kk]; @ BB[jj,kk]; term!;\n"
         "      for!;\n"
         "    equ!;\n"
         "  for!;\n"
         "for!;\n"
         "section!;\n"
         "section> preproc;\n"
         "setrand 1, uniform, 4711;\n"
         "AA.fkey[0,0] = lolimit;\n"
         "BB.fkey[0,0] = lolimit;\n"
         "AA[0,0] = Urandom{" +
         low + ", " + high +
         ", 1};\n"
         "BB[0,0] = Urandom{" +
         low + ", " + high +
         ", 1};\n"
         "section!;\n"
         "section> postproc;\n"
         "openfile 11, 'residuals.txt', W, 'replace', 100;\n"
         "write 11, '(E26.17)', DX.res[0,0];\n"
         "closefile 11;\n"
         "section!;\n"
         "section> callback;\n"
         "section!;\n";
}

TEST(Scale, DataFarAboveTheStartValuesAreRefusedNamingTheScale) {
  for (const double scale : {1e17, 1e30}) {
    SCOPED_TRACE(scale);
    const ExactBilinear data(scale);
    ScriptRun run(script("0.5", "1.5"), {{"data.txt", data.datafile()}});
    EXPECT_EQ(run.status, 1);
    const std::string screen = run.screen.str();
    EXPECT_NE(screen.find("times the size of the data,"), std::string::npos) << screen;
    char largest[16];
    double top = 0.0;
    for (double v : data.x) top = std::max(top, v);
    std::snprintf(largest, sizeof largest, "%.2E", top);
    EXPECT_NE(screen.find(std::string("whose values reach ") + largest), std::string::npos)
        << screen;
    // Nothing of the wrong result is written.
    EXPECT_TRUE(run.file("residuals.txt").empty());
  }
}

TEST(Scale, TheSameDataStartedAtTheirOwnScaleAreFittedExactly) {
  const ExactBilinear data(1e17);
  ScriptRun run(script("0.5e8", "1.5e8"), {{"data.txt", data.datafile()}});
  ASSERT_EQ(run.status, 0) << run.screen.str();
  std::istringstream residuals(run.file("residuals.txt"));
  std::vector<double> r;
  for (double v; residuals >> v;) r.push_back(v);
  ASSERT_EQ(r.size(), data.x.size());
  for (std::size_t k = 0; k < r.size(); ++k) EXPECT_LT(std::fabs(r[k] / data.x[k]), 1e-5) << k;
}

}  // namespace
}  // namespace tulm::driver
