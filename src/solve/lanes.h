// Four neighbouring factor elements in lane vectors of one AVX register, for the loops of the
// minimiser over the elements whose work per element branches on its own values (the damping
// adaptation, the trial points): each lane computes every outcome and keeps its own, so that no
// branch waits on comparisons that neighbouring elements decide in no order a predictor could
// learn. Every operation is the same IEEE operation on each lane as in the element's own code,
// so the bits are the same. Without AVX2 (fit::widelanes) the loops take their elements one by
// one: in SSE2 pairs the blends and the 64-bit comparisons cost more than the branches.
//
// The functions here are compiled for AVX2 and always inlined into functions compiled for it
// (TULM_WIDE), so the calling convention of 32-byte vectors without AVX never arises; the
// compilers warn of it all the same (-Wpsabi: off from here to the end of the file that
// includes this).
#pragma once

#include <cstdint>
#include <cstring>

#include "fit/hot_layout.h"
#include "fit/term_products.h"

#if TULM_WIDE_LANES
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tulm::solve::lanes {

#define TULM_LANE TULM_WIDE TULM_ALWAYS_INLINE

using V = double __attribute__((vector_size(32)));
using M = int64_t __attribute__((vector_size(32)));  // a lane's test: all ones or zero
using I = int32_t __attribute__((vector_size(16)));

TULM_LANE V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
TULM_LANE void store(double* p, V v) {
  std::memcpy(p, &v, sizeof v);
}
TULM_LANE V widen(const float* p) {
  float __attribute__((vector_size(16))) f;
  std::memcpy(&f, p, sizeof f);
  return __builtin_convertvector(f, V);
}
TULM_LANE I loadint(const int32_t* p) {
  I i;
  std::memcpy(&i, p, sizeof i);
  return i;
}
TULM_LANE void storeint(int32_t* p, I i) {
  std::memcpy(p, &i, sizeof i);
}
TULM_LANE M widen(const int32_t* p) {
  return __builtin_convertvector(loadint(p), M);
}
TULM_LANE I narrow(M m) {
  return __builtin_convertvector(m, I);
}
TULM_LANE V splat(double x) {
  return V{x, x, x, x};
}
TULM_LANE M splat(int64_t x) {
  return M{x, x, x, x};
}
TULM_LANE I splatint(int32_t x) {
  return I{x, x, x, x};
}
TULM_LANE V abs(V v) {
  return reinterpret_cast<V>(reinterpret_cast<M>(v) & splat(INT64_MAX));
}
TULM_LANE V sqrt(V v) {
  return __builtin_ia32_sqrtpd256(v);
}
// The root in single precision of values that are floats.
TULM_LANE V rootf(V v) {
  using F = float __attribute__((vector_size(16)));
  return __builtin_convertvector(__builtin_ia32_sqrtps(__builtin_convertvector(v, F)), V);
}
// The lanes whose test holds, as bits (lane l: bit l).
TULM_LANE int32_t bits(M test) {
  return __builtin_ia32_movmskpd256(reinterpret_cast<V>(test));
}

}  // namespace tulm::solve::lanes

#endif
