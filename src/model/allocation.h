// The status code of an allocation that fails for lack of memory. Every store of the run that can
// grow with the problem reports it: the work arrays of the run state, the model table, the
// Jacobian and equation storage of the fit, and the packed matrices of the preconditioner.
#pragma once

#include <cstdint>

namespace tulm::model {

inline constexpr int32_t kNoMemory = 5014;

}  // namespace tulm::model
