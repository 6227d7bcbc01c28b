/*
 * Adds second-derivative terms of products of model elements to the output Hessian. The recursion
 * in expandterm replaces SE elements by the terms of their equations, building each product in the
 * shared fs.exbuffer, and hands finished products to trueinfjaco. That forms one contribution per
 * pair of free factors, and addtoinfmat chooses the cells for it under the current layout. Nothing
 * here clears the matrix, so contributions accumulate over calls.
 */
#include "fit/true_hessian.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "fit/fit_state.h"
#include "fit/fitted_values.h"
#include "format/format.h"
#include "model/allocation.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "support/console.h"

namespace tulm::fit {

using model::ModelTable;
using model::RunState;

namespace {

// A product expanded through SE elements that grows beyond its limit ends the run, with two
// lines in the log.
[[noreturn]] void expandlimit(support::Console& console) {
  for (const std::string& record : format::formatRecords(
           "(1X,A,I12)", {format::FormatItem::text("Expanded term size exceeds max allowed value"),
                          format::FormatItem::integer(kMaxExpandedTerm)}))
    console.writeLog(record);
  console.writeLog(" when forming the true Hessian matrix");
  // Must not return: callers rely on this to keep their writes within the 30-factor arrays.
  console.stop(1);
}

}  // namespace

HessianShape hessianshape(const RunState& s) {
  const int32_t loc = s.hesspackloc;
  if (loc < 0) return {-loc, -int64_t{loc}};
  // With hesspackloc 11 and hesspackwid 5, 10 ordinary columns plus 5 band columns give 15.
  if (loc > 0) return {s.numffr, int64_t{loc} + s.hesspackwid - 1};
  return {s.numffr, s.numffr};
}

void addtoinfmat(HessianMatrix& h, int32_t j1, int32_t j2, double v, int32_t both) {
  const int32_t a = std::max(j1, j2);
  const int32_t b = std::min(j1, j2);
  const int32_t l = h.hesspackloc;
  const int32_t w = h.hesspackwid;
  DenseMatrix& m = h.infmat;
  auto add = [&m, v](int32_t r, int32_t c) {
    if (r >= 1 && r <= m.rows && c >= 1 && c <= m.cols) m(r, c) += v;
  };
  if (l == 0 || a < l || a <= -l) {
    add(a, b);
    // A diagonal pair with both set is added twice to the same cell.
    if (b < a || both != 0) add(b, a);
  } else if (b < l) {
    // Only the lower cell is stored here, since column a lies in the folded band.
    add(a, b);
  } else if (l > 0) {
    if (w < 1) return;
    const int32_t rb = (b - l) % w;
    const int32_t ra = (a - l) % w;
    // Folding keeps only pairs in the same block of w. With l = 11 and w = 5, the pair (19, 17)
    // has offsets 3 and 1 and common start 16, so it goes to (19, 12) and (17, 14); (21, 17) is
    // dropped.
    if (b - rb == a - ra) {
      add(a, l + rb);
      if (b < a || both != 0) add(b, l + ra);
    }
  }
}

void trueinfjaco(support::Console& console, const RunState& s, HessianMatrix& h,
                 std::span<const int32_t> idx, double t, int32_t n) {
  // A single factor is linear and has no second derivative.
  if (n <= 1) return;
  for (int32_t k = 0; k < n; ++k)
    if (idx[static_cast<std::size_t>(k)] > s.numffr)
      console.ifatali("* Illegal index value when calling trueinfjaco. Index value =",
                      idx[static_cast<std::size_t>(k)]);
  if (n > kMaxExpandedTerm) expandlimit(console);
  const double* ff = s.ff.base();
  auto id = [&idx](int32_t k) { return idx[static_cast<std::size_t>(k - 1)]; };
  if (n == 2) {
    // Passing both = 1 makes a repeated element right: x*x gets -t twice on the diagonal, matching
    // its second derivative 2.
    if (id(1) > 0 && id(2) > 0) addtoinfmat(h, id(1), id(2), -t, 1);
    return;
  }
  if (n == 3) {
    if (id(1) > 0 && id(2) > 0) addtoinfmat(h, id(1), id(2), -t * ff[id(3)], 1);
    if (id(1) > 0 && id(3) > 0) addtoinfmat(h, id(1), id(3), -t * ff[id(2)], 1);
    if (id(2) > 0 && id(3) > 0) addtoinfmat(h, id(2), id(3), -t * ff[id(1)], 1);
    return;
  }
  // Prefix products P(l) = t * ff(idx(1)) ... ff(idx(l-1)), suffix products
  // S(l) = ff(idx(l+1)) ... ff(idx(n)); the pair (j, k) gets -P(j) * (between) * S(k).
  double value[kMaxExpandedTerm + 1];
  double prefix[kMaxExpandedTerm + 1];
  double suffix[kMaxExpandedTerm + 1];
  for (int32_t l = 1; l <= n; ++l) value[l] = ff[id(l)];
  prefix[1] = t;
  for (int32_t l = 2; l <= n; ++l) prefix[l] = prefix[l - 1] * value[l - 1];
  suffix[n] = 1.0;
  for (int32_t l = n - 1; l >= 1; --l) suffix[l] = suffix[l + 1] * value[l + 1];
  for (int32_t j = 1; j < n; ++j) {
    if (id(j) <= 0) continue;
    double between = 1.0;
    for (int32_t k = j + 1; k <= n; ++k) {
      // For n = 4, j = 1, k = 3 this is -(t * value[2] * value[4]), without dividing by factors
      // that may be zero.
      if (id(k) > 0) addtoinfmat(h, id(j), id(k), -(prefix[j] * between * suffix[k]), 1);
      between *= value[k];
    }
  }
}

void expandterm(support::Console& console, const RunState& s, const ModelTable& table, FitState& fs,
                std::span<const int32_t> idx, int32_t pos, int32_t n, int32_t len, double t) {
  if (pos > n) console.ifatal0("term expansion error #1");
  auto id = [&idx](int32_t k) { return idx[static_cast<std::size_t>(k - 1)]; };
  int32_t* buffer = fs.exbuffer.data();  // buffer[1..30]
  const int32_t f = id(pos);
  if (f > s.numffr) {
    // An SE element: each term of its equation in its place.
    if (!s.equf3.contains(f) || s.equf3[f] <= 0) return;
    const int32_t* w = table.words();
    const int32_t first = s.equf3[f];
    const int32_t terms = w[first];
    // Factors follow the term codes: with first = 10 and two terms, codes sit at 11 and 12,
    // factors from 13.
    const int32_t* g = w + first + terms + 1;
    for (int32_t k = 1; k <= terms; ++k) {
      const int32_t code = w[first + k];
      const int32_t size = std::abs(code);
      const double tk = code < 1 ? -t : t;
      const int32_t grown = len + size;
      if (grown > kMaxExpandedTerm) expandlimit(console);
      // Each term overwrites the buffer from len + 1 on; entries up to len stay intact for the
      // next term, so nothing needs restoring after the recursion.
      for (int32_t l = 0; l < size; ++l) buffer[len + 1 + l] = g[l];
      if (pos == n) {
        trueinfjaco(console, s, fs.hessian, std::span<const int32_t>(buffer + 1, grown), tk, grown);
      } else {
        expandterm(console, s, table, fs, idx, pos + 1, n, grown, tk);
      }
      g += size;
    }
    return;
  }
  // A free or constant element, and the following ones up to the next SE element.
  int32_t cur = len;
  for (int32_t q = pos; q <= n; ++q) {
    const int32_t e = id(q);
    if (q > pos && e > s.numffr) {
      // The recursion takes over the rest of the product, so this level must return without adding
      // it again.
      expandterm(console, s, table, fs, idx, q, n, cur, t);
      return;
    }
    if (cur + 1 > kMaxExpandedTerm) expandlimit(console);
    buffer[++cur] = e;
  }
  trueinfjaco(console, s, fs.hessian, std::span<const int32_t>(buffer + 1, cur), t, cur);
}

}  // namespace tulm::fit
