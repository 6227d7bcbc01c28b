/*
 * Turns texts and numbers into message lines for the screen and the log, and ends the run after an
 * error. The message calls build a line in formatLine and hand it to mesout, which picks a plain
 * or boxed layout from the first two characters and keeps the alert counters. The error calls go
 * through errorLine, which adds a heading, writes by the same route and, unless more lines are to
 * follow, goes on to terminal. There the script position is added and stop throws RunEnded.
 * errorKind_ carries the kind of error from the heading to the exit status.
 */
#include "support/console.h"

#include <cmath>
#include <istream>
#include <ostream>

#include "format/format.h"

namespace tulm::support {

namespace {

const std::string kStars(60, '*');
const std::string kAlerts =
    "  Numbers of \"alert messages\" written in the run and in the current task:";
// Compared after formatting, so a number uses part of it: with "(A,I8)" 152 characters remain for
// the text.
constexpr std::size_t kMessageLength = 160;

using format::FormatItem;

}  // namespace

// The result views the caller's characters, which must outlive it; a text of blanks gives an empty
// view.
std::string_view rtrim(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

// A period in a directory name does not count: "a.b/c" gives false, "a/b.c" true. With none of the
// three characters the answer is false.
bool isperiod(std::string_view name) {
  std::size_t pos = name.find_last_of("./\\");
  return pos != std::string_view::npos && name[pos] == '.';
}

std::string flp8(double x) {
  std::string field(1, x < 0 ? '-' : ' ');
  std::string number = format::formatRecords("(F19.9)", {FormatItem::real8(std::fabs(x))}).front();
  std::size_t first = number.find_first_not_of(' ');
  if (first == std::string::npos) first = number.size();
  // The leading blanks move to the end, so the width stays 20: 2.5 becomes a blank, "2.500000000"
  // and 8 blanks.
  std::string shifted = number.substr(first) + std::string(first, ' ');
  return field + shifted;
}

void Console::writeScreen(std::string_view record) {
  *screen_ << record << '\n';
}

void Console::writeLog(std::string_view record) {
  if (log_) *log_ << record << '\n';
}

void Console::writeBoth(std::string_view record) {
  writeScreen(record);
  writeLog(record);
}

void Console::screenText(std::string_view text) {
  *screen_ << ' ' << text << '\n';
}

// value must point to the type that kind stands for: int32_t for 'i', float for 'r', double for
// 'd'. Other kinds do not read it, so null will do. Trimming the text puts the number field right
// after its last visible character.
bool Console::formatLine(std::string& out, std::string_view format, std::string_view text,
                         const void* value, char kind) {
  std::string trimmed(rtrim(text));
  std::vector<std::string> records;
  switch (kind) {
    case 'i':
      records = format::formatRecords(
          format,
          {FormatItem::text(trimmed), FormatItem::integer(*static_cast<const int32_t*>(value))});
      break;
    case 'r':
      records = format::formatRecords(
          format,
          {FormatItem::text(trimmed), FormatItem::real4(*static_cast<const float*>(value))});
      break;
    case 'd':
      records = format::formatRecords(
          format,
          {FormatItem::text(trimmed), FormatItem::real8(*static_cast<const double*>(value))});
      break;
    default:
      records = format::formatRecords(format, {FormatItem::text(trimmed)});
      break;
  }
  if (records.size() != 1 || records.front().size() > kMessageLength) return false;
  out = std::move(records.front());
  return true;
}

void Console::mesout(std::string_view messout) {
  std::string_view line = rtrim(messout);
  std::string_view prefix = messout.substr(0, std::min<std::size_t>(2, messout.size()));
  if (prefix == "*/") {
    ++alertcntglob;
    ++alertcnttask;
    for (const std::string& r : format::formatRecords(
             "(1X,A,I3,/,1X,A)",
             {FormatItem::text(kStars), FormatItem::integer(alertcntglob), FormatItem::text(line)}))
      writeBoth(r);
  } else if (prefix == "*\\") {
    for (const std::string& r : format::formatRecords(
             "(1X,A,/,1X,A,I3)",
             {FormatItem::text(line), FormatItem::text(kStars), FormatItem::integer(alertcnttask)}))
      writeBoth(r);
  } else if (prefix == "* ") {
    ++alertcntglob;
    ++alertcnttask;
    for (const std::string& r : format::formatRecords(
             "(1X,A,I3,/,1X,A,/,1X,A,I3)",
             {FormatItem::text(kStars), FormatItem::integer(alertcntglob), FormatItem::text(line),
              FormatItem::text(kStars), FormatItem::integer(alertcnttask)}))
      writeBoth(r);
  } else if (prefix == "! ") {
    // The text of a "! " line is not printed: it asks for the totals, and nothing appears while no
    // alert was counted.
    if (alertcntglob >= 1) {
      for (const std::string& r :
           format::formatRecords("(1X,A,/,' *',A,/,' *',2I6,/,1X,A)",
                                 {FormatItem::text(kStars), FormatItem::text(kAlerts),
                                  FormatItem::integer(alertcntglob),
                                  FormatItem::integer(alertcnttask), FormatItem::text(kStars)}))
        writeBoth(r);
    }
  } else {
    std::string record(1, ' ');
    record.append(line);
    writeBoth(record);
  }
}

void Console::messagef(std::string_view format, std::initializer_list<FormatItem> items) {
  for (const std::string& record : format::formatRecords(format, items)) message0(record);
}

void Console::message0(std::string_view text) {
  std::string line;
  // A failure is reported straight to the screen, since another message call would go through
  // formatLine again.
  if (!formatLine(line, "(A)", text, nullptr, 0)) {
    screenText("Internal error when trying to write message (0)");
    stop(2);
  }
  mesout(line);
}

void Console::messagei(std::string_view text, int32_t i) {
  std::string line;
  if (!formatLine(line, "(A,I8)", text, &i, 'i')) {
    screenText("Internal error when trying to write message (i)");
    stop(2);
  }
  mesout(line);
}

void Console::messager(std::string_view text, float r) {
  std::string line;
  if (!formatLine(line, "(A,F14.5)", text, &r, 'r')) {
    screenText("Internal error when trying to write message (r)");
    stop(2);
  }
  mesout(line);
}

void Console::messager8(std::string_view text, double d) {
  std::string line;
  if (!formatLine(line, "(A,F14.5)", text, &d, 'd')) {
    screenText("Internal error when trying to write message (r8)");
    stop(2);
  }
  mesout(line);
}

void Console::errorLine(ErrorKind kind, std::string_view text, std::string_view format,
                        const void* value, char valueKind, std::string_view failText) {
  bool continuation = text.starts_with("*|") || text.starts_with("*\\");
  if (!continuation) {
    errorKind_ = kind;
    message0(" ");
    message0(kind == ErrorKind::User ? "ERROR in using " + myself + ":"
                                     : "INTERNAL ERROR in " + myself + ":");
  } else if (errorKind_ == ErrorKind::None) {
    // A continuation with no opening line before it still sets the kind, which terminal needs for
    // the exit status.
    errorKind_ = kind;
  }
  std::string messo1;
  if (!formatLine(messo1, format, text, value, valueKind)) {
    screenText(failText);
    stop(kind == ErrorKind::User ? 1 : 2);
  }
  mesout(messo1);
  if (text.starts_with("*/") || text.starts_with("*|")) return;
  terminal();
}

void Console::fasolerror0(std::string_view text) {
  errorLine(ErrorKind::User, text, "(A)", nullptr, 0,
            "Internal error when trying to report user error (0)");
}
void Console::fasolerrori(std::string_view text, int32_t i) {
  errorLine(ErrorKind::User, text, "(A,I9)", &i, 'i',
            "Internal error when trying to report user error (i)");
}
void Console::fasolerrorr(std::string_view text, float r) {
  errorLine(ErrorKind::User, text, "(A,F15.5)", &r, 'r',
            "Internal error when trying to report user error (r)");
}
void Console::fasolerrorr8(std::string_view text, double d) {
  errorLine(ErrorKind::User, text, "(A,F15.5)", &d, 'd',
            "Internal error when trying to report user error (r8)");
}
void Console::fasolierror0(std::string_view text) {
  errorLine(ErrorKind::Internal, text, "(A)", nullptr, 0,
            "Internal error when reporting internal error (0)!");
}
void Console::fasolierrori(std::string_view text, int32_t i) {
  errorLine(ErrorKind::Internal, text, "(A,I9)", &i, 'i',
            "Internal error when reporting internal error (i)!");
}

void Console::fatal0(std::string_view text) {
  fasolerror0(text);
  terminal();
}
void Console::fatali(std::string_view text, int32_t i) {
  fasolerrori(text, i);
  terminal();
}
void Console::fatalr(std::string_view text, float r) {
  fasolerrorr(text, r);
  terminal();
}
void Console::fatalr8(std::string_view text, double d) {
  fasolerrorr8(text, d);
  terminal();
}
void Console::ifatal0(std::string_view text) {
  fasolierror0(text);
  terminal();
}
void Console::ifatali(std::string_view text, int32_t i) {
  fasolierrori(text, i);
  terminal();
}

void Console::terminal() {
  mesout("Run is ended now because of this error!");
  // A code below this counts as no position, so nothing more is written.
  if (terminalcode >= 5e-5) {
    double whole = std::round(terminalcode);
    std::string mess(rtrim(terminalmess));
    // The tolerance is half the last decimal of F13.4: 12.00003 would show as 12.0000 and is
    // written as the integer 12, while 12.5 is written as 12.5000.
    if (std::fabs(terminalcode - whole) < 5e-5) {
      messagei(mess, static_cast<int32_t>(whole));
    } else {
      std::string line;
      if (formatLine(line, "(A,F13.4)", mess, &terminalcode, 'd')) mesout(line);
    }
  }
  stop(errorKind_ == ErrorKind::Internal ? 2 : 1);
}

void Console::stop(int status) {
  // Both streams are flushed before the throw, so the closing lines do not depend on what the
  // handler does.
  screen_->flush();
  if (log_) log_->flush();
  throw RunEnded{status};
}

// Reset, append and copy run in this order, so one call can do all three. charbuf keeps its 70
// characters because each replacement is as long as what it covers; charcnt is the index of the
// next free one.
void Console::flags(const char* text, bool reset, std::string* out, std::size_t outLength) {
  if (reset) {
    charbuf = " Flags" + std::string(64, ' ');
    charcnt = 7;
  }
  if (text) {
    std::string_view t(text);
    if (charcnt + static_cast<int32_t>(t.size()) > 70) {
      // A code that does not fit is replaced by four stars. With charcnt 68 and a code of 3
      // characters, charcnt becomes 70 and the stars cover 66 to 69, overwriting the last two
      // characters already there.
      charcnt = std::min(charcnt + 4, 70);
      charbuf.replace(static_cast<std::size_t>(charcnt - 4), 4, "****");
    } else {
      charbuf.replace(static_cast<std::size_t>(charcnt), t.size(), t);
      charcnt += static_cast<int32_t>(t.size());
    }
  }
  if (out) {
    std::string s = charbuf.substr(0, static_cast<std::size_t>(charcnt));
    s.resize(outLength, ' ');
    *out = s;
  }
}

void Console::flagsAdd(std::string_view text) {
  // flags reads up to a null character, which a string_view need not have, hence the copy.
  std::string t(text);
  flags(t.c_str(), false, nullptr);
}

}  // namespace tulm::support
