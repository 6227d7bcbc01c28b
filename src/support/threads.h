// How many threads the passes over the data values may use. TULM_THREADS in the environment sets
// it (1 runs every pass on the calling thread); without it, it is the number of cores this process
// may run on (its CPU affinity, which a batch system or taskset may have narrowed), not the
// number of cores of the machine. Nothing in a result depends on it: the passes split the data
// into chunks of a fixed size and combine the chunks' totals in chunk order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tulm::support {

// The largest thread count accepted.
inline constexpr int32_t kMaxThreads = 1024;

// What TULM_THREADS asks for: the count, or nothing for an unset or empty variable. A value
// that is not a whole number from 1 to kMaxThreads is returned in bad.
struct ThreadSetting {
  std::optional<int32_t> count;
  std::optional<std::string> bad;
};
ThreadSetting parsethreads(const char* text);

// The cores of this process's CPU affinity (at least 1).
int32_t affinitycores();

// The thread count for the passes: TULM_THREADS when it is valid, else affinitycores().
// bad receives an invalid TULM_THREADS text, to be reported by the caller.
int32_t passthreads(std::optional<std::string>* bad = nullptr);

}  // namespace tulm::support
