// Fuzz target: the format engine. The input is lines of text:
//
//   1   the format text
//   2   the items, separated by tabs, written as the table of format cases writes them:
//       i:INTEGER  r8:REAL  r4:REAL  l:T or l:F  t:[TEXT]
//   3   Y or N (advancing or not), then optionally a record length and the length of a text
//       variable, separated by blanks
//   4-  records to read
//
// The format is parsed; the items are written with it to a file (with the record length, and a
// second write continuing the first) and into a text variable; then the items, as targets, are
// read with it from the records, a second read continuing the first, and a list-directed read
// after them. What the engine returns must hold together: records no longer than the record
// length, a text variable of exactly its length.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/format.h"

namespace tulm::fuzz {
namespace {

using format::FormatItem;

constexpr std::size_t kMaxItems = 64;
constexpr std::size_t kMaxRecords = 64;
constexpr std::size_t kMaxLength = 4096;

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

double real(std::string_view s) {
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  double v = 0.0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::optional<FormatItem> item(std::string_view f) {
  auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (f.substr(0, prefix.size()) != prefix) return std::nullopt;
    return f.substr(prefix.size());
  };
  if (auto v = after("i:")) {
    int64_t n = 0;
    std::from_chars(v->data(), v->data() + v->size(), n);
    return FormatItem::integer(n);
  }
  if (auto v = after("r8:")) return FormatItem::real8(real(*v));
  if (auto v = after("r4:")) return FormatItem::real4(static_cast<float>(real(*v)));
  if (auto v = after("l:")) return FormatItem::logical(*v == "T");
  if (auto v = after("t:[")) {
    std::string_view text = *v;
    if (!text.empty() && text.back() == ']') text.remove_suffix(1);
    return FormatItem::text(text.substr(0, kMaxLength));
  }
  return std::nullopt;
}

std::size_t number(std::string_view s) {
  std::size_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return std::min(n, kMaxLength);
}

void check(bool condition) {
  if (!condition) std::abort();
}

// Every record within the record length (when one is set).
void checklength(const format::WriteResult& w, std::size_t recordLength) {
  if (!w.ok || recordLength == 0) return;
  for (const std::string& r : w.records) check(r.size() <= recordLength);
  check(w.pending.size() <= recordLength);
}

void run(std::string_view input) {
  std::vector<std::string_view> lines = split(input, '\n');
  lines.resize(std::max<std::size_t>(lines.size(), 3));
  std::string error;
  const std::optional<format::Format> f = format::Format::parse(lines[0], &error);
  if (!f) return;

  std::vector<FormatItem> items;
  for (std::string_view field : split(lines[1], '\t')) {
    if (items.size() == kMaxItems) break;
    if (std::optional<FormatItem> i = item(field)) items.push_back(std::move(*i));
  }
  const std::vector<std::string_view> options = split(lines[2], ' ');
  const bool advance = options[0] != "N";
  const std::size_t recordLength = options.size() > 1 ? number(options[1]) : 0;
  const std::size_t textLength = options.size() > 2 ? number(options[2]) : 80;

  const format::WriteResult first = format::writeFormatted(*f, items, advance, {}, recordLength);
  checklength(first, recordLength);
  if (first.ok) {
    const format::WriteResult second =
        format::writeFormatted(*f, items, true, first.pending, recordLength);
    checklength(second, recordLength);
  }
  if (const std::optional<std::string> t = format::writeInternal(*f, items, textLength))
    check(t->size() == textLength);

  std::vector<std::string> records;
  for (std::size_t k = 3; k < lines.size() && records.size() < kMaxRecords; ++k)
    records.emplace_back(lines[k]);
  format::LineSource source(records);
  format::FormattedReader reader;
  std::vector<FormatItem> targets = items;
  // A text target keeps its length, whatever a read gives it.
  auto checktargets = [&] {
    for (std::size_t k = 0; k < targets.size(); ++k)
      check(targets[k].kind == items[k].kind && targets[k].s.size() == items[k].s.size());
  };
  reader.read(source, *f, targets, advance);
  checktargets();
  reader.read(source, *f, targets, true);
  checktargets();
  const std::optional<format::Format> list = format::Format::parse("*");
  reader.read(source, *list, targets, true);
  checktargets();
}

}  // namespace
}  // namespace tulm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  tulm::fuzz::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
