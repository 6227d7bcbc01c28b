// The task-ending test, called after every iteration of the fit: it counts small decreases of Q,
// decides whether the current convergence level is done, moves to the next level (1 -> 2 -> 3,
// each with stricter preconditioner floors), ends the task on convergence in level 3, on the
// iteration budget, on a user or script interrupt or on a runaway self-cancellation index, and
// then writes the task report.
#pragma once

#include <cstdint>

#include "solve/summary.h"

namespace tulm::solve {

struct Context;

// What the iteration tells the test.
struct EndingFacts {
  double qold = 0.0;            // total Q before the iteration's step
  double qnew = 0.0;            // and after it
  int32_t cgsteps = 0;          // C-G steps since the last restart
  int32_t cutcnt = 0;           // step cuts since the last restart
  int32_t badnormprevious = 0;  // bad-normalisation events of the previous restart cycle
};

// What the test decided.
struct EndingDecision {
  bool ended = false;         // the task has ended (its report is written)
  bool badnormreset = false;  // a convergence was refused for bad normalisation: restart
  TaskSummary summary;        // why it ended (termination and stop code)
};

// The test after an iteration. Sets ending, endtype, limscnt and itefinalcnt of the run state;
// the callback section may keep a converged task going.
EndingDecision end3test(Context& ctx, const EndingFacts& facts);

// The report of an ended task: the final pass over the data with the weights in force (outliers
// counted), the final Q and its parts, the true main-data Q and the alert summary, written from
// the task's figures, which are returned (the termination is the caller's).
TaskSummary finalreport(Context& ctx);

}  // namespace tulm::solve
