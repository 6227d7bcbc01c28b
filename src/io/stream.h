// Stream access to text files: the script, the include library and free-format data files are
// read as byte streams and split into lines here, so that CR, LF, CR LF and LF CR all end a line.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/platform.h"
#include "support/console.h"

namespace tulm::io {

// The largest file the program reads: TULM_MAX_INPUT in the environment (bytes, or with a
// suffix K, M or G), by default 4 GiB. A value that is no size ends the run with its message.
int64_t maxinput(support::Console& console);

class StreamFiles {
 public:
  explicit StreamFiles(support::Console& console) : console_(console) {}

  // Opens name for byte-stream reading on unit; status "old" requires an existing file. Only a
  // regular file no larger than maxinput() is opened: a directory, a device or a pipe (which may
  // never end) and a larger file are refused, and refusal(unit) says why. On success writes the
  // size message; fileerr(unit) is 0, else the open's error code.
  void openforstream(int unit, std::string_view name, std::string_view status);
  // Why the last open of unit was refused, as lines for the user (none when it was not, or when
  // the operating system's error code says it).
  std::vector<std::string> refusal(int unit) const;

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
  // A file is read in chunks as its lines are asked for, so that only the part being read is in
  // memory and a record that is too long is found without reading what follows it.
  struct Unit {
    std::unique_ptr<std::ifstream> in;
    std::string name;
    std::string window;       // bytes from position windowstart on
    int64_t windowstart = 1;  // position (from 1) of window[0]
    int64_t size = 0;         // the file's size when it was opened
    int64_t read = 0;         // bytes read so far
    int64_t limit = 0;        // the most bytes that may be read
    bool ended = false;       // the file has no more bytes
    int64_t currentchar = 1;
    int32_t firstchar = -1;
    int32_t fileerr = 0;
  };
  // The byte at position (from 1), or -1 past the end; positions are asked for in increasing
  // order.
  int32_t byteAt(Unit& u, int64_t position) {
    const int64_t offset = position - u.windowstart;
    if (offset >= 0 && offset < static_cast<int64_t>(u.window.size()))
      return static_cast<unsigned char>(u.window[static_cast<std::size_t>(offset)]);
    return refill(u, position);
  }
  // byteAt for a position outside the window: reads on until the window holds it.
  int32_t refill(Unit& u, int64_t position);

  support::Console& console_;
  std::map<int, Unit> units_;
  std::map<int, int32_t> errors_;                     // fileerr of units whose open failed
  std::map<int, std::vector<std::string>> refusals_;  // why the open was refused
};

// Whether the file at path may be read as input: 0, or the error code with the lines that say why
// (a directory, a device or pipe, a file larger than limit bytes).
int32_t inputrefusal(const std::string& path, int64_t limit, std::vector<std::string>& why);

// The line-end check for files read with record reading: warns about non-Windows line ends and
// asks whether to go on (E ends the run, C continues).
void filecheck(support::Console& console, std::string_view name);

// Hook called before an output file is closed; nothing to do on this platform.
inline void endlinewhenclosing(int /*unit*/) {}

}  // namespace tulm::io
