// The fit against solutions computed here independently: weighted linear least squares solved by
// the normal equations, with and without an active lower limit, for every preconditioner kind; a
// model whose elements are all locked; and the task report.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/fit_task.h"
#include "driver/run_script.h"
#include "solve/minimiser.h"
#include "solve/task_ending.h"

namespace tulm::driver {
namespace {

using testsupport::ScriptRun;

constexpr int kN = 12;  // data values
constexpr int kK = 3;   // factor elements

// A small design with its data: x(i) = sum over k of c(i, k) f(k) + noise, sd(i) per value.
struct Linear {
  std::array<std::array<double, kK>, kN> c{};
  std::array<double, kN> x{}, sd{};

  explicit Linear(std::array<double, kK> f) {
    uint32_t seed = 12345;
    auto next = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return static_cast<double>((seed >> 8) % 10000) / 10000.0;
    };
    for (int i = 0; i < kN; ++i) {
      double y = 0.0;
      for (int k = 0; k < kK; ++k) {
        c[i][k] = 0.1 + next();
        y += c[i][k] * f[k];
      }
      sd[i] = 0.05 + 0.01 * i;
      x[i] = y + (next() - 0.5) * 0.2;
    }
  }

  // The values as the run holds them: data and coefficients in single precision.
  double xv(int i) const { return static_cast<float>(x[i]); }
  double weight(int i) const {
    const double s = static_cast<float>(sd[i]);
    return 1.0 / (s * s);
  }

  // Weighted least squares over the elements not fixed at 0 (fixed[k]), by the normal equations.
  std::array<double, kK> solve(std::array<bool, kK> fixed = {}) const {
    double a[kK][kK + 1] = {};
    for (int i = 0; i < kN; ++i)
      for (int k = 0; k < kK; ++k) {
        for (int l = 0; l < kK; ++l) a[k][l] += weight(i) * c[i][k] * c[i][l];
        a[k][kK] += weight(i) * c[i][k] * xv(i);
      }
    for (int k = 0; k < kK; ++k)
      if (fixed[k]) {
        for (int l = 0; l <= kK; ++l) a[k][l] = 0.0;
        for (int l = 0; l < kK; ++l) a[l][k] = 0.0;
        a[k][k] = 1.0;
      }
    for (int p = 0; p < kK; ++p)
      for (int r = 0; r < kK; ++r) {
        if (r == p) continue;
        const double m = a[r][p] / a[p][p];
        for (int l = p; l <= kK; ++l) a[r][l] -= m * a[p][l];
      }
    std::array<double, kK> f{};
    for (int k = 0; k < kK; ++k) f[k] = a[k][kK] / a[k][k];
    return f;
  }

  double q(const std::array<double, kK>& f) const {
    double q = 0.0;
    for (int i = 0; i < kN; ++i) {
      double y = 0.0;
      for (int k = 0; k < kK; ++k) y += c[i][k] * f[k];
      q += weight(i) * (xv(i) - y) * (xv(i) - y);
    }
    return q;
  }

  std::string datafile() const {
    std::ostringstream out;
    out.precision(17);
    for (int i = 0; i < kN; ++i) out << x[i] << '\n';
    for (int i = 0; i < kN; ++i) out << sd[i] << '\n';
    for (int i = 0; i < kN; ++i) out << c[i][0] << ' ' << c[i][1] << ' ' << c[i][2] << '\n';
    return out.str();
  }
};

// The script of the linear model; `settings` goes into "defines", `preproc` into "preproc".
std::string linearScript(const std::string& settings, const std::string& preproc) {
  return "##TULM linear least squares\n"
         "section> defines;\n"
         "defarr maindata, DX[12];\n"
         "defarr freefact, FF[3];\n"
         "defarr constfact, CC[12,3];\n"
         "defarr scriptdata, SD[12];\n"
         "robust = 0;\n"
         "monitor = 50;\n" +
         settings +
         "section!;\n"
         "section> equations;\n"
         "openfile 10, 'data.txt', R, 'old', 200;\n"
         "read 10, ' ', DX[0];\n"
         "read 10, ' ', SD[0];\n"
         "read 10, ' ', CC[0,0];\n"
         "closefile 10;\n"
         "for> ii = 1:1:12;\n"
         "  equ> DX[ii], C1 = SD[ii], errmod = -12;\n"
         "    for> kk = 1:1:3; term> pos; @ CC[ii,kk]; @ FF[kk]; term!; for!;\n"
         "  equ!;\n"
         "for!;\n"
         "section!;\n"
         "section> preproc;\n"
         "FF[1] = 1; FF[2] = 1; FF[3] = 1;\n" +
         preproc +
         "section!;\n"
         "section> postproc;\n"
         "section!;\n"
         "section> callback;\n"
         "section!;\n";
}

struct PrecondCase {
  const char* name;
  const char* settings;
};

// Named in test listings and failure messages by its name, not by its bytes.
void PrintTo(const PrecondCase& c, std::ostream* os) {
  *os << c.name;
}

class LinearFit : public ::testing::TestWithParam<PrecondCase> {};

// Every preconditioner reaches the weighted least-squares solution, and the reported Q is its Q.
TEST_P(LinearFit, ReachesTheLeastSquaresSolution) {
  const Linear problem({2.0, 1.0, 0.5});
  ScriptRun r(linearScript(GetParam().settings, ""), {{"data.txt", problem.datafile()}});
  ASSERT_EQ(r.status, 0) << r.screen.str();
  const std::array<double, kK> best = problem.solve();
  for (int k = 0; k < kK; ++k)
    EXPECT_NEAR(r.state().ff[k + 1], best[k], 1e-6 * std::fabs(best[k])) << "element " << k + 1;
  EXPECT_NEAR(r.state().qlast, problem.q(best), 1e-9 * problem.q(best));
  EXPECT_EQ(r.state().endtype, 4);
  EXPECT_NE(r.screen.str().find(" Iteration finished, convergence achieved.\n"), std::string::npos);
  // The task's summary tells the same: converged in level 3, with the reported Q, after as many
  // iterations as were summarised.
  ASSERT_EQ(r.run->tasks().size(), 1u);
  const solve::TaskSummary& task = r.run->tasks()[0];
  EXPECT_EQ(task.termination, solve::Termination::Converged);
  EXPECT_EQ(task.level, 3);
  EXPECT_EQ(task.q, r.state().qlast);
  EXPECT_NEAR(task.q, problem.q(best), 1e-9 * problem.q(best));
  EXPECT_EQ(task.iterations, static_cast<int32_t>(r.iterations.size()));
  EXPECT_EQ(task.passes.total(), r.run->passes().total());
}

INSTANTIATE_TEST_SUITE_P(Preconditioners, LinearFit,
                         ::testing::Values(PrecondCase{"none", "precmode = -3;\n"},
                                           PrecondCase{"symmetric_diagonal", "precmode = -2;\n"},
                                           PrecondCase{"diagonal", "precmode = -1;\n"},
                                           PrecondCase{"diagonal_plus", "precmode = 1;\n"},
                                           PrecondCase{"band_matrix", "precmode = 2;\n"},
                                           PrecondCase{"full_matrix", "precmode = 3;\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the couplings of the packed matrix: the full 3 x 3 profile.
TEST(LinearFit, CoupledMatrixPreconditionerReachesTheSolution) {
  const Linear problem({2.0, 1.0, 0.5});
  ScriptRun r(linearScript("precmode = 2;\nmonitor = 5;\n", "FF.fprecc[1] = 3;\n"),
              {{"data.txt", problem.datafile()}});
  ASSERT_EQ(r.status, 0) << r.screen.str();
  const std::array<double, kK> best = problem.solve();
  for (int k = 0; k < kK; ++k) EXPECT_NEAR(r.state().ff[k + 1], best[k], 1e-6 * std::fabs(best[k]));
  EXPECT_NE(r.screen.str().find(" Size of preconditioning matrix =       6\n"), std::string::npos)
      << r.screen.str();
}

// An element whose free optimum lies below its lower limit ends on the limit, and the others
// take the least-squares solution with it held there.
TEST(LinearFit, ActiveLowerLimitGivesTheConstrainedSolution) {
  const Linear problem({2.0, -0.8, 1.0});
  ASSERT_LT(problem.solve()[1], 0.0);
  for (const char* mode : {"precmode = -1;\n", "precmode = 2;\n"}) {
    ScriptRun r(linearScript(mode, "FF.fkey[2] = lolimit; FF.flow[2] = 0;\n"),
                {{"data.txt", problem.datafile()}});
    ASSERT_EQ(r.status, 0) << r.screen.str();
    const std::array<double, kK> best = problem.solve({false, true, false});
    EXPECT_NEAR(r.state().ff[2], 0.0, 1e-9) << mode;
    EXPECT_NEAR(r.state().ff[1], best[0], 1e-5 * std::fabs(best[0])) << mode;
    EXPECT_NEAR(r.state().ff[3], best[2], 1e-5 * std::fabs(best[2])) << mode;
  }
}

// A model that is only evaluated: every element locked or masked. The direction is zero, every
// step moves nothing ("STEP=0") and the task ends through its own tests with the values kept.
TEST(LinearFit, AllElementsFixedEndsNormallyWithValuesKept) {
  const Linear problem({2.0, 1.0, 0.5});
  ScriptRun r(linearScript("monitor = -3;\n",
                           "FF[1] = 1.5; FF[2] = 0.75; FF[3] = 4;\n"
                           "FF.fkey[1] = locked; FF.fkey[2] = locked; FF.fkey[3] = masked;\n"),
              {{"data.txt", problem.datafile()}});
  ASSERT_EQ(r.status, 0) << r.screen.str();
  EXPECT_EQ(r.state().ff[1], 1.5);
  EXPECT_EQ(r.state().ff[2], 0.75);
  EXPECT_EQ(r.state().ff[3], 0.0);
  EXPECT_NEAR(r.state().qlast, problem.q({1.5, 0.75, 0.0}), 1e-9 * r.state().qlast);
  EXPECT_NE(r.screen.str().find("STEP=0"), std::string::npos);
  EXPECT_EQ(r.screen.str().find("INTERNAL ERROR"), std::string::npos);
}

// A nonlinear model through SE factor elements: x(t) = a exp(-k t). At the end of the fit Q is
// stationary in (a, k) and no nearby point has a lower Q.
TEST(NonlinearFit, ExponentialDecayEndsAtAMinimumOfQ) {
  constexpr int n = 10;
  double t[n], x[n];
  std::ostringstream data;
  data.precision(17);
  for (int i = 0; i < n; ++i) {
    t[i] = 0.5 * i;
    x[i] = static_cast<float>(3.0 * std::exp(-0.7 * t[i]) + 0.03 * ((i * 7) % 5 - 2));
    data << x[i] << ' ' << t[i] << '\n';
  }
  const std::string script =
      "##TULM exponential decay\n"
      "section> defines;\n"
      "defarr maindata, DX[10]; defarr freefact, FF[2]; defarr sefact, SE[10];\n"
      "defarr constfact, TT[10]; defarr scriptdata, XT[10,2];\n"
      "robust = 0; monitor = 50;\n"
      "section!;\n"
      "section> equations;\n"
      "openfile 10, 'data.txt', R, 'old', 200; read 10, ' ', XT[0,0]; closefile 10;\n"
      "for> ii = 1:1:10;\n"
      "  DX[ii] = XT[ii,1]; TT[ii] = XT[ii,2];\n"
      "  seequ> exp, SE[ii]; term> neg; @ TT[ii]; @ FF[2]; term!; seequ!;\n"
      "  equ> DX[ii], C1 = 0.05, errmod = -12; term> pos; @ SE[ii]; @ FF[1]; term!; equ!;\n"
      "for!;\n"
      "section!;\n"
      "section> preproc;\n"
      "FF[1] = 1; FF[2] = 0.2;\n"
      "section!;\n"
      "section> postproc;\nsection!;\nsection> callback;\nsection!;\n";
  ScriptRun r(script, {{"data.txt", data.str()}});
  ASSERT_EQ(r.status, 0) << r.screen.str();
  const double w = 1.0 / (static_cast<double>(0.05f) * static_cast<double>(0.05f));
  auto q = [&](double a, double k) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
      const double res = x[i] - a * std::exp(-k * t[i]);
      sum += w * res * res;
    }
    return sum;
  };
  const double a = r.state().ff[1];
  const double k = r.state().ff[2];
  EXPECT_NEAR(a, 3.0, 0.1);
  EXPECT_NEAR(k, 0.7, 0.05);
  EXPECT_NEAR(r.state().qlast, q(a, k), 1e-9 * q(a, k));
  for (double da : {-1e-4, 0.0, 1e-4})
    for (double dk : {-1e-4, 0.0, 1e-4}) EXPECT_GE(q(a + da, k + dk), q(a, k) * (1 - 1e-12));
  const double h = 1e-6;
  EXPECT_NEAR((q(a + h, k) - q(a - h, k)) / (2 * h), 0.0, 1e-3 * q(a, k));
  EXPECT_NEAR((q(a, k + h) - q(a, k - h)) / (2 * h), 0.0, 1e-3 * q(a, k));
}

// The figures of the first iterations, recomputed here by a plain dense evaluation of its rules for
// the linear model without preconditioning (precmode -3): the gradient g(k) = sum of w r c(k),
// gg2 = |g|^2 and the element with the largest g(k)^2; the direction g at a restart (iterations 1
// to 3 of the warm-up) and g + (gg2 / gg2 before) times the previous direction after it; the line
// model A = sum of w d^2 and B = sum of w d r along the direction's derivative d, the step B / A
// and its predicted decrease B^2 / A; the step accepted with the factor 1, as the quadratic model
// is exact here. With monitor = -4 every iteration also evaluates the Q of the full step. The
// figures are read from the summary of each iteration; the printed line carries them.
TEST(LinearFit, FirstIterationsAgreeWithAPlainDenseEvaluation) {
  const Linear problem({2.0, 1.0, 0.5});
  ScriptRun r(linearScript("precmode = -3;\nmonitor = -4;\n", ""),
              {{"data.txt", problem.datafile()}});
  ASSERT_EQ(r.status, 0) << r.screen.str();
  ASSERT_GE(r.iterations.size(), 4u) << r.screen.str();
  ASSERT_EQ(r.run->tasks().size(), 1u);
  const double initialq = r.run->tasks()[0].initialq();

  std::array<double, kK> f{1.0, 1.0, 1.0};
  EXPECT_NEAR(initialq, problem.q(f), 5e-5 * problem.q(f));
  std::array<double, kK> step{};
  double gg2before = 0.0;
  for (std::size_t it = 1; it <= 4; ++it) {
    SCOPED_TRACE("iteration " + std::to_string(it));
    std::array<double, kN> res{};
    std::array<double, kK> g{};
    double qold = 0.0;
    for (int i = 0; i < kN; ++i) {
      double y = 0.0;
      for (int k = 0; k < kK; ++k) y += problem.c[i][k] * f[k];
      res[i] = problem.xv(i) - y;
      qold += problem.weight(i) * res[i] * res[i];
      for (int k = 0; k < kK; ++k) g[k] += problem.weight(i) * res[i] * problem.c[i][k];
    }
    double gg2 = 0.0;
    int kmax = 0;
    for (int k = 0; k < kK; ++k) {
      gg2 += g[k] * g[k];
      if (g[k] * g[k] > g[kmax] * g[kmax]) kmax = k;
    }
    const double beta = it <= 3 ? 0.0 : gg2 / gg2before;
    for (int k = 0; k < kK; ++k) step[k] = beta * step[k] + g[k];
    gg2before = gg2;
    double a = 0.0, b = 0.0;
    for (int i = 0; i < kN; ++i) {
      double d = 0.0;
      for (int k = 0; k < kK; ++k) d += problem.c[i][k] * step[k];
      a += problem.weight(i) * d * d;
      b += problem.weight(i) * d * res[i];
    }
    for (int k = 0; k < kK; ++k) f[k] += b / a * step[k];
    const double qnew = problem.q(f);

    const solve::IterationSummary& s = r.iterations[it - 1];
    auto near = [](double value, double expected) {
      return std::fabs(value - expected) <= 1e-9 * std::fabs(expected) + 1e-12;
    };
    EXPECT_EQ(s.iteration, static_cast<int>(it));
    EXPECT_TRUE(near(s.qold, qold)) << s.qold << " " << qold;
    EXPECT_TRUE(near(s.qold - s.qpred, qold - b * b / a)) << s.qold - s.qpred;
    EXPECT_TRUE(near(s.alpha0, b / a)) << s.alpha0 << " " << b / a;
    EXPECT_TRUE(near(s.beta, beta)) << s.beta << " " << beta;
    EXPECT_TRUE(near(s.fullstepq, qnew)) << s.fullstepq << " " << qnew;
    EXPECT_TRUE(near(s.qnew(), qnew)) << s.qnew() << " " << qnew;
    EXPECT_TRUE(near(s.gg2, gg2)) << s.gg2 << " " << gg2;
    EXPECT_TRUE(near(s.gnorm2, gg2)) << s.gnorm2 << " " << gg2;
    EXPECT_EQ(s.kmax, kmax + 1);
    EXPECT_TRUE(near(s.ffkmax, f[kmax])) << s.ffkmax << " " << f[kmax];
    EXPECT_TRUE(near(s.gradkmax, g[kmax])) << s.gradkmax << " " << g[kmax];
    EXPECT_TRUE(near(s.zgradkmax, g[kmax])) << s.zgradkmax << " " << g[kmax];
    EXPECT_EQ(s.restart, it <= 3);
    // The step was accepted at its first trial with the factor 1: no stretching or shrinking.
    EXPECT_EQ(s.trials, 1);
    EXPECT_NEAR(s.g, 1.0, 1e-6);
    EXPECT_NE(s.flags.find('%'), std::string::npos) << s.flags;
    EXPECT_EQ(s.flags.find_first_of("!*>#"), std::string::npos) << s.flags;
  }

  // The printed line of an iteration carries the figures of its summary. After the leading
  // blank of a message: (I4, " Qm",A9, "  Qa",A9, " g^2",E11.4, I6, 3F10.4, E12.4, F7.4, 1X,
  // flags)
  const solve::IterationSummary& first = r.iterations[0];
  const std::string screen = r.screen.str();
  const std::size_t at = screen.find("\n    1 Qm");
  ASSERT_NE(at, std::string::npos) << screen;
  const std::string line = screen.substr(at + 1, screen.find('\n', at + 1) - at - 1);
  EXPECT_NEAR(std::stod(line.substr(8, 9)), first.qmain, 1e-6 * first.qmain) << line;
  EXPECT_NEAR(std::stod(line.substr(34, 11)), first.gg2, 5e-4 * first.gg2) << line;
  EXPECT_EQ(std::stoi(line.substr(45, 6)), first.kmax) << line;
  EXPECT_EQ(line.substr(101), first.flags) << line;
}

// A stop code other than the user's break (999) and the script's "finish" (998) is an internal
// stop: the task ends with its message and the report.
TEST(TaskEnding, InternalStopCodeEndsTheTaskWithItsMessage) {
  const Linear problem({2.0, 1.0, 0.5});
  ScriptRun r(linearScript("", ""), {{"data.txt", problem.datafile()}});
  ASSERT_EQ(r.status, 0) << r.screen.str();
  driver::Run& run = *r.run;
  std::ostringstream screen;
  std::istringstream keys;
  support::Console console(screen, keys);
  script::ScriptEnv env{run.script, console,     run.streams, run.state,      1.343f,
                        "1.343",    &run.random, &run.files,  &run.alarmstop, &run.model};
  solve::DataPasses passes;
  TaskParts parts{console,       run.history,   run.state, run.model, run.fit, env,
                  run.breakFile, run.alarmstop, passes,    nullptr,   nullptr};
  RunHooks hooks(parts);
  solve::Context ctx{console, run.history, run.state,     run.model,
                     run.fit, hooks,       run.alarmstop, passes};
  run.state.ending = 0;
  run.state.endtype = 0;
  run.alarmstop = 5;
  solve::EndingFacts facts;
  facts.qold = 10.0;
  facts.qnew = 9.0;
  facts.cgsteps = 3;
  const solve::EndingDecision decision = solve::end3test(ctx, facts);
  EXPECT_TRUE(decision.ended);
  EXPECT_EQ(decision.summary.termination, solve::Termination::InternalStop);
  EXPECT_EQ(decision.summary.stopcode, 5);
  EXPECT_EQ(run.state.ending, 1);
  EXPECT_EQ(run.state.endtype, 1);
  EXPECT_EQ(run.alarmstop, 0);
  EXPECT_NE(
      screen.str().find(" * Iteration interrupted because of TULM internal error, code=       5\n"),
      std::string::npos)
      << screen.str();
  EXPECT_NE(screen.str().find(" iter-steps in all in task number"), std::string::npos);
}

std::string readcase(const std::string& name) {
  std::ifstream in(std::string(TULM_TEST_DATA_DIR) + "/e2e/fit_rotation_step/input/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The rotation step of a two-block model rotates (flag "X") and ends at the minimum that the
// same fit reaches without it.
TEST(RotationStep, RotatesAndReachesTheSameMinimum) {
  const std::string script = readcase("job.ini");
  const std::string data = readcase("data.txt");
  const std::string call = "Rotprecond{AA, BB};\n";
  ASSERT_NE(script.find(call), std::string::npos);
  std::string plain = script;
  plain.replace(plain.find(call), call.size(), "");
  plain.replace(plain.find("robust = 0;"), 11, "robust = 0; precmode = -2;");
  ScriptRun rotated(script, {{"data.txt", data}});
  ScriptRun reference(plain, {{"data.txt", data}});
  ASSERT_EQ(rotated.status, 0) << rotated.screen.str();
  ASSERT_EQ(reference.status, 0) << reference.screen.str();
  auto rotatedsteps = [](const std::vector<solve::IterationSummary>& iterations) {
    return std::count_if(iterations.begin(), iterations.end(),
                         [](const solve::IterationSummary& it) { return it.rotated; });
  };
  EXPECT_GT(rotatedsteps(rotated.iterations), 10);
  EXPECT_EQ(rotatedsteps(reference.iterations), 0);
  EXPECT_EQ(reference.screen.str().find(" Rotational preconditioning"), std::string::npos);
  EXPECT_NEAR(rotated.state().qlast, reference.state().qlast, 1e-6 * reference.state().qlast);
}

}  // namespace
}  // namespace tulm::driver
