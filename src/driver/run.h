// The run: every piece of run-wide state, owned in one place, and the run sequence over it.
#pragma once

#include <fstream>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "driver/fit_task.h"
#include "fit/fit_state.h"
#include "io/file_table.h"
#include "io/platform.h"
#include "io/stream.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "script/script.h"
#include "support/clock.h"
#include "support/console.h"
#include "support/history.h"
#include "support/random.h"

namespace tulm::driver {

struct Run {
  // args[0] is the program name, args[1] the script name; further arguments are ignored.
  Run(std::vector<std::string> args, std::ostream& screen, std::istream& keyboard);

  // Runs the whole sequence and returns the exit status: 0 finished or stopped by the script,
  // 1 ended by a user error, 2 by an internal error. Every file is flushed and closed.
  int exec();

  std::vector<std::string> args;
  support::Clock clock;
  support::Console console;
  support::History history;
  support::Random random;  // seeded at construction: seed 1, portable generator, sequences 1-8
  io::StreamFiles streams;
  io::FileTable files;
  io::BreakFile breakFile;
  model::RunState state;
  model::ModelTable model;
  fit::FitState fit;  // preconditioner matrix, rotation, Hessian of the output
  script::Script script;

  std::ofstream logFile;
  std::string myname;      // the script name typed by the user
  std::string myfilename;  // the script file name actually opened
  float vrkversion = 1.343f;
  std::string vrkverstext = "1.343";
  std::string vrkdatetext = "Oct 25, 2010";
  int32_t alarmstop = 0;  // a stop request for the fit (solve::kStopUserBreak, ...)

  // For a host that runs scripts it does not trust (the fuzz target); both null in a run.
  // watch sees every script node before it runs; bound is called after the compilation (before
  // the work arrays are allocated) and when each task's settings are read (before the task is
  // prepared). Either may change the settings or end the run.
  void (*watch)(script::ScriptEnv& env, const script::Node& node) = nullptr;
  void (*bound)(Run& run) = nullptr;

  // Passes over the data values made by the fits of the run so far.
  const solve::DataPasses& passes() const { return passes_; }
  // How each task of the run ended, in task order.
  const std::vector<solve::TaskSummary>& tasks() const { return tasks_; }

  // Called after every iteration of every fit, when set (before exec).
  std::function<void(const solve::IterationSummary&)> oniteration;

 private:
  void startup();
  void sequence();
  void finish();
  // Closes every file and returns the exit status: `status`, or 1 when a file could not be
  // completed (the log included; that is said on the screen).
  int closeAll(int status);
  // The log flushed; a log that cannot be written ends the run (said on the screen).
  void checklog();
  void loglost();
  // The open result files flushed; one that cannot be written ends the run with its name.
  void checkoutputs();
  script::ScriptEnv scriptEnv();

  solve::DataPasses passes_;
  std::vector<solve::TaskSummary> tasks_;
};

}  // namespace tulm::driver
