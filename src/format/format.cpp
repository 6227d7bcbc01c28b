// The format engine: parsing of format texts, the format walk with reversion, formatted and
// list-directed writing and reading.
//
// The output follows gfortran's run-time library byte for byte, including its choices where the
// language leaves them open: the optional zero before the decimal point is written when the
// field has room for it; negative values that round to zero keep their minus sign; exact decimal
// ties of the binary value round to even; the G edit descriptor switches between the F and E
// forms with gfortran's boundaries (computed in the precision of the value's kind); and the
// position bookkeeping of X, T, TL and TR, whose trailing moves do not lengthen a record.
#include "format/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tulm::format {

// ---------------------------------------------------------------------------------------------
// Descriptor tree.

struct FormatNode {
  enum class Code : uint8_t {
    Group,
    I,
    F,
    E,
    EN,
    ES,
    D,
    G,
    A,
    L,  // data edit descriptors
    X,
    T,
    TL,
    TR,
    Slash,
    Colon,
    Literal,  // position, record and text descriptors
    Scale,
    BN,
    BZ,
    S,
    SP,
    SS,  // mode descriptors
  };
  Code code = Code::Group;
  int32_t repeat = 1;  // repeat count of a group, a data descriptor or a slash; -1: unlimited group
  int32_t w = -1;      // width (-1: none given); X, T, TL, TR: the count; Scale: the factor
  int32_t d = -1;      // digits after the decimal point; I: the minimum number of digits
  int32_t e = -1;      // exponent digits (-1: none given)
  std::string literal;
  std::vector<FormatNode> children;  // Group
  int32_t revertAt = -1;  // root: index of the last top-level group (where reversion resumes)
  bool hasData = false;   // Group: holds a data edit descriptor
};

namespace {

using Code = FormatNode::Code;

bool isData(Code c) {
  switch (c) {
    case Code::I:
    case Code::F:
    case Code::E:
    case Code::EN:
    case Code::ES:
    case Code::D:
    case Code::G:
    case Code::A:
    case Code::L:
      return true;
    default:
      return false;
  }
}

bool isReal(FormatItem::Kind k) {
  return k == FormatItem::Kind::Real4 || k == FormatItem::Kind::Real8;
}

// Limits that keep a hostile format from exhausting memory or time.
constexpr int32_t kMaxNumber = std::numeric_limits<int32_t>::max();
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxOutput = std::size_t{32} << 20;  // characters written by one statement
constexpr std::size_t kRecordCost = 8;                     // what a record counts beyond its text
// Descriptors one statement may visit: a base and a share per item, enough for any format that
// makes progress, and a bound for groups that repeat without transferring anything.
constexpr int64_t kMaxStepsBase = 5'000'000;
constexpr int64_t kMaxStepsPerItem = 16;
int64_t maxSteps(std::size_t items) {
  return kMaxStepsBase + kMaxStepsPerItem * static_cast<int64_t>(items);
}

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  bool parse(FormatNode& root, bool& listDirected) {
    char c = peek();
    if (c == '*') {
      ++p_;
      if (peek() != 0) return fail("Unexpected text after '*' in format");
      listDirected = true;
      return true;
    }
    if (c != '(') return fail("Missing initial left parenthesis in format");
    ++p_;
    if (!parseList(root, 0, true)) return false;
    for (std::size_t k = 0; k < root.children.size(); ++k)
      if (root.children[k].code == Code::Group) root.revertAt = static_cast<int32_t>(k);
    return true;
  }

  std::string error;

 private:
  std::string_view t_;
  std::size_t p_ = 0;

  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  // Next character that is not a blank, upper-cased; 0 at the end of the text.
  char peek() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t')) ++p_;
    if (p_ >= t_.size()) return 0;
    char c = t_[p_];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return c;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool unexpected(char c) {
    if (c == 0) return fail("Unexpected end of format string");
    return fail(std::string("Unexpected element '") + c + "' in format");
  }

  // Unsigned number; blanks between the digits are ignored.
  bool number(int32_t& v) {
    int64_t n = 0;
    bool any = false;
    while (digit(peek())) {
      n = n * 10 + (t_[p_] - '0');
      if (n > kMaxNumber) return fail("Number too large in format");
      ++p_;
      any = true;
    }
    v = static_cast<int32_t>(n);
    return any;
  }
  bool required(int32_t& v, const char* why) {
    if (!digit(peek())) return fail(why);
    return number(v);
  }

  bool parseList(FormatNode& group, int depth, bool top) {
    if (depth > kMaxDepth) return fail("Format nested too deeply");
    bool afterComma = false;
    bool first = true;
    for (;;) {
      char c = peek();
      if (c == ')') {
        ++p_;
        if (group.children.empty() && !top) return fail("Empty group in format");
        return true;
      }
      if (c == ',') {
        if (first || afterComma) return unexpected(c);
        ++p_;
        afterComma = true;
        continue;
      }
      if (c == 0) return unexpected(c);
      if (!parseItem(group, depth)) return false;
      afterComma = false;
      first = false;
    }
  }

  bool parseItem(FormatNode& group, int depth) {
    char c = peek();
    FormatNode n;
    if (c == '+' || c == '-') {  // signed scale factor
      ++p_;
      int32_t k = 0;
      if (!required(k, "Expected P edit descriptor in format")) return false;
      if (peek() != 'P') return fail("Expected P edit descriptor in format");
      ++p_;
      n.code = Code::Scale;
      n.w = c == '-' ? -k : k;
      group.children.push_back(std::move(n));
      return true;
    }
    int32_t repeat = -1;  // none given
    if (digit(c)) {
      number(repeat);
      c = peek();
      if (c == 'P') {
        ++p_;
        n.code = Code::Scale;
        n.w = repeat;
        group.children.push_back(std::move(n));
        return true;
      }
      if (repeat == 0) return fail("Expected P edit descriptor in format");
      if (c == 'X') {
        ++p_;
        n.code = Code::X;
        n.w = repeat;
        group.children.push_back(std::move(n));
        return true;
      }
      if (c == 'H') {  // Hollerith text: the next `repeat` characters as they are
        ++p_;
        if (t_.size() - p_ < static_cast<std::size_t>(repeat))
          return fail("Unexpected end of format string");
        n.code = Code::Literal;
        n.literal = std::string(t_.substr(p_, static_cast<std::size_t>(repeat)));
        p_ += static_cast<std::size_t>(repeat);
        group.children.push_back(std::move(n));
        return true;
      }
    } else if (c == '*') {
      ++p_;
      if (peek() != '(') return unexpected(peek());
      repeat = -2;  // unlimited
      c = '(';
    }
    if (c == '(') {
      ++p_;
      n.code = Code::Group;
      n.repeat = repeat == -2 ? -1 : (repeat < 0 ? 1 : repeat);
      if (!parseList(n, depth + 1, false)) return false;
      n.hasData = std::any_of(n.children.begin(), n.children.end(), [](const FormatNode& k) {
        return isData(k.code) || (k.code == Code::Group && k.hasData);
      });
      if (n.repeat < 0 && !n.hasData) return fail("Unlimited group without data descriptors");
      group.hasData = group.hasData || n.hasData;
      group.children.push_back(std::move(n));
      return true;
    }
    if (c == '/') {
      ++p_;
      n.code = Code::Slash;
      n.repeat = repeat < 0 ? 1 : repeat;
      group.children.push_back(std::move(n));
      return true;
    }
    if (repeat >= 0 && !(c >= 'A' && c <= 'Z')) return unexpected(c);
    if (c == '\'' || c == '"') return literal(group, c);
    if (c == ':') {
      ++p_;
      n.code = Code::Colon;
      group.children.push_back(std::move(n));
      return true;
    }
    ++p_;
    n.repeat = repeat < 0 ? 1 : repeat;
    bool repeatable = true;
    switch (c) {
      case 'I':
        n.code = Code::I;
        if (!required(n.w, "Nonnegative width required in format")) return false;
        if (peek() == '.') {
          ++p_;
          if (!required(n.d, "Nonnegative width required in format")) return false;
          if (n.w > 0 && n.d > n.w) return fail("Minimum digits exceeds field width");
        }
        break;
      case 'F':
        n.code = Code::F;
        if (!realWidth(n, false)) return false;
        break;
      case 'D':
        n.code = Code::D;
        if (!realWidth(n, false)) return false;
        break;
      case 'E':
        n.code = Code::E;
        if (peek() == 'N') {
          ++p_;
          n.code = Code::EN;
        } else if (peek() == 'S') {
          ++p_;
          n.code = Code::ES;
        }
        if (!realWidth(n, true)) return false;
        break;
      case 'G':
        n.code = Code::G;
        if (!required(n.w, "Nonnegative width required in format")) return false;
        if (n.w == 0 && peek() != '.') {
          n.d = 0;
          break;
        }
        if (peek() != '.') return fail("Period required in format");
        ++p_;
        if (!required(n.d, "Nonnegative width required in format")) return false;
        if (!exponent(n)) return false;
        break;
      case 'A':
        n.code = Code::A;
        if (digit(peek())) {
          number(n.w);
          if (n.w == 0) return fail("Zero width in format descriptor");
        }
        break;
      case 'L':
        n.code = Code::L;
        if (digit(peek())) number(n.w);
        break;
      case 'X':
        n.code = Code::X;
        n.w = 1;
        repeatable = false;
        break;
      case 'T':
        n.code = Code::T;
        if (peek() == 'L') {
          ++p_;
          n.code = Code::TL;
        } else if (peek() == 'R') {
          ++p_;
          n.code = Code::TR;
        }
        if (!required(n.w, "Positive integer required in format") || n.w == 0)
          return fail("Positive integer required in format");
        repeatable = false;
        break;
      case 'B':
        if (peek() == 'N')
          n.code = Code::BN;
        else if (peek() == 'Z')
          n.code = Code::BZ;
        else
          return fail("Unsupported edit descriptor 'B' in format");
        ++p_;
        repeatable = false;
        break;
      case 'S':
        n.code = Code::S;
        if (peek() == 'P') {
          ++p_;
          n.code = Code::SP;
        } else if (peek() == 'S') {
          ++p_;
          n.code = Code::SS;
        }
        repeatable = false;
        break;
      case 'P':
        return fail("P descriptor requires leading scale factor");
      default:
        return unexpected(c);
    }
    if (!repeatable && repeat >= 0) return fail("Repeat count not allowed here in format");
    if (!repeatable) n.repeat = 1;
    if (isData(n.code)) group.hasData = true;
    group.children.push_back(std::move(n));
    return true;
  }

  bool realWidth(FormatNode& n, bool withExponent) {
    if (!required(n.w, "Nonnegative width required in format")) return false;
    if (peek() != '.') return fail("Period required in format");
    ++p_;
    if (!required(n.d, "Nonnegative width required in format")) return false;
    return withExponent ? exponent(n) : true;
  }
  bool exponent(FormatNode& n) {
    if (peek() != 'E') return true;
    ++p_;
    if (!required(n.e, "Positive exponent width required in format")) return false;
    return true;
  }

  bool literal(FormatNode& group, char quote) {
    ++p_;  // the opening quote; blanks inside count
    FormatNode n;
    n.code = Code::Literal;
    for (;;) {
      if (p_ >= t_.size()) return fail("Unterminated character constant in format");
      char c = t_[p_++];
      if (c == quote) {
        if (p_ < t_.size() && t_[p_] == quote) {
          n.literal += quote;
          ++p_;
          continue;
        }
        break;
      }
      n.literal += c;
    }
    group.children.push_back(std::move(n));
    return true;
  }
};

// Walks a descriptor tree in format order, with repeat counts and reversion: when the format
// ends after a data edit descriptor was met, the walk reverts to the last top-level group (or
// the start) and first hands out a colon, so that a statement without more items ends there.
class Walker {
 public:
  explicit Walker(const FormatNode& root) : root_(root) { stack_.push_back({&root, 0, 1}); }

  // The next descriptor; nullptr when the format ended without a data edit descriptor since the
  // start or the last reversion. `reverted` is set when the walk reverted.
  const FormatNode* next(bool& reverted) {
    const FormatNode* f;
    if (saved_) {
      f = saved_;
      saved_ = nullptr;
    } else {
      f = next0();
      if (!f) {
        if (!reversionOk_) return nullptr;
        reversionOk_ = false;
        revert();
        reverted = true;
        f = next0();
        if (!f) return nullptr;
        saved_ = f;
        return &colon_;
      }
    }
    if (isData(f->code)) reversionOk_ = true;
    return f;
  }

 private:
  struct Frame {
    const FormatNode* group;
    std::size_t index;
    int32_t left;  // repetitions left including the current one; -1: unlimited
  };
  const FormatNode& root_;
  std::vector<Frame> stack_;
  const FormatNode* desc_ = nullptr;
  int32_t descLeft_ = 0;
  const FormatNode* saved_ = nullptr;
  bool reversionOk_ = false;
  FormatNode colon_ = makeColon();
  static FormatNode makeColon() {
    FormatNode n;
    n.code = Code::Colon;
    return n;
  }

  const FormatNode* next0() {
    if (descLeft_ > 0) {
      --descLeft_;
      return desc_;
    }
    while (!stack_.empty()) {
      Frame& fr = stack_.back();
      if (fr.index < fr.group->children.size()) {
        const FormatNode& n = fr.group->children[fr.index++];
        if (n.code == Code::Group) {
          stack_.push_back({&n, 0, n.repeat});
          continue;
        }
        if (n.repeat > 1) {
          desc_ = &n;
          descLeft_ = n.repeat - 1;
        }
        return &n;
      }
      if (fr.left < 0 || --fr.left > 0) {
        fr.index = 0;
        continue;
      }
      stack_.pop_back();
    }
    return nullptr;
  }

  void revert() {
    stack_.clear();
    descLeft_ = 0;
    if (root_.revertAt < 0) {
      stack_.push_back({&root_, 0, 1});
    } else {
      auto k = static_cast<std::size_t>(root_.revertAt);
      stack_.push_back({&root_, k + 1, 1});
      const FormatNode& g = root_.children[k];
      stack_.push_back({&g, 0, g.repeat});
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Editing of single values into fields.

enum class SignMode : uint8_t { Processor, Plus, Suppress };
enum class Sign : uint8_t { None, Minus, Plus };

Sign calculateSign(bool negative, SignMode mode) {
  if (negative) return Sign::Minus;
  return mode == SignMode::Plus ? Sign::Plus : Sign::None;
}

// Iw.m (m < 0: none): right-justified, at least m digits, asterisks when it does not fit.
std::string integerField(int32_t w, int32_t m, int64_t n, SignMode mode) {
  if (m == 0 && n == 0) return std::string(static_cast<std::size_t>(w == 0 ? 1 : w), ' ');
  Sign sign = calculateSign(n < 0, mode);
  uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(u);
  int nsign = sign == Sign::None ? 0 : 1;
  int ndig = static_cast<int>(digits.size());
  if (w == 0) w = std::max(ndig, m) + nsign;
  int nzero = ndig < m ? m - ndig : 0;
  int nblank = w - (nsign + nzero + ndig);
  if (nblank < 0) return std::string(static_cast<std::size_t>(w), '*');
  std::string out(static_cast<std::size_t>(nblank), ' ');
  if (sign == Sign::Minus) out += '-';
  if (sign == Sign::Plus) out += '+';
  out.append(static_cast<std::size_t>(nzero), '0');
  out += digits;
  return out;
}

std::string logicalField(int32_t w, bool v) {
  std::size_t wl = w <= 0 ? 1 : static_cast<std::size_t>(w);
  std::string out(wl - 1, ' ');
  out += v ? 'T' : 'F';
  return out;
}

// Aw output: a longer text is cut to its leftmost w characters, a shorter one is right-justified.
std::string textField(int32_t w, const std::string& s) {
  if (w < 0) return s;
  auto wl = static_cast<std::size_t>(w);
  if (wl <= s.size()) return s.substr(0, wl);
  return std::string(wl - s.size(), ' ') + s;
}

// Infinity and NaN in a field of width w (0: the smallest that holds them).
std::string infNanField(int32_t w, bool isNan, bool signBit, SignMode mode, bool noBlanks) {
  Sign sign = calculateSign(signBit, mode);
  int mark = sign != Sign::None ? 8 : 7;
  int nb = w;
  if (nb == 0 || noBlanks) nb = isNan ? 3 : (sign != Sign::None ? 4 : 3);
  auto len = static_cast<std::size_t>(nb);
  if (nb < 3) return std::string(len, '*');
  std::string p(len, ' ');
  if (!isNan) {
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

// A real edit descriptor as the float editor sees it.
struct RealEdit {
  Code code;
  int w, d, e;
};

struct RealMode {
  int scale = 0;
  SignMode sign = SignMode::Processor;
  bool noBlanks = false;  // G0 and zero-width E/ES/EN/D: no blanks, no zero exponent
};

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

// The number of digits to print, as the float editor computes it.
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

struct FloatResult {
  bool ok = true;
  std::string text;
  std::string error;
};

// Lays out the printed digits in the field: the sign, the optional leading zero, the digits
// around the decimal point with the scale factor applied, the exponent, blanks and padding.
// With ownRounding the buffer holds guard digits and the value is rounded here, to nearest with
// ties to even (gfortran does this when a negative scale factor leaves fewer than no digits).
FloatResult buildFloatString(const RealEdit& f, const std::string& buffer, int precision,
                             bool signBit, bool zeroFlag, int npad, const RealMode& mode,
                             bool ownRounding) {
  FloatResult r;
  Code ft = f.code;
  int w = f.w;
  int d = f.d;
  int p = mode.scale;
  Sign sign = calculateSign(signBit, mode.sign);
  int nprinted = static_cast<int>(ft == Code::F ? buffer.size() : buffer.find('e'));
  int ndigits = ft == Code::F ? nprinted - 2 : precision + 1;
  int e = ft != Code::F ? std::atoi(buffer.c_str() + buffer.find('e') + 1) + 1 : 0;

  if (zeroFlag) {
    e = 0;
    if (w == 0) w = d + (sign != Sign::None ? 2 : 1) + (d == 0 ? 1 : 0);
  }

  // The digits: for F "iii.fff" (the point included), otherwise "dddd"; two spare places in
  // front for a carry, and zeros behind for the moves below.
  std::string digits = "00";
  if (ft != Code::F) {
    digits += buffer[1];
    digits += buffer.substr(3, static_cast<std::size_t>(nprinted - 3));
  } else {
    digits += buffer.substr(1);
  }
  digits.append(static_cast<std::size_t>(std::max(0, d) + std::abs(p) + 8), '0');
  int dp = 2;  // start of the digits
  auto at = [&](int k) -> char& { return digits[static_cast<std::size_t>(dp + k)]; };
  auto move = [&](int to, int from, int n) {
    if (n > 0) std::memmove(&at(to), &at(from), static_cast<std::size_t>(n));
  };

  int nbefore = 0, nzero = 0, nafter = 0;
  char expchar = 0;
  switch (ft) {
    case Code::F:
      nbefore = ndigits - precision;
      at(nbefore) = '.';
      if (p != 0) {
        if (p > 0) {
          move(nbefore, nbefore + 1, p);
          at(nbefore + p) = '.';
          nbefore += p;
          nafter = d;
          nzero = 0;
        } else if (nbefore + p >= 0) {
          nzero = 0;
          move(nbefore + p + 1, nbefore + p, -p);
          nbefore += p;
          at(nbefore) = '.';
          nafter = d;
        } else {
          nzero = -(nbefore + p);
          move(1, 0, nbefore);
          nafter = d - nzero;
          if (nafter == 0 && d > 0) {
            move(1, 0, ndigits - 1);
            at(1) = '0';
            nafter = 1;
            nzero = d - 1;
          } else if (nafter < 0) {
            for (int i = 0; i < ndigits; ++i) at(i) = '0';
            if (ndigits > 0) at(ndigits - 1) = '1';
            nafter = d;
            nzero = 0;
          }
          nbefore = 0;
        }
      } else {
        nzero = 0;
        nafter = d;
      }
      while (at(0) == '0' && nbefore > 0) {
        ++dp;
        --nbefore;
        --ndigits;
      }
      expchar = 0;
      if (ownRounding) move(nbefore, nbefore + 1, ndigits - nbefore);
      break;
    case Code::E:
    case Code::D:
      if (p <= -d || p >= d + 2) {
        r.ok = false;
        r.error = "Scale factor out of range in format specifier 'E' or 'D'";
        return r;
      }
      if (!zeroFlag) e -= p;
      if (p < 0) {
        nbefore = 0;
        nzero = -p;
        nafter = d + p;
      } else if (p > 0) {
        nbefore = p;
        nzero = 0;
        nafter = (d - p) + 1;
      } else {
        nbefore = 0;
        nzero = 0;
        nafter = d;
      }
      expchar = ft == Code::E ? 'E' : 'D';
      break;
    case Code::EN:
      if (!zeroFlag) e--;
      if (e >= 0) {
        nbefore = e % 3;
      } else {
        nbefore = (-e) % 3;
        if (nbefore != 0) nbefore = 3 - nbefore;
      }
      e -= nbefore;
      nbefore++;
      nzero = 0;
      nafter = d;
      expchar = 'E';
      break;
    case Code::ES:
      if (!zeroFlag) e--;
      nbefore = 1;
      nzero = 0;
      nafter = d;
      expchar = 'E';
      break;
    default:
      r.ok = false;
      r.error = "Unexpected format token";
      return r;
  }

  if (ownRounding && !zeroFlag) {
    bool round = true;
    int i = nafter + nbefore;
    if (i < ndigits && at(i) == '5') {
      bool tie = true;
      for (int k = i + 1; k < ndigits; ++k)
        if (at(k) != '0') {
          tie = false;
          break;
        }
      if (tie && (i == 0 || (at(i - 1) - '0') % 2 == 0)) round = false;
    }
    if (nbefore + nafter == 0) {
      ndigits = 0;
      if (round && at(0) >= '5') {
        nbefore = 1;
        --dp;
        at(0) = '1';
        ndigits = 1;
      }
    } else if (nbefore + nafter < ndigits) {
      i = ndigits = nbefore + nafter;
      if (round && at(i) >= '5') {
        for (i--; i >= 0; i--) {
          if (at(i) != '9') {
            at(i)++;
            break;
          }
          at(i) = '0';
        }
        if (i < 0) {
          --dp;
          at(0) = '1';
          if (ft == Code::F) {
            if (nzero > 0) {
              nzero--;
              nafter++;
            } else {
              nbefore++;
            }
          } else {
            e++;
          }
        }
      }
    }
  }

  // The exponent field.
  int edigits = 0;
  if (expchar && !(mode.noBlanks && e == 0)) {
    edigits = 1;
    for (int i = std::abs(e); i >= 10; i /= 10) edigits++;
    if (f.e < 0) {
      if (e > 999 || e < -999) {
        edigits = -1;
      } else {
        edigits = 4;
        if (e > 99 || e < -99) expchar = ' ';
      }
    } else if (f.e == 0) {
      if (e > 999 || e < -999)
        edigits = 6;
      else if (e > 99 || e < -99)
        edigits = 5;
      else if (e > 9 || e < -9)
        edigits = 4;
      else
        edigits = 3;
    } else {
      if (edigits > f.e)
        edigits = -1;
      else
        edigits = f.e + 2;
    }
  }

  // A value that rounded to zero is written as zero, keeping its sign.
  {
    int hasdot = 0;
    int i = 0;
    for (; i < ndigits + hasdot; ++i) {
      char c = at(i);
      if (c == '.')
        hasdot = 1;
      else if (c != '0')
        break;
    }
    if (i == ndigits + hasdot) zeroFlag = true;
  }

  if (w <= 0) {
    if (zeroFlag) {
      w = d + (sign != Sign::None ? 2 : 1) + (d == 0 ? 1 : 0);
    } else {
      w = nbefore + nzero + nafter + (sign != Sign::None ? 2 : 1);
      w = w == 1 ? 2 : w;
    }
  }

  int nblanks = w - (nbefore + nzero + nafter + edigits + 1);
  if (sign != Sign::None) nblanks--;
  bool leadzero = false;
  if (nbefore == 0 && nblanks > 0) {
    leadzero = true;
    nblanks--;
  }
  if (mode.noBlanks) {
    w -= nblanks;
    nblanks = 0;
  }

  if (nblanks < 0 || edigits == -1 || w == 1 || (w == 2 && sign != Sign::None)) {
    r.text.assign(static_cast<std::size_t>(std::max(0, w + npad)), '*');
    return r;
  }

  std::string& out = r.text;
  out.reserve(static_cast<std::size_t>(w + npad));
  out.append(static_cast<std::size_t>(nblanks), ' ');
  if (sign == Sign::Plus) out += '+';
  if (sign == Sign::Minus) out += '-';
  if (leadzero) out += '0';
  auto copy = [&](int n) {
    for (int k = 0; k < n; ++k) {
      std::size_t idx = static_cast<std::size_t>(dp + k);
      out += idx < digits.size() ? digits[idx] : '0';
    }
  };
  if (nbefore > 0) {
    int i;
    if (nbefore > ndigits) {
      i = std::max(0, ndigits);
      copy(i);
      ndigits = 0;
      out.append(static_cast<std::size_t>(nbefore - i), '0');
      i = nbefore;
    } else {
      i = nbefore;
      copy(i);
      ndigits -= i;
    }
    dp += i;
  }
  out += '.';
  if (ft == Code::F && !ownRounding) ++dp;
  out.append(static_cast<std::size_t>(std::max(0, nzero)), '0');
  if (nafter > 0) {
    int i = std::max(0, nafter > ndigits ? ndigits : nafter);
    copy(i);
    out.append(static_cast<std::size_t>(nafter - i), '0');
  }
  if (expchar && !(mode.noBlanks && e == 0)) {
    if (expchar != ' ') {
      out += expchar;
      edigits--;
    }
    char eb[32];
    std::snprintf(eb, sizeof eb, "%+0*d", edigits, e);
    out += eb;
  }
  if (npad > 0 && !mode.noBlanks) out.append(static_cast<std::size_t>(npad), ' ');
  return r;
}

// G editing: chooses between the E form and the F form (with trailing blanks), in the
// arithmetic of the value's kind.
template <class T>
RealEdit chooseG(const RealEdit& f, T m, int compD, bool noBlanks, int& npad) {
  int e = f.e;
  int d = f.d;
  int w = f.w;
  T r = 0.5;
  T expD = calculateExp<T>(d);
  T rsc = T(1) - r / expD;
  T temp = static_cast<T>(0.1 * rsc);
  if ((m > 0 && (m < temp || r >= expD - m)) || d == 0) {
    npad = 0;
    return {Code::E, w, d - compD, e};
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
  npad = e <= 0 ? 4 : e + 2;
  npad = npad >= w ? w - 1 : npad;
  npad = noBlanks ? 0 : npad;
  return {Code::F, w - npad, m == 0 ? d - 1 : -(mid - d - 1), e};
}

// A real value edited with F, E, EN, ES, D or G of nonzero width (or list-directed defaults).
FloatResult floatString(const RealEdit& f, double value, bool real4, int compD, RealMode mode) {
  bool signBit = std::signbit(value);
  if (!std::isfinite(value)) {
    FloatResult r;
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
  if (nf.d < 0 && nf.code != Code::F) {
    FloatResult r;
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
  return buildFloatString(nf, buffer, precision, signBit, zeroFlag, npad, mode, ownRounding);
}

struct Defaults {
  int w, d, e;
};
Defaults realDefaults(bool real4) {
  return real4 ? Defaults{16, 9, 2} : Defaults{25, 17, 3};
}

// A real under G0 or a zero-width E, ES, EN or D: the kind's default digits, no blanks.
FloatResult floatStringW0(const RealEdit& f, double value, bool real4, RealMode mode) {
  Defaults def = realDefaults(real4);
  RealEdit ff{f.code, def.w, f.d > 0 ? f.d : def.d, f.e >= 0 ? f.e : 0};
  int compD = 0;
  if (f.code == Code::G) compD = (mode.scale > 0 && f.d == 0) ? 1 : 0;
  mode.noBlanks = true;
  return floatString(ff, value, real4, compD, mode);
}

// List-directed output of a real: 1PG16.9E2 for single, 1PG25.17E3 for double precision, with
// one digit fewer in the E form.
std::string listReal(double value, bool real4) {
  Defaults def = realDefaults(real4);
  RealMode mode;
  mode.scale = 1;
  return floatString({Code::G, def.w, def.d, def.e}, value, real4, 1, mode).text;
}

const char* kindName(FormatItem::Kind k) {
  switch (k) {
    case FormatItem::Kind::Integer:
      return "INTEGER";
    case FormatItem::Kind::Real4:
    case FormatItem::Kind::Real8:
      return "REAL";
    case FormatItem::Kind::Text:
      return "CHARACTER";
    case FormatItem::Kind::Logical:
      return "LOGICAL";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------
// The record being written, with the pending moves of X, T, TL and TR.

class RecordWriter {
 public:
  RecordWriter(std::string_view continued, std::size_t recordLength)
      : rec_(continued), base_(static_cast<int64_t>(continued.size())), recl_(recordLength) {}

  WriteResult result;

  bool failed() const { return !result.ok; }
  void fail(std::string why) {
    if (result.ok) {
      result.ok = false;
      result.error = std::move(why);
    }
  }

  // Puts text at the current position.
  void put(std::string_view s) {
    std::size_t at = 0;
    if (!block(static_cast<int64_t>(s.size()), at)) return;
    std::copy(s.begin(), s.end(), rec_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // Carries out the moves to the right before something is written.
  void discharge() {
    if (skips_ == 0) return;
    if (skips_ > 0) {
      writeX(skips_, pending_);
      maxPos_ = std::max(maxPos_, cur_);
      skips_ = 0;
    }
    if (skips_ < 0) cur_ += skips_;
    skips_ = pending_ = 0;
  }

  void moveRight(int64_t n, bool advance) {
    skips_ += n;
    int64_t pos = cur_ + skips_ - 1;
    pending_ = pos - maxPos_ + 1;
    if (!advance) {
      writeX(skips_, pending_);
      skips_ = pending_ = 0;
    }
  }
  void moveLeft(int64_t n) {
    if (cur_ == 0) {
      pending_ -= n;
      skips_ -= n;
      skips_ = std::max<int64_t>(skips_, 0);
    }
    tab(cur_ - n);
  }
  void moveTo(int64_t n) { tab(n - pending_ - 1); }

  void endOfStep() { maxPos_ = std::max(maxPos_, cur_); }

  void nextRecord() {
    if (failed()) return;
    output_ += rec_.size() + kRecordCost;
    if (output_ > kMaxOutput) {
      fail("Output too long");
      return;
    }
    result.records.push_back(std::move(rec_));
    rec_.clear();
    base_ = cur_ = skips_ = pending_ = maxPos_ = 0;
  }

  void finish(bool advance) {
    if (failed()) return;
    if (advance) {
      nextRecord();
    } else {
      if (skips_ > 0) writeX(skips_, pending_);
      result.pending = std::move(rec_);
    }
  }

  bool tooLong(int64_t extra) {
    if (output_ + rec_.size() + static_cast<std::size_t>(std::max<int64_t>(extra, 0)) >
        kMaxOutput) {
      fail("Output too long");
      return true;
    }
    return false;
  }

 private:
  std::string rec_;
  int64_t base_;  // start of this statement's part of the record (the left tab limit)
  std::size_t recl_;
  int64_t cur_ = 0, skips_ = 0, pending_ = 0, maxPos_ = 0;  // relative to base_
  std::size_t output_ = 0;

  void tab(int64_t pos) {
    pos = std::max<int64_t>(pos, 0);
    skips_ = skips_ + pos - cur_;
    pending_ = pending_ + pos - maxPos_;
    pending_ = std::max<int64_t>(pending_, 0);
  }

  bool block(int64_t len, std::size_t& at) {
    if (failed()) return false;
    int64_t start = base_ + cur_;
    int64_t end = start + len;
    if (recl_ > 0 && end > static_cast<int64_t>(recl_)) {
      fail("End of record");
      return false;
    }
    if (tooLong(end - static_cast<int64_t>(rec_.size()))) return false;
    if (static_cast<int64_t>(rec_.size()) < end) rec_.resize(static_cast<std::size_t>(end), ' ');
    cur_ += len;
    at = static_cast<std::size_t>(start);
    return true;
  }

  void writeX(int64_t len, int64_t nspaces) {
    std::size_t at = 0;
    if (!block(len, at)) return;
    if (nspaces > 0 && len - nspaces >= 0)
      std::fill_n(
          rec_.begin() + static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(len - nspaces)),
          nspaces, ' ');
  }
};

// Edits one item with one data edit descriptor; false (with the writer failed) on a mismatch.
bool editItem(RecordWriter& out, const FormatNode& f, const FormatItem& item, std::size_t number,
              const RealMode& mode) {
  using K = FormatItem::Kind;
  auto mismatch = [&](const char* want) {
    out.fail(std::string("Expected ") + want + " for item " + std::to_string(number) +
             " in formatted transfer, got " + kindName(item.kind));
    return false;
  };
  auto real = [&]() -> bool {
    RealEdit re{f.code, f.w, f.d, f.e};
    bool r4 = item.kind == K::Real4;
    bool w0 = f.w == 0 && (f.code == Code::G || f.code == Code::E || f.code == Code::ES ||
                           f.code == Code::EN || f.code == Code::D);
    FloatResult r = w0 ? floatStringW0(re, item.d, r4, mode) : floatString(re, item.d, r4, 0, mode);
    if (!r.ok) {
      out.fail(r.error);
      return false;
    }
    out.put(r.text);
    return true;
  };
  if (out.tooLong(std::max(f.w, f.d))) return false;
  switch (f.code) {
    case Code::I:
      if (item.kind != K::Integer) return mismatch("INTEGER");
      out.put(integerField(f.w, f.d, item.i, mode.sign));
      return true;
    case Code::F:
    case Code::E:
    case Code::EN:
    case Code::ES:
    case Code::D:
      if (!isReal(item.kind)) return mismatch("REAL");
      return real();
    case Code::G:
      switch (item.kind) {
        case K::Integer:
          out.put(integerField(f.w, -1, item.i, mode.sign));
          return true;
        case K::Logical:
          out.put(logicalField(f.w, item.i != 0));
          return true;
        case K::Text:
          out.put(textField(f.w == 0 ? -1 : f.w, item.s));
          return true;
        default:
          return real();
      }
    case Code::A:
      if (item.kind != K::Text) return mismatch("CHARACTER");
      out.put(textField(f.w, item.s));
      return true;
    case Code::L:
      if (item.kind != K::Logical) return mismatch("LOGICAL");
      out.put(logicalField(f.w, item.i != 0));
      return true;
    default:
      return true;
  }
}

WriteResult writeList(std::span<const FormatItem> items, bool advance, std::string_view continued,
                      std::size_t recordLength) {
  RecordWriter out(continued, recordLength);
  bool first = true;
  bool prevText = false;
  for (const FormatItem& item : items) {
    using K = FormatItem::Kind;
    if (first || !(item.kind == K::Text && prevText)) out.put(" ");
    first = false;
    switch (item.kind) {
      case K::Integer: {
        bool small = item.i >= std::numeric_limits<int32_t>::min() &&
                     item.i <= std::numeric_limits<int32_t>::max();
        out.put(integerField(small ? 11 : 20, -1, item.i, SignMode::Processor));
        break;
      }
      case K::Logical:
        out.put(item.i != 0 ? "T" : "F");
        break;
      case K::Text:
        out.put(item.s);
        break;
      case K::Real4:
        out.put(listReal(item.d, true));
        break;
      case K::Real8:
        out.put(listReal(item.d, false));
        break;
    }
    out.endOfStep();
    prevText = item.kind == K::Text;
    if (out.failed()) break;
  }
  out.finish(advance);
  return std::move(out.result);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public entry points.

std::optional<Format> Format::parse(std::string_view text, std::string* error) {
  Format f;
  f.text_ = std::string(text);
  auto node = std::make_shared<FormatNode>();
  Parser parser(text);
  if (!parser.parse(*node, f.listDirected_)) {
    if (error) *error = parser.error;
    return std::nullopt;
  }
  f.root = std::move(node);
  return f;
}

WriteResult writeFormatted(const Format& format, std::span<const FormatItem> items, bool advance,
                           std::string_view continued, std::size_t recordLength) {
  if (format.listDirected()) return writeList(items, advance, continued, recordLength);
  RecordWriter out(continued, recordLength);
  Walker walk(*format.root);
  RealMode mode;
  std::size_t next = 0;
  bool reversion = false;
  int64_t steps = 0;
  const int64_t stepLimit = maxSteps(items.size());
  while (!out.failed()) {
    bool more = next < items.size();
    if (reversion && more) {
      reversion = false;
      out.nextRecord();
    }
    if (++steps > stepLimit) {
      out.fail("Format runs too long");
      break;
    }
    const FormatNode* f = walk.next(reversion);
    if (!f) {
      if (more) out.fail("Insufficient data descriptors in format after reversion");
      break;
    }
    bool data = isData(f->code);
    if (data && !more) break;
    if ((data && more) || f->code == Code::Literal) out.discharge();
    switch (f->code) {
      case Code::Literal:
        out.put(f->literal);
        break;
      case Code::X:
      case Code::TR:
        out.moveRight(f->w, advance);
        break;
      case Code::TL:
        out.moveLeft(f->w);
        break;
      case Code::T:
        out.moveTo(f->w);
        break;
      case Code::Slash:
        out.nextRecord();
        break;
      case Code::Colon:
        if (!more) {
          out.finish(advance);
          return std::move(out.result);
        }
        break;
      case Code::Scale:
        mode.scale = f->w;
        break;
      case Code::S:
        mode.sign = SignMode::Processor;
        break;
      case Code::SP:
        mode.sign = SignMode::Plus;
        break;
      case Code::SS:
        mode.sign = SignMode::Suppress;
        break;
      case Code::BN:
      case Code::BZ:
        break;
      default:
        if (editItem(out, *f, items[next], next + 1, mode)) ++next;
        break;
    }
    out.endOfStep();
  }
  out.finish(advance);
  return std::move(out.result);
}

std::optional<std::string> writeInternal(const Format& format, std::span<const FormatItem> items,
                                         std::size_t length) {
  if (length == 0) return std::nullopt;
  WriteResult r = writeFormatted(format, items, true, {}, length);
  if (!r.ok || r.records.size() != 1) return std::nullopt;
  std::string s = std::move(r.records.front());
  s.resize(length, ' ');
  return s;
}

std::vector<std::string> formatRecords(std::string_view format,
                                       std::initializer_list<FormatItem> items) {
  std::string why;
  auto f = Format::parse(format, &why);
  if (!f) return {"?format " + std::string(format) + ": " + why};
  WriteResult r = writeFormatted(*f, std::span<const FormatItem>(items.begin(), items.size()));
  if (!r.ok) return {"?write " + std::string(format) + ": " + r.error};
  return std::move(r.records);
}

// ---------------------------------------------------------------------------------------------
// Reading.

namespace {

enum class Blanks : uint8_t { Null, Zero };  // BN: blanks in numeric fields are ignored; BZ: zeros

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (lower(a[k]) != lower(b[k])) return false;
  return true;
}

// An integer field (I editing, or a list-directed value when strict): optional sign and digits;
// blanks as the blank mode says; an empty or blank field is zero unless strict.
bool parseInteger(std::string_view f, Blanks blanks, bool strict, int64_t& out,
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
  const int64_t limit = negative ? int64_t{2147483648} : int64_t{2147483647};
  int64_t value = 0;
  bool any = false;
  for (; i < f.size(); ++i) {
    char c = f[i];
    if (c == ' ') {
      if (blanks == Blanks::Null) continue;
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

// A real field (F, E, D, G editing, or a list-directed value when strict): optional sign, digits
// with an optional decimal point (without one the last d digits are the fraction), an optional
// exponent (a letter E, D or Q with an optional sign, or just a sign, then digits); Inf,
// Infinity and NaN. Without an exponent the scale factor k divides by 10**k. The value is the
// correctly rounded one for the kind. A field without digits is zero unless strict.
bool parseReal(std::string_view f, int d, int scale, Blanks blanks, bool real4, bool strict,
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
      if (blanks == Blanks::Null) continue;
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
    if (f[i] != '+' && f[i] != '-') ++i;  // the letter
    while (i < f.size() && f[i] == ' ' && blanks == Blanks::Null) ++i;
    bool eneg = false;
    if (i < f.size() && (f[i] == '+' || f[i] == '-')) {
      eneg = f[i] == '-';
      ++i;
    }
    bool any = false;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == ' ') {
        if (blanks == Blanks::Null) continue;
        c = '0';
      }
      if (!isDigit(c)) return bad();
      any = true;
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
  if (!dot) fraction = d;
  int64_t e10 = (hasExponent ? exponent : -static_cast<int64_t>(scale)) - fraction;
  std::string text = digits + "e" + std::to_string(e10);
  double v = real4 ? static_cast<double>(std::strtof(text.c_str(), nullptr))
                   : std::strtod(text.c_str(), nullptr);
  out = negative ? -v : v;
  return true;
}

// A logical field: optional blanks and a period, then T or F; the rest is not looked at.
bool parseLogical(std::string_view f, bool& out, std::string& error) {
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

// A text of w characters into a target of the target's length: the rightmost characters when w
// is longer, blank-padded when it is shorter.
void storeText(std::string_view f, std::string& target) {
  std::size_t len = target.size();
  if (f.size() >= len) {
    target.assign(f.substr(f.size() - len));
  } else {
    target.assign(f);
    target.resize(len, ' ');
  }
}

bool storeReal(FormatItem& t, double v) {
  t.d = t.kind == FormatItem::Kind::Real4 ? static_cast<double>(static_cast<float>(v)) : v;
  return true;
}

}  // namespace

bool FormattedReader::fetch(RecordSource& source) {
  record_.clear();
  pos_ = 0;
  haveRecord_ = source.nextRecord(record_);
  if (!haveRecord_) record_.clear();
  return haveRecord_;
}

ReadResult FormattedReader::finish(ReadResult result, bool advance) {
  if (!result.ok() || advance) {
    haveRecord_ = false;
    record_.clear();
    pos_ = 0;
  }
  return result;
}

ReadResult FormattedReader::read(RecordSource& source, const Format& format,
                                 std::span<FormatItem> targets, bool advance) {
  if (!haveRecord_ && !fetch(source)) return {ReadOutcome::EndOfFile, {}};
  if (format.listDirected()) return finish(readList(source, targets), true);
  return finish(readFormatted(source, *format.root, targets, advance), advance);
}

ReadResult FormattedReader::readFormatted(RecordSource& source, const FormatNode& root,
                                          std::span<FormatItem> targets, bool advance) {
  using K = FormatItem::Kind;
  Walker walk(root);
  int scale = 0;
  Blanks blanks = Blanks::Null;
  std::size_t left = pos_;  // left tab limit
  std::size_t next = 0;
  bool reversion = false;
  int64_t steps = 0;
  const int64_t stepLimit = maxSteps(targets.size());
  auto error = [](std::string why) { return ReadResult{ReadOutcome::Error, std::move(why)}; };
  auto newRecord = [&]() {
    if (!fetch(source)) return false;
    left = 0;
    return true;
  };
  // A move of the position; past the end of the record it ends a non-advancing read.
  auto moveTo = [&](std::size_t pos) {
    pos_ = pos;
    return advance || pos_ <= record_.size();
  };
  for (;;) {
    bool more = next < targets.size();
    if (reversion && more) {
      reversion = false;
      if (!newRecord()) return {ReadOutcome::EndOfFile, {}};
    }
    if (++steps > stepLimit) return error("Format runs too long");
    const FormatNode* f = walk.next(reversion);
    if (!f) {
      if (more) return error("Insufficient data descriptors in format after reversion");
      return {};
    }
    switch (f->code) {
      case Code::Literal:
        return error("Constant string in input format");
      case Code::X:
      case Code::TR:
        if (!moveTo(pos_ + static_cast<std::size_t>(f->w))) return {ReadOutcome::EndOfRecord, {}};
        continue;
      case Code::TL: {
        std::size_t n = static_cast<std::size_t>(f->w);
        pos_ = pos_ - left > n ? pos_ - n : left;
        continue;
      }
      case Code::T:
        if (!moveTo(left + static_cast<std::size_t>(f->w) - 1))
          return {ReadOutcome::EndOfRecord, {}};
        continue;
      case Code::Slash:
        if (!newRecord()) return {ReadOutcome::EndOfFile, {}};
        continue;
      case Code::Colon:
        if (!more) return {};
        continue;
      case Code::Scale:
        scale = f->w;
        continue;
      case Code::BN:
        blanks = Blanks::Null;
        continue;
      case Code::BZ:
        blanks = Blanks::Zero;
        continue;
      case Code::S:
      case Code::SP:
      case Code::SS:
        continue;
      default:
        break;
    }
    if (!more) return {};
    FormatItem& t = targets[next];
    std::size_t number = next + 1;
    ++next;
    auto mismatch = [&](const char* want) {
      return error(std::string("Expected ") + want + " for item " + std::to_string(number) +
                   " in formatted transfer, got " + kindName(t.kind));
    };
    // What the descriptor reads for this target: 'I', 'R' (a real), 'A' or 'L'.
    char as = 0;
    switch (f->code) {
      case Code::I:
        if (t.kind != K::Integer) return mismatch("INTEGER");
        as = 'I';
        break;
      case Code::F:
      case Code::E:
      case Code::EN:
      case Code::ES:
      case Code::D:
        if (!isReal(t.kind)) return mismatch("REAL");
        as = 'R';
        break;
      case Code::A:
        if (t.kind != K::Text) return mismatch("CHARACTER");
        as = 'A';
        break;
      case Code::L:
        if (t.kind != K::Logical) return mismatch("LOGICAL");
        as = 'L';
        break;
      case Code::G:
        as = t.kind == K::Integer   ? 'I'
             : t.kind == K::Text    ? 'A'
             : t.kind == K::Logical ? 'L'
                                    : 'R';
        break;
      default:
        return error("Unexpected format token");
    }
    std::size_t w;
    if (as == 'A' && f->w <= 0) {
      w = t.s.size();
    } else if (as == 'L' && f->w <= 0) {
      w = 1;
    } else if (f->w <= 0) {
      return error("Positive width required in format");
    } else {
      w = static_cast<std::size_t>(f->w);
    }
    // The field: up to w characters, fewer at the end of the record; a comma ends a numeric one.
    std::size_t avail = pos_ < record_.size() ? record_.size() - pos_ : 0;
    std::string_view field(record_.data() + std::min(pos_, record_.size()), std::min(w, avail));
    bool shortField = field.size() < w;
    std::size_t advanceBy = w;
    if (as != 'A') {
      std::size_t comma = field.find(',');
      if (comma != std::string_view::npos) {
        field = field.substr(0, comma);
        advanceBy = comma + 1;
        shortField = false;
      }
    }
    pos_ += advanceBy;
    std::string why;
    switch (as) {
      case 'I': {
        int64_t v = 0;
        if (!parseInteger(field, blanks, false, v, why)) return error(why);
        t.i = v;
        break;
      }
      case 'R': {
        double v = 0;
        if (!parseReal(field, f->d < 0 ? 0 : f->d, scale, blanks, t.kind == K::Real4, false, v,
                       why))
          return error(why);
        storeReal(t, v);
        break;
      }
      case 'L': {
        bool v = false;
        if (!parseLogical(field, v, why)) return error(why);
        t.i = v ? 1 : 0;
        break;
      }
      default:
        storeText(field, t.s);
        break;
    }
    if (shortField && !advance) return {ReadOutcome::EndOfRecord, {}};
  }
}

namespace {

bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '/';
}

}  // namespace

ReadResult FormattedReader::readList(RecordSource& source, std::span<FormatItem> targets) {
  using K = FormatItem::Kind;
  auto error = [](std::string why) { return ReadResult{ReadOutcome::Error, std::move(why)}; };
  bool afterValue = false;  // a value was read whose separator is still ahead
  int64_t repeatLeft = 0;
  bool repeatNull = false;
  bool repeatQuoted = false;
  std::string repeatValue;

  auto store = [&](FormatItem& t, const std::string& value, bool quoted,
                   std::size_t number) -> ReadResult {
    std::string why;
    std::string item = " in item " + std::to_string(number) + " of list input";
    switch (t.kind) {
      case K::Text:
        if (value.size() >= t.s.size()) {
          t.s.assign(value, 0, t.s.size());
        } else {
          std::size_t len = t.s.size();
          t.s = value;
          t.s.resize(len, ' ');
        }
        return {};
      case K::Integer: {
        int64_t v = 0;
        if (quoted || !parseInteger(value, Blanks::Null, true, v, why))
          return error("Bad integer" + item);
        t.i = v;
        return {};
      }
      case K::Logical: {
        bool v = false;
        if (quoted || !parseLogical(value, v, why)) return error("Bad logical value" + item);
        t.i = v ? 1 : 0;
        return {};
      }
      default: {
        double v = 0;
        if (quoted || !parseReal(value, 0, 0, Blanks::Null, t.kind == K::Real4, true, v, why))
          return error("Bad real number" + item);
        storeReal(t, v);
        return {};
      }
    }
  };

  for (std::size_t k = 0; k < targets.size(); ++k) {
    if (repeatLeft > 0) {
      --repeatLeft;
      if (!repeatNull) {
        ReadResult r = store(targets[k], repeatValue, repeatQuoted, k + 1);
        if (!r.ok()) return r;
      }
      continue;
    }
    // The next value: skip blanks and record ends; a comma ends the previous value or, when no
    // value is before it, stands for a null value.
    bool isNull = false;
    for (;;) {
      while (pos_ < record_.size() && isBlank(record_[pos_])) ++pos_;
      if (pos_ >= record_.size()) {
        if (!fetch(source)) return {ReadOutcome::EndOfFile, {}};
        continue;
      }
      char c = record_[pos_];
      if (c == ',' || c == ';') {
        if (afterValue) {
          ++pos_;
          afterValue = false;
          continue;
        }
        isNull = true;
      }
      break;
    }
    afterValue = true;
    if (isNull) continue;
    if (record_[pos_] == '/') return {};
    // A repeat count r*: r copies of the value after it, or r null values.
    int64_t repeat = 1;
    {
      std::size_t j = pos_;
      while (j < record_.size() && isDigit(record_[j])) ++j;
      if (j > pos_ && j < record_.size() && record_[j] == '*') {
        int64_t r = 0;
        for (std::size_t q = pos_; q < j; ++q)
          r = std::min<int64_t>(r * 10 + (record_[q] - '0'), 1'000'000'000);
        if (r == 0)
          return error("Zero repeat count in item " + std::to_string(k + 1) + " of list input");
        repeat = r;
        pos_ = j + 1;
        if (pos_ >= record_.size() || isSeparator(record_[pos_])) {
          repeatLeft = repeat - 1;
          repeatNull = true;
          continue;
        }
      }
    }
    std::string value;
    bool quoted = false;
    char q = record_[pos_];
    if (q == '\'' || q == '"') {
      quoted = true;
      ++pos_;
      for (;;) {
        if (pos_ >= record_.size()) {
          if (!fetch(source)) break;  // the end of the file ends the text too
          continue;
        }
        char c = record_[pos_++];
        if (c == q) {
          if (pos_ < record_.size() && record_[pos_] == q) {
            value += q;
            ++pos_;
            continue;
          }
          break;
        }
        value += c;
      }
    } else {
      std::size_t start = pos_;
      while (pos_ < record_.size() && !isSeparator(record_[pos_])) ++pos_;
      value.assign(record_, start, pos_ - start);
    }
    if (repeat > 1) {
      repeatLeft = repeat - 1;
      repeatNull = false;
      repeatQuoted = quoted;
      repeatValue = value;
    }
    ReadResult r = store(targets[k], value, quoted, k + 1);
    if (!r.ok()) return r;
  }
  return {};
}

bool LineSource::nextRecord(std::string& record) {
  if (next_ >= lines_.size()) return false;
  record = lines_[next_++];
  return true;
}

}  // namespace tulm::format
