// The built-in functions of the script language (except the block and matrix functions).
#include <algorithm>
#include <cmath>

#include "format/format.h"
#include "script/arrays.h"
#include "script/expressions.h"
#include "script/variables.h"

namespace tulm::script {

namespace {

using format::FormatItem;

// The numbers are the nt2 codes of the function nodes. execfunction also tests ranges of them (1
// to 13, and fnBcopying to fnMxcorrel), so a new code must not fall into a range by accident.
enum FunctionCode : int32_t {
  fnRoundtozer = 1,
  fnRoundtonea = 2,
  fnFraction = 3,
  fnAbs = 4,
  fnSqrt = 9,
  fnExp = 10,
  fnLog = 11,
  fnSin = 12,
  fnCos = 13,
  fnArctan = 14,
  fnMod = 16,
  fnIntegerdiv = 17,
  fnClassify = 18,
  fnArrinfo = 19,
  fnArrmaxval = 20,
  fnArrminval = 21,
  fnArrmaxloc = 22,
  fnArrminloc = 23,
  fnArrsumosqr = 24,
  fnArrsum = 25,
  fnMaxloc = 27,
  fnMinloc = 28,
  fnMaxval = 29,
  fnMinval = 30,
  fnFactorind = 34,
  fnUrandom = 35,
  fnNrandom = 36,
  fnTextlength = 37,
  fnIformat = 38,
  fnRformat = 39,
  fnConcat = 40,
  fnStringcomp = 41,
  fnPrandom = 42,
  fnTestdata = 43,
  fnBindex = 44,
  fnInterpolat = 45,
  fnSysparam = 46,
  fnBcopying = 47,
  fnMxcorrel = 62,
};

support::Random& randomof(ScriptEnv& env) {
  if (env.random == nullptr) env.console.ifatal0("Random generator not available");
  return *env.random;
}

// Reads a block parameter into buffer(1 ..) and returns its element count.
int32_t readblock(ScriptEnv& env, Node* block, support::Bounded<double>& buffer) {
  // Fills the buffer from index 1 and overwrites what was there. A caller that also needs a scalar
  // parameter must evaluate that first, since it may contain a function that uses the same buffer.
  ArrRef& ref = arrinfo(env, block);
  checkbuffersize(env.script, ref.spectype, ref.elemcount);
  getarrvalue(env, ref, &buffer[1]);
  return ref.elemcount;
}

// Refuses a generator number outside 1 ... kNumericSequences, before any number is drawn.
int32_t randomstream(ScriptEnv& env, Node* node) {
  const int32_t g = getintvalue(env, node);
  if (g < 1 || g > support::Random::kNumericSequences)
    env.console.fatali("Bad number for random number generator", g);
  return g;
}

// Returns k where limit k <= x < limit k + 1, and counts x equal to the last limit into the last
// class. With limits 0, 10, 20: 5 gives 1, 10 gives 2 and 20 gives 2. Values outside end the run
// unless a third parameter is present; then -1 gives 0 and 25 gives 3. The limits are taken to be
// ascending.
double classify(ScriptEnv& env, Node* p) {
  Script& s = env.script;
  support::Console& con = env.console;
  const double x = getvalue(env, p);
  const int32_t c = readblock(env, p->next, s.blockbuffer);
  // Only the presence of the third parameter counts; it is not evaluated.
  const bool flag = p->next->next != nullptr;
  const auto& l = s.blockbuffer;
  if (x == l[c]) return c - 1;
  if (x < l[1]) {
    if (flag) return 0;
    con.fatalr8("Classify error: Value < first classification limit. Value =", x);
  }
  for (int32_t k = 1; k <= c - 1; ++k)
    if (l[k + 1] > x) return k;
  if (flag) return c;
  con.fatalr8("Classify error: Value > last classification limit. Value =", x);
}

double interpolat(ScriptEnv& env, Node* p) {
  Script& s = env.script;
  support::Console& con = env.console;
  // Evaluated before the buffers are filled, because its own evaluation may use them.
  const double x = getvalue(env, p);
  ArrRef& xref = arrinfo(env, p->next);
  ArrRef& yref = arrinfo(env, p->next->next);
  if (xref.elemcount != yref.elemcount)
    con.fatal0("Function Interpolat: XVEC and YVEC are of different lengths");
  const int32_t c = xref.elemcount;
  checkbuffersize(s, typeScriptData, c);
  getarrvalue(env, xref, &s.blockbuffer[1]);
  getarrvalue(env, yref, &s.blockbuffer2[1]);
  const auto& xv = s.blockbuffer;
  const auto& yv = s.blockbuffer2;
  if (c < 2) con.fatal0("Function Interpolat: XVEC and YVEC need at least two values");
  // k is the upper end of the interval used. The search leaves out the first and last points, so
  // an x outside the table is extrapolated from the nearest interval. With x values 1, 2, 4 and y
  // values 10, 20, 40, x = 3 gives 30 and x = 5 gives 50.
  int32_t k = c;
  for (int32_t j = 2; j <= c - 1; ++j)
    if (xv[j] >= x) {
      k = j;
      break;
    }
  // Only the interval in use is checked for ascending order; this also keeps the divisor below
  // from being zero.
  if (xv[k - 1] >= xv[k]) con.fatal0("Function Interpolat: bad sequence of XVEC values");
  return yv[k - 1] + (x - xv[k - 1]) * (yv[k] - yv[k - 1]) / (xv[k] - xv[k - 1]);
}

double arrinfofunction(ScriptEnv& env, Node* p) {
  const Arrays& t = env.script.arrays;
  Node* array = p;
  // The fraction is dropped, so 2.9 asks for item 2 and -0.5 for item 0. A NaN is turned into a
  // large number below, which ends in the error message.
  const double kv = std::trunc(getvalue(env, p->next));
  // Values beyond the integer range keep their sign, which decides the unbound-array answer.
  const int32_t k = std::isnan(kv) ? 1000000000 : static_cast<int32_t>(std::clamp(kv, -1e9, 1e9));
  // For a negative item the array may still be undefined or an unbound dummy. That is answered
  // with -2 here, before arrinfo is asked to resolve the reference.
  if (k < 0) {
    const ArrRef& r = *array->arrref;
    // A reference to a dummy array is first translated to the code of the array that stands for it
    // at present.
    const int32_t a = r.dummycode > 0 ? t.arrxlate[static_cast<std::size_t>(r.dummycode)] : r.code;
    if (t.type(a) == typeUndefined || t.arrsdummy[static_cast<std::size_t>(a)] != 0) return -2;
  }
  array->arrref->specpermit = 1;
  ArrRef& ref = arrinfo(env, array);
  const int32_t a = ref.code;
  if (k == -2) return ref.spectype;
  if (k == -1) return t.type(a);
  if (k == 0) return t.arrsnuminds[static_cast<std::size_t>(a)];
  // Items 1 to 5 are found in entries 2 to 6 of the array's row.
  if (k >= 1 && k <= 5) return t.arr1[static_cast<std::size_t>(a)][static_cast<std::size_t>(k + 1)];
  env.console.fatali("2nd parameter of Arrinfo must be -2...5. Now it is", k);
}

// The pieces text(a:b) of Concat, joined and cut to 75 characters.
std::string concatfunction(ScriptEnv& env, Node* p) {
  std::string result;
  // The parameters come in groups of three: text, start, end. An incomplete group ends the run.
  for (Node* t = p; t != nullptr;) {
    const std::string text = gettextvalue(env, t);
    Node* an = t->next;
    Node* bn = an != nullptr ? an->next : nullptr;
    if (bn == nullptr) env.console.ifatal0("Concat: incomplete parameter group");
    int32_t a = getintvalue(env, an);
    int32_t b = getintvalue(env, bn);
    const std::size_t first = text.find_first_not_of(' ');
    const std::size_t last = text.find_last_not_of(' ');
    // A start of 0 means the first non-blank character and an end of 0 the last one: "  ab" with
    // 0, 0 takes positions 3 to 4, "ab". An all-blank text with 0, 0 yields one blank.
    if (a == 0) a = first == std::string::npos ? 1 : static_cast<int32_t>(first) + 1;
    if (b == 0) b = last == std::string::npos ? a : static_cast<int32_t>(last) + 1;
    a = std::max(a, 1);
    b = std::min(b, static_cast<int32_t>(kLongTextLength));
    // A start beyond the end adds nothing. The text is padded to 75 characters, so the offset
    // stays inside it.
    if (a <= b)
      result += text.substr(static_cast<std::size_t>(a - 1), static_cast<std::size_t>(b - a + 1));
    t = bn->next;
  }
  return longtext(result);
}

// With one parameter the entry is read; with a second one it is set and the new value returned. A
// bad number is only logged and the run goes on with a fixed value.
double sysparamfunction(ScriptEnv& env, Node* p) {
  const int32_t n = getintvalue(env, p);
  auto& sp = env.state.sysparam;
  if (n >= 1 && n <= 20) {
    if (p->next == nullptr) return sp[n];
    const double v = getvalue(env, p->next);
    sp[n] = v;
    return v;
  }
  for (const std::string& r : format::formatRecords(
           "(A,I10)",
           {FormatItem::text(" Ignoring function call \"Sysparam\": illegal parameter # ="),
            FormatItem::integer(n)}))
    env.console.writeLog(r);
  return static_cast<double>(-77.77f);
}

double testdatafunction(ScriptEnv& env, Node* p) {
  Script& s = env.script;
  const int32_t count = readblock(env, p, s.blockbuffer);
  const double first = std::trunc(s.blockbuffer[1]);
  // The first element is the row number, with its fraction dropped: 3.9 means row 3. The negated
  // test refuses a NaN as well.
  if (!(first >= 1 && first <= 10))
    env.console.fatalr8("Testdata: the row number must be 1 ... 10. Now it is", first);
  auto& row = env.state.testdata[static_cast<std::size_t>(first)];
  // Elements 2 to 101 go to places 1 to 100 of the row. Further elements are ignored, and a
  // shorter block leaves the rest of the row unchanged.
  for (int32_t k = 2; k <= std::min(count, 101); ++k)
    row[static_cast<std::size_t>(k - 1)] = s.blockbuffer[k];
  return 101;
}

// Functions on one block: largest and smallest elements and their positions, sums.
double blockstatistic(ScriptEnv& env, Node* p, int32_t code) {
  Script& s = env.script;
  const int32_t n = readblock(env, p, s.blockbuffer);
  const auto& b = s.blockbuffer;
  // The first element is the starting candidate, so the result is right for blocks of negative
  // numbers too.
  double best = b[1];
  int32_t loc = 1;
  double sum = 0.0;
  for (int32_t k = 1; k <= n; ++k) {
    const double v = b[k];
    // The strict comparison keeps the first of equal extremes: for 3, 7, 7 the largest is at
    // position 2. For the two sum functions the extreme is also tracked, but not returned.
    if (k > 1 && ((code == fnArrmaxval || code == fnArrmaxloc) ? v > best : v < best)) {
      best = v;
      loc = k;
    }
    sum += code == fnArrsumosqr ? v * v : v;
  }
  switch (code) {
    case fnArrmaxval:
    case fnArrminval:
      return best;
    case fnArrmaxloc:
    case fnArrminloc:
      return loc;
    default:
      return sum;
  }
}

double listextreme(ScriptEnv& env, Node* p, int32_t code) {
  const bool max = code == fnMaxloc || code == fnMaxval;
  // Each parameter is evaluated once, in order, and only the best so far is kept, so parameters
  // that use the block buffer do not disturb the search. Of equal values the first one wins.
  double best = getvalue(env, p);
  int32_t loc = 1;
  int32_t k = 1;
  for (Node* e = p->next; e != nullptr; e = e->next) {
    ++k;
    const double v = getvalue(env, e);
    if (max ? v > best : v < best) {
      best = v;
      loc = k;
    }
  }
  return (code == fnMaxloc || code == fnMinloc) ? loc : best;
}

}  // namespace

void execfunction(ScriptEnv& env, Node* node) {
  support::Console& con = env.console;
  con.terminalcode = node->nodeline;
  const int32_t code = node->nt2;
  // The node's first child is the parameter list, and the parameters are the children of that
  // list.
  Node* params = node->firstchild;
  Node* p = params != nullptr ? params->firstchild : nullptr;
  auto argerror = [&]() { con.fatal0("* Error in argument(s) of function " + node->nodetext); };
  // Only these codes are checked here for a missing parameter; the cases that follow use p
  // directly.
  if (code >= 1 && code <= 13 && p == nullptr) con.ifatal0("Bad function code");
  double r = 0.0;
  std::string text;
  bool istext = false;
  switch (code) {
    case fnRoundtozer:
      r = std::trunc(getvalue(env, p));
      break;
    case fnRoundtonea:
      // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
      r = std::round(getvalue(env, p));
      break;
    case fnFraction: {
      const double x = getvalue(env, p);
      // The fraction keeps the sign of x: -2.75 gives -0.75.
      r = x - std::trunc(x);
      break;
    }
    case fnAbs:
      r = std::fabs(getvalue(env, p));
      break;
    case fnSqrt: {
      const double x = getvalue(env, p);
      if (x < 0) argerror();
      r = std::sqrt(x);
      break;
    }
    case fnExp: {
      const double x = getvalue(env, p);
      // Larger arguments are refused long before the result could overflow a double; exp(50) is
      // about 5.2e21.
      if (x > 50) argerror();
      r = std::exp(x);
      break;
    }
    case fnLog: {
      const double x = getvalue(env, p);
      if (x <= 0) argerror();
      r = std::log(x);
      break;
    }
    case fnSin:
      r = std::sin(getvalue(env, p));
      break;
    case fnCos:
      r = std::cos(getvalue(env, p));
      break;
    case fnArctan: {
      const double y = getvalue(env, p);
      const double x = getvalue(env, p->next);
      // The first parameter is y and the second x. The signs of both choose the quadrant, and x
      // may be zero.
      r = std::atan2(y, x);
      break;
    }
    case fnMod:
    case fnIntegerdiv: {
      const int32_t a = getintvalue(env, p);
      const int32_t b = getintvalue(env, p->next);
      if (b == 0) con.fatal0("integer-dividing by zero");
      // Both parameters were rounded to integers. The division drops the fraction toward zero and
      // the remainder has the sign of a: -7 and 3 give -2 and -1.
      r = code == fnMod ? a % b : a / b;
      break;
    }
    case fnClassify:
      r = classify(env, p);
      break;
    case fnArrinfo:
      r = arrinfofunction(env, p);
      break;
    case fnArrmaxval:
    case fnArrminval:
    case fnArrmaxloc:
    case fnArrminloc:
    case fnArrsumosqr:
    case fnArrsum:
      r = blockstatistic(env, p, code);
      break;
    case fnMaxloc:
    case fnMinloc:
    case fnMaxval:
    case fnMinval:
      r = listextreme(env, p, code);
      break;
    case fnFactorind: {
      // Set before arrinfo resolves the reference, as in arrinfofunction.
      p->arrref->specpermit = 1;
      ArrRef& ref = arrinfo(env, p);
      if (ref.blockmode > 0)
        con.fatal0("Factorind: Block mode not possible! Use one factor element!");
      r = ref.vecindex;
      break;
    }
    case fnUrandom: {
      const double a = getvalue(env, p);
      const double b = getvalue(env, p->next);
      // a and b are evaluated before the draw, so random functions inside them take their numbers
      // first.
      const int32_t g = randomstream(env, p->next->next);
      r = a + (b - a) * randomof(env).rcxrand(g);
      break;
    }
    case fnNrandom: {
      const double a = getvalue(env, p);
      const double b = getvalue(env, p->next);
      const int32_t g = randomstream(env, p->next->next);
      r = a + b * randomof(env).gausdev(g);
      break;
    }
    case fnPrandom: {
      const double m = getvalue(env, p);
      const int32_t g = randomstream(env, p->next);
      r = randomof(env).poissdev(m, g);
      break;
    }
    case fnTextlength:
      // Trailing blanks are not counted but leading ones are: "  ab" has length 4.
      r = static_cast<double>(support::rtrim(gettextvalue(env, p)).size());
      break;
    case fnIformat:
    case fnRformat: {
      istext = true;
      const double x = getvalue(env, p);
      const std::string format = gettextvalue(env, p->next);
      const FormatItem item =
          code == fnIformat ? FormatItem::integer(testintvalue(con, x)) : FormatItem::real8(x);
      // A format that fails gives asterisks and the run goes on, while the same failure in
      // dostringassign ends it.
      text = writetext(format, item).value_or(longtext("*****"));
      break;
    }
    case fnConcat:
      istext = true;
      text = concatfunction(env, p);
      break;
    case fnStringcomp: {
      const std::string a = gettextvalue(env, p);
      const std::string b = gettextvalue(env, p->next);
      r = a > b ? 1.0 : (a < b ? -1.0 : 0.0);
      break;
    }
    case fnTestdata:
      r = testdatafunction(env, p);
      break;
    case fnInterpolat:
      r = interpolat(env, p);
      break;
    case fnSysparam:
      r = sysparamfunction(env, p);
      break;
    case fnBindex:
      // blockfunction gets the whole node and deals with the result itself, so the storing at the
      // end is skipped.
      blockfunction(env, node, code);
      return;
    default:
      if (code >= fnBcopying && code <= fnMxcorrel) {
        blockfunction(env, node, code);
        return;
      }
      con.ifatal0("Bad function code");
  }
  if (istext) {
    // The storage must exist before the call, because gettextvalue dereferences this pointer as
    // soon as execfunction returns.
    if (node->nodelongtext == nullptr) con.ifatal0("Text function: text not allocated");
    *node->nodelongtext = text;
    return;
  }
  // Sets both the real and the rounded value of the node; getvalue reads the real one.
  storeresult(node, r);
}

}  // namespace tulm::script
