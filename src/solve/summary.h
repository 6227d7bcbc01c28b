// What the minimiser tells about its work: the passes over the data by kind, a summary of every
// iteration and a summary of every task. The iteration line and the task report are printed from
// these; tests and benchmarks read them instead of the screen.
#pragma once

#include <cstdint>
#include <string>

namespace tulm::solve {

// Passes over the data values made by the fits of a run, by kind: a measure of the work done,
// read by the benchmarks; nothing in the fit depends on them. (Passes over the subexpression
// equations alone are not counted.)
struct DataPasses {
  int64_t start = 0;       // the initial Q of a task
  int64_t gradient = 0;    // gradient passes without reweighting
  int64_t reweight = 0;    // gradient passes with new weights (restarts)
  int64_t restart = 0;     // Q with the weights in force before the callback of a restart
  int64_t line = 0;        // line-model passes
  int64_t trial = 0;       // trial points of the steps
  int64_t diagnostic = 0;  // Q after the full step without limits (monitor below -3)
  int64_t ending = 0;      // fresh fits for the callback and the final pass of a task
  int64_t total() const {
    return start + gradient + reweight + restart + line + trial + diagnostic + ending;
  }
};
DataPasses operator-(const DataPasses& a, const DataPasses& b);

// Why an iteration restarted the conjugate-gradient recursion.
enum class RestartReason : int32_t {
  None = 0,
  Warmup,      // the fixed restarts of the first iterations of a task or of a level
  UserBreak,   // the break file changed
  BadNorm,     // a would-be convergence while the normalisation was inaccurate ("BN")
  Slow,        // Q decreases ever more slowly, or many step cuts (" C-G Ares")
  TooLong,     // the recursion ran for its longest allowed length (" C-G Ures")
  LeftBand,    // the limited Q left its band (" C-G UDres")
  SmallGrad,   // the gradient norm fell below gg2limit (" C-G gg2res")
  Stagnating,  // many stagnating steps (" C-G Sres")
  Long,        // a long recursion after an earlier long one (" C-G Xres")
};

// Why an iteration rebuilt the preconditioner.
enum class RebuildReason : int32_t {
  None = 0,
  Warmup,       // a fixed rebuild of the first iterations of a task
  UserBreak,    // with the restart of a user break
  Restarts,     // more restarts since the last rebuild than the level number
  LongAgo,      // the last rebuild is long ago
  ModeChanged,  // the callback changed the preconditioning mode
};

// What one iteration did.
struct IterationSummary {
  int32_t iteration = 0;  // itecnt
  int32_t level = 0;      // convergence level after the iteration's ending test
  // Q at the start of the step (with the weights of the gradient pass) and after it, in parts.
  double qold = 0.0;
  double qmain = 0.0;
  double qaux = 0.0;
  double qnew() const { return qmain + qaux; }
  // The line model Q(alpha) ~ Qold - 2 alpha B + alpha^2 A and its prediction.
  double a = 0.0;
  double b = 0.0;
  double alpha0 = 0.0;     // predicted step length B / A
  double qpred = 0.0;      // predicted decrease B^2 / A
  bool stepzero = false;   // A or B was 0: the step moved nothing
  double fullstepq = 0.0;  // Q after the full step without limits (monitor below -3)
  // The step taken.
  int32_t trials = 0;   // trial points evaluated
  double alpha = 0.0;   // step length of the last trial
  double factor = 1.0;  // factor of the last trial
  double g = 1.0;       // acceptance factor of the accepted point
  bool cut = false;     // the last trial put some element onto a limit
  // The gradient and its preconditioned form.
  double gg2 = 0.0;     // squared norm in the preconditioner's metric
  double gnorm2 = 0.0;  // plain squared norm
  double beta = 0.0;    // C-G coefficient of the previous direction
  int32_t kmax = 0;     // element carrying the largest share of gg2
  double ffkmax = 0.0, gradkmax = 0.0, zgradkmax = 0.0, slowkmax = 0.0;  // its figures
  // Restart and rebuild.
  bool restart = false;
  bool rebuild = false;
  RestartReason restartreason = RestartReason::None;
  RebuildReason rebuildreason = RebuildReason::None;
  bool rotated = false;  // the rotation step added a rotation to the direction
  std::string flags;     // the flags of the iteration line
  DataPasses passes;     // passes over the data made by this iteration
  double seconds = 0.0;
};

// Why a task ended.
enum class Termination : int32_t {
  Converged = 0,      // level 3 reached with a run of small decreases of Q
  ConvergedGradient,  // level 3 reached with a small gradient norm
  IterationLimit,     // the step count of level 3 ran out ("NO CONVERGENCE?")
  UserBreak,          // the break file
  ScriptFinish,       // "finish" in the script
  InternalStop,       // an internal stop code
  SelfCancel,         // the self-cancellation index passed its limit
  IterationCap,       // the largest step count of any level was reached without an ending
  ScriptEnding,       // the callback section set "endingnow"
};

// How a task ended.
struct TaskSummary {
  Termination termination = Termination::IterationCap;
  int32_t stopcode = 0;      // the internal stop code of InternalStop
  int32_t level = 0;         // convergence level reached
  int32_t iterations = 0;    // itecnt at the end
  double initialmain = 0.0;  // Q with the start weights at the start values, in two parts
  double initialaux = 0.0;
  double q = 0.0;      // final Q, as the task report gives it
  double qmain = 0.0;  // its part over the main data values
  double trueq = 0.0;  // main-data Q without down-weighting of outliers
  int32_t outlierspos = 0;
  int32_t outliersneg = 0;
  float cancelindex = 0.0f;
  DataPasses passes;  // passes over the data made by this task
  double seconds = 0.0;
  double qaux() const { return q - qmain; }  // the part over the auxiliary equations
  double initialq() const { return initialmain + initialaux; }
};

}  // namespace tulm::solve
