// Statements that change run settings: "setrand", "rsample", "cgresets", "convtests",
// "jacobian", "hessian", "sleep".
#include <algorithm>

#include "format/format.h"
#include "io/platform.h"
#include "script/executor.h"
#include "script/expressions.h"

namespace tulm::script {

using format::FormatItem;

namespace {

support::Random& randomof(ScriptEnv& env) {
  // Callers get a reference, so a null generator has to end the run here, before the dereference.
  if (env.random == nullptr) env.console.ifatal0("Random generator not available");
  return *env.random;
}

void sleep(ScriptEnv& env, Node* node) {
  const int32_t n = getintvalue(env, node->firstchild);
  // The debug setting affects only the log lines; the pause itself happens either way.
  if (env.script.debug != 0)
    for (const std::string& r : format::formatRecords(
             "(A, I5)", {FormatItem::text(" Going asleep, seconds:"), FormatItem::integer(n)}))
      env.console.writeLog(r);
  io::mysleep(n);
  execdebug(env, " Waking up");
}

void hessian(ScriptEnv& env, Node* node) {
  model::RunState& r = env.state;
  // These three belong to optional trailing operands, so they are zeroed first; a shorter
  // statement then doesn't inherit values from an earlier one.
  r.hesspackloc = r.hesspackwid = r.lasthdatadim = 0;
  Node* p = node->firstchild;
  r.dohess = getintvalue(env, p);
  p = p->next;
  const std::string form = gettextvalue(env, p);
  // A blank text keeps the form already in force.
  if (!support::rtrim(form).empty()) env.script.exec.hessform = form;
  p = p->next;
  r.truehess = getintvalue(env, p);
  p = p->next;
  r.gradtoinf = getvalue(env, p);
  p = p->next;
  // The statement may end after four operands; if it goes on, location and width come as a pair,
  // and only the seventh is optional again.
  if (p == nullptr) return;
  r.hesspackloc = getintvalue(env, p);
  p = p->next;
  r.hesspackwid = getintvalue(env, p);
  p = p->next;
  if (p != nullptr) r.lasthdatadim = getintvalue(env, p);
}

}  // namespace

// Operands are the children of node, read by position, so each case relies on the parser having
// supplied them in this order.
void execsettings(ScriptEnv& env, Node* node, int32_t code) {
  model::RunState& r = env.state;
  Node* p = node->firstchild;
  switch (code) {
    case cmdSetrand: {
      support::Random& rnd = randomof(env);
      const int32_t g = getintvalue(env, p);
      // The word is compared as written, not evaluated; one that matches none of the three leaves
      // randtype as it was.
      const std::string& word = p->next->nodetext;
      if (word == "normal") rnd.randtype = support::Random::Normal;
      if (word == "poisson") rnd.randtype = support::Random::Poisson;
      if (word == "uniform") rnd.randtype = support::Random::Uniform;
      const int32_t seed = getintvalue(env, p->next->next);
      rnd.selectrand(g, seed, model::randomkeylength(r));
      return;
    }
    case cmdRsample: {
      support::Random& rnd = randomof(env);
      const double prob = getvalue(env, p);
      const double c = getvalue(env, p->next);
      // Each element gets its own draw, while prob and c are evaluated once and shared by all.
      for (int32_t i = 1; i <= r.data1dim; ++i)
        r.stddevu[i] =
            rnd.randyesno(prob, model::randomkeylength(r)) ? static_cast<float>(c) : -999.0f;
      return;
    }
    case cmdCgresets:
      r.cgresmin = getintvalue(env, p);
      p = p->next;
      r.cgresmax = getintvalue(env, p);
      for (int k = 1; k <= 4; ++k) {
        // Advancing comes before reading because p still stands on the maximum.
        p = p->next;
        r.cgresfactors[k] = getintvalue(env, p);
      }
      return;
    case cmdConvtests:
      // Each pass consumes six operands: pass 1 stores values 1, 2, 3 and 6, pass 2 values 7, 8, 9
      // and 12, and p ends on the next group's first.
      for (int k = 1; k <= 3; ++k) {
        r.chi2test[k] = static_cast<float>(getvalue(env, p));
        p = p->next;
        r.ministep_count[k] = getintvalue(env, p);
        p = p->next;
        r.max_cumul_cnt[k] = getintvalue(env, p);
        p = p->next->next->next;  // values 4 and 5 are not used
        r.gg2convtest[k] = static_cast<float>(getvalue(env, p));
        p = p->next;
      }
      // Derived from the three counts just stored: 20, 50 and 30 give 50.
      r.maxmaxitecnt = std::max({r.max_cumul_cnt[1], r.max_cumul_cnt[2], r.max_cumul_cnt[3]});
      return;
    case cmdJacobian:
      r.dojaco = getintvalue(env, p);
      return;
    case cmdHessian:
      // Takes node rather than p, as it walks the children from the first itself.
      hessian(env, node);
      return;
    case cmdSleep:
      sleep(env, node);
      return;
    // A command code routed here without a case of its own ends the run.
    default:
      env.console.ifatali("bad command code when executing nodes", code);
  }
}

}  // namespace tulm::script
