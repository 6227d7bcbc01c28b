// The fit of one task as the run drives it: the preparation of the task, the minimiser, and the
// hooks through which the minimiser reaches the script (the callback section), the break file,
// the copy requests and the Jacobian and Hessian output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "fit/fit_state.h"
#include "io/platform.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "script/script.h"
#include "solve/hooks.h"
#include "solve/summary.h"
#include "support/console.h"
#include "support/history.h"

namespace tulm::driver {

// The parts of the run that the fit of a task works on.
struct TaskParts {
  support::Console& console;
  support::History& history;
  model::RunState& state;
  model::ModelTable& model;
  fit::FitState& fit;
  script::ScriptEnv& env;  // for the callback section and the script's files
  io::BreakFile& breakFile;
  int32_t& alarmstop;  // the run's stop request (solve::kStopUserBreak, solve::kStopFinish, ...)
  solve::DataPasses& passes;
  // Called after every iteration and at the end of the task, when set.
  std::function<void(const solve::IterationSummary&)> oniteration;
  std::function<void(const solve::TaskSummary&)> ontask;
};

// The minimiser's hooks, implemented with the script and the run's files.
class RunHooks : public solve::Hooks {
 public:
  explicit RunHooks(TaskParts& parts) : p_(parts) {}
  void callback() override;
  void pollbreak(int32_t& mode, int32_t& userbreak) override;
  void applycopyrequests() override;
  void jacobianoutput() override;
  void writeline(const std::string& record) override;
  void iterationdone(const solve::IterationSummary& summary) override;
  void taskdone(const solve::TaskSummary& summary) override;

 private:
  TaskParts& p_;
};

// Copy requests of the script: each pushes the current source values in at the start of its
// destination block, whose older values move up by as many positions.
void applycopyrequests(model::RunState& s);

// Task preparation before the first iteration: flags, damping factors, the model build and the
// equation buffers in the first task, the preconditioner, error-model state, residuals, the
// break-file reference.
void preparetask(TaskParts& parts);

// Prepares the task and runs its fit to the end: the entry point for running the fit of the
// current task once the model table has been filled ("equations" executed) and "preproc" has
// run. Returns how the task ended.
solve::TaskSummary fittask(TaskParts& parts);

}  // namespace tulm::driver
