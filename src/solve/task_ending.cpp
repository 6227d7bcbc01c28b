#include "solve/task_ending.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "fit/chunked_passes.h"
#include "fit/error_models.h"
#include "fit/fitted_values.h"
#include "fit/passes.h"
#include "fit/preconditioning.h"
#include "format/format.h"
#include "solve/minimiser.h"

namespace tulm::solve {

using format::FormatItem;
using model::RunState;

namespace {

// Fresh fits for the callback section, which then runs.
void refreshandcallback(Context& ctx) {
  fit::dofitforcallback(ctx.console, ctx.history, ctx.s, ctx.table, ctx.fit.chunks);
  ++ctx.passes.ending;
  ctx.hooks.callback();
}

// Fitted values smaller than this share of the data values are lost in the rounding of Q: a
// step then changes Q by less than its last digits, and the fit wanders instead of fitting.
constexpr double kUnresolvedModel = 1e-13;

std::string scientific(double v) {
  return format::formatRecords("(ES9.2)", {FormatItem::real8(v)}).front();
}

// Refuses the result of a task whose fitted values stayed too small to be seen in Q (data values
// many orders of magnitude larger than the model at its start values): the iteration cannot have
// moved the factors towards the data, so whatever it ended with would be a wrong result. The
// sums of the last reweighting pass give the weighted size of the fitted values.
void unresolvedmodel(Context& ctx, double qmain) {
  RunState& s = ctx.s;
  if (!(s.cumulsum > 0.0) || !(qmain > 0.0)) return;
  const double ratio = std::sqrt(s.cumulsum / qmain);
  if (ratio >= kUnresolvedModel) return;
  double largest = 0.0;
  for (int32_t i = 1; i <= s.data1dim; ++i)
    if (s.ee[i] > 0.0) largest = std::max(largest, std::fabs(static_cast<double>(s.aa[i])));
  support::Console& con = ctx.console;
  con.fasolerror0("*/ The fitted values are about" + scientific(ratio) +
                  " times the size of the data,");
  con.fasolerror0("*| whose values reach" + scientific(largest) +
                  ". At that scale Q cannot tell the model");
  con.fasolerror0("*| from zero: the fit did not move the factors towards the data, and its");
  con.fasolerror0("*| result would be wrong. Scale the data values and their std-dev down (or");
  con.fatal0("*\\ the start values of the factors up) so that both are of similar size.");
}

// The preconditioning summary of an ended task.
void precondsummary(Context& ctx) {
  RunState& s = ctx.s;
  support::Console& con = ctx.console;
  if (s.monitor >= 10) return;
  con.messagei("Preconditioning mode = ", s.precondmode);
  const fit::PrecondKind kind = fit::precondkind(s.precondmode);
  if (kind == fit::PrecondKind::DiagonalGradientShare || kind == fit::PrecondKind::Matrix) {
    const fit::PackedMatrix& precm = ctx.fit.precm;
    con.messagei("Size of preconditioning matrix = ", precm.allocated() ? precm.capacity : 0);
    if (precm.adjustcount > 0)
      con.messagei("In this task, # of adjustments of prec-matrix diagonals:", precm.adjustcount);
  }
  if (ctx.fit.rotation.rotdimi > 0) {
    con.messager8("Rotational preconditioning strength = ", model::rotationgaincap(s));
    con.messager8("Rotational preconditioning threshold = ", model::rotationthreshold(s));
  }
}

}  // namespace

namespace {

// A change of Q below this share of Q counts as a small decrease (besides chi2test).
constexpr double kSmallDecreaseShare = 1e-7;
// The gradient-norm test counts only after this many iterations of a level.
constexpr int32_t kGradientTestFrom = 6;
// Step cuts since the restart after which small decreases count outside the restart window.
constexpr int32_t kCutsForConvergence = 11;
// The task report gives the self-cancellation index from this size on.
constexpr float kReportedCancelIndex = 0.05f;

// The stop rules of a level, judged after an iteration.
struct Rules {
  bool smalldecrease = false;  // a run of small decreases at the right moment of the recursion
  bool smallgradient = false;  // a small gradient norm
  bool budget = false;         // the level's step count is used up
  bool selfcancel = false;     // the self-cancellation index passed its limit
  bool stop = false;           // a stop request: user break, "finish" or an internal stop
  bool badnormreset = false;   // a convergence refused for inaccurate normalisation
  bool any() const { return smalldecrease || smallgradient || budget || selfcancel || stop; }
};

// Counts the run of small decreases of Q.
void countsmalldecreases(RunState& s, const EndingFacts& f) {
  const double tol =
      std::max(kSmallDecreaseShare * f.qnew, static_cast<double>(s.chi2test[s.limscnt]));
  if (std::fabs(f.qnew - f.qold) < tol) {
    ++s.itefinalcnt;
  } else if (f.qold > 0.0) {
    s.itefinalcnt = 0;
  }
}

// Small decreases count a few steps after a C-G restart, in this window of C-G steps.
bool restartwindow(const RunState& s, int32_t cgsteps) {
  return s.cgresmin / 2 < cgsteps && cgsteps <= s.cgresmin + 1;
}

bool gradienttest(const RunState& s) {
  const int32_t l = s.limscnt;
  return s.itelevelcnt >= kGradientTestFrom && s.gg2convtest[l] > 0.0f &&
         s.gg2 < static_cast<double>(s.gg2convtest[l]);
}

bool enoughsmalldecreases(const RunState& s) {
  return s.itefinalcnt >= s.ministep_count[s.limscnt];
}

bool levelbudgetused(const RunState& s) {
  return s.itecnt >= s.max_cumul_cnt[s.limscnt];
}

bool selfcancelling(const RunState& s) {
  return s.cancelindex > s.cancelbreak;
}

// Convergence by a small gradient norm, or by enough small decreases a few steps after a C-G
// restart (or after many step cuts); neither counts while the normalisation is inaccurate, and
// such a would-be convergence becomes a restart instead.
Rules judge(const Context& ctx, const EndingFacts& f) {
  const RunState& s = ctx.s;
  Rules r;
  const bool gradtest = gradienttest(s);
  const bool window = restartwindow(s, f.cgsteps);
  const bool small = enoughsmalldecreases(s);
  const bool bad = s.badnormcount > 0;
  r.smallgradient = !bad && gradtest;
  r.smalldecrease = !bad && small && (window || f.cutcnt >= kCutsForConvergence);
  r.badnormreset = bad && (gradtest || (small && (window || f.cutcnt >= kCutsForConvergence)));
  r.budget = levelbudgetused(s);
  r.selfcancel = selfcancelling(s);
  r.stop = ctx.alarmstop > 0;
  return r;
}

// The messages of a level that a rule ends, and the levels whose budgets are used up too.
void leavelevel(Context& ctx, const Rules& r, const EndingFacts& f) {
  RunState& s = ctx.s;
  support::Console& con = ctx.console;
  int32_t& l = s.limscnt;
  if (r.smalldecrease && s.monitor < 20)
    con.messagei("Convergence (small decrease of Q) with level", l);
  if (r.smallgradient && s.monitor < 20)
    con.messagei("Convergence (small gradient norm) with level", l);
  if (f.badnormprevious > 0) con.message0("Inaccurate normalization was delaying convergence?");
  if (r.budget) con.messagei("Step count limit exceeded with level", l);
  if (s.itecnt >= s.max_cumul_cnt[l + 1]) {
    ++l;
    con.message0("Step count limit exceeded with next level");
    if (l < 3 && s.itecnt >= s.max_cumul_cnt[l + 1]) {
      ++l;
      con.message0("Step count limit exceeded with next level, too");
    }
  }
  if (s.repeats > 1) con.messagei("when solving task number", s.repeat);
}

// Ends the task with endtype; with refresh, fresh fits are made and the callback section runs
// first. When insist is set, the task ends whatever the callback asked; otherwise the callback
// may keep it going (false is returned then).
bool endtask(Context& ctx, int32_t endtype, bool refresh, bool insist) {
  RunState& s = ctx.s;
  s.ending = 1;
  s.endtype = endtype;
  if (!refresh) return true;
  refreshandcallback(ctx);
  if (!insist) return s.ending != 0;
  s.ending = 1;
  s.endtype = endtype;
  return true;
}

// The end types stored for the script ("endingnow").
constexpr int32_t kEndInterrupted = 1;
constexpr int32_t kEndIterationLimit = 2;
constexpr int32_t kEndScript = 3;
constexpr int32_t kEndConverged = 4;

}  // namespace

EndingDecision end3test(Context& ctx, const EndingFacts& f) {
  RunState& s = ctx.s;
  support::Console& con = ctx.console;
  ctx.history.histor("(Ending.");
  s.newlims = 0;
  EndingDecision d;
  // A task ended by the callback section's "endingnow".
  d.summary.termination = Termination::ScriptEnding;

  countsmalldecreases(s, f);
  const Rules r = judge(ctx, f);
  d.badnormreset = r.badnormreset;

  if (r.any()) {
    if (s.limscnt < 3) leavelevel(ctx, r, f);
    bool summary = false;
    if (ctx.alarmstop == kStopUserBreak) {
      endtask(ctx, kEndInterrupted, true, true);
      con.message0(" **** Iteration interrupted because of user interrupt");
      ctx.alarmstop = 0;
      d.summary.termination = Termination::UserBreak;
    } else if (ctx.alarmstop == kStopFinish) {
      con.message0(" **** Iteration was interrupted by the script program");
      endtask(ctx, s.endtype == 0 ? kEndScript : s.endtype, false, true);
      ctx.alarmstop = 0;
      d.summary.termination = Termination::ScriptFinish;
    } else if (ctx.alarmstop > 0) {
      con.messagei("* Iteration interrupted because of " + con.myself + " internal error, code=",
                   ctx.alarmstop);
      endtask(ctx, kEndInterrupted, false, true);
      d.summary.termination = Termination::InternalStop;
      d.summary.stopcode = ctx.alarmstop;
      ctx.alarmstop = 0;
    } else if (r.selfcancel) {
      endtask(ctx, kEndInterrupted, true, true);
      con.messager("*/ Iteration interrupted, exceeding self-cancel limit", s.cancelbreak);
      con.message0("*\\ (You may change the limit in the .ini file!)");
      d.summary.termination = Termination::SelfCancel;
    } else if (s.limscnt < 3) {
      ++s.limscnt;
      fit::setlims(s);
      con.flagsAdd("Level");
    } else if (r.smalldecrease || r.smallgradient) {
      if (!endtask(ctx, kEndConverged, true, false)) {
        // The callback keeps the converged task going.
        ctx.history.histor(")Ending.");
        return d;
      }
      if (s.monitor < 100) {
        if (s.repeats <= 1) {
          con.message0("Iteration finished, convergence achieved.");
        } else {
          con.messagei("Iteration finished, convergence achieved for task number", s.repeat);
        }
      }
      if (r.smalldecrease && s.monitor < 20)
        con.messagef(
            "(A,I3,A,G10.4)",
            {FormatItem::text("Last "), FormatItem::integer(s.ministep_count[3]),
             FormatItem::text(" steps had  delta(Q) <"), FormatItem::real4(s.chi2test[3])});
      if (r.smallgradient && s.monitor < 20)
        con.messagef("(A,G10.4,A,G10.4)",
                     {FormatItem::text("Gradient norm "), FormatItem::real8(s.gg2),
                      FormatItem::text(" is below its convergence limit "),
                      FormatItem::real4(s.gg2convtest[3])});
      d.summary.termination =
          r.smalldecrease ? Termination::Converged : Termination::ConvergedGradient;
      summary = true;
    } else {
      con.message0("*/  Iteration interrupted because maximum step count");
      con.message0("*\\  has been exceeded" + robusttext(s) + " NO CONVERGENCE?");
      endtask(ctx, kEndIterationLimit, true, true);
      d.summary.termination = Termination::IterationLimit;
      summary = true;
    }
    if (summary) precondsummary(ctx);
  }

  if (s.ending != 0) {
    const Termination why = d.summary.termination;
    const int32_t code = d.summary.stopcode;
    d.summary = finalreport(ctx);
    d.summary.termination = why;
    d.summary.stopcode = code;
    d.ended = true;
  }
  ctx.history.histor(")Ending.");
  return d;
}

TaskSummary finalreport(Context& ctx) {
  RunState& s = ctx.s;
  support::Console& con = ctx.console;
  model::ModelTable& table = ctx.table;
  if (s.subexpressions) fit::mefitjaco(con, ctx.history, s, table, 1);

  // The final pass with the weights in force; the outliers of the main data are counted.
  fit::meqqsetup(s, 0, 1);
  const fit::ReportTotals final =
      ctx.fit.chunks.report(con, s, table, ctx.fit.work, fit::WeightTotals::from(s));
  final.weights.store(s);
  ++ctx.passes.ending;
  TaskSummary r;
  r.iterations = s.itecnt;
  r.level = s.limscnt;
  r.q = final.q;
  r.qmain = final.main;
  r.outlierspos = final.weights.outlierspos;
  r.outliersneg = final.weights.outliersneg;
  r.cancelindex = s.cancelindex;
  s.qmain = r.qmain;
  s.qlast = r.q;
  unresolvedmodel(ctx, r.qmain);

  // The report, from the figures of the task.
  con.messagef("(I4,A,I4)", {FormatItem::integer(r.iterations),
                             FormatItem::text(" iter-steps in all in task number"),
                             FormatItem::integer(s.repeat)});
  con.messagef("(A,F14.4,A)", {FormatItem::text("Final Q= "), FormatItem::real8(r.q),
                               FormatItem::text(robusttext(s))});
  if (s.datadim > s.data1dim) {
    con.message0("Contributions to the obtained value of Q:");
    con.messagef("(A,F14.4,A,F14.4)",
                 {FormatItem::text("From main data:"), FormatItem::real8(r.qmain),
                  FormatItem::text("  from aux equations: "), FormatItem::real8(r.qaux())});
  }
  if (r.cancelindex > kReportedCancelIndex)
    con.messager("The self-cancelling (degeneracy) index =", r.cancelindex);
  if (s.monitor < 20 && (r.outlierspos > 0 || r.outliersneg > 0)) {
    con.messagef("(A,F5.1,A,I5,A)",
                 {FormatItem::text("POS-Outlier limit ("), FormatItem::real4(s.robustpos),
                  FormatItem::text(") exceeded by "), FormatItem::integer(r.outlierspos),
                  FormatItem::text(" positive residuals")});
    con.messagef("(A,F5.1,A,I5,A)",
                 {FormatItem::text("NEG-Outlier limit ("), FormatItem::real4(s.robustneg),
                  FormatItem::text(") exceeded by "), FormatItem::integer(r.outliersneg),
                  FormatItem::text(" negative residuals")});
  }

  if (s.dojaco > 0 || s.dohess > 0) ctx.hooks.jacobianoutput();

  // The main-data Q without down-weighting of outliers.
  r.trueq = r.qmain;
  if (s.robust != 0) {
    double t = 0.0;
    for (int32_t i = 1; i <= s.data1dim; ++i) {
      if (!(s.ee[i] > 0.0)) continue;
      const double z = s.resi[i] / static_cast<double>(s.aastddev[i]);
      t += s.errormodels[i] == static_cast<int32_t>(fit::ErrorModel::LinearQ) ? -z : z * z;
    }
    r.trueq = t;
    con.messagef("(A,F14.4)",
                 {FormatItem::text("True final main-data Q, when not downweighting outliers, = "),
                  FormatItem::real8(r.trueq)});
  }
  s.trueqlast = r.trueq;
  con.mesout("! ");
  return r;
}

}  // namespace tulm::solve
