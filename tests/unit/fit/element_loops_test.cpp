// The loops over the factor elements on several threads: every element is visited once, the
// sums are those of the chunks combined in chunk order (a model of one chunk gets the plain
// loop's bits), and the preconditioner's apply gives the same bits on any number of threads.
#include "fit/element_loops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fit/preconditioning.h"
#include "fit_fixture.h"

namespace tulm::fit {
namespace {

using testing::FitModel;

constexpr int32_t C = kElementChunk;
constexpr int32_t T = kElementsPerThread;
// Sizes around the chunk boundaries and the thresholds of two, three and four threads.
const int32_t kSizes[] = {0, 1,     7,     T - 1,     T,         2 * T - 1, 2 * T + 1, C - 1,
                          C, C + 1, 2 * C, 3 * T + 1, 3 * C + 1, 5 * C - 1, 7 * C + 1, 9 * C + 17};

// A reproducible sequence of doubles of mixed sizes and signs, so that the order of a sum shows.
std::vector<double> values(int32_t n, uint64_t seed) {
  std::vector<double> v(static_cast<std::size_t>(n) + 1, 0.0);
  for (int32_t k = 1; k <= n; ++k) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const double u = static_cast<double>(seed >> 11) * 0x1.0p-53;
    v[static_cast<std::size_t>(k)] = (u - 0.4) * std::pow(10.0, 8.0 * u - 4.0);
  }
  return v;
}

bool samebits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(ElementLoops, EveryElementIsVisitedOnceAndTheOrOfTheRangesComesBack) {
  for (const int32_t n : kSizes) {
    for (int32_t threads = 1; threads <= 5; ++threads) {
      std::vector<int32_t> visits(static_cast<std::size_t>(n) + 2, 0);
      // Element n alone reports something: the OR must carry it from whichever range holds it.
      const int32_t seen = orelements(n, threads, [&](int32_t first, int32_t last) {
        for (int32_t k = first; k <= last; ++k) ++visits[static_cast<std::size_t>(k)];
        return last == n ? 4 : 0;
      });
      EXPECT_EQ(seen, n > 0 ? 4 : 0) << n << " " << threads;
      EXPECT_EQ(visits[0], 0);
      EXPECT_EQ(visits[static_cast<std::size_t>(n) + 1], 0);
      for (int32_t k = 1; k <= n; ++k)
        ASSERT_EQ(visits[static_cast<std::size_t>(k)], 1) << n << " " << threads << " " << k;
    }
  }
}

TEST(ElementLoops, ASumIsTheChunksSumsInChunkOrderOnAnyNumberOfThreads) {
  for (const int32_t n : kSizes) {
    const std::vector<double> v = values(n, 99u + static_cast<uint64_t>(n));
    // The reference, serially: each chunk from zero, then the chunks in order; for one chunk
    // the plain loop.
    double want = 0.0;
    for (int32_t first = 1; first <= n; first += C) {
      double part = 0.0;
      for (int32_t k = first; k <= std::min(n, first + C - 1); ++k)
        part += v[static_cast<std::size_t>(k)];
      want = first == 1 ? part : want + part;
    }
    if (n <= C) {
      double plain = 0.0;
      for (int32_t k = 1; k <= n; ++k) plain += v[static_cast<std::size_t>(k)];
      EXPECT_TRUE(samebits(want, plain)) << n;
    }
    for (int32_t threads = 1; threads <= 5; ++threads) {
      const double got = sumelements<double>(
          n, threads,
          [&v](int32_t first, int32_t last) {
            double part = 0.0;
            for (int32_t k = first; k <= last; ++k) part += v[static_cast<std::size_t>(k)];
            return part;
          },
          [](double& total, double next) { total += next; });
      EXPECT_TRUE(samebits(got, want)) << n << " " << threads << ": " << got << " " << want;
    }
  }
}

// The preconditioned gradient of n elements of mixed keys, damping factors and information.
struct Applied {
  Preconditioned p;
  std::vector<double> z;
};

Applied applied(int32_t n, int32_t mode, int32_t threads, bool ties) {
  FitModel m(1, 0, 0, n, n + 1, n);
  PackedMatrix precm;
  m.s.precondmode = mode;
  Preconditioner pre(m.console, m.s, precm);
  const std::vector<double> g = values(n, 7u);
  const std::vector<double> slow = values(n, 8u);
  const std::vector<double> info = values(n, 9u);
  support::Bounded<double> grad;
  grad.allocate(1, std::max(n, 1), 0.0);
  support::Bounded<double> z;
  z.allocate(1, std::max(n, 1), -1.0);
  const int32_t keys[] = {1, 0, -1, -5, -6, 1, 0};
  for (int32_t k = 1; k <= n; ++k) {
    const auto u = static_cast<std::size_t>(k);
    m.s.fftype[k] = keys[k % 7];
    m.s.ffslow[k] = std::fabs(slow[u]) + 1e-9;
    m.s.fii2i[k] = std::fabs(info[u]) + 1e-6;
    grad[k] = g[u];
  }
  if (ties && n > 0) {
    // The largest share twice, in different chunks: the first element holds it.
    for (const int32_t k : {std::max(1, n / 3), n}) {
      m.s.fftype[k] = 1;
      m.s.ffslow[k] = 1.0;
      m.s.fii2i[k] = 1.0;
      grad[k] = 1e30;
    }
  }
  Applied r;
  r.p = pre.apply(grad, z, threads);
  EXPECT_TRUE(samebits(m.s.gg2, r.p.gg2));
  for (int32_t k = 1; k <= n; ++k) r.z.push_back(z[k]);

  // For one chunk, the plain loop over the elements.
  if (threads == 1 && n <= C) {
    double gnorm2 = 0.0;
    double gg2 = 0.0;
    double cmax = 0.0;
    int32_t kmax = 1;
    for (int32_t k = 1; k <= n; ++k) {
      gnorm2 += grad[k] * grad[k];
      double zk = 0.0;
      double c = 0.0;
      if (m.s.fftype[k] == -5 || m.s.fftype[k] == -6) {
        EXPECT_EQ(z[k], 0.0);
        continue;
      }
      switch (mode) {
        case -3:
          zk = grad[k];
          c = grad[k] * grad[k];
          break;
        case -2:
          zk = grad[k] * m.s.ffslow[k] / std::sqrt(m.s.fii2i[k]);
          c = zk * zk;
          break;
        case 1:
          zk = grad[k] * m.s.ffslow[k] / m.s.fii2i[k];
          c = zk * grad[k];
          break;
        default:
          zk = grad[k] * m.s.ffslow[k] / m.s.fii2i[k];
          c = zk * zk * m.s.fii2i[k];
      }
      EXPECT_TRUE(samebits(z[k], zk)) << k;
      gg2 += c;
      if (c > cmax) {
        cmax = c;
        kmax = k;
      }
    }
    EXPECT_TRUE(samebits(r.p.gnorm2, gnorm2)) << n;
    EXPECT_TRUE(samebits(r.p.gg2, gg2)) << n;
    EXPECT_EQ(r.p.kmax, kmax) << n;
    EXPECT_TRUE(samebits(r.p.cmax, cmax)) << n;
  }
  return r;
}

TEST(ElementLoops, ThePreconditionedGradientIsTheSameOnAnyNumberOfThreads) {
  for (const int32_t mode : {-3, -2, -1, 0, 1}) {
    for (const int32_t n : kSizes) {
      for (const bool ties : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "mode " << mode << " n " << n << " ties " << ties);
        const Applied want = applied(n, mode, 1, ties);
        if (ties && n > 1) {
          EXPECT_EQ(want.p.kmax, std::max(1, n / 3));
        }
        for (int32_t threads = 2; threads <= 5; ++threads) {
          const Applied got = applied(n, mode, threads, ties);
          EXPECT_TRUE(samebits(got.p.gg2, want.p.gg2)) << threads;
          EXPECT_TRUE(samebits(got.p.gnorm2, want.p.gnorm2)) << threads;
          EXPECT_TRUE(samebits(got.p.cmax, want.p.cmax)) << threads;
          EXPECT_EQ(got.p.kmax, want.p.kmax) << threads;
          ASSERT_EQ(got.z.size(), want.z.size());
          for (std::size_t k = 0; k < want.z.size(); ++k)
            ASSERT_TRUE(samebits(got.z[k], want.z[k])) << threads << " " << k + 1;
        }
      }
    }
  }
}

TEST(ElementLoops, TheDirectionOfTheDiagonalKindsIsTheSameOnAnyNumberOfThreads) {
  for (const int32_t mode : {-2, -1}) {
    for (const int32_t n : {C - 1, 3 * C + 1, 9 * C + 17}) {
      std::vector<double> want;
      for (int32_t threads = 1; threads <= 4; ++threads) {
        FitModel m(1, 0, 0, n, n + 1, n);
        PackedMatrix precm;
        m.s.precondmode = mode;
        Preconditioner pre(m.console, m.s, precm);
        const std::vector<double> d = values(n, 3u);
        support::Bounded<double> dir, scratch, out;
        dir.allocate(1, n, 0.0);
        scratch.allocate(1, n, 0.0);
        out.allocate(1, n, 0.0);
        for (int32_t k = 1; k <= n; ++k) {
          dir[k] = d[static_cast<std::size_t>(k)];
          m.s.ffslow[k] = 0.5 + 1e-5 * k;
          m.s.fii2i[k] = 2.0 + 1e-4 * k;
        }
        pre.todirection(dir, scratch, out, threads);
        std::vector<double> got;
        for (int32_t k = 1; k <= n; ++k) {
          const double plain =
              mode == -2 ? m.s.ffslow[k] * dir[k] / std::sqrt(m.s.fii2i[k]) : dir[k];
          ASSERT_TRUE(samebits(out[k], plain)) << mode << " " << n << " " << threads << " " << k;
          got.push_back(out[k]);
        }
        if (threads == 1) want = got;
        EXPECT_EQ(got, want);
      }
    }
  }
}

}  // namespace
}  // namespace tulm::fit
