// Small operating-system helpers: the break file, sleeping, and the underflow hook.
#pragma once

#include <cstdint>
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

// Sleeps max(seconds, 0) whole seconds.
void mysleep(int32_t seconds);

// Floating-point underflow check; this platform reports none.
inline void underflow(int32_t& flag) {
  flag = 0;
}

}  // namespace tulm::io
