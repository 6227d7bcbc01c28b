// Runs a whole script in-process, as the program does, in a scratch folder of its own, and keeps
// the run (its state, model, screen output and the summary of every iteration) for the test to
// inspect.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run.h"

namespace tulm::testsupport {

struct ScriptRun {
  std::ostringstream screen;
  std::istringstream keyboard;
  std::unique_ptr<driver::Run> run;
  int status = -1;
  std::filesystem::path folder;
  std::vector<solve::IterationSummary> iterations;  // every iteration of every task, in order

  // Writes the script as job.ini and the other files into a new scratch folder, runs it there
  // and returns to the folder the test started in.
  ScriptRun(const std::string& script, const std::map<std::string, std::string>& files = {},
            const std::string& keys = "")
      : keyboard(keys) {
    static int serial = 0;
    folder = std::filesystem::temp_directory_path() /
             ("tulm-unit-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "job.ini") << script;
    for (const auto& [name, text] : files) std::ofstream(folder / name) << text;
    const std::filesystem::path back = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    run = std::make_unique<driver::Run>(std::vector<std::string>{"tulm", "job"}, screen, keyboard);
    run->oniteration = [this](const solve::IterationSummary& it) { iterations.push_back(it); };
    status = run->exec();
    std::filesystem::current_path(back);
  }
  ~ScriptRun() { std::filesystem::remove_all(folder); }

  model::RunState& state() { return run->state; }
  std::string file(const std::string& name) const {
    std::ifstream in(folder / name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace tulm::testsupport
