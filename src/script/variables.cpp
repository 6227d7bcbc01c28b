#include "script/variables.h"

#include <cmath>

#include "model/model_table.h"

namespace tulm::script {

int32_t nearestint(double x) {
  return static_cast<int32_t>(std::round(x));
}

int32_t testintvalue(support::Console& console, double x) {
  if (!(x >= -kIntLimit && x <= kIntLimit))
    console.fatalr8("Value used as integer exceeds allowed range:", x);
  return nearestint(x);
}

void setvar(ScriptEnv& env, int32_t number, double value) {
  if (number < 18)
    env.console.fatali("Trying to set a read-only variable or a constant. Code=", number);
  env.script.variables.vars[number] = value;
}

double readvar(ScriptEnv& env, int32_t number, std::string_view name) {
  const double v = env.script.variables.vars[number];
  if (v < kUninitLimit)
    env.console.fatal0("Accessing uninitialized script-variable  " + std::string(name));
  return v;
}

int32_t findmyvar(ScriptEnv& env, std::string_view name) {
  const Variables& v = env.script.variables;
  const std::string_view wanted = support::rtrim(name);
  for (int32_t i = 1; i < v.freespecvar; ++i)
    if (support::rtrim(v.keywords[static_cast<std::size_t>(i)]) == wanted) return i;
  env.console.ifatal0("Confusion about variable named " + std::string(name));
}

void getspecvars(ScriptEnv& env) {
  const model::RunState& r = env.state;
  auto& v = env.script.variables.vars;
  v[1] = r.itecnt;
  v[2] = r.qlast;
  v[3] = r.trueqlast;
  v[4] = r.qmain;
  v[5] = r.qlast - r.qmain;
  v[6] = r.outliercountpos;
  v[7] = r.outliercountneg;
  v[8] = env.console.alertcnttask;
  v[9] = r.cancelindex;
  v[10] = r.repeat;
  v[13] = r.limscnt;
  v[19] = r.goodstart;
  v[21] = env.script.scriptversion;
  v[22] = r.monitor;
  v[23] = r.stabilizer;
  v[24] = r.levelcancelbreaks[1];
  v[25] = r.reweightf1;
  v[27] = r.unimodtoler;
  v[28] = env.model != nullptr ? env.model->modeldim : 0;
  v[29] = r.missingdatalimit;
  v[30] = r.precondmode;
  v[31] = r.precequsizmax;
  v[32] = r.gg2;
  v[33] = r.testing;
  v[34] = r.stepadjust;
  v[35] = r.stepcutmin;
  v[36] = r.stepcutmax;
  v[37] = r.repeats;
  v[38] = r.robust != 0 ? 1.0 : 0.0;
  v[39] = r.robustpos;
  v[40] = r.robustneg;
  v[42] = r.itefinalcnt;
  v[43] = r.gg2limit;
  v[44] = r.lowqlimit;
  v[45] = r.highqlimit;
  v[46] = r.lastqlimit;
  v[47] = r.limitedq;
  v[51] = r.endtype;
  v[52] = r.bdlneg != 0 ? 1.0 : 0.0;
  v[findmyvar(env, "newlevel")] = r.newlevel;
}

void setspecvars(ScriptEnv& env) {
  model::RunState& r = env.state;
  support::Console& con = env.console;
  const auto& v = env.script.variables.vars;
  auto single = [](double x) { return static_cast<float>(x); };
  r.goodstart = testintvalue(con, v[19]);
  env.script.scriptversion = single(v[21]);
  r.monitor = testintvalue(con, v[22]);
  r.stabilizer = single(v[23]);
  for (int k = 1; k <= 3; ++k) r.levelcancelbreaks[k] = single(v[24]);
  r.reweightf1 = single(v[25]);
  r.reweightf2 = single(1.0 - v[25]);
  r.unimodtoler = single(v[27]);
  const int32_t modeldim = testintvalue(con, v[28]);
  if (env.model != nullptr && env.model->modeldim == 0) env.model->modeldim = modeldim;
  r.missingdatalimit = single(v[29]);
  r.precondmode = testintvalue(con, v[30]);
  r.precequsizmax = testintvalue(con, v[31]);
  r.testing = testintvalue(con, v[33]);
  r.stepadjust = v[34];
  r.stepcutmin = v[35];
  r.stepcutmax = v[36];
  r.repeats = testintvalue(con, v[37]);
  r.robust = v[38] > 0.5 ? 1 : 0;
  r.robustpos = single(v[39]);
  r.robustneg = single(v[40]);
  r.itefinalcnt = testintvalue(con, v[42]);
  r.gg2limit = v[43];
  r.lowqlimit = v[44];
  r.highqlimit = v[45];
  r.lastqlimit = testintvalue(con, v[46]);
  r.limitedq = v[47];
  r.bdlneg = v[52] > 0.5 ? 1 : 0;
}

bool setreadvars(ScriptEnv& env) {
  const auto& v = env.script.variables.vars;
  if (env.files != nullptr) {
    io::ReaderSettings& rs = env.files->settings;
    rs.periodonly = v[svPeriodonly];
    rs.commalimit = v[svCommalimit] > 0.5;
    rs.tabiscomma = v[svTabiscomma] > 0.5;
    rs.tonewline = testintvalue(env.console, v[svTonewline]);
  }
  return v[svAdvance] > 0.5;
}

}  // namespace tulm::script
