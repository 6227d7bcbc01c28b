#include "support/console.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_support.h"

namespace tulm::support {
namespace {

using testsupport::Sinks;

const std::string kStars(60, '*');

TEST(Console, PlainMessagesGoToScreenThenLogWithOneLeadingBlank) {
  Sinks s;
  // Trailing blanks are dropped, and a message of blanks alone still gives a line with the one
  // leading blank. The integer then takes 8 columns and both real kinds 14 with five decimals.
  s.console.message0("Hello   ");
  s.console.message0(" ");
  s.console.messagei("Count:", 42);
  s.console.messager("Value:", 1.5f);
  s.console.messager8("Big:", -12345.678);
  const std::string expected =
      " Hello\n"
      " \n"
      " Count:      42\n"
      " Value:       1.50000\n"
      " Big:  -12345.67800\n";
  EXPECT_EQ(s.screen.str(), expected);
  EXPECT_EQ(s.log.str(), expected);
}

TEST(Console, BoxedMessagesCountAlerts) {
  Sinks s;
  // A box counts as one alert however many lines it has, so these four calls give 2. The number
  // beside the stars is that count, repeated on the closing row.
  s.console.mesout("*/ first");
  s.console.mesout("*| middle");
  s.console.mesout("*\\ last");
  s.console.mesout("* single");
  EXPECT_EQ(s.console.alertcntglob, 2);
  EXPECT_EQ(s.console.alertcnttask, 2);
  EXPECT_EQ(s.log.str(), " " + kStars + "  1\n */ first\n *| middle\n *\\ last\n " + kStars +
                             "  1\n " + kStars + "  2\n * single\n " + kStars + "  2\n");
}

TEST(Console, AlertSummaryOnlyAfterAnAlert) {
  Sinks s;
  s.console.mesout("! ");
  EXPECT_EQ(s.log.str(), "");
  s.console.mesout("* warn");
  // Clears only the task count. The summary still appears, as " 1 0", because the count for the
  // run is not zero.
  s.console.alertcnttask = 0;
  s.log.str("");
  s.console.mesout("! ");
  EXPECT_EQ(s.log.str(),
            " " + kStars +
                "\n *  Numbers of \"alert messages\" written in the run and in the current task:\n"
                " *     1     0\n " +
                kStars + "\n");
}

TEST(Console, UserErrorWritesHeaderBoxAndLocationThenEnds) {
  Sinks s;
  s.console.terminalmess = "When compiling the script, error occurred on/near line number    ";
  s.console.terminalcode = 17.0;
  // The opening and middle lines return normally, so the caller can write the whole box. Only the
  // closing line ends the run, after which the location line follows.
  s.console.fasolerror0("*/ one");
  s.console.fasolerrori("*| two", 5);
  try {
    s.console.fasolerror0("*\\ three");
    FAIL() << "the last line must end the run";
  } catch (const RunEnded& end) {
    EXPECT_EQ(end.status, 1);
  }
  EXPECT_EQ(s.log.str(),
            " \n ERROR in using TULM:\n " + kStars +
                "  1\n */ one\n *| two        5\n"
                " *\\ three\n " +
                kStars +
                "  1\n Run is ended now because of this error!\n"
                " When compiling the script, error occurred on/near line number      17\n");
}

TEST(Console, LocationLineShowsLibraryLineInDecimalsOrNothing) {
  struct Case {
    double code;
    std::string last;
  } cases[] = {
      {17.0045, " At line      17.0045\n"},
      {0.0, " Run is ended now because of this error!\n"},
      {3.00001, " At line       3\n"},
  };
  for (const Case& c : cases) {
    Sinks s;
    s.console.terminalmess = "At line";
    s.console.terminalcode = c.code;
    EXPECT_THROW(s.console.fatal0("* bad"), RunEnded);
    std::string log = s.log.str();
    // The location comes last in the log, so only the tail is compared. Code 0 adds no line, and
    // 3.00001 shows as a plain 3 because its fraction vanishes at four decimals.
    EXPECT_EQ(log.substr(log.size() - c.last.size()), c.last) << c.code;
  }
}

TEST(Console, InternalErrorHasItsHeaderAndStatusTwo) {
  Sinks s;
  try {
    s.console.ifatali("* Illegal code:", 7);
  } catch (const RunEnded& end) {
    EXPECT_EQ(end.status, 2);
  }
  EXPECT_EQ(s.log.str(), " \n INTERNAL ERROR in TULM:\n " + kStars +
                             "  1\n * Illegal code:        7\n " + kStars +
                             "  1\n Run is ended now because of this error!\n");
}

TEST(Console, OverlongMessageStopsWithScreenOnlyText) {
  Sinks s;
  // A message of 161 characters is not cut but ends the run, and neither sink receives its text.
  EXPECT_THROW(s.console.message0(std::string(161, 'x')), RunEnded);
  EXPECT_EQ(s.screen.str(), " Internal error when trying to write message (0)\n");
  EXPECT_EQ(s.log.str(), "");
}

TEST(Console, FlagLineAppendsAndMarksOverflow) {
  Sinks s;
  std::string out;
  s.console.flags(nullptr, true, nullptr);
  s.console.flagsAdd("ab");
  s.console.flags("c", false, &out, 12);
  EXPECT_EQ(out, " Flags abc  ");
  // The line holds 10 characters, " Flags abc", and 62 more make 72. That exceeds 70, so the last
  // four places become ****, and a later addition leaves them there.
  for (int i = 0; i < 31; ++i) s.console.flagsAdd("xy");
  s.console.flags(nullptr, false, &out, 70);
  EXPECT_EQ(s.console.charcnt, 70);
  EXPECT_EQ(out.substr(60), "xyxyxy****");
  s.console.flagsAdd("z");
  s.console.flags(nullptr, false, &out, 70);
  EXPECT_EQ(out.substr(66), "****");
}

TEST(Console, Flp8RendersSignAndShiftsLeft) {
  EXPECT_EQ(flp8(-0.5), "-0.500000000        ");
  // The result has 20 characters, the first for the sign. With nine decimals 3.0e9 needs 20
  // places, but 19 remain, hence the stars.
  EXPECT_EQ(flp8(3.0e9), " " + std::string(19, '*'));
  EXPECT_EQ(flp8(12.25), " 12.250000000       ");
}

TEST(Console, IsperiodLooksAtTheLastSeparator) {
  EXPECT_TRUE(isperiod("x.txt"));
  // The period belongs to a directory, before the last separator, and does not count. Both slash
  // and backslash act as separators.
  EXPECT_FALSE(isperiod("dir.old/run"));
  EXPECT_FALSE(isperiod("run"));
  EXPECT_TRUE(isperiod("a\\b.ini"));
  EXPECT_FALSE(isperiod("a.b\\c"));
}

}  // namespace
}  // namespace tulm::support
