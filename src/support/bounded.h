// Arrays with a fixed lower bound, as the numerical state uses them: the factor values run from
// -numfc to numff2, the data values from 1 to datadim, the SE arrays from numfse1 to numff2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tulm::support {

template <typename T>
class Bounded {
 public:
  Bounded() = default;
  Bounded(int64_t lower, int64_t upper, const T& init = T()) { allocate(lower, upper, init); }
  // Copies and moves point base() at their own storage.
  Bounded(const Bounded& other) : lower_(other.lower_), size_(other.size_), data_(other.data_) {
    rebase();
  }
  Bounded(Bounded&& other) noexcept
      : lower_(other.lower_), size_(other.size_), data_(std::move(other.data_)) {
    rebase();
    other.data_.clear();
    other.size_ = 0;
    other.rebase();
  }
  Bounded& operator=(const Bounded& other) {
    if (this != &other) {
      lower_ = other.lower_;
      size_ = other.size_;
      data_ = other.data_;
      rebase();
    }
    return *this;
  }
  Bounded& operator=(Bounded&& other) noexcept {
    if (this != &other) {
      lower_ = other.lower_;
      size_ = other.size_;
      data_ = std::move(other.data_);
      rebase();
      other.data_.clear();
      other.size_ = 0;
      other.rebase();
    }
    return *this;
  }

  // Allocates lower..upper; an upper bound below the lower bound gives an empty array.
  void allocate(int64_t lower, int64_t upper, const T& init = T()) {
    lower_ = lower;
    size_ = upper >= lower ? static_cast<std::size_t>(upper - lower + 1) : 0;
    data_.assign(size_, init);
    rebase();
  }
  void release() {
    data_.clear();
    data_.shrink_to_fit();
    size_ = 0;
    rebase();
  }
  void fill(const T& value) {
    data_.assign(size_, value);
    rebase();
  }

  int64_t lower() const { return lower_; }
  int64_t upper() const { return lower_ + static_cast<int64_t>(size_) - 1; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool allocated() const { return !data_.empty() || size_ == 0; }
  bool contains(int64_t i) const { return i >= lower_ && i <= upper(); }

  T& operator[](int64_t i) {
    check(i);
    return base_[i];
  }
  const T& operator[](int64_t i) const {
    check(i);
    return base_[i];
  }

  // The element storage in index order, for the passes that read it contiguously.
  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }
  // Pointer such that base()[i] is element i (no checking). Kept in a member, so that an access
  // in the per-value passes costs a single load of it.
  T* base() { return base_; }
  const T* base() const { return base_; }

 private:
  void check([[maybe_unused]] int64_t i) const {
#ifdef TULM_CHECKED_BOUNDS
    if (!contains(i)) {
      std::fprintf(stderr, "Bounded: index %lld outside %lld..%lld\n", static_cast<long long>(i),
                   static_cast<long long>(lower_), static_cast<long long>(upper()));
      std::abort();
    }
#endif
  }

  // After every change of the storage or the lower bound.
  void rebase() {
    base_ = data_.empty() ? nullptr : data_.data() - lower_;
  }

  int64_t lower_ = 1;
  std::size_t size_ = 0;
  std::vector<T> data_;
  T* base_ = nullptr;
};

// A small table with fixed bounds known at compile time, such as the per-level tables (1..3), the
// tuning parameters (1..20) or the anti-dip widths (-999..-991). Same indexing rules as Bounded.
template <typename T, int64_t Lower, int64_t Upper>
class FixedBounded {
  static_assert(Upper >= Lower, "a fixed table holds at least one element");

 public:
  static constexpr std::size_t kSize = static_cast<std::size_t>(Upper - Lower + 1);

  constexpr FixedBounded() = default;
  // The values in index order from the lower bound; missing trailing values are T().
  constexpr FixedBounded(std::initializer_list<T> values) {
    std::size_t k = 0;
    for (const T& v : values) {
      if (k < kSize) data_[k] = v;
      ++k;
    }
  }
  static constexpr FixedBounded filled(const T& value) {
    FixedBounded t;
    t.data_.fill(value);
    return t;
  }

  static constexpr int64_t lower() { return Lower; }
  static constexpr int64_t upper() { return Upper; }
  static constexpr std::size_t size() { return kSize; }
  static constexpr bool contains(int64_t i) { return i >= Lower && i <= Upper; }
  void fill(const T& value) { data_.fill(value); }

  T& operator[](int64_t i) {
    check(i);
    return data_[static_cast<std::size_t>(i - Lower)];
  }
  const T& operator[](int64_t i) const {
    check(i);
    return data_[static_cast<std::size_t>(i - Lower)];
  }
  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }

 private:
  static void check([[maybe_unused]] int64_t i) {
#ifdef TULM_CHECKED_BOUNDS
    if (!contains(i)) {
      std::fprintf(stderr, "FixedBounded: index %lld outside %lld..%lld\n",
                   static_cast<long long>(i), static_cast<long long>(Lower),
                   static_cast<long long>(Upper));
      std::abort();
    }
#endif
  }

  std::array<T, kSize> data_{};
};

}  // namespace tulm::support
