// The free-format ("TULM-style") reader of data files and of the data lines after the script's
// last section: numbers and texts separated by blanks, tabs or commas, repeat counts (3*7.5),
// empty values, the missing-value marker NaN, end-of-line comments after '/', and quoted texts.
// It works item by item on the reader record of each file; numbers are accumulated digit by
// digit in double precision.
#pragma once

#include <cstdint>
#include <string>

#include "io/file_table.h"
#include "io/stream.h"
#include "support/console.h"

namespace tulm::io {

// Outcome of one read.
enum class ReadStatus : int32_t { Value = 0, Empty = 1 };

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
