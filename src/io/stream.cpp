#include "io/stream.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "format/format.h"

namespace tulm::io {

namespace {
using format::FormatItem;
using format::formatRecords;
constexpr int kCR = 13;
constexpr int kLF = 10;

// Why a file cannot be opened for reading with the given open status (0: it can be tried).
// "old" and "unknown" (or none) open an existing file; "new" asks for a file that does not exist
// yet, so an existing one is refused; "replace" would empty the file and "scratch" names no file,
// so neither can give data to read, and any other word is no open status.
int32_t statusrefusal(std::string_view status, const std::string& path) {
  std::string how(support::rtrim(status));
  how.erase(0, std::min(how.find_first_not_of(' '), how.size()));
  for (char& c : how) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (how.empty() || how == "old" || how == "unknown") return 0;
  if (how == "new") {
    std::error_code ec;
    return std::filesystem::exists(path, ec) ? EEXIST : 0;
  }
  return EINVAL;
}

}  // namespace

int64_t maxinput(support::Console& console) {
  return bytesetting(console, "TULM_MAX_INPUT", int64_t{4} << 30);
}

int32_t StreamFiles::refill(Unit& u, int64_t position) {
  if (position < u.windowstart) return -1;
  constexpr std::size_t kChunk = 1 << 16;
  while (position >= u.windowstart + static_cast<int64_t>(u.window.size())) {
    if (u.ended) return -1;
    // What lies before the asked position is never asked for again.
    const auto done = static_cast<std::size_t>(
        std::min<int64_t>(position - u.windowstart, static_cast<int64_t>(u.window.size())));
    u.window.erase(0, done);
    u.windowstart += static_cast<int64_t>(done);
    char chunk[kChunk];
    errno = 0;
    u.in->read(chunk, static_cast<std::streamsize>(kChunk));
    const auto n = static_cast<int64_t>(u.in->gcount());
    if (u.in->bad()) {
      const int code = errno != 0 ? errno : 5;
      u.ended = true;
      console_.fasolerror0("*/ Reading the file " + u.name + " failed");
      console_.fatali("*\\ error code", code);
    }
    if (n == 0) {
      u.ended = true;
      return -1;
    }
    u.read += n;
    // A file that has grown past the limit since it was opened.
    if (u.read > u.limit) {
      u.ended = true;
      console_.fasolerror0("*/ The file " + u.name + " has grown larger than the limit of");
      console_.fasolerror0("*| " + std::to_string(u.limit) + " bytes while it was read. A larger");
      console_.fatal0("*\\ limit can be set with TULM_MAX_INPUT (bytes, or with K, M or G).");
    }
    u.window.append(chunk, static_cast<std::size_t>(n));
  }
  return static_cast<unsigned char>(u.window[static_cast<std::size_t>(position - u.windowstart)]);
}

void StreamFiles::openforstream(int unit, std::string_view name, std::string_view status) {
  close(unit);
  refusals_.erase(unit);
  std::string path(name);
  if (const int32_t refused = statusrefusal(status, path); refused != 0) {
    errors_[unit] = refused;
    return;
  }
  const int64_t limit = maxinput(console_);
  std::vector<std::string> why;
  if (const int32_t refused = inputrefusal(path, limit, why); refused != 0) {
    errors_[unit] = refused;
    refusals_[unit] = std::move(why);
    return;
  }
  std::error_code ec;
  errno = 0;
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) {
    int code = errno != 0 ? errno : 2;
    errors_[unit] = code;
    return;
  }
  Unit u;
  u.in = std::move(in);
  u.name = std::string(support::rtrim(name));
  u.size = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  if (ec) u.size = 0;
  u.limit = limit;
  errors_.erase(unit);
  console_.messagef("(A,I8)", {format::FormatItem::text("Size of the opened file " + u.name),
                               format::FormatItem::integer(u.size)});
  u.currentchar = 1;
  u.firstchar = byteAt(u, 1);
  u.fileerr = 0;
  units_[unit] = std::move(u);
}

std::vector<std::string> StreamFiles::refusal(int unit) const {
  auto it = refusals_.find(unit);
  return it != refusals_.end() ? it->second : std::vector<std::string>{};
}

int32_t inputrefusal(const std::string& path, int64_t limit, std::vector<std::string>& why) {
  // Only a regular file has an end and a size: a directory cannot be read as text, and a device
  // or a pipe may never end.
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return 0;  // the open itself says what is wrong
  if (std::filesystem::is_directory(st)) {
    why = {"The name is that of a directory, not of a file."};
    return EISDIR;
  }
  if (!std::filesystem::is_regular_file(st)) {
    why = {"The name is not that of a regular file (a device or a pipe?)."};
    return ENODEV;
  }
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  if (!ec && size > limit) {
    why = {"The file has " + std::to_string(size) + " bytes, more than the limit of " +
               std::to_string(limit) + " bytes.",
           "A larger limit can be set with TULM_MAX_INPUT (bytes, or with K, M or G)."};
    return EFBIG;
  }
  return 0;
}

void StreamFiles::close(int unit) {
  units_.erase(unit);
}

int32_t StreamFiles::fileerr(int unit) const {
  auto it = units_.find(unit);
  if (it != units_.end()) return it->second.fileerr;
  auto e = errors_.find(unit);
  return e != errors_.end() ? e->second : 0;
}
int32_t StreamFiles::firstchar(int unit) const {
  auto it = units_.find(unit);
  return it != units_.end() ? it->second.firstchar : -1;
}
int64_t StreamFiles::filesize(int unit) const {
  auto it = units_.find(unit);
  return it != units_.end() ? it->second.size : 0;
}
int64_t StreamFiles::currentchar(int unit) const {
  auto it = units_.find(unit);
  return it != units_.end() ? it->second.currentchar : 0;
}

void StreamFiles::readstream(int unit, int wanted, int& linesRead, std::string& buffer,
                             int maxLength, int& recordLength) {
  auto it = units_.find(unit);
  if (it == units_.end()) {
    linesRead = -1;
    errors_[unit] = -1;
    return;
  }
  Unit& u = it->second;
  // The byte at the current position is firstchar: none is left at the end of the file.
  if (u.firstchar == -1) {
    linesRead = -1;
    u.fileerr = -1;
    return;
  }
  buffer.assign(static_cast<std::size_t>(std::max(maxLength, 0)), ' ');
  int64_t count = 0;
  int lines = 0;
  int32_t c = u.firstchar;
  while (true) {
    if (c != kCR && c != kLF && c != -1) {
      ++count;
      if (count <= maxLength) buffer[static_cast<std::size_t>(count - 1)] = static_cast<char>(c);
      ++u.currentchar;
      // The bytes after it up to a line end or the end of the window, taken at once as the
      // byte-by-byte steps above would take them.
      const int64_t from = u.currentchar - u.windowstart;
      if (from >= 0 && from < static_cast<int64_t>(u.window.size())) {
        const char* first = u.window.data() + from;
        const char* end = u.window.data() + u.window.size();
        // The first LF, then the first CR before it (each found by memchr, a vector scan).
        const void* lf = std::memchr(first, '\n', static_cast<std::size_t>(end - first));
        const char* limit = lf != nullptr ? static_cast<const char*>(lf) : end;
        const void* cr = std::memchr(first, '\r', static_cast<std::size_t>(limit - first));
        const char* last = cr != nullptr ? static_cast<const char*>(cr) : limit;
        const int64_t run = last - first;
        const int64_t kept = std::clamp<int64_t>(maxLength - count, 0, run);
        std::copy_n(first, kept, buffer.begin() + count);
        count += run;
        u.currentchar += run;
      }
      c = byteAt(u, u.currentchar);
      continue;
    }
    // A line end: CR, LF, the pairs CR LF and LF CR, or the end of the file after a last line.
    if (c != -1) {
      ++u.currentchar;
      int32_t d = byteAt(u, u.currentchar);
      if (d != -1 && c + d == kCR + kLF) {
        ++u.currentchar;
        c = byteAt(u, u.currentchar);
      } else {
        c = d;
      }
    }
    ++count;
    ++lines;
    if (lines >= wanted || c == -1) break;
  }
  u.firstchar = c;
  u.fileerr = 0;
  linesRead = lines;
  if (count > maxLength) {
    console_.fasolerrori("*/ Input information from file", unit);
    console_.fasolerrori("*| is of length", static_cast<int32_t>(count));
    console_.fatali("*\\ Defined max record length is less, =", maxLength);
  }
  recordLength = static_cast<int>(count);
}

void filecheck(support::Console& console, std::string_view name) {
  std::ifstream in{std::string(name), std::ios::binary};
  if (!in) return;
  // The first record as Windows record reading sees it: everything up to the first CR LF, at
  // most 10000 characters. A Windows file yields its first line without either line-end byte;
  // a file with other line ends yields a record that runs into later lines or to the end.
  std::string record;
  int score = 0;
  bool ended = false;
  char ch;
  while (record.size() < 10000) {
    if (!in.get(ch)) {
      score += 1;
      break;
    }
    if (ch == '\n' && !record.empty() && record.back() == '\r') {
      record.pop_back();
      ended = true;
      break;
    }
    record.push_back(ch);
  }
  (void)ended;
  if (record.find('\r') != std::string::npos) score += 2;
  if (record.find('\n') != std::string::npos) score += 2;
  if (score <= 0) return;
  console.writeScreen("");
  console.screenText("It appears that the file named " + std::string(name));
  console.screenText("is not a Dos/Windows file, it may be a Linux/Unix file");
  console.writeScreen(formatRecords("(A,I3)", {FormatItem::text(" Diagnostic certainty code is"),
                                               FormatItem::integer(score)})
                          .front());
  console.screenText("  (\"certain\" diagnostic gets code=5, uncertain gets code=1)");
  console.screenText("This program can only read Dos/Windows files.");
  console.screenText("You probably need to convert the file to proper type by using an editor.");
  while (true) {
    console.screenText("Type E and Enter in order to end this run now,   or");
    console.screenText("Type C and Enter in order to ignore the warning and continue this run:  ");
    std::string answer;
    // End of input is the answer E: the run cannot go on asking.
    if (!std::getline(console.keyboard(), answer)) console.stop(0);
    char a = answer.empty() ? ' ' : answer[0];
    if (a == 'E' || a == 'e') console.stop(0);
    if (a == 'C' || a == 'c') return;
  }
}

}  // namespace tulm::io
