// Preconditioning of the conjugate-gradient fit: the profile of the packed preconditioner
// matrix, the contribution of one data value to the diagonal information or to that matrix, and
// the preconditioner of a task as one object.
#pragma once

#include <cstdint>
#include <span>

#include "fit/equation.h"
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

// Defines the profile of precm from the coupling widths ffprecc (row k starts at the smallest j
// whose range j..j+max(ffprecc(j),1)-1 reaches k; ffcut holds the first columns) and allocates it.
void precsetup(support::Console& console, model::RunState& s, PackedMatrix& precm);

// Adds the weighted information of data value i, whose equation has just been evaluated with its
// Jacobian row, to fii2inew (diagonal modes -2..1) or to precm (modes 2 and above, pairs inside
// the profile only). Nothing for mode -3 and below, and nothing into a matrix not set up.
void updatefii(support::Console& console, model::RunState& s, const model::ModelTable& table,
               EquationWork& work, const Equation& e, const Residual& r, PackedMatrix& precm,
               int32_t i);

// The kind of preconditioner a precondmode selects.
enum class PrecondKind : int32_t {
  Plain,                  // -3 (and below): the gradient itself, no information gathered
  RootDiagonal,           // -2: the damping over the root of the diagonal, on both sides
  Diagonal,               // -1: the damping over the diagonal; damping changes act linearly
  DiagonalRootDamping,    // 0: the same; the C-G direction follows the root of a damping change
  DiagonalGradientShare,  // 1: the damping over the diagonal; an element's share of gg2 is z g
  Matrix,                 // 2 and above: the packed matrix, its mode entering the factorisation
};
PrecondKind precondkind(int32_t precondmode);
// The mode of the plain kind; modes below it are no valid mode and are taken as plain.
inline constexpr int32_t kPlainPrecondMode = -3;

// The preconditioned gradient: gg2, the plain squared norm and the element with the largest
// share of gg2.
struct Preconditioned {
  double gg2 = 0.0;
  double gnorm2 = 0.0;
  int32_t kmax = 1;
  double cmax = 0.0;
};

// The preconditioner of a task: it gathers the information of the data values (the diagonal
// fii2inew, or the packed matrix precm), turns it into the preconditioner in use (fii2i or the
// factorised matrix) when rebuilt, and applies it to the gradient and back to the direction.
// Its kind is chosen from precondmode at the start of the task and again whenever a script
// section may have changed the mode (choose).
class Preconditioner {
 public:
  Preconditioner(support::Console& console, model::RunState& s, PackedMatrix& precm)
      : console_(console), s_(s), precm_(precm) {
    choose();
  }

  void choose();
  PrecondKind kind() const { return kind_; }
  int32_t mode() const { return mode_; }
  bool matrix() const { return kind_ == PrecondKind::Matrix; }
  // Damping changes act on the C-G direction linearly (modes -3, -1 and 1), not by their root.
  bool lineardamping() const {
    return mode_ == kPlainPrecondMode || kind_ == PrecondKind::Diagonal ||
           kind_ == PrecondKind::DiagonalGradientShare;
  }
  // The C-G coefficient may be corrected by the previous gradient (testing mode).
  bool symmetric() const {
    return kind_ == PrecondKind::RootDiagonal || kind_ == PrecondKind::Matrix;
  }

  // Empties the information store: at the start of a task (a tiny diagonal for the diagonal
  // kinds) or before a rebuild. Elements that are fixed or unused get the information 1.
  void reset(bool taskstart);
  // Adds the information of data value i, whose equation has just been evaluated with its
  // Jacobian row.
  void accumulate(const model::ModelTable& table, EquationWork& work, const Equation& e,
                  const Residual& r, int32_t i) {
    updatefii(console_, s_, table, work, e, r, precm_, i);
  }
  // Completes the gathered information with the terms of the limits and the sizes of the
  // elements (the matrix is saved for later factorisations).
  void store();
  // The preconditioner in use from the gathered information: store, and for the diagonal kinds
  // the diagonal with its floors.
  void rebuild();
  // Factorises the saved matrix for this iteration, the damping on its diagonal (matrix kind).
  void factor(int32_t variant);
  // z = the preconditioned g (fixed elements 0). The diagonal kinds run over the elements on up
  // to `threads` threads, the sums in fixed chunks (fit/element_loops.h).
  Preconditioned apply(const support::Bounded<double>& g, support::Bounded<double>& z,
                       int32_t threads = 1);
  // The direction in factor coordinates from the C-G direction d; scratch is work space.
  void todirection(const support::Bounded<double>& d, support::Bounded<double>& scratch,
                   support::Bounded<double>& direction, int32_t threads = 1);

 private:
  void rebuilddiagonal();

  support::Console& console_;
  model::RunState& s_;
  PackedMatrix& precm_;
  int32_t mode_ = 0;
  PrecondKind kind_ = PrecondKind::DiagonalRootDamping;
};

}  // namespace tulm::fit
