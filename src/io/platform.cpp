/*
 * Turns size texts from the environment into byte counts, watches for a break file that appears or
 * disappears, and pauses the calling thread. A size setting passes from maxmemory through
 * bytesetting to parsebytes, and the physical memory serves as the fallback. The break file check
 * keeps its reference state between calls, so a call with mode 0 or 1 should come before those
 * with mode 2 or 3; without it the file counts as absent at the start.
 */
#include "io/platform.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

namespace tulm::io {

std::optional<int64_t> parsebytes(std::string_view text) {
  std::size_t p = 0;
  while (p < text.size() && text[p] == ' ') ++p;
  int64_t v = 0;
  const std::size_t first = p;
  while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
    // Tested before the multiplication, so that v * 10 + 9 still fits: the largest v let through
    // is 922337203685477579.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (text[p++] - '0');
  }
  // At least one digit is required, so an empty text, "G" and "-5" all end here.
  if (p == first) return std::nullopt;
  int shift = 0;
  if (p < text.size()) {
    switch (std::toupper(static_cast<unsigned char>(text[p]))) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
      case 'T':
        shift = 40;
        break;
      default:
        return std::nullopt;
    }
    ++p;
    // The B is accepted only after a unit letter: "4GB" equals "4G", but "4096B" is refused by the
    // switch.
    if (p < text.size() && std::toupper(static_cast<unsigned char>(text[p])) == 'B') ++p;
  }
  while (p < text.size() && text[p] == ' ') ++p;
  if (p != text.size()) return std::nullopt;
  // Compares against the shifted-down maximum because the shift itself could overflow: with G,
  // 8589934591 passes and 8589934592 does not.
  if (v > (INT64_MAX >> shift)) return std::nullopt;
  return v << shift;
}

int64_t bytesetting(support::Console& console, const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const std::optional<int64_t> v = parsebytes(text);
  if (!v || *v < 1) {
    console.fasolerror0("*/ " + std::string(name) +
                        " must be a number of bytes, optionally followed");
    console.fasolerror0("*| by K, M or G (for example 8G), but it is:");
    console.fatal0("*\\ " + std::string(text));
  }
  return *v;
}

int64_t maxmemory(support::Console& console) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pagesize = ::sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 for a value it cannot tell; the fallback is then INT64_MAX, in effect no
  // limit.
  const int64_t physical = pages > 0 && pagesize > 0 ? int64_t{pages} * pagesize : INT64_MAX;
  return bytesetting(console, "TULM_MAX_MEMORY", physical);
}

void BreakFile::mybreak(std::string_view name, int32_t& mode, int32_t& flag) {
  flag = 0;
  if (mode < 0 || mode > 3) return;
  std::error_code ec;
  bool exists = std::filesystem::exists(std::string(name) + "break", ec);
  if (ec) {
    // At most 21 messages over the object's life; a failed check leaves the reference state and a
    // zero flag.
    if (errorCount_ < 21) {
      ++errorCount_;
      console_.screenText("Error when checking disk file status");
    }
    return;
  }
  if (mode <= 1) {
    reference_ = exists;
    return;
  }
  if (exists == reference_) return;
  // The new state becomes the reference, so each creation or deletion raises the flag once, not on
  // every later call.
  reference_ = exists;
  flag = 1;
  console_.screenText("Status change has been noted for file " + std::string(name) + "break");
  console_.screenText("The program will compute another iteration step");
  console_.screenText("and write the results to disk.");
  console_.screenText("If you need immediate full stop, try");
  console_.screenText("pressing Control-C or Control-Break.");
  if (mode != 3) return;
  while (true) {
    console_.screenText("Type 1 if you wish that run will continue with next task(s).");
    console_.screenText("Type 0 if you wish to end the run after writing the results.");
    // " Type 1 or 0 : " right-aligned in 20 columns, the line left open for the answer.
    console_.screen() << std::string(5, ' ') << " Type 1 or 0 : " << std::flush;
    std::string line;
    // A list-directed read of one integer passes over blank lines.
    bool got = false;
    while ((got = static_cast<bool>(std::getline(console_.keyboard(), line))) &&
           line.find_first_not_of(" \t") == std::string::npos) {
    }
    if (!got) {
      // End of input answers 1: continue with the next tasks.
      console_.screen() << '\n';
      return;
    }
    std::size_t p = line.find_first_not_of(" \t");
    const char* start = line.c_str() + p;
    char* end = nullptr;
    long answer = std::strtol(start, &end, 10);
    // The number must end at a blank, tab, comma, slash or the line end: "0,x" counts as 0, while
    // "1x" asks again.
    bool valid =
        end != start && (*end == '\0' || *end == ' ' || *end == ',' || *end == '\t' || *end == '/');
    if (!valid) continue;
    // Any other number, 7 as well as 1, leaves mode at 3.
    if (answer == 0) mode = 2;
    return;
  }
}

void mysleep(int32_t seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

}  // namespace tulm::io
