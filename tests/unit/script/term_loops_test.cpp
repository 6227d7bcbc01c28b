// The loops of terms run at once (runtermloop) against the same loops run statement by
// statement: every script runs twice, once as a run does and once with a watch set (which keeps
// every loop on the statement-by-statement road), and the two machines must end in the same
// state: the model table, the equation writer and its buffer, the variables, every array
// reference, the console's position and every line written.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "machine.h"
#include "script/arrays.h"

namespace tulm::script::testing {
namespace {

struct LoopCase {
  const char* name;
  const char* defines;
  const char* equations;
  bool atonce;  // the run takes at least one loop at once
};

void PrintTo(const LoopCase& c, std::ostream* os) {
  *os << c.name;
}

void nowatch(ScriptEnv&, const Node&) {}

// The two trees side by side: the lines of the nodes whose array references differ.
void comparetrees(const Node* a, const Node* b, std::vector<double>& differing) {
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
    if ((a->arrref == nullptr) != (b->arrref == nullptr) ||
        (a->arrref != nullptr && !sameref(*a->arrref, *b->arrref)))
      differing.push_back(a->nodeline);
    comparetrees(a->firstchild, b->firstchild, differing);
  }
  if ((a == nullptr) != (b == nullptr)) differing.push_back(-1.0);
}

void expectsame(const Machine& fast, const Machine& plain) {
  EXPECT_EQ(fast.screen.str(), plain.screen.str());
  EXPECT_EQ(fast.log.str(), plain.log.str());
  EXPECT_EQ(fast.model.model, plain.model.model);
  EXPECT_EQ(fast.model.modeldim, plain.model.modeldim);
  EXPECT_EQ(fast.model.usemodel, plain.model.usemodel);
  const EquationWriter& a = fast.s.writer;
  const EquationWriter& b = plain.s.writer;
  EXPECT_EQ(a.modelequori, b.modelequori);
  EXPECT_EQ(a.modeltermloc, b.modeltermloc);
  EXPECT_EQ(a.modeltermori, b.modeltermori);
  EXPECT_EQ(a.equbufloc, b.equbufloc);
  EXPECT_EQ(a.termcount, b.termcount);
  EXPECT_EQ(a.tsiz, b.tsiz);
  EXPECT_EQ(a.negterm, b.negterm);
  EXPECT_EQ(a.multiterm1, b.multiterm1);
  EXPECT_EQ(a.multiterm2, b.multiterm2);
  EXPECT_EQ(a.currentequtype, b.currentequtype);
  EXPECT_EQ(a.termbuf1, b.termbuf1);
  EXPECT_EQ(a.termbuf2, b.termbuf2);
  ASSERT_EQ(fast.s.equbuf.size(), plain.s.equbuf.size());
  for (int64_t p = fast.s.equbuf.lower(); p <= fast.s.equbuf.upper(); ++p)
    ASSERT_EQ(fast.s.equbuf[p], plain.s.equbuf[p]) << "equbuf " << p;
  for (int32_t v = 0; v <= kNumVars; ++v)
    ASSERT_EQ(fast.s.variables.vars[v], plain.s.variables.vars[v]) << "variable " << v;
  EXPECT_EQ(fast.console.terminalcode, plain.console.terminalcode);
  EXPECT_EQ(fast.s.exec.currcommcod, plain.s.exec.currcommcod);
  std::vector<double> differing;
  comparetrees(fast.s.tree.root, plain.s.tree.root, differing);
  EXPECT_EQ(differing, std::vector<double>{});
}

class TermLoops : public ::testing::TestWithParam<LoopCase> {};

TEST_P(TermLoops, LeaveWhatTheStatementsLeave) {
  const LoopCase& c = GetParam();
  Machine fast;
  fast.openmodel = true;
  const int status = fast.run(c.defines, c.equations);
  Machine plain;
  plain.openmodel = true;
  plain.env.watch = nowatch;
  EXPECT_EQ(plain.run(c.defines, c.equations), status) << plain.error(status);
  EXPECT_EQ(fast.error(status), plain.error(status));
  expectsame(fast, plain);
  EXPECT_TRUE(plain.s.termloops.empty());
  int64_t runs = 0;
  for (const TermLoopPlan& p : fast.s.termloops) runs += p.runs;
  EXPECT_EQ(runs > 0, c.atonce) << fast.error(status);
}

constexpr const char* kArrays =
    "defarr maindata, DA[3,4];\ndefarr constfact, CC[6];\ndefarr freefact, AA[3,5];\n"
    "defarr freefact, BB[4,5];\ndefarr freefact, FF[40];\ndefarr freefact, SQ[6,6];\n"
    "defarr sefact, SE[3];\ndefarr scriptdata, SD[3,4];";

// The bilinear model's loops around the given body of the innermost loop.
std::string bilinear(const std::string& inner) {
  return "SD[0,0] = 0.5;\nfor> ii = 1:1:3;\n for> jj = 1:1:4;\n"
         "  equ> DA[ii,jj], C1 = SD[ii,jj], C3 = 0.1, errmod = -12;\n   " +
         inner + "\n  equ!;\n for!;\nfor!;";
}

const std::string kPooled =
    bilinear("for> kk = 1:1:5; term> pos; @ AA[ii,kk]; @ BB[jj,kk]; term!; for!;");
const std::string kUnpooled =
    bilinear("for> kk = 1:1:3; term> pos; @ AA[ii,kk]; @ BB[kk,jj]; term!; for!;");
const std::string kTwoTerms = bilinear(
    "for> kk = 1:1:4; term> neg; @ CC[kk]; @ AA[ii,kk]; term!;\n"
    "  term> pos; @ CC[kk]; @ BB[jj,kk]; @ AA[ii,kk]; term!; for!;");
const std::string kBackwards =
    bilinear("for> kk = 5:-1:1; term> pos; @ AA[ii,kk]; @ BB[jj,kk]; term!; for!;");
const std::string kSteps =
    bilinear("for> kk = 1:2:5; term> neg; @ AA[ii,kk]; @ BB[jj,kk]; term!; for!;");
const std::string kAfterTerms = bilinear(
    "term> pos; @ FF[1]; term!; for> kk = 2:1:6; term> pos; @ FF[kk]; term!; for!;\n"
    "  term> pos; @ FF[7]; term!; for> kk = 9:1:12; term> pos; @ FF[kk]; term!; for!;");

INSTANTIATE_TEST_SUITE_P(
    Cases, TermLoops,
    ::testing::Values(
        // Each equation's five terms pool into one multiterm.
        LoopCase{"Bilinear", kArrays, kPooled.c_str(), true},
        // The second factor moves by a row: no pool.
        LoopCase{"RowsApart", kArrays, kUnpooled.c_str(), true},
        LoopCase{"TwoTermsWithConstantFactors", kArrays, kTwoTerms.c_str(), true},
        LoopCase{"Backwards", kArrays, kBackwards.c_str(), true},
        LoopCase{"StepOfTwo", kArrays, kSteps.c_str(), true},
        // A loop continuing a pool begun before it, and a pool of loops and single terms.
        LoopCase{"ContinuesAPool", kArrays, kAfterTerms.c_str(), true},
        LoopCase{
            "Diagonal", kArrays,
            "equ> DA[1,1], Data = 1; for> kk = 1:1:6; term> pos; @ SQ[kk,kk]; @ SQ[1,kk]; term!; "
            "for!; equ!;",
            true},
        LoopCase{"LoopVariableUnused", kArrays,
                 "equ> DA[1,1], Data = 1; for> kk = 1:1:3; term> pos; @ FF[3]; term!; for!; equ!;",
                 true},
        LoopCase{"OneIterationAndNone", kArrays,
                 "equ> DA[1,1], Data = 1; for> kk = 2:1:2; term> pos; @ FF[kk]; term!; for!;\n"
                 "for> kk = 2:1:1; term> pos; @ FF[kk]; term!; for!; equ!;",
                 true},
        // Four factors are the longest that pool; five never do; a term longer than the
        // writer's buffer is kept whole (and refused later by the model build).
        LoopCase{"LongTerms", kArrays,
                 "equ> DA[1,1], Data = 1;\n"
                 "for> kk = 1:1:4; term> pos; @ FF[kk]; @ AA[1,kk]; @ BB[2,kk]; @ SQ[3,kk];\n"
                 "term!; for!;\nfor> kk = 1:1:3; term> pos; @ FF[kk]; @ AA[1,kk]; @ BB[2,kk];\n"
                 "@ SQ[3,kk]; @ SQ[4,kk]; term!; for!;\nfor> kk = 1:1:3; term> pos;\n"
                 "@ FF[kk]; @ FF[kk]; @ FF[kk]; @ FF[kk]; @ FF[kk]; @ FF[kk]; @ FF[kk];\n"
                 "@ FF[kk]; @ FF[kk]; @ FF[kk]; @ FF[kk]; @ FF[kk]; @ FF[kk]; @ FF[kk];\n"
                 "@ FF[kk]; @ FF[kk]; @ FF[kk]; @ FF[kk]; @ FF[kk]; @ FF[kk]; @ FF[kk];\n"
                 "term!; for!; equ!;",
                 true},
        // Subexpression equations pool only what continues.
        LoopCase{
            "SeEquation", kArrays,
            "seequ> exp, SE[1]; for> kk = 1:1:3; term> pos; @ FF[kk]; term!; for!; "
            "seequ!;\nequ> DA[1,1], Data = 1; for> kk = 1:1:3; term> pos; @ FF[kk]; term!; for!; "
            "equ!;",
            true},
        LoopCase{
            "DebugLines", kArrays,
            "debug on; equ> DA[1,1], Data = 1; for> kk = 1:1:3; term> pos; @ FF[kk]; term!; for!; "
            "equ!; debug off;",
            true},
        // Loops the statements run one by one: computed indices, other statements in the body.
        LoopCase{
            "ComputedIndex", kArrays,
            "equ> DA[1,1], Data = 1; for> kk = 1:1:3; term> pos; @ FF[kk+1]; term!; for!; equ!;",
            false},
        LoopCase{
            "OtherStatement", kArrays,
            "equ> DA[1,1], Data = 1; for> kk = 1:1:3; term> pos; @ FF[kk]; term!; xx = kk; for!; "
            "equ!;",
            false},
        LoopCase{
            "Multiterm", kArrays,
            "equ> DA[1,1], Data = 1; for> kk = 1:1:3; term> pos; multiterm 2; @ FF[kk]; term!; "
            "for!; equ!;",
            false},
        // The errors of the loops: the loop runs statement by statement, and the statement that
        // meets the error reports it.
        LoopCase{
            "OutsideTheArrayInTheLastIteration", kArrays,
            "equ> DA[1,1], Data = 1; for> kk = 36:1:41; term> pos; @ FF[kk]; term!; for!; equ!;",
            false},
        LoopCase{"OutsideTheArrayInTheFirstIteration", kArrays,
                 "equ> DA[1,1], Data = 1; for> kk = 0:1:3; term> pos; @ FF[kk]; term!; for!; equ!;",
                 false},
        LoopCase{
            "ConstantFactorSecond", kArrays,
            "equ> DA[1,1], Data = 1; for> kk = 1:1:3; term> pos; @ FF[kk]; @ CC[kk]; term!; for!; "
            "equ!;",
            false},
        LoopCase{"DataArrayUsedAsFactor", kArrays,
                 "equ> DA[1,1], Data = 1; for> kk = 1:1:3; term> pos; @ AA[1,kk]; @ SE.fvalue[kk]; "
                 "term!; for!; equ!;",
                 false},
        LoopCase{
            "UnsetVariable", kArrays,
            "equ> DA[1,1], Data = 1; for> kk = 1:1:3; term> pos; @ AA[qq,kk]; term!; for!; equ!;",
            false},
        LoopCase{"EmptyTerm", kArrays,
                 "equ> DA[1,1], Data = 1; for> kk = 1:1:3; term> pos; term!; for!; equ!;", false},
        // The equation buffer: a loop that fills it exactly, then one that would overflow it.
        LoopCase{
            "FillsTheEquationBuffer", kArrays,
            "equ> DA[1,1], Data = 1; for> kk = 1:1:150000; term> pos; @ FF[1]; @ FF[2]; term!; "
            "for!; equ!;",
            true},
        LoopCase{"OverflowsTheEquationBuffer", kArrays,
                 "equ> DA[1,1], Data = 1; term> pos; @ FF[1]; term!; for> kk = 1:1:150000; "
                 "term> pos; @ FF[1]; @ FF[2]; term!; for!; equ!;",
                 false}));

}  // namespace
}  // namespace tulm::script::testing
