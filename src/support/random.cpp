#include "support/random.h"

#include <cmath>
#include <utility>

#include "format/format.h"

namespace tulm::support {

namespace {

// Low eight bits of a 32-bit product-and-sum, with wrap-around.
int32_t low8(uint32_t factor, int32_t value, uint32_t offset) {
  return static_cast<int32_t>((factor * static_cast<uint32_t>(value) + offset) & 0xFFu);
}

// Remainder as a key byte: never negative, so that the key schedule stays inside the permutation.
int32_t keymod(int32_t n, int32_t m) {
  int32_t r = n % m;
  return r < 0 ? r + m : r;
}

}  // namespace

Random::Random(Console& console) : console_(&console) {
  // The small generator: seed 1, nothing to skip, the portable generator.
  randomseed = 1;
  randomtoskip = 0;
  portablerandom = 1;
  randominit();
  // The eight numeric sequences, with the default system parameter 19.
  initsequences(0.0);
}

void Random::initsequences(double sysparam19) {
  for (int32_t i = 1; i <= kNumericSequences; ++i) selectrand(i, i, sysparam19);
  randtype = Normal;
}

void Random::screenStop(const char* text, int32_t number, int status) {
  // The layout of a list-directed write of a text and a 4-byte integer.
  for (const std::string& record : format::formatRecords(
           "(1X,A,I12)", {format::FormatItem::text(text), format::FormatItem::integer(number)}))
    console_->writeScreen(record);
  console_->stop(status);
}

void Random::rcxseed(int32_t s, int32_t n, double sysparam19) {
  // Every caller checks the sequence number first; a bad one here is the program's own fault.
  if (s < 1 || s > kSequences)
    screenStop("Bad pseudorandom sequence code when initializing: ", s, 2);

  rcxkey[0] = low8(7, s, 11);
  rcxkey[1] = low8(13, n, 17);
  rcxkey[2] = low8(19, s, 23);
  rcxkey[3] = low8(29, n, 31);
  rcxkey[4] = low8(37, s, 41);
  rcxkey[5] = low8(43, n, 47);
  rcxkey[6] = low8(53, s, 59);
  rcxkey[7] = low8(61, n, 67);
  static constexpr int32_t kModuli[8] = {13, 17, 19, 23, 29, 31, 37, 41};
  for (int k = 0; k < 8; ++k) rcxkey[8 + k] = keymod(n, kModuli[k]);

  int32_t keylength = 16;
  if (sysparam19 > 1.5 || (sysparam19 > 0.5 && n <= 2100)) keylength = 8;

  std::array<int32_t, 256>& b = rcxb[s];
  for (int32_t i = 0; i < 256; ++i) b[i] = i;
  int32_t j = 0;
  for (int32_t i = 0; i < 256; ++i) {
    j = (j + rcxkey[i % keylength] + b[i]) % 256;
    std::swap(b[i], b[j]);
  }
  rcxii[s] = 0;
  rcxjj[s] = 0;
  initdone[s] = true;
}

int32_t Random::rcxbyte(int32_t s) {
  std::array<int32_t, 256>& b = rcxb[s];
  const int32_t i = (rcxii[s] + 1) % 256;
  const int32_t j = (rcxjj[s] + b[i]) % 256;
  std::swap(b[i], b[j]);
  rcxii[s] = i;
  rcxjj[s] = j;
  // The exchanged pair is combined by exclusive or (not by their sum) to pick the output.
  return b[b[i] ^ b[j]];
}

double Random::rcxrand(int32_t s) {
  // Only a script that selected sequence 9 and then drew a number arrives here with a bad one.
  if (s < 1 || s > kNumericSequences) screenStop("Bad # for random generator: ", s, 1);
  if (!initdone[s]) screenStop("Calling non-initialized random generator: ", s, 2);
  const int32_t b1 = rcxbyte(s);
  const int32_t b2 = rcxbyte(s);
  const int32_t b3 = rcxbyte(s);
  return static_cast<double>(65536 * b1 + 256 * b2 + b3) / 16777216.0;
}

int32_t Random::ranbyt() {
  if (!initdone[kYesNoSequence])
    screenStop("Calling non-initialized random byte generator: ", kYesNoSequence, 2);
  return rcxbyte(kYesNoSequence);
}

void Random::selectrand(int32_t s, int32_t n, double sysparam19) {
  if (s < 1 || s > kSequences)
    console_->fatali("Bad code in selecting random number sequence: ", s);
  randnum = s;
  if (n == 0) {
    if (!initdone[s]) console_->fatali("No seed set for random generator # ", s);
    return;
  }
  if (n < 0)
    console_->fatali("* Random seed must be =0 (keep previous) or >0 (set new). Now it is ", n);
  if (n > kMaxSeed) console_->fatali("* New random seed is too large, limit is", kMaxSeed);
  rcxseed(s, n, sysparam19);
  // A new seed restarts the sequence, so a spare value of the old one is dropped.
  gstored[s] = false;
}

double Random::gausdev(int32_t s) {
  if (s >= 1 && s <= kSequences && gstored[s]) {
    gstored[s] = false;
    return gset[s];
  }
  // Polar method: a point uniform in the unit disc gives two independent normal values; the
  // first coordinate is held in single precision, as is the spare value it yields.
  float x;
  double y;
  double r;
  do {
    const double u1 = rcxrand(s);
    const double u2 = rcxrand(s);
    x = static_cast<float>(2.0 * u1 - 1.0);
    y = 2.0 * u2 - 1.0;
    r = x * x + y * y;  // x * x in single precision
  } while (!(r > 0.0 && r < 1.0));
  const double f = std::sqrt(-2.0 * std::log(r) / r);
  gset[s] = static_cast<float>(x * f);
  gstored[s] = true;
  return y * f;
}

double Random::poissdev(double mu, int32_t s) {
  if (mu < 10.0) {
    // Product of uniform values until it falls to exp(-mu), in single precision.
    const float limit = static_cast<float>(std::exp(-mu));
    int32_t k = -1;
    float p = 1.0f;
    do {
      ++k;
      p = static_cast<float>(p * rcxrand(s));
    } while (p > limit);
    return k;
  }
  // Large means: the nearest integer of the normal approximation, never negative.
  const double k = std::round(mu + std::sqrt(mu) * gausdev(s));
  return k < 0.0 ? 0.0 : k;
}

double Random::xxrand(double a, double b) {
  if (randnum == 0) console_->fatal0("Random number generator not initialized");
  switch (randtype) {
    case Uniform:
      return a + (b - a) * rcxrand(randnum);
    case Normal:
      return b * gausdev(randnum) + a;
    case Poisson:
      return poissdev(a, randnum);
    default:
      console_->ifatal0("Bad value of variable \"randtype\"");
  }
}

bool Random::randyesno(double p, double sysparam19) {
  if (p >= 1.0) return true;
  if (!initdone[kYesNoSequence]) rcxseed(kYesNoSequence, kYesNoSequence, sysparam19);
  const int32_t b = ranbyt();
  return static_cast<double>(b) / 256.0 < p;
}

void Random::randominit() {
  for (int32_t k = randomskipped + 1; k <= randomtoskip; ++k) randu();
  randomskipped = randomtoskip;
}

float Random::randu() {
  // Only the portable generator exists on this platform (`portablerandom` is always 1).
  randomseed = (7141 * randomseed + 54773) % 259200;
  return static_cast<float>(randomseed) * 3.858023e-6f;
}

}  // namespace tulm::support
