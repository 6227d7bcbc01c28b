/*
 * Builds the characters of one output field, padding on the left with blanks. A number too wide
 * for its field becomes asterisks, while a text loses its right end. The functions share no state;
 * the two that show signs ask fieldSign first, because a sign takes up width.
 */
#include "format/field_output.h"

#include <algorithm>
#include <cstddef>

namespace tulm::format {

std::string integerField(int32_t w, std::optional<int32_t> minDigits, int64_t n, SignMode mode) {
  // An absent minDigits does not equal 0, so plain Iw still prints a zero.
  if (minDigits == 0 && n == 0) return std::string(static_cast<std::size_t>(w == 0 ? 1 : w), ' ');
  int m = minDigits.value_or(0);
  Sign sign = fieldSign(n < 0, mode);
  // Negating in unsigned arithmetic keeps the smallest int64_t from overflowing.
  uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(u);
  int nsign = sign == Sign::None ? 0 : 1;
  int ndig = static_cast<int>(digits.size());
  if (w == 0) w = std::max(ndig, m) + nsign;
  int nzero = ndig < m ? m - ndig : 0;
  // With w = 5, m = 3 and n = -7 this is 5 - (1 + 2 + 1) = 1, giving " -007".
  int nblank = w - (nsign + nzero + ndig);
  if (nblank < 0) return std::string(static_cast<std::size_t>(w), '*');
  std::string out(static_cast<std::size_t>(nblank), ' ');
  if (sign == Sign::Minus) out += '-';
  if (sign == Sign::Plus) out += '+';
  out.append(static_cast<std::size_t>(nzero), '0');
  out += digits;
  return out;
}

std::string logicalField(std::optional<int32_t> w, bool v) {
  std::size_t wl = w.value_or(0) <= 0 ? 1 : static_cast<std::size_t>(*w);
  std::string out(wl - 1, ' ');
  out += v ? 'T' : 'F';
  return out;
}

std::string textField(std::optional<int32_t> w, const std::string& s) {
  if (!w) return s;
  auto wl = static_cast<std::size_t>(*w);
  if (wl <= s.size()) return s.substr(0, wl);
  return std::string(wl - s.size(), ' ') + s;
}

std::string infNanField(int32_t w, bool isNan, bool signBit, SignMode mode, bool noBlanks) {
  Sign sign = fieldSign(signBit, mode);
  // The widest field that still gets "Inf"; "Infinity" needs 8 places, or 9 with a sign.
  int mark = sign != Sign::None ? 8 : 7;
  int nb = w;
  if (nb == 0 || noBlanks) nb = isNan ? 3 : (sign != Sign::None ? 4 : 3);
  auto len = static_cast<std::size_t>(nb);
  if (nb < 3) return std::string(len, '*');
  std::string p(len, ' ');
  if (!isNan) {
    // Three places cannot hold the minus; an optional plus is just dropped.
    if (signBit && nb == 3) return std::string(len, '*');
    char fin = signBit ? '-' : '+';
    if (nb > mark)
      p.replace(len - 8, 8, "Infinity");
    else
      p.replace(len - 3, 3, "Inf");
    if (sign != Sign::None) {
      if (nb < 9 && nb > 3)
        p[len - 4] = fin;
      else if (nb > 8)
        p[len - 9] = fin;
    }
  } else {
    p.replace(len - 3, 3, "NaN");
  }
  return p;
}

}  // namespace tulm::format
