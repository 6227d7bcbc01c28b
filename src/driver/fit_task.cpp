/*
 * Prepares one task of the run, hands it to the minimiser and returns its summary. The hooks
 * object forwards each request of the minimiser to the script, break file, console or optional
 * observers held in the shared task parts. Preparation must come first, because it resets the
 * state that the minimiser then works on. Model table and work buffers are built in the first task
 * and kept for later ones.
 */
#include "driver/fit_task.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "driver/jacobian_output.h"
#include "fit/error_models.h"
#include "fit/preconditioning.h"
#include "model/allocation.h"
#include "model/model_build.h"
#include "script/runner.h"
#include "solve/minimiser.h"

namespace tulm::driver {

using model::kNoMemory;
using model::RunState;

void RunHooks::callback() {
  script::scriptrun4(p_.env);
}

void RunHooks::pollbreak(int32_t& mode, int32_t& userbreak) {
  p_.breakFile.mybreak("tulm", mode, userbreak);
}

// The namespace qualifier is needed: inside the class the bare name would find this member, which
// takes no argument.
void RunHooks::applycopyrequests() {
  driver::applycopyrequests(p_.state);
}

void RunHooks::jacobianoutput() {
  jacohessoutput(p_.console, p_.state, p_.model, p_.fit, p_.env.files);
}

void RunHooks::writeline(const std::string& record) {
  p_.console.message0(record);
}

// An empty std::function throws when called, so an unset observer is skipped.
void RunHooks::iterationdone(const solve::IterationSummary& summary) {
  if (p_.oniteration) p_.oniteration(summary);
}

void RunHooks::taskdone(const solve::TaskSummary& summary) {
  if (p_.ontask) p_.ontask(summary);
}

// Requests are handled in list order, so a later one sees values moved by an earlier one. The
// first request with a source count below 1 ends the whole list.
void applycopyrequests(RunState& s) {
  for (const RunState::CopyRequest& req : s.copyreqlist) {
    const int32_t n = req.srccount;
    if (n < 1) break;
    const int32_t d0 = req.deststart;
    const int32_t w = req.destcount;
    // Runs from the top down so that no value is overwritten before it has moved. With d0 = 10, w
    // = 4 and n = 1, elements 12, 11 and 10 move to 13, 12 and 11, which frees 10 for the new
    // value.
    if (n < w)
      for (int32_t j = d0 + w - 1; j >= d0 + n; --j) s.ff[j] = s.ff[j - n];
    // Source type 26 takes damping factors instead of factor values.
    for (int32_t m = 0; m < n; ++m)
      s.ff[d0 + m] = req.srctype == 26 ? s.ffslow[req.srcstart + m] : s.ff[req.srcstart + m];
    // Copied free elements start their damping afresh (a block starting at element 1 keeps it).
    if (d0 >= 2 && d0 <= s.numffr + 1)
      for (int32_t j = d0; j <= std::min(d0 + n - 1, s.numffr); ++j) s.ffslow[j] = 1.0;
  }
}

void preparetask(TaskParts& p) {
  support::Console& console = p.console;
  model::RunState& state = p.state;
  model::ModelTable& model = p.model;
  fit::FitState& fit = p.fit;
  const bool first = state.repeat == 1;
  console.flagsReset();
  state.ffslow.fill(1.0);
  solve::checkfflimits(console, state);
  state.ff[0] = 0.0;
  if (first) {
    model::modelbuild(console, state, model);
    fit.work.allocate(console, state);
    fit.chunks.build(state, model);
    if (fit::precondkind(state.precondmode) == fit::PrecondKind::Plain)
      state.fii2inew.fill(1.0);
    else if (fit::precondkind(state.precondmode) == fit::PrecondKind::Matrix)
      fit::precsetup(console, state, fit.precm);
  } else if (fit::precondkind(state.precondmode) == fit::PrecondKind::Matrix) {
    // A matrix mode chosen only for a later task gets its matrix now; otherwise the adjustments
    // of the preconditioner are reported per task.
    if (!fit.precm.allocated())
      fit::precsetup(console, state, fit.precm);
    else
      fit.precm.adjustcount = 0;
  }
  truehessiancheck(console, state, model);
  // Error-model state: data values whose error model freezes their weight keep it, and their
  // standard deviation, from the previous task.
  for (int64_t i = 1; i <= state.datadim; ++i) {
    // The first task has no earlier weights to keep, so there even frozen values are initialised.
    if (!first && state.errormodels[i] == static_cast<int32_t>(fit::ErrorModel::Frozen)) continue;
    state.ee[i] = 0.0;
    state.aastddev[i] = 1.0f;
  }
  state.resi.fill(0.0);
  state.newstdd = 1;
  fit::meqqsetup(state, 0, 0);
  // With good start values declared, this second setup replaces the non-robust one above, so the
  // robust setting applies from the first iteration.
  if (state.goodstart > 0) {
    state.newstdd = 2;
    fit::meqqsetup(state, state.robust, 0);
  }
  fit::Rotation& rot = fit.rotation;
  if (rot.rotdimi > 0) {
    std::fill(rot.rotalagged.v.begin(), rot.rotalagged.v.end(), 0.0);
    std::fill(rot.rotalaggedabs.v.begin(), rot.rotalaggedabs.v.end(),
              state.goodstart < 1 ? 1e-6 : 1e-7);
  }
  // The reference state of the break file "tulmbreak".
  int32_t mode = 1;
  p.breakFile.mybreak("tulm", mode, state.userbreak);
}

// The hooks and the context refer to the caller's parts, which must therefore outlive the run.
solve::TaskSummary fittask(TaskParts& parts) {
  preparetask(parts);
  RunHooks hooks(parts);
  solve::Context ctx{parts.console, parts.history, parts.state,     parts.model,
                     parts.fit,     hooks,         parts.alarmstop, parts.passes};
  return solve::Minimiser(ctx).run();
}

}  // namespace tulm::driver
