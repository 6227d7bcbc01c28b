// The numerical state of a run: run parameters, index-space sizes and the work arrays.
#pragma once

#include <cstdint>

namespace tulm::model {

struct RunState {
  int32_t monitor = -3;   // amount of progress output and print period
  int32_t repeat = 1;     // number of the current task
  int32_t repeats = 1;    // number of tasks to run
  int32_t itecnt = 0;     // iteration counter of the current task
  int32_t limscnt = 0;    // convergence level
  int32_t ending = 0;     // set by the task-ending test
  int32_t userbreak = 0;  // the break file changed since the last check
  int32_t goodstart = 0;  // warm-up iterations declared by the script

  int32_t linenumber = 0;     // last line read from the script file
  int32_t inclinenumber = 0;  // last line read from the include library; 0 while reading the script
};

}  // namespace tulm::model
