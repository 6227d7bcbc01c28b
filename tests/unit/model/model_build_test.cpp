/*
 * Checks how modelbuild turns the words of a model into index arrays, reference counts and a
 * summary, how it ends the run on a bad model, and how checkequ describes one equation afterwards.
 * A test creates a Model, calls write, then build, and inspects state, table, log and screen. A
 * record consists of a flag, an index, the number of terms, one code per term and then the factor
 * indices. The first word stands at table position 11, and the expected positions rest on that.
 */
#include "model/model_build.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "index_spaces.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "support/console.h"

namespace tulm::model {
namespace {

const std::string kStars(60, '*');

// A run state with the given index spaces, its work arrays and a model table holding the given
// words after the header, closed by the final zero.
struct Model {
  std::ostringstream screen, log;
  std::istringstream keyboard;
  support::Console console{screen, keyboard};
  RunState state;
  ModelTable table;

  Model(int32_t data1dim, int32_t data2dim, int32_t numfc, int32_t numffr, int32_t numfse1,
        int32_t numff2) {
    console.attachLog(&log);
    state = spaces(data1dim, data2dim, numfc, numffr, numfse1, numff2);
    // True when a nonempty SE range lies above the free factors: 10 < 13 <= 15 holds for the
    // standard fixture, while 50, 51, 50 gives false because 51 exceeds 50.
    state.subexpressions = numffr < numfse1 && numfse1 <= numff2;
    allocme(console, state);
  }

  void write(const std::vector<int32_t>& words) {
    openModelTable(console, table, state);
    // Word k goes to position 10 + k. closeModelTable gets the last position used and the zero
    // follows it: nine words fill 11 to 19 and position 20 holds 0.
    int32_t p = 10;
    for (int32_t w : words) table.setmodel(console, ++p, w);
    closeModelTable(console, table, p);
  }

  // Runs the build; returns the exit status when it ends the run, -1 when it completes.
  int build() {
    try {
      modelbuild(console, state, table);
    } catch (const support::RunEnded& end) {
      return end.status;
    }
    return -1;
  }
};

// The standard fixture of the error cases: data values 1..3 main, 4..5 auxiliary; constant
// factor elements -3..-1, free 1..10, a gap at 11..12, SE elements 13..15.
Model standard() {
  // The object is built directly in the caller's variable. That matters because its console refers
  // to streams inside the same object, and a copy would still refer to the old ones.
  return Model(3, 2, 3, 10, 13, 15);
}

// Right-aligns the number in 9 columns, as the messages print it. The buffer also has room for the
// longest int32_t, 11 characters with its sign, and the terminator.
std::string i9(const std::string& text, int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%9d", v);
  return text + buf;
}

// The log of a user (or internal) error whose first line opens a box ("*/" or "* ").
std::string boxed(const std::vector<std::string>& lines, bool internal = false) {
  // Covers the message from heading to closing sentence, each given line indented by one blank. In
  // the cases here the internal heading goes with exit status 2 and the other with 1.
  std::string out = std::string(" \n ") +
                    (internal ? "INTERNAL ERROR in TULM:" : "ERROR in using TULM:") + "\n " +
                    kStars + "  1\n";
  for (const std::string& l : lines) out += " " + l + "\n";
  return out + " " + kStars + "  1\n Run is ended now because of this error!\n";
}

// The end of an error whose lines only continue a box that was never opened.
std::string unboxed(const std::vector<std::string>& lines) {
  // Heading and upper frame are absent and the closing frame carries 0 instead of 1, which tells
  // the two forms apart.
  std::string out;
  for (const std::string& l : lines) out += " " + l + "\n";
  return out + " " + kStars + "  0\n Run is ended now because of this error!\n";
}

const std::string kOverflow =
    " Model data overflows the specified size of the model,\n"
    " and/or the final zero is missing from the model.\n";

// The log of a single-line error.
std::string single(const std::string& line, bool internal = false) {
  return std::string(" \n ") + (internal ? "INTERNAL ERROR in TULM:" : "ERROR in using TULM:") +
         "\n " + line + "\n Run is ended now because of this error!\n";
}

// For a bad flag, index or number of terms, position is the word before the record, so 10 for the
// first one; for a bad factor index it is that factor's own position. counter includes the
// equation being read.
std::vector<std::string> shorttail(int32_t position, int32_t counter) {
  return {i9("*| This error is located in the model near the item #", position),
          i9("*\\ Number of equation definitions before the error is approximately", counter)};
}

// Errors about the index itself, illegal or duplicate, use shorttail alone.
std::vector<std::string> commontail(int32_t index, int32_t position, int32_t counter) {
  std::vector<std::string> tail = {i9("*| The (previous?) equation index is", index)};
  for (const std::string& l : shorttail(position, counter)) tail.push_back(l);
  return tail;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool endsWith(const std::string& s, const std::string& tail) {
  // The size test must come first: the subtraction is unsigned and would wrap for a log shorter
  // than tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Modelbuild, TheExampleRecordGivesItsIndexArraysAndCounts) {
  // Main equation for data value 7: ff(3)*ff(12) + ff(20)*ff(40) + ff(21)*ff(41).
  Model m(8, 0, 0, 50, 51, 50);
  // Flag 1, index 7, two terms, their codes 2 and 252, then the factors. Code 252 is 2 * 100 + 50
  // + 2, two terms of two factors, in which the indices 20 and 40 rise by one from term to term.
  m.write({1, 7, 2, 2, 252, 3, 12, 20, 40});
  ASSERT_EQ(m.build(), -1) << m.log.str();
  RunState& s = m.state;
  EXPECT_EQ(s.equf[7], 13);  // the term-count word
  EXPECT_EQ(s.equs[7], 4);   // unexpanded size
  for (int i : {1, 2, 3, 4, 5, 6, 8}) EXPECT_EQ(s.equf[i], 0) << i;
  EXPECT_EQ(s.maxequsize, 6);  // expanded size
  EXPECT_EQ(s.nestedse, 0);
  // 21 and 41 do not occur among the words; they count because the multiterm expands to them.
  for (int f = 1; f <= 50; ++f) {
    const bool used = f == 3 || f == 12 || f == 20 || f == 21 || f == 40 || f == 41;
    EXPECT_EQ(s.ffusecnt[f], used ? 1 : 0) << f;
  }
  // The data index is replaced by the multiterm marker; the codes stay as written.
  const int32_t after[10] = {0, 1, 1, 2, 2, 252, 3, 12, 20, 40};
  for (int k = 1; k <= 9; ++k) EXPECT_EQ(m.table[10 + k], after[k]) << k;
  EXPECT_EQ(m.table[20], 0);
  // jaco has room for the largest expanded equation, 2 + 2 * 2 = 6 factors, and without SE
  // elements nothing follows.
  EXPECT_EQ(s.jaco.lower(), 0);
  EXPECT_EQ(s.jaco.upper(), 6);
}

TEST(Modelbuild, SummaryAndIndexArraysOfAModelWithSubexpressions) {
  // Data 1..2 main, 3 auxiliary; constants -2..-1, free 1..4, gap 5, SE 6..9.
  Model m(2, 1, 2, 4, 6, 9);
  // Among the data values, 1 and 3 get equations below, so their codes give the range -20 to -12
  // in the summary.
  m.state.errormodels[1] = -12;
  m.state.errormodels[3] = -20;
  m.write({
      1,  1, 2, 2,  252, -2, 1, 2, 3,  // ff(-2)ff(1) + ff(2)ff(3) + ff(3)ff(4)     at 11..19
      1,  3, 1, -1, 8,                 // - ff(8)                                     at 20..24
      7,  6, 1, 2,  1,   4,            // ff(6) = ff(1)ff(4)                          at 25..30
      11, 8, 1, 1,  6,                 // ff(8) = exp(ff(6)), nested                  at 31..35
      7,  9, 1, 1,  2,                 // ff(9) = ff(2), never referenced             at 36..40
  });
  ASSERT_EQ(m.build(), -1) << m.log.str();
  const RunState& s = m.state;
  // equf holds the position of the term count, two after the flag: 11 + 2 = 13 here and 20 + 2 =
  // 22 for data value 3. Without an equation it stays 0.
  EXPECT_EQ(s.equf[1], 13);
  EXPECT_EQ(s.equs[1], 4);
  EXPECT_EQ(s.equf[2], 0);
  EXPECT_EQ(s.equf[3], 22);
  EXPECT_EQ(s.equs[3], 1);
  // SE 6 and 8 defined and used; 7 passive; 9 defined but unused, left as it is.
  EXPECT_EQ(s.equf3[6], 27);
  // equff3 is the position just before the first factor: the single term code of SE 6 stands at
  // 28, its factors at 29 and 30.
  EXPECT_EQ(s.equff3[6], 28);
  EXPECT_EQ(s.equs3[6], 2);
  EXPECT_EQ(s.equf3[7], -1);
  EXPECT_EQ(s.equff3[7], -1);
  EXPECT_EQ(s.equs3[7], 0);
  EXPECT_EQ(s.equf3[8], 33);
  EXPECT_EQ(s.equff3[8], 34);
  EXPECT_EQ(s.equs3[8], 1);
  EXPECT_EQ(s.equf3[9], 38);
  EXPECT_EQ(s.equff3[9], 39);
  EXPECT_EQ(s.equs3[9], 1);
  EXPECT_EQ(s.maxequsize, 6);
  // Blocks in jaco after the first maxequsize positions, in table order.
  EXPECT_EQ(s.jaco30s[6], 6);
  // The passive element takes no room, so the block of 8 directly follows that of 6. The other
  // values are positions just before a block: sizes 2, 1 and 1 give 7 to 8, 9 and 10, the upper
  // bound.
  EXPECT_EQ(s.jaco30s[7], -50000000 + 5);
  EXPECT_EQ(s.jaco30s[8], 8);
  EXPECT_EQ(s.jaco30s[9], 9);
  EXPECT_EQ(s.jaco.upper(), 6 + 4);
  EXPECT_EQ(s.nestedse, 1);
  // Factor 3 counts twice from the multiterm alone, ff(2)ff(3) + ff(3)ff(4). Factor 2 gets its
  // second count from SE 9, although 9 itself is not referenced.
  const int32_t use[12] = {1, 0, 0, 2, 2, 2, 2, 0, 1, 0, 1, 0};  // -2..9
  for (int f = -2; f <= 9; ++f) EXPECT_EQ(s.ffusecnt[f], use[f + 2]) << f;
  for (int j = 6; j <= 9; ++j) EXPECT_EQ(s.seusecount[j], use[j + 2]) << j;
  EXPECT_EQ(m.table[12], 1);  // multiterm marker
  // Code -1 is a plain term of one factor with a minus sign, so the index word becomes 0 and not
  // the marker 1.
  EXPECT_EQ(m.table[21], 0);
  EXPECT_EQ(m.table[26], 6);  // SE records keep their index
  // The final zero stands at 41, hence the table size. Idle are SE 7 and 9 and the constant -1.
  // The largest equation has 3 terms and 6 factors once 252 is expanded, and the note appears
  // because data value 2 has no equation.
  const std::string expected =
      "  ***/ Model does not contain equations corresponding to all data values.\n"
      "  ***\\ (This need not be an error, it can be done on purpose.)\n"
      " \n"
      " A summary of the structure model follows: Model table size =      41\n"
      " Number of data points in the data vector:       3\n"
      " Number of (main+aux) equations specified in the model:       2\n"
      " Number of ordinary factor elements specified in the model:       4\n"
      " Number of subexpression factor elements specified in the model:       4\n"
      " Number of special (exp, inv, ...) SE factor elements:       1\n"
      " Number of constant factor elements specified in the model:       2\n"
      "  **** Number of idle subexp-factor elements, not referenced in model:       2\n"
      "  **** Number of idle constant factor elements, not referenced in model:       1\n"
      " \n"
      " Number of factor elements in smallest term:       1\n"
      " Number of factor elements in largest  term:       2\n"
      " Smallest number of terms in any equation:       1\n"
      " Largest  number of terms in any equation:       3\n"
      " Min-Equ-Size in any equation:       1\n"
      " Max-Equ-Size in any equation:       6\n"
      " Most negative errormodel (EM) code is     -20\n"
      " and largest (least negative):     -12\n"
      " Number of passive SE factors (not defined nor used):       1\n";
  EXPECT_EQ(m.log.str(), expected);
  EXPECT_EQ(m.screen.str(), expected);
}

TEST(Modelbuild, EmptyTableWritesTheNoteOnceAndTheStartValues) {
  Model m(2, 0, 0, 3, 4, 3);
  // Without words the final zero stands at 11, the table size shown. Minima print 1000000 and
  // maxima 0 because no equation has changed them, and the errormodel range keeps 0 and -1000000
  // likewise.
  m.write({});
  ASSERT_EQ(m.build(), -1) << m.log.str();
  EXPECT_EQ(m.log.str(),
            "  ***/ Model does not contain equations corresponding to all data values.\n"
            "  ***\\ (This need not be an error, it can be done on purpose.)\n"
            " \n"
            " A summary of the structure model follows: Model table size =      11\n"
            " Number of data points in the data vector:       2\n"
            " Number of (main+aux) equations specified in the model:       0\n"
            " Number of ordinary factor elements specified in the model:       3\n"
            "  **** Number of idle factor elements, not referenced in model:       3\n"
            " \n"
            " Number of factor elements in smallest term: 1000000\n"
            " Number of factor elements in largest  term:       0\n"
            " Smallest number of terms in any equation: 1000000\n"
            " Largest  number of terms in any equation:       0\n"
            " Min-Equ-Size in any equation: 1000000\n"
            " Max-Equ-Size in any equation:       0\n"
            " Most negative errormodel (EM) code is       0\n"
            " and largest (least negative):-1000000\n");
  EXPECT_EQ(m.state.maxequsize, 0);
  EXPECT_EQ(m.state.jaco.upper(), 0);
}

TEST(Modelbuild, NoSummaryAboveMonitor10) {
  Model m(1, 0, 0, 2, 3, 2);
  // The summary appears up to 10, so 11 is the first silent value. The single data value has its
  // equation, so no note about missing equations is due either.
  m.state.monitor = 11;
  m.write({1, 1, 1, 2, 1, 2});
  ASSERT_EQ(m.build(), -1);
  EXPECT_EQ(m.log.str(), "");
  Model n(1, 0, 0, 2, 3, 2);
  n.state.monitor = 10;
  n.write({1, 1, 1, 2, 1, 2});
  ASSERT_EQ(n.build(), -1);
  EXPECT_NE(n.log.str().find("A summary of the structure model follows"), std::string::npos);
}

TEST(Modelbuild, MultitermReferenceCountsAndConstantFactors) {
  // 252 with -3 (numfc 3) covers -3 and -2 and is legal. A multiterm counts each of its factor
  // indices f once for every element f..f+m-1: code 353 with 1, 2, 3 counts 1..3, 2..4, 3..5.
  Model m(2, 0, 3, 10, 11, 10);
  // The second equation subtracts ff(5) after its multiterm. Factor 5 thus reaches 3: from
  // ff(-2)ff(5) in the first equation, from the last term of 353 and from that single term.
  m.write({1, 1, 1, 252, -3, 4,  //
           1, 2, 2, 353, -1, 1, 2, 3, 5});
  ASSERT_EQ(m.build(), -1) << m.log.str();
  const RunState& s = m.state;
  const int32_t use[14] = {1, 1, 0, 0, 1, 2, 3, 3, 3, 0, 0, 0, 0, 0};  // -3..10
  for (int f = -3; f <= 10; ++f) EXPECT_EQ(s.ffusecnt[f], use[f + 3]) << f;
  // 353 expands to three terms of three factors and the single term adds one, giving 10, while
  // equs keeps the unexpanded 3 + 1 = 4.
  EXPECT_EQ(s.maxequsize, 3 * 3 + 1);
  EXPECT_EQ(s.equs[1], 2);
  EXPECT_EQ(s.equs[2], 4);
  EXPECT_EQ(m.table[12], 1);
  EXPECT_EQ(m.table[18], 1);
}

// One wrong model for the standard fixture and what the run must leave behind. An empty screen
// skips the screen comparison; it does not say that nothing is shown.
struct ErrorCase {
  const char* name;
  std::vector<int32_t> words;
  int status;
  std::string log;          // the end of the log
  std::string screen = "";  // when it differs from the log's end
};

// An SE equation may use SE elements of smaller index only, so 13 built from 14 or from itself is
// refused. Multiterms are judged by their whole reach: 351 with factor 14 extends to 16, above 15,
// and 252 with -1 extends to 0, which is no factor.
TEST(Modelbuild, EveryBuildErrorEndsTheRunWithItsMessage) {
  // A second record after five words starts at 16, so a bad flag there is reported near 15. Two
  // cases differ by one factor: a term of 4 would need positions 15 to 18, past the zero at 17,
  // while a term of 3 takes that zero as its last factor and the search for the next equation
  // fails.
  const std::vector<ErrorCase> cases = {
      {"duplicate main equation",
       {1, 2, 1, 1, 4, 1, 2, 1, 1, 5},
       1,
       boxed({"*/ Duplicate definition of main equation, index=        2",
              "*| This error is located in the model near the item #       15",
              "*\\ Number of equation definitions before the error is approximately        2"})},
      {"duplicate auxiliary equation",
       {1, 5, 1, 1, 4, 1, 5, 1, 1, 5},
       1,
       boxed(join({i9("*/ Duplicate definition of auxiliary equation, index=", 5)},
                  shorttail(15, 2)))},
      {"duplicate SE equation",
       {7, 13, 1, 1, 4, 7, 13, 1, 1, 5},
       1,
       boxed(join({i9("*/ Duplicate definition of subxpression equation, index=", 13)},
                  shorttail(15, 2)))},
      {"illegal flag",
       {5, 1, 1, 1, 4},
       1,
       boxed(join({i9("*/ Illegal equation flag in model, flag is", 5)}, commontail(1, 10, 1)))},
      {"negative flag",
       {1, 1, 1, 1, 4, -7, 1, 1, 1, 4},
       1,
       boxed(join({i9("*/ Illegal equation flag in model, flag is", -7)}, commontail(1, 15, 2)))},
      {"obsolete flag 2",
       {2, 1, 1, 1, 4},
       2,
       boxed({"* Equation type codes 2 & 6 are obsolete"}, true)},
      {"obsolete flag 6 of an SE equation without terms",
       {6, 13},
       2,
       boxed({"* Equation type codes 2 & 6 are obsolete"}, true)},
      {"data index 0",
       {1, 0, 1, 1, 4},
       1,
       " In model: Equ-Index illegal for Data, index is           0\n" + unboxed(shorttail(10, 1)),
       unboxed(shorttail(10, 1))},
      {"data index beyond datadim",
       {1, 6, 1, 1, 4},
       1,
       " In model: Equ-Index illegal for Data, index is           6\n" + unboxed(shorttail(10, 1))},
      {"SE index of a free element",
       {7, 10, 1, 1, 4},
       1,
       "  In model: Equ-Index illegal for SubExpression, index is          10\n" +
           unboxed(shorttail(10, 1))},
      {"SE index in the gap",
       {16, 12, 1, 1, 4},
       1,
       "  In model: Equ-Index illegal for SubExpression, index is          12\n" +
           unboxed(shorttail(10, 1))},
      {"SE index beyond numff2",
       {1, 1, 1, 1, 4, 20, 16, 1, 1, 4},
       1,
       "  In model: Equ-Index illegal for SubExpression, index is          16\n" +
           unboxed(shorttail(15, 2))},
      {"no terms",
       {11, 13, 0, 1, 1, 1, 1, 4},
       1,
       boxed(join({i9("*/ Number of terms specified in the equation is not positive, it is =", 0)},
                  commontail(13, 10, 1)))},
      {"negative number of terms",
       {1, 1, -3, 1, 1, 1, 1, 4},
       1,
       boxed(join({i9("*/ Number of terms specified in the equation is not positive, it is =", -3)},
                  commontail(1, 10, 1)))},
      {"negative second factor",
       {1, 1, 1, 2, 4, -1},
       1,
       boxed(join({"*/ Only the first factor index of any term may be <0",
                   "*| (meaning that such first factor is a constant factor).",
                   i9("*| However, a negative non-first index was found, it is=", -1)},
                  commontail(1, 16, 1)))},
      {"constant factor beyond numfc",
       {1, 1, 1, 1, -4},
       2,
       boxed({"* Index of constant factor too much negative"}, true)},
      {"multiterm reaching constant index 0",
       {1, 1, 1, 252, -1, 4},
       1,
       boxed(join({i9("*/ Illegal multiterm with constant factor in model, =", -1),
                   "*| Probably an error in using the multiple term coding"},
                  commontail(1, 15, 1)))},
      {"factor index beyond numff2",
       {1, 1, 2, 1, 1, 4, 16},
       1,
       boxed(join({i9("*/ Too large Factor number in model, number is", 16),
                   "*| Probably an error in using the multiple term coding"},
                  commontail(1, 17, 1)))},
      {"multiterm beyond numff2",
       {1, 1, 1, 351, 14},
       1,
       boxed(join({i9("*/ Too large Factor number in model, number is", 14),
                   "*| Probably an error in using the multiple term coding"},
                  commontail(1, 15, 1)))},
      {"term size 0", {1, 1, 1, 0, 4}, 2, single("Term size=0 in model", true)},
      {"multiterm of size 0", {1, 1, 1, 150, 4}, 2, single("Term size=0 in model", true)},
      {"factor list running past the end",
       {1, 1, 1, 4, 4, 5},
       1,
       kOverflow + unboxed(commontail(1, 14, 1)),
       unboxed(commontail(1, 14, 1))},
      {"term codes running past the end",
       {1, 1, 1000, 1, 4},
       1,
       kOverflow + unboxed(commontail(1, 10, 1))},
      {"final zero read as a factor",
       {1, 1, 1, 3, 4, 5},
       1,
       boxed(join({"*/ Model ends when looking for next equ. Final zero missing?"},
                  commontail(1, 17, 2)))},
      {"SE defined by a later SE element",
       {1, 1, 1, 1, 13, 7, 13, 1, 1, 14, 7, 14, 1, 1, 4},
       1,
       boxed({i9("*/ Subexp factor with larger index value", 14),
              i9("*\\ used in defining subexp factor", 13)})},
      {"SE defined by itself",
       {1, 1, 1, 1, 13, 7, 13, 1, 2, 4, 13},
       1,
       boxed({i9("*/ Subexp factor with larger index value", 13),
              i9("*\\ used in defining subexp factor", 13)})},
      {"SE referenced but not defined",
       {1, 1, 1, 1, 14},
       1,
       single(i9("Referenced but not defined: subexpression factor number", 14))},
      {"factor index 0",
       {1, 1, 1, 1, 0},
       2,
       boxed({"*/ Factor index is zero for one or more factors (should never happen).",
              "*\\ There must be some problem in the equation generating commands"},
             true)},
      {"factor in the gap",
       {1, 1, 1, 1, 11},
       2,
       boxed({"* Illegal factor index(es), in the gap between free and SE factors"}, true)},
  };
  for (const ErrorCase& c : cases) {
    // A build changes state, table and log, so each case needs a Model of its own.
    Model m = standard();
    m.write(c.words);
    EXPECT_EQ(m.build(), c.status) << c.name << "\n" << m.log.str();
    EXPECT_TRUE(endsWith(m.log.str(), c.log)) << c.name << "\n--- log:\n"
                                              << m.log.str() << "--- expected:\n"
                                              << c.log;
    // Lines written to the log only are missing from the screen.
    if (!c.screen.empty()) {
      // The whole screen must match here, which shows that the extra log lines were not displayed.
      EXPECT_EQ(m.screen.str(), c.screen) << c.name;
    }
  }
}

TEST(Modelbuild, ErrorModelCodesOutsideTheirRange) {
  {
    Model m = standard();
    // The upper limit is numff2, here 15, so 16 is the first code refused.
    m.state.errormodels[2] = 16;  // above numff2
    m.write({1, 2, 1, 1, 4});
    EXPECT_EQ(m.build(), 1);
    EXPECT_TRUE(endsWith(m.log.str(),
                         single(i9("Too large value(s) among errormodel codes. Largest is", 16))))
        << m.log.str();
  }
  {
    Model m = standard();
    // -1000 is the first code refused at the lower end, as -999 passes in the last block. The
    // legal 15 on the other equation must not raise the upper error.
    m.state.errormodels[1] = -1000;
    m.state.errormodels[2] = 15;  // an SE factor element is a legal code
    m.write({1, 1, 1, 1, 4, 1, 2, 1, 1, 5});
    EXPECT_EQ(m.build(), 1);
    EXPECT_TRUE(
        endsWith(m.log.str(),
                 single(i9("Too small value(s) among errormodel codes. Most negative is", -1000))))
        << m.log.str();
  }
  {
    // Codes of data values without equations are not looked at.
    Model m = standard();
    m.state.errormodels[3] = -5000;
    m.state.errormodels[1] = -999;
    m.write({1, 1, 1, 1, 4});
    EXPECT_EQ(m.build(), -1) << m.log.str();
  }
}

TEST(Modelbuild, ATermOf13FactorsStopsAfterTheSummary) {
  Model m(1, 0, 0, 2, 3, 2);
  std::vector<int32_t> words = {1, 1, 1, 13};
  // The factors alternate between 1 and 2, the two that exist, so the length of the term is the
  // one thing wrong.
  for (int k = 0; k < 13; ++k) words.push_back(1 + k % 2);
  m.write(words);
  EXPECT_EQ(m.build(), 1);
  const std::string& log = m.log.str();
  EXPECT_NE(log.find(" Number of factor elements in largest  term:      13\n"), std::string::npos);
  // The limit is checked after the summary, so the log shows the size 13 before the error.
  EXPECT_TRUE(endsWith(log,
                       " Most negative errormodel (EM) code is       0\n"
                       " and largest (least negative):       0\n" +
                           single(i9("Exceeded maximum size of unexpanded term =", 12))))
      << log;
  // Twelve factors are accepted.
  Model n(1, 0, 0, 2, 3, 2);
  words = {1, 1, 1, 12};
  for (int k = 0; k < 12; ++k) words.push_back(1 + k % 2);
  n.write(words);
  EXPECT_EQ(n.build(), -1) << n.log.str();
}

TEST(Modelbuild, TheExpandedEquationMustFitInto300000Words) {
  // One plain term of one factor and a multiterm of two factors with multiplicity m:
  // 1 + (1 + m) + (1 + 2m) words expanded, exactly 300000 for m = 99999.
  const int32_t numffr = 100002;
  {
    Model m(1, 0, 0, numffr, numffr + 1, numffr);
    // 99999 * 100 + 52 codes multiplicity 99999 with two factors. Starting from 1 and 2, they run
    // to 99999 and 100000.
    m.write({1, 1, 2, 1, 99999 * 100 + 52, 1, 1, 2});
    ASSERT_EQ(m.build(), -1) << m.log.str();
    EXPECT_EQ(m.state.maxequsize, 1 + 2 * 99999);
    // Element 1 counts for the plain term and the first run, 50000 for both runs, 100000 for the
    // second run alone.
    EXPECT_EQ(m.state.ffusecnt[1], 2);
    EXPECT_EQ(m.state.ffusecnt[50000], 2);
    EXPECT_EQ(m.state.ffusecnt[100000], 1);
    EXPECT_EQ(m.state.ffusecnt[100001], 0);
  }
  {
    Model m(1, 0, 0, numffr, numffr + 1, numffr);
    // One more in the multiplicity adds one code and two factors, 300003 words. The factors reach
    // 100001, within the 100002 that exist, so the length is what gets refused.
    m.write({1, 1, 2, 1, 100000 * 100 + 52, 1, 1, 2});
    EXPECT_EQ(m.build(), 1);
    EXPECT_EQ(m.log.str(), boxed(join({"*/ The largest allowed number of items",
                                       i9("*| in one equation is", 300000),
                                       i9("*| In this equ, the number is", 300003)},
                                      commontail(1, 18, 1))));
  }
}

TEST(Checkequ, DescribesTheEquationAndRejectsBadFlags) {
  Model m = standard();
  m.write({1, 2, 2, 252, 1, 3, 4, 5});
  ASSERT_EQ(m.build(), -1) << m.log.str();
  RunState& s = m.state;
  // size is the unexpanded 3, two factors for 252 and one for the plain term; expanded, the
  // equation has 2 * 2 + 1 = 5. first is the position of the term count, as in equf.
  const CheckedEquation e = checkequ(m.console, s, m.table, 2);
  EXPECT_FALSE(e.reject);
  EXPECT_EQ(e.first, 13);
  EXPECT_EQ(e.flag, 1);
  EXPECT_EQ(e.size, 3);
  EXPECT_EQ(e.terms, 2);
  EXPECT_EQ(m.table[12], 1);
  // Data value 1 has no equation, which is answered by reject and does not end the run.
  EXPECT_TRUE(checkequ(m.console, s, m.table, 1).reject);

  // The log already holds the build summary, so its length is needed to cut out the text that
  // follows.
  const std::string before = m.log.str();
  // An equation longer than maxequsize cannot be expanded.
  s.maxequsize = 4;
  try {
    checkequ(m.console, s, m.table, 2);
    FAIL();
  } catch (const support::RunEnded& end) {
    EXPECT_EQ(end.status, 1);
  }
  EXPECT_EQ(m.log.str().substr(before.size()),
            " \n ERROR in using TULM:\n " + kStars + "  1\n" +
                " */ Expansion of multiterm(s) overflows reserved memory space:        5\n" +
                " *\\ Equation is too large for this version of TULM. Equ # =        2\n " +
                kStars + "  1\n Run is ended now because of this error!\n");

  struct Case {
    int32_t flag;
    std::string line;
  } cases[] = {{2, i9("* Spurious (main/aux) xequ equation flag =", 2)},
               {7, i9("* Invalid (main or aux) equation flag =", 7)},
               {3, i9("* Invalid (main or aux) equation flag =", 3)}};
  for (const Case& c : cases) {
    Model n = standard();
    n.write({1, 2, 2, 252, 1, 3, 4, 5});
    ASSERT_EQ(n.build(), -1);
    // With flag 2 or 7 among the words modelbuild would end the run itself, so the flag is changed
    // in the finished table.
    n.table.model[11] = c.flag;
    n.log.str("");
    try {
      checkequ(n.console, n.state, n.table, 2);
      FAIL() << c.flag;
    } catch (const support::RunEnded& end) {
      EXPECT_EQ(end.status, 2);
    }
    EXPECT_EQ(n.log.str(), " \n INTERNAL ERROR in TULM:\n " + kStars + "  1\n " + c.line + "\n " +
                               kStars + "  1\n Run is ended now because of this error!\n");
  }
}

}  // namespace
}  // namespace tulm::model
