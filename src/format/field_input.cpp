/*
 * Converts the characters of one input field to an integer, real, logical or text value. The
 * scanners return false with a message in error and leave out unchanged when the field is
 * malformed; storing text cannot fail that way.
 */
#include "format/field_input.h"

#include <cstdlib>
#include <limits>

namespace tulm::format {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (lower(a[k]) != lower(b[k])) return false;
  return true;
}

}  // namespace

// Leading blanks are skipped in both blank modes. Later ones are dropped under Null and read as
// zero digits under Zero, so "1 2 " gives 12 or 1020.
bool scanInteger(std::string_view f, BlankMode blanks, bool strict, int64_t& out,
                 std::string& error) {
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  if (i == f.size()) {
    if (strict) {
      error = "Bad integer";
      return false;
    }
    out = 0;
    return true;
  }
  bool negative = false;
  if (f[i] == '+' || f[i] == '-') {
    negative = f[i] == '-';
    if (++i == f.size()) {
      error = "Bad value during integer read";
      return false;
    }
  }
  // The magnitude is built without its sign, so the negative limit is one larger and -2147483648
  // is accepted. Testing after each digit also keeps the 64-bit value from overflowing.
  const int64_t limit = negative ? int64_t{2147483648} : int64_t{2147483647};
  int64_t value = 0;
  bool any = false;
  for (; i < f.size(); ++i) {
    char c = f[i];
    if (c == ' ') {
      if (blanks == BlankMode::Null) continue;
      c = '0';
    }
    if (!isDigit(c)) {
      error = "Bad value during integer read";
      return false;
    }
    any = true;
    value = value * 10 + (c - '0');
    if (value > limit) {
      error = "Value overflowed during integer read";
      return false;
    }
  }
  if (strict && !any) {
    error = "Bad integer";
    return false;
  }
  out = negative ? -value : value;
  return true;
}

bool scanReal(std::string_view f, int d, int scale, BlankMode blanks, bool real4, bool strict,
              double& out, std::string& error) {
  auto bad = [&] {
    error = "Bad value during floating point read";
    return false;
  };
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  if (i == f.size() && !strict) {
    out = 0;
    return true;
  }
  bool negative = false;
  if (i < f.size() && (f[i] == '+' || f[i] == '-')) {
    negative = f[i] == '-';
    ++i;
  }
  {
    // Trailing blanks go first, so these words match in either blank mode. A sign before nan is
    // accepted but has no effect.
    std::string_view rest = f.substr(i);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    if (equalsIgnoringCase(rest, "inf") || equalsIgnoringCase(rest, "infinity")) {
      out = negative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
      return true;
    }
    if (equalsIgnoringCase(rest, "nan")) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
  }
  std::string digits;
  int fraction = 0;
  bool dot = false;
  bool hasExponent = false;
  int64_t exponent = 0;
  for (; i < f.size(); ++i) {
    char c = f[i];
    if (c == ' ') {
      if (blanks == BlankMode::Null) continue;
      c = '0';
    }
    if (isDigit(c)) {
      digits += c;
      if (dot) ++fraction;
    } else if (c == '.') {
      if (dot) return bad();
      dot = true;
    } else if (c == 'e' || c == 'E' || c == 'd' || c == 'D' || c == 'q' || c == 'Q' || c == '+' ||
               c == '-') {
      hasExponent = true;
      break;
    } else {
      return bad();
    }
  }
  if (hasExponent) {
    // A sign can start the exponent without a letter and must stay for the test below: "1.5-3"
    // reads as 1.5e-3.
    if (f[i] != '+' && f[i] != '-') ++i;  // the letter
    while (i < f.size() && f[i] == ' ' && blanks == BlankMode::Null) ++i;
    bool eneg = false;
    if (i < f.size() && (f[i] == '+' || f[i] == '-')) {
      eneg = f[i] == '-';
      ++i;
    }
    bool any = false;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == ' ') {
        if (blanks == BlankMode::Null) continue;
        c = '0';
      }
      if (!isDigit(c)) return bad();
      any = true;
      // Growth stops once the exponent reaches a million, which prevents overflow, while later
      // characters are still checked.
      if (exponent < 1'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (!any) return bad();
    if (eneg) exponent = -exponent;
  }
  if (digits.empty()) {
    if (strict) return bad();
    out = 0.0;
    return true;
  }
  // A written point overrides d, and a written exponent replaces the scale factor. With d = 2,
  // "12345" becomes 12345e-2 = 123.45 at scale 0 and 12345e-3 = 12.345 at scale 1; "1.25" becomes
  // 125e-2.
  if (!dot) fraction = d;
  int64_t e10 = (hasExponent ? exponent : -static_cast<int64_t>(scale)) - fraction;
  std::string text = digits + "e" + std::to_string(e10);
  // The decimal text is converted in one step, so real4 values round straight to single precision
  // and not first to double.
  double v = real4 ? static_cast<double>(std::strtof(text.c_str(), nullptr))
                   : std::strtod(text.c_str(), nullptr);
  out = negative ? -v : v;
  return true;
}

// The first letter after an optional point decides and the rest is ignored, so "T" and ".true."
// are both true. A blank field is an error.
bool scanLogical(std::string_view f, bool& out, std::string& error) {
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  if (i < f.size() && f[i] == '.') ++i;
  if (i < f.size() && (f[i] == 't' || f[i] == 'T')) {
    out = true;
    return true;
  }
  if (i < f.size() && (f[i] == 'f' || f[i] == 'F')) {
    out = false;
    return true;
  }
  error = "Bad value on logical read";
  return false;
}

// The length of target on entry is the item's length and is kept. A longer field gives its
// rightmost characters ("ABCDE" into 3 is "CDE"); a shorter one is padded on the right with
// blanks.
void storeText(std::string_view f, std::string& target) {
  std::size_t len = target.size();
  if (f.size() >= len) {
    target.assign(f.substr(f.size() - len));
  } else {
    target.assign(f);
    target.resize(len, ' ');
  }
}

}  // namespace tulm::format
