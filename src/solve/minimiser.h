// The fit of one task: a preconditioned conjugate-gradient minimisation of Q over the free factor
// elements. Each iteration computes the gradient, turns it into a search direction with the
// diagonal or the packed-matrix preconditioner, predicts the step length from a quadratic model
// of Q along it, takes the step inside the factor limits with up to ten trials, adapts the
// per-element damping, writes the iteration line and asks the task-ending test whether to go on.
// At restarts the error-model weights are renewed (robust down-weighting), the callback section
// runs and from time to time the preconditioner is rebuilt.
#pragma once

#include <cstdint>
#include <string>

#include "fit/fitted_values.h"
#include "fit/passes.h"
#include "fit/preconditioning.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "solve/hooks.h"
#include "solve/summary.h"
#include "support/console.h"
#include "support/history.h"

namespace tulm::solve {

// Stop codes of alarmstop that are not internal stops.
inline constexpr int32_t kStopUserBreak = 999;  // the user's break file
inline constexpr int32_t kStopFinish = 998;     // "finish" in the script

// The parts of the run that the fit of a task works on.
struct Context {
  support::Console& console;
  support::History& history;
  model::RunState& s;
  model::ModelTable& table;
  fit::FitState& fit;
  Hooks& hooks;
  int32_t& alarmstop;  // kStopUserBreak, kStopFinish, else an internal stop code; 0: none
  DataPasses& passes;
};

// Puts every free factor element inside its limits and applies the fixed keys (locked and masked
// elements get the smallest damping factor, masked ones the value 0). Contradictory limits and
// illegal keys end the run.
void checkfflimits(support::Console& console, model::RunState& s);

// The text that the task report appends to some lines: the robust mode in force.
std::string robusttext(const model::RunState& s);

using fit::GradientTotals;
using fit::LineModel;

class Minimiser {
 public:
  explicit Minimiser(Context& ctx) : c_(ctx), s_(ctx.s) {}

  // Fits the current task: the start, then iterations until the task-ending test ends it or the
  // iteration limit is reached.
  TaskSummary run();

 private:
  void start();
  // One iteration; false when the task ends.
  bool iterate();
  void warmup();
  void restartdecision();
  void restartwork();
  void clearinformation();
  GradientTotals gradientpass();
  void rebuilddiagonal();
  void direction();
  LineModel linemodel();
  // Takes the step length and the predicted decrease from the line model.
  void predict(const LineModel& line);
  void takestep();
  void trial(double alpha, double alphamax);
  void fullstepdiagnostic();
  void printline();
  // Adds the diagonal information of the pass to the preconditioner (and saves the assembled
  // packed matrix).
  void storefii();
  // The preconditioned gradient zgrad of g, with gg2, gnorm2 and the element kmax that carries
  // the largest share of gg2.
  void precond1(const support::Bounded<double>& g);
  void flag(const char* code) { c_.console.flagsAdd(code); }
  void mark(const char* label) { c_.history.histor(label); }

  Context& c_;
  model::RunState& s_;

  // Restart and rebuild bookkeeping.
  int32_t lastreset_ = 1;    // iteration of the last restart
  int32_t cgsteps_ = 0;      // C-G steps since then
  int32_t resetcount_ = 1;   // reason-driven restarts (from 1)
  int32_t cgresidx_ = 1;     // index into cgresfactors
  bool restart_ = false;     // R: this iteration restarts the C-G recursion
  bool rebuild_ = false;     // P: this iteration rebuilds the preconditioner
  int32_t rcount_ = 0;       // restarts since the last rebuild
  int32_t lastrebuild_ = 0;  // iteration of the last rebuild
  int32_t rebuildwait_ = 0;  // iterations after which a restart always rebuilds
  int32_t shortcount_ = 0;   // stagnating steps since the last restart
  bool xflag_ = false;
  int32_t rebuildmode_ = 0;  // preconditioning mode of the last rebuild
  double gg2avg_ = 1e10;     // running low average of gg2
  double beta_ = 0.0;
  double gnorm2_ = 0.0;   // plain squared gradient norm
  int32_t kmax_ = 1;      // element with the largest share of gg2
  double cmax_ = 0.0;     // that share
  int32_t itelimit_ = 0;  // the last iteration a task may make

  // Q at the start of the step (from the gradient pass) and after it, and the limited Q of the
  // last gradient pass.
  double qold_ = 0.0;
  fit::QTotals qnew_;
  double gradlimitedq_ = 0.0;

  // The prediction of the line model.
  double alpha0_ = 0.0;
  double qpred_ = 0.0;
  bool stepzero_ = false;   // B = 0: the step moves nothing
  double fullstepq_ = 0.0;  // Q after the full step without limits (diagnostics)

  // The step taken.
  double alpha_ = 0.0;   // step length of the last trial
  double factor_ = 1.0;  // factor of the last trial
  double g_ = 1.0;       // acceptance factor
  int32_t trials_ = 0;
  bool cutthistrial_ = false;
};

}  // namespace tulm::solve
