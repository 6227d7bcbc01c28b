// Grammar of the equation-generating commands: "equ", "seequ", "term", "@", "multiterm",
// "antidip" (and the deleted "xequ").
#include "script/parser.h"

namespace tulm::script {

namespace {

// Parses the statements that define equations and checks that the array on the left side suits the
// kind of equation. parseequations chooses the grammar by command code; equ and seequ both pass
// their target element to checkequarr, with mode 0 for main or aux data and mode 3 for
// subexpression factors. The "@" statement has its own, different list of refused array types. The
// fatal calls do not return, which is why many cases end without break or return.
void equ(ScriptEnv& env, Node* node) {
  checkequarr(env, argument(env, node, expNumElement, ','), 0);
  // Keyword and value alternate as children until the node is closed. The pairs may come in any
  // order, and none is required here.
  while (!closed(node)) {
    const std::string& key = argument(env, node, expWord, ',', '=')->nodetext;
    if (key != "Data" && key != "C1" && key != "C2" && key != "C3" && key != "errmod")
      scriptee(env, "one of keywords \"Data C1 C2 C3 errmod\" ", tokenrest(env.script));
    argument(env, node, expValue, ';');
  }
  argument(env, node, expBlock);
}

void seequ(ScriptEnv& env, Node* node) {
  const std::string& kind = argument(env, node, expWord, ',')->nodetext;
  // The word needs one character in front of "power": "xpower" takes a parameter, "power" alone
  // does not. The length test comes first because substr throws when its start lies beyond the end
  // of the string.
  const bool parameter =
      (kind.size() >= 6 && kind.substr(1, 5) == "power") || kind == "knee" || kind == "limited";
  // The parameter is an extra child between the kind and the element, so the position of the
  // element depends on the kind.
  if (parameter) argument(env, node, expValue, ',');
  checkequarr(env, argument(env, node, expNumElement), 3);
  stopifnotsemicolon(env, node);
  argument(env, node, expBlock);
}

void at(ScriptEnv& env, Node* node) {
  support::Console& con = env.console;
  const Node* array = argument(env, node, expNumElement);
  // Only these data and text types are refused; the remaining types, among them the factor arrays,
  // pass on to the semicolon.
  switch (env.script.arrays.type(array->arrref->code)) {
    case typeMainData:
    case typeAuxData:
      con.fasolerror0("*/ Main or aux data element used in \"@\" notation.");
      con.fatal0("*\\ They can only be used for identifying equation definitions.");
    case typeScriptData:
      con.fatal0("* Script data arrays cannot be used in \"@\" notation");
    case typeScriptText:
      con.fatal0("* Script text arrays cannot be used in \"@\" notation");
    default:
      break;
  }
  stopifnotsemicolon(env, node);
}

// Reads exactly n values: the first n - 1 are followed by a comma and the last is not. With n = 3
// the loop runs twice, with n = 1 not at all.
void values(ScriptEnv& env, Node* node, int n) {
  for (int i = 1; i < n; ++i) argument(env, node, expValue, ',');
  argument(env, node, expValue);
  stopifnotsemicolon(env, node);
}

}  // namespace

// Returns only when the array type fits the mode; in all other cases it ends in a fatal error. The
// node must be an array element, since arrref is read without a test.
void checkequarr(ScriptEnv& env, const Node* array, int32_t mode) {
  support::Console& con = env.console;
  const int32_t type = env.script.arrays.type(array->arrref->code);
  switch (type) {
    case typeMainData:
    case typeAuxData:
      if (mode == 0) return;
      con.fasolerror0("*/ Main or aux data array elements cannot be used as left side of");
      con.fatal0("*\\ subexpression equations. Use subexpression factor elements. ");
    case typeSeFact:
      if (mode == 3) return;
      con.fasolerror0("*/ Subexpression factor elements cannot be used as left side of");
      con.fatal0("*\\ main or aux equations. Use main data or aux data array elements.");
    case typeScriptData:
      con.fatal0("* Script data arrays cannot be used as left side of equations");
    case typeScriptText:
      con.fatal0("* Script text arrays cannot be used as left side of equations");
    case typeUndefined:
      con.fatal0("* Using an undefined array in equations??");
    case typeConstFact:
    case typeFreeFact:
      con.fasolerror0("*/ Constant or free factor elements cannot be used as left side");
      con.fatal0("*\\ of equations. Use main data or aux data array elements.");
    default:
      con.ifatali("* Bad array type code:", type);
  }
}

void parseequations(ScriptEnv& env, Node* node, int32_t code) {
  switch (code) {
    case cmdAt:
      at(env, node);
      return;
    case cmdTerm: {
      const std::string& word = argument(env, node, expWord)->nodetext;
      if (word != "pos" && word != "neg")
        env.console.fatal0("* Each term must be labelled either \"pos\" or \"neg\"");
      stopifnotsemicolon(env, node);
      argument(env, node, expBlock);
      return;
    }
    case cmdEqu:
      equ(env, node);
      return;
    case cmdXequ:
      env.console.fatal0("Command \"xequ\" has been deleted from TULM in Dec.2009");
    case cmdSeequ:
      seequ(env, node);
      return;
    // "multiterm" takes one value and "antidip" three, with no block after them.
    case cmdMultiterm:
      values(env, node, 1);
      return;
    case cmdAntidip:
      values(env, node, 3);
      return;
    default:
      env.console.ifatali("Unknown command code in \"mynewnode\": ", code);
  }
}

}  // namespace tulm::script
