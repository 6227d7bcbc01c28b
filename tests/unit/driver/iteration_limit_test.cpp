// A large iteration budget ("do not stop on the count") costs memory only for the iterations the
// fit makes: the fit is the same as with the default budgets, and the Q history stays small.
#include <gtest/gtest.h>

#include <string>

#include "run_script.h"

namespace tulm::driver {
namespace {

using testsupport::ScriptRun;

std::string script(const std::string& budget) {
  const std::string level = "3, " + budget + ", 0, 0, ";
  return testsupport::linearscript(
      "a linear fit with the iteration budgets " + budget,
      "convtests 0.1, " + level + "0.0, 0.01, " + level + "0.0, 0.001, " + level + "0.0;\n");
}

// The screen from the fit's first message on (the banner holds the date and time).
std::string fit(const ScriptRun& r) {
  const std::string screen = r.screen.str();
  const std::size_t at = screen.find("Initial Q");
  return at == std::string::npos ? std::string() : screen.substr(at);
}

TEST(IterationLimit, AHugeBudgetFitsAsTheDefaultOneAndKeepsTheQHistorySmall) {
  ScriptRun usual(script("1000"));
  ScriptRun huge(script("2000000000"));
  ASSERT_EQ(usual.status, 0) << usual.screen.str();
  ASSERT_EQ(huge.status, 0) << huge.screen.str();
  ASSERT_FALSE(fit(usual).empty()) << usual.screen.str();
  EXPECT_EQ(fit(huge), fit(usual));
  EXPECT_EQ(huge.state().itecnt, usual.state().itecnt);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(huge.state().ff[k], usual.state().ff[k]) << k;
  EXPECT_EQ(huge.state().maxmaxitecnt, 2000000000);
  EXPECT_LE(huge.state().qhistory.upper(), 2001);
}

}  // namespace
}  // namespace tulm::driver
