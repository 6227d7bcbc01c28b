// The chunked passes over the data values and the hot layout against the range passes of
// passes.h (value after value through the model table) on generated problems:
// bilinear and trilinear models, pooled and unpooled, with terms the hot layout leaves to the
// ordinary path, excluded and absent values, linear-Q values, auxiliary equations and a limited
// Q. A problem of one chunk gives the bits of the range pass over all values; a larger one
// gives, on any number of threads, the bits of the range passes over the chunks combined in chunk
// order.
#include "fit/chunked_passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fit/error_models.h"
#include "fit/fitted_values.h"
#include "fit/jacobian_products.h"
#include "fit/passes.h"
#include "fit/preconditioning.h"
#include "fit_fixture.h"

namespace tulm::fit {
namespace {

using testing::FitModel;

// A small portable generator, so that the problems are the same everywhere.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  int32_t below(int32_t n) { return static_cast<int32_t>(next() % static_cast<uint64_t>(n)); }
};

// PairsByRow: plain pairs whose second factor matrix holds a factor per row, B(t, j), so that
// neighbouring values name neighbouring elements of B.
// PooledStaggered: pooled pairs whose four values of a run name their second factors at
// decreasing first indices, each run three elements on from the one before, so that neighbouring
// runs of a row name elements at different terms.
enum class Shape {
  PooledPairs,
  PooledStaggered,
  Pairs,
  PairsByRow,
  PooledTriples,
  Triples,
  Mixed,
  Scattered,
};

struct Problem {
  std::string name;
  Shape shape;
  int32_t i, j, k, p;  // index ranges of the factors (k = 1 for bilinear shapes) and the rank
  int32_t aux;         // auxiliary equations after the main values (a copy of the first ones)
};

int32_t mainvalues(const Problem& pr) {
  return pr.i * pr.j * pr.k;
}

// The records of the problem's equations; factor A is 1.., B and C follow.
std::vector<int32_t> records(const Problem& pr, Rng& rng) {
  std::vector<int32_t> w;
  const int32_t b0 = pr.i * pr.p, c0 = b0 + pr.j * pr.p;
  const int32_t n = mainvalues(pr);
  for (int32_t v = 0; v < n + pr.aux; ++v) {
    const int32_t m = v % n;
    const int32_t ii = m / (pr.j * pr.k), jj = m / pr.k % pr.j, kk = m % pr.k;
    const int32_t a = ii * pr.p + 1, b = b0 + jj * pr.p + 1, c = c0 + kk * pr.p + 1;
    w.push_back(1);
    w.push_back(v + 1);
    Shape shape = pr.shape;
    // Mixed: mostly unpooled pairs, with now and then a record that the ordinary path takes.
    int32_t odd = shape == Shape::Mixed ? rng.below(20) : -1;
    if (odd >= 5) odd = -1;
    if (shape == Shape::Mixed) shape = Shape::Pairs;
    if (odd >= 0) {
      switch (odd) {
        case 0:  // a constant first factor
          w.insert(w.end(), {2, 2, 2, -1, a, a + 1, b + 1});
          break;
        case 1:  // a subtracted term
          w.insert(w.end(), {2, 2, -2, a, b, a + 1, b + 1});
          break;
        case 2:  // a term of one and one of four factors
          w.insert(w.end(), {2, 1, 4, a, a, b, a + 1, b + 1});
          break;
        case 3:  // a multiterm of pairs with a constant first factor
          w.insert(w.end(), {1, 100 * pr.p + 52, -pr.p - 1, b});
          break;
        default:  // a multiterm of pairs followed by a plain term
          w.insert(w.end(), {2, 100 * pr.p + 52, 2, a, b, a, a});
          break;
      }
      continue;
    }
    switch (shape) {
      case Shape::PooledPairs:
        w.insert(w.end(), {1, 100 * pr.p + 52, a, b});
        break;
      case Shape::PooledStaggered:
        w.insert(w.end(), {1, 100 * pr.p + 52, a, b0 + 1 + 3 * (jj / 4) + 3 - jj % 4});
        break;
      case Shape::PooledTriples:
        w.insert(w.end(), {1, 100 * pr.p + 53, a, b, c});
        break;
      case Shape::Pairs:
        w.push_back(pr.p);
        for (int32_t t = 0; t < pr.p; ++t) w.push_back(2);
        for (int32_t t = 0; t < pr.p; ++t) w.insert(w.end(), {a + t, b + t});
        break;
      case Shape::PairsByRow:
        w.push_back(pr.p);
        for (int32_t t = 0; t < pr.p; ++t) w.push_back(2);
        for (int32_t t = 0; t < pr.p; ++t) w.insert(w.end(), {a + t, b0 + t * pr.j + jj + 1});
        break;
      case Shape::Triples:
        w.push_back(pr.p);
        for (int32_t t = 0; t < pr.p; ++t) w.push_back(3);
        for (int32_t t = 0; t < pr.p; ++t) w.insert(w.end(), {a + t, b + t, c + t});
        break;
      case Shape::Scattered:  // the first elements of the rows only: no two named side by side
        w.insert(w.end(), {1, 2, a, b});
        break;
      case Shape::Mixed:
        break;
    }
  }
  return w;
}

std::unique_ptr<FitModel> makeproblem(const Problem& pr, uint64_t seed) {
  Rng rng{seed};
  const int32_t nmain = mainvalues(pr);
  const int32_t numffr = (pr.i + pr.j + pr.k) * pr.p;
  auto m = std::make_unique<FitModel>(nmain, pr.aux, pr.p + 1, numffr, numffr + 1, numffr);
  model::RunState& s = m->s;
  m->build(records(pr, rng));
  for (int32_t f = -s.numfc; f <= s.numffr; ++f) {
    const int32_t u = rng.below(10);
    s.ff[f] = u == 0 ? 0.0 : rng.uniform() * 2.0 - 0.5;
  }
  s.ff[0] = 0.0;
  for (int32_t i = 1; i <= s.datadim; ++i) {
    s.aa[i] = static_cast<float>(rng.uniform() * 3.0 - 0.5);
    s.ee[i] = rng.below(13) == 0 ? 0.0 : 0.5 + rng.uniform();
    s.aastddev[i] = static_cast<float>(0.1 + rng.uniform());
    if (rng.below(17) == 0) s.errormodels[i] = static_cast<int32_t>(ErrorModel::LinearQ);
    if (i <= s.data1dim && rng.below(19) == 0) s.stddevu[i] = -999.0f;
    s.resi[i] = 0.0;
  }
  s.lastqlimit = s.datadim * 2 / 3;
  return m;
}

// ---- The range passes of passes.h, value after value ----

struct Reference {
  QTotals q;
  GradientTotals g;
  LineModel line;
  std::vector<double> gradient;  // 0..numff2
  std::vector<double> resi;
};

// The range passes over data values first..last, or chunk by chunk with the chunks' totals
// combined in chunk order.
Reference ordinary(FitModel& m, const support::Bounded<double>& dir, bool bychunks) {
  model::RunState& s = m.s;
  EquationWork work;
  work.allocate(m.console, s);
  Reference r;
  support::Bounded<double> g(0, s.numff2, 0.0);
  const int32_t step = bychunks ? kChunkValues : s.datadim;
  for (int32_t first = 1; first <= s.datadim; first += step) {
    const DataRange range{first, std::min(first + step, s.datadim + 1)};
    r.q.combine(qpass(s, m.table, work, range));
    // A chunk's gradient from zero, added to the others' in chunk order.
    support::Bounded<double> part(0, s.numff2, 0.0);
    r.g.combine(gradientpass(s, m.table, work, part, range));
    for (int32_t f = 1; f <= s.numff2; ++f)
      if (part[f] != 0.0) g[f] = first == 1 ? part[f] : g[f] + part[f];
    r.line.combine(linepass(s, m.table, work, dir, range));
  }
  for (int32_t f = 0; f <= s.numff2; ++f) r.gradient.push_back(g[f]);
  for (int32_t i = 1; i <= s.datadim; ++i) r.resi.push_back(s.resi[i]);
  return r;
}

uint64_t bits(double x) {
  return std::bit_cast<uint64_t>(x);
}

void expectsame(const Reference& want, FitModel& m, DataChunks& chunks,
                const support::Bounded<double>& dir) {
  model::RunState& s = m.s;
  s.resi.fill(0.0);
  const QTotals q = chunks.q(s, m.table);
  EXPECT_EQ(bits(q.main), bits(want.q.main));
  EXPECT_EQ(bits(q.aux), bits(want.q.aux));
  EXPECT_EQ(bits(q.limited), bits(want.q.limited));
  int32_t wrong = 0;
  for (int32_t i = 1; i <= s.datadim; ++i)
    if (bits(s.resi[i]) != bits(want.resi[static_cast<std::size_t>(i - 1)])) ++wrong;
  EXPECT_EQ(wrong, 0) << "residuals differ";
  support::Bounded<double> g(0, s.numff2, 0.0);
  const GradientTotals gq = chunks.gradient(s, m.table, g);
  EXPECT_EQ(bits(gq.q), bits(want.g.q));
  EXPECT_EQ(bits(gq.limited), bits(want.g.limited));
  wrong = 0;
  for (int32_t f = 1; f <= s.numff2; ++f)
    if (bits(g[f]) != bits(want.gradient[static_cast<std::size_t>(f)])) ++wrong;
  EXPECT_EQ(wrong, 0) << "gradient entries differ";
  const LineModel line = chunks.line(s, m.table, dir);
  EXPECT_EQ(bits(line.a), bits(want.line.a));
  EXPECT_EQ(bits(line.b), bits(want.line.b));
}

support::Bounded<double> direction(const model::RunState& s, uint64_t seed) {
  Rng rng{seed};
  support::Bounded<double> v(0, s.numff2, 0.0);
  for (int32_t f = 1; f <= s.numff2; ++f) v[f] = rng.uniform() - 0.5;
  return v;
}

struct Expect {
  Problem pr;
  bool allhot;  // the hot layout covers every data value
};

const Expect kOneChunk[] = {
    {{"pooled pairs", Shape::PooledPairs, 30, 12, 1, 5, 0}, true},
    {{"pairs", Shape::Pairs, 30, 12, 1, 5, 0}, true},
    {{"pairs, B by rows", Shape::PairsByRow, 30, 12, 1, 5, 0}, true},
    {{"pooled triples", Shape::PooledTriples, 6, 5, 4, 3, 0}, true},
    {{"triples", Shape::Triples, 6, 5, 4, 3, 0}, true},
    {{"mixed, with auxiliary equations", Shape::Mixed, 25, 9, 1, 4, 37}, false},
    // Rows of one column: the four values of a run share the elements of B at the same terms but
    // name neighbouring rows of A.
    {{"pooled pairs, one column", Shape::PooledPairs, 41, 1, 1, 3, 0}, true},
    {{"pairs, one column", Shape::Pairs, 41, 1, 1, 3, 0}, true},
    // One row: a single column of A against many of B, so that A is shared by the four values,
    // and B of multiplicity 1 where no element is shared.
    {{"pooled pairs of one term", Shape::PooledPairs, 2, 30, 1, 1, 0}, true},
    // Ranks that fill the four-wide vectors of terms, and one that leaves three terms over; 10
    // columns put the runs of a row at a new phase in every row.
    {{"pooled pairs, rank 8", Shape::PooledPairs, 30, 12, 1, 8, 0}, true},
    {{"pooled pairs, rank 11, 10 columns", Shape::PooledPairs, 20, 10, 1, 11, 0}, true},
    {{"pairs, B by rows, rank 8", Shape::PairsByRow, 30, 12, 1, 8, 0}, true},
    {{"mixed, rank 8", Shape::Mixed, 25, 12, 1, 8, 21}, false},
    {{"pooled pairs, second factors staggered", Shape::PooledStaggered, 6, 24, 1, 8, 0}, true},
};

// The ways the chunked passes may evaluate the runs of the hot layout, each of which gives the
// same bits: the kernels for every x86-64 processor or those for AVX2 (where this one has it),
// with and without the panels of the shared pooled runs.
struct Lanes {
  bool wide, panels;
};
const Lanes kLanesAll[] = {{false, true}, {false, false}, {true, true}, {true, false}};

// The chunks of a problem on `threads` threads with the kernels and panels of `lanes`.
void setup(DataChunks& chunks, FitModel& m, int32_t threads, const Lanes& lanes) {
  chunks.build(m.s, m.table);
  chunks.setthreads(threads);
  chunks.usewide(lanes.wide);
  chunks.usepanels(lanes.panels);
}

TEST(ChunkedPasses, OneChunkGivesTheOrdinaryPathsBitsOnAnyNumberOfThreads) {
  for (const Expect& e : kOneChunk) {
    SCOPED_TRACE(e.pr.name);
    std::unique_ptr<FitModel> m = makeproblem(e.pr, 17);
    const support::Bounded<double> dir = direction(m->s, 5);
    ASSERT_LE(m->s.datadim, kChunkValues);
    const Reference want = ordinary(*m, dir, false);
    for (int32_t threads : {1, 2, 4})
      for (const Lanes& lanes : kLanesAll) {
        SCOPED_TRACE(::testing::Message()
                     << threads << " threads, wide " << lanes.wide << ", panels " << lanes.panels);
        DataChunks chunks;
        setup(chunks, *m, threads, lanes);
        EXPECT_EQ(chunks.count(), 1);
        if (e.allhot) {
          EXPECT_EQ(chunks.hotvalues(), m->s.datadim / kLanes * kLanes);
        } else {
          EXPECT_GT(chunks.hotvalues(), 0);
          EXPECT_LT(chunks.hotvalues(), m->s.datadim - kLanes);
        }
        expectsame(want, *m, chunks, dir);
      }
  }
}

TEST(ChunkedPasses, ManyChunksGiveTheSameBitsOnAnyNumberOfThreads) {
  const Problem problems[] = {
      {"pooled pairs", Shape::PooledPairs, 700, 23, 1, 4, 0},
      {"pooled pairs, rank 8", Shape::PooledPairs, 300, 40, 1, 8, 0},
      {"pairs, B by rows", Shape::PairsByRow, 300, 40, 1, 3, 0},
      {"mixed, with auxiliary equations", Shape::Mixed, 300, 31, 1, 3, 1000},
      {"triples", Shape::Triples, 40, 21, 11, 2, 0},
      {"pairs of lone elements", Shape::Scattered, 300, 40, 1, 3, 0},
  };
  for (const Problem& pr : problems) {
    SCOPED_TRACE(pr.name);
    std::unique_ptr<FitModel> m = makeproblem(pr, 29);
    const support::Bounded<double> dir = direction(m->s, 7);
    const Reference want = ordinary(*m, dir, true);
    for (int32_t threads : {1, 2, 3, 4, 7})
      for (const Lanes& lanes : kLanesAll) {
        SCOPED_TRACE(::testing::Message()
                     << threads << " threads, wide " << lanes.wide << ", panels " << lanes.panels);
        DataChunks chunks;
        setup(chunks, *m, threads, lanes);
        EXPECT_GE(chunks.count(), 3);
        expectsame(want, *m, chunks, dir);
        // The passes again with the same chunks: the buffers were left at zero.
        expectsame(want, *m, chunks, dir);
        // The gradient with the chunks handed out one at a time and added in turn, as beyond
        // the memory for keeping every chunk's gradient apart; and kept again afterwards.
        chunks.usekept(false);
        expectsame(want, *m, chunks, dir);
        chunks.usekept(true);
        expectsame(want, *m, chunks, dir);
      }
  }
}

bool sameblock(const HotBlock& a, const HotBlock& b) {
  return a.first == b.first && a.terms == b.terms && a.index == b.index && a.shape == b.shape &&
         a.shared == b.shared && a.contiguous == b.contiguous && a.distinct == b.distinct &&
         a.run == b.run && a.panel == b.panel && a.group == b.group;
}

// The chunks are derived on the threads the passes are given: the layout is the one derived on
// one thread, and the passes over those chunks (with the elements each chunk names) give the
// same bits.
TEST(ChunkedPasses, TheChunksDerivedOnSeveralThreadsAreThoseOfOne) {
  const Problem problems[] = {
      {"pooled pairs", Shape::PooledPairs, 700, 23, 1, 4, 0},
      {"pooled staggered", Shape::PooledStaggered, 500, 40, 1, 4, 0},
      {"mixed, with auxiliary equations", Shape::Mixed, 300, 31, 1, 3, 1000},
      {"triples", Shape::Triples, 40, 21, 11, 2, 0},
      {"pairs of lone elements", Shape::Scattered, 300, 40, 1, 3, 0},
  };
  for (const Problem& pr : problems) {
    SCOPED_TRACE(pr.name);
    std::unique_ptr<FitModel> m = makeproblem(pr, 31);
    const support::Bounded<double> dir = direction(m->s, 3);
    const Reference want = ordinary(*m, dir, true);
    DataChunks one;
    one.build(m->s, m->table);
    ASSERT_GE(one.count(), 3);
    for (int32_t threads : {2, 3, 4, 7}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      DataChunks chunks;
      chunks.setthreads(threads);
      chunks.build(m->s, m->table);
      ASSERT_EQ(chunks.count(), one.count());
      const HotLayout& a = chunks.layout();
      const HotLayout& b = one.layout();
      ASSERT_EQ(a.blocks.size(), b.blocks.size());
      for (std::size_t k = 0; k < a.blocks.size(); ++k)
        ASSERT_TRUE(sameblock(a.blocks[k], b.blocks[k])) << "block " << k;
      EXPECT_EQ(a.indices, b.indices);
      EXPECT_EQ(a.panelvalues, b.panelvalues);
      ASSERT_EQ(a.panels.size(), b.panels.size());
      for (std::size_t k = 0; k < a.panels.size(); ++k) {
        EXPECT_TRUE(std::equal(a.panels[k].f, a.panels[k].f + kLanes, b.panels[k].f));
        EXPECT_EQ(a.panels[k].offset, b.panels[k].offset);
      }
      expectsame(want, *m, chunks, dir);
    }
  }
}

TEST(ChunkedPasses, TheEndingTaskTakesExcludedValuesToo) {
  std::unique_ptr<FitModel> m = makeproblem({"mixed", Shape::Mixed, 25, 9, 1, 4, 11}, 3);
  const support::Bounded<double> dir = direction(m->s, 1);
  m->s.ending = 1;
  const Reference want = ordinary(*m, dir, false);
  DataChunks chunks;
  chunks.setthreads(2);
  expectsame(want, *m, chunks, dir);
}

// ---- The pass with new weights ----

// The problem with error model -12 everywhere (now and then the linear-Q one), robust.
std::unique_ptr<FitModel> weighted(const Problem& pr, uint64_t seed) {
  std::unique_ptr<FitModel> m = makeproblem(pr, seed);
  model::RunState& s = m->s;
  Rng rng{seed + 1};
  for (int32_t i = 1; i <= s.datadim; ++i) {
    if (s.errormodels[i] != static_cast<int32_t>(ErrorModel::LinearQ))
      s.errormodels[i] = static_cast<int32_t>(ErrorModel::DataValue);
    s.stddevt[i] = static_cast<float>(0.05 + 0.1 * rng.uniform());
    s.stddevv[i] = 0.1f;
    if (s.stddevu[i] > -990.0f) s.stddevu[i] = 0.0f;
  }
  s.dorob = 1;
  s.undersampleind = 1;
  s.reweightf1 = 1.0f;
  return m;
}

struct Reweighted {
  ReweightTotals t;
  std::vector<double> g, fii, ee, resi;
  std::vector<float> sd;
};

Reweighted collect(FitModel& m, const ReweightTotals& t, const support::Bounded<double>& g) {
  Reweighted r;
  r.t = t;
  const model::RunState& s = m.s;
  for (int32_t f = 1; f <= s.numff2; ++f) r.g.push_back(g[f]);
  for (int32_t f = 1; f <= s.numffr; ++f) r.fii.push_back(s.fii2inew[f]);
  for (int32_t i = 1; i <= s.datadim; ++i) {
    r.ee.push_back(s.ee[i]);
    r.resi.push_back(s.resi[i]);
    r.sd.push_back(s.aastddev[i]);
  }
  return r;
}

// The range pass chunk by chunk: the first from the run state's figures, the others afresh,
// their gradients and information added in chunk order.
Reweighted reweightbychunks(FitModel& m, bool gather, int32_t mode = 2) {
  model::RunState& s = m.s;
  PackedMatrix precm;
  Preconditioner pre(m.console, s, precm);
  EquationWork work;
  work.allocate(m.console, s);
  support::Bounded<double> g(0, s.numff2, 0.0);
  std::vector<double> fii(static_cast<std::size_t>(s.numff2) + 1);
  ReweightTotals total;
  for (int32_t first = 1, c = 0; first <= s.datadim; first += kChunkValues, ++c) {
    const DataRange range{first, std::min(first + kChunkValues, s.datadim + 1)};
    support::Bounded<double> part(0, s.numff2, 0.0);
    std::fill(fii.begin(), fii.end(), 0.0);
    work.fii = c == 0 ? nullptr : fii.data();
    const ReweightTotals t =
        reweightpass(m.console, s, m.table, work, c == 0 ? g : part, mode, gather ? &pre : nullptr,
                     c == 0 ? WeightTotals::from(s) : WeightTotals::fresh(s), range);
    if (c == 0) {
      total = t;
      continue;
    }
    total.q.combine(t.q);
    total.weights.combine(t.weights);
    for (int32_t f = 1; f <= s.numff2; ++f) {
      if (part[f] != 0.0) g[f] += part[f];
      if (gather && f <= s.numffr && fii[static_cast<std::size_t>(f)] != 0.0)
        s.fii2inew[f] += fii[static_cast<std::size_t>(f)];
    }
  }
  return collect(m, total, g);
}

void expectsame(const Reweighted& a, const Reweighted& b) {
  EXPECT_EQ(bits(a.t.q.q), bits(b.t.q.q));
  EXPECT_EQ(bits(a.t.q.limited), bits(b.t.q.limited));
  EXPECT_EQ(bits(a.t.weights.cumulsum), bits(b.t.weights.cumulsum));
  EXPECT_EQ(bits(a.t.weights.cumulasum), bits(b.t.weights.cumulasum));
  EXPECT_EQ(a.t.weights.outlierspos, b.t.weights.outlierspos);
  auto same = [](const auto& x, const auto& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t k = 0; k < x.size(); ++k)
      if (std::memcmp(&x[k], &y[k], sizeof x[k]) != 0) return false;
    return true;
  };
  EXPECT_TRUE(same(a.g, b.g)) << "gradient";
  EXPECT_TRUE(same(a.fii, b.fii)) << "information";
  EXPECT_TRUE(same(a.ee, b.ee)) << "weights";
  EXPECT_TRUE(same(a.resi, b.resi)) << "residuals";
  EXPECT_TRUE(same(a.sd, b.sd)) << "standard deviations";
}

TEST(ChunkedPasses, TheWeightsPassGivesTheSameBitsOnAnyNumberOfThreads) {
  const Problem problems[] = {
      {"pooled pairs, one chunk", Shape::PooledPairs, 30, 12, 1, 5, 0},
      {"mixed, with auxiliary equations", Shape::Mixed, 300, 31, 1, 3, 1000},
      {"pairs, B by rows", Shape::PairsByRow, 300, 40, 1, 3, 0},
  };
  for (const Problem& pr : problems) {
    for (const bool gather : {false, true}) {
      SCOPED_TRACE(std::string(pr.name) + (gather ? ", with information" : ""));
      std::unique_ptr<FitModel> ref = weighted(pr, 41);
      ref->s.fii2inew.fill(1e-8);
      const Reweighted want = reweightbychunks(*ref, gather);
      // (With the later chunks' arrays kept apart, and handed out one at a time.)
      for (int32_t threads : {1, 2, 3, 4})
        for (const bool kept : {true, false}) {
          SCOPED_TRACE(::testing::Message() << threads << " threads, kept " << kept);
          std::unique_ptr<FitModel> m = weighted(pr, 41);
          m->s.fii2inew.fill(1e-8);
          PackedMatrix precm;
          Preconditioner pre(m->console, m->s, precm);
          DataChunks chunks;
          chunks.build(m->s, m->table);
          chunks.setthreads(threads);
          chunks.usekept(kept);
          EXPECT_TRUE(chunks.splittable(m->s, &pre));
          EquationWork work;
          work.allocate(m->console, m->s);
          support::Bounded<double> g(0, m->s.numff2, 0.0);
          const ReweightTotals t =
              chunks.reweight(m->console, m->s, m->table, work, g, 2, gather ? &pre : nullptr,
                              WeightTotals::from(m->s));
          expectsame(want, collect(*m, t, g));
        }
    }
  }
}

// The pass with new weights takes the runs of the hot layout four values at a time when their
// error models are the plain ones: every error model of that kind, with and without the robust
// down-weighting and the damping of weight changes, the first weights of a task with and
// without a good start, among absent, missing and linear-Q values, on one chunk and on many.
TEST(ChunkedPasses, TheWeightsPassOfTheHotLayoutGivesTheBitsOfTheRangePass) {
  const Problem problems[] = {
      {"pooled pairs, one chunk", Shape::PooledPairs, 30, 12, 1, 5, 0},
      {"pooled pairs, rank 8", Shape::PooledPairs, 300, 24, 1, 8, 0},
      {"pooled pairs, one column", Shape::PooledPairs, 2001, 1, 1, 3, 0},
      {"pairs", Shape::Pairs, 300, 31, 1, 4, 0},
      {"pairs, B by rows, with auxiliary equations", Shape::PairsByRow, 300, 40, 1, 3, 500},
      {"mixed", Shape::Mixed, 300, 31, 1, 3, 0},
  };
  struct Setting {
    const char* name;
    int32_t mode;
    int32_t dorob;
    float damping;  // reweightf1
    int32_t goodstart;
  };
  const Setting settings[] = {
      {"reweighting, robust", 2, 1, 1.0f, 0},
      {"reweighting, damped", 2, 0, 0.6f, 0},
      {"reweighting, robust and damped", 2, 1, 0.3f, 0},
      {"first weights", 1, 1, 1.0f, 0},
      {"first weights after a good start", 1, 0, 0.6f, 2},
  };
  auto make = [](const Problem& pr, const Setting& st) {
    std::unique_ptr<FitModel> m = weighted(pr, 53);
    model::RunState& s = m->s;
    Rng rng{59};
    const int32_t models[] = {-10, -11, -12, -13, -14};
    for (int32_t i = 1; i <= s.datadim; ++i) {
      if (s.errormodels[i] != static_cast<int32_t>(ErrorModel::LinearQ))
        s.errormodels[i] = models[rng.below(5)];
      if (s.stddevu[i] > -990.0f) s.stddevu[i] = static_cast<float>(0.05 * rng.uniform());
      // Now and then no C1, so that error model -10 takes its other form.
      if (s.errormodels[i] == static_cast<int32_t>(ErrorModel::Poisson) && s.aa[i] > 0.1f &&
          rng.below(3) == 0)
        s.stddevt[i] = 0.0f;
      if (i > s.data1dim) continue;
      if (rng.below(97) == 0) s.aa[i] = -9e17f;
      s.robustposi[i] = static_cast<float>(0.5 + 2.0 * rng.uniform());
      s.robustnega[i] = static_cast<float>(0.5 + 2.0 * rng.uniform());
    }
    s.dorob = st.dorob;
    s.reweightf1 = st.damping;
    s.reweightf2 = 1.0f - st.damping;
    s.goodstart = st.goodstart;
    s.fii2inew.fill(1e-8);
    return m;
  };
  for (const Problem& pr : problems)
    for (const Setting& st : settings)
      for (const bool gather : {false, true}) {
        SCOPED_TRACE(std::string(pr.name) + ", " + st.name + (gather ? ", with information" : ""));
        std::unique_ptr<FitModel> ref = make(pr, st);
        const Reweighted want = reweightbychunks(*ref, gather, st.mode);
        for (int32_t threads : {1, 3})
          for (const Lanes& lanes : kLanesAll) {
            SCOPED_TRACE(::testing::Message() << threads << " threads, wide " << lanes.wide
                                              << ", panels " << lanes.panels);
            std::unique_ptr<FitModel> m = make(pr, st);
            PackedMatrix precm;
            Preconditioner pre(m->console, m->s, precm);
            DataChunks chunks;
            setup(chunks, *m, threads, lanes);
            EXPECT_TRUE(chunks.hotweights(m->s, st.mode, &pre));
            EXPECT_GT(chunks.hotvalues(), m->s.data1dim / 3);
            EquationWork work;
            work.allocate(m->console, m->s);
            support::Bounded<double> g(0, m->s.numff2, 0.0);
            const ReweightTotals t =
                chunks.reweight(m->console, m->s, m->table, work, g, st.mode,
                                gather ? &pre : nullptr, WeightTotals::from(m->s));
            expectsame(want, collect(*m, t, g));
          }
      }
}

// The first weights of a task and the task report's pass: the range passes chunk by chunk,
// combined in chunk order, against the chunked passes on 1 to 4 threads.
TEST(ChunkedPasses, TheStartAndReportPassesGiveTheSameBitsOnAnyNumberOfThreads) {
  const Problem pr{"mixed, with auxiliary equations", Shape::Mixed, 300, 31, 1, 3, 1000};
  auto run = [&](int32_t threads, bool kept) {
    std::unique_ptr<FitModel> m = weighted(pr, 47);
    model::RunState& s = m->s;
    s.fii2inew.fill(1e-8);
    s.dooutcount = 1;
    PackedMatrix precm;
    Preconditioner pre(m->console, s, precm);
    EquationWork work;
    work.allocate(m->console, s);
    StartTotals start;
    ReportTotals report;
    if (threads == 0) {
      // The reference.
      std::vector<double> fii(static_cast<std::size_t>(s.numff2) + 1);
      for (int32_t first = 1, c = 0; first <= s.datadim; first += kChunkValues, ++c) {
        const DataRange range{first, std::min(first + kChunkValues, s.datadim + 1)};
        std::fill(fii.begin(), fii.end(), 0.0);
        work.fii = c == 0 ? nullptr : fii.data();
        const StartTotals t =
            startpass(m->console, s, m->table, work, 1, pre,
                      c == 0 ? WeightTotals::from(s) : WeightTotals::fresh(s), range);
        if (c == 0) {
          start = t;
          continue;
        }
        start.q.combine(t.q);
        start.weights.combine(t.weights);
        for (int32_t f = 1; f <= s.numffr; ++f)
          if (fii[static_cast<std::size_t>(f)] != 0.0)
            s.fii2inew[f] += fii[static_cast<std::size_t>(f)];
      }
      work.fii = nullptr;
      for (int32_t first = 1, c = 0; first <= s.datadim; first += kChunkValues, ++c) {
        const DataRange range{first, std::min(first + kChunkValues, s.datadim + 1)};
        const ReportTotals t =
            reportpass(m->console, s, m->table, work,
                       c == 0 ? WeightTotals::from(s) : WeightTotals::fresh(s), range);
        if (c == 0) {
          report = t;
          continue;
        }
        if (t.hasmain) {
          report.main = report.q + t.main;
          report.hasmain = true;
        }
        report.q += t.q;
        report.weights.combine(t.weights);
      }
    } else {
      DataChunks chunks;
      chunks.build(s, m->table);
      chunks.setthreads(threads);
      chunks.usekept(kept);
      start = chunks.start(m->console, s, m->table, work, 1, pre, WeightTotals::from(s));
      report = chunks.report(m->console, s, m->table, work, WeightTotals::from(s));
    }
    std::vector<double> out = {start.q.main,
                               start.q.aux,
                               start.weights.cumulsum,
                               start.weights.cumulasum,
                               report.q,
                               report.main,
                               report.weights.cumulsum,
                               static_cast<double>(report.weights.outlierspos),
                               static_cast<double>(report.weights.outliersneg)};
    for (int32_t f = 1; f <= s.numffr; ++f) out.push_back(s.fii2inew[f]);
    for (int32_t i = 1; i <= s.datadim; ++i) {
      out.push_back(s.ee[i]);
      out.push_back(s.resi[i]);
      out.push_back(s.aastddev[i]);
    }
    return out;
  };
  const std::vector<double> want = run(0, true);
  ASSERT_GT(want[7] + want[8], 0.0) << "the report pass counted outliers";
  for (int32_t threads : {1, 2, 3, 4})
    for (const bool kept : {true, false}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, kept " << kept);
      const std::vector<double> got = run(threads, kept);
      ASSERT_EQ(got.size(), want.size());
      int32_t wrong = 0;
      for (std::size_t k = 0; k < got.size(); ++k)
        if (bits(got[k]) != bits(want[k])) ++wrong;
      EXPECT_EQ(wrong, 0);
    }
}

// Standard deviations of zero in two later chunks end the run as the pass over all values ends
// it: at the first of them, with the same lines on the screen and in the log.
TEST(ChunkedPasses, TheWeightsPassEndsTheRunAsTheSerialPassDoes) {
  const Problem pr{"pairs, B by rows", Shape::PairsByRow, 300, 40, 1, 3, 0};
  auto broken = [&] {
    std::unique_ptr<FitModel> m = weighted(pr, 43);
    for (int32_t i : {9000, 5000}) {
      m->s.errormodels[i] = static_cast<int32_t>(ErrorModel::DataValue);
      m->s.stddevt[i] = 0.0f;
      m->s.stddevv[i] = 0.0f;
      m->s.aa[i] = 0.0f;
      m->s.stddevu[i] = 0.0f;
    }
    // An earlier line, so that the two logs hold more than the error.
    m->console.messagei("An earlier line", 1);
    return m;
  };
  std::unique_ptr<FitModel> ref = broken();
  EquationWork work;
  work.allocate(ref->console, ref->s);
  support::Bounded<double> g(0, ref->s.numff2, 0.0);
  const int want = ref->ends([&] {
    reweightpass(ref->console, ref->s, ref->table, work, g, 2, nullptr, WeightTotals::from(ref->s),
                 DataRange::all(ref->s));
  });
  ASSERT_EQ(want, 1);
  ASSERT_NE(ref->log.str().find("FATAL ERROR: For the data point whose index value =    5000"),
            std::string::npos)
      << ref->log.str() << ref->screen.str();
  for (int32_t threads : {1, 3, 4}) {
    SCOPED_TRACE(threads);
    std::unique_ptr<FitModel> m = broken();
    DataChunks chunks;
    chunks.build(m->s, m->table);
    chunks.setthreads(threads);
    EquationWork w;
    w.allocate(m->console, m->s);
    support::Bounded<double> gg(0, m->s.numff2, 0.0);
    EXPECT_EQ(m->ends([&] {
      chunks.reweight(m->console, m->s, m->table, w, gg, 2, nullptr, WeightTotals::from(m->s));
    }),
              want);
    EXPECT_EQ(m->log.str(), ref->log.str());
    EXPECT_EQ(m->screen.str(), ref->screen.str());
  }
}

// The chunks a thread takes: its own run of neighbouring chunks in order, then what is left of
// the others' runs (as when the other threads are held up); every chunk once.
TEST(ChunkQueue, GivesEachThreadItsRunThenTheOthersRemainders) {
  struct Case {
    int32_t chunks, threads, first;                // the thread that takes its chunks first
    std::vector<int32_t> first_takes, then_takes;  // and the chunks left to thread 0 afterwards
  };
  const Case cases[] = {
      {7, 1, 0, {0, 1, 2, 3, 4, 5, 6}, {}},
      {10, 3, 1, {3, 4, 5, 6, 7, 8, 9, 0, 1, 2}, {}},
      {10, 3, 2, {6, 7, 8, 9, 0, 1, 2, 3, 4, 5}, {}},
      // More threads than chunks: some runs are empty.
      {2, 4, 3, {1, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.chunks << " chunks, " << c.threads << " threads");
    ChunkQueue queue;
    queue.reset(c.chunks, c.threads);
    std::vector<int32_t> got;
    queue.run(c.first, [&](int32_t k) { got.push_back(k); });
    EXPECT_EQ(got, c.first_takes);
    got.clear();
    queue.run(0, [&](int32_t k) { got.push_back(k); });
    EXPECT_EQ(got, c.then_takes);
  }
  // Thread 1 comes while thread 0 is in the middle of its run: it takes its own run, then the
  // rest of thread 0's, which then finds nothing left; the queue starts afresh after reset.
  ChunkQueue queue;
  queue.reset(8, 2);
  std::vector<int32_t> got;
  queue.run(0, [&](int32_t k) {
    got.push_back(k);
    if (k == 1) queue.run(1, [&](int32_t j) { got.push_back(100 + j); });
  });
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 104, 105, 106, 107, 102, 103}));
  got.clear();
  queue.reset(3, 1);
  queue.run(0, [&](int32_t k) { got.push_back(k); });
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 2}));
}

// Four values whose elements overlap so that taking them term by term would change the order in
// which an element receives its contributions: the layout leaves them to the ordinary path.
TEST(HotLayout, LeavesRunsWhoseGradientOrderWouldChange) {
  // Pooled pairs of multiplicity 3; the second value's A starts one element after the first's,
  // so element 2 is the first's term 1 and the second's term 0.
  FitModel m(4, 0, 0, 12, 13, 12);
  m.build({1, 1, 1, 352, 1, 7, 1, 2, 1, 352, 2, 7, 1, 3, 1, 352, 1, 10, 1, 4, 1, 352, 4, 10});
  HotLayout layout;
  layout.add(m.s, m.table, 1, 4);
  EXPECT_TRUE(layout.blocks.empty());
  // The same with the A of every value at the same place: one run.
  FitModel same(4, 0, 0, 12, 13, 12);
  same.build({1, 1, 1, 352, 1, 7, 1, 2, 1, 352, 1, 7, 1, 3, 1, 352, 1, 10, 1, 4, 1, 352, 1, 10});
  HotLayout ok;
  ok.add(same.s, same.table, 1, 4);
  ASSERT_EQ(ok.blocks.size(), 1u);
  EXPECT_EQ(ok.blocks[0].shape, HotShape::PooledPairs);
  EXPECT_EQ(ok.blocks[0].terms, 3);
  // Plain pairs where an element of the first value's second term is the second value's first.
  FitModel plain(4, 0, 0, 12, 13, 12);
  plain.build({1, 1, 2, 2, 2, 1, 5, 2,  6, 1, 2, 2, 2, 2, 2,  7, 3,  8,
               1, 3, 2, 2, 2, 9, 5, 10, 6, 1, 4, 2, 2, 2, 11, 7, 12, 8});
  HotLayout refused;
  refused.add(plain.s, plain.table, 1, 4);
  EXPECT_TRUE(refused.blocks.empty());
}

// The runs of a row of a bilinear model share their first factors; with B holding a factor per
// row their second factors are neighbours too. Neighbouring rows share nothing.
TEST(HotLayout, MarksRunsThatShareTheirFirstFactors) {
  struct Case {
    Problem pr;
    bool shared, contiguous;
  };
  const Case cases[] = {
      {{"pairs", Shape::Pairs, 8, 12, 1, 3, 0}, true, false},
      {{"pairs, B by rows", Shape::PairsByRow, 8, 12, 1, 3, 0}, true, true},
      {{"pooled pairs", Shape::PooledPairs, 8, 12, 1, 3, 0}, true, false},
      {{"pooled pairs, one column", Shape::PooledPairs, 8, 1, 1, 3, 0}, false, false},
      {{"pairs, one column", Shape::Pairs, 8, 1, 1, 3, 0}, false, false},
      {{"triples", Shape::Triples, 4, 3, 4, 2, 0}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pr.name);
    std::unique_ptr<FitModel> m = makeproblem(c.pr, 11);
    HotLayout layout;
    layout.add(m->s, m->table, 1, m->s.datadim);
    ASSERT_EQ(static_cast<int32_t>(layout.blocks.size()) * kLanes, m->s.datadim);
    EXPECT_EQ(layout.blocks[0].shared, c.shared);
    EXPECT_EQ(layout.blocks[0].contiguous, c.contiguous);
  }
}

TEST(HotLayout, GivesTheSharedPooledRunsOnePanelPerSetOfSecondFactors) {
  // Twelve columns: the three runs of each row name the same second factors in every row.
  std::unique_ptr<FitModel> m =
      makeproblem({"pooled pairs", Shape::PooledPairs, 8, 12, 1, 3, 0}, 11);
  const model::RunState& s = m->s;
  HotLayout layout;
  layout.add(s, m->table, 1, s.datadim);
  layout.addpanels(1 << 20);
  ASSERT_EQ(layout.panels.size(), 3u);
  EXPECT_EQ(layout.panelvalues, 3 * kLanes * 3);
  for (const HotBlock& b : layout.blocks) EXPECT_GE(b.panel, 0);
  std::vector<double> values(static_cast<std::size_t>(layout.panelvalues));
  layout.fillpanels(s.ff.base(), values.data());
  // The second run of a row: columns 5..8, whose B rows start at 8 * 3 + 4 * 3 + 1.
  const HotBlock& b = layout.blocks[1];
  const int32_t first = 8 * 3 + 4 * 3 + 1;
  for (int32_t t = 0; t < 3; ++t)
    for (int32_t l = 0; l < kLanes; ++l)
      EXPECT_EQ(values[static_cast<std::size_t>(b.panel + kLanes * t + l)],
                s.ff[first + 3 * l + t]);
  // Within a limit: room for two panels only, and the third set keeps its rows.
  layout.addpanels(2 * kLanes * 3);
  EXPECT_EQ(layout.panels.size(), 2u);
  EXPECT_EQ(layout.blocks[2].panel, -1);
}

}  // namespace
}  // namespace tulm::fit
