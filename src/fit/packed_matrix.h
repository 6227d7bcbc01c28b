// Symmetric positive (semi)definite matrices in profile ("packed") form: only the lower triangle
// is stored, each row from its first structurally non-zero column to the diagonal, rows one after
// another. The fit keeps its full preconditioner in one such matrix, factorises it with a
// root-free Cholesky factorisation that never fails (small or negative pivots are raised and
// counted) and solves with the factor. Also the two dense in-place inverters.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "support/bounded.h"

namespace tulm::support {
class Console;
}

namespace tulm::fit {

struct PackedMatrix {
  int32_t capacity = 0;     // length of the value store
  int32_t sfpdim = 0;       // leading columns kept as a full block; always 0 here
  int32_t fill = 0;         // last used position of the value store
  int32_t maxfill = 0;      // largest fill reached
  int32_t lastrow = 0;      // rows defined so far
  int32_t n = 0;            // order of the matrix
  int32_t free = 0;         // capacity - fill
  int32_t adjustcount = 0;  // diagonal adjustments made by the factorisations

  support::Bounded<int32_t> rowoff;    // 1..n: element (r, c) is at values[rowoff[r] + c]
  support::Bounded<int32_t> firstcol;  // 1..n: first stored column of row r
  support::Bounded<int32_t> diagpos;   // 1..n: position of the diagonal of row r
  support::Bounded<double> values;     // 1..capacity
  support::Bounded<double> shadow;     // copy of values
  support::Bounded<double> full;       // the full block (a single dummy element)
  support::Bounded<double> fullshadow;
  std::vector<double> work;  // working row of the factorisation

  bool allocated() const { return n > 0; }
  // Element (r, c), c <= r, inside the profile of row r.
  double& at(int32_t r, int32_t c) { return values[rowoff[r] + c]; }
  double at(int32_t r, int32_t c) const { return values[rowoff[r] + c]; }
};

// Allocates the record for order n with a value store of `capacity` elements and a shadow of
// `shadowsize`; row 1 is defined (first column 1), fill = maxfill = lastrow = 1. If status is 0
// on entry it becomes model::kNoMemory when an allocation fails (the record is then left
// unallocated).
void maproini(PackedMatrix& m, int32_t n, int32_t capacity, int32_t shadowsize, int32_t sfpdim,
              int32_t& status);

// Structure calls: (0, 0) empties the matrix (values 0, only row 1 defined); (0, c) cuts it back
// to its first c rows; (r, c) with 1 <= c <= r defines row r with first column c (rows skipped
// since the last defined row become diagonal-only), or, for a row already defined, checks that c
// does not widen it. The value form also sets every element of a newly defined row to `value`.
// A structure error is an internal error.
void mapropack(support::Console& console, PackedMatrix& m, int32_t row, int32_t col);
void mapropack(support::Console& console, PackedMatrix& m, int32_t row, int32_t col, double value);

// "put" copies the values into the shadow, "get" copies them back.
void maproshadow(support::Console& console, PackedMatrix& m, std::string_view code);

// Factorises rows m0+1..nn in place into L diag(d) L^T: the unit lower factor left of the
// diagonal, the inverse pivots 1/d on it. On entry mode selects the pivot rule (negative:
// d = max(|a - s|, s/|mode| + 1e-25); zero or positive: pivots below the relative tolerance
// mode*1000*eps are replaced and recorded); on return it holds the status: the first recorded
// row r as r (-r for a failure), each further record adding 10000 to the magnitude.
void maprochol(support::Console& console, PackedMatrix& m, int32_t m0, int32_t nn, int32_t& mode);

// Forward solve with the factor over rows 1..nn (code > 0: from row code+1 on); x[0] is row 1.
// code -1 then scales by the square roots of the inverse pivots, other codes below 1 by the
// inverse pivots.
void maprolsol(support::Console& console, const PackedMatrix& m, int32_t code, int32_t nn,
               std::span<double> x);
// Backward solve with the transposed factor, after scaling by the square roots of the inverse
// pivots (code must be -1). maprolsol(-1) followed by maproltsol applies the inverse matrix.
void maproltsol(support::Console& console, const PackedMatrix& m, int32_t nn, std::span<double> x,
                int32_t code);

// A dense matrix with 1-based (row, column) indexing, stored column by column.
struct DenseMatrix {
  int32_t rows = 0;
  int32_t cols = 0;
  std::vector<double> v;

  DenseMatrix() = default;
  DenseMatrix(int32_t r, int32_t c, double init = 0.0)
      : rows(r), cols(c), v(static_cast<std::size_t>(r) * static_cast<std::size_t>(c), init) {}
  double& operator()(int32_t i, int32_t j) {
    return v[static_cast<std::size_t>(i - 1) +
             static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(rows)];
  }
  double operator()(int32_t i, int32_t j) const {
    return v[static_cast<std::size_t>(i - 1) +
             static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(rows)];
  }
};

// In-place inverse of the leading n x n part of a by Gauss-Jordan elimination without pivoting
// and without a singularity test.
void gausinv8(int32_t n, DenseMatrix& a);

// The same after multiplying every diagonal entry by 1 + reg; before step k the elimination stops
// with status = k when |regularised diagonal(k)| * tol >= |current pivot| (a then left partly
// transformed). A complete inversion gives status 0.
void gausinvreg(support::Console& console, int32_t n, DenseMatrix& a, double reg, double tol,
                int32_t& status);

}  // namespace tulm::fit
