// The tie orders of quick_sort come from tests/tools/random_reference.py, an independent
// transcription of the partition and exchange steps.
#include "support/sorting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tulm::support {
namespace {

// Keys and partners are both compared exactly, so the test pins how ties are ordered as well as
// that the keys ascend. That order is not stable: in the six-element case the partners of the 2s
// come out as 1, 5, 3, where a stable sort would give 1, 3, 5. A different but correct sorting
// algorithm could therefore fail here.
TEST(QuickSort, OrderFollowsTheExchangesIncludingTies) {
  struct Case {
    std::vector<double> keys, order, sortedKeys, sortedOrder;
  };
  const std::vector<Case> cases = {
      {{3, 1, 2}, {30, 10, 20}, {1, 2, 3}, {10, 20, 30}},
      // Ten equal keys go through the partition: the exchanges reverse the partners.
      {{5, 5, 5, 5, 5, 5, 5, 5, 5, 5},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {5, 5, 5, 5, 5, 5, 5, 5, 5, 5},
       {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      // Six elements: the exchange sort alone.
      {{2, 1, 2, 1, 2, 1}, {1, 2, 3, 4, 5, 6}, {1, 1, 1, 2, 2, 2}, {2, 4, 6, 1, 5, 3}},
      {{4, 2, 4, 1, 3, 2, 4, 1, 3, 2, 4, 1, 0, 2},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
       {0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 4, 4, 4, 4},
       {13, 8, 4, 12, 10, 6, 2, 14, 9, 5, 11, 7, 3, 1}},
      {{9.5, -1, 3, 3, 7, -1, 0, 12, 3, 8, -4, 3, 6, 2, 2, 11, -1, 5, 3, 1},
       {101, 102, 103, 104, 105, 106, 107, 108, 109, 110,
        111, 112, 113, 114, 115, 116, 117, 118, 119, 120},
       {-4, -1, -1, -1, 0, 1, 2, 2, 3, 3, 3, 3, 3, 5, 6, 7, 8, 9.5, 11, 12},
       {111, 117, 102, 106, 107, 120, 114, 115, 112, 109,
        119, 103, 104, 118, 113, 105, 110, 101, 116, 108}},
  };
  for (const Case& c : cases) {
    // quick_sort works in place, so each const case is copied first.
    std::vector<double> keys = c.keys, order = c.order;
    quick_sort(keys, order);
    EXPECT_EQ(keys, c.sortedKeys);
    EXPECT_EQ(order, c.sortedOrder);
  }
}

TEST(QuickSort, ShortListsAndLongerPartnerVector) {
  std::vector<double> empty, none;
  // There is nothing to compare here; the call only has to return normally on two empty vectors.
  quick_sort(empty, none);
  std::vector<double> one = {7}, partner = {1, 99};
  quick_sort(one, partner);
  EXPECT_EQ(one, std::vector<double>({7}));
  EXPECT_EQ(partner, std::vector<double>({1, 99}));
  // Partner values beyond the list's extent stay where they are.
  std::vector<double> keys = {2, 1}, order = {20, 10, 30};
  // The two keys set the extent, so partner 30 at index 2 must not move.
  quick_sort(keys, order);
  EXPECT_EQ(keys, std::vector<double>({1, 2}));
  EXPECT_EQ(order, std::vector<double>({10, 20, 30}));
}

// Large sorted, reversed, constant and saw-tooth inputs: the keys come out ascending and every
// partner stays with its key.
TEST(QuickSort, LargeInputsStayPaired) {
  const int n = 300000;
  std::vector<std::vector<double>> inputs(4);
  for (int k = 0; k < n; ++k) {
    inputs[0].push_back(k);
    inputs[1].push_back(n - k);
    inputs[2].push_back(1.0);
    // The product needs 64 bits: 299999 * 7919 is 2375692081, beyond INT32_MAX. The remainder
    // gives keys from -500.5 to 499.5 that repeat every 1001 elements, so this input has many
    // ties.
    inputs[3].push_back(static_cast<double>((static_cast<int64_t>(k) * 7919) % 1001) - 500.5);
  }
  for (const std::vector<double>& input : inputs) {
    std::vector<double> keys = input, order(n);
    // Each partner starts as its key's index, so after the sort it tells where in input the key
    // came from.
    for (int k = 0; k < n; ++k) order[static_cast<std::size_t>(k)] = k;
    quick_sort(keys, order);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    std::vector<double> seen(static_cast<std::size_t>(n), 0);
    for (int k = 0; k < n; ++k) {
      const auto from = static_cast<std::size_t>(order[static_cast<std::size_t>(k)]);
      // ASSERT leaves the test at the first mismatch instead of reporting up to 300000 of them.
      ASSERT_EQ(keys[static_cast<std::size_t>(k)], input[from]) << k;
      seen[from] += 1;
    }
    // The pairing check alone is too weak for the constant input, where any index finds an equal
    // key. Requiring all n slots to be hit exactly once also catches lost or duplicated partners.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1.0), n);  // a permutation
  }
}

TEST(Qsorti, SortsTheLeadingElementsOnly) {
  std::vector<int32_t> single = {5, 3, 1};
  qsorti(single, 1);
  EXPECT_EQ(single, std::vector<int32_t>({5, 3, 1}));
  qsorti(single, 0);
  EXPECT_EQ(single, std::vector<int32_t>({5, 3, 1}));

  std::vector<int32_t> descending;
  for (int32_t k = 40; k >= 1; --k) descending.push_back(k);
  descending.push_back(-7);
  descending.push_back(100);
  // The count stops just before -7, which would move to the front if the sort ran over all 42
  // elements.
  qsorti(descending, 40);
  for (int32_t k = 1; k <= 40; ++k) EXPECT_EQ(descending[static_cast<std::size_t>(k - 1)], k);
  EXPECT_EQ(descending[40], -7);
  EXPECT_EQ(descending[41], 100);
}

TEST(Qsorti, AgreesWithAStandardSortOnAwkwardInputs) {
  // Integers have one sorted order, so any correct sort is an oracle.
  std::vector<std::vector<int32_t>> inputs;
  for (int32_t n : {2, 17, 18, 19, 35, 100, 1000, 20000}) {
    std::vector<int32_t> mixed, equal(static_cast<std::size_t>(n), 4), few, organ;
    for (int32_t k = 0; k < n; ++k) {
      mixed.push_back(static_cast<int32_t>((static_cast<int64_t>(k) * 2654435761LL) % 1000003) -
                      500000);
      few.push_back(k % 3 - 1);
      // Rises, then falls: n = 17 gives 0 to 7 followed by 9 down to 1.
      organ.push_back(k < n / 2 ? k : n - k);
    }
    // The extremes would expose a comparison done by subtraction, which overflows. They also make
    // this list n + 2 long, so the call below takes its count from the vector, not from n.
    mixed.push_back(INT32_MIN);
    mixed.push_back(INT32_MAX);
    inputs.insert(inputs.end(), {mixed, equal, few, organ});
  }
  for (const std::vector<int32_t>& input : inputs) {
    std::vector<int32_t> a = input, expected = input;
    std::sort(expected.begin(), expected.end());
    qsorti(a, static_cast<int32_t>(a.size()));
    EXPECT_EQ(a, expected) << "n = " << input.size();
  }
}

}  // namespace
}  // namespace tulm::support
