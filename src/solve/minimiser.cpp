#include "solve/minimiser.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "fit/chunked_passes.h"
#include "fit/error_models.h"
#include "fit/jacobian_products.h"
#include "fit/passes.h"
#include "format/format.h"
#include "io/platform.h"
#include "model/allocation.h"
#include "solve/damping.h"
#include "solve/element_chunks.h"
#include "solve/lanes.h"
#include "solve/rotation_step.h"
#include "solve/task_ending.h"

namespace tulm::solve {

using format::FormatItem;
using model::RunState;

namespace {

// Factors of the repeated trials of a step whose first trial raised Q; the negative ones try the
// opposite direction.
constexpr double kAlfacut[10] = {0.0, 0.7, 0.5, 0.2, -0.2, 0.05, 0.01, -0.01, 0.001, 0.0001};
constexpr int32_t kTrials = 10;
// Acceptance factors below these are flagged as shrunk steps (with and without a cut element).
constexpr double kCutFlagShrunk = 0.8;
constexpr double kFlagShrunk = 0.9;
// The acceptance factor of a point found by a repeated trial: its Q was not predicted.
constexpr double kRepeatedTrialFactor = 0.6;
// The longest step of a trial reaches a little beyond the stretched step, so that an element a
// stretched step would carry past its limit is cut.
constexpr double kCutReach = 0.01;
// The gradient norm before the first iteration, as the callback of the first restart sees it;
// the first iteration restarts, so no C-G coefficient is formed from it.
constexpr double kGg2BeforeFirst = 7.777;
// The running low average of gg2 starts far above any gradient norm.
constexpr double kGg2AverageStart = 1e10;
// Added to the running low average of gg2 when it falls, so that it never reaches zero.
constexpr double kGg2AverageLift = 1e-4;
// A gradient norm this many times its running low average marks a disturbed step.
constexpr double kGg2Disturbed = 80.0;
// A disturbed step that changed Q by less than this share of Q counts as stagnating.
constexpr double kStagnatingShare = 0.0005;
// From this iteration on the weights are recomputed as a reweighting pass (damped changes), and
// after it outliers are down-weighted (unless good start values were declared).
constexpr int32_t kReweightFrom = 6;
// Restarts of a long recursion: a restart is forced after this many step cuts, or once the
// first third of the Q history since the last restart has brought this share of the decrease.
constexpr int32_t kCutsForRestart = 45;
constexpr float kSlowShare = 0.75f;
constexpr float kSlowFloor = 0.04f;  // keeps the share finite when Q has stopped moving
// A restart rebuilds the preconditioner at the latest this share of cgresmax (plus a margin)
// after the last rebuild.
constexpr float kRebuildWaitShare = 0.7f;
constexpr int32_t kRebuildWaitMargin = 20;
// The stabiliser in force when the script set none.
constexpr float kStabilizerFloor = 0.001f;

}  // namespace

std::string robusttext(const RunState& s) {
  return s.robust != 0 ? " in the robust mode." : " in non-robust mode.";
}

namespace {

// Whether checkfflimits accepts element k: a known key, and limits that leave room between them.
bool limitsok(const RunState& s, int32_t k) {
  const int32_t key = s.fftype[k];
  if (key == model::keyBothLimits) {
    const float high = s.ffhigh[k];
    return !(s.fflow[k] > high - 1e-5f * std::fabs(high));
  }
  return knownkey(key);
}

// Element k inside its limits (an accepted element).
void limitone(RunState& s, int32_t k) {
  switch (s.fftype[k]) {
    case model::keyLowLimit:
      s.ff[k] = std::max(s.ff[k], static_cast<double>(s.fflow[k]));
      break;
    case model::keyBothLimits:
      s.ff[k] = std::min(std::max(s.ff[k], static_cast<double>(s.fflow[k])),
                         static_cast<double>(s.ffhigh[k]));
      break;
    case model::keyMasked:
      s.ff[k] = 0.0;
      s.ffslow[k] = 1e-12;
      break;
    case model::keyLocked:
      s.ffslow[k] = 1e-12;
      break;
    default:
      break;
  }
}

}  // namespace

namespace {

// Whether elements first..last are all accepted (limitsok), in one pass that runs in lanes.
bool rangeaccepted(const RunState& s, int32_t first, int32_t last) {
  const int32_t* key = s.fftype.base();
  const float* low = s.fflow.base();
  const float* high = s.ffhigh.base();
  int32_t refused = 0;
  TULM_LANES_OR(refused)
  for (int32_t k = first; k <= last; ++k) {
    const int32_t kk = key[k];
    const float h = high[k];
    const bool conflict = (kk == model::keyBothLimits) & (low[k] > h - 1e-5f * std::fabs(h));
    const bool known = (kk == model::keyFree) | (kk == model::keyLocked) |
                       (kk == model::keyMasked) | (kk == model::keyLowLimit) |
                       (kk == model::keyBothLimits);
    refused |= (conflict | !known) ? 1 : 0;
  }
  return refused == 0;
}

// limitone over accepted elements first..last, in lanes: each element computes what every key
// would do to it and keeps its own.
void limitrange(RunState& s, int32_t first, int32_t last) {
  const int32_t* key = s.fftype.base();
  const float* lowp = s.fflow.base();
  const float* highp = s.ffhigh.base();
  double* ff = s.ff.base();
  double* slow = s.ffslow.base();
  TULM_LANES
  for (int32_t k = first; k <= last; ++k) {
    const int32_t kk = key[k];
    const double x = ff[k];
    const double sl = slow[k];
    const double low = lowp[k];
    const double high = highp[k];
    const double above = x < low ? low : x;  // std::max(x, low)
    const double inside = high < above ? high : above;
    const bool fixed = kk == model::keyMasked || kk == model::keyLocked;
    ff[k] = kk == model::keyLowLimit     ? above
            : kk == model::keyBothLimits ? inside
            : kk == model::keyMasked     ? 0.0
                                         : x;
    slow[k] = fixed ? 1e-12 : sl;
  }
}

#if TULM_WIDE_LANES
// limitrange in fours in AVX2 lanes, the few left over not; an array is written only in blocks
// where some lane changes it (the passes on the other threads read the values). Returns the
// first element not done.
TULM_WIDE int32_t limitfours(RunState& s, int32_t first, int32_t last) {
  using namespace lanes;
  const int32_t* key = s.fftype.base();
  const float* lowp = s.fflow.base();
  const float* highp = s.ffhigh.base();
  double* ff = s.ff.base();
  double* slow = s.ffslow.base();
  int32_t k = first;
  for (; k + 3 <= last; k += 4) {
    const M kk = widen(key + k);
    const M masked = kk == splat(int64_t{model::keyMasked});
    const M fixed = masked | (kk == splat(int64_t{model::keyLocked}));
    const V x = load(ff + k);
    const V low = widen(lowp + k);
    const V high = widen(highp + k);
    const V above = x < low ? low : x;  // std::max(x, low)
    const V inside = high < above ? high : above;
    const V y = (kk == splat(int64_t{model::keyLowLimit}))     ? above
                : (kk == splat(int64_t{model::keyBothLimits})) ? inside
                : masked                                       ? splat(0.0)
                                                               : x;
    // (Compared as bits: a NaN is kept as it is, and 0 and -0 differ.)
    if (bits(reinterpret_cast<M>(y) != reinterpret_cast<M>(x)) != 0) store(ff + k, y);
    if (bits(fixed) != 0) store(slow + k, fixed ? splat(1e-12) : load(slow + k));
  }
  return k;
}
#endif

}  // namespace

void checkfflimits(support::Console& console, RunState& s, int32_t threads) {
  // Each range is checked before it is changed; a range with an element refused is left as it
  // is, and the loop below then ends the run at the first refused element, as a loop element
  // after element would (what it repeats of the other ranges' work changes nothing).
  const int32_t refused = fit::orelements(s.numffr, threads, [&s](int32_t first, int32_t last) {
    if (!rangeaccepted(s, first, last)) return 1;
    int32_t k = first;
#if TULM_WIDE_LANES
    if (fit::widelanes()) k = limitfours(s, first, last);
#endif
    limitrange(s, k, last);
    return 0;
  });
  if (refused == 0) return;
  for (int32_t k = 1; k <= s.numffr; ++k) {
    const int32_t key = s.fftype[k];
    if (key == model::keyBothLimits && !limitsok(s, k))
      console.fatali("Lower limit in conflict with upper limit for factor", k);
    if (!knownkey(key)) {
      console.fasolerrori("*/ For Factor Key number", k);
      console.fasolerrori("*|     the following value was found:", key);
      console.fatal0("*\\ This value is illegal. Allowed values: 1, 0, -1, -5, -6");
    }
    limitone(s, k);
  }
}

void Workspace::allocate(support::Console& console, int32_t n) {
  try {
    ff0.allocate(1, n, 0.0);
    ffstep0.allocate(1, n, 0.0);
    zgrad.allocate(1, n, 0.0);
    zgradold.allocate(1, n, 0.0);
    ffori.allocate(1, n, 0.0f);
  } catch (const std::bad_alloc&) {
    console.fatali("Memory allocation fails for the fit's work arrays, code=", model::kNoMemory);
  } catch (const std::length_error&) {
    console.fatali("Memory allocation fails for the fit's work arrays, code=", model::kNoMemory);
  }
}

TaskSummary Minimiser::run() {
  const auto begin = std::chrono::steady_clock::now();
  const DataPasses before = c_.passes;
  w_.allocate(c_.console, s_.numffr);
  start();
  if (cycle_.itelimit >= 1)
    while (iterate()) {
    }
  // The figures of the task report, or, for a task that reached the step count of every level
  // without an ending (and so without a report), those of the run state.
  TaskSummary summary = report_;
  if (!ended_) {
    summary.termination = Termination::IterationCap;
    summary.level = s_.limscnt;
    summary.iterations = s_.itecnt;
    summary.q = s_.qlast;
    summary.qmain = s_.qmain;
    summary.trueq = s_.trueqlast;
    summary.outlierspos = s_.outliercountpos;
    summary.outliersneg = s_.outliercountneg;
    summary.cancelindex = s_.cancelindex;
  }
  summary.initialmain = initialmain_;
  summary.initialaux = initialaux_;
  summary.passes = c_.passes - before;
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  c_.hooks.taskdone(summary);
  return summary;
}

// ---- Start of the task's iteration ----

void Minimiser::start() {
  RunState& s = s_;
  s.limscnt = 1;
  fit::setlims(s);
  cycle_ = Cycle();
  cycle_.gg2avg = kGg2AverageStart;
  s.itecnt = 0;
  w_.zgradold.fill(0.0);
  s.unimodmxval1.fill(0.0f);
  s.unimodmxloc1.fill(0);
  s.unimodmxval2.fill(0.0f);
  s.unimodmxloc2.fill(0);
  s.badnormcount = 0;
  c_.fit.work.clearrow();
  s.fii2i.fill(1.0);
  s.gradnew.fill(0.0);

  // The information store starts empty (or at a tiny diagonal) for the initial pass.
  pre_.choose();
  pre_.reset(true);
  cycle_.rebuildmode = pre_.mode();

  flag("F");
  if (s.subexpressions) fit::mefitjaco(c_.console, c_.history, s, c_.table, 1);

  // The initial Q with the start weights, and the information of the start point.
  const fit::StartTotals initial = c_.fit.chunks.start(c_.console, s, c_.table, c_.fit.work,
                                                       s.newstdd, pre_, fit::WeightTotals::from(s));
  initial.weights.store(s);
  const double qmain = initial.q.main;
  const double qaux = initial.q.aux;
  initialmain_ = qmain;
  initialaux_ = qaux;
  ++c_.passes.start;
  pre_.store();
  c_.console.messagef("(A,G15.5,3X,G15.5)", {FormatItem::text("Initial Q (main and aux): "),
                                             FormatItem::real8(qmain), FormatItem::real8(qaux)});
  cycle_.itelimit = std::max({s.max_cumul_cnt[1], s.max_cumul_cnt[2], s.max_cumul_cnt[3]}) + 1;
  // The Q history grows up to the iteration limit as the iterations are made.
  s.maxmaxitecnt = std::max(s.maxmaxitecnt, cycle_.itelimit - 1);
  model::growqhistory(s);
  s.qhistory[0] = static_cast<float>(qmain + qaux);

  mark("(iterall");
  if (s.stabilizer <= 0.0f) s.stabilizer = kStabilizerFloor;
  s.cancelindex = 0.0f;
  c_.console.flagsReset();
  for (int32_t k = 1; k <= s.numffr; ++k) w_.ffori[k] = static_cast<float>(s.ff[k]);
  s.itecnt = 1;
  s.gg2 = kGg2BeforeFirst;
  cycle_.rebuildwait =
      static_cast<int32_t>(std::lround(kRebuildWaitShare * static_cast<float>(s.cgresmax))) +
      kRebuildWaitMargin;
}

// ---- One iteration ----

bool Minimiser::iterate() {
  RunState& s = s_;
  support::Console& con = c_.console;
  const auto begin = std::chrono::steady_clock::now();
  const DataPasses before = c_.passes;
  IterationSummary it;
  it.iteration = s.itecnt;

  // The break file, once per iteration; with further tasks to come the user is asked whether to
  // run them.
  cycle_.cgsteps = s.itecnt - cycle_.lastreset;
  const bool moretasks = s.repeat < s.repeats;
  int32_t mode = moretasks ? 3 : 2;
  c_.hooks.pollbreak(mode, s.userbreak);
  if (moretasks && mode == 2) s.repeats = s.repeat;
  if (s.userbreak == 1) {
    s.userbreak = 0;
    c_.alarmstop = kStopUserBreak;
    it.restart = true;
    it.rebuild = true;
    it.restartreason = RestartReason::UserBreak;
    it.rebuildreason = RebuildReason::UserBreak;
  }

  ++s.itelevelcnt;
  if (s.monitor > 10) con.flagsReset();
  if (s.monitor < 0) {
    int32_t under = 0;
    io::underflow(under);
    if (under != 0) flag("U");
  }
  if (s.itecnt == kReweightFrom) s.newstdd = 2;

  checkfflimits(con, s, c_.fit.chunks.threads());
  if (s.goodstart > 0 || s.itecnt > kReweightFrom) fit::meqqsetup(s, s.robust, 0);

  warmup(it);
  restartdecision(it);
  if (it.restart) {
    restartwork();
    rebuilddecision(it);
    // The unimodality and bad-normalisation bookkeeping moves one generation on.
    for (int32_t g = 1; g <= model::kUnimodalProfiles; ++g) {
      s.unimodmxval1[g] = s.unimodmxval2[g];
      s.unimodmxloc1[g] = s.unimodmxloc2[g];
      s.unimodmxval2[g] = 0.0f;
      s.unimodmxloc2[g] = 0;
    }
    cycle_.badnormprevious = s.badnormcount;
    s.badnormcount = 0;
  }
  if (s.subexpressions) fit::mefitjaco(con, c_.history, s, c_.table, 1);

  if (!it.restart) {
    mark("(C-G1...");
  } else {
    mark("(C-G1_wg");
    if (it.rebuild) {
      pre_.reset(false);
      flag("F");
    } else {
      flag("w");
    }
    s.cumulsum = 0.0;
    s.cumulasum = 0.0;
  }
  const GradientTotals gradient = gradientpass(it);
  it.qold = gradient.q;
  cycle_.gradlimitedq = gradient.limited;
  if (it.rebuild) {
    pre_.rebuild();
    cycle_.rebuildmode = pre_.mode();
  }
  if (it.restart) {
    s.cancelindex =
        s.cumulasum > 0.0 ? static_cast<float>(1.0 - std::sqrt(s.cumulsum / s.cumulasum)) : 0.0f;
    mark(")C-G1_wg");
  } else {
    mark(")C-G1...");
  }
  if (s.subexpressions) fit::dosubgradient(c_.history, s, c_.table, s.gradnew);

  Preconditioned pre;
  it.beta = direction(pre);
  it.gg2 = pre.gg2;
  it.gnorm2 = pre.gnorm2;
  it.kmax = pre.kmax;
  const LineModel line = linemodel();
  it.a = line.a;
  it.b = line.b;
  const Prediction p = predict(line);
  it.alpha0 = p.alpha0;
  it.qpred = p.qpred;
  it.stepzero = p.stepzero;
  if (c_.fit.rotation.rotdimi >= 1 && p.alpha0 > 0.0)
    it.rotated = rotationstep(c_, p.alpha0, cycle_.cgsteps);
  const Step step = takestep(p, it.qold);
  it.trials = step.trials;
  it.alpha = step.alpha;
  it.factor = step.factor;
  it.g = step.g;
  it.cut = step.cut;
  it.fullstepq = step.fullstepq;
  it.qmain = step.qnew.main;
  it.qaux = step.qnew.aux;
  const double qnew = step.qnew.total();

  // Damping adaptation, unless the step was taken in the reversed direction.
  if (step.factor >= 0.0) {
    StepFacts facts;
    facts.alpha0 = p.alpha0;
    facts.alpha = step.alpha;
    facts.g = step.g;
    facts.trials = step.trials;
    facts.cmax = pre.cmax;
    facts.lineardiag = pre_.lineardamping();
    facts.matrix = pre_.matrix();
    if (adaptdamping(con, s, w_, facts, c_.fit.chunks.threads())) flag("-");
  }

  con.flags(nullptr, false, &con.flist);
  it.flags = std::string(support::rtrim(con.flist));
  const int32_t i = s.itecnt;
  model::growqhistory(s, i);
  if (it.restart) {
    s.qhistory[i] = static_cast<float>(qnew);
  } else {
    s.qhistory[i] = static_cast<float>(static_cast<double>(s.qhistory[i - 1]) - (it.qold - qnew));
  }
  if (s.numffr >= 1) {
    const int32_t k = pre.kmax;
    it.ffkmax = s.ff[k];
    it.gradkmax = s.gradnew[k];
    it.zgradkmax = w_.zgrad[k];
    it.slowkmax = s.ffslow[k];
  }
  printline(it);

  // A level whose budget is 0 takes no steps.
  if (s.max_cumul_cnt[s.limscnt] == 0)
    for (int32_t k = 1; k <= s.numffr; ++k) s.ff[k] = w_.ff0[k];

  // A gradient norm far above its running average: count the step as cut, or as stagnating
  // when Q hardly changed.
  if (s.gg2 > kGg2Disturbed * cycle_.gg2avg) {
    if (std::fabs(it.qold - qnew) >= kStagnatingShare * qnew) {
      cycle_.cutcnt += 1;
    } else {
      ++cycle_.shortcount;
      cycle_.cutcnt += 2;
    }
  }

  c_.hooks.applycopyrequests();

  EndingFacts facts;
  facts.qold = it.qold;
  facts.qnew = qnew;
  facts.cgsteps = cycle_.cgsteps;
  facts.cutcnt = cycle_.cutcnt;
  facts.badnormprevious = cycle_.badnormprevious;
  const EndingDecision decision = end3test(c_, facts);
  // The callback of the ending test may have chosen another preconditioner.
  pre_.choose();
  cycle_.badnormreset = decision.badnormreset ? 1 : 0;
  if (decision.ended) {
    ended_ = true;
    report_ = decision.summary;
  }
  it.level = s.limscnt;
  it.passes = c_.passes - before;
  it.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  c_.hooks.iterationdone(it);
  if (s.ending != 0) return false;
  ++s.itecnt;
  return s.itecnt <= cycle_.itelimit;
}

// Warm-up iterations of level 1 and the first iterations of levels 2 and 3 restart the C-G
// recursion (and some rebuild the preconditioner); with good start values declared, the start
// values are restored in the early iterations.
void Minimiser::warmup(IterationSummary& r) {
  RunState& s = s_;
  const int32_t it = s.itecnt;
  auto restart = [&r] {
    r.restart = true;
    if (r.restartreason == RestartReason::None) r.restartreason = RestartReason::Warmup;
  };
  if (s.limscnt == 1) {
    if (s.goodstart < 1) {
      if (it == 1 || it == 2) {
        restart();
        r.rebuild = false;
        r.rebuildreason = RebuildReason::None;
        cycle_.rcount = 0;
      } else if (it == 3 || it == 6 || it == 9 || it == 12) {
        restart();
      }
    } else {
      if (it == 1) {
        restart();
      } else if (it == 2 || it == 7 || it == 11 || it == 15) {
        if (it <= s.goodstart)
          for (int32_t k = 1; k <= s.numffr; ++k) s.ff[k] = static_cast<double>(w_.ffori[k]);
      } else if (it == 4 || it == 13 || it == 17) {
        if (it <= s.goodstart || model::extrarestarts(s)) {
          restart();
          cycle_.rcount = 0;
        }
      } else if (it == 9) {
        restart();
        r.rebuild = true;
        if (r.rebuildreason == RebuildReason::None) r.rebuildreason = RebuildReason::Warmup;
      }
    }
    return;
  }
  if (s.itelevelcnt == 1) {
    restart();
    cycle_.rcount = s.limscnt;
  } else if (model::extrarestarts(s) && (s.itelevelcnt == 11 || s.itelevelcnt == 26)) {
    restart();
  }
}

// Whether this iteration restarts the C-G recursion: forced by bad normalisation, by the rules
// above or by the break file, or for one of the reasons judged from the Q history.
void Minimiser::restartdecision(IterationSummary& r) {
  RunState& s = s_;
  Cycle& c = cycle_;
  const int32_t cgsteps = c.cgsteps;
  if (c.badnormreset >= 1 && cgsteps > s.cgresmin) {
    flag("BN");
    r.restart = true;
    r.restartreason = RestartReason::BadNorm;
    return;
  }
  if (r.restart) return;

  const int32_t f = s.cgresfactors[c.cgresidx];
  const int32_t lo = s.cgresmin * f;
  const int32_t hi = s.cgresmax * f;
  const int32_t it = s.itecnt;
  const float q1 = s.qhistory[c.lastreset];
  const float q2 = s.qhistory[(c.lastreset + 2 * it) / 3];
  const float q3 = s.qhistory[it - 1];
  const bool slow =
      c.cutcnt >= kCutsForRestart ||
      (cgsteps > lo &&
       std::fabs(q1 - q2) / (std::fabs(q2 - q3) + std::fabs(q1 - q2) + kSlowFloor) > kSlowShare);
  const bool toolong = hi < c.cutcnt + cgsteps;
  const double lq = s.limitedq;
  const double prev = c.gradlimitedq;
  const bool leftband = lq > 0.0 && cgsteps > lo && s.lastqlimit >= 1 &&
                        ((lq < s.lowqlimit && prev >= lq) || (lq > s.highqlimit && prev <= lq));
  const bool smallgrad = (leftband || cgsteps > lo) && s.gg2 < s.gg2limit;
  const bool stagnating = lo < c.shortcount;
  const bool xreason = c.xflag && hi / 8 + 4 < cgsteps;
  // The limited Q outside its band but on its way back.
  if (s.lastqlimit >= 1 && s.monitor <= 2) {
    if (lq < s.lowqlimit && prev < lq) flag("L");
    if (lq > s.highqlimit && prev > lq) flag("R");
  }
  if (!(slow || toolong || leftband || smallgrad || stagnating || xreason)) return;
  ++c.resetcount;
  c.xflag = hi / 2 + 8 < cgsteps;
  c.cgresidx = c.resetcount % 4 + 1;
  if (c.resetcount % 3 == 0) {
    flag("2");
    c.precondmodx = 2;
  } else {
    flag("3");
    c.precondmodx = 3;
  }
  c.lastreset = it;
  if (slow) {
    flag(" C-G Ares");
    r.restartreason = RestartReason::Slow;
  } else if (toolong) {
    flag(" C-G Ures");
    r.restartreason = RestartReason::TooLong;
  } else if (leftband) {
    flag(" C-G UDres");
    r.restartreason = RestartReason::LeftBand;
  } else if (smallgrad) {
    flag(" C-G gg2res");
    r.restartreason = RestartReason::SmallGrad;
  } else if (stagnating) {
    flag(" C-G Sres");
    r.restartreason = RestartReason::Stagnating;
  } else {
    flag(" C-G Xres");
    r.restartreason = RestartReason::Long;
  }
  r.restart = true;
}

// The work of a restart: Q with the weights in force, the callback section, and the limits again
// (the script may have moved factor values).
void Minimiser::restartwork() {
  RunState& s = s_;
  cycle_.xflag = false;
  cycle_.lastreset = s.itecnt;
  cycle_.cgsteps = 0;
  cycle_.cutcnt = 0;
  s.limitedq = 0.0;
  eachelements(s.numffr, [this](int32_t first, int32_t last) {
    TULM_LANES
    for (int32_t k = first; k <= last; ++k) w_.ffstep0[k] = 0.0;
  });
  if (s.subexpressions) fit::mefitjaco(c_.console, c_.history, s, c_.table, 0);
  const fit::QTotals q = c_.fit.chunks.q(s, c_.table);
  ++c_.passes.restart;
  s.limitedq = q.limited;
  s.qlast = q.total();
  flag("CB");
  c_.hooks.callback();
  // The callback may have chosen another preconditioner; a matrix it asked for is set up before
  // it is used.
  pre_.choose();
  if (pre_.matrix() && !c_.fit.precm.allocated()) fit::precsetup(c_.console, s, c_.fit.precm);
  checkfflimits(c_.console, s, c_.fit.chunks.threads());
  cycle_.shortcount = 0;
}

// The rebuild decision of a restart: after limscnt restarts, or when the last rebuild is long
// ago, or when the callback changed the preconditioning mode.
void Minimiser::rebuilddecision(IterationSummary& it) {
  RunState& s = s_;
  Cycle& c = cycle_;
  ++c.rcount;
  const bool restarts = c.rcount > s.limscnt;
  const bool longago = s.itecnt > c.lastrebuild + c.rebuildwait;
  const bool modechanged = pre_.mode() != c.rebuildmode;
  if (!(restarts || longago || modechanged)) return;
  if (!it.rebuild)
    it.rebuildreason = restarts  ? RebuildReason::Restarts
                       : longago ? RebuildReason::LongAgo
                                 : RebuildReason::ModeChanged;
  it.rebuild = true;
  c.lastrebuild = s.itecnt;
  c.rcount = 0;
}

// The gradient of Q (gradnew, -1/2 of the true gradient) and Q at the start of the step. A
// restart recomputes the weights first; a rebuild also gathers the preconditioner information.
GradientTotals Minimiser::gradientpass(const IterationSummary& it) {
  RunState& s = s_;
  eachelements(s.numff2, [&s](int32_t first, int32_t last) {
    std::fill(s.gradnew.base() + first, s.gradnew.base() + last + 1, 0.0);
  });
  if (!it.restart) {
    ++c_.passes.gradient;
    return c_.fit.chunks.gradient(s, c_.table, s.gradnew);
  }
  fit::ReweightTotals t =
      c_.fit.chunks.reweight(c_.console, s, c_.table, c_.fit.work, s.gradnew, s.newstdd,
                             it.rebuild ? &pre_ : nullptr, fit::WeightTotals::from(s));
  t.weights.store(s);
  ++c_.passes.reweight;
  return t.q;
}

// The search direction: the preconditioned gradient, combined with the previous direction by the
// C-G recursion unless this iteration restarted, then taken back to factor coordinates.
double Minimiser::direction(Preconditioned& pre) {
  RunState& s = s_;
  const int32_t n = s.numffr;
  mark("(Stepdir");
  const double gg2old = s.gg2;
  pre_.factor(-(cycle_.precondmodx * pre_.mode()));
  const int32_t threads = c_.fit.chunks.threads();
  pre = pre_.apply(s.gradnew, w_.zgrad, threads);
  if (s.gg2 < cycle_.gg2avg) cycle_.gg2avg = std::sqrt(cycle_.gg2avg * s.gg2) + kGg2AverageLift;
  double gbyoldg = 0.0;
  if (pre_.symmetric())
    gbyoldg = fit::sumelements<double>(
        n, threads,
        [this](int32_t first, int32_t last) {
          double sum = 0.0;
          for (int32_t k = first; k <= last; ++k) sum += w_.zgrad[k] * w_.zgradold[k];
          return sum;
        },
        [](double& total, double next) { total += next; });
  mark(")Stepdir");

  double beta = 0.0;
  if (cycle_.lastreset < s.itecnt) {
    // A previous gradient norm of zero (an exact minimum) gives no conjugate direction to
    // continue: the step starts afresh from the gradient.
    if (gg2old == 0.0) {
      beta = 0.0;
    } else if (s.testing > 0) {
      beta = (s.gg2 - 0.1 * s.testing * gbyoldg) / gg2old;
    } else {
      beta = s.gg2 / gg2old;
    }
    eachelements(n, [this, beta](int32_t first, int32_t last) {
      TULM_LANES
      for (int32_t k = first; k <= last; ++k) w_.ffstep0[k] = beta * w_.ffstep0[k] + w_.zgrad[k];
    });
  } else {
    eachelements(n, [this](int32_t first, int32_t last) {
      TULM_LANES
      for (int32_t k = first; k <= last; ++k) w_.ffstep0[k] = w_.zgrad[k];
    });
  }

  pre_.todirection(w_.ffstep0, w_.ff0, s.ffstep, threads);
  const bool keep = s.testing >= 1 && beta > 0.0;
  eachelements(n, [this, keep](int32_t first, int32_t last) {
    TULM_LANES
    for (int32_t k = first; k <= last; ++k) w_.zgradold[k] = keep ? w_.zgrad[k] : 0.0;
  });
  if (s.subexpressions) fit::ff2increment(c_.history, s, c_.table, s.ffstep);
  return beta;
}

// The quadratic model of Q along the direction.
LineModel Minimiser::linemodel() {
  RunState& s = s_;
  mark("(C-G2...");
  const LineModel line = c_.fit.chunks.line(s, c_.table, s.ffstep);
  ++c_.passes.line;
  mark(")C-G2...");
  return line;
}

Prediction Minimiser::predict(const LineModel& line) {
  const double a = line.a;
  const double b = line.b;
  Prediction p;
  // A zero A (a zero direction: an exact minimum, or nothing free to move) implies a zero B;
  // both take the step that moves nothing.
  p.stepzero = a == 0.0 || b == 0.0;
  if (p.stepzero) {
    flag("STEP=0");
  } else {
    p.alpha0 = b / a;
    p.qpred = b * b / a;
  }
  return p;
}

#if TULM_WIDE_LANES
namespace {

using namespace lanes;

// The trial point of elements first..last of known keys in fours (as Minimiser::trial element by
// element), the few left over not: each lane computes its point with and without a cut at either
// limit and keeps the one its key and its step ask for. cutany tells whether an element was
// cut. Returns the first element not done.
TULM_WIDE int32_t trialfours(RunState& s, Workspace& w, double alpha, double alphamax,
                             int32_t first, int32_t last, bool& cutany) {
  const int32_t* key = s.fftype.base();
  const float* lowp = s.fflow.base();
  const float* highp = s.ffhigh.base();
  int32_t* cutp = s.ffcut.base();
  double* ff = s.ff.base();
  double* dir = s.ffstep.base();
  double* slow = s.ffslow.base();
  double* ff0 = w.ff0.base();
  double* step0 = w.ffstep0.base();
  const V zero = splat(0.0);
  const V a = splat(alpha);
  const V amax = splat(alphamax);
  // (A step of length 0 never reaches a limit that the start point respects.)
  const bool still = alphamax == 0.0;
  int32_t cuts = 0;
  int32_t k = first;
  for (; k + 3 <= last; k += 4) {
    const M kk = widen(key + k);
    const M both = kk == splat(int64_t{model::keyBothLimits});
    const M limits = (kk == splat(int64_t{model::keyLowLimit})) | both;
    const M masked = kk == splat(int64_t{model::keyMasked});
    const M locked = kk == splat(int64_t{model::keyLocked});
    const M fixed = masked | locked;
    const V sv = load(dir + k);
    const V v0 = load(ff0 + k);
    const V low = widen(lowp + k);
    const V high = widen(highp + k);
    const V reach = v0 + amax * sv;
    const M lowcut = limits & (reach < low);
    const M highcut = both & ~lowcut & (reach > high);
    const M cut = lowcut | highcut;
    const V limit = lowcut ? low : high;
    const V atcut = still ? v0 : v0 - (v0 - limit) * a / amax;
    const V moved = v0 + a * sv;
    const V point = masked ? zero : cut ? atcut : moved;
    // (The values are read only where a locked element keeps its own.)
    store(ff + k, bits(locked) != 0 ? (locked ? load(ff + k) : point) : point);
    // The other arrays are written only where they change (the passes on the other threads read
    // some of them: a write would take their lines away from those threads' caches).
    const int32_t cutlanes = bits(cut);
    if (cutlanes != 0) {
      const I mark = loadint(cutp + k);
      storeint(cutp + k, narrow(lowcut) ? splatint(1) : narrow(highcut) ? splatint(2) : mark);
    }
    if (bits(fixed) != 0) {
      store(ff0 + k, masked ? zero : v0);
      store(dir + k, fixed ? zero : sv);
      store(step0 + k, fixed ? zero : load(step0 + k));
      store(slow + k, fixed ? splat(1e-12) : load(slow + k));
    }
    cuts |= cutlanes;
  }
  cutany = cuts != 0;
  return k;
}

}  // namespace
#endif

bool trialpoint(support::Console& console, RunState& s, Workspace& w, double alpha, double alphamax,
                int32_t threads, bool wide) {
  // Element k at the trial point; true when its step was cut at a limit.
  auto one = [&](int32_t k) {
    const double sv = s.ffstep[k];
    const double v0 = w.ff0[k];
    auto cut = [&](double limit, int32_t mark) {
      s.ffcut[k] = mark;
      // (A step of length 0 never reaches a limit that the start point respects.)
      s.ff[k] = alphamax == 0.0 ? v0 : v0 - (v0 - limit) * alpha / alphamax;
      return true;
    };
    switch (s.fftype[k]) {
      case model::keyFree:
        s.ff[k] = v0 + alpha * sv;
        break;
      case model::keyLowLimit:
        if (v0 + alphamax * sv < static_cast<double>(s.fflow[k])) return cut(s.fflow[k], 1);
        s.ff[k] = v0 + alpha * sv;
        break;
      case model::keyBothLimits:
        if (v0 + alphamax * sv < static_cast<double>(s.fflow[k])) return cut(s.fflow[k], 1);
        if (v0 + alphamax * sv > static_cast<double>(s.ffhigh[k])) return cut(s.ffhigh[k], 2);
        s.ff[k] = v0 + alpha * sv;
        break;
      case model::keyMasked:
        s.ff[k] = 0.0;
        w.ff0[k] = 0.0;
        s.ffstep[k] = 0.0;
        w.ffstep0[k] = 0.0;
        s.ffslow[k] = 1e-12;
        break;
      case model::keyLocked:
        s.ffstep[k] = 0.0;
        w.ffstep0[k] = 0.0;
        s.ffslow[k] = 1e-12;
        break;
      default:
        console.fatali("Bad factor key for factor element", k);
    }
    return false;
  };
  // A range with an unknown key is left as it is; the loop element after element then ends the
  // run at the first one (repeating the other ranges' work changes nothing: a trial point
  // depends only on the start of the step and the direction).
  constexpr int32_t kCut = 1;
  constexpr int32_t kUnknownKey = 2;
  const int32_t seen = fit::orelements(s.numffr, threads, [&](int32_t first, int32_t last) {
    if (!knownkeys(s, first, last)) return kUnknownKey;
    bool cutany = false;
    int32_t k = first;
#if TULM_WIDE_LANES
    if (wide && fit::widelanes()) k = trialfours(s, w, alpha, alphamax, first, last, cutany);
#else
    (void)wide;
#endif
    for (; k <= last; ++k) cutany |= one(k);
    return cutany ? kCut : 0;
  });
  if ((seen & kUnknownKey) == 0) return (seen & kCut) != 0;
  bool cutany = false;
  for (int32_t k = 1; k <= s.numffr; ++k) cutany |= one(k);
  return cutany;
}

// One trial point at step length alpha; elements whose step would pass a limit (judged with the
// longest step alphamax) are put part of the way to it.
bool Minimiser::trial(double alpha, double alphamax) {
  return trialpoint(c_.console, s_, w_, alpha, alphamax, c_.fit.chunks.threads());
}

// Q after the full predicted step without limits (written with the step diagnostics).
double Minimiser::fullstepdiagnostic(double alpha0) {
  RunState& s = s_;
  for (int32_t k = 1; k <= s.numffr; ++k) s.ff[k] = w_.ff0[k] + alpha0 * s.ffstep[k];
  if (s.subexpressions) fit::mefitjaco(c_.console, c_.history, s, c_.table, 0);
  const double q = c_.fit.chunks.q(s, c_.table).total();
  ++c_.passes.diagnostic;
  for (int32_t k = 1; k <= s.numffr; ++k) s.ff[k] = w_.ff0[k];
  return q;
}

// The step: trials from the predicted length, shortened or reversed while Q rises, and the
// accepted point stretched or shrunk by how well the line model predicted the decrease.
Step Minimiser::takestep(const Prediction& p, double qold) {
  RunState& s = s_;
  support::Console& con = c_.console;
  mark("(Do_step");
  eachelements(s.numffr, [&](int32_t first, int32_t last) {
    TULM_LANES
    for (int32_t k = first; k <= last; ++k) {
      w_.ff0[k] = s.ff[k];
      s.ffcut[k] = 0;
    }
  });
  Step step;
  const double alpha0 = p.alpha0;
  const double alphamax1 = alpha0 * (s.stepcutmax + kCutReach);
  double alpha = alpha0;
  double alphamax = alphamax1;
  if (s.monitor < -3) step.fullstepq = fullstepdiagnostic(alpha0);
  for (int32_t t = 1; t <= kTrials; ++t) {
    step.trials = t;
    step.alpha = alpha;
    step.cut = trial(alpha, alphamax);
    if (s.subexpressions) fit::mefitjaco(con, c_.history, s, c_.table, 0);
    step.qnew = c_.fit.chunks.q(s, c_.table);
    ++c_.passes.trial;
    s.limitedq = step.qnew.limited;
    const double qnew = step.qnew.total();
    if (t == 1 && s.monitor < -3)
      con.messagef("(10F14.4)", {FormatItem::real8(qold), FormatItem::real8(qold - p.qpred),
                                 FormatItem::real8(step.fullstepq), FormatItem::real8(qnew)});
    if (p.stepzero) break;
    if (qnew > qold) {
      if (t < kTrials) {
        cycle_.cutcnt += 2;
        flag(">");
        step.factor = kAlfacut[t];
        alpha = alpha0 * step.factor;
        alphamax = alphamax1 * step.factor;
        continue;
      }
      // Still higher after the last trial: the last trial point stays, unscaled.
      flag("#");
      break;
    }
    if (t == 1) {
      const double r = 2.0 - (qold - qnew) / p.qpred;
      double g = r < 0.5 ? 1.0 : 1.0 / r - 1.0;
      g = g * s.stepadjust + 1.0;
      if (step.cut) {
        flag(g > s.stepcutmax ? ";" : g >= kCutFlagShrunk ? ":" : ",");
      } else if (g > s.stepcutmax) {
        flag("!");
      } else if (g < kFlagShrunk) {
        flag("*");
      }
      step.g = std::max(s.stepcutmin, std::min(g, s.stepcutmax));
    } else {
      step.g = kRepeatedTrialFactor;
    }
    if (alpha < 0.0) flag("<");
    flag("%");
    const double g = step.g;
    eachelements(s.numffr, [&](int32_t first, int32_t last) {
      TULM_LANES
      for (int32_t k = first; k <= last; ++k) s.ff[k] = g * s.ff[k] + (1.0 - g) * w_.ff0[k];
    });
    break;
  }
  mark(")Do_step");
  return step;
}

// The iteration line, every |monitor| iterations (every iteration with monitor below -3, and with
// monitor 0).
void Minimiser::printline(const IterationSummary& it) {
  RunState& s = s_;
  support::Console& con = c_.console;
  const int32_t period = std::abs(s.monitor);
  if (!(s.monitor < -3 || period == 0 || it.iteration % period == 0)) return;
  mark("(inpoutp");
  std::vector<std::string> records;
  if (s.monitor >= 1) {
    records = format::formatRecords(
        "(I4, A,A9,  A,A9, A,E11.4, 2X, A)",
        {FormatItem::integer(it.iteration), FormatItem::text(" Qm"),
         FormatItem::text(support::flp8(it.qmain)), FormatItem::text("  Qaux"),
         FormatItem::text(support::flp8(it.qaux)), FormatItem::text("  g^2"),
         FormatItem::real8(it.gg2), FormatItem::text(it.flags)});
  } else {
    records = format::formatRecords(
        "(I4, A,A9,  A,A9, A,E11.4, I6, 3F10.4, E12.4, F7.4, 1X, A)",
        {FormatItem::integer(it.iteration), FormatItem::text(" Qm"),
         FormatItem::text(support::flp8(it.qmain)), FormatItem::text("  Qa"),
         FormatItem::text(support::flp8(it.qaux)), FormatItem::text(" g^2"),
         FormatItem::real8(it.gg2), FormatItem::integer(it.kmax), FormatItem::real8(it.ffkmax),
         FormatItem::real8(it.gradkmax), FormatItem::real8(it.zgradkmax),
         FormatItem::real8(it.gnorm2), FormatItem::real8(it.slowkmax), FormatItem::text(it.flags)});
  }
  for (const std::string& record : records) c_.hooks.writeline(record);
  con.flagsReset();
  mark(")inpoutp");
}

}  // namespace tulm::solve
