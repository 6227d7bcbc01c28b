// The format engine: Fortran-style format texts such as "(A,I8)" or "(1X,I7,1X,I6,1X,G17.8)",
// parsed once and used for writing and reading records, plus list-directed ("*") transfer.
// Every message, the script's "read" and "write", and the Jacobian and Hessian files go through it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tulm::io {

// One value handed to a formatted write, or a slot filled by a formatted read.
struct FormatItem {
  enum class Kind : uint8_t { Integer, Real4, Real8, Text, Logical };
  Kind kind = Kind::Integer;
  int64_t i = 0;   // Integer, Logical (0 / 1)
  double d = 0.0;  // Real4 (the float value widened exactly) and Real8
  std::string s;   // Text

  static FormatItem integer(int64_t v) { return {Kind::Integer, v, 0.0, {}}; }
  static FormatItem real4(float v) { return {Kind::Real4, 0, static_cast<double>(v), {}}; }
  static FormatItem real8(double v) { return {Kind::Real8, 0, v, {}}; }
  static FormatItem text(std::string_view v) { return {Kind::Text, 0, 0.0, std::string(v)}; }
  static FormatItem logical(bool v) { return {Kind::Logical, v ? 1 : 0, 0.0, {}}; }
};

struct FormatNode;  // parsed descriptor tree, private to the engine

// A parsed format text. "*" parses to the list-directed format.
class Format {
 public:
  // Parses a format text; on a syntax error returns nullopt and, when error is given, a reason.
  static std::optional<Format> parse(std::string_view text, std::string* error = nullptr);

  bool listDirected() const { return listDirected_; }
  const std::string& text() const { return text_; }

  // Implementation detail, shared with the engine's writer and reader.
  std::shared_ptr<const FormatNode> root;

 private:
  std::string text_;
  bool listDirected_ = false;
};

// Result of one write statement: the records it completed, in order, without line ends.
// With non-advancing transfer the last, unfinished record is returned in `pending` instead and
// is continued by the next write to the same destination (pass it back in as `continued`).
struct WriteResult {
  bool ok = true;
  std::string error;  // why the write failed (an item that does not match its descriptor, ...)
  std::vector<std::string> records;
  std::string pending;
};

WriteResult writeFormatted(const Format& format, std::span<const FormatItem> items,
                           bool advance = true, std::string_view continued = {});

// Convenience for fixed program formats: the records of one advancing write.
std::vector<std::string> formatRecords(std::string_view format,
                                       std::initializer_list<FormatItem> items);

}  // namespace tulm::io
