// Random numbers: nine independent, reproducible pseudo-random sequences built on a byte-stream
// generator with one 256-entry permutation each (sequences 1-8 feed the uniform, normal and
// Poisson distributions, sequence 9 the yes/no decisions of data sub-sampling), and a separate
// small linear congruential generator for plain uniform values in a range.
#pragma once

#include <array>
#include <cstdint>

#include "support/console.h"

namespace tulm::support {

class Random {
 public:
  static constexpr int32_t kSequences = 9;         // sequences 1..9; slot 0 is unused
  static constexpr int32_t kNumericSequences = 8;  // sequences 1..8 serve the distributions
  static constexpr int32_t kYesNoSequence = 9;
  static constexpr int32_t kMaxSeed = 21474835;

  // Distribution codes of `randtype`.
  enum Distribution : int32_t { Uniform = 0, Normal = 1, Poisson = 2 };

  // The start-up state of a run: the small generator with seed 1, nothing to skip and the portable
  // generator selected; sequences 1-8 seeded with their own numbers (so sequence 8 is current)
  // and the normal distribution selected. Messages go to `console`.
  explicit Random(Console& console);

  // Seeds sequences 1-8 with seeds 1-8, in that order, and selects the normal distribution.
  // `sysparam19` is system parameter 19, which chooses the key length.
  void initsequences(double sysparam19);

  // --- the byte-stream kernel ---
  // Seeds sequence s (1-9) with seed n; `sysparam19` chooses the key length (16 bytes, or 8).
  void rcxseed(int32_t s, int32_t n, double sysparam19);
  // Next uniform value in [0, 1) with 24 random bits from sequence s (1-8).
  double rcxrand(int32_t s);
  // Next byte 0-255 from sequence 9.
  int32_t ranbyt();

  // --- the distributions ---
  // Makes sequence s current and, for a positive seed n, reseeds it ("setrand"); n = 0 keeps the
  // sequence's state.
  void selectrand(int32_t s, int32_t n, double sysparam19);
  // Standard normal value from sequence s (polar method, one spare value kept per sequence).
  double gausdev(int32_t s);
  // Poisson-distributed integer with mean mu from sequence s, as an integral double: the normal
  // approximation for large means can exceed the 32-bit range.
  double poissdev(double mu, int32_t s);
  // A value from the current sequence and distribution: uniform in [a, b), normal with mean a
  // and standard deviation b, or Poisson with mean a (b ignored).
  double xxrand(double a, double b);
  // True with probability p; sequence 9 is seeded with seed 9 on first use. `sysparam19` is
  // needed only for that first seeding.
  bool randyesno(double p, double sysparam19);

  // --- the small congruential generator ---
  // Discards values from `randomskipped` + 1 to `randomtoskip`.
  void randominit();
  // Next uniform value of the small generator, in single precision.
  float randu();

  // State of the byte-stream kernel, indexed by sequence 1..9.
  std::array<std::array<int32_t, 256>, kSequences + 1> rcxb{};  // one permutation of 0..255 each
  std::array<int32_t, kSequences + 1> rcxii{};
  std::array<int32_t, kSequences + 1> rcxjj{};
  std::array<int32_t, 16> rcxkey{};  // key bytes of the last seeding
  std::array<bool, kSequences + 1> initdone{};

  // State of the distributions.
  int32_t randnum = 0;                       // current sequence, 0 while none is selected
  int32_t randtype = 0;                      // current distribution (Distribution)
  std::array<float, kSequences + 1> gset{};  // spare normal value of each sequence
  std::array<bool, kSequences + 1> gstored{};

  // State of the small generator.
  int32_t randomseed = 1;
  int32_t portablerandom = 1;
  int32_t randomtoskip = 0;
  int32_t randomskipped = 0;

 private:
  // One step of the byte stream of sequence s.
  int32_t rcxbyte(int32_t s);
  // Writes text and number list-directed to the screen and ends the run.
  [[noreturn]] void screenStop(const char* text, int32_t number, int status);

  Console* console_;
};

}  // namespace tulm::support
