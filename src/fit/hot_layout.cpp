#include "fit/hot_layout.h"

#include <algorithm>
#include <array>
#include <map>

#include "model/model_table.h"
#include "model/run_state.h"

namespace tulm::fit {

namespace {

// The shape of one data value's equation: the record's term codes and factor indices at f.
struct ValueShape {
  HotShape shape = HotShape::Pairs;
  int32_t terms = 0;
  const int32_t* f = nullptr;
};

bool shapeof(const model::RunState& s, const int32_t* w, int32_t i, ValueShape& v) {
  const int32_t first = s.equf.base()[i];
  if (first <= 0) return false;
  const int32_t n = w[first];
  if (n < 1) return false;
  const int32_t* codes = w + first + 1;
  v.f = codes + n;
  if (n == 1 && codes[0] > 100) {
    int32_t m, size;
    multitermcode(codes[0], m, size);
    if ((size != 2 && size != 3) || m < 1 || v.f[0] < 1) return false;
    v.shape = size == 2 ? HotShape::PooledPairs : HotShape::PooledTriples;
    v.terms = m;
    return true;
  }
  const int32_t code = codes[0];
  if (code != 2 && code != 3) return false;
  for (int32_t k = 1; k < n; ++k)
    if (codes[k] != code) return false;
  for (int32_t t = 0; t < n; ++t)
    if (v.f[t * code] < 1) return false;
  v.shape = code == 2 ? HotShape::Pairs : HotShape::Triples;
  v.terms = n;
  return true;
}

// Whether taking the four values term by term, lane after lane, gives every factor element its
// gradient contributions in the order of the ordinary path (lane by lane, term by term): so when
// no element occurs in a lane at a later term than in a lane after it.
bool keepsorder(const ValueShape* v, std::vector<uint64_t>& keys) {
  const HotShape shape = v[0].shape;
  const int32_t n = v[0].terms;
  const int32_t k = hotfactors(shape);
  if (hotpooled(shape)) {
    // Lane l takes x + t for each first index x; lane l' > l takes y + t'. The same element
    // arrives late exactly when 0 < y - x < n.
    for (int32_t l = 0; l < kLanes; ++l)
      for (int32_t l2 = l + 1; l2 < kLanes; ++l2)
        for (int32_t p = 0; p < k; ++p)
          for (int32_t q = 0; q < k; ++q) {
            const int64_t gap = static_cast<int64_t>(v[l2].f[q]) - v[l].f[p];
            if (gap > 0 && gap < n) return false;
          }
    return true;
  }
  keys.clear();
  for (int32_t l = 0; l < kLanes; ++l)
    for (int32_t t = 0; t < n; ++t)
      for (int32_t p = 0; p < k; ++p)
        keys.push_back(static_cast<uint64_t>(v[l].f[t * k + p]) << 32 |
                       static_cast<uint64_t>(l) << 28 | static_cast<uint64_t>(t));
  std::sort(keys.begin(), keys.end());
  // For each element, in lane order: the smallest term of a lane must not lie below the largest
  // term of the lanes before it.
  std::size_t j = 0;
  while (j < keys.size()) {
    const uint64_t element = keys[j] >> 32;
    int64_t before = -1;  // largest term in the earlier lanes
    while (j < keys.size() && keys[j] >> 32 == element) {
      const uint64_t lane = keys[j] >> 28 & 0xf;
      const int64_t lowest = static_cast<int64_t>(keys[j] & 0xfffffff);
      if (lowest < before) return false;
      int64_t highest = lowest;
      while (j < keys.size() && keys[j] >> 32 == element && (keys[j] >> 28 & 0xf) == lane) {
        highest = static_cast<int64_t>(keys[j] & 0xfffffff);
        ++j;
      }
      before = std::max(before, highest);
    }
  }
  return true;
}

// Whether the four values of pairs share their first factors, none of which is a second factor
// anywhere in the run (HotBlock::shared).
bool sharesfirst(const ValueShape* v, std::vector<uint64_t>& keys) {
  const HotShape shape = v[0].shape;
  const int32_t n = v[0].terms;
  if (shape == HotShape::PooledPairs) {
    const int64_t a = v[0].f[0];
    for (int32_t l = 1; l < kLanes; ++l)
      if (v[l].f[0] != a) return false;
    for (int32_t l = 0; l < kLanes; ++l) {
      const int64_t gap = v[l].f[1] - a;
      if (gap > -n && gap < n) return false;
    }
    return true;
  }
  if (shape != HotShape::Pairs) return false;
  for (int32_t t = 0; t < n; ++t)
    for (int32_t l = 1; l < kLanes; ++l)
      if (v[l].f[2 * t] != v[0].f[2 * t]) return false;
  // The first factors and the second factors, sorted, must not meet.
  keys.clear();
  for (int32_t t = 0; t < n; ++t) keys.push_back(static_cast<uint64_t>(v[0].f[2 * t]) << 1);
  for (int32_t l = 0; l < kLanes; ++l)
    for (int32_t t = 0; t < n; ++t)
      keys.push_back(static_cast<uint64_t>(v[l].f[2 * t + 1]) << 1 | 1);
  std::sort(keys.begin(), keys.end());
  for (std::size_t k = 1; k < keys.size(); ++k)
    if (keys[k] >> 1 == keys[k - 1] >> 1 && (keys[k] & 1) != (keys[k - 1] & 1)) return false;
  return true;
}

// Whether no value names the same element twice (HotBlock::distinct).
bool distinctof(const ValueShape* v, std::vector<uint64_t>& keys) {
  const int32_t n = v[0].terms;
  const int32_t k = hotfactors(v[0].shape);
  for (int32_t l = 0; l < kLanes; ++l) {
    if (hotpooled(v[0].shape)) {
      for (int32_t p = 0; p < k; ++p)
        for (int32_t q = p + 1; q < k; ++q) {
          const int64_t gap = static_cast<int64_t>(v[l].f[q]) - v[l].f[p];
          if (gap > -n && gap < n) return false;
        }
      continue;
    }
    keys.clear();
    for (int32_t r = 0; r < n * k; ++r) keys.push_back(static_cast<uint64_t>(v[l].f[r]));
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
  }
  return true;
}

}  // namespace

void HotLayout::add(const model::RunState& s, const model::ModelTable& table, int32_t first,
                    int32_t last) {
  const int32_t* w = table.words();
  std::vector<uint64_t> keys;
  ValueShape v[kLanes];
  int32_t i = first;
  while (i + kLanes - 1 <= last) {
    int32_t l = 0;
    for (; l < kLanes; ++l) {
      if (!shapeof(s, w, i + l, v[l])) break;
      if (l > 0 && (v[l].shape != v[0].shape || v[l].terms != v[0].terms)) break;
    }
    if (l < kLanes) {
      // The value that broke the run may start the next one.
      i += l == 0 ? 1 : l;
      continue;
    }
    // (The order check keeps a term number in 28 bits.)
    if (v[0].terms >= (1 << 28) || !keepsorder(v, keys)) {
      ++i;
      continue;
    }
    HotBlock b;
    b.first = i;
    b.terms = v[0].terms;
    b.shape = v[0].shape;
    b.index = static_cast<int64_t>(indices.size());
    b.shared = sharesfirst(v, keys);
    b.contiguous = b.shared && b.shape == HotShape::Pairs;
    b.distinct = distinctof(v, keys);
    for (int32_t t = 0; b.contiguous && t < b.terms; ++t)
      for (int32_t lane = 1; lane < kLanes; ++lane)
        if (v[lane].f[2 * t + 1] != v[0].f[2 * t + 1] + lane) b.contiguous = false;
    const int32_t k = hotfactors(b.shape);
    const int32_t refs = hotpooled(b.shape) ? k : k * b.terms;
    if (b.contiguous) {
      for (int32_t r = 0; r < refs; ++r) indices.push_back(v[0].f[r]);
    } else {
      for (int32_t r = 0; r < refs; ++r)
        for (int32_t lane = 0; lane < kLanes; ++lane) indices.push_back(v[lane].f[r]);
    }
    blocks.push_back(b);
    i += kLanes;
  }
}

void HotLayout::addpanels(int64_t limit) {
  panels.clear();
  panelvalues = 0;
  std::map<std::array<int32_t, kLanes + 1>, int32_t> known;
  for (HotBlock& b : blocks) {
    b.panel = -1;
    if (hotkind(b) != HotKind::PooledShared) continue;
    const int32_t* ix = indices.data() + b.index;
    const std::array<int32_t, kLanes + 1> key = {ix[4], ix[5], ix[6], ix[7], b.terms};
    const auto found = known.find(key);
    if (found != known.end()) {
      b.panel = found->second;
      continue;
    }
    const int64_t size = static_cast<int64_t>(kLanes) * b.terms;
    if (panelvalues + size > limit) continue;
    HotPanel p;
    for (int32_t l = 0; l < kLanes; ++l) p.f[l] = ix[4 + l];
    p.terms = b.terms;
    p.offset = panelvalues;
    panels.push_back(p);
    known.emplace(key, p.offset);
    b.panel = p.offset;
    panelvalues += static_cast<int32_t>(size);
  }
}

void HotLayout::addgroups(int64_t blockbegin, int64_t blockend) {
  std::vector<int32_t> starts;  // the second factors' first indices in the group, sorted
  int64_t k = blockbegin;
  while (k < blockend) {
    HotBlock& head = blocks[static_cast<std::size_t>(k)];
    int64_t end = k + 1;
    if (hotkind(head) == HotKind::PooledShared) {
      const int32_t n = head.terms;
      const int32_t a0 = indices[static_cast<std::size_t>(head.index)];
      starts.clear();
      // Whether block j's second factors meet those of the group only at the same terms.
      auto fits = [&](const HotBlock& b) {
        const int32_t* ix = indices.data() + b.index;
        for (int32_t l = 0; l < kLanes; ++l) {
          const int64_t x = ix[4 + l];
          // The nearest other starts below and above x must lie n or more away.
          const auto lo = std::lower_bound(starts.begin(), starts.end(), ix[4 + l]);
          const auto hi = std::upper_bound(lo, starts.end(), ix[4 + l]);
          if (hi != starts.end() && *hi - x < n) return false;
          if (lo != starts.begin() && x - *(lo - 1) < n) return false;
        }
        return true;
      };
      auto take = [&](const HotBlock& b) {
        const int32_t* ix = indices.data() + b.index;
        for (int32_t l = 0; l < kLanes; ++l)
          starts.insert(std::lower_bound(starts.begin(), starts.end(), ix[4 + l]), ix[4 + l]);
      };
      take(head);
      while (end < blockend && end - k < kGroup) {
        const HotBlock& b = blocks[static_cast<std::size_t>(end)];
        const HotBlock& before = blocks[static_cast<std::size_t>(end - 1)];
        if (hotkind(b) != HotKind::PooledShared || b.first != before.first + kLanes ||
            b.terms != n || indices[static_cast<std::size_t>(b.index)] != a0 || !fits(b))
          break;
        take(b);
        ++end;
      }
    }
    for (int64_t j = k; j < end; ++j)
      blocks[static_cast<std::size_t>(j)].group = static_cast<int32_t>(end - j);
    k = end;
  }
}

}  // namespace tulm::fit
