// The section runner at the task boundaries: the exchange of factor values and settings, the
// phases, the output checks at task start, the end-of-task request of the callback section and
// the Hessian file at the start of "postproc".
#include "script/runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/variables.h"
#include "section_fixture.h"

namespace tulm::script::testing {
namespace {

class RunnerTest : public SectionFixture {
 protected:
  // A script with all five sections marked by "section>".
  void sections(const std::string& defines, const std::string& equations,
                const std::string& preproc, const std::string& postproc,
                const std::string& callback) {
    script("section> defines;\n" + defines + "\nsection!;\nsection> equations;\n" + equations +
           "\nsection!;\nsection> preproc;\n" + preproc + "\nsection!;\nsection> postproc;\n" +
           postproc + "\nsection!;\nsection> callback;\n" + callback + "\nsection!;\n");
  }
  // A numeric variable of the script by name.
  double var(const std::string& name) { return s.variables.vars[findmyvar(full, name)]; }
  double two(const std::string& name) {
    static const std::string chars = "0123456789abcdefghijklmnopqrstuvwxyz";
    return s.variables.vars[241 + 40 * (name[0] - 'a') + static_cast<int32_t>(chars.find(name[1]))];
  }
};

constexpr const char* kModel = "defarr maindata, DA[2]; defarr freefact, FF[3];";
constexpr const char* kEquations =
    "for> ii = 1:1:2; equ> DA[ii], Data = ii; term> pos; @ FF[ii]; term!; equ!; for!;";

TEST_F(RunnerTest, FactorValuesAndSettingsCrossEverySectionBoundary) {
  sections(std::string(kModel) + " posoutdist = 2.5; negoutdist = 3;", kEquations,
           "FF[1] = 3; FF[3] = FF[2] + 1; monitor = 7;", "pv = FF[1] + 10 * FF[2];", "");
  ASSERT_EQ(ends([&] { start(); }), -1) << screen.str();
  // Values no equation command sets are reset before the equations; the outlier distances are
  // the current defaults.
  EXPECT_EQ(state.robustposi[1], 2.5f);
  EXPECT_EQ(state.robustnega[2], 3.0f);
  EXPECT_EQ(state.stddevt[1], 0.0f);
  EXPECT_EQ(state.errormodels[2], 0);

  state.ff[2] = 4.0;  // what the fit leaves behind
  ASSERT_EQ(ends([&] { scriptrun3a(full); }), -1) << screen.str();
  EXPECT_EQ(state.ff[1], 3.0);
  EXPECT_EQ(state.ff[3], 5.0);
  EXPECT_EQ(state.monitor, 7);
  EXPECT_EQ(s.phase, phaseExecPreproc);
  EXPECT_NE(screen.str().find(" \n  **** Executing section \"preproc\", preparing initial values "
                              "for fit ***\n \n"),
            std::string::npos);

  state.ff[2] = 6.0;
  console.alertcnttask = 3;
  ASSERT_EQ(ends([&] { scriptrun3b(full); }), -1) << screen.str();
  EXPECT_EQ(two("pv"), 63.0);
  EXPECT_EQ(s.phase, phaseExecPostproc);
  EXPECT_EQ(console.alertcnttask, 0);
  EXPECT_EQ(console.terminalcode, 0.0);
  EXPECT_EQ(s.exec.currcommcod, 1);
  EXPECT_NE(screen.str().find(" \n  **** Executing section \"postproc\" of TULM script ***\n \n"),
            std::string::npos);
}

TEST_F(RunnerTest, PreprocOfALaterTaskRunsInThePhaseLeftByPostproc) {
  // Writing the preconditioning codes is refused once the iteration has started.
  sections(kModel, kEquations, "FF.fprecc[1] = 2;", "", "");
  ASSERT_EQ(ends([&] {
              start();
              scriptrun3a(full);
              scriptrun3b(full);
            }),
            -1)
      << screen.str();
  EXPECT_EQ(state.ffprecc[1], 2);
  EXPECT_EQ(ends([&] { scriptrun3a(full); }), 1);
  EXPECT_EQ(s.phase, phaseExecPostproc);
  EXPECT_EQ(error(),
            "Factor preconditioning codes cannot be changed after iteration has been started");
}

TEST_F(RunnerTest, ScriptWithoutPreprocSectionStillExchangesFactorValues) {
  script(std::string(kModel) + "\nend!;\n" + kEquations + "\nend!;\nFF[1] = 9;\nend!;\nend!;\n");
  ASSERT_EQ(ends([&] { start(); }), -1);
  state.ff[1] = 2.0;
  state.ffscr[1] = 8.0;
  screen.str("");
  ASSERT_EQ(ends([&] { scriptrun3a(full); }), -1);
  EXPECT_EQ(state.ff[1], 2.0);  // ffscr was refreshed from ff and copied back
  EXPECT_EQ(screen.str(), "");
  ASSERT_EQ(ends([&] { scriptrun3b(full); }), -1);
  EXPECT_EQ(state.ff[1], 9.0);
}

TEST_F(RunnerTest, CallbackTakesOverTheEndOfTaskRequestAndSeesTheNewLevel) {
  sections(std::string(kModel) + " xx = 4;", kEquations, "", "",
           "endingnow = xx; xx = 0; nl = newlevel;");
  ASSERT_EQ(ends([&] { start(); }), -1);
  state.limscnt = 2;
  state.newlims = 1;
  screen.str("");
  ASSERT_EQ(ends([&] { scriptrun4(full); }), -1) << screen.str();
  EXPECT_EQ(state.endtype, 4);
  EXPECT_EQ(state.ending, 1);
  EXPECT_EQ(two("nl"), 2.0);
  EXPECT_EQ(state.newlevel, 0);
  EXPECT_EQ(s.phase, phaseExecCallback);
  EXPECT_EQ(screen.str(), "");  // the callback section writes no heading

  state.newlims = 0;
  ASSERT_EQ(ends([&] { scriptrun4(full); }), -1);
  EXPECT_EQ(state.endtype, 0);
  EXPECT_EQ(state.ending, 0);
  EXPECT_EQ(two("nl"), 0.0);
}

TEST_F(RunnerTest, EndingnowOutsideTheIntegerRangeEndsTheRun) {
  sections(kModel, kEquations, "", "", "endingnow = 1e12;");
  ASSERT_EQ(ends([&] { start(); }), -1);
  EXPECT_EQ(ends([&] { scriptrun4(full); }), 1);
  EXPECT_EQ(error(), "Value used as integer exceeds allowed range:***************");
}

TEST_F(RunnerTest, HessianRowsAreWrittenAtTheStartOfPostproc) {
  // A partial 5 x 5 Hessian written into the log; the matrix held is 3 x 3.
  sections(std::string(kModel) + " defarr freefact, GG[4]; hessian 24, '(5F5.1)', 0, 0.5, -5, 0;",
           kEquations, "", "pv = 1;", "");
  ASSERT_EQ(ends([&] { start(); }), -1);
  ASSERT_EQ(ends([&] { scriptrun3a(full); }), -1) << screen.str();
  const std::vector<double> m{1, 2, 3, 4, 5, 6, 7, 8, 9};  // column by column
  log.str("");
  ASSERT_EQ(ends([&] { scriptrun3b(full, MatrixView{m.data(), 3, 3}); }), -1) << screen.str();
  EXPECT_EQ(log.str(),
            " \n"
            "  **** Executing section \"postproc\" of TULM script ***\n"
            " \n"
            "  1.0  4.0  7.0  0.0  0.0\n"
            "  2.0  5.0  8.0  0.0  0.0\n"
            "  3.0  6.0  9.0  0.0  0.0\n"
            "  0.0  0.0  0.0  0.0  0.0\n"
            "  0.0  0.0  0.0  0.0  0.0\n"
            "\n");
  EXPECT_EQ(two("pv"), 1.0);  // "postproc" runs after the Hessian is written
}

TEST_F(RunnerTest, FoldedHessianStartMovesOnAtEveryTask) {
  // numffr is 3: the folding start 1 becomes 2, 3 and 4 at three task starts; the fourth task
  // refuses it.
  sections(std::string(kModel) + " hessian 24, ' ', 0, 0.5, 1, 2;", kEquations, "", "", "");
  ASSERT_EQ(ends([&] { start(); }), -1) << screen.str();
  ASSERT_EQ(ends([&] { scriptrun3a(full); }), -1);
  EXPECT_EQ(state.hesspackloc, 2);
  log.str("");
  ASSERT_EQ(ends([&] { scriptrun3b(full); }), -1);
  // Three rows of 2 + 2 - 1 = 3 columns with the default format, then the empty record.
  const std::string row = "   0.000000       0.000000       0.000000    ";
  EXPECT_NE(log.str().find("\n" + row + "\n" + row + "\n" + row + "\n\n"), std::string::npos)
      << log.str();
  ASSERT_EQ(ends([&] { scriptrun3a(full); }), -1);
  EXPECT_EQ(state.hesspackloc, 3);
  ASSERT_EQ(ends([&] { scriptrun3a(full); }), -1);
  EXPECT_EQ(state.hesspackloc, 4);
  EXPECT_EQ(ends([&] { scriptrun3a(full); }), 1);
  EXPECT_EQ(error(), "Bad packing code for the Hessian:        4");
}

TEST_F(RunnerTest, OutputFilesMustBeOpenForWriting) {
  sections(kModel, kEquations, "jacobian 30;", "", "");
  ASSERT_EQ(ends([&] { start(); }), -1);
  EXPECT_EQ(ends([&] { scriptrun3a(full); }), 1);
  EXPECT_EQ(error(), "Cannot write, file has not been opened. Use \"openfile\".");
}

}  // namespace
}  // namespace tulm::script::testing
