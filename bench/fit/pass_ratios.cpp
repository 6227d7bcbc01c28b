/*
 * Times the chunked passes of the fit against plain dense loops and prints the ratios as a table.
 * Each row of a table of passes pairs two callables that run on the same cached problem, and a
 * shared volatile sum takes their results so that the work counts as used. For each layout the
 * chunks are built first, then the one-thread comparison runs in processor time and the scaling
 * runs in wall-clock time. A second, shorter table follows when the wide kernels are in use, with
 * those kernels switched off.
 */
#include "pass_ratios.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "bilinear_problem.h"
#include "dense_loops.h"
#include "fit/chunked_passes.h"
#include "fit/error_models.h"
#include "fit/fitted_values.h"
#include "fit/jacobian_products.h"
#include "fit/passes.h"
#include "fit/preconditioning.h"

namespace tulm::bench {
namespace {

// Odd, so the median is a true middle value: 7 / 2 = 3 leaves three sorted timings on either side.
constexpr int kRounds = 7;  // the two sides take turns; the median counts
constexpr int kRepeats = 10;

// Processor time of the whole process, summed over its threads. It leaves out time spent waiting,
// which suits the one-thread comparison, but it would hide any gain from more threads.
double cputime() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Seconds on a clock that does not jump when the system time is set. Its origin is arbitrary, so
// only differences mean anything.
double walltime() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Works on its own copy, so the caller's timings keep their order. The vector must not be empty;
// an even count would give the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Being volatile, it forces a real read and write for each result, so the compiler can't drop a
// timed pass as unused.
volatile double sink = 0.0;

// The gradient pass with new weights as the fit runs it, in chunks.
[[gnu::noinline]] double reweight(BilinearProblem& b, fit::DataChunks& c) {
  // Both totals go into the returned sum, so neither counts as an unused result.
  model::RunState& s = b.s;
  const fit::ReweightTotals t =
      c.reweight(b.console, s, b.table, b.work, s.gradnew, 2, nullptr, fit::WeightTotals::fresh(s));
  return t.q.q + t.weights.cumulsum;
}

// The same with the diagonal information of the default preconditioner, as a restart runs it.
[[gnu::noinline]] double reweightinformation(BilinearProblem& b, fit::DataChunks& c) {
  model::RunState& s = b.s;
  // Static, so constructing the matrix object is not part of each timed call; both layouts share
  // it. The preconditioner around it is built anew on each call and is part of the measured time.
  static fit::PackedMatrix precm;
  fit::Preconditioner pre(b.console, s, precm);
  const fit::ReweightTotals t =
      c.reweight(b.console, s, b.table, b.work, s.gradnew, 2, &pre, fit::WeightTotals::fresh(s));
  return t.q.q + t.weights.cumulsum;
}

// Both callables return a number made from their results, which the timing loops add to the sink.
// The std::function call is paid once per pass on either side, not per data value.
struct Pass {
  const char* name;
  std::function<double(BilinearProblem&, fit::DataChunks&)> ours;
  std::function<double(BilinearProblem&)> dense;
  bool threaded;  // runs in chunks on several threads
};

// Builds each layout on first use and keeps it until the program ends. Later calls return the same
// object, so whatever the passes leave in its state carries over to the next pass and to the
// second table.
BilinearProblem& problem(bool pooled) {
  static std::unique_ptr<BilinearProblem> p[2];
  std::unique_ptr<BilinearProblem>& slot = p[pooled ? 1 : 0];
  if (!slot) slot = std::make_unique<BilinearProblem>(pooled);
  return *slot;
}

}  // namespace

void passratios() {
  // The order matters: the SSE2 table at the end picks its passes by index, the first three
  // entries.
  const Pass passes[] = {
      {"Q (residuals and Q)",
       [](BilinearProblem& b, fit::DataChunks& c) { return c.q(b.s, b.table).total(); }, denseq,
       true},
      {"gradient with the weights in force",
       [](BilinearProblem& b, fit::DataChunks& c) {
         return c.gradient(b.s, b.table, b.s.gradnew).q;
       },
       densegradient, true},
      {"line model along a direction",
       [](BilinearProblem& b, fit::DataChunks& c) {
         const fit::LineModel l = c.line(b.s, b.table, b.s.ffstep);
         return l.a + l.b;
       },
       denseline, true},
      {"gradient with new weights",
       [](BilinearProblem& b, fit::DataChunks& c) { return reweight(b, c); }, densereweight<false>,
       true},
      {"gradient with new weights, information",
       [](BilinearProblem& b, fit::DataChunks& c) { return reweightinformation(b, c); },
       densereweight<true>, true},
  };
  std::printf(
      "\n== Passes over %d data values (bilinear, rank %d) against a plain loop doing the same"
      " arithmetic on dense arrays; kernels for %s\n",
      kI * kJ, kP, fit::widelanes() ? "AVX2 (this processor has it)" : "SSE2");
  std::printf("  %-9s %-40s %10s %10s %7s %9s %9s\n", "layout", "pass", "ours us", "dense us",
              "ratio", "2 thr. x", "4 thr. x");
  for (const bool pooled : {true, false}) {
    BilinearProblem& b = problem(pooled);
    fit::DataChunks chunks;
    chunks.build(b.s, b.table);
    for (const Pass& pass : passes) {
      // One thread, processor time, the two sides taking turns.
      std::vector<double> ours, dense;
      // Needed for each pass, because the scaling loop of the pass before leaves the chunks set to
      // 4 threads.
      chunks.setthreads(1);
      for (int round = 0; round < kRounds; ++round) {
        double t0 = cputime();
        for (int k = 0; k < kRepeats; ++k) sink = sink + pass.ours(b, chunks);
        ours.push_back((cputime() - t0) / kRepeats);
        t0 = cputime();
        for (int k = 0; k < kRepeats; ++k) sink = sink + pass.dense(b);
        dense.push_back((cputime() - t0) / kRepeats);
      }
      // Wall-clock speed-up on more threads against one.
      double speed[2] = {0.0, 0.0};
      if (pass.threaded) {
        const int counts[3] = {1, 2, 4};
        std::vector<double> wall[3];
        // The thread counts alternate inside each round, so a slow drift of the machine falls on
        // all three alike instead of on one of them.
        for (int round = 0; round < kRounds; ++round)
          for (int t = 0; t < 3; ++t) {
            chunks.setthreads(counts[t]);
            const double t0 = walltime();
            for (int k = 0; k < kRepeats; ++k) sink = sink + pass.ours(b, chunks);
            wall[t].push_back((walltime() - t0) / kRepeats);
          }
        // One-thread time over many-thread time, so larger is better: medians of 800 us on one
        // thread and 500 us on two print as 1.60.
        speed[0] = median(wall[0]) / median(wall[1]);
        speed[1] = median(wall[0]) / median(wall[2]);
      }
      const double o = median(ours), d = median(dense);
      char s2[16] = "-", s4[16] = "-";
      if (pass.threaded) {
        std::snprintf(s2, sizeof s2, "%.2f", speed[0]);
        std::snprintf(s4, sizeof s4, "%.2f", speed[1]);
      }
      // Seconds become microseconds here. Medians of 0.00028 s and 0.00020 s print as 280.0, 200.0
      // and 1.40, and the row gets the mark because 1.40 exceeds 1.3.
      std::printf("  %-9s %-40s %10.1f %10.1f %7.2f %9s %9s%s\n", pooled ? "pooled" : "unpooled",
                  pass.name, o * 1e6, d * 1e6, o / d, s2, s4,
                  pass.threaded && o / d > 1.3 ? "  (above 1.3)" : "");
      std::fflush(stdout);
    }
  }
  std::printf(
      "  (one thread: processor time; speed-ups: wall-clock time of the same pass on 1 thread"
      " over 2 and 4; the medians of %d rounds of %d passes; target: each chunked pass within"
      " 1.3 x its plain loop)\n",
      kRounds, kRepeats);
  // Without the wide kernels the table above already ran on SSE2, and a second one would only
  // repeat it.
  if (!fit::widelanes()) return;
  // The same passes with the kernels every x86-64 processor runs, as a processor without AVX2
  // would run them.
  std::printf("  The evaluating passes with the kernels for SSE2, one thread:\n");
  for (const bool pooled : {true, false}) {
    BilinearProblem& b = problem(pooled);
    fit::DataChunks chunks;
    chunks.build(b.s, b.table);
    chunks.setthreads(1);
    chunks.usewide(false);
    // Q, the gradient with the weights in force and the line model; the two reweighting passes are
    // left out. The dense side does not receive the chunks, so the kernel switch is not passed to
    // it.
    for (int k = 0; k < 3; ++k) {
      const Pass& pass = passes[k];
      std::vector<double> ours, dense;
      for (int round = 0; round < kRounds; ++round) {
        double t0 = cputime();
        for (int r = 0; r < kRepeats; ++r) sink = sink + pass.ours(b, chunks);
        ours.push_back((cputime() - t0) / kRepeats);
        t0 = cputime();
        for (int r = 0; r < kRepeats; ++r) sink = sink + pass.dense(b);
        dense.push_back((cputime() - t0) / kRepeats);
      }
      const double o = median(ours), d = median(dense);
      std::printf("  %-9s %-40s %10.1f %10.1f %7.2f%s\n", pooled ? "pooled" : "unpooled", pass.name,
                  o * 1e6, d * 1e6, o / d, o / d > 1.3 ? "  (above 1.3)" : "");
      std::fflush(stdout);
    }
  }
}

}  // namespace tulm::bench
