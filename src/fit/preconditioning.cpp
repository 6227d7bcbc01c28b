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

namespace {

// A product expanded through SE elements that grows beyond its limit ends the run, with two
// lines in the log.
[[noreturn]] void expandlimit(support::Console& console) {
  for (const std::string& record : format::formatRecords(
           "(1X,A,I12)", {format::FormatItem::text("Expanded term size exceeds max allowed value"),
                          format::FormatItem::integer(kMaxExpandedTerm)}))
    console.writeLog(record);
  console.writeLog(" when forming the true Hessian matrix");
  console.stop(1);
}

}  // namespace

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

void rotprecvalues(support::Console& console, RunState& s, Rotation& rot, int32_t mode) {
  if (rot.rotdimi == 0)
    console.ifatal0("rotprecvalues called but rotational precond not initialized");
  const int32_t ni = rot.rotdimi;
  const int32_t nj = rot.rotdimj;
  const int32_t np = rot.rotdimp;
  // Every element of both blocks must be a free factor element with a usable diagonal.
  {
    bool ok = s.fii2i.lower() == 1 && s.fii2i.upper() >= s.numffr && ni > 0 && nj > 0 && np > 0;
    auto check = [&](int32_t k) {
      if (k < 1 || k > s.numffr || !std::isfinite(s.fii2i[k]) || s.fii2i[k] < 0.0) ok = false;
    };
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

  const double floor = model::rotationdampingfloor(s);
  for (int32_t i = 1; i <= ni; ++i)
    for (int32_t p = 1; p <= np; ++p) {
      const int32_t k = rot.afactor(i, p);
      double sum = 0.0;
      for (int32_t q = 1; q <= np; ++q) sum += rot.rotafact(i, q) * rot.rotaarot(q, p);
      s.ffstep[k] += std::max(floor, s.ffslow[k]) * sum;
    }
  for (int32_t j = 1; j <= nj; ++j)
    for (int32_t p = 1; p <= np; ++p) {
      const int32_t k = rot.bfactor(j, p);
      double sum = 0.0;
      for (int32_t q = 1; q <= np; ++q) sum += rot.rotbfact(j, q) * rot.rotbbrot(p, q);
      s.ffstep[k] += std::max(floor, s.ffslow[k]) * sum;
    }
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
    if (b < a || both != 0) add(b, a);
  } else if (b < l) {
    add(a, b);
  } else if (l > 0) {
    if (w < 1) return;
    const int32_t rb = (b - l) % w;
    const int32_t ra = (a - l) % w;
    if (b - rb == a - ra) {
      add(a, l + rb);
      if (b < a || both != 0) add(b, l + ra);
    }
  }
}

void trueinfjaco(support::Console& console, const RunState& s, HessianMatrix& h,
                 std::span<const int32_t> idx, double t, int32_t n) {
  if (n <= 1) return;
  for (int32_t k = 0; k < n; ++k)
    if (idx[static_cast<std::size_t>(k)] > s.numffr)
      console.ifatali("* Illegal index value when calling trueinfjaco. Index value =",
                      idx[static_cast<std::size_t>(k)]);
  if (n > kMaxExpandedTerm) expandlimit(console);
  const double* ff = s.ff.base();
  auto id = [&idx](int32_t k) { return idx[static_cast<std::size_t>(k - 1)]; };
  if (n == 2) {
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
    const int32_t* g = w + first + terms + 1;
    for (int32_t k = 1; k <= terms; ++k) {
      const int32_t code = w[first + k];
      const int32_t size = std::abs(code);
      const double tk = code < 1 ? -t : t;
      const int32_t grown = len + size;
      if (grown > kMaxExpandedTerm) expandlimit(console);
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
      expandterm(console, s, table, fs, idx, q, n, cur, t);
      return;
    }
    if (cur + 1 > kMaxExpandedTerm) expandlimit(console);
    buffer[++cur] = e;
  }
  trueinfjaco(console, s, fs.hessian, std::span<const int32_t>(buffer + 1, cur), t, cur);
}

}  // namespace tulm::fit
