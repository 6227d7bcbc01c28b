// One full pass over the data values of each hot operation of the fit, on the bilinear benchmark
// problem in both layouts, beside a plain loop that does the same arithmetic on dense arrays.
// After the runs each pass prints its time relative to its plain loop.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bilinear_problem.h"
#include "dense_loops.h"
#include "fit/error_models.h"
#include "fit/passes.h"

namespace tulm::bench {
namespace {

// Builds the problem of a layout at its first use and keeps it for the whole run, so every
// benchmark on that layout shares one object, including the residuals and gradients that earlier
// passes left in it.
BilinearProblem& problem(bool pooled) {
  static std::unique_ptr<BilinearProblem> p[2];
  std::unique_ptr<BilinearProblem>& slot = p[pooled ? 1 : 0];
  if (!slot) slot = std::make_unique<BilinearProblem>(pooled);
  return *slot;
}

// ---- The passes of the fit, one full pass over the data values each ----
// The project's own pass functions, called out of line here, so that an instruction-count
// profile (see --passes-once) shows each pass apart.

[[gnu::noinline]] double passQ(BilinearProblem& b) {
  return fit::qpass(b.s, b.table, b.work, fit::DataRange::all(b.s)).total();
}

[[gnu::noinline]] double passGradient(BilinearProblem& b) {
  return fit::gradientpass(b.s, b.table, b.work, b.s.gradnew, fit::DataRange::all(b.s)).q;
}

[[gnu::noinline]] double passLine(BilinearProblem& b) {
  const fit::LineModel line =
      fit::linepass(b.s, b.table, b.work, b.s.ffstep, fit::DataRange::all(b.s));
  return line.a + line.b;
}

[[gnu::noinline]] double passReweight(BilinearProblem& b) {
  model::RunState& s = b.s;
  const fit::ReweightTotals t =
      fit::reweightpass(b.console, s, b.table, b.work, s.gradnew, 2, nullptr,
                        fit::WeightTotals::fresh(s), fit::DataRange::all(s));
  return t.q.q + t.weights.cumulsum;
}

// ---- Benchmarks ----

template <double (*pass)(BilinearProblem&)>
void BM_pass(benchmark::State& state) {
  BilinearProblem& b = problem(state.range(0) != 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pass(b));
    benchmark::DoNotOptimize(b.s.gradnew.data());
    benchmark::DoNotOptimize(b.resi.data());
    benchmark::DoNotOptimize(b.ga.data());
    benchmark::DoNotOptimize(b.gb.data());
  }
}

void BM_q(benchmark::State& state) {
  BM_pass<passQ>(state);
}
void BM_gradient(benchmark::State& state) {
  BM_pass<passGradient>(state);
}
void BM_line(benchmark::State& state) {
  BM_pass<passLine>(state);
}
void BM_reweight(benchmark::State& state) {
  BM_pass<passReweight>(state);
}
void BM_plain_q(benchmark::State& state) {
  BM_pass<denseq>(state);
}
void BM_plain_gradient(benchmark::State& state) {
  BM_pass<densegradient>(state);
}
void BM_plain_line(benchmark::State& state) {
  BM_pass<denseline>(state);
}
void BM_plain_reweight(benchmark::State& state) {
  BM_pass<densereweight<false>>(state);
}

// One pass of each, for an instruction-count profile.
void passesOnce(bool pooled) {
  BilinearProblem& b = problem(pooled);
  double sink = passQ(b);
  sink += passGradient(b);
  sink += passLine(b);
  sink += passReweight(b);
  sink += denseq(b);
  sink += densegradient(b);
  sink += denseline(b);
  sink += densereweight<false>(b);
  std::printf("%s layout, one pass of each operation done (%g)\n", pooled ? "pooled" : "unpooled",
              sink);
}

void layouts(benchmark::internal::Benchmark* bm) {
  // The argument name becomes part of the run name, giving "pooled:1" or "pooled:0", which main
  // looks up. The repetitions are what produce the median that RatioReporter stores.
  bm->ArgName("pooled")
      ->Arg(1)
      ->Arg(0)
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
}

BENCHMARK(BM_q)->Apply(layouts);
BENCHMARK(BM_plain_q)->Apply(layouts);
BENCHMARK(BM_gradient)->Apply(layouts);
BENCHMARK(BM_plain_gradient)->Apply(layouts);
BENCHMARK(BM_line)->Apply(layouts);
BENCHMARK(BM_plain_line)->Apply(layouts);
BENCHMARK(BM_reweight)->Apply(layouts);
BENCHMARK(BM_plain_reweight)->Apply(layouts);

// Remembers the time per iteration of every run to print the ratios afterwards.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keys are made of function name and arguments alone, e.g. "BM_mefit/pooled:1", without the
  // repetition count or the aggregate suffix of the printed name.
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of the repetitions, in processor time: the machine may be shared.
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
          run.error_message.empty())
        times_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace tulm::bench

int main(int argc, char** argv) {
  using tulm::bench::BilinearProblem;
  // --passes-once=pooled or --passes-once=unpooled: one pass of each operation and of each plain
  // loop on that layout, nothing timed, for an instruction-count profile, e.g.
  //   valgrind --tool=callgrind tulm_bench --passes-once=pooled
  //   callgrind_annotate --inclusive=yes callgrind.out.<pid> | grep -E 'pass|plain'
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg.rfind("--passes-once=", 0) == 0) {
      tulm::bench::passesOnce(arg.substr(14) == "pooled");
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tulm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf(
      "\nEach pass over %d data values relative to its plain loop (target: pooled <= 2, "
      "unpooled <= 3):\n",
      BilinearProblem::kRows * BilinearProblem::kCols);
  const char* passes[] = {"q", "gradient", "line", "reweight"};
  const char* labels[] = {"qpass: Q with the weights in force", "gradientpass: Q and gradient",
                          "linepass: the line model", "reweightpass: new weights and gradient"};
  bool ok = true;
  for (int layout : {1, 0}) {
    for (int k = 0; k < 4; ++k) {
      const std::string suffix = std::string("/pooled:") + (layout ? "1" : "0");
      const auto ours = reporter.times().find(std::string("BM_") + passes[k] + suffix);
      const auto plain = reporter.times().find(std::string("BM_plain_") + passes[k] + suffix);
      if (ours == reporter.times().end() || plain == reporter.times().end()) continue;
      const double ratio = ours->second / plain->second;
      const double target = layout ? 2.0 : 3.0;
      if (ratio > target) ok = false;
      std::printf("  %-8s %-44s %6.2f%s\n", layout ? "pooled" : "unpooled", labels[k], ratio,
                  ratio > target ? "  (above target)" : "");
    }
  }
  for (bool pooled : {true, false}) {
    const BilinearProblem& p = tulm::bench::problem(pooled);
    std::printf("Model table and work arrays, %s layout: %.1f MiB (limit 64 MiB)%s\n",
                pooled ? "pooled" : "unpooled", static_cast<double>(p.footprint) / 1048576.0,
                p.footprint >= 64u * 1048576u ? "  (above limit)" : "");
    if (p.footprint >= 64u * 1048576u) ok = false;
  }
  benchmark::Shutdown();
  std::printf("%s\n", ok ? "All passes within their targets." : "Some pass is above its target.");
  return 0;
}
