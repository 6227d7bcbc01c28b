// A fit of several chunks of data values run with 1, 2, 3 and 4 threads for the passes over the
// data: the screen, the log and the written factors must be the same, byte for byte (the clock
// aside), since each chunk's totals are combined in chunk order whatever the thread count.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>

#include "driver/run_script.h"
#include "fit/chunked_passes.h"

namespace tulm::driver {
namespace {

using testsupport::ScriptRun;

constexpr int kI = 120;  // rows of A
constexpr int kJ = 80;   // rows of B: kI x kJ = 9600 data values, three chunks
constexpr int kP = 3;

std::string datafile() {
  uint32_t seed = 4242;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<double>((seed >> 8) % 10000) / 10000.0;
  };
  std::vector<double> a(kI * kP), b(kJ * kP);
  for (double& v : a) v = 0.2 + next();
  for (double& v : b) v = next() < 0.2 ? 0.0 : 0.1 + next();
  std::ostringstream out;
  out.precision(9);
  for (int i = 0; i < kI; ++i) {
    for (int j = 0; j < kJ; ++j) {
      double y = 0.0;
      for (int p = 0; p < kP; ++p) y += a[i * kP + p] * b[j * kP + p];
      // Now and then an outlier, for the robust mode to down-weight.
      const double noise = (next() - 0.5) * 0.1 * (1.0 + y) + (next() < 0.01 ? 3.0 : 0.0);
      out << ' ' << y + noise;
    }
    out << '\n';
  }
  return out.str();
}

// Pooled terms (one multiterm per value) or plain ones, which the hot layout takes in other
// shapes.
std::string script(bool pooled) {
  const std::string n = std::to_string(kP);
  std::string s =
      "##TULM a fit of several chunks of data values\n"
      "section> defines;\n"
      "defarr maindata, DX[" +
      std::to_string(kI) + "," + std::to_string(kJ) +
      "];\n"
      "defarr freefact, AA[" +
      std::to_string(kI) + "," + n + "];\n" +
      (pooled ? "defarr freefact, BB[" + std::to_string(kJ) + "," + n + "];\n"
              : "defarr freefact, BB[" + n + "," + std::to_string(kJ) + "];\n") +
      "advance = 1;\nmonitor = 1;\n"
      "convtests 0.1, 10, 40, 0, 0, 0, 0.01, 30, 80, 0, 0, 0, 0.001, 50, 120, 0, 0, 0;\n"
      "section!;\n"
      "section> equations;\n"
      "openfile 10, 'data.txt', R, 'old', 2000;\nread 10, ' ', DX[0,0];\nclosefile 10;\n"
      "for> ii = 1:1:" +
      std::to_string(kI) + "; for> jj = 1:1:" + std::to_string(kJ) +
      ";\n"
      "  equ> DX[ii,jj], C1 = 0.05, C3 = 0.1, errmod = -12;\n" +
      (pooled
           ? "    for> kk = 1:1:" + n + "; term> pos; @ AA[ii,kk]; @ BB[jj,kk]; term!; for!;\n"
           : "    for> kk = 1:1:" + n + "; term> pos; @ AA[ii,kk]; @ BB[kk,jj]; term!; for!;\n") +
      "  equ!;\n"
      "for!; for!;\n"
      "section!;\n"
      "section> preproc;\n"
      "AA.fkey[0,0] = lolimit; BB.fkey[0,0] = lolimit;\n"
      "for> ii = 1:1:" +
      std::to_string(kI) + "; for> kk = 1:1:" + n +
      "; AA[ii,kk] = 0.5 + 0.01 * ii + 0.1 * kk; for!; for!;\n" +
      (pooled ? "for> jj = 1:1:" + std::to_string(kJ) + "; for> kk = 1:1:" + n +
                    "; BB[jj,kk] = 0.9 - 0.005 * jj + 0.05 * kk; for!; for!;\n"
              : "for> jj = 1:1:" + std::to_string(kJ) + "; for> kk = 1:1:" + n +
                    "; BB[kk,jj] = 0.9 - 0.005 * jj + 0.05 * kk; for!; for!;\n") +
      "section!;\n"
      "section> postproc;\n"
      "openfile 11, 'factors.txt', W, 'unknown', 100;\n"
      "write 11, '(3E26.17)', AA[0,0]; write 11, '(3E26.17)', BB[0,0];\n"
      "closefile 11;\n"
      "section!;\n"
      "section> callback;\n"
      "section!;\n";
  return s;
}

std::string withoutclock(const std::string& text) {
  static const std::regex clock(R"(\d{4}-\d\d-\d\d|\d\d:\d\d:\d\d|\d+\.\d+ *s(ec)?\b)");
  static const std::regex history(R"(Run history[\s\S]*)");
  return std::regex_replace(std::regex_replace(text, history, ""), clock, "#");
}

TEST(ThreadedFit, EveryThreadCountWritesTheSameScreenLogAndFactors) {
  const std::string data = datafile();
  for (const bool pooled : {true, false}) {
    SCOPED_TRACE(pooled ? "pooled" : "unpooled");
    std::string screen, log, factors;
    for (int threads = 1; threads <= 4; ++threads) {
      SCOPED_TRACE(threads);
      setenv("TULM_THREADS", std::to_string(threads).c_str(), 1);
      ScriptRun r(script(pooled), {{"data.txt", data}});
      unsetenv("TULM_THREADS");
      ASSERT_EQ(r.status, 0) << r.screen.str();
      EXPECT_EQ(r.run->fit.chunks.threads(), threads);
      EXPECT_EQ(r.run->fit.chunks.count(), (kI * kJ + fit::kChunkValues - 1) / fit::kChunkValues);
      EXPECT_GT(r.run->fit.chunks.hotvalues(), kI * kJ / 2);
      if (threads == 1) {
        screen = withoutclock(r.screen.str());
        log = withoutclock(r.file("TULM.LOG"));
        factors = r.file("factors.txt");
        EXPECT_NE(screen.find("  120 Qm"), std::string::npos) << "the fit ran its 120 iterations";
        continue;
      }
      EXPECT_EQ(withoutclock(r.screen.str()), screen);
      EXPECT_EQ(withoutclock(r.file("TULM.LOG")), log);
      EXPECT_EQ(r.file("factors.txt"), factors);
    }
  }
}

}  // namespace
}  // namespace tulm::driver
