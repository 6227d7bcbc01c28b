// The run history: a light-weight profiler. Entry and exit marks per section name accumulate
// counts and wall-clock time; the table is written to the log at the end of the run.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/clock.h"
#include "support/console.h"

namespace tulm::support {

class History {
 public:
  static constexpr int kSlots = 21;

  History(Console& console, Clock& clock) : console_(console), clock_(clock) {}

  // label: an operation character, '(' enter, ')' leave, '?' report, then a 7-character name.
  // unit selects the report's destination: 24 the log, anything else the screen.
  void histor(std::string_view label, int unit = 6);

  // The current hour, minute, second and millisecond.
  void gettim(int32_t& h, int32_t& m, int32_t& s, int32_t& ms) const;

  struct Slot {
    std::string name;  // 7 characters; blank = free
    int32_t count1 = 0, count2 = 0;
    int32_t h = 0, m = 0, s = 0, ms = 0;
  };
  const Slot& slot(int i) const { return slots_[static_cast<std::size_t>(i - 1)]; }

 private:
  int findSlot(const std::string& name);

  Console& console_;
  Clock& clock_;
  std::array<Slot, kSlots> slots_{};
};

}  // namespace tulm::support
