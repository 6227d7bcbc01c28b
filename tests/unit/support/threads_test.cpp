/*
 * Checks that a thread-count text gives a count, nothing when unset or blank, or a bad-value
 * report, and that the default follows the process's CPU affinity.
 */
#include "support/threads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string>

namespace tulm::support {
namespace {

TEST(Threads, ReadsTheSettingOrNamesAWrongOne) {
  struct Case {
    const char* text;
    std::optional<int32_t> count;
    bool bad;
  };
  // 1 and 1024 are the accepted ends, 0 and 1025 their rejected neighbours; 99999999999 does not
  // fit int32_t and must be reported.
  const Case cases[] = {
      {nullptr, std::nullopt, false},
      {"", std::nullopt, false},
      {"  ", std::nullopt, false},
      {"1", 1, false},
      {"4", 4, false},
      {" 16 ", 16, false},
      {"1024", 1024, false},
      {"1025", std::nullopt, true},
      {"0", std::nullopt, true},
      {"-2", std::nullopt, true},
      {"2.5", std::nullopt, true},
      {"four", std::nullopt, true},
      {"4 cores", std::nullopt, true},
      {"99999999999", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    const ThreadSetting s = parsethreads(c.text);
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.bad.has_value(), c.bad);
  }
}

TEST(Threads, DefaultIsTheCoresOfTheAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // Compared with the live mask, not the machine's total: pinned to 2 of 8 cores, 2 is expected.
  EXPECT_EQ(affinitycores(), CPU_COUNT(&set));
  EXPECT_GE(affinitycores(), 1);
}

}  // namespace
}  // namespace tulm::support
