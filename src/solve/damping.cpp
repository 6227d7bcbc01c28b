#include "solve/damping.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "fit/hot_layout.h"
#include "model/run_state.h"
#include "solve/element_chunks.h"
#include "solve/lanes.h"
#include "solve/minimiser.h"
#include "support/console.h"

namespace tulm::solve {

using model::RunState;

namespace {

// What the adaptation does to one element.
enum class Act : uint8_t {
  None,   // leaves it
  Slow,   // constr(c1, c2)
  Speed,  // unconstr(c1, c2)
};
struct Rule {
  Act act;
  float c1;
  float c2;
};

// The rules of an element with limits whose step was not cut, judged by its motion d against the
// room dist left to the limit it moves toward and by its damping factor sl (uncutrule), and those
// of a free element, judged by its step b = |alpha0 g ffstep| against its size a = |ff0|
// (freerule). In each group the rules are tried in order and the first whose test holds is
// taken.
constexpr int32_t kAwayRules = 10;  // the motion is away from the limit, or there is none
constexpr int32_t kFreeRules = 19;
constexpr int32_t kRuleCount = 24;
constexpr Rule kRules[kRuleCount] = {
    // Toward the limit (d < 0, m = |d|).
    {Act::Slow, 0.4f, 0.4f},     // m > 0.45 dist
    {Act::Slow, 0.8f, 0.8f},     // m > 0.25 dist
    {Act::Speed, 1.1f, 1.0f},    // m > 0.02 dist
    {Act::Speed, 1.3f, 1.0f},    // m > 0.01 dist
    {Act::Speed, 5.0f, 0.002f},  // m >= 0.003 dist, sl < 0.0005
    {Act::Speed, 1.6f, 0.02f},   // m >= 0.003 dist, sl <= 0.005
    {Act::Speed, 1.3f, 1.0f},    // m >= 0.003 dist
    {Act::Speed, 9.0f, 0.003f},  // smaller moves (the small-move rule): sl < 0.0008
    {Act::Speed, 7.0f, 0.03f},   //   sl <= 0.01
    {Act::Speed, 5.0f, 1.0f},    //   larger sl
    // Away from the limit, or no motion.
    {Act::Speed, 9.0f, 0.003f},  // d < 0.01 dist (the small-move rule): sl < 0.0008
    {Act::Speed, 7.0f, 0.03f},   //   sl <= 0.01
    {Act::Speed, 5.0f, 1.0f},    //   larger sl
    {Act::Speed, 4.0f, 1.0f},    // d <= 0.02 dist
    {Act::Speed, 3.0f, 1.0f},    // d <= 0.05 dist
    {Act::Speed, 2.2f, 1.0f},    // d < 0.1 dist
    {Act::Speed, 1.9f, 1.0f},    // d < 0.25 dist
    {Act::Speed, 1.6f, 1.0f},    // d < 0.45 dist
    {Act::Speed, 1.1f, 1.0f},    // otherwise
    // A free element.
    {Act::None, 0.0f, 0.0f},   // a = 0: nothing to compare with
    {Act::Slow, 0.05f, 0.1f},  // b > 3 a
    {Act::Slow, 0.25f, 0.3f},  // b > 1.3 a
    {Act::Speed, 2.0f, 1.0f},  // b < 0.8 a
    {Act::None, 0.0f, 0.0f},   // otherwise
};

// The rule of a free element of size a whose step is b.
TULM_ALWAYS_INLINE int32_t freerule(double a, double b) {
  // From the last rule back to the first, so that the first whose test holds is left; every test
  // is made (no branch waits on a comparison, and the loop over the elements runs in lanes).
  int32_t r = kFreeRules + 4;
  r = b < 0.8 * a ? kFreeRules + 3 : r;
  r = b > 1.3 * a ? kFreeRules + 2 : r;
  r = b > 3.0 * a ? kFreeRules + 1 : r;
  return a == 0.0 ? kFreeRules : r;
}

// The rule of an element with limits [low, high] at v whose step d0 = alpha0 ffstep was not
// cut. For a two-sided element the upper limit counts once the element is well inside the upper
// part of its range and moving up (or in its top part and moving down): the motion is then
// measured toward that limit.
TULM_ALWAYS_INLINE int32_t uncutrule(double d0, double v, double low, double high, bool both,
                                     double sl) {
  const bool upper = both & (((d0 > 0.0) & (v > 0.7 * low + 0.3 * high)) |
                             ((d0 < 0.0) & (v > 0.3 * low + 0.7 * high)));
  const double dist = upper ? high - v : v - low;
  const double d = upper ? -d0 : d0;
  const double m = std::fabs(d);
  const bool moved = m >= 0.003 * dist;
  int32_t toward = 9;
  toward = sl <= 0.01 ? 8 : toward;
  toward = sl < 0.0008 ? 7 : toward;
  toward = moved ? 6 : toward;
  toward = (moved & (sl <= 0.005)) ? 5 : toward;
  toward = (moved & (sl < 0.0005)) ? 4 : toward;
  toward = m > 0.01 * dist ? 3 : toward;
  toward = m > 0.02 * dist ? 2 : toward;
  toward = m > 0.25 * dist ? 1 : toward;
  toward = m > 0.45 * dist ? 0 : toward;
  const bool small = d < 0.01 * dist;
  int32_t away = kAwayRules + 8;
  away = d < 0.45 * dist ? kAwayRules + 7 : away;
  away = d < 0.25 * dist ? kAwayRules + 6 : away;
  away = d < 0.1 * dist ? kAwayRules + 5 : away;
  away = d <= 0.05 * dist ? kAwayRules + 4 : away;
  away = d <= 0.02 * dist ? kAwayRules + 3 : away;
  away = small ? kAwayRules + 2 : away;
  away = (small & (sl <= 0.01)) ? kAwayRules + 1 : away;
  away = (small & (sl < 0.0008)) ? kAwayRules : away;
  return d < 0.0 ? toward : away;
}

inline void slowone(RunState& s, Workspace& w, const StepFacts& step, int32_t k, float c1,
                    float c2) {
  s.ffslow[k] = static_cast<double>(c1) * s.ffslow[k];
  if (step.lineardiag) {
    w.ffstep0[k] = static_cast<double>(c2) * w.ffstep0[k];
  } else {
    w.ffstep0[k] = static_cast<double>(std::sqrt(c2)) * w.ffstep0[k];
  }
  const int32_t key = s.fftype[k];
  if (key == model::keyLowLimit || key == model::keyBothLimits) {
    const double low = s.fflow[k];
    if ((s.ffstep[k] * step.alpha < 0.0 && s.ff[k] < low + 1e-12) || s.ff[k] < low) s.ff[k] = low;
    if (key == model::keyBothLimits) s.ff[k] = std::min(s.ff[k], static_cast<double>(s.ffhigh[k]));
  }
  s.ffslow[k] = std::max(s.ffslow[k], 1e-12);
  if (step.lineardiag && std::fabs(w.ffstep0[k]) < 1e-12) w.ffstep0[k] = 0.0;
}

inline void speedone(RunState& s, Workspace& w, const StepFacts& step, int32_t k, float c1,
                     float c2) {
  double sl = s.ffslow[k];
  double m = std::max(1.1, static_cast<double>(c1));
  // With the packed-matrix preconditioner an element that carries much of the gradient norm
  // gets a little more gain.
  if (step.matrix && w.zgrad[k] * w.zgrad[k] > 0.2 * step.cmax) m = m + 0.15;
  const double cap = c2;
  if (step.lineardiag) {
    s.ffslow[k] = std::min(cap, std::max(1e-7, sl) * m);
    return;
  }
  // Very small factors are lifted first, with the direction rescaled to match.
  if (sl < 1e-7) {
    w.ffstep0[k] *= std::sqrt(sl * 1e7);
    sl = 1e-7;
  } else if (sl < 5e-5) {
    w.ffstep0[k] *= std::sqrt(sl * 20000.0);
    sl = 5e-5;
  } else if (sl < 0.005) {
    w.ffstep0[k] *= 0.7071135882831981;
    sl = 2.0 * sl;
  }
  if (sl * m > cap) m = cap / sl;
  s.ffslow[k] = sl * m;
  w.ffstep0[k] = w.ffstep0[k] / std::sqrt(m);
}

inline void act(RunState& s, Workspace& w, const StepFacts& step, int32_t k, const Rule& r) {
  if (r.act == Act::Speed) {
    speedone(s, w, step, k, r.c1, r.c2);
  } else if (r.act == Act::Slow) {
    slowone(s, w, step, k, r.c1, r.c2);
  }
}

// An element with limits whose step was cut at a limit: always slowed, the more the further the
// full step would have carried it past the limit.
void adaptcut(RunState& s, Workspace& w, const StepFacts& step, int32_t k) {
  const double v = w.ff0[k];
  const double dir = s.ffstep[k];
  const bool both = s.fftype[k] == model::keyBothLimits;
  auto outside = [&](double x) {
    return x < static_cast<double>(s.fflow[k]) || (both && x > static_cast<double>(s.ffhigh[k]));
  };
  if (outside(v + step.alpha * step.g * dir)) {
    if (step.trials >= 8) {
      slowone(s, w, step, k, 0.02f, 0.02f);
    } else if (step.trials > 3) {
      slowone(s, w, step, k, 0.1f, 0.1f);
    }
    const double sl = s.ffslow[k];
    if (sl < 1e-5) {
      slowone(s, w, step, k, 0.001f, 0.001f);
    } else if (sl < 0.005) {
      slowone(s, w, step, k, 0.02f, 0.02f);
    } else {
      slowone(s, w, step, k, 0.1f, 0.1f);
    }
  } else if (outside(v + 0.2 * step.alpha0 * dir)) {
    slowone(s, w, step, k, 0.06f, 0.06f);
  } else if (outside(v + 0.5 * step.alpha0 * dir)) {
    slowone(s, w, step, k, 0.1f, 0.1f);
  } else {
    slowone(s, w, step, k, 0.2f, 0.2f);
  }
}

}  // namespace

void constr(RunState& s, Workspace& w, const StepFacts& step, int32_t k, float c1, float c2) {
  slowone(s, w, step, k, c1, c2);
}

void unconstr(RunState& s, Workspace& w, const StepFacts& step, int32_t k, float c1, float c2) {
  speedone(s, w, step, k, c1, c2);
}

namespace {

// The adaptation of element k of a valid key; true when it was slowed at a limit it was cut at.
bool adaptone(RunState& s, Workspace& w, const StepFacts& step, int32_t k) {
  switch (s.fftype[k]) {
    case model::keyFree:
      act(s, w, step, k,
          kRules[freerule(std::fabs(w.ff0[k]), std::fabs(step.alpha0 * step.g * s.ffstep[k]))]);
      return false;
    case model::keyLowLimit:
    case model::keyBothLimits:
      if (s.ffcut[k] == 0) {
        act(s, w, step, k,
            kRules[uncutrule(step.alpha0 * s.ffstep[k], w.ff0[k], s.fflow[k], s.ffhigh[k],
                             s.fftype[k] == model::keyBothLimits, s.ffslow[k])]);
        return false;
      }
      adaptcut(s, w, step, k);
      return true;
    default:  // locked or masked
      return false;
  }
}

#if TULM_WIDE_LANES
// The factors of the rules in double precision as constr and unconstr use them: the gain of a
// speed-up (at least 1.1) or the factor of a slow-down (c1), and the cap of a speed-up or the
// factor of the C-G direction in a slow-down (c2).
constexpr double lanec1(int32_t r) {
  const double c = kRules[r].c1;
  return kRules[r].act == Act::Speed ? std::max(1.1, c) : c;
}
constexpr double lanec2(int32_t r) {
  return kRules[r].c2;
}
// The lanes below know which rules slow down, speed up or do nothing.
constexpr bool lanesknowtheacts() {
  for (int32_t r = 0; r < kRuleCount; ++r) {
    const Act want = r < 2                                        ? Act::Slow
                     : r < kFreeRules                             ? Act::Speed
                     : r == kFreeRules + 1 || r == kFreeRules + 2 ? Act::Slow
                     : r == kFreeRules + 3                        ? Act::Speed
                                                                  : Act::None;
    if (kRules[r].act != want) return false;
  }
  return true;
}
static_assert(lanesknowtheacts());

// The adaptation in lanes (solve/lanes.h).
using namespace lanes;

// The factors c1, c2 of the rules of one group in lanes: start from the group's last rule, then
// pick each earlier one where its test holds (from the last back to the first, so that the first
// whose test holds is left).
struct Picked {
  V c1, c2;
  template <int32_t R>
  static constexpr V c1of = {lanec1(R), lanec1(R), lanec1(R), lanec1(R)};
  template <int32_t R>
  static constexpr V c2of = {lanec2(R), lanec2(R), lanec2(R), lanec2(R)};
  template <int32_t R>
  TULM_LANE static Picked last() {
    return Picked{c1of<R>, c2of<R>};
  }
  template <int32_t R>
  TULM_LANE void pick(M test) {
    c1 = test ? c1of<R> : c1;
    c2 = test ? c2of<R> : c2;
  }
};

// The arrays and the step as the lanes read them.
struct Lanes {
  RunState& s;
  Workspace& w;
  const StepFacts& step;
  const int32_t* key;
  const int32_t* cut;
  const float* low;
  const float* high;
  const double* ff0;
  const double* dir;
  double* slow;
  double* step0;
  double* ff;
  V alpha0, alpha0g, alpha;
  TULM_WIDE Lanes(RunState& s, Workspace& w, const StepFacts& step)
      : s(s),
        w(w),
        step(step),
        key(s.fftype.base()),
        cut(s.ffcut.base()),
        low(s.fflow.base()),
        high(s.ffhigh.base()),
        ff0(w.ff0.base()),
        dir(s.ffstep.base()),
        slow(s.ffslow.base()),
        step0(w.ffstep0.base()),
        ff(s.ff.base()),
        alpha0(splat(step.alpha0)),
        alpha0g(splat(step.alpha0 * step.g)),
        alpha(splat(step.alpha)) {}
};

// Elements k..k+3 without the matrix preconditioner, but those with limits whose step was cut
// (the lanes of those come back as bits): each lane makes every test of every rule and both a
// slow-down and a speed-up, and keeps what its rule asks for. The rules of neighbouring elements
// differ in no order a branch predictor could learn; so no branch waits on them. Linear: the
// damping changes act linearly (the plain diagonal), else by their root. Free and Both: whether
// some element of the range is free, or has two limits (the work for them is left out where
// none is).
template <bool Linear, bool Free, bool Both>
TULM_LANE int32_t adaptfour(const Lanes& l, int32_t k) {
  const V zero = splat(0.0);
  const M none = splat(int64_t{0});
  const M key = widen(l.key + k);
  const M both = Both ? key == splat(int64_t{model::keyBothLimits}) : none;
  const M limits = (key == splat(int64_t{model::keyLowLimit})) | both;
  const M free = Free ? key == splat(int64_t{model::keyFree}) : none;
  const M uncut = limits & (widen(l.cut + k) == splat(int64_t{0}));
  const V v = load(l.ff0 + k);
  const V low = widen(l.low + k);
  const V high = widen(l.high + k);
  const V sl = load(l.slow + k);
  const V dir = load(l.dir + k);

  // Limits (uncutrule).
  const V d0 = l.alpha0 * dir;
  const M upper = Both ? both & (((d0 > zero) & (v > 0.7 * low + 0.3 * high)) |
                                 ((d0 < zero) & (v > 0.3 * low + 0.7 * high)))
                       : none;
  const V dist = Both ? (upper ? high - v : v - low) : v - low;
  const V d = Both ? (upper ? -d0 : d0) : d0;
  const V m = abs(d);
  const M moved = m >= 0.003 * dist;
  Picked toward = Picked::last<9>();
  toward.pick<8>(sl <= splat(0.01));
  toward.pick<7>(sl < splat(0.0008));
  toward.pick<6>(moved);
  toward.pick<5>(moved & (sl <= splat(0.005)));
  toward.pick<4>(moved & (sl < splat(0.0005)));
  toward.pick<3>(m > 0.01 * dist);
  toward.pick<2>(m > 0.02 * dist);
  const M past25 = m > 0.25 * dist;
  const M past45 = m > 0.45 * dist;
  toward.pick<1>(past25);
  toward.pick<0>(past45);
  const M small = d < 0.01 * dist;
  Picked away = Picked::last<kAwayRules + 8>();
  away.pick<kAwayRules + 7>(d < 0.45 * dist);
  away.pick<kAwayRules + 6>(d < 0.25 * dist);
  away.pick<kAwayRules + 5>(d < 0.1 * dist);
  away.pick<kAwayRules + 4>(d <= 0.05 * dist);
  away.pick<kAwayRules + 3>(d <= 0.02 * dist);
  away.pick<kAwayRules + 2>(small);
  away.pick<kAwayRules + 1>(small & (sl <= splat(0.01)));
  away.pick<kAwayRules>(small & (sl < splat(0.0008)));
  const M towardlimit = d < zero;
  const M slowlimits = towardlimit & (past25 | past45);

  // Free (freerule).
  M slowed = uncut & slowlimits;
  M faster = uncut & ~slowlimits;
  V c1 = towardlimit ? toward.c1 : away.c1;
  V c2 = towardlimit ? toward.c2 : away.c2;
  if (Free) {
    const V a = abs(v);
    const V b = abs(l.alpha0g * dir);
    const M sized = ~(a == zero);
    const M over3 = b > 3.0 * a;
    const M over13 = b > 1.3 * a;
    const M under08 = b < 0.8 * a;
    Picked freely = Picked::last<kFreeRules + 4>();
    freely.pick<kFreeRules + 3>(under08);
    freely.pick<kFreeRules + 2>(over13);
    freely.pick<kFreeRules + 1>(over3);
    slowed |= free & sized & (over3 | over13);
    faster |= free & sized & ~(over3 | over13) & under08;
    c1 = free ? freely.c1 : c1;
    c2 = free ? freely.c2 : c2;
  }

  const V floor12 = splat(1e-12);
  const V scaled = c1 * sl;
  const V slower = scaled < floor12 ? floor12 : scaled;  // constr's damping factor, at least 1e-12
  if (Linear) {
    // unconstr: the gain on the damping factor (lifted to 1e-7), up to the cap.
    const V floor7 = splat(1e-7);
    const V gained = (floor7 < sl ? sl : floor7) * c1;
    const V sped = gained < c2 ? gained : c2;
    store(l.slow + k, faster ? sped : slowed ? slower : sl);
  } else {
    // unconstr: very small factors lifted first, with the direction rescaled to match, then the
    // gain up to the cap, and the direction over the root of the gain; constr: the direction by
    // the root of c2 (in single precision, as c2 is).
    const V s0 = load(l.step0 + k);
    const M lift7 = sl < splat(1e-7);
    const M lift5 = ~lift7 & (sl < splat(5e-5));
    const M twice = ~lift7 & ~lift5 & (sl < splat(0.005));
    const V t0 = lift7   ? s0 * sqrt(sl * 1e7)
                 : lift5 ? s0 * sqrt(sl * 20000.0)
                 : twice ? s0 * 0.7071135882831981
                         : s0;
    const V lifted = lift7 ? splat(1e-7) : lift5 ? splat(5e-5) : twice ? 2.0 * sl : sl;
    const V gain = lifted * c1 > c2 ? c2 / lifted : c1;
    store(l.slow + k, faster ? lifted * gain : slowed ? slower : sl);
    store(l.step0 + k, faster ? t0 / sqrt(gain) : slowed ? rootf(c2) * s0 : s0);
  }
  // The direction (plain diagonal) and the values only where a lane slowed down (the passes on
  // the other threads read the values: a write would take their lines away from those threads'
  // caches).
  if (bits(slowed) != 0) {
    if (Linear) {
      const V s0 = load(l.step0 + k);
      const V s1 = c2 * s0;
      const V s2 = abs(s1) < floor12 ? zero : s1;
      store(l.step0 + k, slowed ? s2 : s0);
    }
    const V x = load(l.ff + k);
    const M below = ((dir * l.alpha < zero) & (x < low + 1e-12)) | (x < low);
    const V x1 = below ? low : x;
    const V x2 = Both ? ((both & (high < x1)) ? high : x1) : x1;
    store(l.ff + k, (slowed & limits) ? x2 : x);
  }
  return bits(limits & ~uncut);
}

// Elements first..last in fours, and those of them with limits whose step was cut by adaptcut,
// the few left over not; slowed tells whether a cut one was slowed. Returns the first element
// not done.
template <bool Linear, bool Free, bool Both>
TULM_LANE int32_t adaptfours(const Lanes& l, int32_t first, int32_t last, bool& slowed) {
  int32_t k = first;
  for (; k + 3 <= last; k += 4) {
    for (int32_t cuts = adaptfour<Linear, Free, Both>(l, k); cuts != 0; cuts &= cuts - 1) {
      adaptcut(l.s, l.w, l.step, k + __builtin_ctz(static_cast<uint32_t>(cuts)));
      slowed = true;
    }
  }
  return k;
}

template <bool Linear>
TULM_LANE int32_t adaptkinds(const Lanes& l, int32_t kinds, int32_t first, int32_t last,
                             bool& slowed) {
  const bool free = (kinds & kSomeFree) != 0;
  if ((kinds & kSomeBothLimits) != 0)
    return free ? adaptfours<Linear, true, true>(l, first, last, slowed)
                : adaptfours<Linear, false, true>(l, first, last, slowed);
  return free ? adaptfours<Linear, true, false>(l, first, last, slowed)
              : adaptfours<Linear, false, false>(l, first, last, slowed);
}

TULM_WIDE int32_t adaptlanes(RunState& s, Workspace& w, const StepFacts& step, int32_t kinds,
                             int32_t first, int32_t last, bool& slowed) {
  const Lanes l(s, w, step);
  return step.lineardiag ? adaptkinds<true>(l, kinds, first, last, slowed)
                         : adaptkinds<false>(l, kinds, first, last, slowed);
}
#endif

// The elements first..last of valid keys; true when one with limits was slowed at a limit it
// was cut at. kinds: those of the keys of all elements (keykinds).
bool adaptrange(RunState& s, Workspace& w, const StepFacts& step, int32_t kinds, int32_t first,
                int32_t last) {
  int32_t done = first;
  bool slowed = false;
#if TULM_WIDE_LANES
  if (!step.matrix && step.wide && fit::widelanes())
    done = adaptlanes(s, w, step, kinds, first, last, slowed);
#endif
  for (int32_t k = done; k <= last; ++k) slowed |= adaptone(s, w, step, k);
  return slowed;
}

}  // namespace

bool adaptdamping(support::Console& console, RunState& s, Workspace& w, const StepFacts& step,
                  int32_t threads) {
  const int32_t n = s.numffr;
  const int32_t kinds = keykinds(s, threads);
  if ((kinds & kSomeUnknown) != 0) {
    // Element after element, so that the first bad key ends the run where it stands.
    bool slowed = false;
    for (int32_t k = 1; k <= n; ++k) {
      if (!knownkey(s.fftype[k])) console.fatali("Bad key for factor-element", k);
      slowed |= adaptone(s, w, step, k);
    }
    return slowed;
  }
  return fit::orelements(n, threads, [&](int32_t first, int32_t last) {
           return adaptrange(s, w, step, kinds, first, last) ? 1 : 0;
         }) != 0;
}

}  // namespace tulm::solve
