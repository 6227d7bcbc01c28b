// The input field scanners: the value of one field of a formatted read, or of one value of a
// list-directed read (strict: a value must be there and must be whole).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "format/descriptor.h"

namespace tulm::format {

// An integer field (I editing, or a list-directed value when strict): optional sign and digits;
// blanks as the blank mode says; an empty or blank field is zero unless strict. The value must
// fit a default (32-bit) integer.
bool scanInteger(std::string_view f, BlankMode blanks, bool strict, int64_t& out,
                 std::string& error);

// A real field (F, E, D, G editing, or a list-directed value when strict): optional sign, digits
// with an optional decimal point (without one the last d digits are the fraction), an optional
// exponent (a letter E, D or Q with an optional sign, or just a sign, then digits); Inf,
// Infinity and NaN. Without an exponent the scale factor k divides by 10**k. The value is the
// correctly rounded one for the kind. A field without digits is zero unless strict.
bool scanReal(std::string_view f, int d, int scale, BlankMode blanks, bool real4, bool strict,
              double& out, std::string& error);

// A logical field: optional blanks and a period, then T or F; the rest is not looked at.
bool scanLogical(std::string_view f, bool& out, std::string& error);

// A text of w characters into a target of the target's length: the rightmost characters when w
// is longer, blank-padded when it is shorter.
void storeText(std::string_view f, std::string& target);

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace tulm::format
