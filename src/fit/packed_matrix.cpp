/*
 * Stores a symmetric matrix in profile form, factorises it, solves with the factor, and inverts
 * dense matrices in place. Rows share one value store and are addressed through the rowoff,
 * firstcol and diagpos tables, which the structure calls extend in row order. The path is
 * allocation, row definition, accumulation of values by the caller, factorisation, then the two
 * triangular solves. The factor overwrites the matrix, so a caller needing both saves the values
 * in the shadow first. Structural misuse ends the run instead of returning an error.
 */
#include "fit/packed_matrix.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>

#include "format/format.h"
#include "model/allocation.h"
#include "support/console.h"

namespace tulm::fit {

namespace {

// The errors of the matrix routines go to the screen only, in list-directed form (a blank, the
// text, then each number in a field of 12), and end the run as internal errors.
[[noreturn]] void matrixerror(support::Console& console, std::string_view text,
                              std::initializer_list<int32_t> numbers = {}) {
  std::string line(text);
  for (int32_t v : numbers) {
    for (const std::string& field :
         format::formatRecords("(I12)", {format::FormatItem::integer(v)}))
      line += field;
  }
  console.screenText(line);
  console.stop(2);
}

[[noreturn]] void nomemory(support::Console& console) {
  console.screenText("Memory allocation failed");
  console.stop(2);
}

// The row tables describe a valid profile for row r.
bool rowok(const PackedMatrix& m, int32_t r) {
  // Together these tests bound the whole row: it starts at position 1 or later and its diagonal
  // lies within capacity, so the loops that walk it through raw pointers stay inside the store.
  const int32_t fc = m.firstcol[r];
  return fc >= 1 && fc <= r && m.diagpos[r] == m.rowoff[r] + r && m.diagpos[r] <= m.capacity &&
         m.rowoff[r] + fc >= 1;
}

// Row 1 can only start at column 1, so it is defined here and every later row has a predecessor
// whose rowoff it can extend. For n >= 1 maxfill is raised, not reset, so the peak survives an
// emptying.
void firstrow(PackedMatrix& m) {
  if (m.n < 1) {
    m.fill = m.maxfill = m.lastrow = 0;
    m.free = m.capacity;
    return;
  }
  m.firstcol[1] = 1;
  m.rowoff[1] = 0;
  m.diagpos[1] = 1;
  m.fill = 1;
  m.maxfill = std::max(m.maxfill, 1);
  m.lastrow = 1;
  m.free = m.capacity - 1;
}

}  // namespace

void maproini(PackedMatrix& m, int32_t n, int32_t capacity, int32_t shadowsize, int32_t sfpdim,
              int32_t& status) {
  // The fresh record has n = 0, and n is set only after every allocation has succeeded, so
  // allocated() stays false after a failure.
  m = PackedMatrix{};
  try {
    m.rowoff.allocate(1, n, 0);
    m.firstcol.allocate(1, n, 0);
    m.diagpos.allocate(1, n, 0);
    m.values.allocate(1, capacity, 0.0);
    m.shadow.allocate(1, shadowsize, 0.0);
    // The full block is never used here: a single dummy element.
    m.full.allocate(1, 1, 0.0);
    m.fullshadow.allocate(1, 1, 0.0);
    m.work.assign(static_cast<std::size_t>(std::max(n, 0)) + 1, 0.0);
  } catch (const std::bad_alloc&) {
    m = PackedMatrix{};
    if (status == 0) status = model::kNoMemory;
    return;
  } catch (const std::length_error&) {
    m = PackedMatrix{};
    if (status == 0) status = model::kNoMemory;
    return;
  }
  m.n = std::max(n, 0);
  m.capacity = std::max(capacity, 0);
  m.sfpdim = sfpdim;
  m.maxfill = 0;
  m.adjustcount = 0;
  firstrow(m);
}

void mapropack(support::Console& console, PackedMatrix& m, int32_t row, int32_t col) {
  auto structure = [&](int32_t code) {
    matrixerror(console, "Internal error in calling mapropack. code, row, col, lastrow:",
                {code, row, col, m.lastrow});
  };
  if (row == 0) {
    if (col == 0) {
      // Empty the matrix.
      m.values.fill(0.0);
      firstrow(m);
      return;
    }
    if (col > m.sfpdim && col <= m.lastrow) {
      // Cut back to the first col rows.
      m.lastrow = col;
      m.fill = m.diagpos[col];
      // Defining a row without a value leaves the store untouched, so old numbers past the cut
      // would reappear in rows defined there later.
      for (int32_t p = m.fill + 1; p <= m.capacity; ++p) m.values[p] = 0.0;
      m.free = m.capacity - m.fill;
      return;
    }
    structure(1);
  }
  if (row < 0 || row > m.n) structure(2);
  // Columns at or below sfpdim would address the full block, which is not built.
  if (col <= m.sfpdim || col < 1 || col > row) structure(3);
  if (row <= m.lastrow) {
    // A row already defined cannot be widened.
    if (col < m.firstcol[row]) structure(4);
    return;
  }
  // A skipped row takes a single position: with rowoff unchanged, its diagonal lands one place
  // after the previous one.
  for (int32_t s = m.lastrow + 1; s <= row - 1; ++s) {
    m.firstcol[s] = s;
    m.rowoff[s] = m.rowoff[s - 1];
    m.diagpos[s] = m.rowoff[s] + s;
  }
  // The new row starts right after the previous diagonal. Row 2 with col 1 gives off = 0 + 2 - 1 =
  // 1, so its elements sit at 2 and 3 and fill becomes 3. The sum is formed in 64 bits so that an
  // oversized row meets the capacity test before it is narrowed.
  const int64_t off = static_cast<int64_t>(m.rowoff[row - 1]) + row - col;
  const int64_t fill = off + row;
  if (fill > m.capacity) structure(5);
  m.rowoff[row] = static_cast<int32_t>(off);
  m.fill = static_cast<int32_t>(fill);
  m.maxfill = std::max(m.maxfill, m.fill);
  m.free = m.capacity - m.fill;
  m.lastrow = row;
  m.diagpos[row] = m.fill;
  m.firstcol[row] = col;
}

void mapropack(support::Console& console, PackedMatrix& m, int32_t row, int32_t col, double value) {
  const int32_t before = m.lastrow;
  mapropack(console, m, row, col);
  // Only a row that this call has just defined is filled. Row 1 exists from the start, and rows
  // skipped on the way keep what the store holds.
  if (row > before) {
    for (int32_t p = m.rowoff[row] + col; p <= m.diagpos[row]; ++p) m.values[p] = value;
  }
}

void maproshadow(support::Console& console, PackedMatrix& m, std::string_view code) {
  const bool put = code == "put";
  const bool get = code == "get";
  if (!put && !get) {
    std::string text = "Internal error: Bad code when calling maproshadow:";
    text += code;
    matrixerror(console, text);
  }
  // Only values are copied, not the row tables, so a "get" is meaningful only while the structure
  // is the one present at the "put".
  if (m.shadow.size() != m.values.size() || m.fullshadow.size() != m.full.size())
    matrixerror(console, "Internal error in calling maproshadow: bad size of mat2");
  if (put) {
    std::copy(m.values.data(), m.values.data() + m.values.size(), m.shadow.data());
    std::copy(m.full.data(), m.full.data() + m.full.size(), m.fullshadow.data());
  } else {
    std::copy(m.shadow.data(), m.shadow.data() + m.shadow.size(), m.values.data());
    std::copy(m.fullshadow.data(), m.fullshadow.data() + m.fullshadow.size(), m.full.data());
  }
}

void maprochol(support::Console& console, PackedMatrix& m, int32_t m0, int32_t nn, int32_t& mode) {
  if (nn > m.lastrow)
    matrixerror(console, "Internal error in calling maprochol: stored dim < requested dim :",
                {nn, m.lastrow});
  // With sfpdim 0 only m0 = 0 passes.
  if (m0 != 0 && !(m0 > 0 && m0 <= m.sfpdim))
    matrixerror(console, "Internal error in calling maprochol: 0<m0<=sfpdim");

  // Pivot factor. A zero mode would give a zero tolerance and an infinite replacement pivot; it is
  // taken as the smallest positive tolerance instead.
  const bool raise = mode < 0;
  const double h = raise ? 1.0 + 1.0 / std::abs(static_cast<double>(mode))
                         : 1.0 + static_cast<double>(std::max(mode, 1)) * 1000.0 * 2.220446e-16;
  int32_t status = 0;
  // The first record fixes the row, later ones only count: rows 3, 8 and 9 give 3, 10003, 20003.
  // Once negative the status stays negative, and the magnitude saturates instead of overflowing.
  auto record = [&status](int32_t r, bool failure) {
    if (status == 0) {
      status = failure ? -r : r;
      return;
    }
    const int32_t magnitude =
        std::abs(status) <= INT32_MAX - 10000 ? std::abs(status) + 10000 : INT32_MAX;
    status = (failure || status < 0) ? -magnitude : magnitude;
  };

  if (m.work.size() < static_cast<std::size_t>(m.n) + 1) {
    try {
      m.work.assign(static_cast<std::size_t>(m.n) + 1, 0.0);
    } catch (const std::bad_alloc&) {
      nomemory(console);
    }
  }
  double* u = m.work.data();
  double* val = m.values.base();
  const int32_t* rowoff = m.rowoff.base();
  const int32_t* firstcol = m.firstcol.base();
  const int32_t* diagpos = m.diagpos.base();

  for (int32_t r = m0 + 1; r <= nn; ++r) {
    if (!rowok(m, r)) matrixerror(console, "maprochol: bad matrix structure");
    const int32_t fc = firstcol[r];
    double* row = val + rowoff[r];
    double s = 0.0;
    // u[c] holds L(r,c) times the pivot d(c), and multiplying by the stored inverse pivot gives
    // L(r,c). The inner sum starts at the later of the two first columns, since elements left of
    // either are zero. s gathers what the earlier columns take from the diagonal.
    for (int32_t c = fc; c <= r - 1; ++c) {
      const double* rowc = val + rowoff[c];
      double sum = 0.0;
      for (int32_t k = std::max(fc, firstcol[c]); k <= c - 1; ++k) sum += u[k] * rowc[k];
      const double uc = row[c] - sum;
      u[c] = uc;
      const double l = uc * val[diagpos[c]];
      // On this exit the rows before r hold the factor and row r is partly overwritten, so the
      // values are neither the original matrix nor a usable factor.
      if (std::fabs(l) > 1e30) {
        record(r, true);
        mode = status;
        return;
      }
      row[c] = l;
      s += l * uc;
    }
    double a = row[r];
    double inverse;
    if (raise) {
      if (a == 0.0 && s == 0.0) {
        inverse = 1.0;
      } else {
        // Raising a to 2s - a turns a negative pivot into its absolute value; the other bound
        // keeps the pivot at s/|mode| or more. With mode -2, a = 3 and s = 4, b = max(5, 6) = 6,
        // the pivot is 2 and the inverse 0.5.
        const double b = std::max(2.0 * s - a, h * s + 1e-25);
        if (b > a) {
          a = b;
          ++m.adjustcount;
        }
        inverse = 1.0 / (a - s);
      }
    } else if (a <= h * s + 1e-30) {
      // The pivot used is (h - 1) * (a + 1e-10). With mode 1 and a = 1, h - 1 is about 2.2e-13, so
      // the stored inverse is about 4.5e12.
      inverse = (1.0 / (h - 1.0)) / (a + 1e-10);
      ++m.adjustcount;
      record(r, false);
    } else {
      inverse = 1.0 / (a - s);
    }
    row[r] = inverse;
  }
  mode = status;
}

void maprolsol(support::Console& console, const PackedMatrix& m, int32_t code, int32_t nn,
               std::span<double> x) {
  if (nn > m.lastrow)
    matrixerror(console, "Internal error in calling maprolsol: stored dim < requested dim :",
                {nn, m.lastrow});
  if (nn > static_cast<int64_t>(x.size())) matrixerror(console, "Chol-lsol internal error");
  const double* val = m.values.base();
  double* xb = x.data() - 1;  // xb[r] is row r
  // Rows run upwards because row r needs the final x of every earlier column in its profile.
  for (int32_t r = std::max(code, 0) + 1; r <= nn; ++r) {
    if (!rowok(m, r)) matrixerror(console, "Chol-lsol internal error");
    const double* row = val + m.rowoff[r];
    double sum = 0.0;
    for (int32_t c = m.firstcol[r]; c <= r - 1; ++c) sum += row[c] * xb[c];
    xb[r] -= sum;
  }
  // The square-root form leaves half of the pivot scaling to maproltsol. A code of 1 or more
  // returns the plain forward solution, unscaled.
  if (code == -1) {
    for (int32_t r = 1; r <= nn; ++r) xb[r] = std::sqrt(val[m.diagpos[r]]) * xb[r];
  } else if (code < 1) {
    for (int32_t r = 1; r <= nn; ++r) xb[r] = xb[r] * val[m.diagpos[r]];
  }
}

void maproltsol(support::Console& console, const PackedMatrix& m, int32_t nn, std::span<double> x,
                int32_t code) {
  if (code != -1)
    matrixerror(console, "Internal error in calling maproltsol: bad parameter m0 =", {code});
  if (nn > m.lastrow || nn > static_cast<int64_t>(x.size()))
    matrixerror(console, "Chol-ltsol internal error");
  const double* val = m.values.base();
  double* xb = x.data() - 1;
  for (int32_t r = 1; r <= nn; ++r) xb[r] = std::sqrt(val[m.diagpos[r]]) * xb[r];
  // L is stored by rows, so its transpose is solved by distribution: once xb[r] is final, its
  // share is subtracted from all earlier unknowns. Going downwards guarantees that nothing later
  // changes xb[r].
  for (int32_t r = nn; r >= 1; --r) {
    if (!rowok(m, r)) matrixerror(console, "Chol-ltsol internal error");
    const double* row = val + m.rowoff[r];
    const double xr = xb[r];
    for (int32_t c = m.firstcol[r]; c <= r - 1; ++c) xb[c] -= row[c] * xr;
  }
}

namespace {

// One Gauss-Jordan step on column k with pivot p.
void gaussstep(int32_t n, DenseMatrix& a, int32_t k) {
  // Setting the pivot to 1 before the division leaves 1/p in its place, so the inverse grows
  // inside a. Column k of the other rows is overwritten last with -t/p, which is why t is read
  // first. For rows (2, 1) and (1, 1), step 1 gives (0.5, 0.5) and (-0.5, 0.5), step 2 the inverse
  // (1, -1) and (-1, 2).
  const double p = a(k, k);
  a(k, k) = 1.0;
  for (int32_t j = 1; j <= n; ++j) a(k, j) = a(k, j) / p;
  for (int32_t i = 1; i <= n; ++i) {
    if (i == k) continue;
    const double t = a(i, k);
    for (int32_t j = 1; j <= n; ++j) a(i, j) = a(i, j) - t * a(k, j);
    a(i, k) = -t / p;
  }
}

}  // namespace

void gausinv8(int32_t n, DenseMatrix& a) {
  for (int32_t k = 1; k <= n; ++k) gaussstep(n, a, k);
}

void gausinvreg(support::Console& console, int32_t n, DenseMatrix& a, double reg, double tol,
                int32_t& status) {
  std::vector<double> diag;
  try {
    diag.resize(static_cast<std::size_t>(std::max(n, 0)) + 1);
  } catch (const std::bad_alloc&) {
    nomemory(console);
  }
  for (int32_t k = 1; k <= n; ++k) {
    // The regularised diagonal is kept because elimination changes a(k, k) before its own step
    // comes.
    a(k, k) = a(k, k) * (1.0 + reg);
    diag[static_cast<std::size_t>(k)] = a(k, k);
  }
  for (int32_t k = 1; k <= n; ++k) {
    // A pivot that has shrunk this far means column k nearly depends on the earlier ones. With a
    // diagonal of 4 and tol 1e-6, a pivot of 3e-6 stops here, after k - 1 completed steps.
    if (std::fabs(diag[static_cast<std::size_t>(k)]) * tol >= std::fabs(a(k, k))) {
      status = k;
      return;
    }
    gaussstep(n, a, k);
  }
  status = 0;
}

}  // namespace tulm::fit
