// The passes over the data values that only evaluate (Q, the gradient with the weights in force,
// the line model along a direction), split into chunks of kChunkValues neighbouring data values
// and run on several threads. Each chunk's totals start from zero and are combined in chunk order
// afterwards, so a result does not depend on the number of threads, and a problem of one chunk
// gives the bits of the plain serial pass. Inside a chunk the values are taken in data order,
// four at a time where the hot layout (hot_layout.h) covers them.
//
// The gradient of a chunk after the first is gathered in a buffer of its thread, over the
// elements the chunk's equations name, and added to the gradient in chunk order: kept apart and
// added after all chunks, each thread over its own range of elements, or (beyond the memory for
// that) as each chunk ends, in turn. The first chunk adds straight into the gradient.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

#include "fit/hot_layout.h"
#include "fit/passes.h"
#include "support/bounded.h"

namespace tulm::support {
class Console;
class History;
}  // namespace tulm::support

namespace tulm::model {
struct RunState;
struct ModelTable;
}  // namespace tulm::model

namespace tulm::fit {

// Data values per chunk. Part of the results (it fixes the order of the sums of larger
// problems), so it never depends on the machine.
inline constexpr int32_t kChunkValues = 4096;

// The data values first..last of a chunk and its runs blockbegin..blockend-1 in the hot layout.
struct ChunkSpan {
  int32_t first = 0, last = 0;
  int64_t blockbegin = 0, blockend = 0;
};

// Hands out the chunks 0..n-1 of a pass to its threads: each thread first its own run of
// neighbouring chunks, in order (its reads then go on from one chunk into the next), then what
// is left of the other threads' runs, so that a thread held up by the machine delays the pass
// little. Which thread takes a chunk never changes a result.
class ChunkQueue {
 public:
  // Before the parallel region: n chunks for up to `threads` threads.
  void reset(int32_t n, int32_t threads);
  // In the region, on thread `tid`: f(chunk) for each chunk it takes.
  template <typename F>
  void run(int32_t tid, F&& f) {
    for (int32_t k = 0; k < runs_; ++k) {
      Run& r = slots_[static_cast<std::size_t>((tid + k) % runs_)];
      for (int32_t c = r.next.fetch_add(1, std::memory_order_relaxed); c < r.end;
           c = r.next.fetch_add(1, std::memory_order_relaxed))
        f(c);
    }
  }

 private:
  struct alignas(64) Run {  // one cache line each: the threads take chunks side by side
    std::atomic<int32_t> next{0};
    int32_t end = 0;
  };
  std::unique_ptr<Run[]> slots_;
  int32_t capacity_ = 0, runs_ = 0;
};

class DataChunks {
 public:
  // The chunks of data values 1..datadim, the hot layout of each and the factor elements whose
  // gradient each may touch; after the model build, once.
  void build(const model::RunState& s, const model::ModelTable& table);
  bool built() const { return built_; }

  // Threads the passes may use (at least 1).
  void setthreads(int32_t threads) { threads_ = threads < 1 ? 1 : threads; }
  int32_t threads() const { return threads_; }
  // Whether the passes take the kernels compiled for AVX2 (by default where the processor has
  // them, widelanes()); both give the same bits. Asking for them elsewhere keeps the others.
  void usewide(bool wide) { wide_ = wide && widelanes(); }
  bool wide() const { return wide_; }
  // Whether the shared pooled runs read their second factors from panels (HotPanel; by default
  // they do, within a limit of memory); both give the same bits.
  void usepanels(bool panels);
  // Whether the passes that add to the gradient (and the information) on several threads keep
  // each chunk's values apart, so that a thread takes a run of neighbouring chunks (by default
  // they do, within a limit of memory), or hand the chunks out one at a time and add each in
  // turn; both give the same bits.
  void usekept(bool kept) { keep_ = kept; }

  int32_t count() const { return static_cast<int32_t>(chunks_.size()); }
  const HotLayout& layout() const { return layout_; }
  // Data values the hot layout covers.
  int64_t hotvalues() const { return static_cast<int64_t>(layout_.blocks.size()) * kLanes; }
  // Memory held: layout, element lists and gradient buffers.
  int64_t bytes() const;

  // The passes over all data values, each chunk's totals (as the range passes of passes.h give
  // them) combined in chunk order. Each pass builds the chunks first when they are not built yet.

  // Q with the weights in force (no reweighting); residuals go to resi. SE values must be current.
  QTotals q(model::RunState& s, const model::ModelTable& table);
  // Q and the gradient contributions (weight x residual x row, or the linear form) added to g;
  // residuals go to resi.
  GradientTotals gradient(model::RunState& s, const model::ModelTable& table,
                          support::Bounded<double>& g);
  // The line model along v, from the residuals in resi.
  LineModel line(model::RunState& s, const model::ModelTable& table,
                 const support::Bounded<double>& v);
  // The gradient with new weights (reweightpass of passes.h, error-model mode `mode`) with the
  // preconditioner's information when given, `weights` where the error models' figures start.
  // The chunks after the first start their figures afresh and are combined in chunk order. A
  // pass that may not be split (splittable) runs as one range through `work`.
  ReweightTotals reweight(support::Console& console, model::RunState& s,
                          const model::ModelTable& table, EquationWork& work,
                          support::Bounded<double>& g, int32_t mode, Preconditioner* information,
                          WeightTotals weights);
  // The first weights of a task (startpass) and the task report's pass (reportpass) in the same
  // way.
  StartTotals start(support::Console& console, model::RunState& s, const model::ModelTable& table,
                    EquationWork& work, int32_t mode, Preconditioner& information,
                    WeightTotals weights);
  ReportTotals report(support::Console& console, model::RunState& s, const model::ModelTable& table,
                      EquationWork& work, WeightTotals weights);
  // Whether the passes through the error models may run in chunks: a model without SE elements, no
  // matrix preconditioner to gather (its pairs would need a matrix per thread), and no data value
  // whose error model steers the fit (pulling, target, unimodality and anti-dip equations keep
  // state across values and may write to the log). Depends on the model and the settings only.
  bool splittable(const model::RunState& s, const Preconditioner* information) const;
  // Whether the pass with new weights may take the runs of the hot layout four values at a time:
  // no SE elements, no detection limits taken as absolute values, no undersampling, new weights
  // (mode 1 or 2), no matrix preconditioner. (Its runs of pairs whose values all have a plain
  // error model then go so, every other value as reweightpass takes it, with the same bits.)
  bool hotweights(const model::RunState& s, int32_t mode, const Preconditioner* information) const;

 private:
  struct Chunk {
    ChunkSpan span;                        // its data values and runs
    int64_t touchbegin = 0, touchend = 0;  // its elements in touched_, as ranges
  };
  int32_t usable() const;
  // f(chunk) for every chunk on `nthreads` threads, each taking its own run of neighbouring
  // chunks first (queue_).
  template <typename F>
  void eachchunk(int32_t nthreads, F&& f);
  // reweightpass over data values first..last, whose runs are blockbegin..blockend-1 of the
  // layout: the runs of distinct pairs whose four values are present main values of the plain
  // error models (plainweighted) four at a time, every other value as reweightpass takes it.
  ReweightTotals hotreweight(support::Console& console, model::RunState& s,
                             const model::ModelTable& table, EquationWork& work,
                             support::Bounded<double>& g, int32_t mode, Preconditioner* information,
                             WeightTotals weights, int32_t first, int32_t last, int64_t blockbegin,
                             int64_t blockend) const;

  std::vector<Chunk> chunks_;
  HotLayout layout_;
  std::vector<int32_t> touched_;  // per chunk: ranges [first, last) of the elements it names
  std::vector<std::vector<double>> buffers_;  // per thread, 0..numff2, zero between chunks
  std::vector<double> panel_, vpanel_;        // the layout's panels of the factors and of v
  int64_t panellimit_ = 0;
  // The passes through the error models run range(console, workspace, gradient or null, whether
  // it is the first chunk, range) for each chunk on the threads, the gradients and the
  // information of the later chunks gathered in buffers and added in chunk order; the chunks'
  // totals come back in chunk order.
  template <typename Totals, typename Range>
  std::vector<Totals> weighted(support::Console& console, model::RunState& s,
                               support::Bounded<double>* g, bool gathers, Range range);
  // Per thread: gradient and information buffers (zero between chunks), a workspace, and a
  // console that keeps what a chunk would have written.
  struct Weighting {
    support::Bounded<double> gradient;
    std::vector<double> information;
    EquationWork work;
    std::ostringstream screen, log;
    std::istringstream keyboard;
    std::unique_ptr<support::Console> console;
  };
  std::vector<std::unique_ptr<Weighting>> weighting_;
  std::vector<char> failed_;
  // The arrays (gradient, information) of the chunks after the first, kept apart for adding in
  // chunk order: chunk c's elements range after range from keptoffset_[c] on, array a of every
  // chunk a times the kept values of one array further on. The elements are cut for the adding
  // into one range [keptsplits_[t], keptsplits_[t + 1]) per thread, of about equal additions.
  // keeps: whether a pass on `threads` threads keeps `arrays` arrays so (it allocates kept_).
  bool keeps(int32_t threads, int32_t arrays);
  void splitkept(int32_t threads);
  // Copies chunk c's elements of buffer into its part of array `array`, leaving them zero.
  void keepchunk(int32_t c, double* buffer, int32_t array);
  void clearchunk(int32_t c, double* buffer) const;  // chunk c's elements of buffer to zero
  // Adds to g, for its elements first..last-1, array `array` of every chunk after the first in
  // chunk order, but for the chunks marked in skip (when given).
  void addkept(double* g, int32_t first, int32_t last, int32_t array, const char* skip) const;
  std::vector<double> kept_;
  std::vector<int64_t> keptoffset_;
  std::vector<int32_t> keptsplits_;
  int32_t keptthreads_ = 0;
  bool keep_ = true;
  ChunkQueue queue_;
  std::vector<QTotals> qtotals_;  // per chunk
  std::vector<GradientTotals> gtotals_;
  std::vector<LineModel> ltotals_;
  int32_t threads_ = 1;
  bool wide_ = widelanes();
  bool built_ = false;
};

// dofitforcallback through the chunked Q pass: SE values, then qmain, the limited Q and qlast
// (the total) with the weights in force.
void dofitforcallback(support::Console& console, support::History& history, model::RunState& s,
                      const model::ModelTable& table, DataChunks& chunks);

}  // namespace tulm::fit
