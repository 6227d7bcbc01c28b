/*
 * Two mirrored passes run over the derivative blocks in jaco, which mefitjaco must first fill with
 * dojaco = 1 at the current factor values: one gathers a sum into each referenced SE element, the
 * other scatters it back out.
 */
#include "fit/jacobian_products.h"

#include <cstdlib>

#include "fit/fitted_values.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "support/history.h"

namespace tulm::fit {

using model::ModelTable;
using model::RunState;

void ff2increment(support::History& history, const RunState& s, const ModelTable& table,
                  support::Bounded<double>& v) {
  history.histor("(SE_equs");
  const int32_t* words = table.words();
  const double* jaco = s.jaco.base();
  double* vb = v.base();
  for (int32_t j = s.numfse1; j <= s.numff2; ++j) {
    // An unreferenced element is skipped, so v keeps whatever it held there.
    if (s.seusecount[j] == 0) continue;
    const int32_t* f = words + s.equff3[j];
    const double* block = jaco + s.jaco30s[j];
    double sum = 0.0;
    for (int32_t k = 1; k <= s.equs3[j]; ++k)
      if (f[k] > 0) sum += vb[f[k]] * block[k];
    vb[j] = sum;
  }
  history.histor(")SE_equs");
}

void dosubgradient(support::History& history, const RunState& s, const ModelTable& table,
                   support::Bounded<double>& g) {
  history.histor("(SE_equs");
  history.histor("(dosubgr");
  const int32_t* words = table.words();
  const double* jaco = s.jaco.base();
  double* gb = g.base();
  // An SE equation uses only lower indices, so entry j is complete once the higher elements have
  // been folded.
  for (int32_t j = s.numff2; j >= s.numfse1; --j) {
    if (s.seusecount[j] == 0 || gb[j] == 0.0) continue;
    const double c = gb[j];
    gb[j] = 0.0;
    const int32_t* f = words + s.equff3[j];
    const double* block = jaco + s.jaco30s[j];
    // With c = 2 and derivatives 3 and -1, the two factors gain 6 and -2.
    for (int32_t k = 1; k <= s.equs3[j]; ++k)
      if (f[k] > 0) gb[f[k]] += block[k] * c;
  }
  history.histor(")dosubgr");
  history.histor(")SE_equs");
}

}  // namespace tulm::fit
