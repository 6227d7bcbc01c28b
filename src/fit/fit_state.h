// The state of the fit computations that lives beside the run state: the packed preconditioner,
// the rotational preconditioning, the Hessian being assembled for output, the workspace of the
// passes and the chunks of data values they run in.
#pragma once

#include <array>
#include <cstdint>

#include "fit/chunked_passes.h"
#include "fit/equation.h"
#include "fit/packed_matrix.h"
#include "fit/rotation.h"
#include "fit/true_hessian.h"

namespace tulm::fit {

// The state of the fit computations that lives beside the run state.
struct FitState {
  PackedMatrix precm;     // the packed preconditioner (precondmode >= 2)
  Rotation rotation;      // the rotational preconditioning
  HessianMatrix hessian;  // the Hessian being assembled for output
  std::array<int32_t, kMaxExpandedTerm + 1> exbuffer{};  // 1..30: the product being expanded
  EquationWork work;                                     // the workspace of the passes of the fit
  DataChunks chunks;  // the passes over the data values in chunks, on several threads
};

}  // namespace tulm::fit
