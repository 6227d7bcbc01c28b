// The wide kernels (hot_layout.h) are inlined into functions compiled for AVX2 only, so GCC's
// note on passing 32-byte vectors without AVX concerns calls that are never made.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "fit/chunked_passes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(_OPENMP)
#include <omp.h>
#endif

#include "fit/error_models.h"
#include "fit/preconditioning.h"
#include "fit/term_products.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "support/console.h"

namespace tulm::fit {

using model::ModelTable;
using model::RunState;

namespace {

// The totals of the chunks, the first as it is and each later one combined in chunk order.
template <typename T>
T inchunkorder(const std::vector<T>& parts) {
  T total = parts[0];
  for (std::size_t c = 1; c < parts.size(); ++c) total.combine(parts[c]);
  return total;
}

// This thread's number in its parallel region, and the number of threads in it (0 and 1
// outside one).
int32_t threadnumber() {
#if defined(_OPENMP)
  return omp_get_thread_num();
#else
  return 0;
#endif
}

int32_t teamsize() {
#if defined(_OPENMP)
  return omp_get_num_threads();
#else
  return 1;
#endif
}

constexpr int32_t kLinearQ = static_cast<int32_t>(ErrorModel::LinearQ);

// What a pass reads of the state, as plain pointers.
struct View {
  const int32_t* w;
  const double* ff;
  const int32_t* equf;
  const float* aa;
  const float* stddevu;
  const float* aastddev;
  const int32_t* errormodels;
  const double* ee;
  double* resi;
  int32_t data1dim;
  int32_t limit;  // lastqlimit
  bool ending;
  bool bdlneg;

  View(RunState& s, const ModelTable& table)
      : w(table.words()),
        ff(s.ff.base()),
        equf(s.equf.base()),
        aa(s.aa.base()),
        stddevu(s.stddevu.base()),
        aastddev(s.aastddev.base()),
        errormodels(s.errormodels.base()),
        ee(s.ee.base()),
        resi(s.resi.base()),
        data1dim(s.data1dim),
        limit(s.lastqlimit),
        ending(s.ending != 0),
        bdlneg(s.bdlneg != 0) {}

  // Whether data value i, which has an equation, takes part in a pass with the weights in force:
  // an absent main value or a weight of 0 does not, unless the task is ending.
  TULM_ALWAYS_INLINE bool takespart(int32_t i) const {
    if (ending) return true;
    if (i <= data1dim && stddevu[i] <= -990.0f) return false;
    return ee[i] != 0.0;
  }
  // The same for a main data value.
  TULM_ALWAYS_INLINE bool maintakespart(int32_t i) const {
    return ending || (!(stddevu[i] <= -990.0f) && ee[i] != 0.0);
  }
  // Whether a run of values from i on holds main values only and lies wholly on one side of
  // the limit: its lanes then need no test of either.
  TULM_ALWAYS_INLINE bool plainrun(int32_t i) const {
    return i + kLanes - 1 <= data1dim && (i + kLanes - 1 <= limit || i > limit);
  }
  // Whether the four main values from i on all take part with a weight of their own and add
  // their squares to Q (the common case): their residuals and squares can be formed together.
  template <class L>
  TULM_ALWAYS_INLINE bool squarelanes(int32_t i) const {
    return !bdlneg && !L::anyof(ee + i, stddevu + i, -990.0f, errormodels + i, kLinearQ, !ending);
  }
  // For such lanes: the residuals of the fitted values y into resi, and q plus their weighted
  // squares in turn; returns the residuals.
  template <class L>
  TULM_ALWAYS_INLINE void squares(int32_t i, const typename L::V& y, double& q,
                                  typename L::V& r) const {
    r = L::widen(aa + i) - y;
    L::store(resi + i, r);
    const typename L::V p = r * r * L::load(ee + i);
    for (int32_t l = 0; l < kLanes; ++l) q = q + L::lane(p, l);
  }
  // The residual of data value i for the fitted value y, stored in resi.
  TULM_ALWAYS_INLINE double residual(int32_t i, double y) const {
    double x = aa[i];
    if (bdlneg && i <= data1dim) [[unlikely]]
      x = std::fabs(x);
    const double r = x - y;
    resi[i] = r;
    return r;
  }
  // Q plus the contribution of data value i with residual r.
  TULM_ALWAYS_INLINE double addq(int32_t i, double r, double q) const {
    if (errormodels[i] == kLinearQ) [[unlikely]]
      return q - r / static_cast<double>(aastddev[i]);
    return q + r * r * ee[i];
  }
  // The weight of the gradient contributions of data value i with residual r.
  TULM_ALWAYS_INLINE double gradweight(int32_t i, double r) const {
    if (errormodels[i] == kLinearQ) [[unlikely]]
      return -0.5 / static_cast<double>(aastddev[i]);
    return r * ee[i];
  }
  // The line model plus data value i with derivative d.
  TULM_ALWAYS_INLINE void addline(int32_t i, double d, double& a, double& b) const {
    if (errormodels[i] == kLinearQ) [[unlikely]] {
      b += -0.5 * d / static_cast<double>(aastddev[i]);
      return;
    }
    const double wg = ee[i];
    a += d * d * wg;
    b += wg * d * resi[i];
  }
  TULM_ALWAYS_INLINE int32_t lastterm(int32_t first) const { return first + w[first]; }
};

// No handler of groups (walk).
struct NoGroups {
  void operator()(const HotBlock*, int32_t) const {}
};

// Walks the data values of a chunk in order, handing the runs of the hot layout to
// hot(kind, block, indices) block after block, with the kind of the run's blocks as a type
// (HotKindTag), and every other value with an equation to cold(i, first word); values without an
// equation go to none(i). Given a handler of groups, the shared pooled blocks go to it a group at
// a time instead, group(first block, blocks).
template <typename Hot, typename Cold, typename None, typename Group = NoGroups>
TULM_ALWAYS_INLINE void walk(const View& v, const HotLayout& layout, const ChunkSpan& ch, Hot&& hot,
                             Cold&& cold, None&& none, Group&& group = NoGroups{}) {
  int64_t next = ch.blockbegin;
  const int64_t blockend = ch.blockend;
  const HotBlock* blocks = layout.blocks.data();
  const int32_t* indices = layout.indices.data();
  int32_t i = ch.first;
  const int32_t last = ch.last;
  auto run = [&](auto kind, const HotBlock* b, int32_t count) TULM_ALWAYS_INLINE_LAMBDA {
    if constexpr (decltype(kind)::value == HotKind::PooledShared &&
                  !std::is_same_v<std::decay_t<Group>, NoGroups>) {
      for (int32_t k = 0; k < count;) {
        const int32_t m = std::min(b[k].group, count - k);
        group(b + k, m);
        k += m;
      }
    } else {
      for (int32_t k = 0; k < count; ++k) hot(kind, b[k], indices + b[k].index);
    }
  };
  while (i <= last) {
    if (next < blockend && blocks[next].first == i) {
      const HotBlock* b = blocks + next;
      const int32_t count = static_cast<int32_t>(std::min<int64_t>(b->run, blockend - next));
      switch (hotkind(*b)) {
        case HotKind::PooledShared:
          run(HotKindTag<HotKind::PooledShared>{}, b, count);
          break;
        case HotKind::Pooled:
          run(HotKindTag<HotKind::Pooled>{}, b, count);
          break;
        case HotKind::Contiguous:
          run(HotKindTag<HotKind::Contiguous>{}, b, count);
          break;
        case HotKind::Other:
          run(HotKindTag<HotKind::Other>{}, b, count);
          break;
      }
      next += count;
      i += count * kLanes;
      continue;
    }
    const int32_t eq = v.equf[i];
    if (eq > 0) {
      cold(i, eq);
    } else {
      none(i);
    }
    ++i;
  }
}

}  // namespace

bool widelanes() {
#if TULM_WIDE_LANES
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return wide;
#else
  return false;
#endif
}

void ChunkQueue::reset(int32_t n, int32_t threads) {
  threads = std::max(threads, 1);
  if (threads > capacity_) {
    slots_ = std::make_unique<Run[]>(static_cast<std::size_t>(threads));
    capacity_ = threads;
  }
  runs_ = threads;
  for (int32_t t = 0; t < threads; ++t) {
    Run& r = slots_[static_cast<std::size_t>(t)];
    r.next.store(static_cast<int32_t>(int64_t{n} * t / threads), std::memory_order_relaxed);
    r.end = static_cast<int32_t>(int64_t{n} * (t + 1) / threads);
  }
}

void DataChunks::build(const RunState& s, const ModelTable& table) {
  chunks_.clear();
  layout_ = HotLayout();
  touched_.clear();
  buffers_.clear();
  keptoffset_.clear();
  kept_.clear();
  keptthreads_ = 0;
  const int32_t* w = table.words();
  const int64_t nchunks = s.datadim >= 1 ? (s.datadim - 1) / kChunkValues + 1 : 0;
  chunks_.resize(static_cast<std::size_t>(nchunks));

  // Chunk c's runs, appended to layout (as its blocks from blockbegin on), and the ranges of the
  // elements its equations name, appended to ranges. stamp (over 0..numff2) marks the elements
  // met, by chunk number.
  auto derive = [&](int64_t c, HotLayout& layout, std::vector<int32_t>& ranges,
                    std::vector<int32_t>& stamp, std::vector<int32_t>& elements) {
    Chunk& ch = chunks_[static_cast<std::size_t>(c)];
    const int64_t from = 1 + c * kChunkValues;
    ch.span.first = static_cast<int32_t>(from);
    ch.span.last = static_cast<int32_t>(std::min<int64_t>(from + kChunkValues - 1, s.datadim));
    const int64_t blockbegin = static_cast<int64_t>(layout.blocks.size());
    layout.add(s, table, ch.span.first, ch.span.last);
    const int64_t blockend = static_cast<int64_t>(layout.blocks.size());
    // Each block's run: the blocks from it on of neighbouring values and of its kind.
    for (int64_t k = blockend - 1; k >= blockbegin; --k) {
      HotBlock& b = layout.blocks[static_cast<std::size_t>(k)];
      b.run = 1;
      if (k + 1 < blockend) {
        const HotBlock& n = layout.blocks[static_cast<std::size_t>(k + 1)];
        if (n.first == b.first + kLanes && hotkind(n) == hotkind(b)) b.run = n.run + 1;
      }
    }
    layout.addgroups(blockbegin, blockend);
    // The elements the chunk's equations name (with every index shift of a multiterm).
    const auto mark = static_cast<int32_t>(c);
    elements.clear();
    for (int32_t i = ch.span.first; i <= ch.span.last; ++i) {
      const int32_t first = s.equf.base()[i];
      if (first <= 0) continue;
      const int32_t n = w[first];
      const int32_t* f = w + first + n + 1;
      for (int32_t k = 1; k <= n; ++k) {
        const int32_t code = w[first + k];
        int32_t m = 1, size = code;
        if (code > 100) multitermcode(code, m, size);
        const int32_t len = size < 0 ? -size : size;
        for (int32_t j = 0; j < len; ++j)
          for (int32_t t = 0; t < m; ++t) {
            const int32_t e = f[j] + t;
            if (e < 1 || e > s.numff2 || stamp[static_cast<std::size_t>(e)] == mark) continue;
            stamp[static_cast<std::size_t>(e)] = mark;
            elements.push_back(e);
          }
        f += len;
      }
    }
    // As ranges of neighbouring elements [first, last), which the passes add in vector loops.
    std::sort(elements.begin(), elements.end());
    for (std::size_t k = 0; k < elements.size();) {
      std::size_t end = k + 1;
      while (end < elements.size() && elements[end] == elements[end - 1] + 1) ++end;
      ranges.push_back(elements[k]);
      ranges.push_back(elements[end - 1] + 1);
      k = end;
    }
  };

  // The chunks are derived on the pass threads, each into a part of its own that joins the
  // layout and the element ranges in chunk order; so the layout is the one a single thread
  // derives, which appends chunk after chunk in place.
  const auto stampsize = static_cast<std::size_t>(std::max(s.numff2, 0)) + 1;
  const int32_t nthreads =
      std::max(1, std::min(threads_, static_cast<int32_t>(std::min<int64_t>(nchunks, 1 << 20))));
  if (nthreads == 1) {
    std::vector<int32_t> stamp(stampsize, -1);
    std::vector<int32_t> elements;
    for (int64_t c = 0; c < nchunks; ++c) {
      Chunk& ch = chunks_[static_cast<std::size_t>(c)];
      ch.span.blockbegin = static_cast<int64_t>(layout_.blocks.size());
      ch.touchbegin = static_cast<int64_t>(touched_.size());
      derive(c, layout_, touched_, stamp, elements);
      ch.span.blockend = static_cast<int64_t>(layout_.blocks.size());
      ch.touchend = static_cast<int64_t>(touched_.size());
    }
  } else {
#pragma omp parallel num_threads(nthreads)
    {
      std::vector<int32_t> stamp(stampsize, -1);
      std::vector<int32_t> elements, ranges;
      HotLayout part;
#pragma omp for ordered schedule(dynamic, 1)
      for (int64_t c = 0; c < nchunks; ++c) {
        part.blocks.clear();
        part.indices.clear();
        ranges.clear();
        derive(c, part, ranges, stamp, elements);
#pragma omp ordered
        {
          Chunk& ch = chunks_[static_cast<std::size_t>(c)];
          ch.span.blockbegin = static_cast<int64_t>(layout_.blocks.size());
          const auto base = static_cast<int64_t>(layout_.indices.size());
          for (HotBlock& b : part.blocks) b.index += base;
          layout_.blocks.insert(layout_.blocks.end(), part.blocks.begin(), part.blocks.end());
          layout_.indices.insert(layout_.indices.end(), part.indices.begin(), part.indices.end());
          ch.span.blockend = static_cast<int64_t>(layout_.blocks.size());
          ch.touchbegin = static_cast<int64_t>(touched_.size());
          touched_.insert(touched_.end(), ranges.begin(), ranges.end());
          ch.touchend = static_cast<int64_t>(touched_.size());
        }
      }
    }
  }
  panellimit_ = 2 * static_cast<int64_t>(std::max(s.numff2, 0)) + 4096;
  usepanels(true);
  qtotals_.assign(chunks_.size(), QTotals{});
  gtotals_.assign(chunks_.size(), GradientTotals{});
  ltotals_.assign(chunks_.size(), LineModel{});
  built_ = true;
}

void DataChunks::usepanels(bool panels) {
  // Panels for the shared pooled runs, holding at most about twice the factor elements.
  layout_.addpanels(panels ? panellimit_ : 0);
  panel_.assign(static_cast<std::size_t>(layout_.panelvalues), 0.0);
  vpanel_.assign(static_cast<std::size_t>(layout_.panelvalues), 0.0);
}

int64_t DataChunks::bytes() const {
  int64_t n = layout_.bytes() + static_cast<int64_t>(touched_.capacity() * sizeof(int32_t)) +
              static_cast<int64_t>(chunks_.capacity() * sizeof(Chunk));
  for (const std::vector<double>& b : buffers_)
    n += static_cast<int64_t>(b.capacity() * sizeof(double));
  n += static_cast<int64_t>((panel_.capacity() + vpanel_.capacity() + kept_.capacity()) *
                            sizeof(double));
  return n;
}

// At least two chunks per thread: a thread woken for less work than that costs more than it
// saves. (Which thread takes a chunk never changes a result.)
int32_t DataChunks::usable() const {
  return std::max(1, std::min(threads_, (static_cast<int32_t>(chunks_.size()) + 1) / 2));
}

namespace {

// The loops over one chunk's values, written once over the lane vectors L and compiled twice:
// for every x86-64 processor (NarrowLanes) and for AVX2 (WideLanes).

template <class L>
TULM_ALWAYS_INLINE void qloop(const View& view, const HotLayout& layout, const ChunkSpan& ch,
                              const double* panel, QTotals& t) {
  const View v = view;  // a copy of its own, which no store of the pass may change
  double main = 0.0, aux = 0.0, limited = 0.0;
  bool haslimited = false;
  auto value = [&](int32_t i, double y) TULM_ALWAYS_INLINE_LAMBDA {
    const double r = v.residual(i, y);
    if (i > v.data1dim) {
      aux = v.addq(i, r, aux);
    } else {
      main = v.addq(i, r, main);
    }
  };
  auto limit = [&](int32_t i) TULM_ALWAYS_INLINE_LAMBDA {
    if (i <= v.limit) {
      limited = aux + main;
      haslimited = true;
    }
  };
  // Q with the fitted values y of a block.
  auto fromvalues = [&](const HotBlock& b, const typename L::V& yv) TULM_ALWAYS_INLINE_LAMBDA {
    if (v.plainrun(b.first) && v.template squarelanes<L>(b.first)) {
      typename L::V r;
      v.template squares<L>(b.first, yv, main, r);
      limit(b.first + kLanes - 1);
      return;
    }
    double y[kLanes];
    L::store(y, yv);
    if (v.plainrun(b.first)) {
      for (int32_t l = 0; l < kLanes; ++l) {
        const int32_t i = b.first + l;
        if (v.maintakespart(i)) main = v.addq(i, v.residual(i, y[l]), main);
      }
      limit(b.first + kLanes - 1);
      return;
    }
    for (int32_t l = 0; l < kLanes; ++l) {
      const int32_t i = b.first + l;
      if (v.takespart(i)) value(i, y[l]);
      limit(i);
    }
  };
  const int32_t* indices = layout.indices.data();
  walk(
      v, layout, ch,
      [&](auto kind, const HotBlock& b, const int32_t* ix) TULM_ALWAYS_INLINE_LAMBDA {
        typename L::V yv;
        lanevalues<L, decltype(kind)::value>(b, ix, v.ff, panel, yv);
        fromvalues(b, yv);
      },
      [&](int32_t i, int32_t first) TULM_ALWAYS_INLINE_LAMBDA {
        if (v.takespart(i)) value(i, equationvalue(v.ff, v.w, first, v.lastterm(first)));
        limit(i);
      },
      [&](int32_t i) TULM_ALWAYS_INLINE_LAMBDA { limit(i); },
      [&](const HotBlock* b, int32_t m) TULM_ALWAYS_INLINE_LAMBDA {
        // Two blocks at a time.
        int32_t k = 0;
        for (; k + 1 < m; k += 2) {
          typename L::V y0, y1;
          lanevaluespair<L>(b[k], indices + b[k].index, b[k + 1], indices + b[k + 1].index, v.ff,
                            panel, y0, y1);
          fromvalues(b[k], y0);
          fromvalues(b[k + 1], y1);
        }
        if (k < m) {
          typename L::V y;
          lanevalues<L, HotKind::PooledShared>(b[k], indices + b[k].index, v.ff, panel, y);
          fromvalues(b[k], y);
        }
      });
  t.main = main;
  t.aux = aux;
  t.limited = limited;
  t.haslimited = haslimited;
}

template <class L>
TULM_ALWAYS_INLINE void gradientloop(const View& view, const HotLayout& layout, const ChunkSpan& ch,
                                     const double* panel, double* target, GradientTotals& t) {
  const View v = view;  // a copy of its own, which no store of the pass may change
  double q = 0.0, limited = 0.0;
  bool haslimited = false;
  auto limit = [&](int32_t i) TULM_ALWAYS_INLINE_LAMBDA {
    if (i <= v.limit) {
      limited = q;
      haslimited = true;
    }
  };
  // Q with the fitted values y of a block; the weights of their gradient into wl.
  auto weights = [&](const HotBlock& b, const typename L::V& yv, double* wl)
                     TULM_ALWAYS_INLINE_LAMBDA {
                       typename L::V r;
                       if (v.plainrun(b.first) && v.template squarelanes<L>(b.first)) {
                         v.template squares<L>(b.first, yv, q, r);
                         L::store(wl, r * L::load(v.ee + b.first));
                         limit(b.first + kLanes - 1);
                         return;
                       }
                       double y[kLanes];
                       L::store(y, yv);
                       if (v.plainrun(b.first)) {
                         for (int32_t l = 0; l < kLanes; ++l) {
                           const int32_t i = b.first + l;
                           wl[l] = 0.0;
                           if (v.maintakespart(i)) {
                             const double r = v.residual(i, y[l]);
                             q = v.addq(i, r, q);
                             wl[l] = v.gradweight(i, r);
                           }
                         }
                         limit(b.first + kLanes - 1);
                         return;
                       }
                       for (int32_t l = 0; l < kLanes; ++l) {
                         const int32_t i = b.first + l;
                         wl[l] = 0.0;
                         if (v.takespart(i)) {
                           const double r = v.residual(i, y[l]);
                           q = v.addq(i, r, q);
                           wl[l] = v.gradweight(i, r);
                         }
                         limit(i);
                       }
                     };
  const int32_t* indices = layout.indices.data();
  walk(
      v, layout, ch,
      [&](auto kind, const HotBlock& b, const int32_t* ix) TULM_ALWAYS_INLINE_LAMBDA {
        double wl[kLanes];
        typename L::V yv;
        lanevalues<L, decltype(kind)::value>(b, ix, v.ff, panel, yv);
        weights(b, yv, wl);
        lanegradient<L, decltype(kind)::value>(b, ix, v.ff, wl, target);
      },
      [&](int32_t i, int32_t first) TULM_ALWAYS_INLINE_LAMBDA {
        if (v.takespart(i)) {
          const int32_t last = v.lastterm(first);
          const double r = v.residual(i, equationvalue(v.ff, v.w, first, last));
          q = v.addq(i, r, q);
          const double wi = v.gradweight(i, r);
          if (wi != 0.0) equationgradient(v.ff, v.w, first, last, wi, target);
        }
        limit(i);
      },
      [&](int32_t i) TULM_ALWAYS_INLINE_LAMBDA { limit(i); },
      [&](const HotBlock* b, int32_t m) TULM_ALWAYS_INLINE_LAMBDA {
        double ws[kGroup * kLanes];
        // The fitted values two blocks at a time.
        int32_t j = 0;
        for (; j + 1 < m; j += 2) {
          typename L::V y0, y1;
          lanevaluespair<L>(b[j], indices + b[j].index, b[j + 1], indices + b[j + 1].index, v.ff,
                            panel, y0, y1);
          weights(b[j], y0, ws + kLanes * j);
          weights(b[j + 1], y1, ws + kLanes * (j + 1));
        }
        if (j < m) {
          typename L::V y;
          lanevalues<L, HotKind::PooledShared>(b[j], indices + b[j].index, v.ff, panel, y);
          weights(b[j], y, ws + kLanes * j);
        }
        lanegroupgradient<L>(b, m, indices, v.ff, ws, target);
      });
  t = {q, limited, haslimited};
}

template <class L>
TULM_ALWAYS_INLINE void lineloop(const View& view, const HotLayout& layout, const ChunkSpan& ch,
                                 const double* panel, const double* vb, const double* vpanel,
                                 LineModel& t) {
  const View v = view;  // a copy of its own, which no store of the pass may change
  double a = 0.0, b = 0.0;
  // The line model plus a block with the derivatives d of its values.
  auto fromdirections = [&](const HotBlock& blk, const typename L::V& dv)
                            TULM_ALWAYS_INLINE_LAMBDA {
                              if (v.plainrun(blk.first) && v.template squarelanes<L>(blk.first)) {
                                // a += d d w and b += w d r value after value, as addline adds
                                // them.
                                const typename L::V wg = L::load(v.ee + blk.first);
                                const typename L::V pa = dv * dv * wg;
                                const typename L::V pb = wg * dv * L::load(v.resi + blk.first);
                                for (int32_t l = 0; l < kLanes; ++l) {
                                  a += L::lane(pa, l);
                                  b += L::lane(pb, l);
                                }
                                return;
                              }
                              double d[kLanes];
                              L::store(d, dv);
                              for (int32_t l = 0; l < kLanes; ++l) {
                                const int32_t i = blk.first + l;
                                if (v.takespart(i)) v.addline(i, d[l], a, b);
                              }
                            };
  const int32_t* indices = layout.indices.data();
  walk(
      v, layout, ch,
      [&](auto kind, const HotBlock& blk, const int32_t* ix) TULM_ALWAYS_INLINE_LAMBDA {
        typename L::V dv;
        lanedirections<L, decltype(kind)::value>(blk, ix, v.ff, vb, panel, vpanel, dv);
        fromdirections(blk, dv);
      },
      [&](int32_t i, int32_t first) TULM_ALWAYS_INLINE_LAMBDA {
        if (v.takespart(i))
          v.addline(i, equationdirection(v.ff, vb, v.w, first, v.lastterm(first)), a, b);
      },
      [](int32_t) {},
      [&](const HotBlock* blk, int32_t m) TULM_ALWAYS_INLINE_LAMBDA {
        int32_t k = 0;
        for (; k + 1 < m; k += 2) {
          typename L::V d0, d1;
          lanedirectionspair<L>(blk[k], indices + blk[k].index, blk[k + 1],
                                indices + blk[k + 1].index, v.ff, vb, panel, vpanel, d0, d1);
          fromdirections(blk[k], d0);
          fromdirections(blk[k + 1], d1);
        }
        if (k < m) {
          typename L::V d;
          lanedirections<L, HotKind::PooledShared>(blk[k], indices + blk[k].index, v.ff, vb, panel,
                                                   vpanel, d);
          fromdirections(blk[k], d);
        }
      });
  t = {a, b};
}

void qnarrow(const View& v, const HotLayout& layout, const ChunkSpan& ch, const double* panel,
             QTotals& t) {
  qloop<NarrowLanes>(v, layout, ch, panel, t);
}
void gradientnarrow(const View& v, const HotLayout& layout, const ChunkSpan& ch,
                    const double* panel, double* target, GradientTotals& t) {
  gradientloop<NarrowLanes>(v, layout, ch, panel, target, t);
}
void linenarrow(const View& v, const HotLayout& layout, const ChunkSpan& ch, const double* panel,
                const double* vb, const double* vpanel, LineModel& t) {
  lineloop<NarrowLanes>(v, layout, ch, panel, vb, vpanel, t);
}

#if TULM_WIDE_LANES
TULM_WIDE void qwide(const View& v, const HotLayout& layout, const ChunkSpan& ch,
                     const double* panel, QTotals& t) {
  qloop<WideLanes>(v, layout, ch, panel, t);
}
TULM_WIDE void gradientwide(const View& v, const HotLayout& layout, const ChunkSpan& ch,
                            const double* panel, double* target, GradientTotals& t) {
  gradientloop<WideLanes>(v, layout, ch, panel, target, t);
}
TULM_WIDE void linewide(const View& v, const HotLayout& layout, const ChunkSpan& ch,
                        const double* panel, const double* vb, const double* vpanel, LineModel& t) {
  lineloop<WideLanes>(v, layout, ch, panel, vb, vpanel, t);
}
#else
void qwide(const View& v, const HotLayout& layout, const ChunkSpan& ch, const double* panel,
           QTotals& t) {
  qnarrow(v, layout, ch, panel, t);
}
void gradientwide(const View& v, const HotLayout& layout, const ChunkSpan& ch, const double* panel,
                  double* target, GradientTotals& t) {
  gradientnarrow(v, layout, ch, panel, target, t);
}
void linewide(const View& v, const HotLayout& layout, const ChunkSpan& ch, const double* panel,
              const double* vb, const double* vpanel, LineModel& t) {
  linenarrow(v, layout, ch, panel, vb, vpanel, t);
}
#endif

}  // namespace

template <typename F>
void DataChunks::eachchunk(int32_t nthreads, F&& f) {
  queue_.reset(count(), nthreads);
#pragma omp parallel num_threads(nthreads) if (nthreads > 1)
  queue_.run(threadnumber(), f);
}

QTotals DataChunks::q(RunState& s, const ModelTable& table) {
  if (!built_) build(s, table);
  const View v(s, table);
  const int32_t nthreads = usable();
  const bool wide = wide_;
  layout_.fillpanels(v.ff, panel_.data());
  const double* panel = panel_.data();
  eachchunk(nthreads, [&](int32_t c) {
    const ChunkSpan& ch = chunks_[static_cast<std::size_t>(c)].span;
    QTotals& t = qtotals_[static_cast<std::size_t>(c)];
    if (wide) {
      qwide(v, layout_, ch, panel, t);
    } else {
      qnarrow(v, layout_, ch, panel, t);
    }
  });
  QTotals q;
  for (const QTotals& t : qtotals_) q.combine(t);
  return q;
}

bool DataChunks::keeps(int32_t threads, int32_t arrays) {
  if (!keep_ || count() <= 1) return false;
  if (keptoffset_.empty()) {
    // Where each chunk's elements start in kept_ (the first chunk keeps none).
    keptoffset_.assign(chunks_.size() + 1, 0);
    int64_t n = 0;
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      keptoffset_[c] = n;
      if (c == 0) continue;
      for (int64_t k = chunks_[c].touchbegin; k < chunks_[c].touchend; k += 2)
        n += touched_[static_cast<std::size_t>(k + 1)] - touched_[static_cast<std::size_t>(k)];
    }
    keptoffset_.back() = n;
  }
  // At most a double per data value; beyond that the chunks go through the buffers in turn.
  const int64_t values = keptoffset_.back() * arrays;
  if (values > int64_t{chunks_.back().span.last} + kChunkValues) return false;
  if (static_cast<int64_t>(kept_.size()) < values)
    kept_.assign(static_cast<std::size_t>(values), 0.0);
  if (keptthreads_ != threads) splitkept(threads);
  return true;
}

void DataChunks::splitkept(int32_t threads) {
  // How many later chunks name each element, from the chunks' ranges; then cuts where the
  // additions so far reach t / threads of all of them.
  int32_t end = 1;
  for (std::size_t k = static_cast<std::size_t>(chunks_[0].touchend); k < touched_.size(); k += 2)
    end = std::max(end, touched_[k + 1]);
  std::vector<int32_t> change(static_cast<std::size_t>(end) + 1, 0);
  for (std::size_t k = static_cast<std::size_t>(chunks_[0].touchend); k < touched_.size(); k += 2) {
    ++change[static_cast<std::size_t>(touched_[k])];
    --change[static_cast<std::size_t>(touched_[k + 1])];
  }
  const int64_t total = keptoffset_.back();
  keptsplits_.assign(static_cast<std::size_t>(threads) + 1, end);
  keptsplits_[0] = 0;
  int64_t sofar = 0, names = 0;
  int32_t t = 1;
  for (int32_t e = 0; e < end && t < threads; ++e) {
    names += change[static_cast<std::size_t>(e)];
    sofar += names;
    while (t < threads && sofar * threads >= total * t)
      keptsplits_[static_cast<std::size_t>(t++)] = e + 1;
  }
  keptthreads_ = threads;
}

void DataChunks::keepchunk(int32_t c, double* buffer, int32_t array) {
  const Chunk& ch = chunks_[static_cast<std::size_t>(c)];
  double* to = kept_.data() + keptoffset_.back() * array + keptoffset_[static_cast<std::size_t>(c)];
  for (int64_t k = ch.touchbegin; k < ch.touchend; k += 2) {
    const int32_t first = touched_[static_cast<std::size_t>(k)];
    const int32_t last = touched_[static_cast<std::size_t>(k + 1)];
    std::copy(buffer + first, buffer + last, to);
    std::fill(buffer + first, buffer + last, 0.0);
    to += last - first;
  }
}

void DataChunks::clearchunk(int32_t c, double* buffer) const {
  const Chunk& ch = chunks_[static_cast<std::size_t>(c)];
  for (int64_t k = ch.touchbegin; k < ch.touchend; k += 2)
    std::fill(buffer + touched_[static_cast<std::size_t>(k)],
              buffer + touched_[static_cast<std::size_t>(k + 1)], 0.0);
}

void DataChunks::addkept(double* g, int32_t first, int32_t last, int32_t array,
                         const char* skip) const {
  if (first >= last) return;
  for (std::size_t c = 1; c < chunks_.size(); ++c) {
    if (skip != nullptr && skip[c] != 0) continue;
    const Chunk& ch = chunks_[c];
    const double* from = kept_.data() + keptoffset_.back() * array + keptoffset_[c];
    for (int64_t k = ch.touchbegin; k < ch.touchend; k += 2) {
      const int32_t a = touched_[static_cast<std::size_t>(k)];
      const int32_t b = touched_[static_cast<std::size_t>(k + 1)];
      if (a >= last) break;
      const int32_t lo = std::max(a, first), hi = std::min(b, last);
      const double* src = from - a;
      for (int32_t e = lo; e < hi; ++e) g[e] += src[e];
      from += b - a;
    }
  }
}

GradientTotals DataChunks::gradient(RunState& s, const ModelTable& table,
                                    support::Bounded<double>& g) {
  if (!built_) build(s, table);
  const View v(s, table);
  const int32_t nchunks = count();
  const int32_t nthreads = usable();
  if (nchunks > 1 && static_cast<int32_t>(buffers_.size()) < nthreads) {
    buffers_.resize(static_cast<std::size_t>(nthreads));
    for (std::vector<double>& b : buffers_)
      if (b.empty()) b.assign(static_cast<std::size_t>(std::max(s.numff2, 0)) + 1, 0.0);
  }
  double* gb = g.base();
  const bool wide = wide_;
  layout_.fillpanels(v.ff, panel_.data());
  const double* panel = panel_.data();
  // One chunk into `target`, its totals into gtotals_.
  auto chunk = [&](int32_t c, double* target) {
    const Chunk& ch = chunks_[static_cast<std::size_t>(c)];
    GradientTotals& t = gtotals_[static_cast<std::size_t>(c)];
    if (wide) {
      gradientwide(v, layout_, ch.span, panel, target, t);
    } else {
      gradientnarrow(v, layout_, ch.span, panel, target, t);
    }
  };
  const bool keep = nthreads > 1 && keeps(nthreads, 1);
  if (keep) queue_.reset(nchunks, nthreads);
#pragma omp parallel num_threads(nthreads) if (nthreads > 1)
  {
    const int32_t tid = threadnumber();
    const int32_t team = teamsize();
    double* buffer = nchunks > 1 ? buffers_[static_cast<std::size_t>(tid)].data() : nullptr;
    if (keep) {
      // Each thread a run of neighbouring chunks (so that its reads go on from one chunk into
      // the next), every chunk after the first kept apart; then the elements cut into one range
      // per thread, each element adding its chunks in chunk order.
      if (team != keptthreads_) {
#pragma omp barrier
#pragma omp single
        splitkept(team);
      }
      queue_.run(tid, [&](int32_t c) {
        if (c == 0) {
          chunk(c, gb);
        } else {
          chunk(c, buffer);
          keepchunk(c, buffer, 0);
        }
      });
#pragma omp barrier
      addkept(gb, keptsplits_[static_cast<std::size_t>(tid)],
              keptsplits_[static_cast<std::size_t>(tid) + 1], 0, nullptr);
    } else {
#pragma omp for ordered schedule(dynamic, 1)
      for (int32_t c = 0; c < nchunks; ++c) {
        const Chunk& ch = chunks_[static_cast<std::size_t>(c)];
        double* target = c == 0 ? gb : buffer;
        chunk(c, target);
#pragma omp ordered
        {
          if (c > 0) {
            // Added in chunk order, and the buffer left at zero for the thread's next chunk.
            for (int64_t k = ch.touchbegin; k < ch.touchend; k += 2) {
              const int32_t first = touched_[static_cast<std::size_t>(k)];
              const int32_t last = touched_[static_cast<std::size_t>(k + 1)];
              for (int32_t e = first; e < last; ++e) gb[e] += target[e];
              std::fill(target + first, target + last, 0.0);
            }
          }
        }
      }
    }
  }
  GradientTotals r;
  for (const GradientTotals& t : gtotals_) r.combine(t);
  return r;
}

LineModel DataChunks::line(RunState& s, const ModelTable& table,
                           const support::Bounded<double>& dir) {
  if (!built_) build(s, table);
  const View v(s, table);
  const double* vb = dir.base();
  const int32_t nthreads = usable();
  const bool wide = wide_;
  layout_.fillpanels(v.ff, panel_.data());
  layout_.fillpanels(vb, vpanel_.data());
  const double* panel = panel_.data();
  const double* vpanel = vpanel_.data();
  eachchunk(nthreads, [&](int32_t c) {
    const ChunkSpan& ch = chunks_[static_cast<std::size_t>(c)].span;
    LineModel& t = ltotals_[static_cast<std::size_t>(c)];
    if (wide) {
      linewide(v, layout_, ch, panel, vb, vpanel, t);
    } else {
      linenarrow(v, layout_, ch, panel, vb, vpanel, t);
    }
  });
  LineModel r;
  for (const LineModel& t : ltotals_) r.combine(t);
  return r;
}
bool DataChunks::splittable(const RunState& s, const Preconditioner* information) const {
  if (s.subexpressions || (information != nullptr && information->matrix())) return false;
  const int32_t* em = s.errormodels.base();
  constexpr int32_t kPullUp = static_cast<int32_t>(ErrorModel::PullUp);
  constexpr int32_t kTarget = static_cast<int32_t>(ErrorModel::Target);
  constexpr int32_t kUnimodalFirst = static_cast<int32_t>(ErrorModel::UnimodalFirst);
  constexpr int32_t kUnimodalLast = static_cast<int32_t>(ErrorModel::UnimodalLast);
  constexpr int32_t kAntidipFirst = static_cast<int32_t>(ErrorModel::AntidipFirst);
  constexpr int32_t kAntidipLast = static_cast<int32_t>(ErrorModel::AntidipLast);
  bool steering = false;
  for (int32_t i = 1; i <= s.datadim; ++i) {
    const int32_t e = em[i];
    steering |= (e <= kPullUp && e >= kTarget) || (e <= kUnimodalFirst && e >= kUnimodalLast) ||
                (e <= kAntidipFirst && e >= kAntidipLast);
  }
  return !steering;
}

template <typename Totals, typename Range>
std::vector<Totals> DataChunks::weighted(support::Console& console, RunState& s,
                                         support::Bounded<double>* g, bool gathers, Range range) {
  const int32_t nchunks = count();
  const int32_t nthreads = usable();
  // Each thread's buffers and workspace, made here: an allocation that fails ends the run.
  while (static_cast<int32_t>(weighting_.size()) < nthreads) {
    auto r = std::make_unique<Weighting>();
    r->gradient.allocate(0, std::max(s.numff2, 0), 0.0);
    r->information.assign(static_cast<std::size_t>(std::max(s.numff2, 0)) + 1, 0.0);
    r->work.allocate(console, s);
    r->console = std::make_unique<support::Console>(r->screen, r->keyboard);
    r->console->attachLog(&r->log);
    weighting_.push_back(std::move(r));
  }
  std::vector<Totals> totals(chunks_.size());
  failed_.assign(chunks_.size(), 0);
  double* gb = g != nullptr ? g->base() : nullptr;
  double* fii = s.fii2inew.base();
  // The arrays a later chunk adds to the pass's: the gradient, the information.
  const int32_t arrays = (gb != nullptr ? 1 : 0) + (gathers ? 1 : 0);
  const bool keep = nthreads > 1 && (arrays == 0 || keeps(nthreads, arrays));
  if (keep) queue_.reset(nchunks, nthreads);
#pragma omp parallel num_threads(nthreads) if (nthreads > 1)
  {
    const int32_t tid = threadnumber();
    const int32_t team = teamsize();
    Weighting& r = *weighting_[static_cast<std::size_t>(tid)];
    double* buf = r.gradient.base();
    double* info = r.information.data();
    auto chunk = [&](int32_t c) {
      const Chunk& ch = chunks_[static_cast<std::size_t>(c)];
      // The first chunk goes straight into the gradient and the information, from the figures
      // of the run state; the others into the thread's buffers, afresh.
      support::Bounded<double>* target = g == nullptr ? nullptr : c == 0 ? g : &r.gradient;
      r.work.fii = c == 0 ? nullptr : info;
      try {
        totals[static_cast<std::size_t>(c)] =
            range(*r.console, r.work, target, c == 0, DataRange{ch.span.first, ch.span.last + 1});
      } catch (...) {
        // (Nothing may leave a parallel region: the chunk is run again below.)
        failed_[static_cast<std::size_t>(c)] = 1;
      }
    };
    if (keep) {
      // As the gradient pass: a run of neighbouring chunks per thread, the later chunks' arrays
      // kept apart, then added in chunk order over one range of elements per thread.
      if (arrays > 0 && team != keptthreads_) {
#pragma omp barrier
#pragma omp single
        splitkept(team);
      }
      queue_.run(tid, [&](int32_t c) {
        chunk(c);
        if (c == 0) return;
        if (gb != nullptr) {
          keepchunk(c, buf, 0);
        } else {
          clearchunk(c, buf);
        }
        if (gathers) {
          keepchunk(c, info, arrays - 1);
        } else {
          clearchunk(c, info);
        }
      });
      if (arrays > 0) {
#pragma omp barrier
        const int32_t first = keptsplits_[static_cast<std::size_t>(tid)];
        const int32_t last = keptsplits_[static_cast<std::size_t>(tid) + 1];
        if (gb != nullptr) addkept(gb, first, last, 0, failed_.data());
        if (gathers) addkept(fii, first, last, arrays - 1, failed_.data());
      }
    } else {
#pragma omp for ordered schedule(dynamic, 1)
      for (int32_t c = 0; c < nchunks; ++c) {
        const Chunk& ch = chunks_[static_cast<std::size_t>(c)];
        chunk(c);
#pragma omp ordered
        {
          if (c > 0 && (gb != nullptr || gathers)) {
            const bool ok = failed_[static_cast<std::size_t>(c)] == 0;
            for (int64_t k = ch.touchbegin; k < ch.touchend; k += 2) {
              const int32_t first = touched_[static_cast<std::size_t>(k)];
              const int32_t last = touched_[static_cast<std::size_t>(k + 1)];
              if (ok && gb != nullptr)
                for (int32_t e = first; e < last; ++e) gb[e] += buf[e];
              if (ok && gathers)
                for (int32_t e = first; e < last; ++e) fii[e] += info[e];
              std::fill(buf + first, buf + last, 0.0);
              std::fill(info + first, info + last, 0.0);
            }
          }
        }
      }
    }
  }
  // A chunk that ended the run (or failed to allocate): its values again, on this thread with the
  // run's console, so that the same value ends it with the same message (its cause lies in that
  // value alone).
  for (int32_t c = 0; c < nchunks; ++c) {
    if (failed_[static_cast<std::size_t>(c)] == 0) continue;
    const Chunk& ch = chunks_[static_cast<std::size_t>(c)];
    Weighting& r = *weighting_[0];
    r.work.fii = r.information.data();
    range(console, r.work, g == nullptr ? nullptr : &r.gradient, false,
          DataRange{ch.span.first, ch.span.last + 1});
    console.ifatali("A pass over the data values ended on one thread only, chunk", c + 1);
  }
  return totals;
}

bool DataChunks::hotweights(const RunState& s, int32_t mode,
                            const Preconditioner* information) const {
  return !s.subexpressions && s.bdlneg == 0 && s.undersampleind <= 1 && (mode == 1 || mode == 2) &&
         (information == nullptr || precondkind(s.precondmode) != PrecondKind::Matrix) &&
         !layout_.blocks.empty();
}

namespace {

// What the pass with new weights over a chunk's values takes (DataChunks::hotreweight).
struct ReweightChunk {
  support::Console& console;
  RunState& s;
  const ModelTable& table;
  EquationWork& work;
  support::Bounded<double>& g;
  int32_t mode;
  Preconditioner* information;
  WeightTotals weights;
  ChunkSpan span;
  const HotLayout& layout;
  const double* panel;
};

template <class L>
TULM_ALWAYS_INLINE ReweightTotals reweightloop(ReweightChunk& c) {
  RunState& s = c.s;
  const View v(s, c.table);
  ReweightTotals t;
  WeightTotals weights = c.weights;
  double q = 0.0;
  const int32_t limit = s.lastqlimit;
  double* gb = c.g.base();
  // The diagonal information, where the preconditioner would gather it.
  double* fii = nullptr;
  if (c.information != nullptr) {
    const PrecondKind kind = precondkind(s.precondmode);
    if (kind != PrecondKind::Plain && kind != PrecondKind::Matrix)
      fii = c.work.fii != nullptr ? c.work.fii : s.fii2inew.base();
  }
  Equation e;
  auto ordinary = [&](int32_t i) TULM_ALWAYS_INLINE_LAMBDA {
    reweightvalue(c.console, s, c.table, c.work, e, c.g, c.mode, c.information, weights, i, q);
    if (i <= limit) {
      t.q.limited = q;
      t.q.haslimited = true;
    }
  };
  walk(
      v, c.layout, c.span,
      [&](auto kind, const HotBlock& b, const int32_t* ix) TULM_ALWAYS_INLINE_LAMBDA {
        constexpr HotKind K = decltype(kind)::value;
        bool hot = b.distinct && (b.shape == HotShape::Pairs || b.shape == HotShape::PooledPairs) &&
                   b.first + kLanes - 1 <= s.data1dim;
        for (int32_t l = 0; hot && l < kLanes; ++l) {
          const int32_t i = b.first + l;
          hot = plainweighted(s, i) && v.w[v.equf[i] - 2] <= 3;
        }
        if (!hot) {
          for (int32_t l = 0; l < kLanes; ++l) ordinary(b.first + l);
          return;
        }
        double y[kLanes], a[kLanes], wl[kLanes], wg[kLanes];
        typename L::V yv, av;
        lanevaluesabs<L, K>(b, ix, v.ff, c.panel, yv, av);
        L::store(y, yv);
        L::store(a, av);
        for (int32_t l = 0; l < kLanes; ++l) {
          const int32_t i = b.first + l;
          const Residual r = plainweight(c.console, s, weights, c.mode, i, y[l], a[l]);
          q = q + r.res * r.res * r.wg;
          wl[l] = r.res * r.wg;
          wg[l] = r.wg;
          if (i <= limit) {
            t.q.limited = q;
            t.q.haslimited = true;
          }
        }
        lanegradient<L, K>(b, ix, v.ff, wl, gb);
        if (fii != nullptr) laneinformation<L, K>(b, ix, v.ff, wg, fii);
      },
      [&](int32_t i, int32_t) TULM_ALWAYS_INLINE_LAMBDA { ordinary(i); },
      [&](int32_t i) TULM_ALWAYS_INLINE_LAMBDA { ordinary(i); });
  t.q.q = q;
  t.weights = weights;
  return t;
}

ReweightTotals reweightnarrow(ReweightChunk& c) {
  return reweightloop<NarrowLanes>(c);
}
#if TULM_WIDE_LANES
TULM_WIDE ReweightTotals reweightwide(ReweightChunk& c) {
  return reweightloop<WideLanes>(c);
}
#else
ReweightTotals reweightwide(ReweightChunk& c) {
  return reweightnarrow(c);
}
#endif

}  // namespace

ReweightTotals DataChunks::hotreweight(support::Console& console, RunState& s,
                                       const ModelTable& table, EquationWork& work,
                                       support::Bounded<double>& g, int32_t mode,
                                       Preconditioner* information, WeightTotals weights,
                                       int32_t first, int32_t last, int64_t blockbegin,
                                       int64_t blockend) const {
  ReweightChunk c{console,
                  s,
                  table,
                  work,
                  g,
                  mode,
                  information,
                  weights,
                  ChunkSpan{first, last, blockbegin, blockend},
                  layout_,
                  panel_.data()};
  return wide_ ? reweightwide(c) : reweightnarrow(c);
}

ReweightTotals DataChunks::reweight(support::Console& console, RunState& s, const ModelTable& table,
                                    EquationWork& work, support::Bounded<double>& g, int32_t mode,
                                    Preconditioner* information, WeightTotals weights) {
  if (!built_) build(s, table);
  const bool hot = hotweights(s, mode, information);
  if (hot) layout_.fillpanels(s.ff.base(), panel_.data());
  if (count() <= 1 || !splittable(s, information)) {
    if (hot)
      return hotreweight(console, s, table, work, g, mode, information, weights, 1, s.datadim, 0,
                         static_cast<int64_t>(layout_.blocks.size()));
    return reweightpass(console, s, table, work, g, mode, information, weights, DataRange::all(s));
  }
  const std::vector<ReweightTotals> t = weighted<ReweightTotals>(
      console, s, &g, information != nullptr,
      [&](support::Console& con, EquationWork& w, support::Bounded<double>* target, bool first,
          DataRange range) {
        const WeightTotals from = first ? weights : WeightTotals::fresh(s);
        if (!hot) return reweightpass(con, s, table, w, *target, mode, information, from, range);
        const Chunk& ch = chunks_[static_cast<std::size_t>((range.first - 1) / kChunkValues)];
        return hotreweight(con, s, table, w, *target, mode, information, from, ch.span.first,
                           ch.span.last, ch.span.blockbegin, ch.span.blockend);
      });
  return inchunkorder(t);
}

StartTotals DataChunks::start(support::Console& console, RunState& s, const ModelTable& table,
                              EquationWork& work, int32_t mode, Preconditioner& information,
                              WeightTotals weights) {
  if (!built_) build(s, table);
  if (count() <= 1 || !splittable(s, &information))
    return startpass(console, s, table, work, mode, information, weights, DataRange::all(s));
  const std::vector<StartTotals> t =
      weighted<StartTotals>(console, s, nullptr, true,
                            [&](support::Console& con, EquationWork& w, support::Bounded<double>*,
                                bool first, DataRange range) {
                              return startpass(con, s, table, w, mode, information,
                                               first ? weights : WeightTotals::fresh(s), range);
                            });
  return inchunkorder(t);
}

ReportTotals DataChunks::report(support::Console& console, RunState& s, const ModelTable& table,
                                EquationWork& work, WeightTotals weights) {
  if (!built_) build(s, table);
  if (count() <= 1 || !splittable(s, nullptr))
    return reportpass(console, s, table, work, weights, DataRange::all(s));
  const std::vector<ReportTotals> t = weighted<ReportTotals>(
      console, s, nullptr, false,
      [&](support::Console& con, EquationWork& w, support::Bounded<double>*, bool first,
          DataRange range) {
        return reportpass(con, s, table, w, first ? weights : WeightTotals::fresh(s), range);
      });
  return inchunkorder(t);
}

void dofitforcallback(support::Console& console, support::History& history, RunState& s,
                      const ModelTable& table, DataChunks& chunks) {
  if (s.subexpressions) mefitjaco(console, history, s, table, 0);
  const QTotals q = chunks.q(s, table);
  s.limitedq = q.limited;
  s.qmain = q.main;
  s.qlast = q.total();
}

}  // namespace tulm::fit
