// Preconditioning of the conjugate-gradient fit: the profile of the packed preconditioner
// matrix, the contribution of one data value to the diagonal information or to that matrix, the
// Gram-type matrices of the rotational preconditioning and its application to the step
// direction, and the second-derivative terms of the true Hessian with their placement in the
// (possibly folded) Hessian matrix.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "fit/chunked_passes.h"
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

// The Hessian of the fit's output with its layout: hesspackloc 0 the full matrix, -m its
// leading m x m part, +p columns from p on folded into a band of hesspackwid columns.
struct HessianMatrix {
  DenseMatrix infmat;
  int32_t hesspackloc = 0;
  int32_t hesspackwid = 0;
};

// Largest number of factors of one product expanded through SE elements for the true Hessian.
inline constexpr int32_t kMaxExpandedTerm = 30;

// The state of the fit computations that lives beside the run state.
struct FitState {
  PackedMatrix precm;     // the packed preconditioner (precondmode >= 2)
  Rotation rotation;      // the rotational preconditioning
  HessianMatrix hessian;  // the Hessian being assembled for output
  DataChunks chunks;      // the passes over the data values in chunks, on several threads
  std::array<int32_t, kMaxExpandedTerm + 1> exbuffer{};  // 1..30: the product being expanded
};

// Defines the profile of precm from the coupling widths ffprecc (row k starts at the smallest j
// whose range j..j+max(ffprecc(j),1)-1 reaches k; ffcut holds the first columns) and allocates it.
void precsetup(support::Console& console, model::RunState& s, PackedMatrix& precm);

// Adds the weighted information of data value i, whose equation has just been evaluated with its
// Jacobian row, to fii2inew (diagonal modes -2..1) or to precm (modes 2 and above, pairs inside
// the profile only). Nothing for mode -3 and below, and nothing into a matrix not set up.
void updatefii(support::Console& console, model::RunState& s, const model::ModelTable& table,
               PackedMatrix& precm, int32_t i);

// Mode 1: gathers the factor values, steps and row weights of both blocks and forms the four
// weighted P x P products; any other mode adds the rotation rotaarot/rotbbrot to ffstep.
void rotprecvalues(support::Console& console, model::RunState& s, Rotation& rot, int32_t mode);

// Adds v to the Hessian at (j1, j2) and, off the diagonal or with both != 0, at its mirror,
// following the folded layout; products outside the layout are dropped.
void addtoinfmat(HessianMatrix& h, int32_t j1, int32_t j2, double v, int32_t both);

// Adds -t times the second derivatives of the product of ff(idx(1..n)) to the Hessian; constant
// factor elements (negative indices) enter the products only.
void trueinfjaco(support::Console& console, const model::RunState& s, HessianMatrix& h,
                 std::span<const int32_t> idx, double t, int32_t n);

// Expands the SE factor elements of the product idx(1..n) (from position pos, with exbuffer(1..len)
// holding the expansion of the positions before) into products of free and constant elements and
// adds the second-derivative terms of each.
void expandterm(support::Console& console, const model::RunState& s, const model::ModelTable& table,
                FitState& fs, std::span<const int32_t> idx, int32_t pos, int32_t n, int32_t len,
                double t);

}  // namespace tulm::fit
