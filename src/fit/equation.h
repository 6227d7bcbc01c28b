// The equation of one data value as a pass evaluates it: where its record lies and what it is
// (Equation), what its error model makes of it (Residual), and the workspace that a pass owns for
// it (EquationWork: the expanded factor list with its values and Jacobian row, the record with
// its multiterms expanded, and the true Jacobian row over the free factor elements). Two passes
// with a workspace each can evaluate two ranges of data values at the same time.
#pragma once

#include <cstdint>
#include <vector>

#include "support/bounded.h"

namespace tulm::support {
class Console;
}

namespace tulm::model {
struct RunState;
}

namespace tulm::fit {

// The located equation of one data value.
struct Equation {
  const int32_t* words = nullptr;  // the words its positions refer to: the model table, or the
                                   // expanded record of the workspace
  int32_t first = 0;               // position of the term count
  int32_t lastsize = 0;            // position of the last term code
  int32_t terms = 0;               // number of terms
  int32_t size = 0;        // number of factor references (when extracted with its factor list)
  int32_t flag = 0;        // equation flag
  bool reject = false;     // the data value takes no part
  bool qislinear = false;  // it contributes linearly to Q
  double wg = 0.0;         // the weight in force
};

// What the evaluation of a data value gives.
struct Residual {
  bool reject = false;  // the value takes no part (rejected when located, or excluded here)
  double res = 0.0;     // data value minus fitted value
  double wg = 0.0;      // the weight (new when reweighted, else the one in force)
};

// The workspace of a pass.
struct EquationWork {
  support::Bounded<int32_t> ffinds;  // 1..maxequsize: expanded factor indices
  support::Bounded<double> ffset;    // 1..maxequsize: their values
  support::Bounded<double> jaco;     // 0..maxequsize: the Jacobian row over them
  std::vector<int32_t> expanded;     // the record with its multiterms expanded
  // The true Jacobian row over the factor elements 1..numff2 (jrowpack): the listed indices
  // jrowi(1..jrowcnt), their derivatives jrowd and marks jrowflag, and the row's weight factor.
  support::Bounded<double> jrowd;
  support::Bounded<int32_t> jrowi;
  support::Bounded<uint8_t> jrowflag;
  int32_t jrowcnt = 0;
  double jacoweight = 1.0;
  // Where the diagonal information of the preconditioner goes (indexed by factor index); null:
  // the run state's fii2inew. A pass split over threads gives each its own.
  double* fii = nullptr;

  // Sized for the model (maxequsize, numff2), all zero. A failed allocation ends the run.
  void allocate(support::Console& console, const model::RunState& s);
  // Clears the true Jacobian row.
  void clearrow();
};

}  // namespace tulm::fit
