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

#include "fit/element_loops.h"
#include "fit/fit_state.h"
#include "fit/fitted_values.h"
#include "fit/passes.h"
#include "fit/preconditioning.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "solve/hooks.h"
#include "solve/summary.h"
#include "solve/task_ending.h"
#include "support/console.h"
#include "support/history.h"

namespace tulm::solve {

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
// illegal keys end the run, at the first such element. Large models are done on up to `threads`
// threads (each element by itself, so the result never depends on it).
void checkfflimits(support::Console& console, model::RunState& s, int32_t threads = 1);

// The text that the task report appends to some lines: the robust mode in force.
std::string robusttext(const model::RunState& s);

using fit::GradientTotals;
using fit::LineModel;

// The minimiser's own arrays over the free factor elements 1..numffr, allocated for each task.
struct Workspace {
  support::Bounded<double> ff0;       // factor values at the start of the step
  support::Bounded<double> ffstep0;   // the C-G direction in the preconditioned coordinates
  support::Bounded<double> zgrad;     // preconditioned gradient
  support::Bounded<double> zgradold;  // the previous one (testing mode)
  support::Bounded<float> ffori;      // start values of the task
  // All of them over 1..n, zero. A failed allocation ends the run.
  void allocate(support::Console& console, int32_t n);
};

// The trial point at step length alpha from the start of the step ff0 along ffstep: an element
// whose step would pass a limit, judged with the longest step alphamax, is put part of the way
// to it and marked in ffcut (1 lower, 2 upper); locked and masked elements are held. True when
// an element was cut. An unknown key ends the run at the first such element. Large models are
// done on up to `threads` threads, and four elements at a time in AVX2 lanes where `wide` and the
// processor has them (each element by itself: the same bits either way).
bool trialpoint(support::Console& console, model::RunState& s, Workspace& w, double alpha,
                double alphamax, int32_t threads = 1, bool wide = true);

// The prediction of the line model along the direction.
struct Prediction {
  double alpha0 = 0.0;    // step length B / A
  double qpred = 0.0;     // predicted decrease B^2 / A
  bool stepzero = false;  // A or B is 0: the step moves nothing
};

// The step taken.
struct Step {
  int32_t trials = 0;      // trial points evaluated
  double alpha = 0.0;      // step length of the last trial
  double factor = 1.0;     // factor of the last trial
  double g = 1.0;          // acceptance factor of the accepted point
  bool cut = false;        // the last trial put some element onto a limit
  fit::QTotals qnew;       // Q at the last trial point
  double fullstepq = 0.0;  // Q after the full step without limits (monitor below -3)
};

using fit::Preconditioned;

class Minimiser {
 public:
  explicit Minimiser(Context& ctx) : c_(ctx), s_(ctx.s), pre_(ctx.console, ctx.s, ctx.fit.precm) {}

  // Fits the current task: the start, then iterations until the task-ending test ends it or the
  // iteration limit is reached. Every iteration's summary goes to Hooks::iterationdone, the
  // task's to Hooks::taskdone.
  TaskSummary run();

  const Workspace& workspace() const { return w_; }

 private:
  // The restart and rebuild bookkeeping of a task.
  struct Cycle {
    int32_t lastreset = 1;        // iteration of the last restart
    int32_t cgsteps = 0;          // C-G steps since then
    int32_t resetcount = 1;       // reason-driven restarts (from 1)
    int32_t cgresidx = 1;         // index into cgresfactors
    int32_t rcount = 0;           // restarts since the last rebuild
    int32_t lastrebuild = 0;      // iteration of the last rebuild
    int32_t rebuildwait = 0;      // iterations after which a restart always rebuilds
    int32_t shortcount = 0;       // stagnating steps since the last restart
    int32_t cutcnt = 0;           // step cuts since the last restart (stagnating steps count 2)
    bool xflag = false;           // the last recursion was long
    int32_t rebuildmode = 0;      // preconditioning mode of the last rebuild
    int32_t precondmodx = 1;      // factorisation variant of the packed preconditioner
    int32_t badnormreset = 0;     // the ending test asks for a restart
    int32_t badnormprevious = 0;  // bad-normalisation events of the previous restart cycle
    double gg2avg = 0.0;          // running low average of gg2
    double gradlimitedq = 0.0;    // limited Q of the last gradient pass
    int32_t itelimit = 0;         // the last iteration a task may make
  };

  void start();
  // One iteration; false when the task ends.
  bool iterate();
  void warmup(IterationSummary& it);
  void restartdecision(IterationSummary& it);
  void restartwork();
  void rebuilddecision(IterationSummary& it);
  GradientTotals gradientpass(const IterationSummary& it);
  // The direction ffstep; returns the C-G coefficient used.
  double direction(Preconditioned& pre);
  LineModel linemodel();
  Prediction predict(const LineModel& line);
  Step takestep(const Prediction& p, double qold);
  // One trial point; true when an element was cut at a limit.
  bool trial(double alpha, double alphamax);
  double fullstepdiagnostic(double alpha0);
  void printline(const IterationSummary& it);
  void flag(const char* code) { c_.console.flagsAdd(code); }
  void mark(const char* label) { c_.history.histor(label); }
  // The element loops on the threads of the passes (fit/element_loops.h).
  template <typename F>
  void eachelements(int32_t n, F&& f) {
    fit::eachelements(n, c_.fit.chunks.threads(), f);
  }
  template <typename F>
  int32_t orelements(int32_t n, F&& f) {
    return fit::orelements(n, c_.fit.chunks.threads(), f);
  }

  Context& c_;
  model::RunState& s_;
  Workspace w_;
  fit::Preconditioner pre_;
  Cycle cycle_;
  bool ended_ = false;        // the ending test ended the task
  TaskSummary report_;        // the figures of its report
  double initialmain_ = 0.0;  // Q with the start weights at the start values
  double initialaux_ = 0.0;
};

}  // namespace tulm::solve
