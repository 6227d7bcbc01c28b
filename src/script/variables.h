// Numeric variables and the special variables through which a script reads and sets the run
// state: integer conversion, assignment with the read-only check, lookup by name, the copies of
// the special variables at section boundaries and the reader settings of "read".
#pragma once

#include <cstdint>
#include <string_view>

#include "script/script.h"

namespace tulm::script {

// Values up to this magnitude may be used as integers.
inline constexpr double kIntLimit = 2147483520.0;
// Values below this read as uninitialised.
inline constexpr double kUninitLimit = -4.7e30;

// The value rounded to the nearest integer, halves away from zero; a value outside
// -2147483520 .. 2147483520 ends the run.
int32_t testintvalue(support::Console& console, double x);
// Round to nearest with halves away from zero, for a value already known to be in range.
int32_t nearestint(double x);

// Assigns a numeric variable; the variables below kFirstSettableVar are read-only.
void setvar(ScriptEnv& env, int32_t number, double value);
// Reads a numeric variable; an uninitialised one ends the run naming it.
double readvar(ScriptEnv& env, int32_t number, std::string_view name);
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
