// Messages and error reporting: every line the program writes for the user goes through here, to
// the screen and then to the log, with the boxed forms of alert messages and the error endings.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>

#include "format/item.h"

namespace tulm::support {

// Thrown by `Console::terminal` (and by orderly stops) to end the run; `main` turns it into the
// exit status after flushing and closing every file.
struct RunEnded {
  int status = 0;  // 0 finished or "stop", 1 user error, 2 internal error
};

class Console {
 public:
  Console(std::ostream& screen, std::istream& keyboard) : screen_(&screen), keyboard_(&keyboard) {}

  // The log sink; null until the log file is open (messages then go to the screen only).
  void attachLog(std::ostream* log) { log_ = log; }
  std::ostream* log() const { return log_; }
  std::ostream& screen() const { return *screen_; }
  std::istream& keyboard() const { return *keyboard_; }

  // Plain records: the given text as one line, no prefix added.
  void writeScreen(std::string_view record);
  void writeLog(std::string_view record);
  void writeBoth(std::string_view record);
  // A list-directed write of one text to the screen: a blank, then the text.
  void screenText(std::string_view text);

  // Message lines, formats "(A)", "(A,I8)", "(A,F14.5)", "(A,F14.5)".
  void message0(std::string_view text);
  void messagei(std::string_view text, int32_t i);
  void messager(std::string_view text, float r);
  void messager8(std::string_view text, double d);
  // Message lines of a program format with its items (texts untrimmed), each record as message0.
  void messagef(std::string_view format, std::initializer_list<format::FormatItem> items);
  // Writes one formatted message line according to its two-character prefix.
  void mesout(std::string_view messout);

  // One line of a user error, formats "(A)", "(A,I9)", "(A,F15.5)", "(A,F15.5)". A line that
  // begins with "*/" or "*|" returns (the message goes on); any other line ends the run.
  void fasolerror0(std::string_view text);
  void fasolerrori(std::string_view text, int32_t i);
  void fasolerrorr(std::string_view text, float r);
  void fasolerrorr8(std::string_view text, double d);
  // One line of an internal error, formats "(A)", "(A,I9)".
  void fasolierror0(std::string_view text);
  void fasolierrori(std::string_view text, int32_t i);

  // The same for the line that ends an error message, known to the compiler not to return.
  [[noreturn]] void fatal0(std::string_view text);
  [[noreturn]] void fatali(std::string_view text, int32_t i);
  [[noreturn]] void fatalr(std::string_view text, float r);
  [[noreturn]] void fatalr8(std::string_view text, double d);
  [[noreturn]] void ifatal0(std::string_view text);
  [[noreturn]] void ifatali(std::string_view text, int32_t i);

  // Ends the run after an error: the closing line and the script position.
  [[noreturn]] void terminal();
  // Ends the run with the given status without any further output.
  [[noreturn]] void stop(int status);

  // The iteration's flag line: reset starts " Flags", text appends a code, out copies it out.
  void flags(const char* text, bool reset, std::string* out, std::size_t outLength = 80);
  void flagsReset() { flags(nullptr, true, nullptr); }
  void flagsAdd(std::string_view text);

  std::string myself = "TULM";
  int32_t alertcntglob = 0;
  int32_t alertcnttask = 0;
  std::string terminalmess;
  double terminalcode = 0.0;
  std::string charbuf = std::string(70, ' ');
  int32_t charcnt = 0;
  std::string flist;

 private:
  enum class ErrorKind { None, User, Internal };
  // Formats the text and value into a line of at most 160 characters; false when it does not fit.
  static bool formatLine(std::string& out, std::string_view format, std::string_view text,
                         const void* value, char kind);
  void errorLine(ErrorKind kind, std::string_view text, std::string_view format, const void* value,
                 char valueKind, std::string_view failText);

  std::ostream* screen_;
  std::istream* keyboard_;
  std::ostream* log_ = nullptr;
  ErrorKind errorKind_ = ErrorKind::None;
};

// A 20-character rendering of x: sign position, then |x| with "(F19.9)" shifted left.
std::string flp8(double x);
// True when the last of the characters '.', '/' and '\' in name is a '.'.
bool isperiod(std::string_view name);
// Removes trailing blanks.
std::string_view rtrim(std::string_view s);

}  // namespace tulm::support
