// The task-ending test, called after every iteration of the fit: it counts small decreases of Q,
// decides whether the current convergence level is done, moves to the next level (1 -> 2 -> 3,
// each with stricter preconditioner floors), ends the task on convergence in level 3, on the
// iteration budget, on a user or script interrupt or on a runaway self-cancellation index, and
// then writes the task report.
#pragma once

#include <cstdint>

namespace tulm::solve {

struct Context;

// qold and qnew: total Q before and after the iteration's step; cgsteps: C-G steps since the last
// restart. Sets ending, endtype, limscnt, itefinalcnt and badnormreset.
void end3test(Context& ctx, double qold, double qnew, int32_t cgsteps);

// The report of an ended task: the final pass over the data with the weights in force (outliers
// counted), the final Q and its parts, the true main-data Q and the alert summary.
void finalreport(Context& ctx);

}  // namespace tulm::solve
