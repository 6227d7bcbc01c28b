// The block and matrix functions of the script language.
#include "script/expressions.h"

namespace tulm::script {

void blockfunction(ScriptEnv& env, Node* node, int32_t code) {
  // The block and matrix functions are not part of this build yet.
  env.console.terminalcode = node->nodeline;
  env.console.ifatali("Bad function code", code);
}

}  // namespace tulm::script
