/*
 * Runs a compiled script by walking its node tree. mynode takes a node and, for a block, goes
 * through its children in list order; statement nodes go on to statement, which executes
 * assignments here and passes the other commands to the procedure of their family. Operands come
 * from getvalue and gettextvalue, and results go into the variable tables, the script text array
 * or, for numeric blocks, through the shared block buffer. Text variables are stored under the
 * current subroutine call level, so that level must be right before a statement runs.
 */
#include "script/executor.h"

#include "format/format.h"
#include "script/arrays.h"
#include "script/expressions.h"
#include "script/variables.h"

namespace tulm::script {

using format::FormatItem;
using support::rtrim;

namespace {

// The text after the last non-blank character is dropped, then text is appended, cut to 75.
void appendtext(std::string& result, std::string_view text) {
  // Texts carry blank padding, so without this trim an appended piece would land past the cut and
  // be lost. Blanks ending one item also vanish when another follows: "ab " and then "c" give
  // "abc".
  result.resize(rtrim(result).size());
  result += text;
  result = longtext(result);
}

// Tells the items that stand alone in a text assignment from the numeric ones, which
// dostringassign reads as a pair of value and format.
bool istextitem(const Node* item) {
  switch (item->nt1) {
    case kindTextConst:
    case kindTextVar:
    case kindTextFunc:
    case kindTextArray:
    case kindUndefArray:
      return true;
    default:
      return false;
  }
}

// The whole text is built before the store, so the right side may use the variable being assigned.
[[gnu::noinline]] void textassign(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  execdebug(env, " Text variable assignment");
  const std::string text = dostringassign(env, node->firstchild);
  s.variables.stringvars[static_cast<std::size_t>(s.exec.callsubrlevel)]
                        [static_cast<std::size_t>(node->nodeival)] = text;
}

// Text targets are stored element by element through nextvectorindex. Numeric targets of more than
// one element are gathered in the block buffer first and then written by one setarrvalue call.
[[gnu::noinline]] void arrassign(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  support::Console& con = env.console;
  Node* target = node->firstchild;
  Node* right = target->next;
  ArrRef& ref = arrinfo(env, target);
  const int32_t n = ref.elemcount;
  auto& texts = s.exec.scripttext;

  if (ref.spectype == typeScriptText) {
    execdebug(env, " Text array assignment");
    bool tlast = false;
    bool slast = false;
    // Block to block: the walk ends as soon as either side reaches its last element, so 3 source
    // texts put into a block of 5 change the first 3 and leave the other 2 as they were.
    if (right->nt1 == kindTextArray && right->nt2 > 0) {
      if (target->nt2 <= 0) con.fatal0("Array block cannot be copied to a text array element");
      ArrRef& source = arrinfo(env, right);
      do {
        const int32_t tp = nextvectorindex(env, ref, tlast);
        const int32_t sp = nextvectorindex(env, source, slast);
        texts[tp] = texts[sp];
      } while (!tlast && !slast);
      return;
    }
    // Evaluated once, so all the target elements receive the same text.
    const std::string text = dostringassign(env, right);
    do texts[nextvectorindex(env, ref, tlast)] = text;
    while (!tlast);
    return;
  }

  // One value needs no buffer. A list is kept out because its entries hang below the list node and
  // are read one by one further down.
  if (n == 1 && right->nt1 != kindList) {
    setarrvalue(env, ref, getvalue(env, right));
    return;
  }
  checkbuffersize(s, ref.spectype, n);
  // The block buffer is used from index 1, so buffer[0] here is its element 1.
  double* buffer = &s.blockbuffer[1];
  if (right->nt1 == kindNumArray && right->nt2 > 0) {
    ArrRef& source = arrinfo(env, right);
    if (source.elemcount != n) con.fatal0("* Block sizes differ in numerical block copy operation");
    getarrvalue(env, source, buffer);
  } else if (right->nt1 == kindList) {
    // Unlike a block, a list may be longer than the target: with n = 3 and 5 entries, the first 3
    // are used and the rest are not evaluated.
    if (right->nodeival < n) con.fatal0("* List length too small when copying list to block");
    Node* e = right->firstchild;
    for (int32_t k = 0; k < n; ++k, e = e->next) buffer[k] = getvalue(env, e);
  } else {
    // The right side is evaluated anew for each element, so a function whose value changes between
    // calls can fill the block with different numbers.
    for (int32_t k = 0; k < n; ++k) buffer[k] = getvalue(env, right);
  }
  setarrvalue(env, ref, buffer);
}

// Sets the variable to 1, 0 or -1 as the first text sorts after, equal to or before the second, by
// character codes: "b" against "a" gives 1.
void stringcomp(ScriptEnv& env, Node* node) {
  Node* var = node->firstchild;
  const std::string a = gettextvalue(env, var->next);
  const std::string b = gettextvalue(env, var->next->next);
  setvar(env, var->nodeival, a > b ? 1.0 : (a < b ? -1.0 : 0.0));
}

// The children are, in order, the target, the first text with its start and end, and the second
// text with its start and end.
void concat(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  support::Console& con = env.console;
  Node* target = node->firstchild;
  int32_t position = 0;
  if (target->nt1 != kindTextVar) {
    ArrRef& ref = arrinfo(env, target);
    if (ref.spectype != typeScriptText)
      con.fatali("* Concatenation into non-text array whose code =", ref.spectype);
    position = ref.vecindex;
  }
  Node* p = target->next;
  const int32_t limit = static_cast<int32_t>(kLongTextLength);
  const std::string t1 = gettextvalue(env, p);
  int32_t a1 = std::max(getintvalue(env, p->next), 1);
  int32_t b1 = getintvalue(env, p->next->next);
  // An end below 1 counts from the last non-blank character of the first text: with 10 characters,
  // 0 gives 10 and -2 gives 12, which keeps two blanks as a separator.
  if (b1 < 1) b1 = static_cast<int32_t>(rtrim(t1).size()) - b1;
  b1 = std::min(b1, limit);
  p = p->next->next->next;
  const std::string t2 = gettextvalue(env, p);
  const int32_t a2 = std::max(getintvalue(env, p->next), 1);
  // The second text has no such rule for its end: 0 stays 0 and, being below the start, adds
  // nothing.
  const int32_t b2 = std::min(getintvalue(env, p->next->next), limit);
  std::string result;
  // Positions are 1-based and inclusive: a = 3 and b = 5 take three characters from offset 2. A
  // start beyond the end gives an empty piece.
  auto piece = [&](const std::string& t, int32_t a, int32_t b) {
    if (a <= b)
      result += t.substr(static_cast<std::size_t>(a - 1), static_cast<std::size_t>(b - a + 1));
  };
  piece(t1, a1, b1);
  piece(t2, a2, b2);
  result = longtext(result);
  if (target->nt1 == kindTextVar)
    s.variables.stringvars[static_cast<std::size_t>(s.exec.callsubrlevel)]
                          [static_cast<std::size_t>(target->nodeival)] = result;
  else
    s.exec.scripttext[position] = result;
  // The logged positions are those after adjustment, not the ones written in the script.
  if (s.debug != 0) {
    for (const std::string& r :
         format::formatRecords("(A,4I4)", {FormatItem::text(" Concatenation:"),
                                           FormatItem::integer(a1), FormatItem::integer(b1),
                                           FormatItem::integer(a2), FormatItem::integer(b2)}))
      con.writeLog(r);
    for (const std::string* t : std::initializer_list<const std::string*>{&t1, &t2, &result}) {
      std::string line(1, ' ');
      line += rtrim(*t);
      con.writeLog(line);
    }
  }
}

// The assignments and the other families are kept out of line: the equation commands, run once
// per term and factor, pass through here with little to save and restore.
void statement(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  support::Console& con = env.console;
  const int32_t code = node->nt2;
  // Line and command code are recorded before any dispatch, so they already describe this
  // statement when one of the fatal calls below is reached.
  con.terminalcode = node->nodeline;
  s.exec.currcommcod = code;
  // "@" and "term", run once per factor and term of the model, go straight to their execution
  // (the road below would take them there).
  if (code == cmdAt) {
    execat(env, node);
    return;
  }
  // Both the opening and the closing node of "term" leave here, ahead of the beflag test; execterm
  // has to tell them apart.
  if (code == cmdTerm) {
    execterm(env, node);
    return;
  }
  // Assignments are exempt from the family check because the switch below executes them itself.
  const bool assignment = code == cmdTextAssign || code == cmdNumAssign || code == cmdArrass;
  const CommandFamily family = s.comms.family(code);
  if (!assignment && family == CommandFamily::none)
    con.ifatali("bad command code when executing nodes", code);
  if (node->beflag < 0) {
    // The closing node of a block statement; those of the equation commands complete their
    // records.
    if (code == cmdEqu || code == cmdSeequ || code == cmdTerm) {
      execequation(env, node, code);
      return;
    }
    // Other closing nodes have no work left and at most write a debugging line.
    if (code == cmdEnd) execdebug(env, "  Finished execution of this section");
    if (code == cmdSection) execdebug(env, "  Finished execution of this section of script");
    return;
  }
  switch (code) {
    case cmdTextAssign:
      textassign(env, node);
      return;
    case cmdNumAssign:
      setvar(env, node->nodeival, getvalue(env, node->firstchild));
      return;
    case cmdArrass:
      arrassign(env, node);
      return;
    default:
      // The equation commands run once per term and factor of the model: called directly.
      if (family == CommandFamily::equations)
        execequation(env, node, code);
      else
        familyprocedures(family).execute(env, node, code);
  }
}

}  // namespace

// The declarations and the text commands. "variables" did its work when it was compiled;
// "defarr" gives an array its storage and "dummyarr" marks a dummy array, both while the
// definitions run.
void execvariables(ScriptEnv& env, Node* node, int32_t code) {
  switch (code) {
    case cmdVariables:
      return;
    case cmdDefarr:
      execdefarr(env, node);
      return;
    case cmdDummyarr:
      execdummyarr(env, node);
      return;
    case cmdConcat:
      concat(env, node);
      return;
    case cmdStringcomp:
      stringcomp(env, node);
      return;
    default:
      env.console.ifatali("bad command code when executing nodes", code);
  }
}

void execdebug(ScriptEnv& env, std::string_view text) {
  if (env.script.debug != 0) env.console.writeLog(text);
}

// Text items are appended as they are; a numeric item takes the next node as its format. The items
// "n=" and 2.6 with an I4 format give "n=   3", since leading blanks of a field are kept.
std::string dostringassign(ScriptEnv& env, Node* first) {
  support::Console& con = env.console;
  // Starting from blanks makes an empty item list yield a blank text of full length.
  std::string result(kLongTextLength, ' ');
  for (Node* item = first; item != nullptr; item = item->next) {
    if (istextitem(item)) {
      appendtext(result, gettextvalue(env, item));
      continue;
    }
    switch (item->nt1) {
      case kindNumLiteral:
      case kindNumVar:
      case kindNumFunc:
      case kindGroup:
      case kindNumArray:
        break;
      default:
        con.ifatali("bad node type in array assignment", item->nt1);
    }
    const double x = getvalue(env, item);
    // Steps onto the format node; the loop's own advance then moves past the pair.
    item = item->next;
    if (item == nullptr) con.ifatali("bad node type in array assignment", 0);
    const std::string format = gettextvalue(env, item);
    std::optional<std::string> field;
    if (isintformat(format)) {
      // Written as a negated range test so that NaN, which fails every comparison, is rejected too
      // before the rounding.
      if (!(x >= -kIntLimit && x <= kIntLimit))
        con.fatalr8("Value used as integer exceeds allowed range:", x);
      field = writetext(format, FormatItem::integer(nearestint(x)));
    } else {
      field = writetext(format, FormatItem::real8(x));
    }
    if (!field) {
      con.fasolerrorr8("*/ Error when trying to convert to text the value", x);
      con.fatal0("*\\ using the format   " + std::string(rtrim(format)));
    }
    appendtext(result, *field);
  }
  return result;
}

// The watch callback sees a node before anything is executed. Statements and function calls are
// dispatched ahead of the beflag test, because closing nodes of statements can still have work to
// do.
void mynode(ScriptEnv& env, Node* node) {
  if (env.watch != nullptr) env.watch(env, *node);
  switch (node->nt1) {
    case kindStatement:
      statement(env, node);
      return;
    case kindNumFunc:
    case kindTextFunc:
      execfunction(env, node);
      return;
    default:
      break;
  }
  // For the remaining kinds a closing node only marks the end of its group.
  if (node->beflag < 0) return;
  switch (node->nt1) {
    case kindBlock:
      // A statement of the block straight to its execution, as mynode would take it.
      for (Node* c = node->firstchild; c != nullptr; c = c->next) {
        // The short cut bypasses mynode and with it the watch callback, so it is taken only when
        // no watch is set.
        if (c->nt1 == kindStatement && env.watch == nullptr)
          statement(env, c);
        else
          mynode(env, c);
      }
      return;
    // An else node met in sequence runs nothing, and its contents are not entered from here.
    case kindElse:
      return;
    case kindGroup:
      evalgroup(env, node);
      return;
    case kindNumArray:
    case kindTextArray:
    case kindUndefArray:
      getvalue(env, node);
      return;
    default:
      env.console.ifatali("trying to execute node with nt1=", node->nt1);
  }
}

// The lines form one report and must come in this order; the last call ends the run, so callers
// need no path for a return.
void scriptre(ScriptEnv& env, const Node* node, std::string_view message) {
  support::Console& con = env.console;
  con.fasolerror0("*/ When executing the TULM script text,");
  con.fasolerrorr8("*| on script line number", node->nodeline);
  con.fasolerror0("*| the following fatal problem occurred:");
  con.fasolerror0("*| " + std::string(rtrim(message)));
  con.fatal0("*\\ Run is ended because of that error");
}

// Same report, with the offending value printed after the message.
void scriptre(ScriptEnv& env, const Node* node, std::string_view message, int32_t value) {
  support::Console& con = env.console;
  con.fasolerror0("*/ When executing the TULM script text,");
  con.fasolerrorr8("*| on script line number", node->nodeline);
  con.fasolerror0("*| the following fatal problem occurred:");
  con.fasolerrori("*| " + std::string(rtrim(message)), value);
  con.fatal0("*\\ Run is ended because of that error");
}

}  // namespace tulm::script
