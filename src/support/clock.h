// The wall clock: the date and time for the banner and the run history. Tests replace `now`.
#pragma once

#include <cstdint>
#include <functional>

namespace tulm::support {

struct LocalTime {
  int32_t year = 0, month = 0, day = 0;
  int32_t hour = 0, minute = 0, second = 0, millisecond = 0;
};

LocalTime systemLocalTime();

struct Clock {
  std::function<LocalTime()> now = systemLocalTime;
};

}  // namespace tulm::support
