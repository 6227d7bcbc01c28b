// Runs a whole script in-process, as the program does, in a scratch folder of its own, and keeps
// the run (its state, model, screen output and the summary of every iteration) for the test to
// inspect.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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
  // and returns to the folder the test started in. `setup` may set the run's hooks before it
  // starts.
  ScriptRun(const std::string& script, const std::map<std::string, std::string>& files = {},
            const std::string& keys = "", const std::function<void(driver::Run&)>& setup = nullptr)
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
    if (setup) setup(*run);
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

// A linear fit of three values, x = 1, 2, 3 with standard deviations 0.1, from 0.5: `title` goes
// on the marker line, and `defines`, `postproc` and `callback` are added to those sections.
inline std::string linearscript(const std::string& title, const std::string& defines = "",
                                const std::string& postproc = "",
                                const std::string& callback = "") {
  return "##TULM " + title +
         "\n"
         "section> defines;\n"
         "defarr maindata, DX[3];\n"
         "defarr freefact, FF[3];\n" +
         defines +
         "section!;\n"
         "section> equations;\n"
         "DX[1] = 1.0; DX[2] = 2.0; DX[3] = 3.0;\n"
         "for> ii = 1:1:3;\n"
         "  equ> DX[ii], errmod = -12; DX.C1[ii] = 0.1;\n"
         "    term> pos; @ FF[ii]; term!;\n"
         "  equ!;\n"
         "for!;\n"
         "section!;\n"
         "section> preproc;\n"
         "FF[0] = 0.5;\n"
         "section!;\n"
         "section> postproc;\n" +
         postproc +
         "section!;\n"
         "section> callback;\n" +
         callback + "section!;\n";
}

}  // namespace tulm::testsupport
