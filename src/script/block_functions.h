// The block and matrix functions of the script language (function numbers 44 and 47..62): the
// block functions and the copy requests live in block_functions.cpp, the matrix functions and
// the set-up of the rotational preconditioning in matrix_functions.cpp.
#pragma once

#include <cstdint>

#include "script/script.h"

namespace tulm::script {

enum BlockFunction : int32_t {
  bfBindex = 44,
  bfBcopying = 47,
  bfBswapsort = 48,
  bfBsort = 49,
  bfBswap = 50,
  bfBlincomb = 51,
  bfBproduct = 52,
  bfBdotprod = 53,
  bfBmax = 54,
  bfBmin = 55,
  bfMmtxm = 56,
  bfMminv = 57,
  bfMmxm = 58,
  bfRotprecond = 59,
  bfMrowscale = 60,
  bfMdiagscale = 61,
  bfMxcorrel = 62,
};

// Access type of a factor array read through its damping factors (the specifier "fslow").
inline constexpr int32_t kSpecifierFslow = 26;

// One of the matrix functions 56..62 and Rotprecond, with its parameters starting at p; returns
// the value of the call.
double matrixfunction(ScriptEnv& env, Node* p, int32_t code);

}  // namespace tulm::script
