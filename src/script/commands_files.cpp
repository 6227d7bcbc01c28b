// Grammar of the file statements: "read", "write", "openfile", "closefile".
#include "script/parser.h"
#include "script/tokenizer.h"

namespace tulm::script {

using support::rtrim;

namespace {

// The items after the file number and the format: any number, up to the semicolon.
int32_t items(ScriptEnv& env, Node* node, int32_t mytype) {
  // The count is 0 when the node is already closed after the format. Callers keep it in nodeival
  // of the statement.
  int32_t n = 0;
  while (!closed(node)) {
    argument(env, node, mytype, ';');
    ++n;
  }
  return n;
}

void write(ScriptEnv& env, Node* node) {
  argument(env, node, expValue, ',');
  Node* format = argument(env, node, expText, ';');
  // Only a literal format can be checked while parsing; a format of another kind passes without
  // this test.
  if (format->nt1 == kindTextConst && format->nt2 == 1) {
    // Trailing blanks are dropped first, so a format of blanks alone counts as empty. The view
    // points into the long text and must not be used after replacetabs has changed that text.
    std::string_view text = rtrim(*format->nodelongtext);
    if (text.empty() || text == "*")
      env.console.fatal0("* All kinds of writing must be done with format");
    replacetabs(*format->nodelongtext);
  }
  node->nodeival = items(env, node, expAny);
}

}  // namespace

void parsefiles(ScriptEnv& env, Node* node, int32_t code) {
  support::Console& con = env.console;
  switch (code) {
    case cmdRead:
      argument(env, node, expValue, ',');
      argument(env, node, expText, ';');
      // Items to read must be elements or variables, as they receive values, whereas "write" takes
      // any kind.
      node->nodeival = items(env, node, expElementOrVar);
      return;
    case cmdWrite:
      write(env, node);
      return;
    case cmdClosefile:
      argument(env, node, expValue, ';');
      if (!closed(node)) {
        if (argument(env, node, expWord, ';')->nodetext != "delete")
          con.fatal0("The optional 2. parameter of \"closefile\" can only be \"delete\"");
        // Records the "delete" option; without the word, nodeaux is left as it was.
        node->nodeaux = 13;
      }
      stopifnotsemicolon(env, node);
      return;
    case cmdOpenfile: {
      argument(env, node, expValue, ',');
      argument(env, node, expText, ',');
      // The comparison is exact, so a lower-case "r" is refused.
      const std::string mode = argument(env, node, expWord, ',')->nodetext;
      if (mode != "R" && mode != "W")
        con.fatal0("Third parameter of command \"openfile\" must be  R  or  W");
      argument(env, node, expText, ',');
      argument(env, node, expValue, ';');
      // The variable at the end is optional: the statement has five or six children.
      if (!closed(node)) argument(env, node, expNumVar, ';');
      stopifnotsemicolon(env, node);
      return;
    }
    default:
      con.ifatali("Unknown command code in \"mynewnode\": ", code);
  }
}

}  // namespace tulm::script
