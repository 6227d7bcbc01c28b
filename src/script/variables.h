// Numeric variables and the special variables through which a script reads and sets the run
// state: integer conversion, assignment with the read-only check, lookup by name, the copies of
// the special variables at section boundaries and the reader settings of "read".
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "script/script.h"

namespace tulm::script {

// Values up to this magnitude may be used as integers.
inline constexpr double kIntLimit = 2147483520.0;
// Values below this read as uninitialised.
inline constexpr double kUninitLimit = -4.7e30;

// The ends of the run behind the checks below (kept out of line, so that the checks inline).
[[noreturn]] void intrangeerror(support::Console& console, double x);
[[noreturn]] void readonlyerror(ScriptEnv& env, int32_t number);
[[noreturn]] void uninitialisederror(ScriptEnv& env, std::string_view name);

// Round to nearest with halves away from zero (as std::round), for a value already known to be
// in range. A whole number, the common case, comes out of its sum with 1.5 * 2^52 exactly, in
// the low word of that sum; any other value is rounded from its truncation t and remainder
// x - t, both exact in the integer range.
inline int32_t nearestint(double x) {
  constexpr double kShift = 6755399441055744.0;
  const double y = x + kShift;
  if (y - kShift == x) {
    uint64_t bits;
    std::memcpy(&bits, &y, sizeof bits);
    return static_cast<int32_t>(static_cast<uint32_t>(bits));
  }
  const auto t = static_cast<int64_t>(x);
  const double r = x - static_cast<double>(t);
  return static_cast<int32_t>(r >= 0.5 ? t + 1 : r <= -0.5 ? t - 1 : t);
}

// The value rounded to the nearest integer, halves away from zero; a value outside
// -2147483520 .. 2147483520 ends the run.
inline int32_t testintvalue(support::Console& console, double x) {
  if (!(x >= -kIntLimit && x <= kIntLimit)) intrangeerror(console, x);
  return nearestint(x);
}

// Assigns a numeric variable; the variables below kFirstSettableVar are read-only.
inline void setvar(ScriptEnv& env, int32_t number, double value) {
  if (number < kFirstSettableVar) readonlyerror(env, number);
  env.script.variables.vars[number] = value;
}

// Reads a numeric variable; an uninitialised one ends the run naming it.
inline double readvar(ScriptEnv& env, int32_t number, std::string_view name) {
  const double v = env.script.variables.vars[number];
  if (v < kUninitLimit) uninitialisederror(env, name);
  return v;
}

// Number of the named variable among 1 .. freespecvar-1.
int32_t findmyvar(ScriptEnv& env, std::string_view name);

// The names of the special variables and the start values of those the script keeps itself.
void initspecvars(Variables& variables);
// Run state into the special variables (before a section) and back (after it).
void getspecvars(ScriptEnv& env);
void setspecvars(ScriptEnv& env);

// Passes the reader settings to the free-format reader; returns the "advance" setting.
bool setreadvars(ScriptEnv& env);

}  // namespace tulm::script
