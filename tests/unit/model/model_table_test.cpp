/*
 * Checks how model codes are decoded and how the integer model table is opened, written, grown and
 * closed. openModelTable sets the capacity and writes a ten-word header; setmodel stores words
 * after it and moves to the other of two vectors when a position passes the capacity;
 * closeModelTable appends a final zero. After a growth the close also trims the capacity to the
 * words in use and reports that size. Failures arrive as a thrown RunEnded with a status, and
 * Sinks captures the log and screen text.
 */
#include "model/model_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "index_spaces.h"
#include "model/run_state.h"
#include "support/console.h"
#include "test_support.h"

namespace tulm::model {
namespace {

using testsupport::Sinks;

TEST(Xtermsize, DecodesSingleTermsAndMultiterms) {
  // The codes above 100 in this table pack two numbers as 100 * m + 50 + size: 249 = 200 + 50 - 1
  // gives size -1 with m 2, and 146 = 100 + 50 - 4 gives size -4 with m 1. The codes up to 100,
  // negative ones included, keep their value and get m 1.
  struct Case {
    int32_t code, size, m;
  } cases[] = {
      {1, 1, 1},     {4, 4, 1},   {-3, -3, 1},     {100, 100, 1}, {0, 0, 1},
      {146, -4, 1},  {154, 4, 1}, {252, 2, 2},     {249, -1, 2},  {352, 2, 3},
      {1051, 1, 10}, {150, 0, 1}, {-500, -500, 1},
  };
  for (const Case& c : cases) {
    int32_t code = c.code;
    // Starts at a value that no case expects, so a path that leaves m unset fails the check.
    int32_t m = -7;
    xtermsize(code, m);
    EXPECT_EQ(code, c.size) << c.code;
    EXPECT_EQ(m, c.m) << c.code;
  }
}

TEST(ModelTable, OpeningWritesTheHeaderAndKeepsTheExpansionMargin) {
  Sinks k;
  // The arguments are data1dim, data2dim, numfc, numffr, numfse1 and numff2; header words 3 to 8
  // repeat them in this order, with numfc negated.
  RunState s = spaces(5, 2, 3, 10, 13, 15);
  ModelTable t;
  openModelTable(k.console, t, s);
  // 7 words per data value and SE element: 7 * (5 + 2 + 1 + 15 - 13) = 70 > 0.
  EXPECT_EQ(t.modeldim, 100070);
  EXPECT_EQ(t.model.size(), static_cast<std::size_t>(100070 + 300011));
  EXPECT_EQ(t.usemodel, 1);
  EXPECT_FALSE(t.usedmodel2);
  const int32_t header[11] = {0, 0, 10, 5, 2, -3, 10, 13, 15, 0, 0};
  for (int p = 1; p <= 10; ++p) EXPECT_EQ(t[p], header[p]) << p;
  EXPECT_EQ(t[11], 0);
  EXPECT_EQ(k.log.str(), "");
}

TEST(ModelTable, CapacitySetByTheScriptIsKeptWhenSufficient) {
  Sinks k;
  // The need is again 70 words. A preset of exactly 70 is kept, while 69 is one short and is
  // replaced by the need plus 100000.
  struct Case {
    int32_t before, after;
  } cases[] = {{300, 300}, {70, 70}, {69, 100070}, {0, 100070}, {-5, 100070}};
  for (const Case& c : cases) {
    RunState s = spaces(5, 2, 0, 10, 13, 15);
    ModelTable t;
    t.modeldim = c.before;
    openModelTable(k.console, t, s);
    EXPECT_EQ(t.modeldim, c.after) << c.before;
    EXPECT_EQ(t.model.size(), static_cast<std::size_t>(c.after) + 300011) << c.before;
  }
  // Without SE elements the range numfse1..numff2 is empty: 7 words per data value.
  RunState s = spaces(40, 0, 0, 10, 11, 10);
  ModelTable t;
  t.modeldim = 279;
  openModelTable(k.console, t, s);
  EXPECT_EQ(t.modeldim, 280 + 100000);
}

TEST(ModelTable, WritingPosition301Of300GrowsTo100500AndIsReportedAtTheClose) {
  Sinks k;
  RunState s = spaces(10, 0, 0, 20, 21, 20);
  ModelTable t;
  t.modeldim = 300;
  openModelTable(k.console, t, s);
  ASSERT_EQ(t.modeldim, 300);
  for (int32_t p = 11; p <= 300; ++p) t.setmodel(k.console, p, p * 3);
  EXPECT_EQ(t.modeldim, 300);
  EXPECT_EQ(t.usemodel, 1);
  t.setmodel(k.console, 301, 903);
  EXPECT_EQ(t.modeldim, 100500);
  EXPECT_EQ(t.usemodel, 2);
  EXPECT_TRUE(t.usedmodel2);
  EXPECT_EQ(t.model.size(), static_cast<std::size_t>(100500 + 300011));
  for (int32_t p = 11; p <= 301; ++p) ASSERT_EQ(t[p], p * 3) << p;
  EXPECT_EQ(t[2], 10);
  EXPECT_EQ(k.log.str(), "");

  // 301 is the last word in use. The close stores the zero at 302, cuts the capacity to 302 and
  // moves the content back to the first vector.
  closeModelTable(k.console, t, 301);
  EXPECT_EQ(t.modelsize, 302);
  EXPECT_EQ(t[302], 0);
  EXPECT_EQ(t.usemodel, 1);  // back in the first vector
  EXPECT_EQ(t.modeldim, 302);
  EXPECT_EQ(t.model.size(), static_cast<std::size_t>(302 + 300011));
  for (int32_t p = 11; p <= 301; ++p) ASSERT_EQ(t[p], p * 3) << p;
  const std::string expected =
      "  ***/ Required model size is at least     302\n"
      "  ***\\ It helps a little if a sufficient size is set to \"modeldim\"\n";
  EXPECT_EQ(k.log.str(), expected);
  EXPECT_EQ(k.screen.str(), expected);
}

TEST(ModelTable, GrowthCopiesOnlyTheLogicalCapacity) {
  Sinks k;
  RunState s = spaces(10, 0, 0, 20, 21, 20);
  ModelTable t;
  t.modeldim = 300;
  openModelTable(k.console, t, s);
  t.swapmodel(k.console, 300);
  ASSERT_EQ(t.usemodel, 2);
  t.model[350] = 77;  // in the expansion area, beyond the capacity
  t.setmodel(k.console, 301, 1);
  EXPECT_EQ(t.usemodel, 1);
  // The growth copied words 1 to 300, so the 77 stayed behind in the old vector and position 350
  // reads zero.
  EXPECT_EQ(t[350], 0);
  EXPECT_EQ(t[301], 1);
}

TEST(ModelTable, EmptyModelKeepsItsHeaderWhenTheTableGrows) {
  Sinks k;
  // The need is 7 * (0 + 0 + 1 + 0 - 1) = 0, but the ten header words must still fit, which gives
  // a capacity of 10. The closing zero at 11 then forces a growth.
  RunState s = spaces(0, 0, 0, 0, 1, 0);
  ModelTable t;
  openModelTable(k.console, t, s);
  EXPECT_EQ(t.modeldim, 10);
  closeModelTable(k.console, t, 10);
  EXPECT_EQ(t.modelsize, 11);
  EXPECT_EQ(t[2], 10);
  EXPECT_EQ(t[7], 1);
  EXPECT_EQ(t[11], 0);
  EXPECT_TRUE(t.usedmodel2);
}

TEST(ModelTable, ClosingATableThatNeverGrewWritesNothing) {
  Sinks k;
  RunState s = spaces(10, 0, 0, 20, 21, 20);
  ModelTable t;
  openModelTable(k.console, t, s);
  for (int32_t p = 11; p <= 15; ++p) t.setmodel(k.console, p, 1);
  closeModelTable(k.console, t, 15);
  EXPECT_EQ(t.modelsize, 16);
  EXPECT_EQ(t[16], 0);
  EXPECT_EQ(t.modeldim, 100070);
  EXPECT_EQ(t.usemodel, 1);
  EXPECT_EQ(k.log.str(), "");
}

TEST(ModelTable, TheFinalZeroMayItselfGrowTheTable) {
  Sinks k;
  RunState s = spaces(10, 0, 0, 20, 21, 20);
  ModelTable t;
  t.modeldim = 300;
  openModelTable(k.console, t, s);
  for (int32_t p = 11; p <= 300; ++p) t.setmodel(k.console, p, 5);
  // The 300 words fill the capacity exactly, so the zero at 301 is the write that grows the table.
  closeModelTable(k.console, t, 300);
  EXPECT_TRUE(t.usedmodel2);
  EXPECT_EQ(t.modelsize, 301);
  EXPECT_EQ(t.modeldim, 301);
  EXPECT_EQ(t.usemodel, 1);
  EXPECT_EQ(t[300], 5);
  EXPECT_EQ(t[301], 0);
  EXPECT_NE(k.log.str().find("Required model size is at least     301"), std::string::npos);
}

TEST(ModelTable, WritingBeforeTheTableExistsIsAnInternalError) {
  Sinks k;
  ModelTable t;
  try {
    t.setmodel(k.console, 11, 1);
    FAIL() << "the write must end the run";
  } catch (const support::RunEnded& end) {
    EXPECT_EQ(end.status, 2);
  }
  EXPECT_EQ(k.log.str(),
            " \n INTERNAL ERROR in TULM:\n Setmodel: model vector not allocated\n"
            " Run is ended now because of this error!\n");
  Sinks k2;
  ModelTable t2;
  EXPECT_THROW(closeModelTable(k2.console, t2, 10), support::RunEnded);
  EXPECT_NE(k2.log.str().find("Setmodel: model vector not allocated"), std::string::npos);
}

TEST(ModelTable, WritingBeforePosition1IsAnInternalError) {
  for (const int64_t position : {int64_t{0}, int64_t{-5}}) {
    Sinks k;
    ModelTable t;
    RunState s = spaces(10, 0, 0, 20, 21, 20);
    openModelTable(k.console, t, s);
    try {
      t.setmodel(k.console, position, 1);
      FAIL() << "the write must end the run";
    } catch (const support::RunEnded& end) {
      EXPECT_EQ(end.status, 2);
    }
    char line[64];
    std::snprintf(line, sizeof line, "%9d", static_cast<int>(position));
    EXPECT_EQ(k.log.str(),
              std::string(" \n INTERNAL ERROR in TULM:\n Setmodel: illegal position in "
                          "model vector") +
                  line + "\n Run is ended now because of this error!\n");
    EXPECT_EQ(t[0], 0);
  }
}

TEST(ModelTable, ACapacityBeyondThe32BitPositionsFailsAsAnAllocation) {
  Sinks k;
  ModelTable t;
  t.modeldim = 300;
  RunState s = spaces(10, 0, 0, 20, 21, 20);
  openModelTable(k.console, t, s);
  // The number alone changes; the vector still holds 300 + 300011 words. The test therefore
  // depends on the growth failing before a copy of 2000000000 words starts.
  t.modeldim = 2000000000;  // the next growth would pass the largest position
  try {
    t.setmodel(k.console, 2000000001, 1);
    FAIL() << "the growth must end the run";
  } catch (const support::RunEnded& end) {
    EXPECT_EQ(end.status, 1);
  }
  const std::string stars(60, '*');
  // The requested size has more than nine digits, so its field is filled with asterisks.
  EXPECT_EQ(k.log.str(), " \n ERROR in using TULM:\n " + stars +
                             "  1\n */ Expanding model (=structure table) to size*********\n"
                             " *\\ Memory allocation fails with code =     5014\n " +
                             stars + "  1\n Run is ended now because of this error!\n");
}

}  // namespace
}  // namespace tulm::model
