/*
 * Computes the value of a node, recursing through nested groups, array references and function
 * calls. getvalue and gettextvalue choose by node kind, and getintvalue adds the conversion to an
 * integer. evalgroup works out an expression from left to right on an operand stack shared by all
 * groups in progress, with reduce deciding by operator level when apply may combine two operands.
 * Each group must therefore leave the stack at the height it found. Results of groups and
 * functions are also left in their nodes, where the callers pick them up.
 */
#include "script/expressions.h"

#include <cmath>

#include "script/arrays.h"
#include "script/variables.h"

namespace tulm::script {

namespace {

// Level of the newest stack entry while the operator after it is still unknown. It is replaced by
// that operator's level, or by 0 at the end of the group.
constexpr int32_t kPlaceholder = 11;

support::Random& randomof(ScriptEnv& env) {
  if (env.random == nullptr) env.console.ifatal0("Random generator not available");
  return *env.random;
}

double apply(ScriptEnv& env, double a, double b, std::string_view op) {
  support::Console& con = env.console;
  // The comparisons allow for this tolerance, which is read from a script variable at each call.
  // With eps = 0.001, 1.0005 counts as equal to 1 and not as greater.
  const double eps = env.script.variables.vars[svEps];
  // A value above 0.5 is true. Both operands have been evaluated by now, so the right one is
  // computed even if the left one settles the answer.
  if (op == "|") return (a > 0.5 || b > 0.5) ? 1.0 : 0.0;
  if (op == "&") return (a > 0.5 && b > 0.5) ? 1.0 : 0.0;
  if (op == "<") return a < b - eps ? 1.0 : 0.0;
  if (op == "<=") return a <= b + eps ? 1.0 : 0.0;
  if (op == "==") return (b - eps <= a && a <= b + eps) ? 1.0 : 0.0;
  if (op == "~=") return (a > b + eps || a < b - eps) ? 1.0 : 0.0;
  if (op == ">") return a > b + eps ? 1.0 : 0.0;
  if (op == ">=") return a >= b - eps ? 1.0 : 0.0;
  if (op == "?") return randomof(env).xxrand(a, b);
  if (op == "??") return a + (b - a) * static_cast<double>(randomof(env).randu());
  if (op == "+") return a + b;
  if (op == "-") return a - b;
  if (op == "*") {
    const double p = a * b;
    if (std::fabs(p) > 1e30) con.fatalr8("multiplication: product is too large, =", p);
    return p;
  }
  if (op == "/") {
    if (std::fabs(b) < 1e-30) con.fatal0("dividing by (almost) zero");
    return a / b;
  }
  if (op == "//" || op == "\\") {
    // Both operands are first rounded to integers, then the division drops the fraction toward
    // zero: 6.6 // 2 is 7 / 2 = 3, and for -7 and 2 the results are -3 and remainder -1.
    const int32_t ia = testintvalue(con, a);
    const int32_t ib = testintvalue(con, b);
    if (ib == 0) con.fatal0("integer-dividing by zero");
    return op == "//" ? ia / ib : ia % ib;
  }
  if (op == "**") {
    const int32_t n = testintvalue(con, b);
    // Widened to 64 bits so that negating the smallest 32-bit exponent cannot overflow. A negative
    // exponent takes the reciprocal at the end: 2 ** -3 is 1 / 8.
    const int64_t m = n < 0 ? -int64_t{n} : n;
    double r = 1.0;
    for (int64_t k = 0; k < m; ++k) r *= a;
    return n < 0 ? 1.0 / r : r;
  }
  if (op == "^") {
    if (a > 0) return std::pow(a, b);
    // A base of zero, or negative by less than eps, gives 0 whatever the exponent. Other negative
    // bases keep their sign, which allows fractional exponents: base -4 with exponent 0.5 gives
    // -2.
    if (a > -eps) return 0.0;
    return -std::pow(std::fabs(a), b);
  }
  con.ifatal0("unknown operator in numerical or logical expression: " + std::string(op));
}

// Combines pairs of entries above base while the operator of the lower one binds at least as
// strongly as the operator after the upper one; with below set, the freshly pushed top entry
// stays apart.
void reduce(ScriptEnv& env, std::vector<OperandEntry>& stack, std::size_t base, bool below) {
  // The pair to combine is the top two entries, or the two just under the top when the newest
  // operand must wait for its own operator. Entries under base belong to outer groups and are not
  // touched.
  const std::size_t keep = below ? 3 : 2;
  while (stack.size() >= base + keep) {
    const std::size_t u = stack.size() - keep + 1;
    OperandEntry& upper = stack[u];
    OperandEntry& lower = stack[u - 1];
    // Equal levels combine, so operators of one level work from left to right: 8 - 3 - 2 gives 5
    // and then 3.
    if (lower.level < upper.level) return;
    lower.value = apply(env, lower.value, upper.value, lower.op);
    // The combined entry takes over the operator that followed the upper operand, ready for the
    // next comparison. This must be done before the erase, which ends the use of upper.
    lower.op = upper.op;
    lower.level = upper.level;
    stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(u));
  }
}

}  // namespace

void storeresult(Node* node, double value) {
  node->nodervalue = value;
  // The limit lies below the largest 32-bit integer, so rounding cannot overflow. A NaN fails the
  // comparison and gives -9999 as well.
  node->nodeival = std::fabs(value) <= 2147483520.0 ? nearestint(value) : -9999;
}

void evalgroup(ScriptEnv& env, Node* node) {
  // Nested groups (operands) push their entries above this group's and remove them again.
  std::vector<OperandEntry>& stack = env.script.exec.opstack;
  const std::size_t base = stack.size();
  Node* child = node->firstchild;
  if (child != nullptr && child->nt1 == kindOperator) {
    // A leading sign is computed as 0 minus what follows, at level 5. The power operator has level
    // 7 and binds first, so -2 ** 2 is 0 - 4 = -4.
    stack.push_back({0.0, "-", 5});
    child = child->next;
  }
  if (child == nullptr) env.console.ifatal0("Priority computation fails. Use more parentheses!");
  double value = getvalue(env, child);
  stack.push_back({value, {}, kPlaceholder});
  for (Node* op = child->next; op != nullptr;) {
    Node* operand = op->next;
    if (operand == nullptr)
      env.console.ifatal0("Problem in priority computations. Use more parentheses!");
    // The operator belongs to the entry on its left and is written before the operand is
    // evaluated, as nested groups will push onto the same vector. Only back() is used here; a
    // reference kept across getvalue could dangle when the vector grows.
    stack.back().op = op->nodetext;
    stack.back().level = op->nt2;
    value = getvalue(env, operand);
    stack.push_back({value, {}, kPlaceholder});
    // Must come before reduce, which would combine the first two operands and hide the chain. The
    // size test keeps an outer group's power operator out of it.
    if (op->nt2 == 7 && stack.size() >= base + 3 && stack[stack.size() - 3].level == 7)
      env.console.fatal0("Expressions of form aa**bb**cc not supported. Use parentheses!");
    reduce(env, stack, base, true);
    op = operand->next;
  }
  // Level 0 lets everything left combine. In 2 + 3 * 4 the addition had to wait for the stronger
  // operator; now 3 * 4 gives 12 and then 2 + 12 gives 14.
  stack.back().level = 0;
  reduce(env, stack, base, false);
  if (stack.size() != base + 1)
    env.console.ifatal0("Priority computation fails. Use more parentheses!");
  value = stack.back().value;
  // Removes this group's entry, so the enclosing group finds its own operand on top again.
  stack.resize(base);
  storeresult(node, value);
}

double getvalue(ScriptEnv& env, Node* node) {
  switch (node->nt1) {
    case kindNumLiteral:
      return node->nodervalue;
    case kindNumVar:
      return readvar(env, node->nodeival, node->nodetext);
    case kindTextConst:
      // A text constant is no error here; it gives this fixed number.
      return -999.0;
    case kindNumFunc:
      execfunction(env, node);
      return node->nodervalue;
    case kindGroup:
      evalgroup(env, node);
      return node->nodervalue;
    case kindNumArray:
    case kindUndefArray: {
      ArrRef& ref = arrinfo(env, node);
      return getarrvalue(env, ref);
    }
    case kindTextArray: {
      // The text is the real result: it is left in the node, in storage that is allocated once and
      // reused, and the number returned is only 0.
      const std::string text = gettextvalue(env, node);
      if (node->nodelongtext == nullptr)
        node->nodelongtext = env.script.tree.newlongtext(text);
      else
        *node->nodelongtext = text;
      return 0.0;
    }
    default:
      env.console.ifatali("Bad node type when calling getvalue: nt1 =", node->nt1);
  }
}

int32_t getintvalue(ScriptEnv& env, Node* node) {
  return testintvalue(env.console, getvalue(env, node));
}

std::string gettextvalue(ScriptEnv& env, Node* node, bool keyword, int32_t level) {
  Script& s = env.script;
  switch (node->nt1) {
    case kindTextConst:
      // An nt2 of 1 with a long text is a quoted constant. Anything else is a plain word, which is
      // refused unless the caller allows keywords.
      if (node->nt2 == 1 && node->nodelongtext != nullptr) return longtext(*node->nodelongtext);
      if (!keyword) env.console.fatal0("A keyword (unquoted) cannot occur in this context");
      return longtext(node->nodetext);
    case kindTextVar: {
      const int32_t l = level < 0 ? s.exec.callsubrlevel : level;
      return s.variables
          .stringvars[static_cast<std::size_t>(l)][static_cast<std::size_t>(node->nodeival)];
    }
    case kindTextFunc:
      execfunction(env, node);
      // execfunction writes into the node's existing text storage and ends the run if there is
      // none, so the pointer is valid here.
      return *node->nodelongtext;
    case kindTextArray:
    case kindUndefArray: {
      ArrRef& ref = arrinfo(env, node);
      if (ref.spectype != typeScriptText)
        env.console.ifatal0("Bad array type when calling gettextarrvalue");
      auto& store = s.exec.scripttext;
      if (!store.contains(ref.vecindex))
        env.console.ifatali("Array storage not available at position", ref.vecindex);
      return store[ref.vecindex];
    }
    default:
      env.console.ifatali("gettextvalue: bad node type encountered=", node->nt1);
  }
}

// "(I4)" is an integer format, while "('I4',F6.2)" is not, because its I4 stands inside quotes.
bool isintformat(std::string_view format) {
  bool quoted = false;
  char quote = 0;
  for (std::size_t k = 0; k < format.size(); ++k) {
    const char c = format[k];
    if (quoted) {
      if (c == quote) quoted = false;
      continue;
    }
    if (c == '\'' || c == '"') {
      quoted = true;
      quote = c;
      continue;
    }
    if ((c == 'I' || c == 'i') && k + 1 < format.size() && format[k + 1] >= '1' &&
        format[k + 1] <= '9')
      return true;
  }
  return false;
}

std::optional<std::string> writetext(std::string_view format, const format::FormatItem& item) {
  std::optional<format::Format> f = format::Format::parse(support::rtrim(format));
  if (!f) return std::nullopt;
  const format::FormatItem items[] = {item};
  format::WriteResult w = format::writeFormatted(*f, items);
  // The output must be exactly one record of at most 75 characters. A longer one counts as a
  // failure and is not cut.
  if (!w.ok || w.records.size() != 1 || w.records[0].size() > kLongTextLength) return std::nullopt;
  return longtext(w.records[0]);
}

}  // namespace tulm::script
