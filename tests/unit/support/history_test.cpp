/*
 * Checks how History pairs entry marks "(name" with exit marks ")name", counts both, sums the time
 * between them and reports the result on "?.......". Time comes from a settable clock, so the
 * expected durations are exact.
 */
#include "support/history.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tulm::support {
namespace {

struct Fixture {
  std::ostringstream screen, log;
  std::istringstream keyboard;
  Console console{screen, keyboard};
  LocalTime now{2026, 3, 4, 10, 0, 0, 0};
  // Reads now at every call, so at() takes effect at once. It captures this, so a copied Fixture
  // would still read the time of the original.
  Clock clock{[this] { return now; }};
  History history{console, clock};
  Fixture() { console.attachLog(&log); }
  void at(int h, int m, int s, int ms) {
    now.hour = h, now.minute = m, now.second = s, now.millisecond = ms;
  }
};

TEST(History, PairedMarksAccumulateElapsedTimeAcrossComponentBorrows) {
  Fixture f;
  f.at(10, 59, 59, 900);
  f.history.histor("(iterall");
  // The differences are +1 h, -59 min, -58 s and -750 ms: 3600 - 3540 - 58 - 0.75 = 1.25 s.
  f.at(11, 0, 1, 150);  // 1.250 s later, every component but the hour goes negative
  f.history.histor(")iterall");
  f.at(11, 0, 2, 0);
  f.history.histor("(Stepdir");
  f.at(11, 0, 4, 500);
  f.history.histor(")Stepdir");
  f.history.histor("(Stepdir");  // left open, as after an error: no time shown
  f.at(12, 5, 6, 7);
  // With 24 the report goes to the log alone. The open Stepdir entry also hides the 2.5 s of its
  // completed pair.
  f.history.histor("?.......", 24);
  EXPECT_EQ(f.log.str(),
            "\n"
            " Run history on  DATE: 2026  3  4  TIME: 12  5  6.  7\n"
            " Routine,  Count1,  Count2,  Accumulated Time of Routine\n"
            " iterall       1       1       1.250\n"
            " Stepdir       2       1\n");
  EXPECT_EQ(f.screen.str(), "");
}

TEST(History, TwentyFirstNameIsCountedUnderOthers) {
  Fixture f;
  for (int i = 0; i < 22; ++i) {
    // Gives two-digit names, sect00 to sect21. The first twenty fill slots 1 to 20, and the last
    // two share slot 21, hence its counts of 2.
    std::string name = "(sect" + std::to_string(100 + i).substr(1);
    f.history.histor(name);
    name[0] = ')';
    f.history.histor(name);
  }
  EXPECT_EQ(f.history.slot(20).name, "sect19 ");
  EXPECT_EQ(f.history.slot(21).count1, 2);
  EXPECT_EQ(f.history.slot(21).count2, 2);
  f.history.histor("?.......");
  EXPECT_NE(f.screen.str().find(" Others        2       2       0.000\n"), std::string::npos);
}

TEST(History, ReportWithoutMarksHasNoHeaderAndOtherOperationsDoNothing) {
  Fixture f;
  f.history.histor("xiterall");
  f.history.histor(")iterall");  // an exit mark alone counts no entry
  f.history.histor("?.......", 24);
  EXPECT_EQ(f.log.str(), "\n Run history on  DATE: 2026  3  4  TIME: 10  0  0.  0\n");
}

}  // namespace
}  // namespace tulm::support
