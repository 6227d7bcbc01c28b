// The equation writer: the records that "equ", "seequ", "term", "@" and "multiterm" leave in the
// model table, the pooling of shifted terms, the SE kinds, "antidip" and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "model/model_table.h"
#include "script/runner.h"
#include "script/variables.h"
#include "section_fixture.h"

namespace tulm::script::testing {
namespace {

// Each test passes a script to run() and then inspects what the equations section left behind: the
// record words through records(), the header and sizes in table, and the values kept in state.
// Tests that expect success first assert the status -1, because the records of a run that stopped
// half way prove nothing.
class EquationsTest : public SectionFixture {
 protected:
  // Compiles defines and equations (with empty later sections), runs the definitions, allocates
  // the work arrays and runs the equations section through the section runner. Returns the exit
  // status of a run ended by an error, -1 when it went through.
  int run(const std::string& defines, const std::string& equations) {
    script(defines + "\nend!;\n" + equations + "\nend!;\nend!;\nend!;\n");
    return ends([&] { start(); });
  }
};

constexpr const char* kFactors = "defarr maindata, DA[4]; defarr freefact, FF[30];";

// The first record reads 1 for a data equation, 3 for the data index, 2 for the number of terms,
// the term codes 2 and -1, then the factor indices 4, 9 and 7. A term code is the number of
// factors, negative for a "neg" term. The indices of successive terms have no separator, so the
// codes are needed to split them. A single 0 follows the last record.
TEST_F(EquationsTest, RecordHoldsTermCodesThenFactorIndicesAndKeywordsSetTheDataValue) {
  ASSERT_EQ(run(kFactors,
                "equ> DA[3], Data = 2.5, C1 = 0.1, C2 = 0.2, C3 = 0.3, errmod = -13.5;"
                " term> pos; @ FF[4]; @ FF[9]; term!; term> neg; @ FF[7]; term!; equ!;\n"
                "equ> DA[1], Data = 1; term> pos; @ FF[2]; term!; equ!;"),
            -1);
  EXPECT_EQ(records(), (std::vector<int32_t>{1, 3, 2, 2, -1, 4, 9, 7,  //
                                             1, 1, 1, 1, 2, 0}));
  // Ten header words plus fourteen record words, with the closing 0 counted.
  EXPECT_EQ(table.modelsize, 24);
  EXPECT_EQ(table[1], 0);
  EXPECT_EQ(table[2], 10);
  EXPECT_EQ(table[3], 4);   // data1dim
  EXPECT_EQ(table[6], 30);  // numffr
  EXPECT_EQ(state.aa[3], 2.5f);
  EXPECT_EQ(state.stddevt[3], 0.1f);
  EXPECT_EQ(state.stddevu[3], 0.2f);
  EXPECT_EQ(state.stddevv[3], 0.3f);
  EXPECT_EQ(state.errormodels[3], -14);  // halves away from zero
  EXPECT_EQ(state.aa[2], -999.9f);       // untouched
  EXPECT_EQ(s.variables.vars[svEqucnt], 2.0);
  EXPECT_EQ(state.precondmode, -1);  // 0 becomes -1 after the section
}

// Terms given one by one, as factor index lists (negative: a "neg" term), and the records the
// writer leaves for one equation of data value 1.
struct PoolCase {
  const char* name;
  std::vector<std::vector<int32_t>> terms;
  bool neg_last;
  std::vector<int32_t> expected;
};

// Named in test listings and failure messages by its name, not by its bytes.
void PrintTo(const PoolCase& c, std::ostream* os) {
  *os << c.name;
}

// For {10, 20} and false this gives "term> pos; @ FF[10]; @ FF[20]; term!;". The sign sits in the
// opening command, so the indices themselves are positive.
std::string termtext(const std::vector<int32_t>& f, bool neg) {
  std::string t = neg ? "term> neg;" : "term> pos;";
  for (int32_t i : f) t += " @ FF[" + std::to_string(i) + "];";
  return t + " term!;";
}

class PoolingTest : public EquationsTest, public ::testing::WithParamInterface<PoolCase> {};

TEST_P(PoolingTest, ShiftedTermsPoolIntoMultiterms) {
  const PoolCase& c = GetParam();
  std::string body = "equ> DA[1], Data = 1;";
  for (std::size_t k = 0; k < c.terms.size(); ++k) {
    body += "\n";
    body += termtext(c.terms[k], c.neg_last && k + 1 == c.terms.size());
  }
  body += " equ!;";
  ASSERT_EQ(run("defarr maindata, DA[4]; defarr freefact, FF[40];", body), -1) << screen.str();
  EXPECT_EQ(records(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolingTest,
    ::testing::Values(
        // The first three pool into 2 + 100*3 + 50; the fourth breaks the run of shifts.
        PoolCase{"FourTerms",
                 {{10, 20}, {11, 21}, {12, 22}, {14, 24}},
                 false,
                 {1, 1, 2, 352, 2, 10, 20, 14, 24, 0}},
        // The signed sizes differ: a "neg" term is not pooled with "pos" terms.
        PoolCase{"NegAfterPos",
                 {{10, 20}, {11, 21}, {12, 22}},
                 true,
                 {1, 1, 2, 252, -2, 10, 20, 12, 22, 0}},
        // Terms of five factors are never pooled.
        PoolCase{"FiveFactors",
                 {{1, 2, 3, 4, 5}, {2, 3, 4, 5, 6}},
                 false,
                 {1, 1, 2, 5, 5, 1, 2, 3, 4, 5, 2, 3, 4, 5, 6, 0}},
        // Four factors are the largest pooled size.
        PoolCase{"FourFactors", {{1, 2, 3, 4}, {2, 3, 4, 5}}, false, {1, 1, 1, 254, 1, 2, 3, 4, 0}},
        // A broken pool is followed by a new one.
        PoolCase{"TwoPools", {{1}, {2}, {3}, {7}, {8}}, false, {1, 1, 2, 351, 251, 1, 7, 0}},
        // Every index must move by exactly one.
        PoolCase{"NotAllShifted", {{1, 5}, {2, 5}}, false, {1, 1, 2, 2, 2, 1, 5, 2, 5, 0}},
        PoolCase{"ShiftBackwards", {{5}, {4}}, false, {1, 1, 2, 1, 1, 5, 4, 0}},
        // A shorter term between longer ones: each term is compared with the one before it
        // only, whatever longer term came earlier.
        PoolCase{"ShorterTermBetween",
                 {{1, 2, 3}, {7}, {2, 3, 4}},
                 false,
                 {1, 1, 3, 3, 1, 3, 1, 2, 3, 7, 2, 3, 4, 0}},
        PoolCase{"PoolAfterLongerTerm",
                 {{4, 5, 6}, {9}, {10}, {11}, {5, 6, 7}, {6, 7, 8}},
                 false,
                 {1, 1, 3, 3, 351, 253, 4, 5, 6, 9, 5, 6, 7, 0}},
        // A term longer than the twelve the term buffer holds keeps all its factor indices (the
        // model build rejects it) and is never pooled.
        PoolCase{"ThirteenFactors",
                 {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
                  {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
                  {3}},
                 false,
                 {1,  1,  3, 13, 13, 1, 1, 2, 3, 4, 5,  6,  7,  8,  9,  10, 11,
                  12, 13, 2, 3,  4,  5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 3,  0}}),
    [](const ::testing::TestParamInfo<PoolCase>& info) { return std::string(info.param.name); });

// FF[1] and FF[2] would pool if they stood in one equation; FF[3] and FF[4] do stand in one, but
// it is a subexpression. The expected term codes stay at 1 in both situations.
TEST_F(EquationsTest, PoolingStartsAfreshInEveryEquationAndNeverInsideSeEquations) {
  ASSERT_EQ(run("defarr maindata, DA[4]; defarr freefact, FF[40]; defarr sefact, SE[2];",
                "equ> DA[1], Data = 1; term> pos; @ FF[1]; term!; equ!;\n"
                "equ> DA[2], Data = 1; term> pos; @ FF[2]; term!; equ!;\n"
                "seequ> normal, SE[1]; term> pos; @ FF[3]; term!; term> pos; @ FF[4]; term!;"
                " seequ!;"),
            -1);
  // The subexpression record is laid out like a data record, with the kind flag 7 in front and 100
  // plus the SE index, here 101, in place of the data index.
  EXPECT_EQ(records(), (std::vector<int32_t>{1, 1, 1, 1, 1,  //
                                             1, 2, 1, 1, 2,  //
                                             7, 101, 2, 1, 1, 3, 4, 0}));
}

// After the term count 3, code 352 with indices 1 and 11 stands for FF[1]*FF[11] up to
// FF[3]*FF[13], and code 2 with 2 and 12 is the separate term. The code -1 + 200 + 50 = 249 with
// index 20 stands for the negative terms FF[20] and FF[21].
TEST_F(EquationsTest, ExplicitMultitermsAndNoPoolOnThem) {
  ASSERT_EQ(run(kFactors,
                "equ> DA[1], Data = 1;"
                " term> pos; @ FF[1]; @ FF[11]; multiterm 3; term!;"
                " term> pos; @ FF[2]; @ FF[12]; term!;\n"
                " term> neg; @ FF[20]; multiterm 0; term!;"
                " term> neg; @ FF[21]; multiterm -2; term!;"
                " equ!;"),
            -1)
      << screen.str();
  // 2 + 300 + 50 for the multiterm; the shifted term after it stays a term of its own (pooling
  // onto the multiterm would drop its last terms); multiplicities 0 and -2 are ignored, and the
  // two single terms then pool.
  EXPECT_EQ(records(), (std::vector<int32_t>{1, 1, 3, 352, 2, 249, 1, 11, 2, 12, 20, 0}));
}

// A signed 32-bit word ends at 2147483647. With 21474835 even a positive term of four factors
// gives 2147483500 + 50 + 4 = 2147483554, which fits; a multiplicity one higher would reach
// 2147483650 before the size is added.
TEST_F(EquationsTest, TheLargestMultiplicityFitsIntoAModelWord) {
  ASSERT_EQ(run(kFactors,
                "equ> DA[1], Data = 1; term> neg; @ FF[1]; @ FF[2]; @ FF[3]; @ FF[4];"
                " multiterm 21474835; term!; equ!;"),
            -1)
      << screen.str();
  EXPECT_EQ(records(), (std::vector<int32_t>{1, 1, 1, -4 + 2147483500 + 50, 1, 2, 3, 4, 0}));
}

// A constant factor is stored as a negative index, -2 for CF[2], and counts towards the term size
// of 2. The opposite order is an error, as the case ConstantSecond shows.
TEST_F(EquationsTest, ConstantFactorFirstInATermIsAccepted) {
  ASSERT_EQ(run("defarr maindata, DA[2]; defarr constfact, CF[3]; defarr freefact, FF[4];",
                "equ> DA[1], Data = 1; term> pos; @ CF[2]; @ FF[1]; term!; equ!;"),
            -1);
  EXPECT_EQ(records(), (std::vector<int32_t>{1, 1, 1, 2, -2, 1, 0}));
}

// The keyword values reach the state arrays whether or not a record follows. The table therefore
// starts with the record of DA[1], while data point 2 still has its value, C1 and error model.
TEST_F(EquationsTest, EquationWithoutTermsWritesNothingButKeepsItsValues) {
  ASSERT_EQ(run(kFactors,
                "equ> DA[2], Data = 7, C1 = 0.5, errmod = -12; equ!;"
                "equ> DA[1], Data = 1; term> pos; @ FF[1]; term!; equ!;"),
            -1);
  EXPECT_EQ(records(), (std::vector<int32_t>{1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(state.aa[2], 7.0f);
  EXPECT_EQ(state.stddevt[2], 0.5f);
  EXPECT_EQ(state.errormodels[2], -12);
}

// The three arrays run in parallel: entry k holds the codeword with its parameter, the flag
// expected in the record and the value expected in separam, which is 0 for kinds without a
// parameter.
TEST_F(EquationsTest, SeKindsWriteTheirFlagsAndParameters) {
  const char* kinds[] = {"normal",    "exp",           "inv",  "ipower, 3", "rpower, 2.5", "abs",
                         "knee, 0.5", "limited, 4.25", "sqrt", "psquare",   "nsquare"};
  const int32_t flags[] = {7, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  const double params[] = {0, 0, 0, 3, 2.5, 0, 0.5, 4.25, 0, 0, 0};
  std::string body;
  for (int k = 0; k < 11; ++k)
    body += std::string("seequ> ") + kinds[k] + ", SE[" + std::to_string(k + 1) +
            "]; term> pos; @ FF[" + std::to_string(k + 1) + "]; term!; seequ!;\n";
  ASSERT_EQ(run("defarr maindata, DA[2]; defarr freefact, FF[20]; defarr sefact, SE[11];", body),
            -1)
      << screen.str();
  std::vector<int32_t> expected;
  for (int k = 0; k < 11; ++k) {
    // Flag, 100 plus the SE index, one term, one factor and the factor index: for k = 3, "ipower,
    // 3", that is 13, 104, 1, 1, 4.
    expected.insert(expected.end(), {flags[k], 101 + k, 1, 1, k + 1});
    EXPECT_EQ(state.separam[101 + k], params[k]) << kinds[k];
  }
  expected.push_back(0);
  EXPECT_EQ(records(), expected);
}

TEST_F(EquationsTest, SeEquationsWithoutTerms) {
  // A plain one leaves the obsolete flag 6 with its index word only; a special one a record of
  // zero terms. Both are rejected by the model build.
  ASSERT_EQ(run("defarr maindata, DA[2]; defarr freefact, FF[4]; defarr sefact, SE[3];",
                "seequ> normal, SE[1]; seequ!; seequ> exp, SE[2]; seequ!;"
                "seequ> normal, SE[3]; term> pos; @ FF[1]; term!; seequ!;"),
            -1);
  // The words split into 6, 101, then 11, 102, 0, then 7, 103, 1, 1, 1. The record with flag 6 has
  // no term count, so it is one word shorter than the special one.
  EXPECT_EQ(records(), (std::vector<int32_t>{6, 101, 11, 102, 0, 7, 103, 1, 1, 1, 0}));
}

// The values are cut towards zero, so -995.7 selects model -995 and the widths become 4 and -8;
// errmod, in contrast, is rounded. The neighbour -994 is read to show that it still has 3 and 6.
TEST_F(EquationsTest, AntidipSetsTheWidthsOfOneErrorModel) {
  ASSERT_EQ(run(kFactors, "antidip -995.7, 4.9, -8.2;"), -1);
  EXPECT_EQ(state.dipwid1[-995], 4);
  EXPECT_EQ(state.dipwid2[-995], -8);
  EXPECT_EQ(state.dipwid1[-994], 3);
  EXPECT_EQ(state.dipwid2[-994], 6);
}

TEST_F(EquationsTest, WriterDebugLines) {
  ASSERT_EQ(run(kFactors,
                "debug on; equ> DA[2], Data = 1.5, C1 = 0.25, errmod = -14;"
                " term> pos; @ FF[1]; term!; equ!;"),
            -1);
  const std::string l = log.str();
  EXPECT_NE(l.find("\n Equparams:       2  Dat    1.5000\n"), std::string::npos) << l;
  EXPECT_NE(l.find("\n Equparams:       2  err  -14.0000\n"), std::string::npos);
  // A keyword shorter than three characters keeps its trailing blank.
  EXPECT_NE(l.find("\n Equparams:       2  C1     0.2500\n"), std::string::npos) << l;
  // This size is taken before the closing 0 is added: ten header words and the five words 1, 2, 1,
  // 1, 1 make 15.
  EXPECT_NE(l.find("\n  equ!: termcount,modelsize        1      15\n"), std::string::npos);
}

struct ErrorCase {
  const char* name;
  const char* defines;
  const char* equations;
  int status;
  // The text is compared as a whole, with a bar between message lines. As this is a bare pointer,
  // a text built at run time has to live in a namespace-scope string; c_str() of a temporary would
  // dangle when the test runs.
  const char* message;
};

// Named in test listings and failure messages by its name, not by its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class EquationErrorTest : public EquationsTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(EquationErrorTest, EndsTheRun) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(run(c.defines, c.equations), c.status);
  EXPECT_EQ(error(), c.message);
}

constexpr const char* kSe =
    "defarr maindata, DA[4]; defarr freefact, FF[30]; defarr sefact, SE[3];";
const char* const kScriptError =
    "*/ When executing the TULM script text,|*| on script line number        %LINE%|"
    "*| the following fatal problem occurred:|";

// The 6 is the length of the placeholder %LINE%, which gives way to the line number before the
// message and the closing text are appended.
std::string scriptre(const std::string& line, const std::string& message) {
  std::string head = kScriptError;
  head.replace(head.find("%LINE%"), 6, line);
  return head + "*| " + message + "|*\\ Run is ended because of that error";
}

const std::string kLine3 = "3.00000";
const std::string kEmptyTerm = scriptre(kLine3, "empty term generated");
const std::string kConstantSecond =
    scriptre(kLine3, "Constant factor element is not the first in a product");

const std::string kMultiplicity =
    scriptre(kLine3, "multiterm multiplicity exceeds allowed limit 21474835");

// Several cases lie on either side of values accepted above: knee slopes 0 and 1 around 0.5, error
// models -1000 and -990 around -995. In MultitermWhilePooling the first two terms differ by a
// shift of one and form a pool, which is still open when the third asks for a multiterm. The 3e9
// of ErrmodRange is beyond the 32-bit range and too wide for its output field, hence the
// asterisks.
INSTANTIATE_TEST_SUITE_P(
    Cases, EquationErrorTest,
    ::testing::Values(
        ErrorCase{"ConstantSecond",
                  "defarr maindata, DA[2]; defarr constfact, CF[3]; defarr freefact, FF[4];",
                  "equ> DA[1], Data = 1; term> pos; @ FF[1]; @ CF[2]; term!; equ!;", 1,
                  kConstantSecond.c_str()},
        ErrorCase{"EmptyTerm", kSe, "equ> DA[1], Data = 1; term> pos; term!; equ!;", 1,
                  kEmptyTerm.c_str()},
        ErrorCase{"MultitermInSe", kSe,
                  "seequ> exp, SE[1]; term> pos; @ FF[1]; multiterm 2; term!; seequ!;", 1,
                  "*/ Command \"multiterm\" is only used with ordinary main and aux equations,|"
                  "*\\ not e.g. with subexpression definitions. Equation code is now       11"},
        ErrorCase{"MultitermTwice", kSe,
                  "equ> DA[1], Data = 1; term> pos; @ FF[1]; multiterm 2; multiterm 3; term!;"
                  " equ!;",
                  1, "* Command \"multiterm\" cannot be used twice for one term"},
        ErrorCase{"MultitermWhilePooling", kSe,
                  "equ> DA[1], Data = 1; term> pos; @ FF[1]; term!; term> pos; @ FF[2]; term!;"
                  " term> pos; @ FF[3]; multiterm 2; term!; equ!;",
                  1,
                  "*/ Command \"multiterm\" cannot be used while the automatic|"
                  "*| pooling of consequtive terms is active. Modify your script|"
                  "*\\ so that repeated term commands replace all multiterm commands"},
        ErrorCase{"MultitermFiveFactors", kSe,
                  "equ> DA[1], Data = 1; term> pos; @ FF[1]; @ FF[2]; @ FF[3]; @ FF[4];"
                  " @ FF[5]; multiterm 3; term!; equ!;",
                  1, "* Multiple terms are only possible if term size is 4 or less"},
        ErrorCase{"BadCodeword", kSe, "seequ> power, SE[1]; term> pos; @ FF[1]; term!; seequ!;", 1,
                  "* Bad codeword in command \"seequ\":  power"},
        ErrorCase{"KneeOne", kSe, "seequ> knee, 1.0, SE[1]; term> pos; @ FF[1]; term!; seequ!;", 1,
                  "Invalid value for knee shape left-end slope parameter:        1.00000"},
        ErrorCase{"KneeZero", kSe, "seequ> knee, 0, SE[1]; term> pos; @ FF[1]; term!; seequ!;", 1,
                  "Invalid value for knee shape left-end slope parameter:        0.00000"},
        ErrorCase{"DotNotationInTerm", kSe,
                  "equ> DA[1], Data = 1; term> pos; @ FF.flow[1]; term!; equ!;", 1,
                  "*/ Bad array type used in the equation, code=        7|"
                  "*\\ Use (free/SE/constant) factor, without dot notation"},
        ErrorCase{"ErrmodRange", kSe, "equ> DA[1], Data = 1, errmod = 3e9; equ!;", 1,
                  "Value used as integer exceeds allowed range:***************"},
        // The largest multiplicity whose code still fits into a model word is 21474835.
        ErrorCase{"MultiplicityBeyondAModelWord", kSe,
                  "equ> DA[1], Data = 1; term> pos; @ FF[1]; multiterm 21474836; term!; equ!;", 1,
                  kMultiplicity.c_str()},
        ErrorCase{"AntidipTooSmall", kSe, "antidip -1000, 3, 6;", 1,
                  "Bad EM value in anti-dip command"},
        ErrorCase{"AntidipTooLarge", kSe, "antidip -990, 3, 6;", 1,
                  "Bad EM value in anti-dip command"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST_F(EquationsTest, EquationCommandsOutsideTheEquationsSection) {
  // A subroutine with an equation, called from "postproc".
  script(std::string(kFactors) +
         "subroutine> Make {} {}; equ> DA[1], Data = 1; term> pos; @ FF[1]; term!; equ!;"
         " subroutine!;\nend!;\ncallsubr Make {} {};\nend!;\ncallsubr Make {} {};\nend!;\nend!;\n");
  // The same subroutine first has to succeed from the second section, so its record is checked
  // before the later sections run and end everything. A failed ASSERT_EQ leaves just the lambda;
  // the status check then fails too, as no error was raised.
  const int status = ends([&] {
    start();
    ASSERT_EQ(records(), (std::vector<int32_t>{1, 1, 1, 1, 1, 0}));
    scriptrun3a(full);
    scriptrun3b(full);
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(error(),
            "*/ Equation generating commands can only be given|"
            "*| in the second section of the script, or in subroutines that|"
            "*\\ are called from the second section.");
}

// Each record takes 3 leading words, 5 term codes and 10 factor indices, which makes 18; steps of
// 7 and 11 between the terms keep them from pooling. Sixteen records end at word 298 and the
// seventeenth crosses the 300 given by modeldim, so the table has to grow between equations.
TEST_F(EquationsTest, TableGrowsBeyondModeldimAndSaysSo) {
  // 20 equations of 14 words each pass the capacity of 300 that the script sets.
  ASSERT_EQ(run("defarr maindata, DA[20]; defarr freefact, FF[300]; modeldim = 300;",
                "for> ii = 1:1:20; equ> DA[ii], Data = 1;"
                " for> kk = 1:1:5; term> pos; @ FF[kk * 7]; @ FF[kk * 11]; term!; for!;"
                " equ!; for!;"),
            -1);
  // 10 header words, 360 record words and the closing 0 give the 371 named in the screen message.
  EXPECT_EQ(table.modelsize, 10 + 20 * 18 + 1);
  EXPECT_EQ(table.modeldim, table.modelsize);
  EXPECT_TRUE(table.usedmodel2);
  EXPECT_NE(screen.str().find("  ***/ Required model size is at least     371\n"
                              "  ***\\ It helps a little if a sufficient size is set to "
                              "\"modeldim\"\n"),
            std::string::npos)
      << screen.str();
}

}  // namespace
}  // namespace tulm::script::testing
