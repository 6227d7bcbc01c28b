// Small operating-system helpers: the break file, sleeping, and the underflow hook.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "support/console.h"

namespace tulm::io {

// The break file "<name>break" in the current directory: its creation or deletion asks the fit
// to end the current task. Mode 0/1 records the reference state; mode 2/3 tests for a change
// (flag = 1), and mode 3 then asks whether further tasks should run (answer 0 sets mode to 2).
class BreakFile {
 public:
  explicit BreakFile(support::Console& console) : console_(console) {}
  void mybreak(std::string_view name, int32_t& mode, int32_t& flag);

 private:
  support::Console& console_;
  bool reference_ = false;
  int errorCount_ = 0;
};

// Reads a size in bytes such as "4096", "512M" or "4G" (K, M, G and T are powers of 1024);
// nullopt when the text is no such size.
std::optional<int64_t> parsebytes(std::string_view text);

// A size in bytes set by the environment variable `name`, or `fallback` when it is not set. A
// value that is no size ends the run with a message naming the variable.
int64_t bytesetting(support::Console& console, const char* name, int64_t fallback);

// The most memory the work arrays of a run may take: TULM_MAX_MEMORY in the environment, by
// default the physical memory of the machine.
int64_t maxmemory(support::Console& console);

// Sleeps max(seconds, 0) whole seconds.
void mysleep(int32_t seconds);

// Floating-point underflow check; this platform reports none.
inline void underflow(int32_t& flag) {
  flag = 0;
}

}  // namespace tulm::io
