// In-place sorting of a double vector carrying a partner vector along (the block sort of the
// script) and of 32-bit integer vectors (the factor indices of a Jacobian row). Neither sort is
// stable; equal keys may change their relative order in the way the partition steps dictate.
#pragma once

#include <cstdint>
#include <span>

namespace tulm::support {

// Sorts `list` into ascending order; `order` undergoes exactly the same exchanges, so each of
// its values stays with the list value it was paired with. n is the extent of `list`; `order`
// must hold at least n values (values beyond n are not touched).
void quick_sort(std::span<double> list, std::span<double> order);

// Sorts a(1..n), that is the first n elements of `a`, into ascending order; the elements beyond
// n keep their places. n must not exceed the extent of `a`; n <= 1 leaves `a` unchanged.
void qsorti(std::span<int32_t> a, int32_t n);

}  // namespace tulm::support
