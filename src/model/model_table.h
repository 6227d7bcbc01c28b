// The model table: the whole fitted model as one vector of 32-bit words. Positions 1..10 hold the
// header, then come the equation records (flag, index, number of terms, term size codes, factor
// index lists) and a final zero. The vector always reaches modeldim + 300010 (see kModelMargin).
#pragma once

#include <cstdint>
#include <vector>

namespace tulm::support {
class Console;
}

namespace tulm::model {

struct RunState;

// Words kept beyond the logical capacity. Equations are expanded in the passes' own workspaces
// now; the margin stays, so that the capacities and their limits stay what they were.
inline constexpr int32_t kModelMargin = 300010;
// Largest number of factor references in one term (unexpanded); the model build refuses more.
inline constexpr int32_t kMaxTermSize = 12;
// Largest expanded form of one equation: its term-count word, term codes and factor indices.
inline constexpr int32_t kMaxEquationItems = 300000;
// Largest logical capacity that the 32-bit positions of the table can address.
inline constexpr int64_t kMaxModeldim = INT32_MAX - kModelMargin - 1;

// Equation flags.
enum class EquFlag : int32_t {
  End = 0,        // the final zero
  Data = 1,       // main or auxiliary equation
  Obsolete2 = 2,  // rejected by the build
  Obsolete6 = 6,  // rejected by the build
  Normal = 7,     // plain SE equation
  Exp = 11,
  Inv = 12,
  Ipower = 13,
  Rpower = 14,
  Abs = 15,
  Knee = 16,
  Limited = 17,
  Sqrt = 18,
  Psquare = 19,
  Nsquare = 20,
};

struct ModelTable {
  // Grows the table to capacity n, keeping positions 1..min(n, modeldim); the first call
  // allocates it. A failed allocation ends the run.
  void swapmodel(support::Console& console, int64_t n);

  // Stores v at position i, growing the table first when i lies beyond modeldim.
  void setmodel(support::Console& console, int64_t i, int32_t v) {
    if (i > modeldim || usemodel == 0 || i < 1) [[unlikely]] {
      prepare(console, i);
    }
    model[static_cast<std::size_t>(i)] = v;
  }

  bool allocated() const { return usemodel != 0; }
  // Word at position i (0 <= i <= modeldim + 300010), unchecked.
  int32_t operator[](int64_t i) const { return model[static_cast<std::size_t>(i)]; }
  int32_t* words() { return model.data(); }
  const int32_t* words() const { return model.data(); }

  // The words, positions 0..modeldim+300010; position 0 is never used.
  std::vector<int32_t> model;
  int32_t modeldim = 0;     // logical capacity; the script may set it before the equations
  int32_t modelsize = 0;    // position of the final zero once the table is complete
  int32_t usemodel = 0;     // 0 none allocated, 1 held in the first vector, 2 in the second
  bool usedmodel2 = false;  // the table had to grow while it was written

 private:
  // The cold path of setmodel: the checks and the growth.
  void prepare(support::Console& console, int64_t i);
};

// Decodes a term size code in place: m becomes the multiplicity (1 for a single term) and a
// multiterm code (above 100) is replaced by its signed size (code mod 100) - 50.
inline void xtermsize(int32_t& code, int32_t& m) {
  if (code > 100) {
    m = code / 100;
    code = code % 100 - 50;
  } else {
    m = 1;
  }
}

// Before the equations section: sizes the table for the index spaces (raising modeldim when the
// required 7 words per data value and SE element exceed it), allocates it and writes the header.
// The equation writer continues after position 10.
void openModelTable(support::Console& console, ModelTable& table, const RunState& state);

// After the equations section, with the position of the last word written: stores the final
// zero, moves the table back into the first vector and, when it had to grow, writes the
// required size.
void closeModelTable(support::Console& console, ModelTable& table, int32_t modelequori);

}  // namespace tulm::model
