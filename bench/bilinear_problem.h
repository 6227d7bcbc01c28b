// The benchmark problem: a bilinear model x(i, j) = sum over p of A(i, p) * B(j, p) of
// 2000 x 50 data values with 8 factors, built word by word into a model table as the equation
// commands would write it, with its work arrays; and the same problem as plain dense arrays for
// the reference loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "fit/equation.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "support/clock.h"
#include "support/console.h"
#include "support/history.h"

namespace tulm::bench {

struct BilinearProblem {
  static constexpr int32_t kRows = 2000;  // I: rows of A, first data index
  static constexpr int32_t kCols = 50;    // J: rows of B, second data index
  static constexpr int32_t kFactors = 8;  // P

  // pooled: B(j, p) is stored at consecutive indices in p, so that the eight terms of an
  // equation pool into one multiterm; otherwise B is stored with stride J in p and every
  // equation keeps eight terms of two factors.
  explicit BilinearProblem(bool pooled);

  int32_t aindex(int32_t i, int32_t p) const { return (i - 1) * kFactors + p; }
  int32_t bindex(int32_t j, int32_t p) const {
    return pooled ? kRows * kFactors + (j - 1) * kFactors + p
                  : kRows * kFactors + (p - 1) * kCols + j;
  }

  bool pooled;
  std::ostringstream screen, log;
  std::istringstream keyboard;
  support::Console console{screen, keyboard};
  support::Clock clock;
  support::History history{console, clock};
  model::RunState s;
  model::ModelTable table;
  fit::EquationWork work;  // the passes' workspace
  // Heap bytes taken by the model table and the work arrays while the problem was built.
  std::size_t footprint = 0;

  // The same problem as dense arrays: A (I x P), B (J x P), data x and weights w (I x J, row i
  // major), directions vA, vB, and outputs (information: the diagonal information of A's
  // elements, then B's).
  std::vector<double> a, b, va, vb, ga, gb, w, resi, ee, jac, information;
  std::vector<float> x, sd;
};

}  // namespace tulm::bench
