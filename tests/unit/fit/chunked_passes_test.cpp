// The chunked passes over the data values and the hot layout against the ordinary path
// (extractequ with mefit, jacotbyvec and jacobyvec, value after value) on generated problems:
// bilinear and trilinear models, pooled and unpooled, with terms the hot layout leaves to the
// ordinary path, excluded and absent values, linear-Q values, auxiliary equations and a limited
// Q. A problem of one chunk gives the ordinary path's bits; a larger one gives, on any number of
// threads, the ordinary path's bits per chunk combined in chunk order.
#include "fit/chunked_passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fit/error_models.h"
#include "fit/fitted_values.h"
#include "fit/jacobian_products.h"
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
enum class Shape { PooledPairs, Pairs, PairsByRow, PooledTriples, Triples, Mixed };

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

// ---- The ordinary path, value after value, over data values first..last from zero ----

struct Reference {
  QTotals q;
  double gq = 0.0, glimited = 0.0;
  double a = 0.0, b = 0.0;
  std::vector<double> g;  // 0..numff2
  std::vector<double> resi;
};

Reference ordinary(FitModel& m, int32_t first, int32_t last, const support::Bounded<double>& dir) {
  model::RunState& s = m.s;
  Reference r;
  for (int32_t i = first; i <= last; ++i) {
    extractequ(s, m.table, i, 0, 3);
    if (s.currentreject == 0) mefit(s, m.table, i, i > s.data1dim ? r.q.aux : r.q.main);
    if (i <= s.lastqlimit) r.q.limited = r.q.aux + r.q.main;
  }
  support::Bounded<double> g(0, s.numff2, 0.0);
  for (int32_t i = first; i <= last; ++i) {
    extractequ(s, m.table, i, 0, 3);
    if (s.currentreject == 0) {
      mefit(s, m.table, i, r.gq);
      const double w = s.currentqislinear ? -0.5 / static_cast<double>(s.aastddev[i])
                                          : s.currentres * s.currentwg;
      jacotbyvec(s, m.table, g, w);
    }
    if (i <= s.lastqlimit) r.glimited = r.gq;
  }
  for (int32_t i = first; i <= last; ++i) {
    extractequ(s, m.table, i, 0, 3);
    if (s.currentreject != 0) continue;
    double d;
    jacobyvec(s, m.table, dir, d);
    if (!s.currentqislinear) {
      r.a += d * d * s.currentwg;
      r.b += s.currentwg * d * s.resi[i];
    } else {
      r.b += -0.5 * d / static_cast<double>(s.aastddev[i]);
    }
  }
  for (int32_t f = 0; f <= s.numff2; ++f) r.g.push_back(g[f]);
  for (int32_t i = 1; i <= s.datadim; ++i) r.resi.push_back(s.resi[i]);
  return r;
}

// The ordinary path chunk by chunk, the chunks' totals combined in chunk order.
Reference bychunks(FitModel& m, const support::Bounded<double>& dir) {
  model::RunState& s = m.s;
  Reference all;
  all.g.assign(static_cast<std::size_t>(s.numff2) + 1, 0.0);
  const int32_t at = std::min(s.lastqlimit, s.datadim);
  for (int32_t first = 1, c = 0; first <= s.datadim; first += kChunkValues, ++c) {
    const int32_t last = std::min(first + kChunkValues - 1, s.datadim);
    const Reference r = ordinary(m, first, last, dir);
    auto add = [&](double x, double y) { return c == 0 ? y : x + y; };
    if (at >= first && at <= last) {
      // The chunk's own partial sums at the limit.
      double pm = 0.0, pa = 0.0, pq = 0.0;
      for (int32_t i = first; i <= at; ++i) {
        extractequ(s, m.table, i, 0, 3);
        if (s.currentreject == 0) {
          mefit(s, m.table, i, i > s.data1dim ? pa : pm);
          extractequ(s, m.table, i, 0, 3);
          mefit(s, m.table, i, pq);
        }
      }
      all.q.limited = add(all.q.aux, pa) + add(all.q.main, pm);
      all.glimited = add(all.gq, pq);
    }
    all.q.main = add(all.q.main, r.q.main);
    all.q.aux = add(all.q.aux, r.q.aux);
    all.gq = add(all.gq, r.gq);
    all.a = add(all.a, r.a);
    all.b = add(all.b, r.b);
    for (std::size_t f = 0; f < all.g.size(); ++f)
      if (r.g[f] != 0.0 || c == 0) all.g[f] = add(all.g[f], r.g[f]);
    all.resi = r.resi;
  }
  return all;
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
  const GradientQ gq = chunks.gradient(s, m.table, g);
  EXPECT_EQ(bits(gq.q), bits(want.gq));
  EXPECT_EQ(bits(gq.limited), bits(want.glimited));
  wrong = 0;
  for (int32_t f = 1; f <= s.numff2; ++f)
    if (bits(g[f]) != bits(want.g[static_cast<std::size_t>(f)])) ++wrong;
  EXPECT_EQ(wrong, 0) << "gradient entries differ";
  const LineSums line = chunks.line(s, m.table, dir);
  EXPECT_EQ(bits(line.a), bits(want.a));
  EXPECT_EQ(bits(line.b), bits(want.b));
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
};

TEST(ChunkedPasses, OneChunkGivesTheOrdinaryPathsBitsOnAnyNumberOfThreads) {
  for (const Expect& e : kOneChunk) {
    SCOPED_TRACE(e.pr.name);
    std::unique_ptr<FitModel> m = makeproblem(e.pr, 17);
    const support::Bounded<double> dir = direction(m->s, 5);
    ASSERT_LE(m->s.datadim, kChunkValues);
    const Reference want = ordinary(*m, 1, m->s.datadim, dir);
    for (int32_t threads : {1, 2, 4}) {
      SCOPED_TRACE(threads);
      DataChunks chunks;
      chunks.build(m->s, m->table);
      chunks.setthreads(threads);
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
      {"pairs, B by rows", Shape::PairsByRow, 300, 40, 1, 3, 0},
      {"mixed, with auxiliary equations", Shape::Mixed, 300, 31, 1, 3, 1000},
      {"triples", Shape::Triples, 40, 21, 11, 2, 0},
  };
  for (const Problem& pr : problems) {
    SCOPED_TRACE(pr.name);
    std::unique_ptr<FitModel> m = makeproblem(pr, 29);
    const support::Bounded<double> dir = direction(m->s, 7);
    const Reference want = bychunks(*m, dir);
    for (int32_t threads : {1, 2, 3, 4, 7}) {
      SCOPED_TRACE(threads);
      DataChunks chunks;
      chunks.build(m->s, m->table);
      chunks.setthreads(threads);
      EXPECT_GE(chunks.count(), 3);
      expectsame(want, *m, chunks, dir);
      // The passes again with the same chunks: the buffers were left at zero.
      expectsame(want, *m, chunks, dir);
    }
  }
}

TEST(ChunkedPasses, TheEndingTaskTakesExcludedValuesToo) {
  std::unique_ptr<FitModel> m = makeproblem({"mixed", Shape::Mixed, 25, 9, 1, 4, 11}, 3);
  const support::Bounded<double> dir = direction(m->s, 1);
  m->s.ending = 1;
  const Reference want = ordinary(*m, 1, m->s.datadim, dir);
  DataChunks chunks;
  chunks.setthreads(2);
  expectsame(want, *m, chunks, dir);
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

}  // namespace
}  // namespace tulm::fit
