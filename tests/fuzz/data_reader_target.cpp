// Fuzz target: the free-format data reader on a data file, under every reader setting, beside
// reads with explicit formats (advancing or not) from the same file. The first line of the input
// is a program, the rest is the data file "data.txt". The program's characters, one by one:
//
//   T t   tabiscomma on / off             C c   commalimit on / off
//   P p   periodonly 0.5 / its default    N n M tonewline -1 / 0 / 1
//   A a   advance on / off                S     the data is read as file 4, the data lines after
//                                               the script (echoed to the log); first char only
//   r     read a number                   s w   read a text of 75 / of 3 characters
//   0-9   the record length the file is opened with next (a table of lengths)
//   o     close the file and open it again (the position starts afresh)
//   1 formatted read per character of "fgie*": (A), (F8.3), (I5), (2X,E10.3,A3), list-directed,
//   each into a number and a text, from the data opened a second time for explicit formats.
//
// The run of the program ends reading with its own error messages (RunEnded); that is a normal
// end of an input. The keyboard is empty.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "format/format.h"
#include "io/data_reader.h"
#include "io/file_table.h"
#include "io/stream.h"
#include "scratch.h"
#include "support/console.h"

namespace tulm::fuzz {
namespace {

constexpr int kFreeUnit = 7;
constexpr int kFormattedUnit = 8;
constexpr std::size_t kMaxSteps = 4000;
constexpr std::array<int32_t, 10> kLengths = {20000, 1, 2, 5, 10, 80, 150, 255, 1000, 20001};

struct Machine {
  std::ostringstream screen, log;
  std::istringstream keyboard;
  support::Console console{screen, keyboard};
  io::StreamFiles streams{console};
  io::FileTable files;
  io::DataReader reader{console, streams, files};
  int unit = kFreeUnit;
  int32_t length = 20000;
  bool advance = true;

  Machine() {
    console.attachLog(&log);
    files.initfils();
  }

  // Opens the data for free-format reading as the script's "openfile" and the program do it.
  void open() {
    if (unit == io::kScriptUnit) {
      streams.openforstream(io::kScriptUnit, "data.txt", "old");
      files.myopen(console, io::kScriptUnit, std::min(length, io::kMaxRecordLength));
      return;
    }
    files.checkfil(console, unit, static_cast<int32_t>(io::FileOp::OpenFreeRead));
    if (files.openinput(streams, unit, "data.txt", "old") != 0) console.fatal0("open failed");
    files.myopen(console, unit, length);
  }
  void close() {
    files.checkfil(console, unit, static_cast<int32_t>(io::FileOp::Close));
    files.closefile(streams, unit, false);
  }

  void formatted(const char* text) {
    std::optional<format::Format> f = format::Format::parse(text);
    format::FormatItem targets[] = {format::FormatItem::real8(0.0),
                                    format::FormatItem::textTarget(3)};
    files.readformatted(console, kFormattedUnit, *f, targets, advance);
  }

  void run(std::string_view program) {
    if (!program.empty() && program.front() == 'S') unit = io::kScriptUnit;
    files.checkfil(console, kFormattedUnit, static_cast<int32_t>(io::FileOp::OpenFormatRead));
    files.openformatted(kFormattedUnit, "data.txt", "old");
    open();
    io::ReaderSettings& s = files.settings;
    double x = 0.0;
    std::string t;
    int32_t status = 0;
    for (std::size_t k = 0; k < program.size() && k < kMaxSteps; ++k) {
      const char c = program[k];
      switch (c) {
        case 'T':
          s.tabiscomma = true;
          break;
        case 't':
          s.tabiscomma = false;
          break;
        case 'C':
          s.commalimit = true;
          break;
        case 'c':
          s.commalimit = false;
          break;
        case 'P':
          s.periodonly = 0.5;
          break;
        case 'p':
          s.periodonly = static_cast<double>(-9.4e30f);
          break;
        case 'N':
          s.tonewline = -1;
          break;
        case 'n':
          s.tonewline = 0;
          break;
        case 'M':
          s.tonewline = 1;
          break;
        case 'A':
          advance = true;
          break;
        case 'a':
          advance = false;
          break;
        case 'r':
          reader.myreadr(unit, x, status);
          break;
        case 's':
          reader.myreads(unit, t, status, 75);
          break;
        case 'w':
          reader.myreads(unit, t, status, 3);
          break;
        case 'o':
          if (unit != io::kScriptUnit) {
            close();
            open();
          }
          break;
        case 'f':
          formatted("(A)");
          break;
        case 'g':
          formatted("(F8.3)");
          break;
        case 'i':
          formatted("(I5)");
          break;
        case 'e':
          formatted("(2X,E10.3,A3)");
          break;
        case '*':
          formatted("*");
          break;
        default:
          if (c >= '0' && c <= '9') length = kLengths[static_cast<std::size_t>(c - '0')];
          break;
      }
    }
  }
};

Scratch* scratch = nullptr;

}  // namespace
}  // namespace tulm::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tulm::fuzz::scratch = new tulm::fuzz::Scratch;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tulm::fuzz;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  const std::string_view program = input.substr(0, eol);
  const std::string_view file = eol == std::string_view::npos ? "" : input.substr(eol + 1);
  // The reader's own error messages end the run.
  scratch->run<Machine>({{"data.txt", std::string(file)}}, [&](Machine& m) { m.run(program); });
  return 0;
}
