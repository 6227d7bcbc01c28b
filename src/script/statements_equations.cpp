// The equation-generating commands: "equ" and "seequ" open an equation record in the model
// table, "term" a term of it, "@" adds a factor element to the term and "multiterm" makes the
// term stand for several terms with consecutive factor indices. Terms that continue the previous
// term with every factor index shifted by one are pooled into one multiterm code. "antidip" sets
// the window widths of the anti-dip equations.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "format/format.h"
#include "model/model_table.h"
#include "script/arrays.h"
#include "script/executor.h"
#include "script/expressions.h"
#include "script/parser.h"
#include "script/variables.h"

namespace tulm::script {

using format::FormatItem;

namespace {

// Largest multiplicity whose term size code s + 100 m + 50 still fits in a model word.
constexpr int32_t kMaxMultiplicity = (std::numeric_limits<int32_t>::max() - 54) / 100;

model::ModelTable& table(ScriptEnv& env) {
  if (env.model == nullptr) env.console.ifatal0("Setmodel: model vector not allocated");
  return *env.model;
}

void setmodel(ScriptEnv& env, int32_t i, int32_t v) {
  table(env).setmodel(env.console, i, v);
}

void debuglines(ScriptEnv& env, std::string_view format, std::initializer_list<FormatItem> items) {
  if (env.script.debug == 0) return;
  for (const std::string& r : format::formatRecords(format, items)) env.console.writeLog(r);
}

// Equation commands run only while the equations section (or a subroutine it calls) executes.
void sectioncheck(ScriptEnv& env) {
  const int32_t phase = env.script.phase;
  if (phase >= 120 && phase <= 130) return;
  support::Console& con = env.console;
  con.fasolerror0("*/ Equation generating commands can only be given");
  con.fasolerror0("*| in the second section of the script, or in subroutines that");
  con.fatal0("*\\ are called from the second section.");
}

// The size check made when an equation is closed.
void sizecheck(ScriptEnv& env, const Node* node) {
  const EquationWriter& w = env.script.writer;
  if (w.equbufloc + w.termcount > kEquBufSize - 1)
    scriptre(env, node, "equation size exceeds allowed limit ", kEquBufSize);
}

// Completes the record: the term count, then the factor indices after the term codes.
void writerecord(ScriptEnv& env) {
  EquationWriter& w = env.script.writer;
  setmodel(env, w.modelequori + 3, w.termcount);
  int32_t p = w.modeltermloc;
  for (int32_t k = 1; k <= w.equbufloc; ++k) setmodel(env, ++p, env.script.equbuf[k]);
  w.modelequori = p;
}

[[gnu::noinline]] void equopen(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  EquationWriter& w = s.writer;
  model::RunState& r = env.state;
  sectioncheck(env);
  w.termbuf1.fill(0);
  w.termbuf2.fill(0);
  w.equbufloc = 0;
  w.termcount = 0;
  w.multiterm2 = 0;
  w.modeltermloc = w.modelequori + 3;
  setmodel(env, w.modelequori + 1, static_cast<int32_t>(model::EquFlag::Data));
  w.currentequtype = 1;

  Node* element = node->firstchild;
  const int32_t index = arrinfo(env, element).vecindex;
  checkequarr(env, element, 0);
  setmodel(env, w.modelequori + 2, index);

  Node* child = element->next;
  while (child != nullptr && child->nt1 != kindBlock && child->beflag >= 0) {
    Node* value = child->next;
    const std::string_view key = child->nodetext;
    const double x = getvalue(env, value);
    if (key == "Data") {
      r.aa[index] = static_cast<float>(x);
    } else if (key == "C1") {
      r.stddevt[index] = static_cast<float>(x);
    } else if (key == "C2") {
      r.stddevu[index] = static_cast<float>(x);
    } else if (key == "C3") {
      r.stddevv[index] = static_cast<float>(x);
    } else if (key == "errmod") {
      r.errormodels[index] = testintvalue(env.console, x);
    }
    if (s.debug != 0) {
      // The keyword is a blank-padded word: a short one shows its trailing blanks.
      std::string shown(key.substr(0, 3));
      shown.resize(3, ' ');
      debuglines(env, "(A,I7,2X,A3,F10.4)",
                 {FormatItem::text(" Equparams: "), FormatItem::integer(index),
                  FormatItem::text(shown), FormatItem::real8(x)});
    }
    child = value->next;
  }
  s.variables.vars[svEqucnt] += 1.0;
  if (child != nullptr) mynode(env, child);
}

[[gnu::noinline]] void equclose(ScriptEnv& env, Node* node) {
  EquationWriter& w = env.script.writer;
  sectioncheck(env);
  sizecheck(env, node);
  // An equation without terms writes nothing: its flag and index words are overwritten by the
  // next record.
  if (w.termcount > 0) writerecord(env);
  w.termbuf1.fill(0);
  w.multiterm2 = 0;
  if (env.script.debug != 0)
    debuglines(env, "(A,2I8)",
               {FormatItem::text("  equ!: termcount,modelsize "), FormatItem::integer(w.termcount),
                FormatItem::integer(w.modelequori)});
}

// The SE kinds: the flag written for a codeword, and whether a parameter follows it.
struct SeKind {
  std::string_view word;
  model::EquFlag flag;
  bool parameter;
};
constexpr SeKind kSeKinds[] = {
    {"normal", model::EquFlag::Normal, false},   {"exp", model::EquFlag::Exp, false},
    {"inv", model::EquFlag::Inv, false},         {"ipower", model::EquFlag::Ipower, true},
    {"rpower", model::EquFlag::Rpower, true},    {"abs", model::EquFlag::Abs, false},
    {"knee", model::EquFlag::Knee, true},        {"limited", model::EquFlag::Limited, true},
    {"sqrt", model::EquFlag::Sqrt, false},       {"psquare", model::EquFlag::Psquare, false},
    {"nsquare", model::EquFlag::Nsquare, false},
};

[[gnu::noinline]] void seequopen(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  EquationWriter& w = s.writer;
  support::Console& con = env.console;
  sectioncheck(env);
  double p = 0.0;
  Node* child = node->firstchild;
  const std::string_view word = support::rtrim(child->nodetext);
  const SeKind* kind = nullptr;
  for (const SeKind& k : kSeKinds)
    if (k.word == word) kind = &k;
  if (kind == nullptr) {
    std::string shown(word);
    shown.resize(kNodeTextLength, ' ');
    con.fatal0("* Bad codeword in command \"seequ\":  " + shown);
  }
  child = child->next;
  if (kind->parameter) {
    p = getvalue(env, child);
    if (kind->flag == model::EquFlag::Knee && !(p > 0.0 && p < 1.0))
      con.fatalr8("Invalid value for knee shape left-end slope parameter:", p);
    child = child->next;
  }
  const auto flag = static_cast<int32_t>(kind->flag);
  w.equbufloc = 0;
  w.termcount = 0;
  w.modeltermloc = w.modelequori + 3;
  setmodel(env, w.modelequori + 1, flag);
  w.currentequtype = flag;

  const int32_t index = arrinfo(env, child).vecindex;
  checkequarr(env, child, 3);
  setmodel(env, w.modelequori + 2, index);
  env.state.separam[index] = p;
  if (child->next != nullptr) mynode(env, child->next);
}

[[gnu::noinline]] void seequclose(ScriptEnv& env, Node* node) {
  EquationWriter& w = env.script.writer;
  sectioncheck(env);
  sizecheck(env, node);
  if (w.termcount == 0 && w.currentequtype == static_cast<int32_t>(model::EquFlag::Normal)) {
    // A plain SE equation without terms leaves the obsolete flag 6 with its index word only,
    // which the model build rejects.
    setmodel(env, w.modelequori + 1, static_cast<int32_t>(model::EquFlag::Obsolete6));
    w.modelequori += 2;
  } else {
    writerecord(env);
  }
  debuglines(env, "(A,2I8)",
             {FormatItem::text("  seequ!: termcount,modelsize "), FormatItem::integer(w.termcount),
              FormatItem::integer(w.modelequori)});
}

void termopen(ScriptEnv& env, Node* node) {
  EquationWriter& w = env.script.writer;
  w.multiterm1 = 0;
  w.tsiz = 0;
  w.modeltermori = w.equbufloc;
  Node* word = node->firstchild;
  w.negterm = std::string_view(word->nodetext) == "neg" ? 1 : 0;
  if (word->next != nullptr) mynode(env, word->next);
}

// The current term continues the previous one: same signed size, every factor index one higher.
bool shifted(const EquationWriter& w) {
  if (w.termbuf1[0] != w.termbuf2[0] || w.tsiz > model::kMaxTermSize) return false;
  for (int32_t k = 1; k <= w.tsiz; ++k) {
    const auto u = static_cast<std::size_t>(k);
    if (static_cast<int64_t>(w.termbuf2[u]) != static_cast<int64_t>(w.termbuf1[u]) + 1)
      return false;
  }
  return true;
}

// The current term becomes the previous one. Only a term of at most four factors can start or
// continue a pool, so only such a term's signed size and factor indices are ever compared with
// the next term; they are copied one word at a time, each read from where it was just stored
// (a block copy of the buffer costs more here than the rest of the term's work). A longer term
// is kept whole.
void keepterm(EquationWriter& w) {
  auto& a = w.termbuf1;
  const auto& b = w.termbuf2;
  const int32_t size = w.negterm == 1 ? -w.tsiz : w.tsiz;  // b[0], from its sources
  switch (w.tsiz) {
    case 4:
      a[4] = b[4];
      [[fallthrough]];
    case 3:
      a[3] = b[3];
      [[fallthrough]];
    case 2:
      a[2] = b[2];
      [[fallthrough]];
    case 1:
      a[1] = b[1];
      a[0] = size;
      return;
    default:
      a = b;
  }
}

void writeterm(ScriptEnv& env, int32_t code) {
  EquationWriter& w = env.script.writer;
  setmodel(env, ++w.modeltermloc, code);
  ++w.termcount;
  keepterm(w);
}

void termclose(ScriptEnv& env, Node* node) {
  EquationWriter& w = env.script.writer;
  support::Console& con = env.console;
  const int32_t size = w.negterm == 1 ? -w.tsiz : w.tsiz;
  if (w.tsiz == 0) {
    w.equbufloc = w.modeltermori;
    scriptre(env, node, "empty term generated");
  }
  w.termbuf2[0] = size;

  if (w.multiterm1 > 0) {
    if (w.tsiz > 4) con.fatal0("* Multiple terms are only possible if term size is 4 or less");
    if (w.multiterm1 > kMaxMultiplicity)
      scriptre(env, node, "multiterm multiplicity exceeds allowed limit ", kMaxMultiplicity);
    const int32_t code = size + 100 * w.multiterm1 + 50;
    w.multiterm1 = 0;
    writeterm(env, code);
    // The next term is compared with the first term of this multiterm, which it could only
    // duplicate: no pool is started on an explicit multiterm.
    w.termbuf1[0] = 0;
    return;
  }

  if (w.multiterm2 > 0) {
    if (shifted(w) && w.multiterm2 < kMaxMultiplicity) {
      ++w.multiterm2;
      w.equbufloc = w.modeltermori;
      setmodel(env, w.modeltermloc, size + 100 * w.multiterm2 + 50);
      keepterm(w);
      return;
    }
    w.multiterm2 = 0;
    writeterm(env, size);
    return;
  }

  if (w.currentequtype == 1 && w.tsiz <= 4 && shifted(w)) {
    w.multiterm2 = 2;
    w.equbufloc = w.modeltermori;
    setmodel(env, w.modeltermloc, size + 250);
    keepterm(w);
    return;
  }
  writeterm(env, size);
}

void at(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  EquationWriter& w = s.writer;
  support::Console& con = env.console;
  const ArrRef& ref = arrinfo(env, node->firstchild);
  switch (ref.spectype) {
    case typeConstFact:
    case typeFreeFact:
    case typeSeFact:
      break;
    default:
      con.fasolerrori("*/ Bad array type used in the equation, code=", ref.spectype);
      con.fatal0("*\\ Use (free/SE/constant) factor, without dot notation");
  }
  const int32_t f = ref.vecindex;
  ++w.tsiz;
  if (f < 0 && w.tsiz > 1)
    scriptre(env, node, "Constant factor element is not the first in a product");
  if (w.equbufloc == kEquBufSize)
    scriptre(env, node, "equation size exceeds allowed limit ", kEquBufSize);
  s.equbuf[++w.equbufloc] = f;
  // A term longer than the buffer keeps its indices in the equation; the model build rejects it.
  if (w.tsiz <= model::kMaxTermSize) w.termbuf2[static_cast<std::size_t>(w.tsiz)] = f;
}

[[gnu::noinline]] void multiterm(ScriptEnv& env, Node* node) {
  EquationWriter& w = env.script.writer;
  support::Console& con = env.console;
  if (w.currentequtype != 1) {
    con.fasolerror0("*/ Command \"multiterm\" is only used with ordinary main and aux equations,");
    con.fatali("*\\ not e.g. with subexpression definitions. Equation code is now",
               w.currentequtype);
  }
  if (w.multiterm1 > 0) con.fatal0("* Command \"multiterm\" cannot be used twice for one term");
  if (w.multiterm2 > 0) {
    con.fasolerror0("*/ Command \"multiterm\" cannot be used while the automatic");
    con.fasolerror0("*| pooling of consequtive terms is active. Modify your script");
    con.fatal0("*\\ so that repeated term commands replace all multiterm commands");
  }
  w.multiterm1 = getintvalue(env, node->firstchild);
}

// A value truncated toward zero; beyond the integer range the run ends.
int32_t truncated(ScriptEnv& env, Node* node) {
  const double x = std::trunc(getvalue(env, node));
  if (!(x >= -kIntLimit && x <= kIntLimit))
    env.console.fatalr8("Value used as integer exceeds allowed range:", x);
  return static_cast<int32_t>(x);
}

[[gnu::noinline]] void antidip(ScriptEnv& env, Node* node) {
  model::RunState& r = env.state;
  Node* first = node->firstchild;
  const int32_t em = truncated(env, first);
  if (!r.dipwid1.contains(em)) env.console.fatal0("Bad EM value in anti-dip command");
  const int32_t w1 = truncated(env, first->next);
  const int32_t w2 = truncated(env, first->next->next);
  r.dipwid1[em] = w1;
  r.dipwid2[em] = w2;
}

// The plan of a "for" loop's body, when that body is terms of "@" references and nothing else:
// each "term" statement's block holds "@" statements up to its "term!", and the "for!" ends the
// loop's block.
bool planterm(Node* open, TermLoopPlan& plan) {
  if (open->nt1 != kindStatement || open->nt2 != cmdTerm || open->beflag < 0) return false;
  const Node* word = open->firstchild;
  if (word == nullptr || word->next == nullptr) return false;
  const Node* block = word->next;
  if (block->nt1 != kindBlock || block->beflag < 0) return false;
  TermLoopPlan::Term term;
  term.negterm = std::string_view(word->nodetext) == "neg" ? 1 : 0;
  term.first = static_cast<int32_t>(plan.refs.size());
  for (Node* c = block->firstchild; c != nullptr; c = c->next) {
    if (c->nt1 != kindStatement) return false;
    if (c->nt2 == cmdTerm && c->beflag < 0 && c->next == nullptr) {
      term.close = c;
      break;
    }
    if (c->nt2 != cmdAt || c->beflag < 0 || c->firstchild == nullptr ||
        c->firstchild->arrref == nullptr)
      return false;
    plan.refs.push_back(c);
  }
  term.count = static_cast<int32_t>(plan.refs.size()) - term.first;
  if (term.close == nullptr || term.count == 0) return false;
  plan.terms.push_back(term);
  return true;
}

int32_t planloop(Script& s, Node* body) {
  if (body == nullptr || body->nt1 != kindBlock || body->beflag < 0) return -1;
  TermLoopPlan plan;
  for (Node* c = body->firstchild; c != nullptr; c = c->next) {
    if (c->nt1 == kindStatement && c->nt2 == cmdFor && c->beflag < 0 && c->next == nullptr) {
      plan.close = c;
      break;
    }
    if (!planterm(c, plan)) return -1;
  }
  if (plan.close == nullptr || plan.terms.empty()) return -1;
  plan.position.resize(plan.refs.size());
  plan.step.resize(plan.refs.size());
  plan.resolved.resize(plan.refs.size());
  s.termloops.push_back(std::move(plan));
  return static_cast<int32_t>(s.termloops.size());
}

// How much a storage position changes when variable v grows by one in the reference's indices
// (the position as quickarrinfo computes it); uses tells whether v is one of them.
int64_t positionstep(const Arrays& t, const Node* array, int32_t v, bool& uses) {
  const auto& m = t.arr2[static_cast<std::size_t>(array->arrref->code)];
  const int64_t multiplier[5] = {m[2], 1, m[4], m[5], m[6]};
  int64_t step = 0;
  int k = 0;
  uses = false;
  for (const Node* e = array->firstchild->next; e != nullptr && k < 5; e = e->next, ++k) {
    if (e->nt1 == kindNumVar && e->nodeival == v) {
      step += multiplier[k];
      uses = true;
    }
  }
  return step;
}

// A resolved reference that "@" takes without a message: a factor element, and a constant one
// only as the first of its product.
bool factorelement(const QuickRef& ref, bool later) {
  switch (ref.spectype) {
    case typeConstFact:
    case typeFreeFact:
    case typeSeFact:
      return !(later && ref.vecindex < 0);
    default:
      return false;
  }
}

// One iteration of a planned loop: each term's references into the equation buffer, then the
// term closed, as "term", "@" and "term!" do.
void runiteration(ScriptEnv& env, const TermLoopPlan& plan, int64_t k) {
  Script& s = env.script;
  EquationWriter& w = s.writer;
  for (const TermLoopPlan::Term& term : plan.terms) {
    w.multiterm1 = 0;
    w.tsiz = 0;
    w.modeltermori = w.equbufloc;
    w.negterm = term.negterm;
    for (int32_t j = term.first; j < term.first + term.count; ++j) {
      const auto u = static_cast<std::size_t>(j);
      const auto f = static_cast<int32_t>(plan.position[u] + k * plan.step[u]);
      ++w.tsiz;
      s.equbuf[++w.equbufloc] = f;
      if (w.tsiz <= model::kMaxTermSize) w.termbuf2[static_cast<std::size_t>(w.tsiz)] = f;
    }
    env.console.terminalcode = term.close->nodeline;
    termclose(env, term.close);
  }
}

// Whether a term of n factors that continues the previous term (shifted by one) goes into a
// pool: the pool being formed, or a new one in an ordinary equation (termclose).
bool pools(const EquationWriter& w, int32_t n) {
  return w.multiterm2 > 0 || (w.currentequtype == 1 && n <= 4);
}

// Iterations k .. count-1 (k >= 1) of a loop of one term whose references all move one element
// on in each iteration, when such a term pools: each continues the pool the term before it
// began or continued, so together they only raise the pool's multiplicity; the writer is left as
// the last of them leaves it.
void runpooled(ScriptEnv& env, const TermLoopPlan& plan, int64_t k, int64_t count) {
  Script& s = env.script;
  EquationWriter& w = s.writer;
  const TermLoopPlan::Term& term = plan.terms[0];
  w.multiterm1 = 0;
  w.modeltermori = w.equbufloc;
  w.negterm = term.negterm;
  w.tsiz = term.count;
  for (int32_t j = 0; j < term.count; ++j) {
    const auto u = static_cast<std::size_t>(term.first + j);
    const auto f = static_cast<int32_t>(plan.position[u] + (count - 1) * plan.step[u]);
    s.equbuf[w.equbufloc + 1 + j] = f;
    w.termbuf2[static_cast<std::size_t>(j + 1)] = f;
  }
  const int32_t size = w.negterm == 1 ? -w.tsiz : w.tsiz;
  w.termbuf2[0] = size;
  // A pool begun by iteration k counts the term before it too.
  w.multiterm2 = std::max(w.multiterm2, 1) + static_cast<int32_t>(count - k);
  env.console.terminalcode = term.close->nodeline;
  setmodel(env, w.modeltermloc, size + 100 * w.multiterm2 + 50);
  keepterm(w);
}

}  // namespace

bool runtermloop(ScriptEnv& env, Node* fornode, Node* body, int32_t v, int64_t first, int64_t step,
                 int64_t count) {
  // A loop whose variable is read-only, or that a watch follows, runs statement by statement.
  if (env.watch != nullptr || count < 1 || v < kFirstSettableVar) return false;
  Script& s = env.script;
  if (fornode->plan == 0) fornode->plan = planloop(s, body);
  if (fornode->plan < 0) return false;
  TermLoopPlan& plan = s.termloops[static_cast<std::size_t>(fornode->plan - 1)];
  EquationWriter& w = s.writer;
  const Arrays& t = s.arrays;
  auto& vars = s.variables.vars;
  const int64_t refs = static_cast<int64_t>(plan.refs.size());
  // No "@" of the loop can meet a full equation buffer.
  if (w.equbufloc + count * refs > kEquBufSize) return false;

  // Every reference resolves the quick way in the last iteration and in the first; then in
  // every one between, since its indices and its position move in one direction with the loop
  // variable. Each is resolved apart for the last iteration, and takes that resolution (as the
  // last iteration leaves it) once all of them have passed.
  const int64_t last = first + (count - 1) * step;
  const bool indexable = std::min(first, last) >= 1 && std::max(first, last) <= kIntLimit;
  bool unit = plan.terms.size() == 1 && plan.terms[0].count <= model::kMaxTermSize;
  const double saved = vars[v];
  vars[v] = static_cast<double>(last);
  for (const TermLoopPlan::Term& term : plan.terms) {
    for (int32_t j = term.first; j < term.first + term.count; ++j) {
      const auto u = static_cast<std::size_t>(j);
      Node* array = plan.refs[u]->firstchild;
      QuickRef& ref = plan.resolved[u];
      if (!quickposition(env, array, *array->arrref, ref) || !factorelement(ref, j > term.first)) {
        vars[v] = saved;
        return false;
      }
      bool uses = false;
      plan.step[u] = step * positionstep(t, array, v, uses);
      plan.position[u] = ref.vecindex - (count - 1) * plan.step[u];
      const auto a = static_cast<std::size_t>(array->arrref->code);
      if ((uses && !indexable) || plan.position[u] <= t.arrsorigs[a] ||
          plan.position[u] > t.arrslastlocs[a]) {
        vars[v] = saved;
        return false;
      }
      unit = unit && plan.step[u] == 1;
    }
  }
  for (std::size_t u = 0; u < plan.refs.size(); ++u)
    quickstore(env, plan.resolved[u], *plan.refs[u]->firstchild->arrref);

  // The statements of each iteration, as mynode would run them.
  for (int64_t k = 0; k < count; ++k) {
    if (unit && k >= 1 && pools(w, plan.terms[0].count) &&
        std::max(w.multiterm2, 1) + (count - k) <= kMaxMultiplicity) {
      runpooled(env, plan, k, count);
      break;
    }
    vars[v] = static_cast<double>(first + k * step);
    runiteration(env, plan, k);
  }
  vars[v] = static_cast<double>(last);
  ++plan.runs;
  env.console.terminalcode = plan.close->nodeline;
  s.exec.currcommcod = cmdFor;
  return true;
}

void execat(ScriptEnv& env, Node* node) {
  at(env, node);
}

void execterm(ScriptEnv& env, Node* node) {
  if (node->beflag < 0)
    termclose(env, node);
  else
    termopen(env, node);
}

// The commands run once per equation or more rarely are kept out of line, so that those run once
// per term and factor ("term" and "@") save and restore little.
void execequation(ScriptEnv& env, Node* node, int32_t code) {
  const bool closing = node->beflag < 0;
  switch (code) {
    case cmdAt:
      at(env, node);
      return;
    case cmdTerm:
      if (closing)
        termclose(env, node);
      else
        termopen(env, node);
      return;
    case cmdEqu:
      if (closing)
        equclose(env, node);
      else
        equopen(env, node);
      return;
    case cmdXequ:
      env.console.ifatal0("Spurious command code = xequcommcod");
    case cmdSeequ:
      if (closing)
        seequclose(env, node);
      else
        seequopen(env, node);
      return;
    case cmdMultiterm:
      multiterm(env, node);
      return;
    case cmdAntidip:
      antidip(env, node);
      return;
    default:
      env.console.ifatali("bad command code when executing nodes", code);
  }
}

}  // namespace tulm::script
