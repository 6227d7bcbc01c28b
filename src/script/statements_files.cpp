// The file statements "read", "write", "openfile" and "closefile".
#include "script/executor.h"

namespace tulm::script {

void execfilestatement(ScriptEnv& env, Node* node, int32_t code) {
  // The file statements are not part of this build yet.
  env.console.terminalcode = node->nodeline;
  env.console.ifatali("bad command code when executing nodes", code);
}

}  // namespace tulm::script
