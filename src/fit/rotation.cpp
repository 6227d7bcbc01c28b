/*
 * Gathers the weighted products from which a rotation between two factor blocks can be chosen, and
 * later adds the chosen rotation to the step direction. The block sizes and offsets must be set
 * before allocate, and a mode 1 call must precede the applying call, which reads the factor values
 * saved in rot instead of s.ff. Between the two, rotaarot and rotbbrot have to be filled in. Both
 * modes first run the same index and diagonal check.
 */
#include "fit/rotation.h"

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

void Rotation::allocate() {
  const int32_t i = rotdimi;
  const int32_t j = rotdimj;
  const int32_t p = rotdimp;
  rotawg.allocate(1, i, 0.0);
  rotbwg.allocate(1, j, 0.0);
  rotafact = DenseMatrix(i, p);
  rotastep = DenseMatrix(i, p);
  rotbfact = DenseMatrix(j, p);
  rotbstep = DenseMatrix(j, p);
  for (DenseMatrix* m : {&rotata, &rotatastep, &rotbtb, &rotbsteptb, &rotarot, &rotbrot, &rotaarot,
                         &rotbbrot, &rotalagged, &rotalaggedabs})
    *m = DenseMatrix(p, p);
}

void rotprecvalues(support::Console& console, RunState& s, Rotation& rot, int32_t mode) {
  if (rot.rotdimi == 0)
    console.ifatal0("rotprecvalues called but rotational precond not initialized");
  const int32_t ni = rot.rotdimi;
  const int32_t nj = rot.rotdimj;
  const int32_t np = rot.rotdimp;
  // Every element of both blocks must be a free factor element with a usable diagonal.
  {
    bool ok = s.fii2i.lower() == 1 && s.fii2i.upper() >= s.numffr && ni > 0 && nj > 0 && np > 0;
    // The range test comes first, so a bad k is not used as an index. A zero diagonal passes;
    // negative, infinite and NaN values do not.
    auto check = [&](int32_t k) {
      if (k < 1 || k > s.numffr || !std::isfinite(s.fii2i[k]) || s.fii2i[k] < 0.0) ok = false;
    };
    // Indices grow along rows and columns, so the two corners of a block bound its range and
    // expose a wrong offset before the full scan.
    if (ok) {
      check(rot.afactor(1, 1));
      check(rot.afactor(ni, np));
      check(rot.bfactor(1, 1));
      check(rot.bfactor(nj, np));
    }
    if (ok) {
      for (int32_t i = 1; i <= ni && ok; ++i)
        for (int32_t p = 1; p <= np && ok; ++p) check(rot.afactor(i, p));
      for (int32_t j = 1; j <= nj && ok; ++j)
        for (int32_t p = 1; p <= np && ok; ++p) check(rot.bfactor(j, p));
    }
    if (!ok) console.ifatal0("fii2i problem in subr rotprecvalues");
  }

  if (mode == 1) {
    rot.rotawg.fill(0.0);
    rot.rotbwg.fill(0.0);
    for (int32_t i = 1; i <= ni; ++i)
      for (int32_t p = 1; p <= np; ++p) {
        // Elements lie row by row: with rota0 = 10 and np = 2, element (2, 1) is 10 + 2 + 1 = 13.
        const int32_t k = rot.afactor(i, p);
        rot.rotafact(i, p) = s.ff[k];
        rot.rotastep(i, p) = s.ffstep[k];
        rot.rotawg[i] += s.fii2i[k];
      }
    for (int32_t j = 1; j <= nj; ++j)
      for (int32_t p = 1; p <= np; ++p) {
        const int32_t k = rot.bfactor(j, p);
        rot.rotbfact(j, p) = s.ff[k];
        rot.rotbstep(j, p) = s.ffstep[k];
        rot.rotbwg[j] += s.fii2i[k];
      }
    // Needs the finished row weights, hence a separate pass. The step is indexed by q in
    // rotatastep but by p in rotbsteptb.
    for (int32_t p = 1; p <= np; ++p)
      for (int32_t q = 1; q <= np; ++q) {
        double ata = 0.0;
        double atastep = 0.0;
        for (int32_t i = 1; i <= ni; ++i) {
          const double wa = rot.rotawg[i] * rot.rotafact(i, p);
          ata += wa * rot.rotafact(i, q);
          atastep += wa * rot.rotastep(i, q);
        }
        double btb = 0.0;
        double bsteptb = 0.0;
        for (int32_t j = 1; j <= nj; ++j) {
          btb += rot.rotbwg[j] * rot.rotbfact(j, p) * rot.rotbfact(j, q);
          bsteptb += rot.rotbwg[j] * rot.rotbstep(j, p) * rot.rotbfact(j, q);
        }
        rot.rotata(p, q) = ata;
        rot.rotatastep(p, q) = atastep;
        rot.rotbtb(p, q) = btb;
        rot.rotbsteptb(p, q) = bsteptb;
      }
    return;
  }

  // The floor keeps the rotation acting on elements with a small ffslow: floor 0.1 and ffslow 0.02
  // scale the sum by 0.1.
  const double floor = model::rotationdampingfloor(s);
  for (int32_t i = 1; i <= ni; ++i)
    for (int32_t p = 1; p <= np; ++p) {
      const int32_t k = rot.afactor(i, p);
      double sum = 0.0;
      for (int32_t q = 1; q <= np; ++q) sum += rot.rotafact(i, q) * rot.rotaarot(q, p);
      // Adds to the existing step, so a second call would apply the rotation twice.
      s.ffstep[k] += std::max(floor, s.ffslow[k]) * sum;
    }
  for (int32_t j = 1; j <= nj; ++j)
    for (int32_t p = 1; p <= np; ++p) {
      const int32_t k = rot.bfactor(j, p);
      double sum = 0.0;
      // Block A is multiplied by rotaarot, but B by the transpose of rotbbrot: the column p being
      // updated is its first index.
      for (int32_t q = 1; q <= np; ++q) sum += rot.rotbfact(j, q) * rot.rotbbrot(p, q);
      s.ffstep[k] += std::max(floor, s.ffslow[k]) * sum;
    }
}

}  // namespace tulm::fit
