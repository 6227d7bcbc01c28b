// What the minimiser asks of the world above it. The minimiser knows nothing of the script or of
// the run driver: at its fixed points it calls these, and the driver implements them with the
// script (the callback section), the break file, the copy requests and the output files.
#pragma once

#include <cstdint>
#include <string>

namespace tulm::solve {

// Stop requests that the world above sets in the run's alarmstop (any other positive code is an
// internal stop); the ending test takes them and clears alarmstop.
inline constexpr int32_t kStopUserBreak = 999;  // the user's break file
inline constexpr int32_t kStopFinish = 998;     // "finish" in the script

struct IterationSummary;
struct TaskSummary;

class Hooks {
 public:
  virtual ~Hooks() = default;

  // Runs the callback section, which may read and change the run state (factor values, settings,
  // "endingnow").
  virtual void callback() = 0;

  // Polls the break file. mode 2: a change of the file asks to end the task; mode 3: it also asks
  // whether further tasks should run, and turns mode into 2 when they should not. userbreak
  // becomes 1 when the file changed.
  virtual void pollbreak(int32_t& mode, int32_t& userbreak) = 0;

  // Applies the script's copy requests after a step.
  virtual void applycopyrequests() = 0;

  // The Jacobian and Hessian output of the task report (called only when one is asked for).
  virtual void jacobianoutput() = 0;

  // Writes one line of progress to the screen and the log.
  virtual void writeline(const std::string& record) = 0;

  // Observers: called after every iteration and once when a task has ended. Nothing the
  // minimiser does depends on them.
  virtual void iterationdone(const IterationSummary& /*summary*/) {}
  virtual void taskdone(const TaskSummary& /*summary*/) {}
};

}  // namespace tulm::solve
