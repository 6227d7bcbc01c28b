/*
 * Evaluates script expressions and checks their values, error messages and helper functions.
 * Tables of expressions go through expectvalues, which turns them into one script, runs it on a
 * Machine and reads the variables back; failing statements run one to a Machine, and the status
 * and message are compared. One test edits the parsed tree by hand to reach an error that it does
 * not get from script text. The last tests call isintformat and nearestint directly, the latter
 * against std::lround.
 */
#include "script/expressions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "machine.h"
#include "script/variables.h"

namespace tulm::script {
namespace {

using testing::Machine;

// Pairs the right-hand side of an assignment with the value it must give.
struct ValueCase {
  std::string expr;
  double value;
};

// Assigns every expression to its own variable in one definitions section, then compares.
void expectvalues(const std::string& prelude, const std::vector<ValueCase>& cases) {
  // One Machine serves the whole table and the cases run in order, so a case can rely on an
  // earlier one: Sysparam{3} returns 0.7 because the case before it stored that value.
  Machine m;
  std::string text = prelude + "\n";
  // Makes two-character names from the index: 0 gives a0, 9 gives a9 and 13 gives b3. The digit at
  // the end keeps them apart from names such as xx and eps in the preludes, and 260 cases fit
  // before the letters run out.
  auto name = [](std::size_t k) {
    return std::string(1, static_cast<char>('a' + k / 10)) + static_cast<char>('0' + k % 10);
  };
  for (std::size_t k = 0; k < cases.size(); ++k) text += name(k) + " = " + cases[k].expr + ";\n";
  // If the script stopped early, the later variables would have no values, so the test ends here
  // and prints the messages.
  ASSERT_EQ(m.run(text), -1) << m.error(2) << m.screen.str();
  for (std::size_t k = 0; k < cases.size(); ++k)
    EXPECT_NEAR(m.var(name(k)), cases[k].value, 1e-12 * std::max(1.0, std::fabs(cases[k].value)))
        << cases[k].expr;
}

TEST(Expressions, OperatorsPrecedenceAndAssociativity) {
  // A minus before a variable is applied after the power, so -xx ** 2 is -4, while in -2 ** 2 it
  // belongs to the number and gives 4. For the logical operators 0.5 still counts as false and 0.6
  // as true, and comparisons bind more tightly than & and |.
  expectvalues("xx = 2;", {
                              {"(1 + 2 * 3)", 7},        {"(2 - 3 - 4)", -5},
                              {"(8 / 2 / 2)", 2},        {"(-xx ** 2)", -4},
                              {"(-2 ** 2)", 4},          {"(-xx * 3)", -6},
                              {"(-xx - 1)", -3},         {"(2 + 3 * 4 ** 2)", 50},
                              {"(2 * 3 + 4 * 5)", 26},   {"(10 - 2 * 3 - 1)", 3},
                              {"(1 - 2 + 3)", 2},        {"((1 + 2) * 3)", 9},
                              {"(2 * (3 + 4) - 1)", 13}, {"(xx ** 3 * 2)", 16},
                              {"(1 + 2 < 4)", 1},        {"(1 | 0)", 1},
                              {"(0.4 | 0.5)", 0},        {"(0.6 & 1)", 1},
                              {"(0.4 & 1)", 0},          {"(1 < 2 & 3 < 2)", 0},
                              {"(1 < 2 | 3 < 2)", 1},
                          });
}

TEST(Expressions, ComparisonsUseEps) {
  // Values that differ by 1e-9 count as equal and values 2e-8 apart do not. The tolerance works in
  // both directions: 1 <= 1 - 1e-9 holds, and 1 < 1 + 1e-9 fails.
  expectvalues("", {
                       {"(0.1 + 0.2 == 0.3)", 1},
                       {"(1 == 1 + 1e-9)", 1},
                       {"(1 == 1 + 2e-8)", 0},
                       {"(1 < 1 + 1e-9)", 0},
                       {"(1 < 1 + 2e-8)", 1},
                       {"(1 <= 1 - 1e-9)", 1},
                       {"(1 > 1 - 1e-9)", 0},
                       {"(1 >= 1 + 1e-9)", 1},
                       {"(1 ~= 1 + 1e-9)", 0},
                       {"(1 ~= 1 + 2e-8)", 1},
                   });
  // With eps at 0 the comparison is exact, so the rounding error in 0.1 + 0.2 becomes visible.
  expectvalues("eps = 0;", {{"(0.1 + 0.2 == 0.3)", 0}, {"(1 >= 1)", 1}, {"(1 < 1 + 1e-12)", 1}});
}

TEST(Expressions, IntegerDivisionPowersAndChecks) {
  // Integer operators round their operands first and then cut the quotient toward zero: 7.6 // 2
  // is 8 / 2 = 4, and -7 // 2 is -3. The remainder takes the sign of the dividend. The exponent of
  // ** is rounded too, so 2 ** 2.7 is 2 cubed, and ^ with a negative base keeps the sign, as in -8
  // ^ (1/3) = -2.
  expectvalues("", {
                       {"(7 // 2)", 3},
                       {"(-7 // 2)", -3},
                       {"(-7 \\ 2)", -1},
                       {"(7 \\ -2)", 1},
                       {"(7.6 // 2)", 4},
                       {"(2.5 // 1)", 3},
                       {"(2 ** -1)", 0.5},
                       {"(2 ** 2.7)", 8},
                       {"(3 ** 0)", 1},
                       {"(-8 ^ (1/3))", -2},
                       {"(-1e-9 ^ 2)", 0},
                       {"(0 ^ 2)", 0},
                       {"(9 ^ 0.5)", 3},
                       {"(1 / 2e-30)", 5e29},
                       {"(1e15 * 1e15)", 1e30},
                   });
}

TEST(Expressions, Functions) {
  // Maxloc and Minloc count from 1 and return the first of equal values. Trailing blanks do not
  // matter to Textlength and Stringcomp, but leading ones count. Sysparam{21} is compared with a
  // widened float, because -77.77 as a double lies about 3e-6 away, far outside the tolerance.
  expectvalues("", {
                       {"Roundtonea{2.5}", 3},
                       {"Roundtonea{-2.5}", -3},
                       {"Roundtozer{-2.7}", -2},
                       {"Roundtozer{2.7}", 2},
                       {"Fraction{-2.75}", -0.75},
                       {"Abs{-3}", 3},
                       {"Sqrt{16}", 4},
                       {"Exp{0}", 1},
                       {"Exp{50}", std::exp(50.0)},
                       {"Log{1}", 0},
                       {"Sin{0}", 0},
                       {"Cos{0}", 1},
                       {"Arctan{1, 0}", std::atan2(1.0, 0.0)},
                       {"Arctan{0, -1}", std::atan2(0.0, -1.0)},
                       {"Mod{-7, 2}", -1},
                       {"Integerdiv{-7, 2}", -3},
                       {"Mod{7.6, 3}", 2},
                       {"Maxloc{3, 7, 7, 1}", 2},
                       {"Minloc{3, 1, 1}", 2},
                       {"Maxval{1, 9, 2}", 9},
                       {"Minval{5}", 5},
                       {"Textlength{'abc  '}", 3},
                       {"Textlength{'  a'}", 3},
                       {"Stringcomp{'b', 'a'}", 1},
                       {"Stringcomp{'a ', 'a'}", 0},
                       {"Stringcomp{'a', 'b'}", -1},
                       {"Sysparam{21}", static_cast<double>(-77.77f)},
                       {"Sysparam{3, 0.7}", 0.7},
                       {"Sysparam{3}", 0.7},
                       {"Sqrt{4} + Abs{-1} * 2", 4},
                   });
}

TEST(Expressions, SysparamOutOfRangeOnlyWritesTheLog) {
  Machine m;
  // The bad number does not stop the script: the status is -1, as for a good run, and the notice
  // goes to the log.
  ASSERT_EQ(m.run("xx = Sysparam{21};"), -1);
  EXPECT_NE(
      m.log.str().find(" Ignoring function call \"Sysparam\": illegal parameter # =        21\n"),
      std::string::npos);
}

// One statement that must stop the run, with its exact message and a status of 1 unless a case
// says otherwise.
struct ErrorCase {
  std::string text;
  std::string message;
  int status = 1;
};

TEST(Expressions, RunTimeErrors) {
  // Several cases sit just past a limit whose near side is accepted above: Exp{50} works and
  // 50.001 does not, and 1 / 2e-30 works where 1 / 1e-31 fails. Storing -5e30 succeeds, but
  // reading it back is reported as uninitialized, so the message names xx and not yy. Numbers too
  // wide for their field print as asterisks.
  const std::vector<ErrorCase> cases = {
      {"xx = (2 ** 3 ** 2);", "Expressions of form aa**bb**cc not supported. Use parentheses!\n"},
      {"xx = (2 ^ 3 ** 2);", "Expressions of form aa**bb**cc not supported. Use parentheses!\n"},
      {"xx = (2 ** 3 ^ 2);", "Expressions of form aa**bb**cc not supported. Use parentheses!\n"},
      {"xx = (1 // 0);", "integer-dividing by zero\n"},
      {"xx = (1 \\ 0.4);", "integer-dividing by zero\n"},
      {"xx = Mod{1, 0};", "integer-dividing by zero\n"},
      {"xx = (1 / 1e-31);", "dividing by (almost) zero\n"},
      {"xx = (1e20 * 1e20);", "multiplication: product is too large, =***************\n"},
      {"xx = (-3e9 // 1);", "Value used as integer exceeds allowed range:***************\n"},
      {"xx = Log{0};", "* Error in argument(s) of function Log\n"},
      {"xx = Sqrt{-1};", "* Error in argument(s) of function Sqrt\n"},
      {"xx = Exp{50.001};", "* Error in argument(s) of function Exp\n"},
      {"xx = yy;", "Accessing uninitialized script-variable  yy\n"},
      {"xx = -5e30; yy = xx;", "Accessing uninitialized script-variable  xx\n"},
      {"nolimits = 2;", "Trying to set a read-only variable or a constant. Code=       11\n"},
      {"numbfreef = 2;", "Trying to set a read-only variable or a constant. Code=       17\n"},
      {"xx = Urandom{0, 1, 9};", "Bad number for random number generator        9\n"},
  };
  for (const ErrorCase& c : cases) {
    Machine m;
    const int status = m.run(c.text);
    EXPECT_EQ(status, c.status) << c.text;
    EXPECT_EQ(m.error(status), c.message) << c.text;
  }
}

TEST(Expressions, UnusedFunctionNumbersAreInternalErrors) {
  // A valid script is run first to get a parsed call, whose function number is then overwritten
  // with an unused one.
  for (int32_t code : {5, 8, 15, 26, 31, 33, 63, 67}) {
    Machine m;
    ASSERT_EQ(m.run("xx = Abs{-1};"), -1);
    // The function node: the first node of its kind in the definitions section.
    Node* call = m.s.tree.definblock;
    // The walk goes down to the first child where there is one and otherwise to the next node,
    // without returning to a parent's siblings. That is enough for a single short statement; a
    // longer script could end in null, which the assertion below catches.
    while (call != nullptr && call->nt1 != kindNumFunc)
      call = call->firstchild != nullptr ? call->firstchild : call->next;
    ASSERT_NE(call, nullptr);
    call->nt2 = code;
    // The node is evaluated directly, since running the text again would parse it anew and lose
    // the changed number. Status 2 marks an internal error, as opposed to 1 for a mistake in the
    // script.
    const int status = m.guarded([&] { getvalue(m.env, call); });
    EXPECT_EQ(status, 2) << code;
    EXPECT_EQ(m.error(status), "internal: Bad function code\n") << code;
  }
}

TEST(Expressions, ErrorsNameTheLineOfTheStatement) {
  Machine m;
  const int status = m.run("xx = 1;\n\nyy = Log{0};");
  EXPECT_EQ(status, 1);
  EXPECT_NE(m.screen.str().find(
                " When executing the script, error occurred on/near line number       3\n"),
            std::string::npos);
}

TEST(Expressions, IsIntFormat) {
  // The letter may be in either case and may follow other items. Text in single or double quotes
  // is skipped, so 'I5' does not count, but the search goes on after the closing quote and finds
  // I2 in the last example. A width of 0 is not accepted.
  EXPECT_TRUE(isintformat("(I5)"));
  EXPECT_TRUE(isintformat("(1X,i3)"));
  EXPECT_FALSE(isintformat("(F8.3)"));
  EXPECT_FALSE(isintformat("('I5',F8.3)"));
  EXPECT_FALSE(isintformat("(I0)"));
  EXPECT_FALSE(isintformat("(A,\"i2\")"));
  EXPECT_TRUE(isintformat("('x',I2)"));
}

// Whole numbers from values: halves away from zero, as std::round gives them, over the whole
// integer range the scripts may use.
TEST(Nearestint, RoundsHalvesAwayFromZeroAsTheLibraryDoes) {
  // The value 0.49999999999999994 is the largest double below 0.5; adding 0.5 to it rounds to 1,
  // so a method that adds a half and cuts would give 1 where 0 is right. The two ends of the range
  // and the halves next to them are included.
  const double edges[] = {0.0,
                          -0.0,
                          0.49999999999999994,
                          0.5,
                          -0.5,
                          1.5,
                          -1.5,
                          2.5,
                          -2.5,
                          2.4999999999999996,
                          -2.4999999999999996,
                          1e-300,
                          -1e-300,
                          123456.5,
                          -123456.5,
                          kIntLimit,
                          -kIntLimit,
                          kIntLimit - 0.5,
                          -kIntLimit + 0.5,
                          std::nextafter(0.5, 0.0),
                          std::nextafter(-0.5, 0.0),
                          1048575.9999999999};
  for (const double x : edges) EXPECT_EQ(nearestint(x), std::lround(x)) << x;
  // A fixed seed makes the sequence the same on every run, so a failure can be repeated.
  uint64_t seed = 5;
  for (int k = 0; k < 100000; ++k) {
    // The product is meant to wrap modulo 2^64, which is well defined for an unsigned type.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits, scaled by 2^-53, fit a double exactly and give u from 0 up to but not
    // including 1.
    const double u = static_cast<double>(seed >> 11) * 0x1.0p-53;
    // Magnitudes from 1e-3 to the limit, exact quarters and whole numbers, of both signs.
    const double m = k % 3 == 0   ? std::floor(u * 4e6) / 4.0
                     : k % 3 == 1 ? std::floor(u * kIntLimit)
                                  : std::pow(10.0, u * 12.3 - 3.0);
    // The sign follows k modulo 2 and the kind of magnitude k modulo 3, so all six combinations
    // occur in turn.
    const double x = (k % 2 == 0 ? 1.0 : -1.0) * m;
    // The powers of ten reach up to about 10^9.3, so a value beyond the allowed integer range is
    // passed over.
    if (std::fabs(x) > kIntLimit) continue;
    // A fatal assertion stops at the first mismatch, which avoids thousands of reports from one
    // fault.
    ASSERT_EQ(nearestint(x), std::lround(x)) << x;
  }
}

}  // namespace
}  // namespace tulm::script
