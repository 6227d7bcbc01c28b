/*
 * Runs short scripts through the block and matrix functions and checks what they leave behind. A
 * test gives a definitions text, which declares the arrays, and an equations text, which fills
 * them and calls the functions, to run, which passes both to a Machine. A status of -1 means the
 * script ran to its end; a refused call gives status 1 and a message. After a good run the tests
 * read arrays back with values and compare them through expectnear, or look at script variables,
 * the list of copy requests and the Rotation, which is attached to the Machine before the script
 * starts.
 */
#include "script/block_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fit/rotation.h"
#include "machine.h"

namespace tulm::script {
namespace {

using testing::Machine;

// The values of an array in storage order, from the script's own storage or the factor vector.
std::vector<double> values(const Machine& m, const std::string& name) {
  // The stored names are trimmed at the right before the comparison, so the caller passes the bare
  // name without padding.
  const Arrays& t = m.s.arrays;
  for (int32_t a = 1; a <= kMaxArrays; ++a) {
    if (std::string(support::rtrim(t.ident(a))) != name) continue;
    std::vector<double> v;
    const auto ua = static_cast<std::size_t>(a);
    // The origin is the location just before the first element, so the elements run from origin +
    // 1 up to and including the last location. The array's type decides which storage that range
    // indexes: script data or the factor vector.
    for (int32_t p = t.arrsorigs[ua] + 1; p <= t.arrslastlocs[ua]; ++p)
      v.push_back(t.type(a) == typeScriptData ? m.s.exec.scriptdata[p] : m.state.ff[p]);
    return v;
  }
  // An unknown name is recorded as a failure without leaving the function, because a fatal gtest
  // assertion needs a void function. The empty vector returned next then fails the size check in
  // expectnear as well.
  ADD_FAILURE() << "no array " << name;
  return {};
}

// Assigns the values to the array in storage order (script text for one statement).
std::string fill(const std::string& name, int32_t rows, int32_t cols,
                 const std::vector<double>& v) {
  std::string s;
  // Subscripts start at 1 in the script and the last one varies fastest, so element (i, j) is v[(i
  // - 1) * cols + j - 1]; with 3 columns, (2, 1) takes v[3]. std::to_string writes six decimals,
  // so a value that needs more digits would reach the script rounded.
  for (int32_t i = 1; i <= rows; ++i)
    for (int32_t j = 1; j <= cols; ++j)
      s += name + "[" + std::to_string(i) + "," + std::to_string(j) +
           "] = " + std::to_string(v[static_cast<std::size_t>((i - 1) * cols + j - 1)]) + "; ";
  return s + "\n";
}

void expectnear(const std::vector<double>& got, const std::vector<double>& want, double tol,
                const std::string& what) {
  // The sizes must agree before the loop indexes both vectors. A fatal assertion leaves just this
  // function, so the calling test goes on with its next comparison.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k)
    EXPECT_NEAR(got[k], want[k], tol) << what << " element " << k + 1;
}

// Runs the sections with one statement per line, so that no script line grows too long.
int run(Machine& m, const std::string& defines, const std::string& equations) {
  // A line break goes in after each semicolon, wherever it stands, so a semicolon inside a quoted
  // script string would be split from the rest of that string too. Line numbers in the script
  // therefore differ from those of the text passed in.
  auto lines = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      out += c;
      if (c == ';') out += '\n';
    }
    return out;
  };
  return m.run(lines(defines), lines(equations));
}

// One script that must fail: its two sections, the exact message with its line breaks, and the
// expected status, which is 1 unless a case sets another.
struct ErrorCase {
  std::string defines;
  std::string equations;
  std::string message;
  int status = 1;
};

// Every check of the block and matrix functions ends the run with its message; the cases run
// in the equations section, where array elements can be reached.
TEST(BlockFunctions, EveryCheckEndsTheRunWithItsMessage) {
  // The sizes are picked so that a row of XX has 4 elements, like DD, and a column has 3, like EE.
  // Bswap on XX[1,0] and XX[0,1] thus compares 4 with 3, while in Blincomb the first two blocks
  // agree and just the last one is wrong.
  const std::string blocks =
      "defarr scriptdata, XX[3,4]; defarr scriptdata, DD[4]; defarr scriptdata, EE[3];";
  // AA and HH both hold 6 elements, so those pairs fail for the kind of array and not for length.
  // KK holds 4, which makes a copy from the whole of AA too long. For Rotprecond, AA and BB share
  // 2 columns, whereas HH has a single dimension.
  const std::string factors =
      "defarr freefact, AA[3,2]; defarr freefact, BB[4,2]; defarr freefact, HH[6];"
      "defarr sefact, SE[2]; defarr constfact, KK[2,2]; defarr scriptdata, SD[6];";
  // QQ times AM and AM transposed times BM both give a 2 x 2 result that fits CC, with an inner
  // dimension of 3 that fits WW. A case swaps in an argument of another shape: WV is too short as
  // a weight vector, TR has three dimensions, and AM is not square.
  const std::string matrices =
      "defarr scriptdata, CC[2,2]; defarr scriptdata, AM[3,2]; defarr scriptdata, BM[3,2];"
      "defarr scriptdata, WW[3]; defarr scriptdata, WV[2]; defarr scriptdata, QQ[2,3];"
      "defarr scriptdata, TR[2,2,2]; defarr scriptdata, SQ[3,3];";
  // A zero subscript spans its whole dimension, so one statement gives a value to an entire array
  // and the call gets as far as the size check.
  const std::string init = "XX[0,0] = 1; DD[0] = 1; EE[0] = 1;";
  // Unit weights and a unit matrix are acceptable to start with, so a case can spoil a single
  // element, such as WW[2] = 0 under code -1, and be sure that this element causes the error.
  const std::string minit =
      "AM[0,0] = 1; BM[0,0] = 1; QQ[0,0] = 1; TR[0,0,0] = 1; SQ[0,0] = 1;"
      "WW[0] = 1; WV[0] = 1;";
  // The order of the cases does not matter, since none depends on another. Where a call could
  // break several rules, the expected message also fixes which check comes first: Mminv with WW
  // reports the number of dimensions, not the matrix sizes.
  const std::vector<ErrorCase> cases = {
      {blocks, init + "Bswapsort{DD[0], EE[0]};", "Function Bswapsort: block sizes differ\n"},
      {blocks, init + "Bsort{DD[0], XX[0,1]};", "Function Bsort: block sizes differ\n"},
      {blocks, init + "Bswap{XX[1,0], XX[0,1]};", "Function Bswap: block sizes differ\n"},
      {blocks, init + "Blincomb{DD[0], 1, XX[1,0], 2, EE[0]};",
       "Function Blincomb: block sizes are different\n"},
      {blocks, init + "Bproduct{DD[0], EE[0], DD[0]};", "Function Bproduct: block sizes differ\n"},
      {blocks, init + "Bproduct{DD[0], DD[0], EE[0]};", "Function Bproduct: block sizes differ\n"},
      {blocks, init + "xx = Bdotprod{XX[0,2], DD[0]};", "Function Bdotprod: block sizes differ\n"},
      {blocks, init + "Bmax{DD[0], 0, XX[2,0], EE[0]};",
       "Function Bmax or Bmin: block sizes are different\n"},
      {blocks, init + "Bmin{DD[0], NaN, EE[0]};",
       "Function Bmax or Bmin: block sizes are different\n"},
      {factors, "Bcopying{SD[0], HH[0]};",
       "Bcopying: destination must be free or constant factor array\n"},
      {factors, "Bcopying{SE[0], AA[0,1]};",
       "Bcopying: destination must be free or constant factor array\n"},
      {factors, "Bcopying{AA.fslow[0,0], HH[0]};",
       "Bcopying: destination must be free or constant factor array\n"},
      {factors, "Bcopying{HH[0], SD[0]};",
       "Bcopying: source must be free/SE/constant/.fslow factor array\n"},
      {factors, "Bcopying{HH[0], AA.flow[0,0]};",
       "Bcopying: source must be free/SE/constant/.fslow factor array\n"},
      {factors, "Bcopying{KK[0,0], AA[0,0]};",
       "*/ Bcopying: source block is longer than destination block\n"
       "*|   elements in source block:        6\n"
       "*\\   elements in destination block:        4\n"},
      {factors, "for> ii = 1:1:101; Bcopying{HH[0], AA[1,0]}; for!;",
       "Too many Bcopying requests\n"},
      {matrices, minit + "Mmxm{CC, TR, BM};",
       "*/ In a matrix operation, the dimension of TR\n*\\ should be = 2. Now it is =        3\n"},
      {matrices, minit + "Mmtxm{TR, AM, BM};",
       "*/ In a matrix operation, the dimension of TR\n*\\ should be = 2. Now it is =        3\n"},
      {matrices, minit + "Mminv{CC, WW, 0, 0};",
       "*/ In a matrix operation, the dimension of WW\n*\\ should be = 2. Now it is =        1\n"},
      {matrices, minit + "Mmxm{CC, AM, BM};",
       "Matrix multiplication: incompatible matrix dimensions\n"},
      {matrices, minit + "Mxcorrel{QQ, AM, BM};",
       "Matrix multiplication: incompatible matrix dimensions\n"},
      {matrices, minit + "Mmtxm{CC, AM, BM, WV[0], 1};",
       "Matrix multiplication: incompatible dimension of weight vector\n"},
      {matrices, minit + "WW[2] = 0; Mmtxm{CC, AM, BM, WW[0], -1};",
       "Matrix multiplication: Bad weight coefficient in block W\n"},
      {matrices, minit + "WW[3] = -1; Mmxm{CC, QQ, AM, WW[0], 0};",
       "Matrix multiplication: Bad weight coefficient in block W\n"},
      {matrices, minit + "Mminv{CC, AM, 0, 0};", "Mminv: Error in matrix dimensions\n"},
      {matrices, minit + "Mminv{CC, SQ, 0, 0};", "Mminv: Error in matrix dimensions\n"},
      {matrices, minit + "Mrowscale{QQ, AM, WW[0], 1};",
       "Matrix row scaling: incompatible dimensions\n"},
      {matrices, minit + "Mrowscale{AM, AM, WV[0], 1};",
       "Matrix row scaling: incompatible dimensions\n"},
      {matrices, minit + "WW[1] = 0; Mrowscale{AM, AM, WW[0], -2.7};",
       "Matrix row scaling: Bad weight coefficient in block W\n"},
      {matrices, minit + "Mdiagscale{CC, SQ};",
       "Matrix diagonal scaling: incompatible dimensions\n"},
      {matrices, minit + "Mdiagscale{AM, AM};",
       "Matrix diagonal scaling: incompatible dimensions\n"},
      {matrices, minit + "SQ[2,2] = -1; Mdiagscale{SQ, SQ};",
       "Matrix diagonal scaling: diagonal elements must be > 0\n"},
      {factors, "Rotprecond{AA, BB}; Rotprecond{AA, BB};",
       "*/ Function Rotprecond cannot be called a second\n"
       "*\\ time during the execution of the script\n"},
      {factors, "Rotprecond{AA, HH};", "* Function Rotprecond: Incompatible factor matrices\n"},
      {factors, "Rotprecond{AA, SE};",
       "* Function Rotprecond: factor matrices must be free factor arrays\n"},
      {factors, "Rotprecond{KK, AA};",
       "* Function Rotprecond: factor matrices must be free factor arrays\n"},
      {factors, "Rotprecond{AA, BB.fslow};",
       "* Function Rotprecond: factor matrices must be free factor arrays\n"},
  };
  for (const ErrorCase& c : cases) {
    // A new Machine and Rotation for each case keep earlier copy requests and an earlier
    // Rotprecond call from changing the outcome; the second-call error has to come from the two
    // calls within one script.
    Machine m;
    fit::Rotation rotation;
    m.env.rotation = &rotation;
    const int status = run(m, c.defines, c.equations);
    EXPECT_EQ(status, c.status) << c.equations;
    // The whole message is compared, including the column padding of the numbers, so a change in a
    // field width fails here.
    EXPECT_EQ(m.error(status), c.message) << c.equations;
  }
}

TEST(BlockFunctions, RotprecondIsRefusedAfterTheFirstTask) {
  Machine m;
  fit::Rotation rotation;
  m.env.rotation = &rotation;
  // The task number is set before the script runs, so the arguments are valid and the task is the
  // one thing that can be refused.
  m.state.repeat = 2;
  const int status =
      run(m, "defarr freefact, AA[3,2]; defarr freefact, BB[4,2];", "Rotprecond{AA, BB};");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(m.error(status),
            "*/ Function Rotprecond cannot be called after\n"
            "*\\ the first task has already been executed\n");
  // A refused call must leave the Rotation as it was, with no dimensions filled in.
  EXPECT_EQ(rotation.rotdimi, 0);
}

TEST(BlockFunctions, BcopyingRegistersRequestsInTheFirstFreeSlot) {
  Machine n;
  // Sources shorter than the destination are accepted: the first request copies 6 elements into a
  // block of 8. The four lines cover the source kinds free, SE, .fslow and constant, and the last
  // one picks a single row on the destination side.
  ASSERT_EQ(run(n,
                "defarr freefact, AA[3,2]; defarr freefact, HH[8]; defarr sefact, SE[2];"
                "defarr constfact, KA[2]; defarr constfact, KB[3,2];",
                "Bcopying{HH[0], AA[0,0]};\n"
                "Bcopying{KB[0,0], SE[0]};\n"
                "Bcopying{HH[0], AA.fslow[2,0]};\n"
                "Bcopying{KB[2,0], KA[0]};\n"),
            -1)
      << n.error(2);
  // Free factors: AA 1..6, HH 7..14; SE from 101; constants KA -8..-7, KB -6..-1.
  const auto& q = n.state.copyreqlist;
  using Request = model::RunState::CopyRequest;
  // Lists the five fields in a fixed order: destination start and count, source start and count,
  // source type. The expected values below follow the same order.
  auto expectrequest = [](const Request& r, std::vector<int32_t> want) {
    EXPECT_EQ((std::vector<int32_t>{r.deststart, r.destcount, r.srcstart, r.srccount, r.srctype}),
              want);
  };
  expectrequest(q[0], {7, 8, 1, 6, typeFreeFact});
  expectrequest(q[1], {-6, 6, 101, 2, typeSeFact});
  // Row 2 of the 3 x 2 array AA holds elements 3 and 4, hence start 3 and count 2. The type field
  // carries the .fslow specifier in place of the array type, which tells this request from a plain
  // copy of the same elements.
  expectrequest(q[2], {7, 8, 3, 2, kSpecifierFslow});
  // KB starts at -6 and has 2 elements per row, so its second row starts at -6 + 2 = -4. Locations
  // of constants are negative and still count upward.
  expectrequest(q[3], {-4, 2, -8, 2, typeConstFact});
  // Four requests were made, so the fifth slot must still be all zero.
  expectrequest(q[4], {0, 0, 0, 0, 0});

  // Clearing frees every slot; the next request takes slot 1 again.
  Machine c;
  // Two equal requests are made first, so that two slots are in use when the empty argument list
  // clears them.
  ASSERT_EQ(run(c, "defarr freefact, AA[3,2]; defarr freefact, HH[8];",
                "Bcopying{HH[0], AA[0,0]}; Bcopying{HH[0], AA[0,0]};\n"
                "Bcopying{}; Bcopying{HH[0], AA[2,0]};"),
            -1)
      << c.error(2);
  expectrequest(c.state.copyreqlist[0], {7, 8, 3, 2, typeFreeFact});
  // The second slot held a request before the clearing, so zeros here show that its contents were
  // wiped as well, not just that the search restarted at slot 1.
  expectrequest(c.state.copyreqlist[1], {0, 0, 0, 0, 0});
  // A source exactly as long as its destination is accepted.
  Machine e;
  ASSERT_EQ(
      run(e, "defarr freefact, AA[3,2]; defarr freefact, HH[6];", "Bcopying{HH[0], AA[0,0]};"), -1)
      << e.error(2);
  expectrequest(e.state.copyreqlist[0], {7, 6, 1, 6, typeFreeFact});
}

// Products, weights and orientation against sums formed here.
TEST(MatrixFunctions, ProductsFollowTheirDefinition) {
  const std::vector<double> a = {1, -2, 0.5, 3, 2, 1, -1, 4};              // 4 x 2
  const std::vector<double> b = {2, 0, 1, -1, 3, 2, 0.5, 1, -2, 1, 1, 1};  // 4 x 3
  const std::vector<double> w = {1, 2, 0.5, 4};
  const std::vector<double> p = {1, 2, 0, -1, 3, 1, 1, 0};  // 2 x 4
  // Forms the reference product from its definition. For column 1 of A and column 1 of B without
  // weights the sum is 2 - 0.5 + 1 - 1 = 1.5; with code -1 the factors 1, 1/2, 2, 1/4 turn it into
  // 2 - 0.25 + 2 - 0.25 = 3.5.
  auto weighted = [&](double code, bool transposed, const std::vector<double>& left) {
    // C = A'·diag(weights)·B with A' = A^T (transposed) or P.
    std::vector<double> c;
    const int32_t rows = 2;
    for (int32_t i = 0; i < rows; ++i)
      for (int32_t j = 0; j < 3; ++j) {
        double s = 0;
        for (int32_t k = 0; k < 4; ++k) {
          const double wk = w[static_cast<std::size_t>(k)];
          // Code 1 uses the weight itself, -1 its inverse and -2 its inverse square; other codes
          // fall through to the square. The value 99 is this test's own mark for a product without
          // weights and is not passed to a script.
          const double eff = code == 1    ? wk
                             : code == -1 ? 1 / wk
                             : code == -2 ? 1 / (wk * wk)
                             : code == 99 ? 1
                                          : wk * wk;
          // The summation index k runs over the rows of A, two values per row, but over the
          // columns of P, four values per row, so the two layouts need different strides.
          const double l = transposed ? left[static_cast<std::size_t>(k * 2 + i)]
                                      : left[static_cast<std::size_t>(i * 4 + k)];
          s += l * eff * b[static_cast<std::size_t>(k * 3 + j)];
        }
        c.push_back(s);
      }
    return c;
  };
  Machine m;
  // The unweighted CF is formed before CG, and WW is overwritten with ones just before CG, because
  // the earlier products need the original weights.
  ASSERT_EQ(run(m,
                "defarr scriptdata, AA[4,2]; defarr scriptdata, BB[4,3];"
                "defarr scriptdata, PP[2,4]; defarr scriptdata, WW[4];"
                "defarr scriptdata, CA[2,3]; defarr scriptdata, CB[2,3];"
                "defarr scriptdata, CH[2,3]; defarr scriptdata, CD[2,3];"
                "defarr scriptdata, CE[2,3]; defarr scriptdata, CF[2,3];"
                "defarr scriptdata, CG[2,3];",
                fill("AA", 4, 2, a) + fill("BB", 4, 3, b) + fill("PP", 2, 4, p) +
                    "WW[1] = 1; WW[2] = 2; WW[3] = 0.5; WW[4] = 4;\n"
                    "Mmtxm{CA, AA, BB};\n"
                    "Mmtxm{CB, AA, BB, WW[0], -1};\n"
                    "Mmtxm{CH, AA, BB, WW[0], -2};\n"
                    "Mmtxm{CD, AA, BB, WW[0], 2.9};\n"
                    "Mmxm{CE, PP, BB, WW[0], 1};\n"
                    "Mmxm{CF, PP, BB};\n"
                    "WW[0] = 1; Mmxm{CG, PP, BB, WW[0], 1};\n"),
            -1)
      << m.error(2);
  expectnear(values(m, "CA"), weighted(99, true, a), 1e-12, "Mmtxm");
  expectnear(values(m, "CB"), weighted(-1, true, a), 1e-12, "Mmtxm code -1");
  expectnear(values(m, "CH"), weighted(-2, true, a), 1e-12, "Mmtxm code -2");
  // The code loses its fraction toward zero: 2.9 must act as 2, where rounding would make it 3.
  expectnear(values(m, "CD"), weighted(2, true, a), 1e-12, "Mmtxm code 2.9 -> 2");
  expectnear(values(m, "CE"), weighted(1, false, p), 1e-12, "Mmxm code 1");
  expectnear(values(m, "CF"), weighted(99, false, p), 1e-12, "Mmxm");
  // With weights of one, the weighted call must agree with the call that has no weight argument.
  expectnear(values(m, "CG"), values(m, "CF"), 1e-12, "Mmxm with unit weights");
}

TEST(MatrixFunctions, WeightsOfTwoWithCodeZeroGiveFourTimesTheProduct) {
  Machine m;
  // Code 0 squares the weight in a product, so a weight of 2 scales by 4. Element (1,1) of CA is 1
  // * 1.5 + 2 * (-1) = -0.5, and the same element of CB must be -2.
  ASSERT_EQ(run(m,
                "defarr scriptdata, AA[2,2]; defarr scriptdata, BB[2,2];"
                "defarr scriptdata, WW[2]; defarr scriptdata, CA[2,2]; defarr scriptdata, CB[2,2];",
                "AA[1,1] = 1; AA[1,2] = 2; AA[2,1] = 3; AA[2,2] = 4; BB[0,0] = 1.5; BB[2,1] = -1;"
                "WW[0] = 2; Mmxm{CA, AA, BB}; Mmxm{CB, AA, BB, WW[0], 0};"),
            -1)
      << m.error(2);
  std::vector<double> four = values(m, "CA");
  for (double& v : four) v *= 4;
  expectnear(values(m, "CB"), four, 1e-12, "code 0");
}

// Weighted correlations of the columns of A with those of B, formed here; a zero column gives 0.
TEST(MatrixFunctions, MxcorrelDividesByTheWeightedColumnNorms) {
  const std::vector<double> a = {1, 0, 2, 0, -1, 0, 3, 0, 0.5, 0};  // 5 x 2, column 2 zero
  const std::vector<double> b = {2, 1, 0, 1, 1, 1, -1, 2, 3, 1, 1, -1, 0, 2, 2};  // 5 x 3
  const std::vector<double> w = {1, 4, 0.25, 2, 0.5};
  Machine m;
  // Column 2 of A is zero so that its norm vanishes, and the weights differ from one another so
  // that a weight applied to the wrong row would change the sums.
  ASSERT_EQ(run(m,
                "defarr scriptdata, AA[5,2]; defarr scriptdata, BB[5,3];"
                "defarr scriptdata, WW[5]; defarr scriptdata, CC[2,3];",
                fill("AA", 5, 2, a) + fill("BB", 5, 3, b) +
                    "WW[1] = 1; WW[2] = 4; WW[3] = 0.25; WW[4] = 2; WW[5] = 0.5;\n"
                    "Mxcorrel{CC, AA, BB, WW[0], -2};\n"),
            -1)
      << m.error(2);
  std::vector<double> want;
  for (int32_t i = 0; i < 2; ++i)
    for (int32_t j = 0; j < 3; ++j) {
      double ab = 0, aa = 0, bb = 0;
      for (int32_t k = 0; k < 5; ++k) {
        // Code -2 divides by the squared weight: a weight of 4 counts as 1/16 and one of 0.25 as
        // 16. The same factor has to enter the cross sum and both norms.
        const double wk = 1 / (w[static_cast<std::size_t>(k)] * w[static_cast<std::size_t>(k)]);
        const double x = a[static_cast<std::size_t>(k * 2 + i)];
        const double y = b[static_cast<std::size_t>(k * 3 + j)];
        ab += wk * x * y;
        aa += wk * x * x;
        bb += wk * y * y;
      }
      // For the zero column both ab and aa are 0, and the quotient would be 0/0, so the expected
      // correlation is set to 0 directly.
      want.push_back(aa == 0 ? 0.0 : ab / std::sqrt(aa * bb));
    }
  expectnear(values(m, "CC"), want, 1e-12, "Mxcorrel");
  for (double v : values(m, "CC")) EXPECT_FALSE(std::isnan(v));
}

// The inverse of a matrix with a known integer inverse; the ridge and the pivot test.
TEST(MatrixFunctions, MminvInvertsWithRidgeAndPivotTolerance) {
  // A = L L^T with L unit lower triangular, so A^-1 = L^-T L^-1 has integer entries.
  const std::vector<double> a = {1, 1, 1, 1, 1, 2, 3, 4, 1, 3, 6, 10, 1, 4, 10, 20};
  // Row 1 of A times column 1 of this matrix gives 4 - 6 + 4 - 1 = 1, and row 2 gives 4 - 12 + 12
  // - 4 = 0, as an inverse must.
  const std::vector<double> inverse = {4, -6, 4, -1, -6, 14, -11, 3, 4, -11, 10, -3, -1, 3, -3, 1};
  Machine m;
  // The third argument is the pivot tolerance and the fourth the ridge. Mminv returns 0 on success
  // and the number of the failing step otherwise; a failed inversion does not end the script, so
  // the status is still -1 with the singular SS. That call also uses one array as both source and
  // result.
  ASSERT_EQ(run(m,
                "defarr scriptdata, AA[4,4]; defarr scriptdata, AI[4,4];"
                "defarr scriptdata, BB[2,2]; defarr scriptdata, BI[2,2]; "
                "defarr scriptdata, SS[3,3];",
                fill("AA", 4, 4, a) + "n1 = Mminv{AI, AA, 1e-12, 0};\n" +
                    "BB[1,1] = 2; BB[1,2] = 1; BB[2,1] = 1; BB[2,2] = 3;\n"
                    "n2 = Mminv{BI, BB, 1e-12, 0.5};\n"
                    "SS[0,0] = 1; n3 = Mminv{SS, SS, 1e-6, 0};\n"),
            -1)
      << m.error(2);
  EXPECT_EQ(m.var("n1"), 0);
  expectnear(values(m, "AI"), inverse, 1e-9, "Mminv");
  // The ridge multiplies the diagonal by 1.5: the inverse of (3, 1; 1, 4.5).
  EXPECT_EQ(m.var("n2"), 0);
  // The determinant is 12.5, so the expected inverse is (0.36, -0.08; -0.08, 0.24).
  const double det = 3 * 4.5 - 1;
  expectnear(values(m, "BI"), {4.5 / det, -1 / det, -1 / det, 3 / det}, 1e-14, "ridge");
  // A matrix of ones: the second pivot is 0, and the count names that step.
  EXPECT_EQ(m.var("n3"), 2);
}

TEST(MatrixFunctions, RowAndDiagonalScalings) {
  Machine m;
  // The negative weight is accepted here because row scaling with code 0 uses the weight as it is,
  // whereas the matrix products square it under the same code and refuse a negative one.
  ASSERT_EQ(run(m,
                "defarr scriptdata, AA[2,3]; defarr scriptdata, WW[2];"
                "defarr scriptdata, RA[2,3]; defarr scriptdata, RB[2,3];"
                "defarr scriptdata, SS[2,2]; defarr scriptdata, SC[2,2];",
                fill("AA", 2, 3, {1, 2, 3, 4, 5, 6}) +
                    "WW[1] = -2; WW[2] = 0.5; Mrowscale{RA, AA, WW[0], 2};\n"
                    "Mrowscale{RB, AA, WW[0], 0};\n"
                    "SS[1,1] = 4; SS[1,2] = -3; SS[2,1] = -3; SS[2,2] = 9; Mdiagscale{SC, SS};\n"),
            -1)
      << m.error(2);
  // Code 2 squares the weights, so row 1 is multiplied by 4 and row 2 by 0.25, and the sign of -2
  // drops out.
  expectnear(values(m, "RA"), {4, 8, 12, 1, 1.25, 1.5}, 1e-15, "code 2");
  expectnear(values(m, "RB"), {-2, -4, -6, 2, 2.5, 3}, 1e-15, "code 0, negative weight");
  // An element is divided by the root of the product of its two diagonal elements: -3 / sqrt(4 *
  // 9) = -0.5, and the diagonal becomes 1.
  expectnear(values(m, "SC"), {1, -0.5, -0.5, 1}, 1e-15, "Mdiagscale");
}

// Rotprecond fills the rotation set-up and selects the rotational preconditioning; the choice
// survives the copy of "precmode" at the end of the section unless the script assigns it later.
TEST(MatrixFunctions, RotprecondSetsUpTheRotationAndItsMode) {
  // XX takes the first two free factors, which moves AA to 3..8 and BB to 9..16, so an offset
  // wrongly taken as zero would show.
  const std::string defines =
      "defarr freefact, XX[2]; defarr freefact, AA[3,2]; defarr freefact, BB[4,2];";
  Machine m;
  fit::Rotation rotation;
  m.env.rotation = &rotation;
  // Reading precmode right after the call shows that the script variable changes at once, not just
  // at the end of the section.
  ASSERT_EQ(run(m, defines, "Rotprecond{AA, BB}; pm = precmode;"), -1) << m.error(2);
  EXPECT_EQ(rotation.rotdimi, 3);
  EXPECT_EQ(rotation.rotdimp, 2);
  EXPECT_EQ(rotation.rotdimj, 4);
  // The offsets are the locations just before the first elements. Element (3,2) of AA is then 2 +
  // (3 - 1) * 2 + 2 = 8, and element (1,1) of BB is 8 + 1 = 9.
  EXPECT_EQ(rotation.rota0, 2);
  EXPECT_EQ(rotation.rotb0, 8);
  EXPECT_EQ(rotation.afactor(3, 2), 8);
  EXPECT_EQ(rotation.bfactor(1, 1), 9);
  EXPECT_EQ(rotation.rotafact.rows, 3);
  EXPECT_EQ(rotation.rotbstep.rows, 4);
  EXPECT_EQ(rotation.rotata.cols, 2);
  EXPECT_EQ(m.var("pm"), -2);
  EXPECT_EQ(m.state.precondmode, -2);

  Machine later;
  fit::Rotation second;
  later.env.rotation = &second;
  // An assignment after the call wins over the mode that Rotprecond chose, but the dimensions it
  // stored stay in place.
  ASSERT_EQ(run(later, defines, "Rotprecond{AA, BB}; precmode = 1;"), -1) << later.error(2);
  EXPECT_EQ(second.rotdimi, 3);
  EXPECT_EQ(later.state.precondmode, 1);
}

}  // namespace
}  // namespace tulm::script
