// Expected values come from tests/tools/random_reference.py, an independent transcription of the
// generators; rerun it to regenerate the tables.
#include "support/random.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <vector>

namespace tulm::support {
namespace {

struct Fixture {
  std::ostringstream screen, log;
  std::istringstream keyboard;
  Console console{screen, keyboard};
  Random random{console};
  Fixture() { console.attachLog(&log); }
};

// Runs f, which must end the run, and returns the exit status it ended with.
template <typename F>
int endStatus(F f) {
  try {
    f();
  } catch (const RunEnded& end) {
    return end.status;
  }
  ADD_FAILURE() << "the run did not end";
  return -1;
}

// The 24-bit numerator of the next uniform value of sequence s.
int64_t numerator(Random& r, int32_t s) {
  const double u = r.rcxrand(s) * 16777216.0;
  EXPECT_EQ(u, static_cast<double>(static_cast<int64_t>(u))) << "not a multiple of 2^-24";
  EXPECT_LT(u, 16777216.0);
  return static_cast<int64_t>(u);
}

TEST(Random, StartupSeedsSequencesOneToEightIndependently) {
  const std::array<std::array<int64_t, 5>, 9> expected = {{
      {},
      {15117848, 14342252, 50837, 4733841, 2359662},
      {16579390, 3609348, 414192, 5686791, 7234156},
      {7626919, 14454127, 16181239, 9741213, 10852990},
      {13644784, 10912472, 1619612, 13156558, 4011097},
      {2106139, 1965673, 13478100, 12359422, 3948345},
      {13481271, 10306255, 14680810, 9336502, 16297834},
      {10210511, 6775064, 5150817, 15049522, 2369275},
      {6027721, 5659389, 1232255, 2501808, 11987534},
  }};
  Fixture f;
  EXPECT_EQ(f.random.randnum, 8);
  EXPECT_EQ(f.random.randtype, Random::Normal);
  EXPECT_FALSE(f.random.initdone[9]);
  // Drawn round-robin although the reference drew each sequence on its own: the sequences
  // do not disturb one another.
  for (std::size_t k = 0; k < 5; ++k)
    for (int32_t s = 1; s <= 8; ++s)
      EXPECT_EQ(numerator(f.random, s), expected[static_cast<std::size_t>(s)][k])
          << "sequence " << s << " value " << k + 1;
}

TEST(Random, SequenceNineGivesItsBytes) {
  Fixture f;
  f.random.rcxseed(9, 9, 0.0);
  const std::vector<int32_t> expected = {104, 132, 251, 202, 94, 87, 190, 236, 187, 24};
  for (int32_t b : expected) EXPECT_EQ(f.random.ranbyt(), b);
}

TEST(Random, ReseedingRestartsAndTheKeyLengthFollowsSystemParameter19) {
  struct Case {
    int32_t seed;
    double sysparam19;
    std::array<int64_t, 3> values;
  };
  const std::vector<Case> cases = {
      {5, 0.0, {16454810, 1625912, 10479714}},
      {2100, 0.0, {3746166, 268187, 14441430}},      // 16 key bytes
      {2100, 1.0, {380120, 2196005, 9373779}},       // 8: above 0.5 and seed at most 2100
      {2101, 1.0, {5135301, 11714387, 16095915}},    // 16: the seed is above 2100
      {2101, 2.0, {15257384, 7376457, 1851677}},     // 8: above 1.5 for every seed
      {21474835, 0.0, {8743045, 14943634, 512690}},  // the largest seed, no overflow
      {21474835, 2.0, {1111928, 1511808, 16531996}},
  };
  Fixture f;
  for (const Case& c : cases) {
    for (int pass = 0; pass < 2; ++pass) {
      f.random.selectrand(1, c.seed, c.sysparam19);
      EXPECT_EQ(f.random.randnum, 1);
      for (int64_t v : c.values)
        EXPECT_EQ(numerator(f.random, 1), v) << "seed " << c.seed << " pass " << pass;
    }
  }
  // The sequence number is part of the key: sequence 3 with seed 5 differs from sequence 1.
  f.random.selectrand(3, 5, 0.0);
  for (int64_t v : {10511409, 11197768, 3275686}) EXPECT_EQ(numerator(f.random, 3), v);
}

TEST(Random, SelectingWithSeedZeroKeepsTheState) {
  Fixture f;
  EXPECT_EQ(numerator(f.random, 3), 7626919);
  f.random.selectrand(3, 0, 0.0);
  EXPECT_EQ(f.random.randnum, 3);
  EXPECT_EQ(numerator(f.random, 3), 14454127);
  EXPECT_TRUE(f.log.str().empty());
}

TEST(Random, NormalValuesComeInPolarPairsWithASinglePrecisionSpare) {
  Fixture f;
  const double first = f.random.gausdev(1);
  EXPECT_EQ(first, -0.42315230815156485);
  ASSERT_TRUE(f.random.gstored[1]);
  const float spare = f.random.gset[1];
  const double second = f.random.gausdev(1);
  EXPECT_EQ(second, static_cast<double>(spare));
  EXPECT_EQ(second, -0.6292316317558289);
  EXPECT_FALSE(f.random.gstored[1]);
  EXPECT_EQ(f.random.gausdev(1), 0.42603987985857333);
  EXPECT_EQ(f.random.gausdev(1), 0.5900352597236633);
}

TEST(Random, SpareBelongsToItsSequenceAndDrawsNoNumbers) {
  Fixture f;
  EXPECT_EQ(f.random.gausdev(2), -1.9696367001244004);
  // Other sequences and the uniform values of sequence 2 leave the spare alone.
  f.random.gausdev(3);
  f.random.selectrand(5, 0, 0.0);
  EXPECT_EQ(numerator(f.random, 2), 834300);
  EXPECT_EQ(f.random.gausdev(2), -1.2140051126480103);

  // A new seed drops the spare: the sequence restarts with the first value of a pair.
  Fixture g;
  EXPECT_EQ(g.random.gausdev(2), -1.9696367001244004);
  g.random.selectrand(2, 2, 0.0);
  EXPECT_FALSE(g.random.gstored[2]);
  EXPECT_EQ(g.random.gausdev(2), -1.9696367001244004);
}

TEST(Random, PoissonUsesTheProductBelowTenAndTheNormalApproximationFromTen) {
  struct Case {
    double mu;
    std::array<double, 8> values;
  };
  const std::vector<Case> cases = {
      {9.99, {11, 11, 5, 12, 5, 4, 12, 14}},
      {10.0, {12, 13, 10, 9, 8, 8, 12, 8}},
      {3.0, {3, 1, 4, 3, 4, 4, 2, 1}},
      {0.5, {1, 0, 1, 0, 0, 2, 1, 1}},
      {250.0, {258, 267, 252, 247, 239, 241, 261, 238}},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (double v : c.values) EXPECT_EQ(f.random.poissdev(c.mu, 4), v) << "mean " << c.mu;
  }
  // Mean 10 takes one normal value per draw: the second draw uses the spare, so exactly one
  // polar pair (two uniform values, as that pair was accepted at once) is consumed.
  Fixture f;
  f.random.poissdev(10.0, 4);
  EXPECT_TRUE(f.random.gstored[4]);
}

TEST(Random, PoissonNeverNegative) {
  // Seed 2952 gives a first normal value of -3.4469..., so 10 + sqrt(10) * z is below -0.5.
  Fixture f;
  f.random.selectrand(1, 2952, 0.0);
  EXPECT_EQ(f.random.gausdev(1), -3.446943160282869);
  f.random.selectrand(1, 2952, 0.0);
  EXPECT_EQ(f.random.poissdev(10.0, 1), 0.0);
}

TEST(Random, CurrentSequenceDrawsFollowTheDistribution) {
  Fixture f;  // sequence 8, normal
  EXPECT_EQ(f.random.xxrand(5.0, 2.0), 2.2215355666510614);
  EXPECT_EQ(f.random.xxrand(5.0, 2.0), 2.5965137481689453);
  EXPECT_EQ(f.random.xxrand(5.0, 2.0), 3.176669764042666);

  Fixture g;
  g.random.selectrand(3, 0, 0.0);
  g.random.randtype = Random::Uniform;
  EXPECT_EQ(g.random.xxrand(-1.0, 3.0), 0.81839919090271);
  EXPECT_EQ(g.random.xxrand(-1.0, 3.0), 2.4461324214935303);
  EXPECT_EQ(g.random.xxrand(-1.0, 3.0), 2.857908010482788);
  g.random.randtype = Random::Poisson;
  EXPECT_EQ(g.random.xxrand(4.0, 99.0), 5.0);
  EXPECT_EQ(g.random.xxrand(4.0, 99.0), 5.0);
  EXPECT_EQ(g.random.xxrand(4.0, 99.0), 2.0);
}

TEST(Random, YesNoDecisions) {
  Fixture f;
  const std::vector<bool> half = {true,  false, false, false, true,  true,  false,
                                  false, false, true,  false, true,  false, true,
                                  true,  false, true,  true,  false, true};
  for (bool expected : half) EXPECT_EQ(f.random.randyesno(0.5, 0.0), expected);

  Fixture g;
  const std::vector<bool> mixed = {false, true,  false, false, false, true,
                                   false, false, false, true,  false, true};
  for (std::size_t k = 0; k < mixed.size(); ++k)
    EXPECT_EQ(g.random.randyesno(k % 2 == 0 ? 0.25 : 0.75, 0.0), mixed[k]) << k;
}

TEST(Random, YesNoAtOneOrMoreDrawsNothingAndAtZeroDrawsAByte) {
  Fixture f;
  EXPECT_TRUE(f.random.randyesno(1.0, 0.0));
  EXPECT_TRUE(f.random.randyesno(2.0, 0.0));
  EXPECT_FALSE(f.random.initdone[9]);          // not even seeded
  EXPECT_FALSE(f.random.randyesno(0.0, 0.0));  // seeds sequence 9 and draws its byte 104
  EXPECT_TRUE(f.random.initdone[9]);
  EXPECT_TRUE(f.random.randyesno(1.0, 0.0));
  EXPECT_FALSE(f.random.randyesno(-3.0, 0.0));  // draws byte 132
  EXPECT_EQ(f.random.ranbyt(), 251);

  // A sequence 9 seeded by "setrand" is used as it stands, not seeded again: after its byte 104
  // the decision sees 132.
  Fixture g;
  g.random.selectrand(9, 9, 0.0);
  EXPECT_EQ(g.random.ranbyt(), 104);
  EXPECT_FALSE(g.random.randyesno(105.0 / 256.0, 0.0));
  // The comparison is strict: byte 251 against p = 251 / 256 says no, against a hair more yes.
  Fixture h;
  h.random.randyesno(0.5, 0.0);
  h.random.randyesno(0.5, 0.0);
  EXPECT_FALSE(h.random.randyesno(251.0 / 256.0, 0.0));
  EXPECT_TRUE(h.random.randyesno(202.0 / 256.0 + 1e-12, 0.0));
}

TEST(Random, SmallGeneratorAndSkipping) {
  const std::array<float, 5> expected = {0.23886562883853912f, 0.9515697360038757f,
                                         0.37422820925712585f, 0.5762844681739807f,
                                         0.4605167508125305f};
  Fixture f;
  EXPECT_EQ(f.random.randomseed, 1);
  EXPECT_EQ(f.random.portablerandom, 1);
  for (float v : expected) EXPECT_EQ(f.random.randu(), v);

  Fixture g;
  g.random.randomtoskip = 3;
  g.random.randominit();
  EXPECT_EQ(g.random.randomskipped, 3);
  EXPECT_EQ(g.random.randu(), expected[3]);
  g.random.randominit();  // nothing more to skip
  EXPECT_EQ(g.random.randu(), expected[4]);
}

TEST(Random, SelectionErrorsEndTheRunAsUserErrors) {
  const std::string stars(60, '*');
  struct Case {
    int32_t s, n;
    std::string lines;  // what follows the header
  };
  const std::vector<Case> cases = {
      {10, 1, " Bad code in selecting random number sequence:       10\n"},
      {0, 1, " Bad code in selecting random number sequence:        0\n"},
      {9, 0, " No seed set for random generator #        9\n"},
      {2, -5,
       " " + stars + "  1\n * Random seed must be =0 (keep previous) or >0 (set new). Now it is" +
           "       -5\n " + stars + "  1\n"},
      {2, 21474836,
       " " + stars + "  1\n * New random seed is too large, limit is 21474835\n " + stars +
           "  1\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_EQ(endStatus([&] { f.random.selectrand(c.s, c.n, 0.0); }), 1);
    EXPECT_EQ(f.log.str(),
              " \n ERROR in using TULM:\n" + c.lines + " Run is ended now because of this error!\n")
        << c.s << " " << c.n;
  }
}

TEST(Random, SequenceNineIsSelectableOnceSeeded) {
  Fixture f;
  f.random.randyesno(0.5, 0.0);
  f.random.selectrand(9, 0, 0.0);
  EXPECT_EQ(f.random.randnum, 9);
  // Sequence 9 serves only bytes: a number drawn from it ends the run, on the screen only.
  EXPECT_EQ(endStatus([&] { f.random.xxrand(0.0, 1.0); }), 1);
  EXPECT_EQ(f.screen.str(), " Bad # for random generator:            9\n");
  EXPECT_EQ(f.log.str(), "");
}

TEST(Random, DrawingWithoutASequenceOrDistributionIsAnError) {
  Fixture f;
  f.random.randnum = 0;
  EXPECT_EQ(endStatus([&] { f.random.xxrand(0.0, 1.0); }), 1);
  EXPECT_EQ(f.log.str(),
            " \n ERROR in using TULM:\n Random number generator not initialized\n"
            " Run is ended now because of this error!\n");

  Fixture g;
  g.random.randtype = 3;
  EXPECT_EQ(endStatus([&] { g.random.xxrand(0.0, 1.0); }), 2);
  EXPECT_EQ(g.log.str(),
            " \n INTERNAL ERROR in TULM:\n Bad value of variable \"randtype\"\n"
            " Run is ended now because of this error!\n");
}

TEST(Random, KernelMisuseStopsWithAScreenLine) {
  {
    Fixture f;
    EXPECT_EQ(endStatus([&] { f.random.rcxseed(10, 1, 0.0); }), 2);
    EXPECT_EQ(f.screen.str(), " Bad pseudorandom sequence code when initializing:           10\n");
  }
  {
    Fixture f;
    EXPECT_EQ(endStatus([&] { f.random.rcxrand(0); }), 1);
    EXPECT_EQ(f.screen.str(), " Bad # for random generator:            0\n");
  }
  {
    Fixture f;
    f.random.initdone[5] = false;
    EXPECT_EQ(endStatus([&] { f.random.rcxrand(5); }), 2);
    EXPECT_EQ(f.screen.str(), " Calling non-initialized random generator:            5\n");
  }
  {
    Fixture f;
    EXPECT_EQ(endStatus([&] { f.random.ranbyt(); }), 2);
    EXPECT_EQ(f.screen.str(), " Calling non-initialized random byte generator:            9\n");
    EXPECT_EQ(f.log.str(), "");
  }
}

}  // namespace
}  // namespace tulm::support
