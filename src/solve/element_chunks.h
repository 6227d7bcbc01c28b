// Element-wise loops of the minimiser over the factor elements 1..n on several threads (the
// helpers of fit/element_loops.h): each element's work reads and writes that element alone, and
// the only thing the ranges return is whether any of them saw something (an OR), so the results
// never depend on the number of threads.
#pragma once

#include <cstdint>

#include "fit/element_loops.h"
#include "model/run_state.h"

namespace tulm::solve {

// Whether key is one of the element keys the loops know.
inline bool knownkey(int32_t key) {
  return key == model::keyFree || key == model::keyLocked || key == model::keyMasked ||
         key == model::keyLowLimit || key == model::keyBothLimits;
}

// Whether every element 1..n has a key the loops know (checked on up to `threads` threads).
inline bool knownkeys(const model::RunState& s, int32_t threads) {
  return fit::orelements(s.numffr, threads, [&s](int32_t first, int32_t last) {
           for (int32_t k = first; k <= last; ++k)
             if (!knownkey(s.fftype[k])) return 1;
           return 0;
         }) == 0;
}

}  // namespace tulm::solve
