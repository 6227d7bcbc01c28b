#include "script/variables.h"

#include <cmath>

#include "model/model_table.h"

namespace tulm::script {

namespace {

using model::RunState;

// The value loses digits here: 0.1 stored in a float field reads back as about 0.10000000149, so a
// script comparing it with 0.1 finds a difference.
float single(double x) {
  return static_cast<float>(x);
}

// The run-state value behind a special variable and how it converts. Integers are taken back
// through testintvalue, flags become 1 when the value exceeds 0.5, single-precision values are
// rounded to single precision; the few that are not a plain run-state field have their own pair
// of accessors.
struct Field {
  // The type selects which of the pointers below is used; integer and flag share integerField and
  // differ only in conversion.
  enum Type : int8_t { none, integer, flag, singleReal, doubleReal, own };
  using Getter = double (*)(const ScriptEnv&);
  using Setter = void (*)(ScriptEnv&, double);

  Type type = none;
  int32_t RunState::*integerField = nullptr;
  float RunState::*singleField = nullptr;
  double RunState::*realField = nullptr;
  Getter get = nullptr;
  Setter set = nullptr;

  // The constructors are deliberately implicit, so a table entry can give just a member pointer or
  // a function and the member's C++ type picks the conversion. An int32_t member becomes a plain
  // integer unless it is wrapped in flag().
  constexpr Field() = default;
  constexpr Field(int32_t RunState::*f) : type(integer), integerField(f) {}
  constexpr Field(float RunState::*f) : type(singleReal), singleField(f) {}
  constexpr Field(double RunState::*f) : type(doubleReal), realField(f) {}
  // Without a setter, set stays null. Such a field can only be read, so its table entry must not
  // be Pass::exchanged.
  constexpr Field(Getter g, Setter s = nullptr) : type(own), get(g), set(s) {}

  double read(const ScriptEnv& env) const {
    const RunState& r = env.state;
    switch (type) {
      case integer:
        return r.*integerField;
      case flag:
        // Any nonzero value reads as exactly 1, so a stored 2 becomes 1 once the variable has been
        // read and written back.
        return r.*integerField != 0 ? 1.0 : 0.0;
      case singleReal:
        return r.*singleField;
      case doubleReal:
        return r.*realField;
      case own:
        return get(env);
      case none:
        break;
    }
    return kUninitialised;
  }

  void write(ScriptEnv& env, double x) const {
    RunState& r = env.state;
    switch (type) {
      case integer:
        // The value is range-checked and then rounded, not truncated: 2.6 is stored as 3.
        r.*integerField = testintvalue(env.console, x);
        return;
      case flag:
        // The threshold itself counts as off: 0.5 gives 0 and 0.51 gives 1. A NaN also gives 0,
        // because the comparison is false.
        r.*integerField = x > 0.5 ? 1 : 0;
        return;
      case singleReal:
        r.*singleField = single(x);
        return;
      case doubleReal:
        r.*realField = x;
        return;
      case own:
        set(env, x);
        return;
      case none:
        return;
    }
  }
};

constexpr Field flag(int32_t RunState::*f) {
  Field field(f);
  field.type = Field::flag;
  return field;
}

// The special variables that are not one run-state field.
double auxqvalue(const ScriptEnv& env) {
  // Computed at each read from two run-state values, so there is no single field an assignment
  // could go to.
  return env.state.qlast - env.state.qmain;
}
double alertcount(const ScriptEnv& env) {
  return env.console.alertcnttask;
}
double version(const ScriptEnv& env) {
  return env.script.scriptversion;
}
void setversion(ScriptEnv& env, double x) {
  env.script.scriptversion = single(x);
}
// One limit shown for the three convergence levels; an assignment sets all three.
double degenlimit(const ScriptEnv& env) {
  // Level 1 stands for all three, which is accurate as long as the levels are set together.
  return env.state.levelcancelbreaks[1];
}
void setdegenlimit(ScriptEnv& env, double x) {
  for (int k = 1; k <= 3; ++k) env.state.levelcancelbreaks[k] = single(x);
}
// The damping of weight changes and its complement.
double rewgrate(const ScriptEnv& env) {
  return env.state.reweightf1;
}
void setrewgrate(ScriptEnv& env, double x) {
  env.state.reweightf1 = single(x);
  // Both factors must change together to keep their sum at 1: x = 0.25 stores 0.25 and 0.75. The
  // complement is taken in double precision before rounding.
  env.state.reweightf2 = single(1.0 - x);
}
// The capacity of the model table is taken over only while it is still 0.
double modeldim(const ScriptEnv& env) {
  return env.model != nullptr ? env.model->modeldim : 0;
}
void setmodeldim(ScriptEnv& env, double x) {
  // The range check runs even when there is no model or its capacity is already fixed.
  const int32_t n = testintvalue(env.console, x);
  // With capacity 0, an assigned 499.6 fixes it at 500. A later 800 is ignored, and the next
  // getspecvars shows 500 again.
  if (env.model != nullptr && env.model->modeldim == 0) env.model->modeldim = n;
}

// What happens to a special variable at the section boundaries.
enum class Pass : int8_t {
  script,     // the script's own: a constant or a setting read where it is used
  shown,      // the run state's value is copied in before a section; an assignment stays there
  exchanged,  // copied in before a section and taken back into the run state after it
};

// An entry with only a number and a name belongs to the script and starts as kUninitialised. The
// start value is used for Pass::script alone; the other passes need a field that can be read.
struct SpecialVariable {
  SpecialVar number;
  std::string_view name;
  Pass pass = Pass::script;
  Field field{};
  double start = kUninitialised;  // the value of the script's own ones before any section
};

// Every special variable, in the order of their numbers.
constexpr SpecialVariable kSpecialVariables[] = {
    {svItercount, "itercount", Pass::shown, &RunState::itecnt},
    {svQvalue, "qvalue", Pass::shown, &RunState::qlast},
    {svTrueqvalue, "trueqvalue", Pass::shown, &RunState::trueqlast},
    {svMainqvalue, "mainqvalue", Pass::shown, &RunState::qmain},
    {svAuxqvalue, "auxqvalue", Pass::shown, auxqvalue},
    {svNumposoutl, "numposoutl", Pass::shown, &RunState::outliercountpos},
    {svNumnegoutl, "numnegoutl", Pass::shown, &RunState::outliercountneg},
    {svNumalertms, "numalertms", Pass::shown, alertcount},
    {svSelfcancel, "selfcancel", Pass::shown, &RunState::cancelindex},
    {svTaskcount, "taskcount", Pass::shown, &RunState::repeat},
    {svNolimits, "nolimits", Pass::script, {}, 1},
    {svMasked, "masked", Pass::script, {}, -6},
    {svIterlevel, "iterlevel", Pass::shown, &RunState::limscnt},
    {svLocked, "locked", Pass::script, {}, -5},
    {svLohilimits, "lohilimits", Pass::script, {}, -1},
    {svLolimit, "lolimit", Pass::script, {}, 0},
    {svNumbfreef, "numbfreef"},  // set by each free-factor definition
    {svEps, "eps", Pass::script, {}, 1e-8},
    {svGoodstart, "goodstart", Pass::exchanged, &RunState::goodstart},
    {svAdvance, "advance", Pass::script, {}, 0},
    {svVersion, "version", Pass::exchanged, {version, setversion}},
    {svMonitor, "monitor", Pass::exchanged, &RunState::monitor},
    {svStabilizer, "stabilizer", Pass::exchanged, &RunState::stabilizer},
    {svDegenlimit, "degenlimit", Pass::exchanged, {degenlimit, setdegenlimit}},
    {svRewgrate, "rewgrate", Pass::exchanged, {rewgrate, setrewgrate}},
    {svPeriodonly, "periodonly", Pass::script, {}, kUninitialised},
    {svUnimodtol, "unimodtol", Pass::exchanged, &RunState::unimodtoler},
    {svModeldim, "modeldim", Pass::exchanged, {modeldim, setmodeldim}},
    {svMissdatlim, "missdatlim", Pass::exchanged, &RunState::missingdatalimit},
    {svPrecmode, "precmode", Pass::exchanged, &RunState::precondmode},
    {svPrecequsiz, "precequsiz", Pass::exchanged, &RunState::precequsizmax},
    {svGradnorm, "gradnorm", Pass::shown, &RunState::gg2},
    {svTesting, "testing", Pass::exchanged, &RunState::testing},
    {svStepadjust, "stepadjust", Pass::exchanged, &RunState::stepadjust},
    {svStepcutmin, "stepcutmin", Pass::exchanged, &RunState::stepcutmin},
    {svStepcutmax, "stepcutmax", Pass::exchanged, &RunState::stepcutmax},
    {svNumtasks, "numtasks", Pass::exchanged, &RunState::repeats},
    {svRobust, "robust", Pass::exchanged, flag(&RunState::robust)},
    {svPosoutdist, "posoutdist", Pass::exchanged, &RunState::robustpos},
    {svNegoutdist, "negoutdist", Pass::exchanged, &RunState::robustneg},
    {svCommalimit, "commalimit", Pass::script, {}, 0},
    {svFinalcount, "finalcount", Pass::exchanged, &RunState::itefinalcnt},
    {svGg2limit, "gg2limit", Pass::exchanged, &RunState::gg2limit},
    {svLowQlimit, "lowQlimit", Pass::exchanged, &RunState::lowqlimit},
    {svHighQlimit, "highQlimit", Pass::exchanged, &RunState::highqlimit},
    {svLastQlimit, "lastQlimit", Pass::exchanged, &RunState::lastqlimit},
    {svLimitedQ, "limitedQ", Pass::exchanged, &RunState::limitedq},
    {svTabiscomma, "tabiscomma", Pass::script, {}, 0},
    {svTonewline, "tonewline", Pass::script, {}, 0},
    {svEqucnt, "equcnt", Pass::script, {}, 0},
    // Taken back after the callback section only, where it may end the task.
    {svEndingnow, "endingnow", Pass::shown, &RunState::endtype},
    {svBdlneg, "bdlneg", Pass::exchanged, flag(&RunState::bdlneg)},
    {svNewlevel, "newlevel", Pass::shown, &RunState::newlevel},
};

// Checked at compile time: a gap, a duplicate, a swapped pair or a missing last entry stops the
// build. If the third entry carried number 4, it would be compared with 3 and fail.
constexpr bool numberedinorder() {
  int32_t n = 0;
  for (const SpecialVariable& sv : kSpecialVariables)
    if (sv.number != ++n) return false;
  return n == kNumSpecialVars;
}
static_assert(numberedinorder(), "the table holds every special variable, in number order");

}  // namespace

void intrangeerror(support::Console& console, double x) {
  console.fatalr8("Value used as integer exceeds allowed range:", x);
}

void readonlyerror(ScriptEnv& env, int32_t number) {
  env.console.fatali("Trying to set a read-only variable or a constant. Code=", number);
}

void uninitialisederror(ScriptEnv& env, std::string_view name) {
  env.console.fatal0("Accessing uninitialized script-variable  " + std::string(name));
}

// Searches from number 1 up to, but not including, freespecvar and returns the first match.
// Trailing blanks are ignored on both sides, but case matters: "lowqlimit" does not find
// "lowQlimit".
int32_t findmyvar(ScriptEnv& env, std::string_view name) {
  const Variables& v = env.script.variables;
  const std::string_view wanted = support::rtrim(name);
  for (int32_t i = 1; i < v.freespecvar; ++i)
    if (support::rtrim(v.keywords[static_cast<std::size_t>(i)]) == wanted) return i;
  // No value is returned after this call, so the function depends on ifatal0 not coming back.
  env.console.ifatal0("Confusion about variable named " + std::string(name));
}

// Names are entered for the whole table, but values only for the script's own variables; the
// others get theirs from getspecvars. Calling it again would reset the script's own settings to
// their starting values.
void initspecvars(Variables& variables) {
  for (const SpecialVariable& sv : kSpecialVariables) {
    variables.keywords[static_cast<std::size_t>(sv.number)] = std::string(sv.name);
    if (sv.pass == Pass::script) variables.vars[sv.number] = sv.start;
  }
}

// Overwrites whatever the script had assigned to a shown variable, while the script's own
// variables keep their values from section to section.
void getspecvars(ScriptEnv& env) {
  auto& v = env.script.variables.vars;
  for (const SpecialVariable& sv : kSpecialVariables)
    if (sv.pass != Pass::script) v[sv.number] = sv.field.read(env);
}

// Writes back every exchanged variable, whether or not the section changed it, so getspecvars must
// have filled them beforehand; otherwise old or unset values would replace the run state.
void setspecvars(ScriptEnv& env) {
  const auto& v = env.script.variables.vars;
  for (const SpecialVariable& sv : kSpecialVariables)
    if (sv.pass == Pass::exchanged) sv.field.write(env, v[sv.number]);
}

// Hands the script's reading options to the file reader, if there is one, and returns whether
// "advance" is on. The result does not depend on a reader being present.
bool setreadvars(ScriptEnv& env) {
  const auto& v = env.script.variables.vars;
  if (env.files != nullptr) {
    io::ReaderSettings& rs = env.files->settings;
    rs.periodonly = v[svPeriodonly];
    rs.commalimit = v[svCommalimit] > 0.5;
    rs.tabiscomma = v[svTabiscomma] > 0.5;
    // Kept as a rounded integer rather than reduced to on or off like the two settings above: 1.6
    // becomes 2.
    rs.tonewline = testintvalue(env.console, v[svTonewline]);
  }
  return v[svAdvance] > 0.5;
}

}  // namespace tulm::script
