#include "support/sorting.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tulm::support {

namespace {

[[noreturn]] void misuse(const char* what, std::size_t need, std::size_t have) {
  std::fprintf(stderr, "%s: %zu elements to sort, only %zu present\n", what, need, have);
  std::abort();
}

// Hoare partitioning around the middle value, exchange sort for two to six elements. The two
// parts of a partition are disjoint, so sorting the smaller one first by recursion and the larger
// one by looping gives the same result as sorting them in order, with a recursion depth that
// stays logarithmic whatever the keys.
void quicksortrange(double* listBase, double* orderBase, std::ptrdiff_t left,
                    std::ptrdiff_t right) {
  // Element k (1-based) is base[k - 1].
  auto list = [listBase](std::ptrdiff_t k) -> double& { return listBase[k - 1]; };
  auto order = [orderBase](std::ptrdiff_t k) -> double& { return orderBase[k - 1]; };
  while (true) {
    if (right - left > 5) {
      const double p = list((left + right) / 2);
      std::ptrdiff_t i = left - 1;
      std::ptrdiff_t j = right + 1;
      while (true) {
        do ++i;
        while (list(i) < p);
        do --j;
        while (list(j) > p);
        if (j <= i) break;
        std::swap(list(i), list(j));
        std::swap(order(i), order(j));
      }
      if (i == j) i = j + 1;
      const bool lowerPart = left < j;
      const bool upperPart = i < right;
      if (lowerPart && upperPart) {
        if (j - left <= right - i) {
          quicksortrange(listBase, orderBase, left, j);
          left = i;
        } else {
          quicksortrange(listBase, orderBase, i, right);
          right = j;
        }
      } else if (lowerPart) {
        right = j;
      } else if (upperPart) {
        left = i;
      } else {
        return;
      }
    } else {
      if (left < right) {
        for (std::ptrdiff_t i = left; i <= right - 1; ++i)
          for (std::ptrdiff_t k = i + 1; k <= right; ++k)
            if (list(i) > list(k)) {
              std::swap(list(i), list(k));
              std::swap(order(i), order(k));
            }
      }
      return;
    }
  }
}

// Partial quicksort that leaves every range of at most 17 elements for the insertion pass.
void qsortipartial(int32_t* base, std::ptrdiff_t left, std::ptrdiff_t right) {
  auto a = [base](std::ptrdiff_t k) -> int32_t& { return base[k - 1]; };
  while (right - left > 16) {
    const std::ptrdiff_t m = (left + right) / 2;
    // Median of three: a(left) <= a(m) <= a(right).
    if (a(m) < a(left)) std::swap(a(m), a(left));
    if (a(right) < a(left)) std::swap(a(right), a(left));
    if (a(right) < a(m)) std::swap(a(right), a(m));
    const int32_t p = a(m);
    // The pivot waits at the left end while left + 1..right is split into values at or below it
    // and values above it; then it moves to the boundary and takes no further part.
    std::swap(a(left), a(m));
    std::ptrdiff_t i = left + 1;
    std::ptrdiff_t j = right;
    while (i <= j) {
      if (a(i) > p) {
        while (j > i && a(j) > p) --j;
        if (j == i) break;
        std::swap(a(i), a(j));
        --j;
      }
      ++i;
    }
    const std::ptrdiff_t k = i - 1;  // a(left + 1..k) <= p < a(k + 1..right)
    std::swap(a(left), a(k));
    // Recurse on the smaller part, loop on the larger one.
    if (k - 1 - left <= right - (k + 1)) {
      qsortipartial(base, left, k - 1);
      left = k + 1;
    } else {
      qsortipartial(base, k + 1, right);
      right = k - 1;
    }
  }
}

}  // namespace

void quick_sort(std::span<double> list, std::span<double> order) {
  const std::size_t n = list.size();
  if (order.size() < n) misuse("quick_sort", n, order.size());
  if (n < 2) return;
  quicksortrange(list.data(), order.data(), 1, static_cast<std::ptrdiff_t>(n));
}

void qsorti(std::span<int32_t> a, int32_t n) {
  if (n <= 1) return;
  if (static_cast<std::size_t>(n) > a.size())
    misuse("qsorti", static_cast<std::size_t>(n), a.size());
  int32_t* base = a.data();
  qsortipartial(base, 1, n);
  // Straight insertion over the whole range finishes the short unsorted runs.
  for (int32_t k = 2; k <= n; ++k) {
    const int32_t v = base[k - 1];
    if (v < base[k - 2]) {
      int32_t i = k - 1;
      while (i >= 1 && base[i - 1] > v) {
        base[i] = base[i - 1];
        --i;
      }
      base[i] = v;
    }
  }
}

}  // namespace tulm::support
