// Loops over the factor elements 1..n on several threads, with results that never depend on the
// number of threads.
//
// - eachelements and orelements: elementwise work (each element's work reads and writes that
//   element alone), cut into one contiguous range per thread; only an OR of the ranges' results
//   comes back, so how the elements are split does not matter.
// - sumelements: a reduction (sums, the largest share). The elements are cut into chunks of
//   kElementChunk neighbouring elements whatever the thread count; each chunk's totals start from
//   zero and are combined in chunk order on the calling thread. A model of one chunk gets the bits
//   of the plain loop; beyond that the chunk size is part of the results.
//
// The work must not end the run (no error inside): a loop that may find an error checks for it
// first and takes its element-by-element path then.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tulm::fit {

// Elements per chunk of a reduction.
inline constexpr int32_t kElementChunk = 8192;

// Below this many elements per thread a thread more costs more than it saves.
inline constexpr int32_t kElementsPerThread = 4096;

// The threads a loop over n elements uses.
inline int32_t elementthreads(int32_t n, int32_t threads) {
  return std::max(1, std::min(threads, n / kElementsPerThread));
}

// Runs f(first, last) over ranges that together cover 1..n once, on up to `threads` threads, and
// returns the OR of the results.
template <typename F>
int32_t orelements(int32_t n, int32_t threads, F&& f) {
  if (n <= 0) return 0;
  const int32_t nthreads = elementthreads(n, threads);
  if (nthreads <= 1) return f(1, n);
  int32_t seen = 0;
#pragma omp parallel num_threads(nthreads) reduction(| : seen)
  {
#ifdef _OPENMP
    const int64_t t = omp_get_thread_num();
    const int64_t parts = omp_get_num_threads();
#else
    const int64_t t = 0;
    const int64_t parts = 1;
#endif
    const auto first = static_cast<int32_t>(t * n / parts + 1);
    const auto last = static_cast<int32_t>((t + 1) * n / parts);
    if (first <= last) seen |= f(first, last);
  }
  return seen;
}

// Runs f(first, last) over ranges that together cover 1..n once, on up to `threads` threads.
template <typename F>
void eachelements(int32_t n, int32_t threads, F&& f) {
  orelements(n, threads, [&f](int32_t first, int32_t last) {
    f(first, last);
    return 0;
  });
}

// The totals T of elements 1..n: f(first, last) gives those of one chunk, starting from zero;
// combine(total, next) adds the totals of the following chunk. One chunk's totals come back as
// they are.
template <typename T, typename F, typename C>
T sumelements(int32_t n, int32_t threads, F&& f, C&& combine) {
  if (n <= kElementChunk) return f(1, n);
  const int32_t nchunks = (n - 1) / kElementChunk + 1;
  std::vector<T> parts(static_cast<std::size_t>(nchunks));
  const int32_t nthreads = std::min(elementthreads(n, threads), nchunks);
#pragma omp parallel for schedule(static) num_threads(nthreads) if (nthreads > 1)
  for (int32_t c = 0; c < nchunks; ++c) {
    const int32_t first = c * kElementChunk + 1;
    parts[static_cast<std::size_t>(c)] = f(first, std::min(n, first + kElementChunk - 1));
  }
  T total = parts[0];
  for (int32_t c = 1; c < nchunks; ++c) combine(total, parts[static_cast<std::size_t>(c)]);
  return total;
}

}  // namespace tulm::fit
