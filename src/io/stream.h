// Stream access to text files: the script, the include library and free-format data files are
// read as byte streams and split into lines here, so that CR, LF, CR LF and LF CR all end a line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "support/console.h"

namespace tulm::io {

class StreamFiles {
 public:
  explicit StreamFiles(support::Console& console) : console_(console) {}

  // Opens name for byte-stream reading on unit; status "old" requires an existing file.
  // On success writes the size message; fileerr(unit) is 0, else the open's error code.
  void openforstream(int unit, std::string_view name, std::string_view status);

  // Reads `wanted` lines into buffer (blank-filled to maxLength first, one blank per line end).
  // linesRead is -1 at end of file (and fileerr -1). A record longer than maxLength ends the run.
  void readstream(int unit, int wanted, int& linesRead, std::string& buffer, int maxLength,
                  int& recordLength);

  void close(int unit);
  bool isOpen(int unit) const { return units_.count(unit) != 0; }

  int32_t fileerr(int unit) const;
  int32_t firstchar(int unit) const;
  int64_t filesize(int unit) const;
  int64_t currentchar(int unit) const;

 private:
  struct Unit {
    std::string bytes;
    int64_t currentchar = 1;
    int32_t firstchar = -1;
    int32_t fileerr = 0;
  };
  int32_t byteAt(const Unit& u, int64_t position) const;

  support::Console& console_;
  std::map<int, Unit> units_;
  std::map<int, int32_t> errors_;  // fileerr of units whose open failed
};

// The line-end check for files read with record reading: warns about non-Windows line ends and
// asks whether to go on (E ends the run, C continues).
void filecheck(support::Console& console, std::string_view name);

// Hook called before an output file is closed; nothing to do on this platform.
inline void endlinewhenclosing(int /*unit*/) {}

}  // namespace tulm::io
