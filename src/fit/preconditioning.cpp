#include "fit/preconditioning.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "fit/fitted_values.h"
#include "format/format.h"
#include "model/allocation.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "support/console.h"

namespace tulm::fit {

using model::ModelTable;
using model::RunState;

void precsetup(support::Console& console, RunState& s, PackedMatrix& precm) {
  const int32_t n = s.numffr;
  // First columns of the profile and the number of stored elements.
  s.ffcut.fill(0);
  int64_t count = 0;
  for (int32_t j = 1; j <= n; ++j) {
    const int64_t w = std::max(s.ffprecc[j], 1);
    const int64_t last = std::min<int64_t>(j + w - 1, n);
    for (int64_t k = j; k <= last; ++k) {
      if (s.ffcut[k] == 0) {
        s.ffcut[k] = j;
        count += k - j + 1;
      }
    }
  }
  // Allocate the store; one beyond the 32-bit positions cannot be had.
  int32_t status = 0;
  if (count > INT32_MAX) {
    status = model::kNoMemory;
  } else {
    maproini(precm, n, static_cast<int32_t>(count), static_cast<int32_t>(count), 0, status);
  }
  if (status != 0) {
    console.fasolerrori("*/ Could not allocate memory for preconditioning matrix of size",
                        static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)));
    console.fatali("*\\ Error code= ", status);
  }
  // Empty the matrix, then define every row with its first column.
  mapropack(console, precm, 0, 0);
  for (int32_t k = 1; k <= n; ++k) mapropack(console, precm, k, s.ffcut[k], 0.0);
}

void updatefii(support::Console& console, RunState& s, const ModelTable& table, PackedMatrix& precm,
               int32_t i) {
  const int32_t mode = s.precondmode;
  // Mode -3 takes no information; modes below it are no valid mode and take none either.
  if (mode <= -3) return;
  // A matrix mode without the matrix set up (the mode changed after the first task).
  if (mode >= 2 && (!precm.allocated() || precm.n != s.numffr || precm.lastrow != s.numffr)) return;
  jrowpack(console, s, table, i);
  const double weight = s.currentwg * s.jacoweight;
  if (weight <= 0.0) return;
  const int32_t* list = s.jrowi.base();
  const double* jrowd = s.jrowd.base();
  const int32_t count = s.jrowcnt;
  if (mode <= 1) {
    double* fii = s.fii2inew.base();
    for (int32_t l = 1; l <= count; ++l) {
      const int32_t k = list[l];
      const double d = jrowd[k];
      if (d != 0.0) fii[k] += d * d * weight;
    }
    return;
  }
  const int32_t* key = s.fftype.base();
  for (int32_t l = 1; l <= count; ++l) {
    const int32_t k = list[l];
    const double d = jrowd[k];
    const double v = d * weight;
    if (!(std::fabs(v) > 0.0)) continue;
    if (model::fixedkey(key[k])) {
      precm.at(k, k) += v * d;
      continue;
    }
    const int32_t first = precm.firstcol[k];
    double* row = precm.values.base() + precm.rowoff[k];
    for (int32_t m = l; m >= 1; --m) {
      const int32_t c = list[m];
      if (c < first) break;
      const double dc = jrowd[c];
      if (dc != 0.0 && !model::fixedkey(key[c])) row[c] += dc * v;
    }
  }
}

}  // namespace tulm::fit
