#include "solve/damping.h"

#include <algorithm>
#include <cmath>

#include "model/run_state.h"
#include "solve/element_chunks.h"
#include "solve/minimiser.h"
#include "support/console.h"

namespace tulm::solve {

using model::RunState;

namespace {

// The small-move rule: an element that hardly moves toward or away from its limit is speeded up
// the more the smaller its damping factor already is.
void smallmove(RunState& s, Workspace& w, const StepFacts& step, int32_t k) {
  const double sl = s.ffslow[k];
  if (sl < 0.0008) {
    unconstr(s, w, step, k, 9.0f, 0.003f);
  } else if (sl <= 0.01) {
    unconstr(s, w, step, k, 7.0f, 0.03f);
  } else {
    unconstr(s, w, step, k, 5.0f, 1.0f);
  }
}

// A free element: judged by the step taken against the element's own size.
void adaptfree(RunState& s, Workspace& w, const StepFacts& step, int32_t k) {
  const double a = std::fabs(w.ff0[k]);
  if (a == 0.0) return;
  const double b = std::fabs(step.alpha0 * step.g * s.ffstep[k]);
  if (b > 3.0 * a) {
    constr(s, w, step, k, 0.05f, 0.1f);
  } else if (b > 1.3 * a) {
    constr(s, w, step, k, 0.25f, 0.3f);
  } else if (b < 0.8 * a) {
    unconstr(s, w, step, k, 2.0f, 1.0f);
  }
}

// An element with limits whose step was not cut: judged by its motion against the room left to
// the limit it moves toward (for a two-sided element the upper limit once it is well inside the
// upper part of its range and moving up).
void adaptuncut(RunState& s, Workspace& w, const StepFacts& step, int32_t k) {
  double d = step.alpha0 * s.ffstep[k];
  const double v = w.ff0[k];
  const double low = s.fflow[k];
  const double high = s.ffhigh[k];
  double dist = v - low;
  if (s.fftype[k] == model::keyBothLimits &&
      ((d > 0.0 && v > 0.7 * low + 0.3 * high) || (d < 0.0 && v > 0.3 * low + 0.7 * high))) {
    dist = high - v;
    d = -d;
  }
  const double m = std::fabs(d);
  if (d < 0.0) {
    // Toward the limit.
    if (m > 0.45 * dist) {
      constr(s, w, step, k, 0.4f, 0.4f);
    } else if (m > 0.25 * dist) {
      constr(s, w, step, k, 0.8f, 0.8f);
    } else if (m > 0.02 * dist) {
      unconstr(s, w, step, k, 1.1f, 1.0f);
    } else if (m > 0.01 * dist) {
      unconstr(s, w, step, k, 1.3f, 1.0f);
    } else if (m >= 0.003 * dist) {
      const double sl = s.ffslow[k];
      if (sl < 0.0005) {
        unconstr(s, w, step, k, 5.0f, 0.002f);
      } else if (sl <= 0.005) {
        unconstr(s, w, step, k, 1.6f, 0.02f);
      } else {
        unconstr(s, w, step, k, 1.3f, 1.0f);
      }
    } else {
      smallmove(s, w, step, k);
    }
    return;
  }
  // Away from the limit, or no motion.
  if (d < 0.01 * dist) {
    smallmove(s, w, step, k);
  } else if (d <= 0.02 * dist) {
    unconstr(s, w, step, k, 4.0f, 1.0f);
  } else if (d <= 0.05 * dist) {
    unconstr(s, w, step, k, 3.0f, 1.0f);
  } else if (d < 0.1 * dist) {
    unconstr(s, w, step, k, 2.2f, 1.0f);
  } else if (d < 0.25 * dist) {
    unconstr(s, w, step, k, 1.9f, 1.0f);
  } else if (d < 0.45 * dist) {
    unconstr(s, w, step, k, 1.6f, 1.0f);
  } else {
    unconstr(s, w, step, k, 1.1f, 1.0f);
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
      constr(s, w, step, k, 0.02f, 0.02f);
    } else if (step.trials > 3) {
      constr(s, w, step, k, 0.1f, 0.1f);
    }
    const double sl = s.ffslow[k];
    if (sl < 1e-5) {
      constr(s, w, step, k, 0.001f, 0.001f);
    } else if (sl < 0.005) {
      constr(s, w, step, k, 0.02f, 0.02f);
    } else {
      constr(s, w, step, k, 0.1f, 0.1f);
    }
  } else if (outside(v + 0.2 * step.alpha0 * dir)) {
    constr(s, w, step, k, 0.06f, 0.06f);
  } else if (outside(v + 0.5 * step.alpha0 * dir)) {
    constr(s, w, step, k, 0.1f, 0.1f);
  } else {
    constr(s, w, step, k, 0.2f, 0.2f);
  }
}

}  // namespace

void constr(RunState& s, Workspace& w, const StepFacts& step, int32_t k, float c1, float c2) {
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

void unconstr(RunState& s, Workspace& w, const StepFacts& step, int32_t k, float c1, float c2) {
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

namespace {

// The adaptation of element k of a valid key; true when it was slowed at a limit it was cut at.
bool adaptone(RunState& s, Workspace& w, const StepFacts& step, int32_t k) {
  switch (s.fftype[k]) {
    case model::keyFree:
      adaptfree(s, w, step, k);
      return false;
    case model::keyLowLimit:
    case model::keyBothLimits:
      if (s.ffcut[k] == 0) {
        adaptuncut(s, w, step, k);
        return false;
      }
      adaptcut(s, w, step, k);
      return true;
    default:  // locked or masked
      return false;
  }
}

}  // namespace

bool adaptdamping(support::Console& console, RunState& s, Workspace& w, const StepFacts& step,
                  int32_t threads) {
  const int32_t n = s.numffr;
  bool slowed = false;
  if (!knownkeys(s, threads)) {
    // Element after element, so that the first bad key ends the run where it stands.
    for (int32_t k = 1; k <= n; ++k) {
      if (!knownkey(s.fftype[k])) console.fatali("Bad key for factor-element", k);
      slowed |= adaptone(s, w, step, k);
    }
    return slowed;
  }
  slowed = fit::orelements(n, threads, [&](int32_t first, int32_t last) {
             int32_t cut = 0;
             for (int32_t k = first; k <= last; ++k)
               if (adaptone(s, w, step, k)) cut = 1;
             return cut;
           }) != 0;
  return slowed;
}

}  // namespace tulm::solve
