// The equation-generating commands: "equ" and "seequ" open an equation record in the model
// table, "term" a term of it, "@" adds a factor element to the term and "multiterm" makes the
// term stand for several terms with consecutive factor indices. Terms that continue the previous
// term with every factor index shifted by one are pooled into one multiterm code. "antidip" sets
// the window widths of the anti-dip equations.
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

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

void equopen(ScriptEnv& env, Node* node) {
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

void equclose(ScriptEnv& env, Node* node) {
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

void seequopen(ScriptEnv& env, Node* node) {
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

void seequclose(ScriptEnv& env, Node* node) {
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

void writeterm(ScriptEnv& env, int32_t code) {
  EquationWriter& w = env.script.writer;
  setmodel(env, ++w.modeltermloc, code);
  ++w.termcount;
  w.termbuf1 = w.termbuf2;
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
      w.termbuf1 = w.termbuf2;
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
    w.termbuf1 = w.termbuf2;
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

void multiterm(ScriptEnv& env, Node* node) {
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

void antidip(ScriptEnv& env, Node* node) {
  model::RunState& r = env.state;
  Node* first = node->firstchild;
  const int32_t em = truncated(env, first);
  if (!r.dipwid1.contains(em)) env.console.fatal0("Bad EM value in anti-dip command");
  const int32_t w1 = truncated(env, first->next);
  const int32_t w2 = truncated(env, first->next->next);
  r.dipwid1[em] = w1;
  r.dipwid2[em] = w2;
}

}  // namespace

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
