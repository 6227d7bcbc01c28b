// A script machinery on string streams: a console, the stream files with the script text on
// unit 4 (read from a scratch file), the run state and the script state.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "io/stream.h"
#include "model/run_state.h"
#include "script/script.h"
#include "support/console.h"

namespace tulm::script::testing {

class ScriptFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tulm-script-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    console.attachLog(&log);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes a file into the scratch folder and returns its path.
  std::string file(const std::string& name, const std::string& text) {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Opens text as the script on unit 4 and initialises the compiler; the size message of the
  // open is cleared from the sinks.
  void script(const std::string& text) {
    state.linenumber = 0;
    state.inclinenumber = 0;
    // Everything but the tree starts afresh, so that cases in one test do not meet.
    s.source = Source{};
    s.token = Token{};
    s.variables = Variables{};
    s.arrays = Arrays{};
    s.subrs = {};
    s.blockarrass = -1;
    s.blockmodeseen = 0;
    s.dummyflag = 0;
    s.endused = 0;
    s.phase = 0;
    s.settype = 0;
    s.debug = s.debug2 = s.fulldebug = 0;
    s.scriptversion = 0.0f;
    streams.openforstream(kScriptUnit, file("script.ini", text), "old");
    inittulm(env);
    clear();
  }
  void clear() {
    screen.str("");
    log.str("");
  }
  // Runs f and returns the exit status it ended the run with, or -1 when it returned.
  int ends(const std::function<void()>& f) {
    try {
      f();
    } catch (const support::RunEnded& end) {
      return end.status;
    }
    return -1;
  }
  const std::filesystem::path& dir() const { return dir_; }

  std::ostringstream screen, log;
  std::istringstream keyboard;
  support::Console console{screen, keyboard};
  io::StreamFiles streams{console};
  model::RunState state;
  Script s;
  ScriptEnv env{s, console, streams, state};

 private:
  std::filesystem::path dir_;
};

}  // namespace tulm::script::testing
