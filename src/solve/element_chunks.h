// Element-wise loops of the minimiser over the factor elements 1..n on several threads (the
// helpers of fit/element_loops.h): each element's work reads and writes that element alone, and
// the only thing the ranges return is whether any of them saw something (an OR), so the results
// never depend on the number of threads.
#pragma once

#include <cstdint>

#include "fit/element_loops.h"
#include "model/run_state.h"

// A loop of independent elements that the compiler is to run in lanes (TULM_LANES), or whose
// iterations only OR their findings into `seen` (TULM_LANES_OR). Only g++ is asked: clang
// vectorises what it can by itself, and when asked and unable it warns (-Wpass-failed).
#define TULM_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define TULM_LANES
#define TULM_LANES_OR(seen)
#else
#define TULM_LANES TULM_PRAGMA(omp simd)
#define TULM_LANES_OR(seen) TULM_PRAGMA(omp simd reduction(| : seen))
#endif

namespace tulm::solve {

// Whether key is one of the element keys the loops know.
inline bool knownkey(int32_t key) {
  return key == model::keyFree || key == model::keyLocked || key == model::keyMasked ||
         key == model::keyLowLimit || key == model::keyBothLimits;
}

// Whether elements first..last all have keys the loops know (in one pass that runs in lanes).
inline bool knownkeys(const model::RunState& s, int32_t first, int32_t last) {
  const int32_t* key = s.fftype.base();
  int32_t unknown = 0;
  TULM_LANES_OR(unknown)
  for (int32_t k = first; k <= last; ++k) unknown |= knownkey(key[k]) ? 0 : 1;
  return unknown == 0;
}

// The kinds of keys among the elements (keykinds): bits that say whether some element is free,
// has two limits, or has a key the loops do not know.
inline constexpr int32_t kSomeFree = 1;
inline constexpr int32_t kSomeBothLimits = 2;
inline constexpr int32_t kSomeUnknown = 4;

// The kinds of keys among elements 1..n (looked at on up to `threads` threads).
inline int32_t keykinds(const model::RunState& s, int32_t threads) {
  return fit::orelements(s.numffr, threads, [&s](int32_t first, int32_t last) {
    const int32_t* key = s.fftype.base();
    int32_t seen = 0;
    TULM_LANES_OR(seen)
    for (int32_t k = first; k <= last; ++k) {
      const int32_t kk = key[k];
      seen |= (kk == model::keyFree ? kSomeFree : 0) |
              (kk == model::keyBothLimits ? kSomeBothLimits : 0) |
              (knownkey(kk) ? 0 : kSomeUnknown);
    }
    return seen;
  });
}

}  // namespace tulm::solve
