// Per-element damping of the fit: after every accepted step each free factor element is slowed
// down when it overshot or ran into a limit, and speeded up when it moved little compared with its
// size or with the room left to its limit. The damping factor ffslow scales the element's share of
// the preconditioned gradient and of the step direction; the C-G direction ffstep0 is rescaled
// with it so that the next conjugate update stays consistent.
#pragma once

#include <cstdint>

namespace tulm::support {
class Console;
}
namespace tulm::model {
struct RunState;
}

namespace tulm::solve {

struct Workspace;

// What the adaptation needs to know about the step just taken.
struct StepFacts {
  double alpha0 = 0.0;      // step length predicted by the line model
  double alpha = 0.0;       // step length of the last trial (alpha0 times its factor)
  double g = 1.0;           // final step factor of the accepted step
  int32_t trials = 1;       // number of trials the step needed
  double cmax = 0.0;        // largest contribution of one element to gg2
  bool lineardiag = false;  // damping changes act linearly (Preconditioner::lineardamping)
  bool matrix = false;      // the preconditioner is the packed matrix
  // The plain diagonal adapts its elements four at a time in AVX2 lanes where the processor has
  // them (fit::widelanes), else one by one; both give the same bits (a test takes either).
  bool wide = true;
};

// Slows element k down: ffslow by c1, the C-G direction by c2 (or its square root), and puts an
// element that stepped below its lower (or above its upper) limit back onto it.
void constr(model::RunState& s, Workspace& w, const StepFacts& step, int32_t k, float c1, float c2);

// Speeds element k up by the gain c1 (at least 1.1), without passing the cap c2.
void unconstr(model::RunState& s, Workspace& w, const StepFacts& step, int32_t k, float c1,
              float c2);

// The adaptation of every free element after a step. Returns true when an element with limits
// was slowed down because its step had been cut at a limit (the flag "-"). An illegal element key
// ends the run. Large models adapt their elements in chunks on up to `threads` threads (each
// element's adaptation touches that element alone, so the result never depends on it).
bool adaptdamping(support::Console& console, model::RunState& s, Workspace& w,
                  const StepFacts& step, int32_t threads = 1);

}  // namespace tulm::solve
