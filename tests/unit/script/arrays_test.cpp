/*
 * Runs small scripts on a Machine and checks how arrays are declared, numbered, stored, read and
 * written. A test passes the definitions and the equations as text to run, which returns -1 on
 * success, and then looks at script variables, the run state, the script storage or the error
 * text. Some tests go below the script level: they execute the equation block again, call the
 * buffer check directly, or compare the two ways of resolving an array reference. The memory limit
 * variable belongs to the whole process and the reference checker hangs on a file-level pointer,
 * so tests set both before a run and clear them afterwards.
 */
#include "script/arrays.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fit/packed_matrix.h"
#include "machine.h"

namespace tulm::script {
namespace {

using testing::sameref;

using testing::Machine;

// Copies the stored script values from position from to position to, both included, so a test can
// compare a stretch of the common storage of all scriptdata arrays at once.
std::vector<double> scriptdata(const Machine& m, int from, int to) {
  std::vector<double> v;
  for (int p = from; p <= to; ++p) v.push_back(m.s.exec.scriptdata[p]);
  return v;
}

// The last index runs fastest: in XX[3,4] element [i,j] is at (i - 1) * 4 + j, so [2,1] is at 5.
// An index of 0 selects a whole dimension: XX[0,2] is column 2 at positions 2, 6 and 10, and
// XX[2,0] is row 2 at positions 5 to 8.
TEST(Arrays, StorageOrderAndBlockTraversal) {
  Machine m;
  const int status = m.run(
      "defarr scriptdata, XX[3,4];",
      "XX[0,0] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};\n"
      "aa = XX[1,2]; ab = XX[2,1]; ac = XX[1,5]; ad = XX[3,4];\n"
      "ae = Arrsum{XX[0,2]}; af = Arrsum{XX[2,0]}; ag = Arrsum{XX[0,0]};\n"
      "ah = Arrmaxloc{XX[0,2]}; ai = Arrinfo{XX, 1}; aj = Arrinfo{XX, 2}; ak = Arrinfo{XX, 0};\n"
      "XX[0,2] = {-1, -2, -3};\nXX[2,0] = {-5, -6, -7, -8};");
  ASSERT_EQ(status, -1) << m.error(status);
  EXPECT_EQ(m.var("aa"), 2);
  EXPECT_EQ(m.var("ab"), 5);
  EXPECT_EQ(m.var("ac"), 5);  // [1,5] lies inside the array: it is [2,1]
  EXPECT_EQ(m.var("ad"), 12);
  EXPECT_EQ(m.var("ae"), 2 + 6 + 10);
  EXPECT_EQ(m.var("af"), 5 + 6 + 7 + 8);
  EXPECT_EQ(m.var("ag"), 78);
  // The location counts within the block, not within the array: the largest value of column 2 is
  // its third element, although it is stored at position 10.
  EXPECT_EQ(m.var("ah"), 3);
  EXPECT_EQ(m.var("ai"), 3);
  EXPECT_EQ(m.var("aj"), 4);
  EXPECT_EQ(m.var("ak"), 2);
  // The column assignment puts -2 at position 6, and the later row assignment replaces it with -6,
  // so only -1 and -3 remain of the column. The list starts at position 0, which lies before the
  // first array element and still holds -990.
  EXPECT_EQ(scriptdata(m, 0, 12),
            (std::vector<double>{-990, 1, -1, 3, 4, -5, -6, -7, -8, 9, -3, 11, 12}));
}

// The check is on the position in the whole array, not on each index: [4,1] gives (4 - 1) * 4 + 1
// = 13, one past the 12 elements, whereas [1,5] in the test above gives 5 and is accepted.
// Dimensions the array does not have are reported with index 1.
TEST(Arrays, PositionOutsideTheArrayStops) {
  Machine m;
  const int status = m.run("defarr scriptdata, XX[3,4];", "aa = XX[4,1];");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(m.error(status),
            "*/ Array index points outside of the array        2\n"
            "*| Array XX\n"
            "*| Index(1) =        4\n"
            "*| Index(2) =        1\n"
            "*| Index(3) =        1\n"
            "*| Index(4) =        1\n"
            "*| Index(5) =        1\n"
            "*\\ Vector index =       13\n");
}

// Asks for the same elements in both sections, because constant factors change their numbers in
// between. During the definitions they count up from 1, so CB[1] comes after the two of CA and is
// 3. Afterwards, with 5 constants in all, each number drops by 6: CA[1] goes from 1 to -5 and
// CB[3] from 5 to -1. Free and SE positions keep theirs.
TEST(Arrays, FactorPositionsSeGapFreefactsAndConstants) {
  Machine m;
  const int status = m.run(
      "defarr constfact, CA[2];\ndefarr freefact, FF[30];\ndefarr constfact, CB[3];\n"
      "defarr sefact, SE[2];\n"
      "aa = Factorind{SE[1]}; ab = Factorind{FREEFACTS[30]}; ac = Factorind{CB[1]};\n"
      "ad = numbfreef; ae = Arrinfo{FREEFACTS, 1};",
      "ba = Factorind{CA[1]}; bb = Factorind{CA[2]}; bc = Factorind{CB[1]}; bd = "
      "Factorind{CB[3]};\n"
      "be = Factorind{SE[2]}; bf = Factorind{FF[7]};");
  ASSERT_EQ(status, -1) << m.error(status);
  EXPECT_EQ(m.var("aa"), 101);
  EXPECT_EQ(m.var("ab"), 30);
  EXPECT_EQ(m.var("ac"), 3);  // before the renumbering of the constant factors
  EXPECT_EQ(m.var("ad"), 30);
  EXPECT_EQ(m.var("ae"), 30);
  EXPECT_EQ(m.var("ba"), -5);
  EXPECT_EQ(m.var("bb"), -4);
  EXPECT_EQ(m.var("bc"), -3);
  EXPECT_EQ(m.var("bd"), -1);
  EXPECT_EQ(m.var("be"), 102);
  EXPECT_EQ(m.var("bf"), 7);
  EXPECT_EQ(m.state.numfc, 5);
  EXPECT_EQ(m.state.numffr, 30);
  // With SE arrays present their first position is one past a multiple of 100 above the free
  // elements: 30 free elements give 101, and 120 give 201 in the next test.
  EXPECT_EQ(m.state.numfse1, 101);
  EXPECT_EQ(m.state.numff2, 102);
}

TEST(Arrays, SizesOfTheRun) {
  Machine m;
  ASSERT_EQ(m.run("defarr maindata, DA[4];\ndefarr maindata, DB[2,3];\ndefarr auxdata, AX[5];\n"
                  "defarr freefact, FF[120];\ndefarr sefact, SE[3];\ndefarr scriptdata, SD[7];\n"
                  "defarr scripttext, ST[2];"),
            -1);
  // Arrays of one kind add up: 4 + 2 * 3 = 10 main values, and the 5 auxiliary ones bring datadim
  // to 15.
  EXPECT_EQ(m.state.data1dim, 10);
  EXPECT_EQ(m.state.datadim, 15);
  EXPECT_EQ(m.state.data2dim, 5);
  EXPECT_EQ(m.state.numffr, 120);
  EXPECT_EQ(m.state.numfse1, 201);
  EXPECT_EQ(m.state.numff2, 203);
  EXPECT_EQ(m.s.exec.scriptdata.upper(), 7);
  EXPECT_EQ(m.s.exec.scripttext.upper(), 2);

  Machine n;
  ASSERT_EQ(n.run("defarr freefact, FF[3];"), -1);
  // Without SE arrays there is no jump to the next hundred: the first SE position is 3 + 1 = 4 and
  // the last position is 3, which makes an empty SE range.
  EXPECT_EQ(n.state.numfse1, 4);
  EXPECT_EQ(n.state.numff2, 3);
  // The script declares one array and names no variable, so both reported counts include entries
  // that the script did not write itself.
  EXPECT_NE(n.screen.str().find(" # of arrays defined by this script =       2\n"),
            std::string::npos);
  EXPECT_NE(n.screen.str().find(" # of variables used by this script =      53\n"),
            std::string::npos);
}

// The largest arrays: two thousand million elements, whose offset (the sum of the multipliers)
// does not fit in 32 bits. Factor positions are computed without storage.
TEST(Arrays, PositionsInTheLargestArrays) {
  // The work arrays of two thousand million free elements are never allocated here: the limit
  // on what a run may allocate is raised for the declaration alone.
  ::setenv("TULM_MAX_MEMORY", "4T", 1);
  Machine m;
  // FF[2, 1000000000] is at (2 - 1) * 1000000000 + 1000000000 = 2000000000, the largest size a
  // declaration may have. The result still fits in 32 bits, but intermediate sums need not.
  const int status = m.run(
      "defarr freefact, FF[2, 1000000000];\n"
      "aa = Factorind{FF[2, 1000000000]}; ab = Factorind{FF[1, 3]};\n"
      "ac = Factorind{FREEFACTS[2000000000]}; ad = Factorind{FREEFACTS[7]};");
  ASSERT_EQ(status, -1) << m.error(status);
  EXPECT_EQ(m.var("aa"), 2000000000);
  EXPECT_EQ(m.var("ab"), 3);
  EXPECT_EQ(m.var("ac"), 2000000000);
  EXPECT_EQ(m.var("ad"), 7);
  EXPECT_EQ(m.state.numffr, 2000000000);
  ::unsetenv("TULM_MAX_MEMORY");
}

// The needs of all arrays are added up before they are compared with the limit. 7000 free elements
// take 903000 bytes and pass under 1M, 9000 take 1161000 and do not. 5000 main values and 4000
// free elements take 280000 + 516000 = 796000 and pass; another 50000 script values add 400000,
// and the sum is refused although each array alone would fit.
TEST(Arrays, AnArrayWhoseWorkArraysWouldExceedTheMemoryLimitIsRefused) {
  struct Case {
    const char* limit;
    const char* declarations;
    bool refused;
  };
  // A free element takes 129 bytes of work arrays, a main data value 56 and a script value 8.
  const Case cases[] = {
      {"1M", "defarr freefact, GG[1000,7];", false},
      {"1M", "defarr freefact, GG[1000,9];", true},
      {"1M", "defarr maindata, DX[100,50];\ndefarr freefact, GG[1000,4];", false},
      {"1M",
       "defarr maindata, DX[100,50];\ndefarr freefact, GG[1000,4];\n"
       "defarr scriptdata, SD[50000];",
       true},
      {"1G", "defarr freefact, GG[99999999,2];", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declarations);
    ::setenv("TULM_MAX_MEMORY", c.limit, 1);
    // A new machine for each case keeps the arrays of one case out of the total of the next.
    Machine m;
    const int status = m.run(c.declarations);
    ::unsetenv("TULM_MAX_MEMORY");
    if (!c.refused) {
      EXPECT_EQ(status, -1) << m.error(status);
      continue;
    }
    EXPECT_EQ(status, 1);
    // Only fixed parts of the message are compared, since the rest differs from case to case.
    EXPECT_NE(m.error(status).find("*/ Bad array definition: array "), std::string::npos)
        << m.error(status);
    EXPECT_NE(m.error(status).find("*\\ A larger limit can be set with TULM_MAX_MEMORY"),
              std::string::npos)
        << m.error(status);
  }
}

// Both names share one stretch of storage, and the alias applies its own dimensions to it. BB[2,1]
// is at (2 - 1) * 3 + 1 = 4, and BB[1,2] is at 2, where AA[2] has just stored 3.
TEST(Arrays, AliasIsASecondView) {
  Machine m;
  const int status = m.run("defarr scriptdata, AA[6];\ndefarr scriptdata, BB[2,3], aliasfor, AA;",
                           "BB[2,1] = 7; AA[2] = 3; aa = BB[1,2];");
  ASSERT_EQ(status, -1) << m.error(status);
  EXPECT_EQ(m.s.exec.scriptdata[4], 7);
  EXPECT_EQ(m.var("aa"), 3);
}

// Writes through each specifier and checks which work array of the run state receives the value
// and in what form, then reads some of them back through the script.
TEST(Arrays, SpecifiersReachTheWorkArrays) {
  Machine m;
  const int status =
      m.run("defarr maindata, DD[3];\ndefarr freefact, FF[2];",
            "DD.C1[2] = 1.1; DD.C2[0] = {0.5, 0.25, 2}; DD.errmod[3] = -9.6; DD[1] = 0.1;\n"
            "FF.fkey[1] = -5; FF.flow[2] = 0.3; FF.fgrad[1] = 4; FF[2] = 0.1;\n"
            "aa = DD.C1[2]; ab = FF.fgrad[1]; ac = DD[1]; ad = FF[2]; ae = Arrinfo{DD, -2};");
  ASSERT_EQ(status, -1) << m.error(status);
  EXPECT_EQ(m.state.stddevt[2], 1.1f);
  EXPECT_EQ(m.state.stddevu[1], 0.5f);
  EXPECT_EQ(m.state.stddevu[3], 2.0f);
  // Integer specifiers round to the nearest whole number: -9.6 becomes -10, not -9.
  EXPECT_EQ(m.state.errormodels[3], -10);
  EXPECT_EQ(m.state.fftype[1], -5);
  EXPECT_EQ(m.state.fflow[2], 0.3f);
  // The work array holds minus half the gradient the script sees, so 4 is stored as -2. Reading
  // applies the reverse, and ab below is 4 again.
  EXPECT_EQ(m.state.gradnew[1], -2.0);
  EXPECT_EQ(m.var("aa"), static_cast<double>(1.1f));
  EXPECT_EQ(m.var("ab"), 4.0);
  EXPECT_EQ(m.var("ac"), static_cast<double>(0.1f));  // data values are single precision
  EXPECT_EQ(m.var("ad"), 0.1);                        // factor values are doubles
  EXPECT_EQ(m.state.ff[2], 0.1);                      // copied back at the end of the section
  EXPECT_EQ(m.var("ae"), 0);
}

// Reads the diagonal from fii2i or from the preconditioner matrix, depending on the mode and on
// whether a matrix is there. The script is run once to build its tree; after that the test changes
// the state and executes the equation block again for each case.
TEST(Arrays, FactorDiagonalFollowsThePreconditioningMode) {
  Machine m;
  ASSERT_EQ(m.run("defarr freefact, FF[3];",
                  "ha = FF.fhdiag[2]; FF.fhdiag[2] = 7; hb = FF.fhdiag[2]; hc = FF.fhdiag[3];"),
            -1)
      << m.error(2);
  m.state.fii2i[2] = 0.5;
  m.state.fii2i[3] = 0.25;
  fit::PackedMatrix unset;
  fit::PackedMatrix precm;
  int32_t status = 0;
  // The matrix is set up first and packed next, and only then are values written, because diagpos
  // tells where each diagonal entry lies in the packed values.
  fit::maproini(precm, 3, 3, 3, 0, status);
  ASSERT_EQ(status, 0);
  fit::mapropack(m.console, precm, 3, 3);  // rows 1..3, the diagonal alone
  precm.values[precm.diagpos[2]] = 9.0;
  precm.values[precm.diagpos[3]] = 4.0;
  struct Case {
    int32_t mode;
    const fit::PackedMatrix* matrix;
    double second, third;
  };
  const Case cases[] = {
      {1, &precm, 0.5, 0.25},                           // a diagonal mode: the diagonal in use
      {2, &precm, 9.0, 4.0},                            // the matrix: its diagonal entries
      {3, &precm, 9.0, 4.0},   {2, &unset, 0.5, 0.25},  // the matrix is not set up yet
      {2, nullptr, 0.5, 0.25},
  };
  for (const Case& c : cases) {
    m.state.precondmode = c.mode;
    m.env.precm = c.matrix;
    // Executes the stored equations again without parsing the script anew, so ha, hb and hc take
    // the values that fit the mode and matrix set just above.
    ASSERT_EQ(m.guarded([&] { mynode(m.env, m.s.tree.equblock); }), -1) << m.error(2);
    EXPECT_EQ(m.var("ha"), c.second) << c.mode;
    EXPECT_EQ(m.var("hb"), c.second) << c.mode;  // writes are ignored
    EXPECT_EQ(m.var("hc"), c.third) << c.mode;
  }
}

// AA takes script positions 1 to 6 and BB 7 to 12; TA takes text positions 1 and 2, and TB 3 to 7.
// The list of seven values for the six elements of BB is accepted and the seventh is dropped,
// whereas a list that is too short is an error, as the Errors test shows.
TEST(Arrays, BlockAssignments) {
  Machine m;
  const int status = m.run(
      "defarr scriptdata, AA[2,3];\ndefarr scriptdata, BB[6];\ndefarr scripttext, TA[2];\n"
      "defarr scripttext, TB[5];",
      "AA[0,0] = 5; BB[0] = AA[0,0]; AA[0,1] = Urandom{0, 1, 1}; BB[0] = {1, 2, 3, 4, 5, 6, 7};\n"
      "TB[0] = 'x'; TA[1] = 'a'; TA[2] = 'b', 12, '(I3)'; TB[0] = TA[0]; aa = Textlength{TB[5]};");
  ASSERT_EQ(status, -1) << m.error(status);
  const auto& d = m.s.exec.scriptdata;
  // Positions 1 and 4 are column 1 of AA. They differ because the expression on the right is
  // evaluated anew for each element of the block; position 2 is outside the column and keeps its
  // 5.
  EXPECT_NE(d[1], d[4]);  // one draw per element
  EXPECT_GE(d[1], 0.0);
  EXPECT_LT(d[1], 1.0);
  EXPECT_EQ(d[2], 5);
  EXPECT_EQ(scriptdata(m, 7, 12), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  const auto& t = m.s.exec.scripttext;
  EXPECT_EQ(support::rtrim(t[3]), "a");
  EXPECT_EQ(support::rtrim(t[4]), "b 12");
  // The number 12 written with format (I3) takes three places, which puts a blank between it and
  // the letter.
  EXPECT_EQ(support::rtrim(t[5]), "x");
  // TA has two elements and TB five, so the text copy replaces only the first two of TB, and TB[5]
  // still holds the single letter x.
  EXPECT_EQ(m.var("aa"), 1);
}

// Block copies between arrays of different storage: whole arrays and rows (their elements one
// after another in storage) and columns (apart), into and out of data values (single precision)
// and factors.
TEST(Arrays, BlockCopiesTakeEveryElementInTraversalOrder) {
  Machine m;
  const int status = m.run(
      "defarr scriptdata, SA[3,4];\ndefarr scriptdata, SB[3,4];\ndefarr maindata, DD[3,4];\n"
      "defarr freefact, FF[3,4];\ndefarr scriptdata, SC[4];\ndefarr scriptdata, SD[3];",
      "for> ii = 1:1:3; for> jj = 1:1:4; SA[ii,jj] = ii * 10 + jj + 0.1; for!; for!;\n"
      "SB[0,0] = SA[0,0]; DD[0,0] = SA[0,0]; FF[0,0] = DD[0,0]; SC[0] = SA[2,0];\n"
      "SD[0] = SA[0,2]; SB[0,1] = SD[0]; FF[3,0] = SC[0];\n"
      "aa = SB[3,4]; ab = DD[2,3]; ac = FF[1,2]; ad = SC[3]; ae = SD[2]; af = SB[3,1];\n"
      "ag = SB[1,1]; ah = FF[3,4];");
  ASSERT_EQ(status, -1) << m.error(status);
  // Adds the terms in the same order as the script does, so the exact comparisons below see the
  // same rounding.
  auto sa = [](int i, int j) { return static_cast<double>(i) * 10.0 + j + 0.1; };
  EXPECT_EQ(m.var("aa"), sa(3, 4));
  EXPECT_EQ(m.var("ab"), static_cast<double>(static_cast<float>(sa(2, 3))));
  // This value reached FF through DD and lost precision there, so it is expected as a rounded
  // single even though FF itself holds doubles.
  EXPECT_EQ(m.var("ac"), static_cast<double>(static_cast<float>(sa(1, 2))));
  EXPECT_EQ(m.var("ad"), sa(2, 3));
  EXPECT_EQ(m.var("ae"), sa(2, 2));
  // Column 1 of SB was overwritten from SD, which holds column 2 of SA, so SB[3,1] is now SA[3,2].
  EXPECT_EQ(m.var("af"), sa(3, 2));
  EXPECT_EQ(m.var("ag"), sa(1, 2));
  // Row 3 of FF was replaced by row 2 of SA by way of SC. Neither step goes through single
  // precision, so the full double is expected.
  EXPECT_EQ(m.var("ah"), sa(2, 4));
}

// One script with its expected outcome. The status defaults to 1, an error, so a case that should
// succeed has to give -1 itself, together with the text "no error".
struct ErrorCase {
  std::string defines;
  std::string equations;
  std::string message;
  int status = 1;
};

TEST(Arrays, Errors) {
  // Two definitions of one name are fine as long as only one is executed, which the case with
  // status -1 shows; the same two executed in turn are an error. The huge array has 10 to the
  // power 25 elements, more than 64 bits can count, so its message gives the limit and not the
  // size. 3e9 is above the 32-bit maximum of 2147483647. The backslash between the two question
  // marks keeps the compiler from reading a trigraph.
  const std::vector<ErrorCase> cases = {
      {"defarr scriptdata, AA[2];\naa = AA[1];", "",
       "*/ Array elements cannot be accessed in first section \"Defines\".\n"
       "*\\ Move the command into section \"Equations\" or into a subroutine\n"},
      {"defarr scriptdata, AA[2];\ndefarr scriptdata, AA[2];", "",
       "*/ Executing a second definition of array AA\n"
       "*\\ N.B. several definitions are OK if only one is actually executed\n"},
      {"xx = 1; if> (xx > 0); defarr scriptdata, AA[2]; else; defarr scriptdata, AA[3]; if!;",
       "aa = Arrinfo{AA, 1};", "no error", -1},
      {"xx = 0; if> (xx > 0); defarr scriptdata, AA[2]; if!;", "aa = AA[1];",
       "*/ Trying to access array AA\n"
       "*\\ whose definition was not executed  (because of unsatisfied \"if\" ?\?)\n"},
      {"defarr scriptdata, AA[2,0];", "",
       "Bad array definition: non-positive dimension:        0\n"},
      {"defarr scriptdata, AA[100000, 100000, 100000, 100000, 100000];", "",
       "Bad array definition: array is too large, size = more than 2000000000\n"},
      {"defarr auxdata, AX[2];\ndefarr maindata, DD[2];", "",
       "Main data array defined after aux data array\n"},
      {"defarr sefact, SE[2];\ndefarr freefact, FF[2];", "",
       "Free factor array cannot be defined after SE array\n"},
      {"defarr scriptdata, AA[2];\ndefarr scriptdata, BB[3], aliasfor, AA;", "",
       "* Alias defarr: alias is too large, extends past defined arrays\n"},
      {"defarr scriptdata, AA[2];\ndefarr scripttext, BB[3], aliasfor, AA;", "",
       "In defarr alias definition, types of arrays are not identical\n"},
      {"defarr scriptdata, AA[2];", "AA[0] = {1};",
       "* List length too small when copying list to block\n"},
      {"defarr scriptdata, AA[2, 3];", "AA[0,0] = {1, 2};",
       "* List length too small when copying list to block\n"},
      {"defarr scriptdata, AA[2, 3];\ndefarr scriptdata, BB[4];", "AA[1,0] = BB[0];",
       "* Block sizes differ in numerical block copy operation\n"},
      {"defarr scriptdata, AA[3];", "xx = 0; aa = AA[xx];",
       "In array reference, a non-literal index is =0 or negative\n"},
      {"defarr scriptdata, AA[3];", "aa = AA[xx];",
       "Using as array index an uninitialized script-variable:  xx\n"},
      {"defarr maindata, DD[3];", "DD.sres[1] = 1;",
       "*/ The following RO child arrays cannot be set by the script:\n"
       "*\\ scaled residuals, standard deviations.\n"},
      {"defarr freefact, FF[3];", "FF.fkey[1] = 3e9;",
       "Value used as integer exceeds allowed range:***************\n"},
      {"defarr scriptdata, AA[3];", "xx = Factorind{AA[0]};",
       "Factorind: Block mode not possible! Use one factor element!\n"},
      {"defarr scriptdata, AA[3];", "xx = Arrinfo{AA, 6};",
       "2nd parameter of Arrinfo must be -2...5. Now it is        6\n"},
  };
  for (const ErrorCase& c : cases) {
    // An error ends the run, so each case needs a machine of its own.
    Machine m;
    const int status = m.run(c.defines, c.equations);
    EXPECT_EQ(status, c.status) << c.defines << " / " << c.equations;
    EXPECT_EQ(m.error(status), c.message) << c.defines << " / " << c.equations;
  }
}

// Covers functions that take whole blocks. Classify gives the number of the last limit not above
// the value: for limits 1, 4 and 9, the value 5 gives 2. The last limit itself still belongs to
// the class below it, so 9 also gives 2. A third parameter turns values outside the limits from
// errors into the classes 0 and 3.
TEST(Arrays, FunctionsOfBlocks) {
  Machine m;
  const int status = m.run(
      "defarr scriptdata, LL[3];\ndefarr scriptdata, XV[3];\ndefarr scriptdata, YV[3];\n"
      "defarr scriptdata, TD[2,4];",
      "LL[0] = {1, 4, 9}; XV[0] = {0, 1, 2}; YV[0] = {0, 10, 30};\n"
      "ca = Classify{5, LL[0]}; cb = Classify{9, LL[0]}; cc = Classify{0, LL[0], 1};\n"
      "cd = Classify{10, LL[0], 1}; ce = Classify{1, LL[0]}; cf = Classify{4, LL[0]};\n"
      // Only the presence of the third parameter counts: it is never evaluated.
      "cg = Classify{10, LL[0], Log{0}}; ch = Classify{0, LL[0], zz};\n"
      "ia = Interpolat{0.5, XV[0], YV[0]}; ib = Interpolat{3, XV[0], YV[0]};\n"
      "ic = Interpolat{-1, XV[0], YV[0]}; id = Interpolat{1.5, XV[0], YV[0]};\n"
      "TD[0,0] = {3, 5, 1, 5, 2, -1, -1, 8};\n"
      "ma = Arrminval{TD[0,0]}; mb = Arrminloc{TD[0,0]}; mc = Arrmaxloc{TD[0,0]};\n"
      "md = Arrsumosqr{TD[1,0]}; me = Testdata{TD[1,0]};");
  ASSERT_EQ(status, -1) << m.error(status);
  EXPECT_EQ(m.var("ca"), 2);
  EXPECT_EQ(m.var("cb"), 2);
  EXPECT_EQ(m.var("cc"), 0);
  EXPECT_EQ(m.var("cd"), 3);
  EXPECT_EQ(m.var("ce"), 1);
  EXPECT_EQ(m.var("cf"), 2);
  EXPECT_EQ(m.var("cg"), 3);
  EXPECT_EQ(m.var("ch"), 0);
  EXPECT_EQ(m.var("ia"), 5);
  // Beyond the table the nearest segment is extended: the last one rises 20 per step, so x = 3
  // gives 30 + 20 = 50, and the first rises 10, so x = -1 gives -10.
  EXPECT_EQ(m.var("ib"), 50);
  EXPECT_EQ(m.var("ic"), -10);
  EXPECT_EQ(m.var("id"), 20);
  EXPECT_EQ(m.var("ma"), -1);
  // The smallest value, -1, is at places 6 and 7 of the block; the first one counts.
  EXPECT_EQ(m.var("mb"), 6);
  EXPECT_EQ(m.var("mc"), 8);
  EXPECT_EQ(m.var("md"), 9 + 25 + 1 + 25);
  EXPECT_EQ(m.var("me"), 101);
  // Row 1 of TD is 3, 5, 1, 5. Its second and fourth values turn up under indices 1 and 3, so this
  // index counts from 0, and index 4, past the row, is 0.
  EXPECT_EQ(m.state.testdata[3][1], 5);
  EXPECT_EQ(m.state.testdata[3][3], 5);
  EXPECT_EQ(m.state.testdata[3][4], 0);

  // These are the failing counterparts of the calls above: values outside the limits without the
  // third parameter, vectors of different length, and x values that do not keep one direction.
  const std::vector<ErrorCase> cases = {
      {"defarr scriptdata, LL[3];", "LL[0] = {1, 4, 9}; xx = Classify{0, LL[0]};",
       "Classify error: Value < first classification limit. Value =        0.00000\n"},
      {"defarr scriptdata, LL[3];", "LL[0] = {1, 4, 9}; xx = Classify{9.5, LL[0]};",
       "Classify error: Value > last classification limit. Value =        9.50000\n"},
      {"defarr scriptdata, XV[3];\ndefarr scriptdata, YV[2];", "xx = Interpolat{1, XV[0], YV[0]};",
       "Function Interpolat: XVEC and YVEC are of different lengths\n"},
      {"defarr scriptdata, XV[3];\ndefarr scriptdata, YV[3];",
       "XV[0] = {0, 2, 1}; YV[0] = 1; xx = Interpolat{1, XV[0], YV[0]}; yy = Interpolat{3, XV[0], "
       "YV[0]};",
       "Function Interpolat: bad sequence of XVEC values\n"},
  };
  for (const ErrorCase& c : cases) {
    Machine e;
    const int st = e.run(c.defines, c.equations);
    EXPECT_EQ(st, c.status) << c.equations;
    EXPECT_EQ(e.error(st), c.message) << c.equations;
  }
}

// A request that fits leaves the size alone. One that does not gets some reserve on top: 60000
// gives 60000 + 50000 = 110000 for numbers, and 501 gives 501 + 500 = 1001 for texts. Both number
// buffers must grow together.
TEST(Arrays, BufferGrowsForLargeBlocks) {
  Script s;
  checkbuffersize(s, typeScriptData, 100);
  EXPECT_EQ(s.blockbufsize, 50000);
  checkbuffersize(s, typeScriptData, 60000);
  EXPECT_EQ(s.blockbufsize, 110000);
  EXPECT_EQ(s.blockbuffer.upper(), 110000);
  EXPECT_EQ(s.blockbuffer2.upper(), 110000);
  checkbuffersize(s, typeScriptText, 501);
  EXPECT_EQ(s.textblockbufsize, 1001);
  EXPECT_EQ(s.textblockbuffer.upper(), 1001);
}

// Every array reference met while a script runs is resolved twice, by the quick resolution and
// by the general one, from the same starting state; where the quick one takes the reference it
// must leave it exactly as the general one does, and where it refuses it must change nothing.
struct QuickCheck {
  int taken = 0;
  int refused = 0;
  std::vector<std::string> differences;
};
// The watch hook is a plain function without a parameter for test data, so the running test
// publishes its counters here. The pointer must be set before a watched run starts, because
// comparereferences uses it without a null check.
QuickCheck* quickcheck = nullptr;

// Goes through the children first and then the node itself. The quick resolution works on a copy
// of the reference, and it has to run before arrinfoslow, which resolves the node's own reference;
// otherwise the two would not start from the same state.
void comparereferences(ScriptEnv& env, Node* node) {
  for (Node* c = node->firstchild; c != nullptr; c = c->next) {
    if (c->nt1 == kindBlock) continue;  // run, and so watched, on its own
    comparereferences(env, c);
  }
  if (node->arrref == nullptr) return;
  const ArrRef before = *node->arrref;
  ArrRef quick = before;
  // A refusal ends the comparison here without calling the general resolution. The only demand is
  // that the copy is still equal to the starting state.
  if (!quickarrinfo(env, node, quick)) {
    ++quickcheck->refused;
    if (!sameref(quick, before))
      quickcheck->differences.push_back("refused but changed, line " +
                                        std::to_string(node->nodeline));
    return;
  }
  ++quickcheck->taken;
  const ArrRef& general = arrinfoslow(env, node);
  if (!sameref(quick, general))
    quickcheck->differences.push_back("differs, line " + std::to_string(node->nodeline));
}

void watchreferences(ScriptEnv& env, const Node& node) {
  // Only the references of array, statement and function nodes are resolved by the executor.
  if (node.nt1 == kindBlock) return;
  // The hook receives a const node, but both resolutions take a pointer through which they may
  // change it, hence the cast.
  comparereferences(env, const_cast<Node*>(&node));
}

// The script mixes as many kinds of reference as possible: data, constant, free, SE, script and
// text arrays, one to five dimensions, specifiers, whole blocks, and a dummy array in a
// subroutine. The watch function compares the two resolutions each time the executor passes it a
// node.
TEST(Arrays, QuickResolutionLeavesWhatTheGeneralOneLeaves) {
  Machine m;
  QuickCheck check;
  quickcheck = &check;
  m.env.watch = watchreferences;
  m.openmodel = true;
  const int status = m.run(
      "defarr maindata, DD[3,4];\ndefarr constfact, CC[2];\ndefarr freefact, FF[4,3];\n"
      "defarr sefact, SE[2];\ndefarr scriptdata, SA[5];\ndefarr scriptdata, SB[2,3,4];\n"
      "defarr scriptdata, SC[2,2,3,2,2];\ndefarr scripttext, TT[3];\n"
      "dummyarr scriptdata, DA;\n"
      "subroutine> Get {vv} {DA}; gg = DA[vv]; gh = DA[2]; subroutine!;",
      "SA[0] = {1, 2, 3, 4, 5};\n"
      "for> ii = 1:1:3;\n"
      "  for> jj = 1:1:4;\n"
      "    DD[ii,jj] = ii + jj; DD.C1[ii,jj] = 0.5; ss = DD[ii,jj] + DD.C1[ii,4];\n"
      "    equ> DD[ii,jj], C3 = SA[jj], errmod = -12;\n"
      "      for> kk = 1:1:3; term> pos; @ FF[jj,kk]; @ FF[4,kk]; term!; for!;\n"
      "      term> neg; @ CC[2]; @ SE[1]; term!;\n"
      "    equ!;\n"
      "  for!;\n"
      "for!;\n"
      "FF.fkey[2,3] = lolimit; FF.flow[0,0] = 0; ab = FF.flow[4,3];\n"
      "SB[2,3,4] = 7; SB[1,0,2] = 1; ad = SB[2,3,4] + SB[1,1,1] + Arrsum{SB[0,0,0]};\n"
      "SC[2,2,3,2,2] = 9; SC[1,1,1,1,1] = SC[2,2,3,2,2]; TT[2] = 'x'; ##a = TT[2];\n"
      "aa = 2; ae = SA[aa] + SA[5] + SA[1.4]; ac = SA[aa + 1];\n"
      "callsubr Get {3} {SA};\n"
      "seequ> exp, SE[1]; term> pos; @ FF[1,1]; term!; seequ!;\n"
      "seequ> exp, SE[2]; term> pos; @ FF[1,2]; term!; seequ!;");
  // The counters are local to this test, so the pointer is cleared as soon as the run is over.
  quickcheck = nullptr;
  ASSERT_EQ(status, -1) << m.error(status);
  EXPECT_EQ(check.differences, std::vector<std::string>{});
  // The two lower bounds make sure that the comparison really took place on both paths; with no
  // reference watched, the list of differences would be empty as well.
  EXPECT_GT(check.taken, 150);
  EXPECT_GT(check.refused, 10);  // blocks, dummy arrays, computed indices, loop variables unset
  EXPECT_EQ(m.var("ss"), 7.5);   // DD[3,4] + DD.C1[3,4]
  // Inside the subroutine DA stands for SA, so DA[3] is 3 and DA[2] is 2.
  EXPECT_EQ(m.var("gg"), 3.0);
  EXPECT_EQ(m.var("gh"), 2.0);
  // The index 1.4 is rounded to 1, so SA[1.4] adds 1 to the values 2 and 5.
  EXPECT_EQ(m.var("ae"), 2.0 + 5.0 + 1.0);
}

// A reference the quick resolution refuses reaches the general one, which reports what is
// wrong as it always did.
TEST(Arrays, QuickResolutionLeavesTheErrorsToTheGeneralOne) {
  // Each index is held in a variable, so its value is known only when the script runs. The cases
  // are one past the end, a negative number, and a number too large for 32 bits, and each must
  // produce the complete message of the general resolution.
  const std::vector<ErrorCase> cases = {
      {"defarr scriptdata, AA[3];", "xx = 4; aa = AA[xx];",
       "*/ Array index points outside of the array        2\n"
       "*| Array AA\n"
       "*| Index(1) =        4\n"
       "*| Index(2) =        1\n"
       "*| Index(3) =        1\n"
       "*| Index(4) =        1\n"
       "*| Index(5) =        1\n"
       "*\\ Vector index =        4\n"},
      {"defarr scriptdata, AA[3];", "xx = -1; aa = AA[xx];",
       "In array reference, a non-literal index is =0 or negative\n"},
      {"defarr scriptdata, AA[3];", "xx = 3e9; aa = AA[xx];",
       "Value used as integer exceeds allowed range:***************\n"},
  };
  for (const ErrorCase& c : cases) {
    Machine m;
    const int status = m.run(c.defines, c.equations);
    EXPECT_EQ(status, c.status) << c.defines << " / " << c.equations;
    EXPECT_EQ(m.error(status), c.message) << c.defines << " / " << c.equations;
  }
}

}  // namespace
}  // namespace tulm::script
