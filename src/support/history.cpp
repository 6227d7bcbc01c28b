/*
 * Counts entries and exits of named sections, sums the clock time between them and prints the
 * table. histor acts on the first character of its label; sectionName and findSlot lead from the
 * rest to the slot that entry and exit share. Entry subtracts the time of day and exit adds it, so
 * no start times are stored, and a slot's sum is meaningful once its entries and exits balance.
 */
#include "support/history.h"

#include "format/format.h"

namespace tulm::support {

using format::FormatItem;

namespace {
// Cut or padded to 7 characters, so "(abc" and ")abc" give the same key, and the key is never
// empty, which would mark a free slot.
std::string sectionName(std::string_view label) {
  std::string name(label.size() > 1 ? label.substr(1, 7) : std::string_view{});
  name.resize(7, ' ');
  return name;
}
}  // namespace

void History::gettim(int32_t& h, int32_t& m, int32_t& s, int32_t& ms) const {
  LocalTime t = clock_.now();
  h = t.hour;
  m = t.minute;
  s = t.second;
  ms = t.millisecond;
}

int History::findSlot(const std::string& name) {
  // New names take the first blank slot met before the name; slot 21 collects the rest.
  for (int i = 0; i < kSlots - 1; ++i) {
    Slot& slot = slots_[static_cast<std::size_t>(i)];
    if (slot.name.empty()) {
      slot.name = name;
      return i;
    }
    if (slot.name == name) return i;
  }
  return kSlots - 1;
}

void History::histor(std::string_view label, int unit) {
  if (label.empty()) return;
  char op = label[0];
  if (op == '(') {
    Slot& slot = slots_[static_cast<std::size_t>(findSlot(sectionName(label)))];
    ++slot.count1;
    // Read after the slot search here, but before it on exit, so the search is not charged to the
    // section.
    int32_t h, m, s, ms;
    gettim(h, m, s, ms);
    slot.h -= h;
    slot.m -= m;
    slot.s -= s;
    slot.ms -= ms;
  } else if (op == ')') {
    int32_t h, m, s, ms;
    gettim(h, m, s, ms);
    Slot& slot = slots_[static_cast<std::size_t>(findSlot(sectionName(label)))];
    ++slot.count2;
    slot.h += h;
    slot.m += m;
    slot.s += s;
    slot.ms += ms;
  } else if (op == '?') {
    auto out = [&](const std::string& record) {
      if (unit == 24)
        console_.writeLog(record);
      else
        console_.writeScreen(record);
    };
    LocalTime t = clock_.now();
    std::string when =
        format::formatRecords(
            "(A7,I4,2I3,A7,3I3,A1,I3)",
            {FormatItem::text(" DATE: "), FormatItem::integer(t.year), FormatItem::integer(t.month),
             FormatItem::integer(t.day), FormatItem::text("  TIME:"), FormatItem::integer(t.hour),
             FormatItem::integer(t.minute), FormatItem::integer(t.second), FormatItem::text("."),
             FormatItem::integer(t.millisecond)})
            .front();
    // findSlot leaves this slot unnamed, so it gets its label here; its row appears if it has
    // entries.
    slots_[kSlots - 1].name = "Others ";
    for (const std::string& r :
         format::formatRecords("(/,1X,'Run history on ',A)", {FormatItem::text(when)}))
      out(r);
    if (slots_[0].count1 > 0)
      for (const std::string& r : format::formatRecords(
               "(1X,'Routine,  Count1,  Count2,  Accumulated Time of Routine')", {}))
        out(r);
    for (const Slot& slot : slots_) {
      if (slot.count1 <= 0) continue;
      // The fields may have mixed signs. Entry at 10:59:58.900 and exit at 11:00:01.200 leave 1,
      // -59, -57 and -700, which give 3 - 0.7 = 2.3 seconds.
      float time = static_cast<float>((slot.h * 60 + slot.m) * 60 + slot.s) +
                   0.001f * static_cast<float>(slot.ms);
      // With unequal counts the sum still holds an unmatched time of day, so the row is written
      // without a time.
      if (slot.count2 == slot.count1)
        out(format::formatRecords("(1X,A7,2I8,F12.3)",
                                  {FormatItem::text(slot.name), FormatItem::integer(slot.count1),
                                   FormatItem::integer(slot.count2), FormatItem::real4(time)})
                .front());
      else
        out(format::formatRecords("(1X,A7,2I8,F12.3)",
                                  {FormatItem::text(slot.name), FormatItem::integer(slot.count1),
                                   FormatItem::integer(slot.count2)})
                .front());
    }
  }
}

}  // namespace tulm::support
