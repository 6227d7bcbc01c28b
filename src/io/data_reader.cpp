#include "io/data_reader.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <ostream>

namespace tulm::io {

namespace {

constexpr std::size_t kTextLength = 255;  // longest text a reader record keeps
constexpr int32_t kEchoLimit = 3000;      // characters of script data echoed to the log
constexpr int32_t kExponentLimit = 100;   // largest decimal exponent accepted
// The largest int32_t. Counts are gathered as doubles and compared with this before the cast,
// which would be undefined beyond it.
constexpr double kLargestCount = 2147483647.0;

bool isdigit(char c) {
  return c >= '0' && c <= '9';
}

// A plain number: digits with at most a sign in front and one period, ending at end.
bool plainnumber(const char* p, const char* end) {
  if (*p == '+' || *p == '-') ++p;
  int32_t digits = 0;
  bool period = false;
  for (; p != end; ++p) {
    if (isdigit(*p)) {
      ++digits;
    } else if (*p == '.' && !period) {
      period = true;
    } else {
      return false;
    }
  }
  return digits > 0;
}

// The digit c added to the value x: before the period x becomes 10 x + c, after it x + c f with
// f a tenth of what it was (1 before the first decimal). Every number read takes this rule, so
// that a value is the same whichever road reads it.
inline void adddigit(char c, bool period, double& x, double& f) {
  const double d = static_cast<double>(c - '0');
  if (!period) {
    x = 10.0 * x + d;
  } else {
    f = f * 0.1;
    x = x + d * f;
  }
}

// The value of a plain number, accumulated digit by digit as inint does it; real when it has a
// period.
double plainvalue(const char* p, const char* end, bool& real) {
  bool negative = false;
  bool period = false;
  double f = 1.0;
  double x = 0.0;
  for (; p != end; ++p) {
    const char c = *p;
    if (c == '+' || c == '-') {
      negative = c == '-';
    } else if (c == '.') {
      period = true;
    } else {
      adddigit(c, period, x, f);
    }
  }
  real = period;
  return negative ? -x : x;
}

// Lines of plain numbers are read ahead up to about this many characters at a time.
constexpr std::size_t kPlainBatch = std::size_t{1} << 22;

// Going through unsigned char gives bytes above 127 as 128 to 255 in messages, not as negative
// numbers, where char is signed.
int32_t code(char c) {
  return static_cast<unsigned char>(c);
}

}  // namespace

char DataReader::at(const ReaderRecord& r, int32_t position) const {
  // Past the buffer the reader sees a comment mark, so every scan ends there.
  if (position < 1 || position > r.buffer.upper()) return '/';
  return r.buffer[position];
}

// For characters that separate or end items. The scans inside an item use at, where a tab stays a
// tab whatever the setting.
char DataReader::itemchar(const ReaderRecord& r, int32_t position) const {
  char c = at(r, position);
  if (c == '\t' && files_.settings.tabiscomma) return ',';
  return c;
}

// The incoming position is ignored: the record's own position moves, and the caller's copy is set
// from it.
void DataReader::nextchar(int unit, int32_t& position, char& c) {
  ReaderRecord& r = files_.myfile[unit];
  ++r.position;
  position = r.position;
  c = at(r, position);
}

void DataReader::echo(std::string_view line) {
  // The limit is tested before the line is added, so the line that crosses it is still logged
  // whole: after 2990 characters a line of 40 brings the count to 3030. The notice then appears
  // once, since later calls return here.
  if (files_.echochars >= kEchoLimit) return;
  console_.writeLog(" Echo from .ini:  " + std::string(line));
  files_.echochars += static_cast<int32_t>(line.size());
  if (files_.echochars >= kEchoLimit)
    console_.writeLog(" Echo limit exceeded, no more echoing from .ini file");
  if (console_.log() && !console_.log()->good())
    console_.fatal0("* Error when echoing script data to .log file");
}

void DataReader::readline(int unit, ReaderRecord& r) {
  if (r.buffer.empty()) console_.ifatali("Reader record not prepared for file # ", unit);
  std::string line;
  int length = 0;
  bool ended = false;
  if (unit == kKeyboardUnit) {
    // The keyboard gives one line per read; its end is the end of the file.
    if (!std::getline(console_.keyboard(), line)) {
      ended = true;
    } else {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      length = static_cast<int>(line.size()) + 1;
      if (length > r.maxlength) {
        console_.fasolerrori("*/ Input information from file", unit);
        console_.fasolerrori("*| is of length", length);
        console_.fatali("*\\ Defined max record length is less, =", r.maxlength);
      }
      line.push_back(' ');
    }
  } else {
    int linesRead = 0;
    streams_.readstream(unit, 1, linesRead, line, r.maxlength, length);
    ended = linesRead < 0;
  }
  if (ended) {
    if (r.position == -1) {
      console_.fasolerrori("*/ End of data file when reading first row of file", unit);
      console_.terminal();
    }
    console_.fatali("* End of file when reading file", unit);
  }
  // The record occupies 1..length: the line and one blank for its end; the end marker follows.
  if (length > 0) std::copy_n(line.data(), length, &r.buffer[1]);
  const char marker[4] = {' ', '/', ' ', ' '};
  for (int32_t k = 0; k < 4; ++k) r.buffer[length + 1 + k] = marker[k];
  r.reclength = length;
  r.position = 1;
  if (unit == kScriptUnit)
    echo(support::rtrim(std::string_view(line).substr(0, static_cast<std::size_t>(length))));
}

// Refuses a new line only when the current one is used up and tonewline is negative; -2 then tells
// the caller that the reading stopped there. At position -1 the first line is read whatever the
// setting, and a setting of 0 becomes 1 once a line is fetched.
bool DataReader::newline(int unit, ReaderRecord& r) {
  ReaderSettings& s = files_.settings;
  if (r.position == 0 && s.tonewline < 0) {
    s.tonewline = -2;
    return false;
  }
  if (s.tonewline == 0) s.tonewline = 1;
  readline(unit, r);
  return true;
}

// One comma between items is passed over; a second one is returned with the position left on it
// and stands for an empty value. In 5,,7 the read after 5 stops at the second comma, and the read
// after that passes this comma and finds 7.
char DataReader::xwhite(int unit) {
  ReaderRecord& r = files_.myfile[unit];
  bool comma = false;  // a comma has been passed since the previous item
  // A comma at the very start of a new line counts as a second comma: an empty value.
  if (r.position < 1) {
    if (!newline(unit, r)) return ' ';
    if (itemchar(r, 1) == ',') return ',';
  }
  while (true) {
    const char c = itemchar(r, r.position);
    if (c == ' ' || c == '\t') {
      ++r.position;
    } else if (c == ',') {
      if (comma) return c;
      comma = true;
      ++r.position;
    } else if (c == '/') {
      // The rest of the line is a comment (the end marker is one too).
      r.position = 0;
      // Position 0 stays in place when newline refuses, so the next call begins by asking for a
      // line again.
      if (!newline(unit, r)) return ' ';
      if (itemchar(r, 1) == ',') return ',';
    } else {
      return c;
    }
  }
}

void DataReader::inint(int unit, int32_t& digits, char& terminator, double& value) {
  ReaderRecord& r = files_.myfile[unit];
  int32_t p = r.position;
  if (at(r, p) == 'N' && at(r, p + 1) == 'a' && at(r, p + 2) == 'N') {
    digits = -999;
    value = 0.0;
    r.position = p + 3;
    terminator = itemchar(r, r.position);
    return;
  }
  value = 0.0;
  if (itemchar(r, p) == ',') {
    digits = 0;
    terminator = ',';
    return;
  }
  bool sign = false;
  bool negative = false;
  bool period = false;
  int32_t n = 0;
  double f = 1.0;
  // The value and the position are kept in locals while the characters are scanned (they are
  // stored when the scan ends, or before an error is reported).
  double x = 0.0;
  char c = at(r, p);
  while (true) {
    if (c == '+' || c == '-') {
      if (sign || period || n > 0) {
        r.position = p;
        console_.fatali("reading a misplaced plus or minus character. File #: ", unit);
      }
      sign = true;
      negative = c == '-';
    } else if (c == '.') {
      if (period) {
        r.position = p;
        console_.fatali("numerical input value contains two periods. File #: ", unit);
      }
      period = true;
    } else if (isdigit(c)) {
      ++n;
      adddigit(c, period, x, f);
    } else {
      break;
    }
    c = at(r, ++p);
  }
  r.position = p;
  value = x;
  if (n == 0) {
    if (period && files_.settings.periodonly > -4e30) {
      value = files_.settings.periodonly;
      n = 1;
    } else {
      console_.fasolerrori("*/ Reading no digits when expecting a number. File #: ", unit);
      console_.fasolerror0("*| Terminating character:  " + std::string(1, c));
      console_.fatali("*\\ Code value for terminating char: ", code(c));
    }
  }
  if (negative) value = -value;
  digits = period ? -n : n;
  terminator = itemchar(r, r.position);
}

namespace {

// The last text of a record that holds no text; it is already so after any read but a text's,
// and a read of many numbers leaves it alone.
void setvoid(ReaderRecord& r) {
  if (r.lasttext != std::string_view("void")) r.lasttext = "void";
}

}  // namespace

int64_t DataReader::plainlines(int unit, int64_t wanted, PlainLines& lines) {
  lines.clear();
  if (wanted < 1 || unit == kScriptUnit || unit == kKeyboardUnit) return 0;
  ReaderRecord& r = files_.myfile[unit];
  if (r.repeat > 0 || files_.settings.tonewline < 0 || r.buffer.empty()) return 0;
  // The rest of the current line must be blank up to its end marker: then the next read goes to
  // a new line (xwhite), with no comma passed.
  if (r.position >= 1) {
    for (int32_t p = r.position; p <= r.reclength + 1; ++p)
      if (at(r, p) != ' ') return 0;
    if (at(r, r.reclength + 2) != '/') return 0;
  }
  int64_t taken = 0;
  while (taken < wanted && lines.text.size() < kPlainBatch) {
    // What xwhite does at the end of a line.
    if (r.position >= 1) r.position = 0;
    if (!newline(unit, r)) break;
    const char* b = &r.buffer[1];
    const char* end = b + r.reclength;
    // The line's numbers, each ending at a blank (the line's end is one).
    const auto start = static_cast<int64_t>(lines.text.size());
    int64_t count = 0;
    const char* lastbegin = b;  // the last number taken
    const char* lastend = b;
    bool plain = true;
    for (const char* p = b; p != end;) {
      if (*p == ' ') {
        ++p;
        continue;
      }
      const char* q = p;
      while (q != end && *q != ' ') ++q;
      if (q == end || !plainnumber(p, q)) {
        plain = false;
        break;
      }
      if (taken + count < wanted) {
        ++count;
        lastbegin = p;
        lastend = q;
      }
      p = q;
    }
    if (!plain) {
      // The line goes through myreadr from its first character; a comma there is an empty
      // value (xwhite), which is taken here.
      if (itemchar(r, 1) == ',') {
        setempty(r);
        lines.empty = true;
        ++taken;
      }
      break;
    }
    if (count == 0) continue;
    lines.text.append(b, static_cast<std::size_t>(end - b));
    lines.start.push_back(start);
    lines.first.push_back(taken);
    lines.count.push_back(count);
    taken += count;
    // The reader stands at the blank after the last number taken, which it holds.
    r.position = static_cast<int32_t>(lastend - b) + 1;
    bool real = false;
    r.lastnumber = plainvalue(lastbegin, lastend, real);
    r.kind = real ? ValueKind::Real : ValueKind::Integer;
    setvoid(r);
  }
  lines.start.push_back(static_cast<int64_t>(lines.text.size()));
  return taken;
}

void DataReader::plainvalues(const PlainLines& lines, int64_t k, double* values) {
  const auto u = static_cast<std::size_t>(k);
  const char* p = lines.text.data() + lines.start[u];
  const char* end = lines.text.data() + lines.start[u + 1];
  double* out = values + lines.first[u];
  for (int64_t n = 0; n < lines.count[u]; ++n) {
    while (*p == ' ') ++p;
    const char* q = p;
    while (q != end && *q != ' ') ++q;
    bool real = false;
    out[n] = plainvalue(p, q, real);
    p = q;
  }
}

void DataReader::setempty(ReaderRecord& r) {
  r.kind = ValueKind::Empty;
  r.lastnumber = kNoNumber;
  setvoid(r);
}

int32_t DataReader::scanexponent(int unit, ReaderRecord& r) {
  int32_t p = r.position;
  char c = at(r, p);
  nextchar(unit, p, c);  // past the letter
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    nextchar(unit, p, c);
  }
  int32_t n = 0;
  int32_t e = 0;
  while (isdigit(c)) {
    ++n;
    // Digits beyond this bound are consumed but not added, which keeps e at 999999999 or less and
    // so within int32_t.
    if (e < 100000000) e = 10 * e + (c - '0');
    nextchar(unit, p, c);
  }
  if (n == 0 || c == '.') console_.fatal0("reading: error in exponent notation");
  if (negative) e = -e;
  if (e > kExponentLimit) console_.fatali("reading: too large exponent (limit=100): ", e);
  return e;
}

void DataReader::slasherror(int unit) {
  console_.fasolerror0("*/ A slash character (/) occurs immediately after digits");
  console_.fasolerrori("*| when reading file #: ", unit);
  console_.fasolerror0(
      "*| When a slash is used to indicate an end-of-line comment in a data file,");
  console_.fatal0("*\\ it must be separated from preceding items by blank character(s)");
}

void DataReader::badcharerror(int unit, char c) {
  console_.fasolerrori("*/ Bad character(s) in or after a number when reading file #: ", unit);
  console_.fatali("*\\ Ascii code of the (first) offending character: ", code(c));
}

void DataReader::myreadr(int unit, double& value, int32_t& status) {
  ReaderRecord& r = files_.myfile[unit];
  if (r.repeat > 0) {
    --r.repeat;
    switch (r.kind) {
      case ValueKind::Integer:
      case ValueKind::Real:
        value = r.lastnumber;
        status = static_cast<int32_t>(ReadStatus::Value);
        return;
      case ValueKind::Empty:
        status = static_cast<int32_t>(ReadStatus::Empty);
        return;
      case ValueKind::Text:
        console_.fatali("Numerical read finds string value from previous repeat count. File #: ",
                        unit);
    }
  }
  auto empty = [&] {
    setempty(r);
    status = static_cast<int32_t>(ReadStatus::Empty);
  };
  auto complete = [&](double x, bool real) {
    r.lastnumber = x;
    r.kind = real ? ValueKind::Real : ValueKind::Integer;
    setvoid(r);
    value = x;
    status = static_cast<int32_t>(ReadStatus::Value);
  };

  if (xwhite(unit) == ' ') return empty();
  bool counted = false;  // a repeat count has been read
  while (true) {
    int32_t digits = 0;
    char term = ' ';
    double x = 0.0;
    inint(unit, digits, term, x);
    switch (term) {
      case ' ':
      case '\t':
        if (digits == -999) return empty();
        return complete(x, digits < 0);
      case ',':
        if (digits == 0 || digits == -999) return empty();
        return complete(x, digits < 0);
      case '*': {
        if (counted || digits <= 0 || x > kLargestCount)
          console_.fatal0("reading: repeat notation error");
        if (x < 1.0) console_.fatali("reading: repeat count is zero or negative. File #: ", unit);
        counted = true;
        r.repeat = static_cast<int32_t>(x) - 1;
        int32_t p = 0;
        char c = ' ';
        nextchar(unit, p, c);
        if (c == ' ' || (c == '\t' && !files_.settings.tabiscomma))
          console_.ifatali("Problem when reading a white-space character. File #: ", unit);
        continue;
      }
      case 'e':
      case 'E':
      case 'd':
      case 'D': {
        if (digits == -999) console_.fatal0("Illegal character(s) seen after reading a NaN");
        const int32_t e = scanexponent(unit, r);
        x = x * std::pow(10.0, static_cast<double>(e));
        // What follows the exponent must end the number as it would end one without exponent.
        const char after = itemchar(r, r.position);
        if (after == ' ' || after == '\t' || after == ',') return complete(x, true);
        if (after == '/') slasherror(unit);
        badcharerror(unit, at(r, r.position));
      }
      case '/':
        slasherror(unit);
      default:
        badcharerror(unit, at(r, r.position));
    }
  }
}

void DataReader::myreads(int unit, std::string& text, int32_t& status, int length) {
  ReaderRecord& r = files_.myfile[unit];
  const std::size_t field = static_cast<std::size_t>(std::max(length, 0));
  auto deliver = [&](const std::string& t) {
    text.assign(field, ' ');
    text.replace(0, std::min(field, t.size()), t, 0, std::min(field, t.size()));
    status = static_cast<int32_t>(ReadStatus::Value);
  };
  if (r.repeat > 0) {
    --r.repeat;
    switch (r.kind) {
      case ValueKind::Text:
        return deliver(r.lasttext);
      case ValueKind::Empty:
        status = static_cast<int32_t>(ReadStatus::Empty);
        return;
      case ValueKind::Integer:
      case ValueKind::Real:
        console_.fatali("String read finds numerical value from previous repeat count. File #: ",
                        unit);
    }
  }
  auto empty = [&] {
    setempty(r);
    status = static_cast<int32_t>(ReadStatus::Empty);
  };
  r.kind = ValueKind::Text;
  r.lastnumber = kNoNumber;
  if (xwhite(unit) == ' ') return empty();

  // A repeat count: digits directly followed by '*'.
  int32_t q = r.position;
  double count = 0.0;
  // The look-ahead moves only q, so digits without a following asterisk, as in 12abc, remain the
  // start of the text.
  while (isdigit(at(r, q))) {
    count = 10.0 * count + static_cast<double>(at(r, q) - '0');
    ++q;
  }
  if (q > r.position && at(r, q) == '*') {
    if (count < 1.0) console_.fatali("reading: repeat count is zero. File #: ", unit);
    if (count > kLargestCount) console_.fatal0("reading: repeat notation error");
    r.repeat = static_cast<int32_t>(count) - 1;
    r.position = q + 1;
  }

  const char first = itemchar(r, r.position);
  // After a count, as in 3*, this makes the remaining repeats empty too, because setempty stores
  // the kind they are served from.
  if (first == ',') return empty();
  std::string t;
  // The line's own characters are 1..reclength-1; reclength holds the blank of its line end.
  const int32_t end = r.reclength;
  if (first == '"' || first == '\'') {
    q = r.position + 1;
    while (true) {
      if (q >= end) {
        console_.fasolerror0("*/ Quoted string extends past the end of input record.");
        console_.fatali("*\\ Check for a missing end quote! File #: ", unit);
      }
      const char c = at(r, q);
      if (c == first) {
        // A doubled quote stands for one quote character: 'it''s' gives it's.
        if (q + 1 < end && at(r, q + 1) == first) {
          t.push_back(first);
          q += 2;
          continue;
        }
        ++q;
        break;
      }
      t.push_back(c);
      ++q;
    }
  } else {
    q = r.position;
    while (q < end) {
      const char c = at(r, q);
      // A slash does not end a text once it has begun, so a/b stays whole. With commalimit set
      // blanks belong to the text too: New York, gives New York instead of New.
      if (c == '\t' || c == ',' || (c == ' ' && !files_.settings.commalimit)) break;
      t.push_back(c);
      ++q;
    }
  }
  r.position = q;
  if (t.size() > kTextLength) t.resize(kTextLength);
  // The text is kept before it is fitted to length, so a repeat read with a larger length gets
  // more of it.
  r.lasttext = t;
  deliver(t);
}

}  // namespace tulm::io
