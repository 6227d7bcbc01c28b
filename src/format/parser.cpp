/*
 * Turns a format text into a tree of descriptors in one pass from left to right. Format::parse
 * runs a local Parser, whose parse either accepts "*" or enters parseList for the outer
 * parentheses; parseList calls parseItem for each element, and parseItem calls parseList again for
 * a nested group. They share the position p_, and a false result travels straight up to
 * Format::parse, which hands out the recorded reason. Finished descriptors are appended to their
 * group in text order, and hasData is carried upwards to the enclosing groups.
 */
#include "format/parser.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace tulm::format {

namespace {

using Code = EditCode;

// Limits that keep a hostile format from exhausting memory or time.
constexpr int32_t kMaxNumber = std::numeric_limits<int32_t>::max();
// The outer list is depth 0, so 64 groups may nest inside it and the 65th is refused before the
// recursion can use up the stack.
constexpr int kMaxDepth = 64;

// A recursive descent over the format text; the first failure is the one reported.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  bool parse(Descriptor& root, bool& listDirected) {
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
    // The last match wins: in "(I5,(A),2(F8.3),I2)" the groups are children 1 and 2, so revertAt
    // becomes 2. Groups nested deeper do not count.
    for (std::size_t k = 0; k < root.children.size(); ++k)
      if (root.children[k].code == Code::Group) root.revertAt = k;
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
    // p_ has moved past the blanks by now, so after a call t_[p_] is the character that peek
    // returned, before upper-casing.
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
      // Tested after each digit, so n stays below 22 billion and cannot overflow its 64 bits,
      // however long the number is.
      if (n > kMaxNumber) return fail("Number too large in format");
      ++p_;
      any = true;
    }
    v = static_cast<int32_t>(n);
    return any;
  }
  bool number(std::optional<int32_t>& v) {
    int32_t n = 0;
    if (!number(n)) return false;
    v = n;
    return true;
  }
  bool required(int32_t& v, const char* why) {
    if (!digit(peek())) return fail(why);
    return number(v);
  }
  bool required(std::optional<int32_t>& v, const char* why) {
    if (!digit(peek())) return fail(why);
    return number(v);
  }

  // Starts just after the opening parenthesis and takes the closing one. Commas between items are
  // optional, so "(I5 A)" has two items, while a leading or doubled comma is an error.
  bool parseList(Descriptor& group, int depth, bool top) {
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

  bool parseItem(Descriptor& group, int depth) {
    char c = peek();
    Descriptor n;
    if (c == '+' || c == '-') {  // signed scale factor
      ++p_;
      int32_t k = 0;
      if (!required(k, "Expected P edit descriptor in format")) return false;
      if (peek() != 'P') return fail("Expected P edit descriptor in format");
      ++p_;
      n.code = Code::Scale;
      n.count = c == '-' ? -k : k;
      group.children.push_back(std::move(n));
      return true;
    }
    // Negative values stand for what was written: -1 for no count, -2 for "*", so neither can be
    // mistaken for a number from the text.
    int32_t repeat = -1;  // none given
    if (digit(c)) {
      if (!number(repeat)) return false;
      c = peek();
      if (c == 'P') {
        ++p_;
        n.code = Code::Scale;
        n.count = repeat;
        group.children.push_back(std::move(n));
        return true;
      }
      // P comes first because 0P is a valid scale factor; as a count for anything else zero is
      // refused here.
      if (repeat == 0) return fail("Expected P edit descriptor in format");
      if (c == 'X') {
        ++p_;
        n.code = Code::X;
        n.count = repeat;
        group.children.push_back(std::move(n));
        return true;
      }
      if (c == 'H') {  // Hollerith text: the next `repeat` characters as they are
        ++p_;
        // p_ is just after the H and so at most the text size, which keeps the unsigned difference
        // from wrapping. The text is taken without peek, so "5HA b,c" yields "A b,c" with its
        // blank and comma.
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
      n.hasData = std::any_of(n.children.begin(), n.children.end(), [](const Descriptor& k) {
        return isDataEdit(k.code) || (k.code == Code::Group && k.hasData);
      });
      // Something in an unlimited group has to use up items, or nothing would end the repetition:
      // *(1X) is refused, *(1X,I5) passes.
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
    // A count before a literal, a colon or a closing parenthesis stops here; for letters the check
    // after the switch decides.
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
          // I5.7 is refused; I0.7 passes, as a zero width sets no limit.
          if (*n.w > 0 && *n.d > *n.w) return fail("Minimum digits exceeds field width");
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
        // A bare G0 is complete with d set to 0, G0.5 goes on to read its digits, and G12 without
        // a period fails.
        if (*n.w == 0 && peek() != '.') {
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
          if (!number(n.w)) return false;
          if (n.w == 0) return fail("Zero width in format descriptor");
        }
        break;
      case 'L':
        n.code = Code::L;
        if (digit(peek()) && !number(n.w)) return false;
        break;
      case 'X':
        n.code = Code::X;
        n.count = 1;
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
        // fail keeps an earlier reason, so a number that is too large is still reported as such.
        // Zero is refused since columns count from 1 and the reader subtracts 1 from them.
        if (!required(n.count, "Positive integer required in format") || n.count == 0)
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
    if (isDataEdit(n.code)) group.hasData = true;
    group.children.push_back(std::move(n));
    return true;
  }

  bool realWidth(Descriptor& n, bool withExponent) {
    if (!required(n.w, "Nonnegative width required in format")) return false;
    if (peek() != '.') return fail("Period required in format");
    ++p_;
    if (!required(n.d, "Nonnegative width required in format")) return false;
    // F and D take no exponent width, so an E after their digits starts the next descriptor.
    return withExponent ? exponent(n) : true;
  }
  bool exponent(Descriptor& n) {
    // An E here is taken as the exponent width, not as a new descriptor: "E12.4E10.3" gives e = 10
    // and then fails at the period.
    if (peek() != 'E') return true;
    ++p_;
    if (!required(n.e, "Positive exponent width required in format")) return false;
    return true;
  }

  bool literal(Descriptor& group, char quote) {
    ++p_;  // the opening quote; blanks inside count
    Descriptor n;
    n.code = Code::Literal;
    for (;;) {
      if (p_ >= t_.size()) return fail("Unterminated character constant in format");
      char c = t_[p_++];
      if (c == quote) {
        // Looks one character ahead, so 'it''s' yields it's; the other kind of quote is an
        // ordinary character.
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

}  // namespace

std::optional<Format> Format::parse(std::string_view text, std::string* error) {
  Format f;
  f.text_ = std::string(text);
  auto root = std::make_shared<Descriptor>();
  Parser parser(text);
  if (!parser.parse(*root, f.listDirected_)) {
    if (error) *error = parser.error;
    return std::nullopt;
  }
  // Set for "*" as well, since descriptors() dereferences it. From here on the tree is const,
  // which lets copies of the Format share it.
  f.root_ = std::move(root);
  return f;
}

}  // namespace tulm::format
