// Fuzz target: a script, compiled as the program compiles it. The input is the script file,
// optionally followed by the files it reads ("@@file NAME" lines, see scratch.h). The run goes as
// far as the program goes before the first fit: the marker line, the compilation of all five
// sections with the execution of "defines" between, the allocation of the work arrays, the
// execution of "equations" and the build and check of the model table.
//
// An end through the program's own error path (RunEnded) is a normal end of an input. The
// executor is watched: an input that runs too long, stores too much, writes too much, sleeps or
// opens a file for writing outside the scratch folder is ended there, as a slow or unsafe
// input, not a finding.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "io/file_table.h"
#include "io/stream.h"
#include "model/model_build.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "scratch.h"
#include "script/runner.h"
#include "script/script.h"
#include "support/console.h"
#include "support/random.h"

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

struct Watch {
  int64_t nodes = 0;
  std::chrono::steady_clock::time_point start;
  std::ostringstream* screen = nullptr;
  std::ostringstream* log = nullptr;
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

int64_t output() {
  int64_t total = static_cast<int64_t>(watched.screen->tellp()) + watched.log->tellp();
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

void watch(ScriptEnv& env, const Node& node) {
  ++watched.nodes;
  if (watched.nodes > kMaxNodes) env.console.stop(0);
  if (watched.nodes % kClockEvery == 0 &&
      std::chrono::duration<double>(std::chrono::steady_clock::now() - watched.start).count() >
          kMaxSeconds)
    env.console.stop(0);
  if (storage(env.script.arrays) > kMaxStorage) env.console.stop(0);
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
    default:
      return;
  }
}

// Everything a script reaches, as the run owns it, with the screen and the log in strings and a
// keyboard that is at its end.
struct Machine {
  std::ostringstream screen, log;
  std::istringstream keyboard;
  support::Console console{screen, keyboard};
  io::StreamFiles streams{console};
  model::RunState state;
  script::Script script;
  support::Random random{console};
  io::FileTable files;
  model::ModelTable model;
  int32_t alarm = 0;
  ScriptEnv env{script, console, streams, state, 1.343f, "1.343", &random, &files, &alarm, &model};

  Machine() {
    console.attachLog(&log);
    env.watch = &watch;
    watched = Watch{0, std::chrono::steady_clock::now(), &screen, &log};
  }
  // However the run ended, the files it wrote are completed and closed, as at the end of a run.
  ~Machine() { files.closeoutputfiles(); }

  // The start of the run: the script as file 4 and its first non-blank line, which must carry
  // the marker of a script.
  bool start() {
    streams.openforstream(io::kScriptUnit, "job.ini", "old");
    if (streams.fileerr(io::kScriptUnit) != 0) return false;
    std::string line;
    while (true) {
      int lines = 0;
      int length = 0;
      ++state.linenumber;
      streams.readstream(io::kScriptUnit, 1, lines, line, script::kScriptLineLength, length);
      if (lines < 0 || streams.fileerr(io::kScriptUnit) != 0) return false;
      if (!support::rtrim(line).empty()) break;
    }
    return line.find("##TULM") != std::string::npos;
  }

  // The run up to its first fit, as far as the bounds allow.
  void run() {
    if (!start()) return;
    script::scriptrun1(env);
    if (storage(script.arrays) > kMaxStorage || model.modeldim > kMaxModelWords ||
        state.maxmaxitecnt > kMaxIterations)
      return;
    state.subexpressions = state.numfse1 <= state.numff2 && state.numffr < state.numfse1;
    model::allocme(console, state);
    if (state.repeats < 1) state.repeats = 1;
    script::scriptrun2(env);
    model::modelbuild(console, state, model);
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
  scratch->run<Machine>(splitfiles("job.ini", input), [](Machine& m) { m.run(); });
  return 0;
}
