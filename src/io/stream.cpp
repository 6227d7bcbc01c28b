#include "io/stream.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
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

int32_t StreamFiles::byteAt(const Unit& u, int64_t position) const {
  if (position < 1 || position > static_cast<int64_t>(u.bytes.size())) return -1;
  return static_cast<unsigned char>(u.bytes[static_cast<std::size_t>(position - 1)]);
}

void StreamFiles::openforstream(int unit, std::string_view name, std::string_view status) {
  close(unit);
  std::string path(name);
  if (const int32_t refused = statusrefusal(status, path); refused != 0) {
    errors_[unit] = refused;
    return;
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int code = errno != 0 ? errno : 2;
    errors_[unit] = code;
    return;
  }
  Unit u;
  u.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    errors_[unit] = 1000 + (errno != 0 ? errno : 5);
    return;
  }
  errors_.erase(unit);
  console_.messagei("Size of the opened file " + std::string(support::rtrim(name)),
                    static_cast<int32_t>(u.bytes.size()));
  u.currentchar = 1;
  u.firstchar = byteAt(u, 1);
  u.fileerr = 0;
  units_[unit] = std::move(u);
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
  return it != units_.end() ? static_cast<int64_t>(it->second.bytes.size()) : 0;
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
  const int64_t size = static_cast<int64_t>(u.bytes.size());
  if (u.currentchar > size) {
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
    } else {
      u.currentchar = size + 1;
    }
    ++count;
    ++lines;
    if (lines >= wanted || u.currentchar > size) break;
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
