// The free-format ("TULM-style") reader of data files and of the data lines after the script's
// last section: numbers and texts separated by blanks, tabs or commas, repeat counts (3*7.5),
// empty values, the missing-value marker NaN, end-of-line comments after '/', and quoted texts.
// It works item by item on the reader record of each file; numbers are accumulated digit by
// digit in double precision.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/file_table.h"
#include "io/stream.h"
#include "support/console.h"

namespace tulm::io {

// Outcome of one read.
enum class ReadStatus : int32_t { Value = 0, Empty = 1 };

// Lines of plain numbers read ahead for a read of many numbers (DataReader::plainlines): their
// characters one after another, each line's first character and the index (in the read) of its
// first value, and how many of its values the read takes.
struct PlainLines {
  std::string text;
  std::vector<int64_t> start;  // per line, and the end of the last one
  std::vector<int64_t> first;  // per line
  std::vector<int64_t> count;  // per line
  bool empty = false;          // an empty value (a line that starts with a comma) follows them
  void clear() {
    text.clear();
    start.clear();
    first.clear();
    count.clear();
    empty = false;
  }
};

// A view of the state the reader works on; cheap to build for every read statement.
class DataReader {
 public:
  DataReader(support::Console& console, StreamFiles& streams, FileTable& files)
      : console_(console), streams_(streams), files_(files) {}

  // Reads the next number of unit into value; status 0 = value set, 1 = empty value (value
  // unchanged). The settings are files.settings.
  void myreadr(int unit, double& value, int32_t& status);
  // Reads the next text of unit into text, blank-padded (or cut) to length characters; status as
  // for myreadr (text unchanged when empty).
  void myreads(int unit, std::string& text, int32_t& status, int length);

  // Advances to the first character of the next item, reading lines as needed, and returns it;
  // returns a blank when tonewline stops the reading at the end of a line.
  char xwhite(int unit);
  // Scans a signed decimal number without exponent from the current position: the number of
  // digits (negative when a period was present, -999 for NaN), the terminating character and the
  // value. The position is left at the terminating character.
  void inint(int unit, int32_t& digits, char& terminator, double& value);
  // Advances the position by one; returns the new position and its character.
  void nextchar(int unit, int32_t& position, char& c);

  // The next numbers of a read of at most wanted of them that come in lines of plain numbers
  // (numbers of digits with at most a sign in front and one period, separated by blanks): reads
  // those lines, as the reads of myreadr would read them, into lines, and returns how many reads
  // they serve (with an empty value after them when the next line starts with a comma). The
  // reader is left as those reads leave it; their values are lines' to convert (plainvalues).
  // Returns 0 when the next read is not of this kind: the script file, the keyboard, a repeat
  // count pending, reading that stops at line ends, more items on the current line, or a next
  // line of other items (which is then read, and myreadr takes it on from its start).
  int64_t plainlines(int unit, int64_t wanted, PlainLines& lines);
  // The values of line k of lines, as myreadr gives them, into values[first[k] ...].
  static void plainvalues(const PlainLines& lines, int64_t k, double* values);

 private:
  char at(const ReaderRecord& r, int32_t position) const;
  char itemchar(const ReaderRecord& r, int32_t position) const;
  bool newline(int unit, ReaderRecord& r);
  void readline(int unit, ReaderRecord& r);
  void echo(std::string_view line);
  void setempty(ReaderRecord& r);
  int32_t scanexponent(int unit, ReaderRecord& r);
  [[noreturn]] void slasherror(int unit);
  [[noreturn]] void badcharerror(int unit, char c);

  support::Console& console_;
  StreamFiles& streams_;
  FileTable& files_;
};

}  // namespace tulm::io
