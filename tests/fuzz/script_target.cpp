// Fuzz target: a script, run as the program runs it. The input is the script file, optionally
// followed by the files it reads ("@@file NAME" lines, see scratch.h). The run is the program's
// own (driver::Run): the marker line, the compilation of all five sections with the execution of
// "defines" between, the allocation of the work arrays, the execution of "equations", and then
// every task as a run makes it: "preproc", the task preparation with the build and check of the
// model table, the fit with its rotation steps and callbacks, the task report with the Jacobian
// and Hessian output, and "postproc".
//
// An end through the program's own error path (RunEnded) is a normal end of an input. The run is
// bounded so that an input costs little: each task makes a few iterations (the iteration budgets
// of the three convergence levels are cut down), a run makes a few tasks, and a fit, Hessian,
// Jacobian, packed preconditioner or rotation too large for that is not started. The executor is
// watched: an input that runs too long, stores too much, writes too much, sleeps or opens a file
// for writing outside the scratch folder is ended there, as a slow or unsafe input, not a
// finding.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/run.h"
#include "scratch.h"
#include "script/block_functions.h"
#include "script/script.h"
#include "support/console.h"

namespace tulm::fuzz {
namespace {

using script::Node;
using script::ScriptEnv;

// Bounds of one input.
constexpr int64_t kMaxNodes = 2000000;       // nodes the executor runs
constexpr int64_t kClockEvery = 4096;        // nodes between looks at the clock
constexpr double kMaxSeconds = 1.0;          // time the executor runs
constexpr int64_t kMaxStorage = 1000000;     // storage positions of all arrays together
constexpr int64_t kMaxOutput = 32 << 20;     // bytes on the screen, in the log and in files
constexpr int64_t kMaxModelWords = 4000000;  // initial words of the model table
constexpr int64_t kMaxIterations = 1000000;  // iterations the Q history is sized for
// The fit.
constexpr int32_t kMaxTasks = 3;                   // tasks of a run
constexpr int32_t kLevelBudget[4] = {0, 3, 5, 8};  // iterations per convergence level
constexpr int64_t kMaxFitWords = 1000000;          // model words and data values of a fit
constexpr int64_t kMaxPacked = 250000;             // elements of the packed preconditioner
constexpr int64_t kMaxHessian = 250000;            // elements of the Hessian
constexpr int64_t kMaxJacobian = 4000000;          // data values times free factor elements
constexpr int32_t kMaxRotation = 200;              // columns of the rotated factor blocks

struct Watch {
  int64_t nodes = 0;
  int32_t bounds = 0;  // calls of bound(): the first after the compilation, then one per task
  std::chrono::steady_clock::time_point start;
  std::ostringstream* screen = nullptr;
};
Watch watched;

int64_t storage(script::Arrays& arrays) {
  int64_t total = 0;
  for (int32_t type = script::typeConstFact; type <= script::typeScriptText; ++type) {
    const int64_t n = arrays.orig(type);
    total += n < 0 ? -n : n;
  }
  return total;
}

// The screen and every file of the scratch folder (the log among them).
int64_t output() {
  int64_t total = static_cast<int64_t>(watched.screen->tellp());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(".", ec))
    if (entry.is_regular_file(ec)) total += static_cast<int64_t>(entry.file_size(ec));
  return total;
}

// An "openfile" may name a file only by a plain name given as a literal (or keep the name the
// file number had).
bool safeopen(const Node& statement) {
  const Node* name = statement.child(2);
  if (name == nullptr || name->nt1 != script::kindTextConst) return false;
  const std::string_view text =
      support::rtrim(name->nodelongtext != nullptr ? *name->nodelongtext : name->nodetext);
  return text.empty() || plainname(text);
}

// The Jacobian and the Hessian that the current sizes could make, whatever layout is chosen.
bool jacohesssmall(const model::RunState& s) {
  const int64_t n = std::max(s.numffr, 0);
  return n * n <= kMaxHessian && n * std::max(s.datadim, 0) <= kMaxJacobian;
}

// The widest factor block that Rotprecond could rotate.
bool rotationsmall(script::Arrays& arrays) {
  for (int32_t a = 1; a <= script::kMaxArrays; ++a)
    if (arrays.type(a) == script::typeFreeFact &&
        arrays.arr1[static_cast<std::size_t>(a)][3] > kMaxRotation)
      return false;
  return true;
}

void watch(ScriptEnv& env, const Node& node) {
  ++watched.nodes;
  if (watched.nodes > kMaxNodes) env.console.stop(0);
  if (watched.nodes % kClockEvery == 0 &&
      std::chrono::duration<double>(std::chrono::steady_clock::now() - watched.start).count() >
          kMaxSeconds)
    env.console.stop(0);
  if (storage(env.script.arrays) > kMaxStorage) env.console.stop(0);
  if (node.nt1 == script::kindNumFunc && node.nt2 == script::bfRotprecond &&
      !rotationsmall(env.script.arrays))
    env.console.stop(0);
  if (node.nt1 != script::kindStatement || node.beflag < 0) return;
  switch (node.nt2) {
    case script::cmdSleep:
      env.console.stop(0);
    case script::cmdOpenfile:
      if (!safeopen(node)) env.console.stop(0);
      return;
    case script::cmdWrite:
      if (output() > kMaxOutput) env.console.stop(0);
      return;
    // Settings that the callback section may change while a task runs, after bound() has seen
    // the task: refused when the largest result they could ask for is too large.
    case script::cmdJacobian:
    case script::cmdHessian:
      if (!jacohesssmall(env.state)) env.console.stop(0);
      return;
    default:
      return;
  }
}

// The profile of the packed preconditioner is at most as wide as the widest coupling.
bool packedsmall(const model::RunState& s) {
  int64_t width = 1;
  for (int32_t k = 1; k <= s.numffr; ++k) width = std::max<int64_t>(width, s.ffprecc[k]);
  return std::min<int64_t>(width, s.numffr) * s.numffr <= kMaxPacked;
}

// After the compilation: what the allocation of the work arrays would cost. Before each task: the
// number of tasks, the iteration budgets and the size of what the task would compute.
void bound(driver::Run& run) {
  model::RunState& s = run.state;
  support::Console& con = run.console;
  const bool compiled = watched.bounds++ == 0;
  if (std::chrono::duration<double>(std::chrono::steady_clock::now() - watched.start).count() >
      kMaxSeconds)
    con.stop(0);
  if (compiled) {
    if (storage(run.script.arrays) > kMaxStorage || run.model.modeldim > kMaxModelWords ||
        s.maxmaxitecnt > kMaxIterations)
      con.stop(0);
    return;
  }
  if (s.repeat > kMaxTasks) con.stop(0);
  s.repeats = std::min(s.repeats, kMaxTasks);
  for (int32_t l = 1; l <= 3; ++l)
    s.max_cumul_cnt[l] = std::min(s.max_cumul_cnt[l], kLevelBudget[l]);
  s.maxmaxitecnt = std::min(s.maxmaxitecnt, kLevelBudget[3]);
  if (int64_t{run.model.modelsize} + s.datadim > kMaxFitWords) con.stop(0);
  if (s.precondmode > 1 && !packedsmall(s)) con.stop(0);
  if ((s.dojaco > 0 || s.dohess > 0) && !jacohesssmall(s)) con.stop(0);
  if (run.fit.rotation.rotdimp > kMaxRotation) con.stop(0);
  if (output() > kMaxOutput) con.stop(0);
}

// The program's run, with the screen in a string and a keyboard that is at its end.
struct Machine {
  std::ostringstream screen;
  std::istringstream keyboard;
  driver::Run run{{"tulm", "job"}, screen, keyboard};

  Machine() {
    run.watch = &watch;
    run.bound = &bound;
    watched = Watch{0, 0, std::chrono::steady_clock::now(), &screen};
  }
  // With FUZZ_SCREEN set (to look at what an input does), the screen goes to standard error.
  ~Machine() {
    if (std::getenv("FUZZ_SCREEN") != nullptr) std::cerr << screen.str();
  }
};

Scratch* scratch = nullptr;

}  // namespace
}  // namespace tulm::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tulm::fuzz::scratch = new tulm::fuzz::Scratch;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tulm::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  scratch->run<Machine>(splitfiles("job.ini", input), [](Machine& m) { m.run.exec(); });
  return 0;
}
