// Element-wise loops of the minimiser over the factor elements 1..n, in fixed chunks on several
// threads. Each element's work reads and writes that element alone, and the only thing the
// chunks return is whether any of them saw something (an OR), so the results never depend on
// the number of threads.
#pragma once

#include <algorithm>
#include <cstdint>

#include "model/run_state.h"

namespace tulm::solve {

// Elements per chunk.
inline constexpr int32_t kElementChunk = 8192;

// Whether key is one of the element keys the loops know.
inline bool knownkey(int32_t key) {
  return key == model::keyFree || key == model::keyLocked || key == model::keyMasked ||
         key == model::keyLowLimit || key == model::keyBothLimits;
}

// Runs f(first, last) for the chunks of elements 1..n, on up to `threads` threads when there are
// at least two chunks per thread, and returns the OR of the chunks' results.
template <typename F>
bool anyinchunks(int32_t n, int32_t threads, F&& f) {
  const int32_t nchunks = (n + kElementChunk - 1) / kElementChunk;
  const int32_t nthreads = std::max(1, std::min(threads, nchunks / 2));
  bool any = false;
#pragma omp parallel for schedule(static) num_threads(nthreads) if (nthreads > 1) reduction(|| \
                                                                                            : any)
  for (int32_t c = 0; c < nchunks; ++c) {
    const int32_t first = c * kElementChunk + 1;
    const bool seen = f(first, std::min(n, first + kElementChunk - 1));
    any = any || seen;
  }
  return any;
}

}  // namespace tulm::solve
