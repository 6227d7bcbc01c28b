// The section runner: compiles the five sections of the script at the start of the run and
// executes them at their moments.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Executes "equations" between the opening and the closing of the model table (called once,
// after the work arrays are allocated).
void scriptrun2(ScriptEnv& env);

// Executes "preproc" (when the script has one) at the start of a task, then checks the Jacobian
// and Hessian output settings.
void scriptrun3a(ScriptEnv& env);

// Executes "callback" and takes over the script's end-of-task request ("endingnow").
void scriptrun4(ScriptEnv& env);

// A view of the Hessian for the Hessian file: rows x cols values stored column by column.
struct MatrixView {
  const double* values = nullptr;
  int32_t rows = 0;
  int32_t cols = 0;
  // Element (i, j), 1-based; 0 outside the matrix held (none is held before a Hessian has been
  // assembled).
  double at(int32_t i, int32_t j) const {
    if (values == nullptr || i < 1 || j < 1 || i > rows || j > cols) return 0.0;
    return values[static_cast<std::size_t>(i - 1) +
                  static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(rows)];
  }
};

// At the end of a task: writes the Hessian rows to the Hessian file (when one is set), then
// executes "postproc".
void scriptrun3b(ScriptEnv& env, const MatrixView& infmat = {});

// The sizes of the run from the storage the definitions assigned (datadim, data1dim, data2dim,
// numffr, numfse1, numff2), and the script's own storage.
void runsizes(ScriptEnv& env);

// The compile steps of scriptrun1, for the sections after "defines": "equations", "preproc"
// (only when "section>" was used), "postproc" and "callback", then the library is closed and,
// under "debug full", the tree is dumped to the log.
void compilelater(ScriptEnv& env);

}  // namespace tulm::script
