// The section runner: compiles the five sections of the script at the start of the run and
// executes them at their moments.
#pragma once

#include "script/script.h"

namespace tulm::script {

// Texts that locate a fatal error in the script.
inline constexpr std::string_view kTerminalCompile =
    "When compiling the script, error occurred on/near line number    ";
inline constexpr std::string_view kTerminalExecute =
    "When executing the script, error occurred on/near line number    ";

// Compiles all sections and runs the definitions section (called once, before the work arrays
// are allocated).
void scriptrun1(ScriptEnv& env);

// The sizes of the run from the storage the definitions assigned (datadim, data1dim, data2dim,
// numffr, numfse1, numff2), and the script's own storage.
void runsizes(ScriptEnv& env);

// The compile steps of scriptrun1, for the sections after "defines": "equations", "preproc"
// (only when "section>" was used), "postproc" and "callback", then the library is closed and,
// under "debug full", the tree is dumped to the log.
void compilelater(ScriptEnv& env);

}  // namespace tulm::script
