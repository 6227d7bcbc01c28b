// Fitted values of the equations and their Jacobian rows: taking one equation out of the model
// table (expanding its multiterms), evaluating it quickly from the table, evaluating the
// subexpression (SE) factor elements with the derivatives of their own equations, and turning a
// row into the true row over free factor elements by the chain rule through the SE elements.
#pragma once

#include <cstdint>

namespace tulm::support {
class Console;
class History;
}  // namespace tulm::support

namespace tulm::model {
struct RunState;
struct ModelTable;
}  // namespace tulm::model

namespace tulm::fit {

// Largest number of factor references in one term of the table.
inline constexpr int32_t kMaxTermSize = 12;

// Makes the equation of data value i the current one: equfirst, equlastsize, termcnt, equflag,
// currentwg (= ee(i)), currentqislinear; currentreject = 1 when the value takes no part (absent
// main value, no equation, or weight 0 with mode 3, unless the task is ending). With expand = 1
// also equsize and the expanded factor list ffinds/ffset; an equation with multiterms is then
// expanded into the scratch area after the table and equfirst points there.
void extractequ(model::RunState& s, model::ModelTable& table, int32_t i, int32_t expand,
                int32_t mode);

// Evaluates the located equation of data value i directly from the table: the residual goes to
// resi(i) and currentres, and q grows by residual^2 * currentwg (or, for a linear-Q value, falls
// by residual / aastddev(i)).
void mefit(model::RunState& s, const model::ModelTable& table, int32_t i, double& q);

// The fitted value y of the current expanded equation from ffset and the sum t of the absolute
// term values; with dojaco also its Jacobian row in jaco(1..equsize): entry k is the derivative
// with respect to factor reference k.
void equvalue(model::RunState& s, const model::ModelTable& table, bool dojaco, double& y,
              double& t);

// Evaluates every referenced SE factor element in index order (ff(j) of the others becomes 0)
// and, with dojaco = 1, the derivatives of each with respect to the factor references of its
// equation (its block of jaco). Errors of the SE functions end the run.
void mefitjaco(support::Console& console, support::History& history, model::RunState& s,
               const model::ModelTable& table, int32_t dojaco);

// Builds the true Jacobian row of the current equation (data value i): jrowi(1..jrowcnt) the
// free factor indices carrying a derivative, in increasing order, jrowd the derivatives, jrowflag
// their marks, jacoweight 1. SE entries are replaced through the SE blocks of jaco.
void jrowpack(support::Console& console, model::RunState& s, const model::ModelTable& table,
              int32_t i);

// Recomputes qmain, the auxiliary part and the limited Q with the weights in force; qlast becomes
// the total.
void dofitforcallback(support::Console& console, support::History& history, model::RunState& s,
                      model::ModelTable& table);

}  // namespace tulm::fit
