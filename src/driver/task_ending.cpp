#include "driver/task_ending.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "driver/iteration.h"
#include "driver/jacobian_output.h"
#include "fit/error_models.h"
#include "fit/fitted_values.h"
#include "format/format.h"
#include "script/runner.h"

namespace tulm::driver {

using format::FormatItem;
using model::RunState;

namespace {

// Fresh fits for the callback section, which then runs.
void refreshandcallback(FitContext& ctx) {
  fit::dofitforcallback(ctx.console, ctx.history, ctx.s, ctx.table, ctx.fit.chunks);
  ++ctx.passes.ending;
  script::scriptrun4(ctx.env);
}

// The preconditioning summary of an ended task.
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
void unresolvedmodel(FitContext& ctx, double qmain) {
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
void precondsummary(FitContext& ctx) {
  RunState& s = ctx.s;
  support::Console& con = ctx.console;
  if (s.monitor >= 10) return;
  con.messagei("Preconditioning mode = ", s.precondmode);
  if (s.precondmode > 0) {
    const fit::PackedMatrix& precm = ctx.fit.precm;
    // An unallocated matrix is reported as size 0 instead of by its capacity field.
    con.messagei("Size of preconditioning matrix = ", precm.allocated() ? precm.capacity : 0);
    if (precm.adjustcount > 0)
      con.messagei("In this task, # of adjustments of prec-matrix diagonals:", precm.adjustcount);
  }
  if (ctx.fit.rotation.rotdimi > 0) {
    con.messager8("Rotational preconditioning strength = ", s.sysparam[14]);
    con.messager8("Rotational preconditioning threshold = ", s.sysparam[15]);
  }
}

}  // namespace

void end3test(FitContext& ctx, double qold, double qnew, int32_t cgsteps) {
  RunState& s = ctx.s;
  support::Console& con = ctx.console;
  ctx.history.histor("(Ending.");
  s.newlims = 0;
  // A reference, so each ++l below changes the level in the run state, and later tests in this
  // call see the new level.
  int32_t& l = s.limscnt;

  // A run of small decreases of Q.
  const double tol = std::max(1e-7 * qnew, static_cast<double>(s.chi2test[l]));
  // The larger tolerance wins: with qnew = 5000 and chi2test = 0.1 it is max(0.0005, 0.1) = 0.1.
  // Small increases count as well as decreases. When qold is not positive, a large change leaves
  // the count as it was.
  if (std::fabs(qnew - qold) < tol) {
    ++s.itefinalcnt;
  } else if (qold > 0.0) {
    s.itefinalcnt = 0;
  }

  // Convergence by a small gradient norm, or by enough small decreases a few steps after a C-G
  // restart (or after many step cuts); neither counts while the normalisation is inaccurate.
  const bool gradtest = s.itelevelcnt >= 6 && s.gg2convtest[l] > 0.0f &&
                        s.gg2 < static_cast<double>(s.gg2convtest[l]);
  // With cgresmin = 10 this accepts cgsteps from 6 to 11.
  const bool window = s.cgresmin / 2 < cgsteps && cgsteps <= s.cgresmin + 1;
  const bool small = s.itefinalcnt >= s.ministep_count[l];
  const bool bad = s.badnormcount > 0;
  const bool convgrad = !bad && gradtest;
  const bool convsmall = !bad && small && (window || s.cutcnt >= 11);
  // A would-be convergence with bad normalisation becomes a restart instead.
  s.badnormreset = 0;
  if (bad && (gradtest || (small && (window || s.cutcnt > 10)))) s.badnormreset = 1;
  const bool budget = s.itecnt >= s.max_cumul_cnt[l];

  if (convgrad || convsmall || budget || s.cancelindex > s.cancelbreak || ctx.alarmstop > 0) {
    if (l < 3) {
      if (convsmall && s.monitor < 20)
        con.messagei("Convergence (small decrease of Q) with level", l);
      if (convgrad && s.monitor < 20)
        con.messagei("Convergence (small gradient norm) with level", l);
      if (s.badnormcount1 > 0) con.message0("Inaccurate normalization was delaying convergence?");
      if (budget) con.messagei("Step count limit exceeded with level", l);
      // Levels whose step budget is already used up are skipped. With limits 100, 100, 200 and
      // itecnt = 100 at level 1, l becomes 2 here, the next check fails, and the level branch
      // below raises it to 3.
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

    bool summary = false;
    // The order of this chain sets the priority: stop signals come before the self-cancel limit,
    // and both before a level change or convergence. Each alarmstop branch clears the signal once
    // it is handled.
    if (ctx.alarmstop == 999) {
      // The user's break file.
      s.ending = 1;
      s.endtype = 1;
      refreshandcallback(ctx);
      // Set again because the callback may have cleared them; a user interrupt must end the task
      // whatever the script does.
      s.ending = 1;
      s.endtype = 1;
      con.message0(" **** Iteration interrupted because of user interrupt");
      ctx.alarmstop = 0;
    } else if (ctx.alarmstop == 998) {
      // "finish" in the script.
      con.message0(" **** Iteration was interrupted by the script program");
      // An endtype already chosen is kept; 3 is only the default.
      if (s.endtype == 0) s.endtype = 3;
      s.ending = 1;
      ctx.alarmstop = 0;
    } else if (ctx.alarmstop > 0) {
      con.messagei("* Iteration interrupted because of " + con.myself + " internal error, code=",
                   ctx.alarmstop);
      s.ending = 1;
      s.endtype = 1;
      ctx.alarmstop = 0;
    } else if (s.cancelindex > s.cancelbreak) {
      s.ending = 1;
      s.endtype = 1;
      refreshandcallback(ctx);
      s.ending = 1;
      s.endtype = 1;
      con.messager("*/ Iteration interrupted, exceeding self-cancel limit", s.cancelbreak);
      con.message0("*\\ (You may change the limit in the .ini file!)");
    } else if (l < 3) {
      ++l;
      // Loads the limits of the new level and zeroes itelevelcnt and itefinalcnt, so small
      // decreases counted at the old level cannot end the new one. It also sets newlims, which was
      // cleared on entry.
      fit::setlims(s);
      con.flagsAdd("Level");
    } else if (convsmall || convgrad) {
      s.ending = 1;
      s.endtype = 4;
      refreshandcallback(ctx);
      // Unlike the other endings, this one does not restore the flag after the callback, so the
      // script can veto it. The early return skips the report but still closes the history entry.
      if (s.ending == 0) {
        // The callback keeps the converged task going.
        ctx.history.histor(")Ending.");
        return;
      }
      if (s.monitor < 100) {
        if (s.repeats <= 1) {
          con.message0("Iteration finished, convergence achieved.");
        } else {
          con.messagei("Iteration finished, convergence achieved for task number", s.repeat);
        }
      }
      if (convsmall && s.monitor < 20)
        con.messagef(
            "(A,I3,A,G10.4)",
            {FormatItem::text("Last "), FormatItem::integer(s.ministep_count[3]),
             FormatItem::text(" steps had  delta(Q) <"), FormatItem::real4(s.chi2test[3])});
      if (convgrad && s.monitor < 20)
        con.messagef("(A,G10.4,A,G10.4)",
                     {FormatItem::text("Gradient norm "), FormatItem::real8(s.gg2),
                      FormatItem::text(" is below its convergence limit "),
                      FormatItem::real4(s.gg2convtest[3])});
      summary = true;
    } else {
      con.message0("*/  Iteration interrupted because maximum step count");
      con.message0("*\\  has been exceeded" + robusttext(s) + " NO CONVERGENCE?");
      s.ending = 1;
      s.endtype = 2;
      refreshandcallback(ctx);
      s.ending = 1;
      s.endtype = 2;
      summary = true;
    }
    if (summary) precondsummary(ctx);
  }

  // Outside the block above, so a flag that was already set on entry also leads to the report.
  if (s.ending != 0) finalreport(ctx);
  ctx.history.histor(")Ending.");
}

void finalreport(FitContext& ctx) {
  RunState& s = ctx.s;
  support::Console& con = ctx.console;
  model::ModelTable& table = ctx.table;
  if (s.subexpressions) fit::mefitjaco(con, ctx.history, s, table, 1);

  // The final pass with the weights in force; the outliers of the main data are counted.
  fit::meqqsetup(s, 0, 1);
  double q = 0.0;
  double qmain = 0.0;
  for (int32_t i = 1; i <= s.datadim; ++i) {
    fit::extractequ(s, table, i, 1, 3);
    fit::meqq(con, s, table, 0, 3, i);
    if (s.currentreject == 0) {
      if (!s.currentqislinear) {
        q += s.currentres * s.currentres * s.currentwg;
      } else {
        q -= s.currentres / static_cast<double>(s.aastddev[i]);
      }
    }
    if (i == s.data1dim) qmain = q;
  }
  ++ctx.passes.ending;
  s.qmain = qmain;
  s.qlast = q;
  unresolvedmodel(ctx, qmain);

  con.messagef("(I4,A,I4)", {FormatItem::integer(s.itecnt),
                             FormatItem::text(" iter-steps in all in task number"),
                             FormatItem::integer(s.repeat)});
  con.messagef("(A,F14.4,A)", {FormatItem::text("Final Q= "), FormatItem::real8(s.qlast),
                               FormatItem::text(robusttext(s))});
  if (s.datadim > s.data1dim) {
    con.message0("Contributions to the obtained value of Q:");
    con.messagef(
        "(A,F14.4,A,F14.4)",
        {FormatItem::text("From main data:"), FormatItem::real8(s.qmain),
         FormatItem::text("  from aux equations: "), FormatItem::real8(s.qlast - s.qmain)});
  }
  if (s.cancelindex > 0.05f)
    con.messager("The self-cancelling (degeneracy) index =", s.cancelindex);
  if (s.monitor < 20 && (s.outliercountpos > 0 || s.outliercountneg > 0)) {
    con.messagef("(A,F5.1,A,I5,A)",
                 {FormatItem::text("POS-Outlier limit ("), FormatItem::real4(s.robustpos),
                  FormatItem::text(") exceeded by "), FormatItem::integer(s.outliercountpos),
                  FormatItem::text(" positive residuals")});
    con.messagef("(A,F5.1,A,I5,A)",
                 {FormatItem::text("NEG-Outlier limit ("), FormatItem::real4(s.robustneg),
                  FormatItem::text(") exceeded by "), FormatItem::integer(s.outliercountneg),
                  FormatItem::text(" negative residuals")});
  }

  if (s.dojaco > 0 || s.dohess > 0) jacohessoutput(ctx);

  // The main-data Q without down-weighting of outliers.
  s.trueqlast = s.qmain;
  if (s.robust != 0) {
    double t = 0.0;
    for (int32_t i = 1; i <= s.data1dim; ++i) {
      if (!(s.ee[i] > 0.0)) continue;
      const double z = s.resi[i] / static_cast<double>(s.aastddev[i]);
      t += s.errormodels[i] == static_cast<int32_t>(fit::ErrorModel::LinearQ) ? -z : z * z;
    }
    s.trueqlast = t;
    con.messagef("(A,F14.4)",
                 {FormatItem::text("True final main-data Q, when not downweighting outliers, = "),
                  FormatItem::real8(s.trueqlast)});
  }
  con.mesout("! ");
}

}  // namespace tulm::driver
