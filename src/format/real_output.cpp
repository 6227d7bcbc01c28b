// A real value is edited in three stages: its decimal digits are printed (printDigits), laid out
// in the field (computeLayout: where the decimal point goes under the scale factor, the rounding
// that the editor does itself, the exponent and its width, the blanks), and the layout is emitted.
#include "format/real_output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "format/field_output.h"

namespace tulm::format {

namespace {

using Code = EditCode;

// A real edit descriptor as the real editor sees it: the width and digits always known, the
// exponent digits only when given.
struct RealEdit {
  Code code;
  int w, d;
  std::optional<int> e;
};

struct RealMode {
  int scale = 0;
  SignMode sign = SignMode::Processor;
  bool noBlanks = false;  // G0 and zero-width E/ES/EN/D: no blanks, no zero exponent
};

// ---------------------------------------------------------------------------------------------
// The digits.

// The magnitude m printed like C's "%+-#.*e" (scientific) or "%+-#.*f" (fixed): a sign, the
// digits with a decimal point always present, and for the scientific form "e" and the exponent.
// The digits are those of the exact binary value, rounded to nearest with ties to even.
std::string printDigits(double m, int precision, bool fixed) {
  // Beyond these many digits the exact expansion of a double holds only zeros.
  const int exactLimit = fixed ? 1100 : 800;
  int extra = precision > exactLimit ? precision - exactLimit : 0;
  int shown = precision - extra;
  std::string buf(static_cast<std::size_t>(shown) + 400, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), m,
                           fixed ? std::chars_format::fixed : std::chars_format::scientific, shown);
  std::string s(buf.data(), res.ptr);
  if (extra > 0) s.insert(fixed ? s.size() : s.find('e'), static_cast<std::size_t>(extra), '0');
  if (precision == 0) {
    std::size_t at = fixed ? s.size() : s.find('e');
    s.insert(at, ".");
  }
  if (!fixed) {
    // to_chars gives at least two exponent digits, as C does.
    std::size_t epos = s.find('e');
    std::string mant = s.substr(0, epos);
    int ex = std::atoi(s.c_str() + epos + 1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%+03d", ex);
    s = mant + eb;
  }
  return "+" + s;
}

// The scale factor of F editing, brought within bounds beyond which it no longer changes the
// field, so that building the field costs no more than its digits whatever the factor (a factor
// of a thousand million would otherwise take that many characters of work per value).
//  - Below -(d + 400) the value, whatever it is (at most 309 digits before the point), is moved
//    past the last printed place, and no digit of it or of its guard digits is printed: every such
//    factor gives the same field.
//  - Above w + 400 a nonzero value (at least 4.9e-324) gets more than w digits before the point,
//    so the field is asterisks, as at w + 400. A zero has no digits to move: any positive factor
//    gives the field of 1. A zero width (F0.d) prints every digit; the writer bounds that by the
//    statement's output limit before it comes here.
int effectiveScale(const RealEdit& f, int scale, double m) {
  constexpr int64_t kBeyondDigits = 400;
  const int64_t low = -(std::max(0, f.d) + kBeyondDigits);
  const int64_t high = int64_t{f.w} + kBeyondDigits;
  if (scale < low) return static_cast<int>(std::max<int64_t>(low, INT32_MIN));
  if (scale > 0 && m == 0.0) return 1;
  if (scale > 0 && f.w > 0 && scale > high)
    return static_cast<int>(std::min<int64_t>(high, INT32_MAX));
  return scale;
}

// The number of digits to print, as the real editor computes it.
int determinePrecision(const RealEdit& f, int scale) {
  int precision = f.d;
  switch (f.code) {
    case Code::F:
    case Code::G:
      precision += scale;
      break;
    case Code::ES:
      break;
    case Code::E:
    case Code::D:
      if (scale <= 0) precision += scale - 1;
      break;
    default:
      return -1;
  }
  return precision;
}

template <class T>
T calculateExp(int d) {
  T r = 1;
  for (int i = 0; i < (d >= 0 ? d : -d); i++) r *= 10;
  return d >= 0 ? r : T(1) / r;
}

// The decimal exponent of m as gfortran's EN editing finds it: from m rounded to one digit,
// one less when that rounding went up to a power of ten (checked in the kind's arithmetic).
template <class T>
int enExponent(T m) {
  std::string b = printDigits(static_cast<double>(m), 0, false);
  int e = std::atoi(b.c_str() + b.find('e') + 1);
  if (b[1] == '1') {
    volatile T tmp = m * calculateExp<T>(-e);
    if (tmp < T(1)) e--;
  }
  return e;
}

// EN: the number of digits depends on the decimal exponent of the value.
int determineEnPrecision(const RealEdit& f, double m, bool real4) {
  int e = real4 ? enExponent<float>(static_cast<float>(m)) : enExponent<double>(m);
  int nbefore;
  if (e >= 0) {
    nbefore = e % 3;
  } else {
    nbefore = (-e) % 3;
    if (nbefore != 0) nbefore = 3 - nbefore;
  }
  return f.d + nbefore;
}

// ---------------------------------------------------------------------------------------------
// The layout of the field.

// The printed digits placed in the field, everything the emitter needs.
struct Layout {
  // Two spare places in front for a carry, the digits (for F "iii.fff" with the point), and
  // zeros behind for the moves of the scale factor.
  std::string digits;
  int dp = 2;                  // where the digits start in `digits`
  int ndigits = 0;             // digits available from dp
  int nbefore = 0;             // digits before the decimal point
  int nzero = 0;               // zeros right after the decimal point
  int nafter = 0;              // digits after those zeros
  bool pointInDigits = false;  // `digits` holds the decimal point after the nbefore digits
  int e = 0;                   // the exponent
  char expchar = 0;            // 'E', 'D', ' ' (an exponent too wide for its letter), 0: none
  bool showExponent = false;
  int edigits = 0;  // width of the exponent field with its letter and sign; -1: does not fit
  Sign sign = Sign::None;
  int width = 0;    // of the field without the padding
  int nblanks = 0;  // leading blanks
  bool leadzero = false;
  int npad = 0;                      // trailing blanks (the F form of G editing)
  std::optional<std::size_t> stars;  // the field is this many asterisks

  char& at(int k) { return digits[static_cast<std::size_t>(dp + k)]; }
  void move(int to, int from, int n) {
    if (n > 0) std::memmove(&at(to), &at(from), static_cast<std::size_t>(n));
  }
};

// Places the decimal point and applies the scale factor p: the digits before the point, the
// zeros after it and the digits after those, and the exponent letter. With ownRounding the
// digits of F lose their point, as the rounding that follows works on digits only.
bool placePoint(Layout& L, Code ft, int d, int p, int precision, bool zeroFlag, bool ownRounding,
                std::string& error) {
  switch (ft) {
    case Code::F:
      L.nbefore = L.ndigits - precision;
      L.at(L.nbefore) = '.';
      if (p != 0) {
        if (p > 0) {
          L.move(L.nbefore, L.nbefore + 1, p);
          L.at(L.nbefore + p) = '.';
          L.nbefore += p;
          L.nafter = d;
          L.nzero = 0;
        } else if (L.nbefore + p >= 0) {
          L.nzero = 0;
          L.move(L.nbefore + p + 1, L.nbefore + p, -p);
          L.nbefore += p;
          L.at(L.nbefore) = '.';
          L.nafter = d;
        } else {
          L.nzero = -(L.nbefore + p);
          L.move(1, 0, L.nbefore);
          L.nafter = d - L.nzero;
          if (L.nafter == 0 && d > 0) {
            L.move(1, 0, L.ndigits - 1);
            L.at(1) = '0';
            L.nafter = 1;
            L.nzero = d - 1;
          } else if (L.nafter < 0) {
            for (int i = 0; i < L.ndigits; ++i) L.at(i) = '0';
            if (L.ndigits > 0) L.at(L.ndigits - 1) = '1';
            L.nafter = d;
            L.nzero = 0;
          }
          L.nbefore = 0;
        }
      } else {
        L.nzero = 0;
        L.nafter = d;
      }
      while (L.at(0) == '0' && L.nbefore > 0) {
        ++L.dp;
        --L.nbefore;
        --L.ndigits;
      }
      L.expchar = 0;
      if (ownRounding) L.move(L.nbefore, L.nbefore + 1, L.ndigits - L.nbefore);
      return true;
    case Code::E:
    case Code::D:
      if (!zeroFlag) L.e -= p;
      if (p < 0) {
        L.nbefore = 0;
        L.nzero = -p;
        L.nafter = d + p;
      } else if (p > 0) {
        L.nbefore = p;
        L.nzero = 0;
        L.nafter = (d - p) + 1;
      } else {
        L.nbefore = 0;
        L.nzero = 0;
        L.nafter = d;
      }
      L.expchar = ft == Code::E ? 'E' : 'D';
      return true;
    case Code::EN:
      if (!zeroFlag) L.e--;
      if (L.e >= 0) {
        L.nbefore = L.e % 3;
      } else {
        L.nbefore = (-L.e) % 3;
        if (L.nbefore != 0) L.nbefore = 3 - L.nbefore;
      }
      L.e -= L.nbefore;
      L.nbefore++;
      L.nzero = 0;
      L.nafter = d;
      L.expchar = 'E';
      return true;
    case Code::ES:
      if (!zeroFlag) L.e--;
      L.nbefore = 1;
      L.nzero = 0;
      L.nafter = d;
      L.expchar = 'E';
      return true;
    default:
      error = "Unexpected format token";
      return false;
  }
}

// Rounds the guard digits away, to nearest with ties to even (gfortran does this itself when a
// negative scale factor leaves fewer than no digits to print). A carry out of the first digit
// lengthens the number before the point, or the zeros after it, or raises the exponent.
void roundHere(Layout& L, Code ft) {
  bool round = true;
  int i = L.nafter + L.nbefore;
  if (i < L.ndigits && L.at(i) == '5') {
    bool tie = true;
    for (int k = i + 1; k < L.ndigits; ++k)
      if (L.at(k) != '0') {
        tie = false;
        break;
      }
    if (tie && (i == 0 || (L.at(i - 1) - '0') % 2 == 0)) round = false;
  }
  if (L.nbefore + L.nafter == 0) {
    L.ndigits = 0;
    if (round && L.at(0) >= '5') {
      L.nbefore = 1;
      --L.dp;
      L.at(0) = '1';
      L.ndigits = 1;
    }
  } else if (L.nbefore + L.nafter < L.ndigits) {
    i = L.ndigits = L.nbefore + L.nafter;
    if (round && L.at(i) >= '5') {
      for (i--; i >= 0; i--) {
        if (L.at(i) != '9') {
          L.at(i)++;
          break;
        }
        L.at(i) = '0';
      }
      if (i < 0) {
        --L.dp;
        L.at(0) = '1';
        if (ft == Code::F) {
          if (L.nzero > 0) {
            L.nzero--;
            L.nafter++;
          } else {
            L.nbefore++;
          }
        } else {
          L.e++;
        }
      }
    }
  }
}

// The width of the exponent field (letter, sign and digits) for exponent e: Ee asks for e
// digits, E0 for as many as needed; without Ee an exponent beyond 99 drops its letter. -1 when
// the exponent does not fit.
int exponentWidth(int e, std::optional<int> edigitsGiven, char& expchar) {
  int edigits = 1;
  for (int i = std::abs(e); i >= 10; i /= 10) edigits++;
  if (!edigitsGiven) {
    if (e > 999 || e < -999) return -1;
    if (e > 99 || e < -99) expchar = ' ';
    return 4;
  }
  if (*edigitsGiven == 0) {
    if (e > 999 || e < -999) return 6;
    if (e > 99 || e < -99) return 5;
    if (e > 9 || e < -9) return 4;
    return 3;
  }
  return edigits > *edigitsGiven ? -1 : *edigitsGiven + 2;
}

// Whether the digits to be written are all zeros (the value rounded to zero).
bool roundsToZero(Layout& L) {
  int hasdot = 0;
  int i = 0;
  for (; i < L.ndigits + hasdot; ++i) {
    char c = L.at(i);
    if (c == '.')
      hasdot = 1;
    else if (c != '0')
      break;
  }
  return i == L.ndigits + hasdot;
}

// Lays out the printed digits (`buffer`, from printDigits) in the field: the sign, the optional
// leading zero, the digits around the decimal point with the scale factor applied, the exponent,
// blanks and padding. With ownRounding the buffer holds guard digits that are rounded here.
// False, with the reason in `error`, when the edit cannot be done.
bool computeLayout(Layout& L, const RealEdit& f, const std::string& buffer, int precision,
                   bool signBit, bool zeroFlag, int npad, const RealMode& mode, bool ownRounding,
                   std::string& error) {
  Code ft = f.code;
  int w = f.w;
  int d = f.d;
  L.sign = fieldSign(signBit, mode.sign);
  int nprinted = static_cast<int>(ft == Code::F ? buffer.size() : buffer.find('e'));
  L.ndigits = ft == Code::F ? nprinted - 2 : precision + 1;
  L.e = ft != Code::F ? std::atoi(buffer.c_str() + buffer.find('e') + 1) + 1 : 0;

  if (zeroFlag) {
    L.e = 0;
    if (w == 0) w = d + (L.sign != Sign::None ? 2 : 1) + (d == 0 ? 1 : 0);
  }

  L.digits = "00";
  if (ft != Code::F) {
    L.digits += buffer[1];
    L.digits += buffer.substr(3, static_cast<std::size_t>(nprinted - 3));
  } else {
    L.digits += buffer.substr(1);
  }
  // The scale factor moves the point of F editing and of E and D editing (within its range);
  // ES and EN editing ignore it.
  if ((ft == Code::E || ft == Code::D) && (mode.scale <= -d || mode.scale >= d + 2)) {
    error = "Scale factor out of range in format specifier 'E' or 'D'";
    return false;
  }
  const int moves = ft == Code::ES || ft == Code::EN ? 0 : std::abs(mode.scale);
  L.digits.append(static_cast<std::size_t>(std::max(0, d) + moves + 8), '0');

  if (!placePoint(L, ft, d, mode.scale, precision, zeroFlag, ownRounding, error)) return false;
  if (ownRounding && !zeroFlag) roundHere(L, ft);

  L.showExponent = L.expchar && !(mode.noBlanks && L.e == 0);
  if (L.showExponent) L.edigits = exponentWidth(L.e, f.e, L.expchar);

  // A value that rounded to zero is written as zero, keeping its sign.
  if (roundsToZero(L)) zeroFlag = true;

  if (w <= 0) {
    if (zeroFlag) {
      w = d + (L.sign != Sign::None ? 2 : 1) + (d == 0 ? 1 : 0);
    } else {
      w = L.nbefore + L.nzero + L.nafter + (L.sign != Sign::None ? 2 : 1);
      w = w == 1 ? 2 : w;
    }
  }

  int nblanks = w - (L.nbefore + L.nzero + L.nafter + L.edigits + 1);
  if (L.sign != Sign::None) nblanks--;
  if (L.nbefore == 0 && nblanks > 0) {
    L.leadzero = true;
    nblanks--;
  }
  if (mode.noBlanks) {
    w -= nblanks;
    nblanks = 0;
  }

  if (nblanks < 0 || L.edigits == -1 || w == 1 || (w == 2 && L.sign != Sign::None)) {
    L.stars = static_cast<std::size_t>(std::max(0, w + npad));
    return true;
  }
  L.width = w;
  L.nblanks = nblanks;
  L.npad = mode.noBlanks ? 0 : std::max(0, npad);
  L.pointInDigits = ft == Code::F && !ownRounding;
  return true;
}

// Writes the field that the layout describes.
std::string emit(Layout& L) {
  if (L.stars) return std::string(*L.stars, '*');
  std::string out;
  out.reserve(static_cast<std::size_t>(L.width + L.npad));
  out.append(static_cast<std::size_t>(L.nblanks), ' ');
  if (L.sign == Sign::Plus) out += '+';
  if (L.sign == Sign::Minus) out += '-';
  if (L.leadzero) out += '0';
  int dp = L.dp;
  int ndigits = L.ndigits;
  auto copy = [&](int n) {
    for (int k = 0; k < n; ++k) {
      std::size_t idx = static_cast<std::size_t>(dp + k);
      out += idx < L.digits.size() ? L.digits[idx] : '0';
    }
  };
  if (L.nbefore > 0) {
    int i;
    if (L.nbefore > ndigits) {
      i = std::max(0, ndigits);
      copy(i);
      ndigits = 0;
      out.append(static_cast<std::size_t>(L.nbefore - i), '0');
      i = L.nbefore;
    } else {
      i = L.nbefore;
      copy(i);
      ndigits -= i;
    }
    dp += i;
  }
  out += '.';
  if (L.pointInDigits) ++dp;
  out.append(static_cast<std::size_t>(std::max(0, L.nzero)), '0');
  if (L.nafter > 0) {
    int i = std::max(0, L.nafter > ndigits ? ndigits : L.nafter);
    copy(i);
    out.append(static_cast<std::size_t>(L.nafter - i), '0');
  }
  if (L.showExponent) {
    int edigits = L.edigits;
    if (L.expchar != ' ') {
      out += L.expchar;
      edigits--;
    }
    char eb[32];
    std::snprintf(eb, sizeof eb, "%+0*d", edigits, L.e);
    out += eb;
  }
  out.append(static_cast<std::size_t>(L.npad), ' ');
  return out;
}

// ---------------------------------------------------------------------------------------------
// The edits.

// G editing: chooses between the E form and the F form (with trailing blanks), in the
// arithmetic of the value's kind.
template <class T>
RealEdit chooseG(const RealEdit& f, T m, int compD, bool noBlanks, int& npad) {
  int d = f.d;
  int w = f.w;
  T r = 0.5;
  T expD = calculateExp<T>(d);
  T rsc = T(1) - r / expD;
  T temp = static_cast<T>(0.1 * rsc);
  if ((m > 0 && (m < temp || r >= expD - m)) || d == 0) {
    npad = 0;
    return {Code::E, w, d - compD, f.e};
  }
  int low = 0, high = d + 1, lbound = 0, ubound = d + 1, mid = 0;
  while (low <= high) {
    mid = (low + high) / 2;
    temp = calculateExp<T>(mid - 1) * rsc;
    if (m < temp) {
      ubound = mid;
      if (ubound == lbound + 1) break;
      high = mid - 1;
    } else if (m > temp) {
      lbound = mid;
      if (ubound == lbound + 1) {
        mid++;
        break;
      }
      low = mid + 1;
    } else {
      mid++;
      break;
    }
  }
  npad = f.e.value_or(0) <= 0 ? 4 : *f.e + 2;
  npad = npad >= w ? w - 1 : npad;
  npad = noBlanks ? 0 : npad;
  return {Code::F, w - npad, m == 0 ? d - 1 : -(mid - d - 1), f.e};
}

// A real value edited with F, E, EN, ES, D or G of nonzero width (or list-directed defaults).
RealField floatString(const RealEdit& f, double value, bool real4, int compD, RealMode mode) {
  bool signBit = std::signbit(value);
  if (!std::isfinite(value)) {
    RealField r;
    r.text = infNanField(f.w, std::isnan(value), signBit, mode.sign, mode.noBlanks);
    return r;
  }
  double m = std::fabs(value);
  bool zeroFlag = m == 0.0;
  RealEdit nf = f;
  int npad = 0;
  if (f.code == Code::G) {
    nf = real4 ? chooseG<float>(f, static_cast<float>(m), compD, mode.noBlanks, npad)
               : chooseG<double>(f, m, compD, mode.noBlanks, npad);
    if (nf.code == Code::F) mode.scale = 0;
  }
  if (nf.code == Code::F) mode.scale = effectiveScale(nf, mode.scale, m);
  if (nf.d < 0 && nf.code != Code::F) {
    RealField r;
    r.ok = false;
    r.error = "Precision not greater than zero in format specifier 'E' or 'D'";
    return r;
  }
  int precision =
      nf.code == Code::EN ? determineEnPrecision(nf, m, real4) : determinePrecision(nf, mode.scale);
  // A negative scale factor that leaves fewer than no digits: print guard digits and round here.
  bool ownRounding = precision < 0;
  if (ownRounding) precision = std::max(0, precision + (real4 ? 12 : 20));
  std::string buffer = printDigits(m, precision, nf.code == Code::F);
  RealField r;
  Layout layout;
  if (!computeLayout(layout, nf, buffer, precision, signBit, zeroFlag, npad, mode, ownRounding,
                     r.error)) {
    r.ok = false;
    return r;
  }
  r.text = emit(layout);
  return r;
}

struct Defaults {
  int w, d, e;
};
Defaults realDefaults(bool real4) {
  return real4 ? Defaults{16, 9, 2} : Defaults{25, 17, 3};
}

// A real under G0 or a zero-width E, ES, EN or D: the kind's default digits, no blanks.
RealField floatStringW0(const RealEdit& f, double value, bool real4, RealMode mode) {
  Defaults def = realDefaults(real4);
  RealEdit ff{f.code, def.w, f.d > 0 ? f.d : def.d, f.e.value_or(0)};
  int compD = 0;
  if (f.code == Code::G) compD = (mode.scale > 0 && f.d == 0) ? 1 : 0;
  mode.noBlanks = true;
  return floatString(ff, value, real4, compD, mode);
}

}  // namespace

RealField editReal(const DataEdit& edit, double value, bool real4) {
  RealEdit re{edit.code, edit.w.value_or(0), edit.d.value_or(0), edit.e};
  RealMode mode{edit.scale, edit.sign, false};
  bool w0 = re.w == 0 && (re.code == Code::G || re.code == Code::E || re.code == Code::ES ||
                          re.code == Code::EN || re.code == Code::D);
  return w0 ? floatStringW0(re, value, real4, mode) : floatString(re, value, real4, 0, mode);
}

std::string listDirectedReal(double value, bool real4) {
  Defaults def = realDefaults(real4);
  RealMode mode;
  mode.scale = 1;
  return floatString({Code::G, def.w, def.d, def.e}, value, real4, 1, mode).text;
}

}  // namespace tulm::format
