// The values a formatted transfer works on: what a write edits and what a read fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tulm::format {

// One value handed to a formatted write, or a target filled by a formatted read.
// For reading, the kind says what is read: Integer (a default, 32-bit integer) and Logical into
// `i`, Real4 (rounded to single precision) and Real8 into `d`, Text into `s`, whose current size
// is the length of the target: a text read gives exactly that many characters (blank-padded or
// cut as Fortran does).
// A target that a read does not reach, or that gets a null value, keeps its value.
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
  // A text target of the given length, blank at the start.
  static FormatItem textTarget(std::size_t length) {
    return {Kind::Text, 0, 0.0, std::string(length, ' ')};
  }

  bool isReal() const { return kind == Kind::Real4 || kind == Kind::Real8; }
};

// The message for an item whose kind does not fit its data edit descriptor, for writing and
// reading alike: "Expected <want> for item <number> in formatted transfer, got <kind>".
std::string itemMismatch(const char* want, std::size_t number, FormatItem::Kind got);

}  // namespace tulm::format
