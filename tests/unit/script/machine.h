// A whole script machinery for executor tests: console on string streams, run state, random
// generator, file table, model table and script; runs a script through the section runner.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "io/file_table.h"
#include "io/stream.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "script/executor.h"
#include "script/runner.h"
#include "script/script.h"
#include "script/tree.h"
#include "script/variables.h"
#include "support/console.h"
#include "support/random.h"

namespace tulm::script::testing {

struct Machine {
  std::ostringstream screen, log;
  std::istringstream keyboard;
  support::Console console{screen, keyboard};
  io::StreamFiles streams{console};
  model::RunState state;
  Script s;
  support::Random random{console};
  io::FileTable files;
  model::ModelTable model;
  int32_t alarm = 0;
  bool openmodel = false;  // the equations section gets a model table to write into
  ScriptEnv env{s, console, streams, state, 1.343f, "1.343", &random, &files, &alarm, &model};

  Machine() { console.attachLog(&log); }

  // Runs f; returns the exit status it ended the run with, or -1 when it returned.
  template <typename F>
  int guarded(F&& f) {
    try {
      f();
    } catch (const support::RunEnded& end) {
      return end.status;
    }
    return -1;
  }

  // Compiles the sections and runs the definitions; with equations given, the work arrays are
  // allocated and the equations section runs as the section runner does it.
  int run(const std::string& defines, const std::string& equations = "") {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("tulm-exec-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "script.ini").string();
    std::ofstream(path, std::ios::binary) << defines << "\nend!;\n"
                                          << equations << "\nend!;\nend!;\nend!;\n";
    streams.openforstream(kScriptUnit, path, "old");
    const int status = guarded([&] {
      scriptrun1(env);
      if (!equations.empty()) runequations();
    });
    streams.close(kScriptUnit);
    std::filesystem::remove_all(dir);
    return status;
  }

  void runequations() {
    model::allocme(console, state);
    if (openmodel) model::openModelTable(console, model, state);
    s.phase = phaseExecEquations;
    getspecvars(env);
    state.ffscr = state.ff;
    mynode(env, s.tree.equblock);
    state.ff = state.ffscr;
    setspecvars(env);
  }

  // A two-letter numeric variable by name.
  double var(const std::string& name) const {
    static const std::string chars = "0123456789abcdefghijklmnopqrstuvwxyz";
    const int32_t n = 241 + 40 * (name[0] - 'a') + static_cast<int32_t>(chars.find(name[1]));
    return s.variables.vars[n];
  }
  // A text variable "##c" of call level 0, without trailing blanks.
  std::string text(char c, int level = 0) const {
    static const std::string chars =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string& t =
        s.variables.stringvars[static_cast<std::size_t>(level)][chars.find(c) + 1];
    return std::string(support::rtrim(t));
  }

  // The message lines of the error that ended the run, without star lines and leading blank;
  // an internal error is prefixed with "internal: ".
  std::string error(int status) const {
    if (status < 0) return "no error";
    const std::string l = screen.str();
    std::size_t start = l.find("ERROR in");
    if (start == std::string::npos) return "no error message";
    start = l.find('\n', start) + 1;
    const std::size_t end = l.find(" Run is ended now");
    const std::string lines = l.substr(start, end - start);
    std::string out;
    std::size_t p = 0;
    while (p < lines.size()) {
      const std::size_t q = lines.find('\n', p);
      const std::string line = lines.substr(p, q - p);
      if (!line.starts_with(" ****")) out += line.substr(1) + "\n";
      p = q + 1;
    }
    return status == 2 ? "internal: " + out : out;
  }
};

// Whether two array references agree in every field a resolution sets.
inline bool sameref(const ArrRef& a, const ArrRef& b) {
  return a.code == b.code && a.type == b.type && a.spectype == b.spectype &&
         a.dummycode == b.dummycode && a.numinds == b.numinds && a.blockmode == b.blockmode &&
         a.elemcount == b.elemcount && a.specpermit == b.specpermit && a.vecindex == b.vecindex &&
         a.litind == b.litind && a.lowind == b.lowind && a.highind == b.highind &&
         a.curind == b.curind;
}

}  // namespace tulm::script::testing
