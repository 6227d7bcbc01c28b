// Fitted values of the equations and their Jacobian rows: taking one equation out of the model
// table (expanding its multiterms), evaluating it quickly from the table, evaluating the
// subexpression (SE) factor elements with the derivatives of their own equations, and turning a
// row into the true row over free factor elements by the chain rule through the SE elements.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "fit/equation.h"
#include "fit/error_models.h"
#include "fit/term_products.h"
#include "model/model_table.h"
#include "model/run_state.h"

namespace tulm::support {
class Console;
class History;
}  // namespace tulm::support

namespace tulm::fit {

// The fitted value y of the expanded equation e (its factor values in the workspace) and the sum
// t of the absolute term values; with dojaco also its Jacobian row in work.jaco(1..size): entry
// k is the derivative with respect to factor reference k.
void equvalue(const Equation& e, EquationWork& work, bool dojaco, double& y, double& t);

// Evaluates every referenced SE factor element in index order (ff(j) of the others becomes 0)
// and, with dojaco = 1, the derivatives of each with respect to the factor references of its
// equation (its block of jaco in the run state). Errors of the SE functions end the run.
void mefitjaco(support::Console& console, support::History& history, model::RunState& s,
               const model::ModelTable& table, int32_t dojaco);

// Builds the true Jacobian row of the equation e of data value i, just evaluated with its row:
// work.jrowi(1..jrowcnt) the free factor indices carrying a derivative, in increasing order,
// jrowd the derivatives, jrowflag their marks, jacoweight 1. SE entries are replaced through the
// SE blocks of jaco in the run state.
void jrowpack(support::Console& console, const model::RunState& s, const model::ModelTable& table,
              EquationWork& work, const Equation& e, int32_t i);

// The factor list of equation e of data value i when it has multiterms, for extractequ with
// expand = 1: work.ffinds/ffset and e.size, the multiterms expanded into work.expanded, where e
// then points.
void extractexpand(const model::RunState& s, const model::ModelTable& table, EquationWork& work,
                   Equation& e, int32_t i);

// ---- Per data value, inline: they run in the innermost loops of the fit ----

// The factor list of a record without multiterms: its size factor indices at f and their values.
TULM_ALWAYS_INLINE void listfactors(const double* __restrict ff, const int32_t* __restrict f,
                                    int32_t size, int32_t* __restrict ffinds,
                                    double* __restrict ffset) {
  std::memcpy(ffinds, f, sizeof(int32_t) * static_cast<std::size_t>(size));
  for (int32_t k = 0; k < size; ++k) ffset[k] = ff[f[k]];
}
// The fields of the state are read once into locals and written once, and the arrays are
// reached through plain pointers, so that the compiler keeps the loop in registers.

// Locates the equation of data value i in e: its record, flag and term count, the weight in
// force (ee(i)) and whether it is linear in Q; e.reject when the value takes no part (absent main
// value, no equation, or weight 0 with mode 3, unless the task is ending; the other fields are
// then not set). With expand = 1 also e.size and the expanded factor list in the workspace; an
// equation with multiterms is then expanded into work.expanded, where e points.
inline void extractequ(model::RunState& s, const model::ModelTable& table, EquationWork& work,
                       Equation& e, int32_t i, int32_t expand, int32_t mode) {
  const int32_t ending = s.ending;
  // An absent main value.
  if (i <= s.data1dim && s.stddevu.base()[i] <= -990.0f && ending == 0) [[unlikely]] {
    if (mode < 3) {
      s.aastddev[i] = 1.0f;
      s.ee[i] = 0.0;
      s.resi[i] = 0.0;
    }
    e.reject = true;
    return;
  }
  // No equation.
  const int32_t first = s.equf.base()[i];
  if (first <= 0) [[unlikely]] {
    e.reject = true;
    return;
  }
  // The weight in force.
  const double wg = s.ee.base()[i];
  e.wg = wg;
  e.qislinear = s.errormodels.base()[i] == static_cast<int32_t>(ErrorModel::LinearQ);
  if (wg == 0.0 && mode == 3 && ending == 0) [[unlikely]] {
    e.reject = true;
    return;
  }
  const int32_t* w = table.words();
  const int32_t terms = w[first];
  e.reject = false;
  e.words = w;
  e.first = first;
  e.flag = w[first - 2];
  e.terms = terms;
  e.lastsize = first + terms;
  if (expand == 1) {
    if (w[first - 1] == 1) {
      extractexpand(s, table, work, e, i);
    } else {
      // Without multiterms the factor list is the record's own.
      const int32_t size = s.equs.base()[i];
      e.size = size;
      listfactors(s.ff.base(), w + first + terms + 1, size, work.ffinds.base() + 1,
                  work.ffset.base() + 1);
    }
  }
}

// The contribution of one data value to Q: its squared weighted residual r^2 w, or for a
// linear-Q value minus its residual over its standard deviation.
TULM_ALWAYS_INLINE void addq(double& q, double r, double w, bool linear, float sd) {
  if (linear) [[unlikely]] {
    q = q - r / static_cast<double>(sd);
  } else {
    q = q + r * r * w;
  }
}

// Evaluates the located equation e of data value i directly from its record: the residual goes
// to resi(i) and is returned, and q grows by residual^2 * e.wg (or, for a linear-Q value, falls by
// residual / aastddev(i)).
inline double mefit(model::RunState& s, const Equation& e, int32_t i, double& q) {
  const double y = equationvalue(s.ff.base(), e.words, e.first, e.lastsize);
  double x = s.aa.base()[i];
  if (s.bdlneg != 0 && i <= s.data1dim) [[unlikely]]
    x = std::fabs(x);
  const double r = x - y;
  addq(q, r, e.wg, e.qislinear, s.aastddev.base()[i]);
  s.resi.base()[i] = r;
  return r;
}

}  // namespace tulm::fit
