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
#include "fit/element_loops.h"

namespace tulm::driver {
namespace {

using testsupport::ScriptRun;

// The sizes of a problem: rows of A, rows of B, factors.
struct Shape {
  int i, j, p;
};
// 120 x 80 = 9600 data values: three chunks.
constexpr Shape kChunks{120, 80, 3};
// 6000 x 10 values of rank 10: 60100 factor elements, enough for the loops over the elements to
// run on four threads.
constexpr Shape kElements{6000, 10, 10};

std::string datafile(const Shape& shape) {
  const int ni = shape.i;
  const int nj = shape.j;
  const int np = shape.p;
  uint32_t seed = 4242;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<double>((seed >> 8) % 10000) / 10000.0;
  };
  std::vector<double> a(ni * np), b(nj * np);
  for (double& v : a) v = 0.2 + next();
  for (double& v : b) v = next() < 0.2 ? 0.0 : 0.1 + next();
  std::ostringstream out;
  out.precision(9);
  for (int i = 0; i < ni; ++i) {
    for (int j = 0; j < nj; ++j) {
      double y = 0.0;
      for (int p = 0; p < np; ++p) y += a[i * np + p] * b[j * np + p];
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
std::string script(bool pooled, const Shape& shape) {
  const int ni = shape.i;
  const int nj = shape.j;
  const std::string n = std::to_string(shape.p);
  std::string s =
      "##TULM a fit of several chunks of data values\n"
      "section> defines;\n"
      "defarr maindata, DX[" +
      std::to_string(ni) + "," + std::to_string(nj) +
      "];\n"
      "defarr freefact, AA[" +
      std::to_string(ni) + "," + n + "];\n" +
      (pooled ? "defarr freefact, BB[" + std::to_string(nj) + "," + n + "];\n"
              : "defarr freefact, BB[" + n + "," + std::to_string(nj) + "];\n") +
      "advance = 1;\nmonitor = 1;\n"
      "convtests 0.1, 10, 40, 0, 0, 0, 0.01, 30, 80, 0, 0, 0, 0.001, 50, 120, 0, 0, 0;\n"
      "section!;\n"
      "section> equations;\n"
      "openfile 10, 'data.txt', R, 'old', 2000;\nread 10, ' ', DX[0,0];\nclosefile 10;\n"
      "for> ii = 1:1:" +
      std::to_string(ni) + "; for> jj = 1:1:" + std::to_string(nj) +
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
      std::to_string(ni) + "; for> kk = 1:1:" + n +
      "; AA[ii,kk] = 0.5 + 0.01 * ii + 0.1 * kk; for!; for!;\n" +
      (pooled ? "for> jj = 1:1:" + std::to_string(nj) + "; for> kk = 1:1:" + n +
                    "; BB[jj,kk] = 0.9 - 0.005 * jj + 0.05 * kk; for!; for!;\n"
              : "for> jj = 1:1:" + std::to_string(nj) + "; for> kk = 1:1:" + n +
                    "; BB[kk,jj] = 0.9 - 0.005 * jj + 0.05 * kk; for!; for!;\n") +
      "section!;\n"
      "section> postproc;\n"
      "openfile 11, 'factors.txt', W, 'unknown', 300;\n"
      "write 11, '(" +
      n + "E26.17)', AA[0,0]; write 11, '(" + n +
      "E26.17)', BB[0,0];\n"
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

// Runs the fit of the shape on 1 to 4 threads and compares every run with the first.
void samerunsonthreads(const Shape& shape, bool pooled) {
  const std::string data = datafile(shape);
  const int values = shape.i * shape.j;
  std::string screen, log, factors;
  for (int threads = 1; threads <= 4; ++threads) {
    SCOPED_TRACE(threads);
    setenv("TULM_THREADS", std::to_string(threads).c_str(), 1);
    ScriptRun r(script(pooled, shape), {{"data.txt", data}});
    unsetenv("TULM_THREADS");
    ASSERT_EQ(r.status, 0) << r.screen.str();
    EXPECT_EQ(r.run->fit.chunks.threads(), threads);
    EXPECT_EQ(r.run->fit.chunks.count(), (values + fit::kChunkValues - 1) / fit::kChunkValues);
    EXPECT_GT(r.run->fit.chunks.hotvalues(), values / 2);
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

TEST(ThreadedFit, EveryThreadCountWritesTheSameScreenLogAndFactors) {
  for (const bool pooled : {true, false}) {
    SCOPED_TRACE(pooled ? "pooled" : "unpooled");
    samerunsonthreads(kChunks, pooled);
  }
}

// The loops over the factor elements (the trial points, the damping, the limits, the direction
// and its sums) on up to four threads as well.
TEST(ThreadedFit, AFitOfManyElementsWritesTheSameOnEveryThreadCount) {
  ASSERT_EQ(fit::elementthreads(kElements.i * kElements.p + kElements.j * kElements.p, 4), 4);
  samerunsonthreads(kElements, true);
}

}  // namespace
}  // namespace tulm::driver
