#include "driver/iteration.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>

#include "driver/damping.h"
#include "driver/rotation_step.h"
#include "driver/task_ending.h"
#include "fit/error_models.h"
#include "fit/jacobian_products.h"
#include "fit/packed_matrix.h"
#include "format/format.h"
#include "script/runner.h"

namespace tulm::driver {

using format::FormatItem;
using model::RunState;

namespace {

// Factors of the repeated trials of a step whose first trial raised Q; the negative ones try the
// opposite direction.
constexpr double kAlfacut[10] = {0.0, 0.7, 0.5, 0.2, -0.2, 0.05, 0.01, -0.01, 0.001, 0.0001};
constexpr int32_t kTrials = 10;

}  // namespace

std::string robusttext(const RunState& s) {
  return s.robust != 0 ? " in the robust mode." : " in non-robust mode.";
}

void checkfflimits(support::Console& console, RunState& s) {
  for (int32_t k = 1; k <= s.numffr; ++k) {
    const int32_t key = s.fftype[k];
    switch (key) {
      case model::keyLowLimit:
        s.ff[k] = std::max(s.ff[k], static_cast<double>(s.fflow[k]));
        break;
      case model::keyFree:
        break;
      case model::keyBothLimits: {
        const float high = s.ffhigh[k];
        if (s.fflow[k] > high - 1e-5f * std::fabs(high))
          console.fatali("Lower limit in conflict with upper limit for factor", k);
        s.ff[k] =
            std::min(std::max(s.ff[k], static_cast<double>(s.fflow[k])), static_cast<double>(high));
        break;
      }
      case model::keyMasked:
        s.ff[k] = 0.0;
        s.ffslow[k] = 1e-12;
        break;
      case model::keyLocked:
        s.ffslow[k] = 1e-12;
        break;
      default:
        console.fasolerrori("*/ For Factor Key number", k);
        console.fasolerrori("*|     the following value was found:", key);
        console.fatal0("*\\ This value is illegal. Allowed values: 1, 0, -1, -5, -6");
    }
  }
}

void Iteration::run() {
  start();
  if (itelimit_ < 1) return;
  while (iterate()) {
  }
}

// ---- Start of the task's iteration ----

void Iteration::start() {
  RunState& s = s_;
  s.limscnt = 1;
  fit::setlims(s);
  s.precondmodx = 1;
  s.itecnt = 0;
  s.zgradold.fill(0.0);
  s.unimodmxval1.fill(0.0f);
  s.unimodmxloc1.fill(0);
  s.unimodmxval2.fill(0.0f);
  s.unimodmxloc2.fill(0);
  s.badnormcount = 0;
  s.badnormcount1 = 0;
  s.badnormreset = 0;
  s.jrowflag.fill(0);
  s.jrowcnt = 0;
  s.fii2i.fill(1.0);
  s.gradnew.fill(0.0);

  // The information store starts empty (or at a tiny diagonal) for the initial pass.
  const int32_t mode = s.precondmode;
  if (mode <= -3) {
    s.fii2inew.fill(1.0);
  } else if (mode < 2) {
    s.fii2inew.fill(1e-8);
  } else {
    if (c_.fit.precm.allocated()) c_.fit.precm.values.fill(0.0);
    s.fii2inew.fill(0.0);
  }
  for (int32_t k = 1; k <= s.numffr; ++k)
    if (model::fixedkey(s.fftype[k]) || s.ffusecnt[k] == 0) s.fii2inew[k] = 1.0;
  rebuildmode_ = mode;

  flag("F");
  if (s.subexpressions) fit::mefitjaco(c_.console, c_.history, s, c_.table, 1);

  // The initial Q with the start weights, and the information of the start point.
  double qmain = 0.0;
  double qaux = 0.0;
  for (int32_t i = 1; i <= s.datadim; ++i) {
    fit::extractequ(s, c_.table, i, 1, 1);
    fit::meqq(c_.console, s, c_.table, 1, s.newstdd, i);
    if (s.currentreject != 0) continue;
    double& q = i <= s.data1dim ? qmain : qaux;
    if (!s.currentqislinear) {
      q += s.currentres * s.currentres * s.currentwg;
      fit::updatefii(c_.console, s, c_.table, c_.fit.precm, i);
    } else {
      q -= s.currentres / static_cast<double>(s.aastddev[i]);
    }
  }
  ++c_.passes.start;
  storefii();
  c_.console.messagef("(A,G15.5,3X,G15.5)", {FormatItem::text("Initial Q (main and aux): "),
                                             FormatItem::real8(qmain), FormatItem::real8(qaux)});
  itelimit_ = std::max({s.max_cumul_cnt[1], s.max_cumul_cnt[2], s.max_cumul_cnt[3]}) + 1;
  // The Q history covers every iteration the task can make.
  s.maxmaxitecnt = std::max(s.maxmaxitecnt, itelimit_ - 1);
  model::growqhistory(s);
  s.qhistory[0] = static_cast<float>(qmain + qaux);

  mark("(iterall");
  if (s.stabilizer <= 0.0f) s.stabilizer = 0.001f;
  s.cancelindex = 0.0f;
  c_.console.flagsReset();
  for (int32_t k = 1; k <= s.numffr; ++k) s.ffori[k] = static_cast<float>(s.ff[k]);
  s.itecnt = 1;
  s.gg2 = 7.777;
  rebuildwait_ = static_cast<int32_t>(std::lround(0.7f * static_cast<float>(s.cgresmax))) + 20;
}

// ---- One iteration ----

bool Iteration::iterate() {
  RunState& s = s_;
  support::Console& con = c_.console;

  // The break file, once per iteration; with further tasks to come the user is asked whether to
  // run them.
  cgsteps_ = s.itecnt - lastreset_;
  const bool moretasks = s.repeat < s.repeats;
  int32_t mode = moretasks ? 3 : 2;
  c_.breakFile.mybreak("tulm", mode, s.userbreak);
  if (moretasks && mode == 2) s.repeats = s.repeat;
  restart_ = false;
  rebuild_ = false;
  if (s.userbreak == 1) {
    s.userbreak = 0;
    c_.alarmstop = 999;
    restart_ = true;
    rebuild_ = true;
  }

  ++s.itelevelcnt;
  if (s.monitor > 10) con.flagsReset();
  if (s.monitor < 0) {
    int32_t under = 0;
    io::underflow(under);
    if (under != 0) flag("U");
  }
  if (s.itecnt == 6) s.newstdd = 2;

  checkfflimits(con, s);
  if (s.goodstart > 0 || s.itecnt > 6) fit::meqqsetup(s, s.robust, 0);

  warmup();
  restartdecision();
  if (restart_) {
    restartwork();
    // The rebuild decision: after limscnt restarts, or when the last rebuild is long ago, or when
    // the callback changed the preconditioning mode.
    ++rcount_;
    if (rcount_ > s.limscnt || s.itecnt > lastrebuild_ + rebuildwait_ ||
        s.precondmode != rebuildmode_) {
      rebuild_ = true;
      lastrebuild_ = s.itecnt;
      rcount_ = 0;
    }
    // The unimodality and bad-normalisation bookkeeping moves one generation on.
    for (int32_t g = 1; g <= 269; ++g) {
      s.unimodmxval1[g] = s.unimodmxval2[g];
      s.unimodmxloc1[g] = s.unimodmxloc2[g];
      s.unimodmxval2[g] = 0.0f;
      s.unimodmxloc2[g] = 0;
    }
    s.badnormcount1 = s.badnormcount;
    s.badnormcount = 0;
  }
  if (s.subexpressions) fit::mefitjaco(con, c_.history, s, c_.table, 1);

  if (!restart_) {
    mark("(C-G1...");
  } else {
    mark("(C-G1_wg");
    if (rebuild_) {
      clearinformation();
      flag("F");
    } else {
      flag("w");
    }
    s.cumulsum = 0.0;
    s.cumulasum = 0.0;
  }
  const GradientTotals start = gradientpass();
  qold_ = start.q;
  gradlimitedq_ = start.limited;
  if (rebuild_) {
    storefii();
    if (s.precondmode < 2) rebuilddiagonal();
    rebuildmode_ = s.precondmode;
  }
  if (restart_) {
    s.cancelindex =
        s.cumulasum > 0.0 ? static_cast<float>(1.0 - std::sqrt(s.cumulsum / s.cumulasum)) : 0.0f;
    mark(")C-G1_wg");
  } else {
    mark(")C-G1...");
  }
  if (s.subexpressions) fit::dosubgradient(c_.history, s, c_.table, s.gradnew);

  direction();
  predict(linemodel());
  if (c_.fit.rotation.rotdimi >= 1 && alpha0_ > 0.0) rotationstep(c_, alpha0_, cgsteps_);
  takestep();

  // Damping adaptation, unless the step was taken in the reversed direction.
  if (factor_ >= 0.0) {
    StepFacts facts;
    facts.alpha0 = alpha0_;
    facts.alpha = alpha_;
    facts.g = g_;
    facts.trials = trials_;
    facts.cmax = cmax_;
    facts.lineardiag = s.precondmode == -3 || s.precondmode == -1 || s.precondmode == 1;
    if (adaptdamping(con, s, facts)) flag("-");
  }

  con.flags(nullptr, false, &con.flist);
  const int32_t it = s.itecnt;
  if (restart_) {
    s.qhistory[it] = static_cast<float>(qnew_.total());
  } else {
    s.qhistory[it] =
        static_cast<float>(static_cast<double>(s.qhistory[it - 1]) - (qold_ - qnew_.total()));
  }
  printline();

  // A level whose budget is 0 takes no steps.
  if (s.max_cumul_cnt[s.limscnt] == 0)
    for (int32_t k = 1; k <= s.numffr; ++k) s.ff[k] = s.ff0[k];

  // A gradient norm far above its running average: count the step as cut, or as stagnating
  // when Q hardly changed.
  if (s.gg2 > 80.0 * gg2avg_) {
    if (std::fabs(qold_ - qnew_.total()) >= 0.0005 * qnew_.total()) {
      s.cutcnt += 1;
    } else {
      ++shortcount_;
      s.cutcnt += 2;
    }
  }

  applycopyrequests();

  end3test(c_, qold_, qnew_.total(), cgsteps_);
  if (s.ending != 0) return false;
  ++s.itecnt;
  return s.itecnt <= itelimit_;
}

// Warm-up iterations of level 1 and the first iterations of levels 2 and 3 restart the C-G
// recursion (and some rebuild the preconditioner); with good start values declared, the start
// values are restored in the early iterations.
void Iteration::warmup() {
  RunState& s = s_;
  const int32_t it = s.itecnt;
  if (s.limscnt == 1) {
    if (s.goodstart < 1) {
      if (it == 1 || it == 2) {
        restart_ = true;
        rebuild_ = false;
        rcount_ = 0;
      } else if (it == 3 || it == 6 || it == 9 || it == 12) {
        restart_ = true;
      }
    } else {
      if (it == 1) {
        restart_ = true;
      } else if (it == 2 || it == 7 || it == 11 || it == 15) {
        if (it <= s.goodstart)
          for (int32_t k = 1; k <= s.numffr; ++k) s.ff[k] = static_cast<double>(s.ffori[k]);
      } else if (it == 4 || it == 13 || it == 17) {
        if (it <= s.goodstart || s.sysparam[13] > 0.5) {
          restart_ = true;
          rcount_ = 0;
        }
      } else if (it == 9) {
        restart_ = true;
        rebuild_ = true;
      }
    }
    return;
  }
  if (s.itelevelcnt == 1) {
    restart_ = true;
    rcount_ = s.limscnt;
  } else if (s.sysparam[13] > 0.5 && (s.itelevelcnt == 11 || s.itelevelcnt == 26)) {
    restart_ = true;
  }
}

// Whether this iteration restarts the C-G recursion: forced by bad normalisation, by the rules
// above or by the break file, or for one of the reasons judged from the Q history.
void Iteration::restartdecision() {
  RunState& s = s_;
  if (s.badnormreset >= 1 && cgsteps_ > s.cgresmin) {
    flag("BN");
    restart_ = true;
    return;
  }
  if (restart_) return;

  const int32_t f = s.cgresfactors[cgresidx_];
  const int32_t lo = s.cgresmin * f;
  const int32_t hi = s.cgresmax * f;
  const int32_t it = s.itecnt;
  const float q1 = s.qhistory[lastreset_];
  const float q2 = s.qhistory[(lastreset_ + 2 * it) / 3];
  const float q3 = s.qhistory[it - 1];
  const bool slow =
      s.cutcnt >= 45 ||
      (cgsteps_ > lo &&
       std::fabs(q1 - q2) / (std::fabs(q2 - q3) + std::fabs(q1 - q2) + 0.04f) > 0.75f);
  const bool toolong = hi < s.cutcnt + cgsteps_;
  const double lq = s.limitedq;
  const double prev = gradlimitedq_;
  const bool leftband = lq > 0.0 && cgsteps_ > lo && s.lastqlimit >= 1 &&
                        ((lq < s.lowqlimit && prev >= lq) || (lq > s.highqlimit && prev <= lq));
  const bool smallgrad = (leftband || cgsteps_ > lo) && s.gg2 < s.gg2limit;
  const bool stagnating = lo < shortcount_;
  const bool xreason = xflag_ && hi / 8 + 4 < cgsteps_;
  // The limited Q outside its band but on its way back.
  if (s.lastqlimit >= 1 && s.monitor <= 2) {
    if (lq < s.lowqlimit && prev < lq) flag("L");
    if (lq > s.highqlimit && prev > lq) flag("R");
  }
  if (!(slow || toolong || leftband || smallgrad || stagnating || xreason)) return;
  ++resetcount_;
  xflag_ = hi / 2 + 8 < cgsteps_;
  cgresidx_ = resetcount_ % 4 + 1;
  if (resetcount_ % 3 == 0) {
    flag("2");
    s.precondmodx = 2;
  } else {
    flag("3");
    s.precondmodx = 3;
  }
  lastreset_ = it;
  if (slow) {
    flag(" C-G Ares");
  } else if (toolong) {
    flag(" C-G Ures");
  } else if (leftband) {
    flag(" C-G UDres");
  } else if (smallgrad) {
    flag(" C-G gg2res");
  } else if (stagnating) {
    flag(" C-G Sres");
  } else {
    flag(" C-G Xres");
  }
  restart_ = true;
}

// The work of a restart: Q with the weights in force, the callback section, and the limits again
// (the script may have moved factor values).
void Iteration::restartwork() {
  RunState& s = s_;
  xflag_ = false;
  lastreset_ = s.itecnt;
  cgsteps_ = 0;
  s.cutcnt = 0;
  s.limitedq = 0.0;
  for (int32_t k = 1; k <= s.numffr; ++k) s.ffstep0[k] = 0.0;
  if (s.subexpressions) fit::mefitjaco(c_.console, c_.history, s, c_.table, 0);
  const fit::QTotals q = c_.fit.chunks.q(s, c_.table);
  ++c_.passes.restart;
  s.limitedq = q.limited;
  s.qlast = q.total();
  flag("CB");
  script::scriptrun4(c_.env);
  // A preconditioning matrix the callback asked for is set up before it is used.
  if (s.precondmode >= 2 && !c_.fit.precm.allocated()) fit::precsetup(c_.console, s, c_.fit.precm);
  checkfflimits(c_.console, s);
  shortcount_ = 0;
  beta_ = 0.0;
}

// Empties the information store before a rebuild.
void Iteration::clearinformation() {
  RunState& s = s_;
  const int32_t mode = s.precondmode;
  if (mode <= -3) {
    s.fii2inew.fill(1.0);
  } else if (mode < 2) {
    s.fii2inew.fill(0.0);
  } else {
    if (c_.fit.precm.allocated()) c_.fit.precm.values.fill(0.0);
    s.fii2inew.fill(0.0);
  }
  for (int32_t k = 1; k <= s.numffr; ++k)
    if (model::fixedkey(s.fftype[k]) || s.ffusecnt[k] == 0) s.fii2inew[k] = 1.0;
}

// The gradient of Q (gradnew, -1/2 of the true gradient) and Q at the start of the step. A
// restart recomputes the weights first; a rebuild also gathers the preconditioner information.
GradientTotals Iteration::gradientpass() {
  RunState& s = s_;
  support::Console& con = c_.console;
  model::ModelTable& table = c_.table;
  s.gradnew.fill(0.0);
  double q = 0.0;
  double limited = 0.0;
  const int32_t last = s.lastqlimit;
  if (!restart_) {
    const fit::GradientQ totals = c_.fit.chunks.gradient(s, table, s.gradnew);
    q = totals.q;
    limited = totals.limited;
    ++c_.passes.gradient;
  } else {
    const int32_t mode = s.newstdd;
    for (int32_t i = 1; i <= s.datadim; ++i) {
      fit::extractequ(s, table, i, 1, mode);
      fit::meqq(con, s, table, 1, mode, i);
      if (s.currentreject == 0) {
        if (!s.currentqislinear) {
          q += s.currentres * s.currentres * s.currentwg;
          fit::dogradient(s, s.gradnew, s.currentres * s.currentwg);
          if (rebuild_) fit::updatefii(con, s, table, c_.fit.precm, i);
        } else {
          const double sd = s.aastddev[i];
          q -= s.currentres / sd;
          fit::dogradient(s, s.gradnew, -0.5 / sd);
        }
      }
      if (i <= last) limited = q;
    }
    ++c_.passes.reweight;
  }
  return {q, limited};
}

// The diagonal preconditioner from the gathered information, with a floor that depends on the
// level and on the element's size.
void Iteration::rebuilddiagonal() {
  RunState& s = s_;
  const double stiffmax = s.levelstiffmax[s.limscnt];
  double smax = 0.0;
  for (int32_t k = 1; k <= s.numffr; ++k) smax = std::max(smax, s.fii2inew[k] * stiffmax);
  if (smax == 0.0) c_.console.fatal0("Jacobian is all zeros. Impossible to proceed!");
  const double t = s.levelstiff[s.limscnt];
  const float bf = s.stabilizer;
  const double b = bf;
  const double unused = static_cast<double>((bf + 0.01f) * 100.0f) * smax;
  for (int32_t k = 1; k <= s.numffr; ++k) {
    const double f2 = s.ff[k] * s.ff[k];
    const double info = s.fii2inew[k];
    if (f2 == 0.0) {
      s.fii2i[k] = smax * b + info;
    } else if (info == 0.0) {
      s.fii2i[k] = unused;
    } else if (f2 >= 1e-6) {
      s.fii2i[k] = std::min(t / f2, smax) * b + info;
    } else {
      s.fii2i[k] = std::min(t / (f2 + 1e-17), smax) * b + info;
    }
  }
}

void Iteration::storefii() {
  RunState& s = s_;
  const int32_t mode = s.precondmode;
  if (mode >= 2) {
    fit::PackedMatrix& precm = c_.fit.precm;
    if (!precm.allocated()) return;
    const double c = s.levelstabil[s.limscnt];
    for (int32_t k = 1; k <= s.numffr; ++k) {
      if (s.fii2inew[k] > 1e22) {
        c_.console.fasolerrori("*/ Too much weight when computing factor element", k);
        c_.console.fasolerror0("*| There are probably too small std-dev for one or several");
        c_.console.fatal0("*\\ data points. Increase C1 and/or C3, maybe rescale data?");
      }
      double& diag = precm.at(k, k);
      diag += s.fii2inew[k];
      const double low = s.fflow[k];
      const double high = s.ffhigh[k];
      double add;
      if (low < high) {
        const double r = (high - low) * c;
        add = 1.0 / (r * r);
      } else if (s.ff[k] == 0.0) {
        if (diag <= 0.0) {
          add = 1e-4;
        } else {
          const double r = c / std::sqrt(1e-10 + diag);
          add = 1.0 / (r * r);
        }
      } else {
        const double r = (20.0 * std::fabs(s.ff[k]) + 1e-8) * c;
        add = 1.0 / (r * r);
      }
      diag += add;
    }
    fit::maproshadow(c_.console, precm, "put");
  } else if (mode >= -2) {
    for (int32_t k = 1; k <= s.numffr; ++k) {
      const double low = s.fflow[k];
      const double high = s.ffhigh[k];
      if (low < high) s.fii2inew[k] = std::max(s.fii2inew[k], 4.0 / ((high - low) * (high - low)));
    }
  }
}

void Iteration::precond1(const support::Bounded<double>& g) {
  RunState& s = s_;
  const int32_t n = s.numffr;
  const int32_t mode = s.precondmode;
  double gnorm2 = 0.0;
  for (int32_t k = 1; k <= n; ++k) gnorm2 += g[k] * g[k];
  gnorm2_ = gnorm2;
  double gg2 = 0.0;
  int32_t kmax = 1;
  double cmax = 0.0;
  if (mode < 2) {
    for (int32_t k = 1; k <= n; ++k) {
      if (model::fixedkey(s.fftype[k])) {
        s.zgrad[k] = 0.0;
        continue;
      }
      double z;
      double c;
      if (mode == -2) {
        z = g[k] * s.ffslow[k] / std::sqrt(s.fii2i[k]);
        c = z * z;
      } else if (mode <= -3) {
        z = g[k];
        c = g[k] * g[k];
      } else if (mode == 1) {
        z = g[k] * s.ffslow[k] / s.fii2i[k];
        c = z * g[k];
      } else {
        z = g[k] * s.ffslow[k] / s.fii2i[k];
        c = z * z * s.fii2i[k];
      }
      s.zgrad[k] = z;
      gg2 += c;
      if (c > cmax) {
        cmax = c;
        kmax = k;
      }
    }
  } else {
    for (int32_t k = 1; k <= n; ++k) s.zgrad[k] = model::fixedkey(s.fftype[k]) ? 0.0 : g[k];
    if (n > 0)
      fit::maprolsol(c_.console, c_.fit.precm, -1, n,
                     std::span<double>(s.zgrad.base() + 1, static_cast<std::size_t>(n)));
    for (int32_t k = 1; k <= n; ++k) {
      const double c = s.zgrad[k] * s.zgrad[k];
      gg2 += c;
      if (c > cmax) {
        cmax = c;
        kmax = k;
      }
    }
  }
  s.gg2 = gg2;
  kmax_ = kmax;
  cmax_ = cmax;
}

// The search direction: the preconditioned gradient, combined with the previous direction by the
// C-G recursion unless this iteration restarted, then taken back to factor coordinates.
void Iteration::direction() {
  RunState& s = s_;
  support::Console& con = c_.console;
  const int32_t n = s.numffr;
  mark("(Stepdir");
  const double gg2old = s.gg2;
  if (s.precondmode >= 2 && n > 0) {
    fit::PackedMatrix& precm = c_.fit.precm;
    fit::maproshadow(con, precm, "get");
    for (int32_t k = 1; k <= n; ++k) precm.at(k, k) /= s.ffslow[k];
    int32_t variant = -(s.precondmodx * s.precondmode);
    fit::maprochol(con, precm, 0, n, variant);
  }
  precond1(s.gradnew);
  if (s.gg2 < gg2avg_) gg2avg_ = std::sqrt(gg2avg_ * s.gg2) + 1e-4;
  s.gbyoldg = 0.0;
  if (s.precondmode == -2 || s.precondmode >= 2)
    for (int32_t k = 1; k <= n; ++k) s.gbyoldg += s.zgrad[k] * s.zgradold[k];
  mark(")Stepdir");

  if (lastreset_ < s.itecnt) {
    // A previous gradient norm of zero (an exact minimum) gives no conjugate direction to
    // continue: the step starts afresh from the gradient.
    if (gg2old == 0.0) {
      beta_ = 0.0;
    } else if (s.testing > 0) {
      beta_ = (s.gg2 - 0.1 * s.testing * s.gbyoldg) / gg2old;
    } else {
      beta_ = s.gg2 / gg2old;
    }
    for (int32_t k = 1; k <= n; ++k) s.ffstep0[k] = beta_ * s.ffstep0[k] + s.zgrad[k];
  } else {
    for (int32_t k = 1; k <= n; ++k) s.ffstep0[k] = s.zgrad[k];
  }

  const int32_t mode = s.precondmode;
  if (mode >= 2) {
    for (int32_t k = 1; k <= n; ++k) s.ff0[k] = s.ffstep0[k];
    if (n > 0)
      fit::maproltsol(con, c_.fit.precm, n,
                      std::span<double>(s.ff0.base() + 1, static_cast<std::size_t>(n)), -1);
    for (int32_t k = 1; k <= n; ++k) s.ffstep[k] = s.ff0[k];
  } else if (mode == -2) {
    for (int32_t k = 1; k <= n; ++k)
      s.ffstep[k] = s.ffslow[k] * s.ffstep0[k] / std::sqrt(s.fii2i[k]);
  } else {
    for (int32_t k = 1; k <= n; ++k) s.ffstep[k] = s.ffstep0[k];
  }
  if (s.testing >= 1 && beta_ > 0.0) {
    for (int32_t k = 1; k <= n; ++k) s.zgradold[k] = s.zgrad[k];
  } else {
    s.zgradold.fill(0.0);
  }
  if (s.subexpressions) fit::ff2increment(c_.history, s, c_.table, s.ffstep);
}

// The quadratic model of Q along the direction: A = sum of w d^2, B = sum of w d r over the data
// values, d the derivative of the fitted value along the direction.
LineModel Iteration::linemodel() {
  RunState& s = s_;
  model::ModelTable& table = c_.table;
  mark("(C-G2...");
  const fit::LineSums sums = c_.fit.chunks.line(s, table, s.ffstep);
  ++c_.passes.line;
  mark(")C-G2...");
  return {sums.a, sums.b};
}

void Iteration::predict(const LineModel& line) {
  const double a = line.a;
  const double b = line.b;
  // A zero A (a zero direction: an exact minimum, or nothing free to move) implies a zero B;
  // both take the step that moves nothing.
  stepzero_ = a == 0.0 || b == 0.0;
  if (stepzero_) {
    alpha0_ = 0.0;
    qpred_ = 0.0;
    flag("STEP=0");
  } else {
    alpha0_ = b / a;
    qpred_ = b * b / a;
  }
}

// One trial point at step length alpha; elements whose step would pass a limit (judged with the
// longest step alphamax) are put part of the way to it.
void Iteration::trial(double alpha, double alphamax) {
  RunState& s = s_;
  cutthistrial_ = false;
  for (int32_t k = 1; k <= s.numffr; ++k) {
    const double sv = s.ffstep[k];
    const double v0 = s.ff0[k];
    auto cut = [&](double limit, int32_t mark) {
      s.ffcut[k] = mark;
      cutthistrial_ = true;
      // (A step of length 0 never reaches a limit that the start point respects.)
      s.ff[k] = alphamax == 0.0 ? v0 : v0 - (v0 - limit) * alpha / alphamax;
    };
    switch (s.fftype[k]) {
      case model::keyFree:
        s.ff[k] = v0 + alpha * sv;
        break;
      case model::keyLowLimit:
        if (v0 + alphamax * sv < static_cast<double>(s.fflow[k])) {
          cut(s.fflow[k], 1);
        } else {
          s.ff[k] = v0 + alpha * sv;
        }
        break;
      case model::keyBothLimits:
        if (v0 + alphamax * sv < static_cast<double>(s.fflow[k])) {
          cut(s.fflow[k], 1);
        } else if (v0 + alphamax * sv > static_cast<double>(s.ffhigh[k])) {
          cut(s.ffhigh[k], 2);
        } else {
          s.ff[k] = v0 + alpha * sv;
        }
        break;
      case model::keyMasked:
        s.ff[k] = 0.0;
        s.ff0[k] = 0.0;
        s.ffstep[k] = 0.0;
        s.ffstep0[k] = 0.0;
        s.ffslow[k] = 1e-12;
        break;
      case model::keyLocked:
        s.ffstep[k] = 0.0;
        s.ffstep0[k] = 0.0;
        s.ffslow[k] = 1e-12;
        break;
      default:
        c_.console.fatali("Bad factor key for factor element", k);
    }
  }
}

// Q after the full predicted step without limits (written with the step diagnostics).
void Iteration::fullstepdiagnostic() {
  RunState& s = s_;
  for (int32_t k = 1; k <= s.numffr; ++k) s.ff[k] = s.ff0[k] + alpha0_ * s.ffstep[k];
  if (s.subexpressions) fit::mefitjaco(c_.console, c_.history, s, c_.table, 0);
  fullstepq_ = c_.fit.chunks.q(s, c_.table).total();
  ++c_.passes.diagnostic;
  for (int32_t k = 1; k <= s.numffr; ++k) s.ff[k] = s.ff0[k];
}

// The step: trials from the predicted length, shortened or reversed while Q rises, and the
// accepted point stretched or shrunk by how well the line model predicted the decrease.
void Iteration::takestep() {
  RunState& s = s_;
  support::Console& con = c_.console;
  mark("(Do_step");
  for (int32_t k = 1; k <= s.numffr; ++k) {
    s.ff0[k] = s.ff[k];
    s.ffcut[k] = 0;
  }
  const double alphamax1 = alpha0_ * (s.stepcutmax + 0.01);
  double alpha = alpha0_;
  double alphamax = alphamax1;
  factor_ = 1.0;
  g_ = 1.0;
  if (s.monitor < -3) fullstepdiagnostic();
  for (int32_t t = 1; t <= kTrials; ++t) {
    trials_ = t;
    alpha_ = alpha;
    trial(alpha, alphamax);
    if (s.subexpressions) fit::mefitjaco(con, c_.history, s, c_.table, 0);
    qnew_ = c_.fit.chunks.q(s, c_.table);
    ++c_.passes.trial;
    s.limitedq = qnew_.limited;
    const double qnew = qnew_.total();
    if (t == 1 && s.monitor < -3)
      con.messagef("(10F14.4)", {FormatItem::real8(qold_), FormatItem::real8(qold_ - qpred_),
                                 FormatItem::real8(fullstepq_), FormatItem::real8(qnew)});
    if (stepzero_) break;
    if (qnew > qold_) {
      if (t < kTrials) {
        s.cutcnt += 2;
        flag(">");
        factor_ = kAlfacut[t];
        alpha = alpha0_ * factor_;
        alphamax = alphamax1 * factor_;
        continue;
      }
      // Still higher after the last trial: the last trial point stays, unscaled.
      flag("#");
      break;
    }
    if (t == 1) {
      const double r = 2.0 - (qold_ - qnew) / qpred_;
      double g = r < 0.5 ? 1.0 : 1.0 / r - 1.0;
      g = g * s.stepadjust + 1.0;
      if (cutthistrial_) {
        flag(g > s.stepcutmax ? ";" : g >= 0.8 ? ":" : ",");
      } else if (g > s.stepcutmax) {
        flag("!");
      } else if (g < 0.9) {
        flag("*");
      }
      g_ = std::max(s.stepcutmin, std::min(g, s.stepcutmax));
    } else {
      g_ = 0.6;
    }
    if (alpha < 0.0) flag("<");
    flag("%");
    for (int32_t k = 1; k <= s.numffr; ++k) s.ff[k] = g_ * s.ff[k] + (1.0 - g_) * s.ff0[k];
    break;
  }
  mark(")Do_step");
}

// The iteration line, every |monitor| iterations (every iteration with monitor below -3, and with
// monitor 0).
void Iteration::printline() {
  RunState& s = s_;
  support::Console& con = c_.console;
  const int32_t period = std::abs(s.monitor);
  if (!(s.monitor < -3 || period == 0 || s.itecnt % period == 0)) return;
  mark("(inpoutp");
  const std::string flist(support::rtrim(con.flist));
  std::vector<std::string> records;
  if (s.monitor >= 1) {
    records = format::formatRecords(
        "(I4, A,A9,  A,A9, A,E11.4, 2X, A)",
        {FormatItem::integer(s.itecnt), FormatItem::text(" Qm"),
         FormatItem::text(support::flp8(qnew_.main)), FormatItem::text("  Qaux"),
         FormatItem::text(support::flp8(qnew_.aux)), FormatItem::text("  g^2"),
         FormatItem::real8(s.gg2), FormatItem::text(flist)});
  } else {
    const int32_t k = kmax_;
    const bool any = s.numffr >= 1;
    records = format::formatRecords(
        "(I4, A,A9,  A,A9, A,E11.4, I6, 3F10.4, E12.4, F7.4, 1X, A)",
        {FormatItem::integer(s.itecnt), FormatItem::text(" Qm"),
         FormatItem::text(support::flp8(qnew_.main)), FormatItem::text("  Qa"),
         FormatItem::text(support::flp8(qnew_.aux)), FormatItem::text(" g^2"),
         FormatItem::real8(s.gg2), FormatItem::integer(k), FormatItem::real8(any ? s.ff[k] : 0.0),
         FormatItem::real8(any ? s.gradnew[k] : 0.0), FormatItem::real8(any ? s.zgrad[k] : 0.0),
         FormatItem::real8(gnorm2_), FormatItem::real8(any ? s.ffslow[k] : 0.0),
         FormatItem::text(flist)});
  }
  for (const std::string& record : records) con.message0(record);
  con.flagsReset();
  mark(")inpoutp");
}

// Copy requests of the script: each pushes the current source values in at the start of its
// destination block, whose older values move up by as many positions.
void Iteration::applycopyrequests() {
  RunState& s = s_;
  for (const RunState::CopyRequest& req : s.copyreqlist) {
    const int32_t n = req.srccount;
    if (n < 1) break;
    const int32_t d0 = req.deststart;
    const int32_t w = req.destcount;
    if (n < w)
      for (int32_t j = d0 + w - 1; j >= d0 + n; --j) s.ff[j] = s.ff[j - n];
    for (int32_t m = 0; m < n; ++m)
      s.ff[d0 + m] = req.srctype == 26 ? s.ffslow[req.srcstart + m] : s.ff[req.srcstart + m];
    // Copied free elements start their damping afresh (a block starting at element 1 keeps it).
    if (d0 >= 2 && d0 <= s.numffr + 1)
      for (int32_t j = d0; j <= std::min(d0 + n - 1, s.numffr); ++j) s.ffslow[j] = 1.0;
  }
}

}  // namespace tulm::driver
