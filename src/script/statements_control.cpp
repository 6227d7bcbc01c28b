// Control flow: "if", "while", "for", subroutine calls with their parameter passing, "local",
// the debugging switch, and the script's own ends of the run ("stop") and of the task ("finish").
#include "format/format.h"
#include "script/arrays.h"
#include "script/executor.h"
#include "script/expressions.h"
#include "script/variables.h"
#include "solve/hooks.h"

namespace tulm::script {

using format::FormatItem;

namespace {

constexpr std::size_t idx(int32_t i) {
  return static_cast<std::size_t>(i);
}

const std::string kUndefinedText = " This text variable is not defined any more";

// Writes nothing while debugging is off, and also drops the line without a message when the format
// string does not parse.
void debugvalues(ScriptEnv& env, std::string_view format, std::string_view text,
                 std::initializer_list<int64_t> values) {
  if (env.script.debug == 0) return;
  std::vector<FormatItem> items{FormatItem::text(text)};
  for (int64_t v : values) items.push_back(FormatItem::integer(v));
  std::optional<format::Format> f = format::Format::parse(format);
  if (!f) return;
  for (const std::string& r : format::writeFormatted(*f, items).records) env.console.writeLog(r);
}

// The children come in pairs of condition and block. The first block whose condition is above zero
// runs and the rest are not even evaluated; zero and negative values both count as false. A last
// child without a partner ends the search.
void ifstatement(ScriptEnv& env, Node* node) {
  for (Node* cond = node->firstchild; cond != nullptr && cond->next != nullptr;
       cond = cond->next->next) {
    if (getvalue(env, cond) > 0) {
      mynode(env, cond->next);
      return;
    }
  }
}

// The condition is evaluated anew before each pass, so the body may run zero times, and nothing
// here limits the number of passes.
void whilestatement(ScriptEnv& env, Node* node) {
  Node* cond = node->firstchild;
  Node* body = cond->next;
  while (getvalue(env, cond) > 0) mynode(env, body);
}

// Two forms share this code: a list of values followed by the body, or start, increment and last
// value followed by the body. Either way the loop variable ends up as kUninitialised, so its last
// value cannot be used after the loop.
void forstatement(ScriptEnv& env, Node* node) {
  Node* var = node->firstchild;
  const int32_t v = var->nodeival;
  Node* second = var->next;
  if (second->nt1 == kindList) {
    Node* body = second->next;
    debugvalues(env, "(A,I8)", "  For loop, length of list =", {second->nodeival});
    for (Node* e = second->firstchild; e != nullptr; e = e->next) {
      // Each list element is evaluated just before its own pass, so the body can influence the
      // values of later elements.
      setvar(env, v, getvalue(env, e));
      mynode(env, body);
    }
  } else {
    // In the range form one node lies between start and increment and another between increment
    // and last value; both are stepped over.
    Node* incrnode = second->next->next;
    Node* lastnode = incrnode->next->next;
    Node* body = lastnode->next;
    // The three range values are read once, before the first pass, so changes made by the body do
    // not alter the number of passes.
    const int64_t a = getintvalue(env, second);
    const int64_t i = getintvalue(env, incrnode);
    const int64_t b = getintvalue(env, lastnode);
    // This test must stay ahead of the divisions by the increment below.
    if (i == 0) scriptre(env, node, "increment is zero in a \"for\" statement");
    debugvalues(env, "(A,3I8)", "  For loop: ", {a, i, b});
    int64_t count = 0;
    // From 1 in steps of 3 to 9 gives 8 / 3 + 1 = 3 passes (1, 4, 7). A range that runs against
    // the sign of its increment keeps count at 0.
    if (i > 0 && a <= b) count = (b - a) / i + 1;
    if (i < 0 && a >= b) count = (a - b) / (-i) + 1;
    // True means that the whole loop has already been carried out in one go; false means that no
    // pass has run, and the loop below does them all.
    if (runtermloop(env, node, body, v, a, i, count)) {
      setvar(env, v, kUninitialised);
      return;
    }
    for (int64_t k = 0; k < count; ++k) {
      // The value is computed from the pass number, so a body that assigns to the loop variable
      // does not disturb the next pass.
      setvar(env, v, static_cast<double>(a + k * i));
      mynode(env, body);
    }
  }
  setvar(env, v, kUninitialised);
}

// Numeric variables and array translations are shared by all call levels, so a call saves what it
// overwrites under its own level and puts it back afterwards. The level is raised before the
// parameters are copied in and lowered after everything is restored, because copylist and "local"
// take their level from it.
void callsubr(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  Executor& x = s.exec;
  Arrays& t = s.arrays;
  support::Console& con = env.console;
  Node* name = node->firstchild;
  Node* values = name->next;
  Node* actuals = values->next;
  Node* decl = s.subrs[idx(name->nodeival)].link;
  if (decl == nullptr) con.ifatal0("subr call nesting error");
  Node* dummyvars = decl->next;
  Node* dummyarrays = dummyvars->next;
  Node* body = dummyarrays->next;

  // Tested before the increment, so the level used as an index below is at most kCallLevels.
  if (x.callsubrlevel >= kCallLevels)
    con.fatali("* Depth of nested subr. calls exceeds maximum depth =", kCallLevels);
  const int32_t level = ++x.callsubrlevel;
  copylist(env, values, dummyvars, 0);

  const int32_t nd = dummyarrays->nodeival;
  const int32_t na = actuals->nodeival;
  x.dummyacount[idx(level)] = nd;
  if (na > nd) con.ifatal0("More actual than dummy array params");
  Node* dummy = dummyarrays->firstchild;
  Node* actual = actuals->firstchild;
  for (int32_t k = 1; k <= nd; ++k, dummy = dummy->next) {
    const int32_t d = dummy->arrref->code;
    x.dummyaparams[idx(level)][idx(k)] = d;
    // The translation in force is kept per dummy and level before it is replaced, so nested calls
    // that use the same dummy array unwind in turn.
    x.axlatesave[idx(d)][idx(level)] = {t.arrxlate[idx(d)], t.arrspectypxlate[idx(d)]};
    if (k <= na) {
      const ArrRef& ref = arrinfo(env, actual);
      t.arrxlate[idx(d)] = ref.code;
      t.arrspectypxlate[idx(d)] = ref.spectype;
      actual = actual->next;
    } else {
      // A dummy without an actual array is translated to itself; otherwise it would still point at
      // the array given by an outer call.
      t.arrxlate[idx(d)] = d;
      t.arrspectypxlate[idx(d)] = -2;
    }
  }

  x.localcount[idx(level)] = 0;
  execdebug(env, " Entering subroutine " + name->nodetext);
  mynode(env, body);
  execdebug(env, " Leaving the subroutine " + name->nodetext);
  if (x.callsubrlevel < 1) con.ifatal0("subr call nesting error");

  // Locals get their old values back before the results are copied out. In the other order, a
  // result returned to a caller's variable that the subroutine also declared local would be
  // overwritten here.
  for (int32_t k = 1; k <= x.localcount[idx(level)]; ++k) {
    const int32_t v = x.localind[idx(level)][idx(k)];
    s.variables.vars[v] = x.savevars[idx(level)][v];
    x.savevars[idx(level)][v] = kUninitialised;
  }
  execdebug(env, " Copying results back from subroutine");
  copylist(env, dummyvars, values, 1);
  for (int32_t k = 1; k <= x.dummyacount[idx(level)]; ++k) {
    const int32_t d = x.dummyaparams[idx(level)][idx(k)];
    t.arrxlate[idx(d)] = x.axlatesave[idx(d)][idx(level)][0];
    t.arrspectypxlate[idx(d)] = x.axlatesave[idx(d)][idx(level)][1];
  }
  --x.callsubrlevel;
}

// Saves each variable in the slots of the current call level, from which callsubr restores it once
// the body has ended.
void local(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  Executor& x = s.exec;
  const auto level = idx(x.callsubrlevel);
  for (Node* v = node->firstchild; v != nullptr; v = v->next) {
    if (++x.localcount[level] > kMaxLocals)
      env.console.fatal0("Too many simultaneous local variables");
    const int32_t n = v->nodeival;
    x.localind[level][idx(x.localcount[level])] = n;
    x.savevars[level][n] = s.variables.vars[n];
    s.variables.vars[n] = kUninitialised;
  }
}

[[noreturn]] void stop(ScriptEnv& env, Node* node) {
  support::Console& con = env.console;
  const std::string text = gettextvalue(env, node->firstchild, true);
  con.message0(" ***/ Command \"stop\" executed in script, with the following message:");
  con.message0(" ***|   " + std::string(support::rtrim(text)));
  con.message0(" ***\\ Run ends now (no more output).");
  con.stop(0);
}

// Unlike "stop", this returns to the script: it only sets the alarm flag, if there is one, and
// does nothing but report when the task is already ending.
void finish(ScriptEnv& env, Node* node) {
  support::Console& con = env.console;
  const std::string text = gettextvalue(env, node->firstchild, true);
  if (env.state.endtype != 0) {
    con.message0(" ***  Command \"finish\" ignored when about to end");
    return;
  }
  con.message0(" ***/ Command \"finish\" executed in script, with following message:");
  con.message0(" ***|    " + std::string(support::rtrim(text)));
  con.message0(" ***\\ Iteration will end for this task.");
  if (env.alarmstop != nullptr) *env.alarmstop = solve::kStopFinish;
}

}  // namespace

// Copies parameters pairwise, into the subroutine for direction 0 and back to the caller for 1.
// The lists must be equally long. Backward targets that are neither variables nor array elements
// simply receive nothing.
void copylist(ScriptEnv& env, Node* source, Node* target, int32_t direction) {
  Script& s = env.script;
  Executor& x = s.exec;
  support::Console& con = env.console;
  if (source->nodeival != target->nodeival) con.ifatal0("Mismatch of parameter lists");
  const int32_t level = x.callsubrlevel;
  // Text variables have separate storage for each level, so they need a source and a target level;
  // numeric ones share one set and rely on the saved values instead.
  const int32_t from = direction == 0 ? level - 1 : level;
  const int32_t to = direction == 0 ? level : level - 1;
  auto& vars = s.variables.vars;
  auto& save = x.savevars[idx(level)];
  Node* t = target->firstchild;
  for (Node* e = source->firstchild; e != nullptr && t != nullptr; e = e->next, t = t->next) {
    if (e->nt1 == kindTextVar || t->nt1 == kindTextVar) {
      if (e->nt1 == kindTextVar) execdebug(env, " List copy from text variable  " + e->nodetext);
      const std::string text = gettextvalue(env, e, false, from);
      if (t->nt1 == kindTextVar) {
        execdebug(env, " List copy to text variable  " + t->nodetext);
        s.variables.stringvars[idx(to)][idx(t->nodeival)] = text;
      } else if (t->nt1 == kindTextArray || t->nt1 == kindUndefArray) {
        ArrRef& ref = arrinfo(env, t);
        if (ref.spectype == typeScriptText) s.exec.scripttext[ref.vecindex] = text;
      }
      // The subroutine's text variable is overwritten with a notice, so that its old content does
      // not linger at that level.
      if (direction == 1)
        s.variables.stringvars[idx(from)][idx(e->nodeival)] = longtext(kUndefinedText);
      continue;
    }
    const double value =
        (e->nt1 == kindNumVar && t->nt1 == kindNumVar) ? vars[e->nodeival] : getvalue(env, e);
    if (direction == 0) {
      save[t->nodeival] = vars[t->nodeival];
    } else {
      // The value was read above, so the dummy can be restored before the target is set. This
      // order matters when both are the same variable: x = 2 passed to dummy x and changed to 5
      // goes back to 2 here, then becomes 5 below.
      vars[e->nodeival] = save[e->nodeival];
      save[e->nodeival] = kUninitialised;
    }
    if (s.debug != 0) {
      for (const std::string& r : format::formatRecords(
               "(A,F10.3)", {FormatItem::text(" List copy: value = "), FormatItem::real8(value)}))
        con.writeLog(r);
    }
    if (t->nt1 == kindNumVar) {
      execdebug(env, " List copy to variable " + t->nodetext);
      // Read-only variables, those below kFirstSettableVar, are passed over without a message.
      if (t->nodeival >= kFirstSettableVar) vars[t->nodeival] = value;
    } else if (t->nt1 == kindNumArray || t->nt1 == kindUndefArray) {
      execdebug(env, " List copy to element of array " + s.arrays.ident(t->arrref->code));
      ArrRef& ref = arrinfo(env, t);
      setarrvalue(env, ref, value);
    }
  }
}

void execcontrol(ScriptEnv& env, Node* node, int32_t code) {
  switch (code) {
    case cmdIf:
      ifstatement(env, node);
      return;
    case cmdWhile:
      whilestatement(env, node);
      return;
    case cmdFor:
      forstatement(env, node);
      return;
    case cmdCallsubr:
      callsubr(env, node);
      return;
    case cmdLocal:
      local(env, node);
      return;
    // A declaration met in the normal flow does nothing; its body is run by callsubr through the
    // link in the subroutine table.
    case cmdSubroutine:
      execdebug(env, " Bypassing subroutine declaration");
      return;
    // A word other than "on" or "off" leaves the switch as it is.
    case cmdDebug: {
      const std::string& word = node->firstchild->nodetext;
      if (word == "on") env.script.debug = 1;
      if (word == "off") env.script.debug = 0;
      return;
    }
    // No return is needed after this call: stop is declared [[noreturn]], so control cannot run on
    // into "finish".
    case cmdStop:
      stop(env, node);
    case cmdFinish:
      finish(env, node);
      return;
    case cmdSection:
    case cmdEnd:
      return;
    default:
      env.console.ifatali("bad command code when executing nodes", code);
  }
}

}  // namespace tulm::script
