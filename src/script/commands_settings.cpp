// Grammar of the commands that change run settings: "setrand", "rsample", "cgresets",
// "convtests", "jacobian", "hessian", "sleep".
#include "script/parser.h"

namespace tulm::script {

namespace {

// Exactly n values separated by commas, then the semicolon.
void values(ScriptEnv& env, Node* node, int n) {
  // Only the first n - 1 values ask for a comma after them, so with n = 1, as for "jacobian", the
  // loop does not run and the single value must be followed by the semicolon.
  for (int i = 1; i < n; ++i) argument(env, node, expValue, ',');
  argument(env, node, expValue);
  stopifnotsemicolon(env, node);
}

// Accepts four, six or seven parameters. The statement may close after the fourth; if it goes on,
// a fifth and a sixth are required and only the seventh is optional.
void hessian(ScriptEnv& env, Node* node) {
  argument(env, node, expValue, ',');
  argument(env, node, expText, ',');
  argument(env, node, expValue, ',');
  argument(env, node, expValue, ';');
  if (!closed(node)) {
    argument(env, node, expValue, ';');
    if (closed(node)) env.console.fatal0("* Semicolon found when not expected");
    argument(env, node, expValue, ';');
    if (!closed(node)) argument(env, node, expValue);
  }
  stopifnotsemicolon(env, node);
}

}  // namespace

void parsesettings(ScriptEnv& env, Node* node, int32_t code) {
  switch (code) {
    case cmdSetrand: {
      argument(env, node, expValue, ',');
      const std::string word = argument(env, node, expWord, ',')->nodetext;
      // The name is checked here, so a script with a bad distribution name ends while it is
      // compiled and not at the first random number.
      if (word != "uniform" && word != "poisson" && word != "normal")
        env.console.fatal0(
            "* Random number distribution must be \"uniform\", \"normal\", or \"poisson\"");
      argument(env, node, expValue);
      stopifnotsemicolon(env, node);
      return;
    }
    case cmdCgresets:
      values(env, node, 6);
      return;
    case cmdConvtests:
      values(env, node, 18);
      return;
    case cmdJacobian:
    case cmdSleep:
      values(env, node, 1);
      return;
    case cmdRsample:
      values(env, node, 2);
      return;
    case cmdHessian:
      hessian(env, node);
      return;
    default:
      env.console.ifatali("Unknown command code in \"mynewnode\": ", code);
  }
}

}  // namespace tulm::script
