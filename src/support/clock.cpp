/*
 * Turns one reading of the system clock into local calendar fields.
 */
#include "support/clock.h"

#include <chrono>
#include <ctime>

namespace tulm::support {

LocalTime systemLocalTime() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Taken from the same reading as the seconds, so the two agree; the remainder keeps the part
  // within the second.
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return {tm.tm_year + 1900, tm.tm_mon + 1,           tm.tm_mday, tm.tm_hour, tm.tm_min,
          tm.tm_sec,         static_cast<int32_t>(ms)};
}

}  // namespace tulm::support
