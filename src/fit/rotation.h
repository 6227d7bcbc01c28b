// Rotational preconditioning of a two-block model: the rotation parameters and work arrays set up
// by the script's Rotprecond, the weighted Gram-type matrices of the two blocks and of their
// steps, and the application of a chosen rotation to the step direction.
#pragma once

#include <cstdint>

#include "fit/packed_matrix.h"
#include "support/bounded.h"

namespace tulm::support {
class Console;
}

namespace tulm::model {
struct RunState;
struct ModelTable;
}  // namespace tulm::model

namespace tulm::fit {

// Rotational preconditioning of two factor blocks A (rotdimi rows) and B (rotdimj rows), both
// with rotdimp columns: element (i, p) of A is the free factor element rota0 + (i-1)*P + p,
// element (j, p) of B is rotb0 + (j-1)*P + p. rotdimi = 0: not set up.
struct Rotation {
  int32_t rotdimi = 0;
  int32_t rotdimj = 0;
  int32_t rotdimp = 0;
  int32_t rota0 = 0;
  int32_t rotb0 = 0;
  support::Bounded<double> rotawg;  // 1..I: sum of fii2i over the row's elements
  support::Bounded<double> rotbwg;  // 1..J
  DenseMatrix rotafact, rotastep;   // I x P: factor values and step direction of A
  DenseMatrix rotbfact, rotbstep;   // J x P
  DenseMatrix rotata, rotatastep, rotbtb, rotbsteptb;  // P x P weighted products
  // P x P rotation generators (set by the rotation step); rotaarot and rotbbrot are applied here.
  DenseMatrix rotarot, rotbrot, rotaarot, rotbbrot, rotalagged, rotalaggedabs;

  int32_t afactor(int32_t i, int32_t p) const { return rota0 + (i - 1) * rotdimp + p; }
  int32_t bfactor(int32_t j, int32_t p) const { return rotb0 + (j - 1) * rotdimp + p; }
  // (Re)allocates every work array for the sizes set above, all zero. Throws std::bad_alloc.
  void allocate();
};

// Mode 1: gathers the factor values, steps and row weights of both blocks and forms the four
// weighted P x P products; any other mode adds the rotation rotaarot/rotbbrot to ffstep.
void rotprecvalues(support::Console& console, model::RunState& s, Rotation& rot, int32_t mode);

}  // namespace tulm::fit
