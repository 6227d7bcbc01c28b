// The passes over the data that a run counts, checked against what the run reports of itself:
// the run history's counts of gradient and line-model passes, and the trial points that the
// flags of the iteration lines show (each ">" is a trial that raised Q and was followed by
// another one).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "driver/run.h"
#include "scratch_folder.h"

namespace tulm::driver {
namespace {

// A 12 x 7 non-negative bilinear model of rank 2 with lower limits at zero, its data a product
// of known factors with a small deterministic perturbation.
void writeproblem(int monitor) {
  std::ofstream data("data.txt");
  for (int i = 1; i <= 12; ++i) {
    for (int j = 1; j <= 7; ++j) {
      const double a1 = 0.3 + 0.1 * (i % 5), a2 = 0.2 + 0.15 * (i % 3);
      const double b1 = 0.5 + 0.1 * j, b2 = 1.2 - 0.1 * j;
      const double wiggle = 0.02 * ((i * 7 + j * 3) % 5 - 2);
      data << ' ' << a1 * b1 + a2 * b2 + wiggle;
    }
    data << '\n';
  }
  std::ofstream script("fit.ini");
  script << "##TULM passes\n"
            "section> defines;\n"
            "defarr maindata, DX[12,7];\n"
            "defarr freefact, AA[12,2];\n"
            "defarr freefact, BB[7,2];\n"
            "robust = 0;\n"
            "monitor = "
         << monitor
         << ";\n"
            "section!;\n"
            "section> equations;\n"
            "openfile 10, 'data.txt', R, 'old', 200;\n"
            "read 10, ' ', DX[0,0];\n"
            "closefile 10;\n"
            "for> ii = 1:1:12; for> jj = 1:1:7;\n"
            "  equ> DX[ii,jj], C1 = 0.01, C3 = 0.05, errmod = -12;\n"
            "    for> kk = 1:1:2; term> pos; @ AA[ii,kk]; @ BB[jj,kk]; term!; for!;\n"
            "  equ!;\n"
            "for!; for!;\n"
            "section!;\n"
            "section> preproc;\n"
            "AA.fkey[0,0] = lolimit; BB.fkey[0,0] = lolimit;\n"
            "for> ii = 1:1:12; AA[ii,1] = 1; AA[ii,2] = 0.5; for!;\n"
            "for> jj = 1:1:7; BB[jj,1] = 0.4; BB[jj,2] = 1; for!;\n"
            "section!;\n"
            "section> postproc;\nsection!;\n"
            "section> callback;\nsection!;\n";
}

int64_t historycount(const support::History& h, const std::string& name) {
  for (int i = 1; i <= support::History::kSlots; ++i)
    if (h.slot(i).name == name) return h.slot(i).count1;
  return 0;
}

TEST(DataPasses, AgreeWithTheRunHistoryAndTheTrialFlags) {
  for (int monitor : {1, -4}) {
    SCOPED_TRACE("monitor " + std::to_string(monitor));
    testsupport::ScratchFolder folder("tulm-passes");
    writeproblem(monitor);
    std::ostringstream screen;
    std::istringstream keyboard;
    driver::Run run({"tulm", "fit"}, screen, keyboard);
    std::vector<solve::IterationSummary> iterations;
    run.oniteration = [&iterations](const solve::IterationSummary& it) {
      iterations.push_back(it);
    };
    ASSERT_EQ(run.exec(), 0) << screen.str();

    // Every iteration printed its line.
    int64_t lines = 0;
    std::istringstream in(screen.str());
    std::string line;
    const std::regex itline(R"(^\s*\d+ Qm)");
    while (std::getline(in, line))
      if (std::regex_search(line, itline)) ++lines;
    const int64_t n = run.state.itecnt;
    ASSERT_EQ(lines, n);
    ASSERT_EQ(static_cast<int64_t>(iterations.size()), n);

    // Trial points that raised Q, from the flags of every iteration, and the passes each
    // iteration made.
    int64_t raised = 0;
    for (const solve::IterationSummary& it : iterations) {
      SCOPED_TRACE("iteration " + std::to_string(it.iteration));
      const int64_t up = std::count(it.flags.begin(), it.flags.end(), '>');
      raised += up;
      EXPECT_EQ(it.passes.trial, it.trials);
      EXPECT_EQ(it.trials, up + 1);
      EXPECT_EQ(it.passes.gradient + it.passes.reweight, 1);
      EXPECT_EQ(it.passes.reweight, it.restart ? 1 : 0);
      EXPECT_EQ(it.passes.line, 1);
    }
    ASSERT_GT(raised, 0);  // the case shows trials that raised Q

    const solve::DataPasses& p = run.passes();
    EXPECT_EQ(p.start, 1);
    EXPECT_EQ(p.gradient, historycount(run.history, "C-G1..."));
    EXPECT_EQ(p.reweight, historycount(run.history, "C-G1_wg"));
    EXPECT_EQ(p.gradient + p.reweight, n);
    EXPECT_EQ(p.restart, p.reweight);
    EXPECT_EQ(p.line, historycount(run.history, "C-G2..."));
    EXPECT_EQ(p.line, n);
    EXPECT_EQ(p.trial, n + raised);
    EXPECT_EQ(p.diagnostic, monitor < -3 ? n : 0);
    EXPECT_EQ(p.ending, 2);  // fresh fits for the callback and the final pass
  }
}

}  // namespace
}  // namespace tulm::driver
