// A run state with the given index spaces, as the definitions section leaves them.
#pragma once

#include <cstdint>

#include "model/run_state.h"

namespace tulm::model {

inline RunState spaces(int32_t data1dim, int32_t data2dim, int32_t numfc, int32_t numffr,
                       int32_t numfse1, int32_t numff2) {
  RunState s;
  s.data1dim = data1dim;
  s.data2dim = data2dim;
  s.datadim = data1dim + data2dim;
  s.numfc = numfc;
  s.numffr = numffr;
  s.numfse1 = numfse1;
  s.numff2 = numff2;
  return s;
}

}  // namespace tulm::model
