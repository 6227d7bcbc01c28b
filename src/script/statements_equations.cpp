// The equation-generating commands.
#include "script/executor.h"

namespace tulm::script {

void execequation(ScriptEnv& env, Node* node, int32_t code) {
  // The equation commands are not part of this build yet.
  env.console.terminalcode = node->nodeline;
  env.console.ifatali("bad command code when executing nodes", code);
}

}  // namespace tulm::script
