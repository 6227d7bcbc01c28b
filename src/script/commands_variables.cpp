// Grammar of the assignments and of the commands that declare variables and arrays or work on
// texts: "variables", "defarr", "dummyarr", "concat", "stringcomp".
#include "format/format.h"
#include "script/parser.h"
#include "script/tokenizer.h"

namespace tulm::script {

using format::FormatItem;
using support::rtrim;

namespace {

// The script's version, compared with the program's at once.
void compileversion(ScriptEnv& env, const Node* literal) {
  Script& s = env.script;
  support::Console& con = env.console;
  if (s.debug)
    for (const std::string& r : format::formatRecords(
             "(A, F7.4)", {FormatItem::text(" compile-executes command:   version= "),
                           FormatItem::real8(literal->nodervalue)}))
      con.writeLog(r);
  s.scriptversion = static_cast<float>(literal->nodervalue);
  // Both versions are widened to double, and the margin lets a script pass whose version exceeds
  // the program's only by the rounding of its conversion to float.
  if (static_cast<double>(s.scriptversion) > static_cast<double>(env.vrkversion) + 0.000001) {
    con.fasolerror0("*/ Version # of this TULM program is " + env.vrkverstext);
    con.fasolerrorr("*| The script specifies a larger version number ", s.scriptversion);
    con.fasolerror0("*| Please install a newer version of TULM!");
    con.fasolerror0("*| If this is impossible, try to change the version number in script.");
    con.fatal0("*\\ Maybe the script does not actually need the newest TULM features.");
  }
  debuglog(env, "Version number OK");
}

// Takes the next token from the script and insists that it is a single equals sign. This
// overwrites the current token, so callers copy what they need from it first.
void equalssign(ScriptEnv& env, std::string_view message) {
  scratchtoken(env);
  if (env.script.token.tokentype != tokAssign) env.console.fatal0(message);
}

// The "variables" declaration: names in quotes, optional literal initial values.
void variables(ScriptEnv& env) {
  Script& s = env.script;
  support::Console& con = env.console;
  Variables& v = s.variables;
  // A reference, not a copy: each scratchtoken call below changes what t shows.
  const Token& t = s.token;
  while (true) {
    scratchtoken(env);
    if (t.tokentype != tokString)
      con.fatal0("* In variables declaration, var names must be in single quotes");
    // Only the first ten characters count, less trailing blanks. 'temperature1' and 'temperature2'
    // both become "temperatur", so declaring the second one ends in the "Already in use" error
    // below.
    std::string name(
        rtrim(t.tokenlongtext.substr(0, std::min<std::size_t>(10, t.tokenlongtext.size()))));
    if (name.find('=') != std::string::npos)
      con.fatal0("* A variable name cannot contain an equals sign:  " + name);
    // User-defined names go into this same table, so the search also finds names declared earlier
    // in the script or in this statement.
    for (int32_t i = 1; i <= kNumKeywords; ++i)
      if (v.keywords[static_cast<std::size_t>(i)] == name)
        con.fatal0("* Already in use, cannot be defined as a variable:  " + name);
    // Slot kNumKeywords is still usable; the test must come before the slot is taken, because both
    // tables are indexed with it below.
    if (v.freespecvar > kNumKeywords)
      con.fatal0("* Trying to define too many user-defined variables");
    const int32_t slot = v.freespecvar++;
    v.keywords[static_cast<std::size_t>(slot)] = name;
    if (nextchar(s) == '=') {
      scratchtoken(env);
      // Remembered now because the next scratchtoken overwrites the token. Both conditions are
      // tested together afterwards, so either mistake gives the same message.
      const bool assign = t.tokentype == tokAssign;
      scratchtoken(env);
      if (!assign || (t.tokentype != tokInteger && t.tokentype != tokReal)) {
        con.fasolerror0("*/ Initial values for user-defined variables must be numerical");
        con.fatal0("*\\ (integer or real) values, not expressions or other variables!");
      }
      // The value is stored at compile time. A name declared without a value leaves its slot in
      // vars as it was.
      v.vars[slot] = t.tokenrval;
    }
    if (nextchar(s) == ',') {
      consume(env);
      continue;
    }
    // The semicolon is only looked at, not taken, because parsevariables still has to find it with
    // stopifnotsemicolon.
    if (nextchar(s) == ';') return;
    con.fasolerror0("*/ A comma (or semicolon?) is missing ");
    con.fatal0("*\\ When reading " + bufferrest(s));
  }
}

// Used for the new array as well as for the array that it is an alias for.
void childnotation(ScriptEnv& env, const Node* array) {
  if (hasspecifier(array)) env.console.fatal0("Child notation not allowed in array definitions");
}

void defarr(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  support::Console& con = env.console;
  if (s.phase > phaseAfterSubroutine)
    con.fatal0("* Command \"defarr\" in wrong place. Use only in first section!");
  Node* type = argument(env, node, expWord, ',');
  // The type word and the settype flag must be in place before the array itself is parsed. The
  // flag is cleared straight afterwards, so the alias part below is parsed without it.
  s.defarrtype = type->nodetext;
  s.settype = 1;
  Node* array = argument(env, node, expElement, ';');
  s.settype = 0;
  childnotation(env, array);
  // The statement may end after the array. Otherwise exactly the word "aliasfor" and one numeric
  // array name must follow.
  if (!closed(node)) {
    Node* word = argument(env, node, expWord, ',');
    if (word->nodetext != "aliasfor") con.fatal0("*  Cannot understand end of command \"defarr\"");
    childnotation(env, argument(env, node, expNumArrayName, ';'));
  }
  stopifnotsemicolon(env, node);
}

void dummyarr(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  if (s.phase > phaseAfterSubroutine)
    env.console.fatal0("* Command \"dummyarr\" in wrong place. Use only in section \"defines\"!");
  // The phase only moves forward. After the check above it can be at most phaseAfterSubroutine, so
  // it has exactly that value from here on, which "defarr" still accepts.
  if (s.phase < phaseAfterSubroutine) s.phase = phaseAfterSubroutine;
  Node* type = argument(env, node, expWord, ',');
  s.defarrtype = type->nodetext;
  s.settype = 1;
  Node* array = argument(env, node, expArrayName);
  s.settype = 0;
  childnotation(env, array);
  // The mark is indexed by the code of the array, so it can be set only after the array name has
  // been parsed into its reference.
  s.arrays.arrsdummy[static_cast<std::size_t>(array->arrref->code)] = 1;
  stopifnotsemicolon(env, node);
}

// The order is target, first text with its start and end, second text with its start and end. The
// executor finds the parameters by walking the child list in this order, so the two must change
// together.
void concat(ScriptEnv& env, Node* node) {
  Node* target = argument(env, node, expAny, ',');
  // An nt2 of 0 is a single element; a block of text elements is refused as a target.
  const bool element = target->nt1 == kindTextArray && target->nt2 == 0;
  if (target->nt1 != kindTextVar && !element)
    env.console.fatal0("First parameter of concat must be text array element or text variable");
  argument(env, node, expText, ',');
  argument(env, node, expValue, ',');
  argument(env, node, expValue, ',');
  argument(env, node, expText, ',');
  argument(env, node, expValue, ',');
  argument(env, node, expValue);
  stopifnotsemicolon(env, node);
}

}  // namespace

void numassign(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  // The variable's index and name are copied from the token before equalssign reads the next one
  // over it.
  const int32_t var = s.token.tokenival;
  node->nt1 = kindStatement;
  node->nt2 = cmdNumAssign;
  node->nodeival = var;
  node->nodetext = nodetextOf(s.token.tokentext + "=");
  equalssign(env, "* Variable name not followed by single equals sign");
  // The version is compared while compiling, when nothing has been evaluated yet, so it has to be
  // a literal and not an expression.
  if (var == svVersion) {
    compileversion(env, mynewnode(env, node, expRealLiteral));
  } else {
    badarrayblock(env, mynewnode(env, node, expValue));
  }
  stopifnotsemicolon(env, node);
}

void textassign(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  node->nt1 = kindStatement;
  node->nt2 = cmdTextAssign;
  // As in numassign, the token must be used up before equalssign replaces it.
  node->nodeival = s.token.tokenival;
  node->nodetext = nodetextOf(s.token.tokentext + "=");
  equalssign(env, "* String variable name not followed by single equals sign");
  stringassign(env, node);
  stopifnotsemicolon(env, node);
}

void arrassign(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  support::Console& con = env.console;
  node->nt1 = kindStatement;
  node->nt2 = cmdArrass;
  node->nodetext = "arrass";
  Node* left = mynewnode(env, node, expElement);
  if (!isarray(left)) con.ifatali("Node should be an array node but its nt1 =", left->nt1);
  // An nt2 of -1 is a bare array name, 0 a single element and a positive value a block.
  if (left->nt2 == -1) con.fatal0("Array name without indices is not permitted here");
  // Tells the parsing of the right side what stands on the left: 0 for an element, 2 for a block.
  // It is set to -1 again once the statement is complete.
  s.blockarrass = left->nt2 == 0 ? 0 : 2;
  equalssign(env, "After semicolon: Array reference not followed by equals sign");
  if (left->nt1 == kindTextArray) {
    // The text items are added to the same statement node behind the left side, so the executor
    // finds them as the siblings of its first child.
    stringassign(env, node);
  } else if (nextchar(s) == '{') {
    mynewnode(env, node, expValueList);
  } else {
    // Cleared first, so that after the right side is parsed it tells only of blocks met there.
    s.blockmodeseen = 0;
    Node* right = mynewnode(env, node, expValue);
    const bool blockref = isarray(right) && right->nt2 > 0;
    // With a block on the left, the right side may be one whole block reference or an expression
    // free of blocks; a block inside a larger expression is refused. With an element on the left,
    // a block reference is refused.
    if (s.blockarrass == 2) {
      if (!blockref && s.blockmodeseen != 0)
        con.fatal0("Bad use of array blocks both left and right of equals sign");
    } else if (blockref) {
      con.fatal0("Bad use of array block right of equals sign");
    }
  }
  stopifnotsemicolon(env, node);
  s.blockarrass = -1;
}

void parsevariables(ScriptEnv& env, Node* node, int32_t code) {
  switch (code) {
    case cmdVariables:
      variables(env);
      stopifnotsemicolon(env, node);
      return;
    case cmdDefarr:
      defarr(env, node);
      return;
    case cmdDummyarr:
      dummyarr(env, node);
      return;
    case cmdConcat:
      concat(env, node);
      return;
    case cmdStringcomp:
      // The result variable must be a plain numeric variable, because the executor uses the node's
      // nodeival as its index.
      argument(env, node, expNumVar, ',');
      argument(env, node, expText, ',');
      argument(env, node, expText);
      stopifnotsemicolon(env, node);
      return;
    default:
      env.console.ifatali("Unknown command code in \"mynewnode\": ", code);
  }
}

}  // namespace tulm::script
