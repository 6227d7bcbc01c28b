// The table of the script's numbered files: which file numbers are open, for what kind of access,
// and which are the system files (script, keyboard, screen, log) the script may only use in
// restricted ways. Every "openfile", "closefile", "read" and "write" is checked here first. The
// table also owns the streams of the output files and the per-file records of the free-format
// reader.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/format.h"
#include "io/stream.h"
#include "support/bounded.h"
#include "support/console.h"

namespace tulm::io {

// File numbers with a fixed meaning, and the range a script may use.
constexpr int kFirstScriptUnit = 4;
constexpr int kLastScriptUnit = 90;
constexpr int kScriptUnit = 4;
constexpr int kKeyboardUnit = 5;
constexpr int kScreenUnit = 6;
constexpr int kLogUnit = 24;
constexpr int kLastUnit = 99;

// Longest record a file may declare, and the size of each reader's record buffer (the line, its
// end marker and some slack).
constexpr int32_t kMaxRecordLength = 20000;
constexpr int32_t kRecordBufferSize = 20020;
// Longest record of the log file.
constexpr std::size_t kLogRecordLength = 255;

// The value a reader record holds as its last number when it has none: -777.7 in single
// precision.
inline constexpr double kNoNumber = static_cast<double>(-777.7f);

// Status of a file number in the table.
enum class FileStatus : int32_t {
  Closed = 0,
  FreeRead = 1,        // open for free-format ("TULM-style") reading, mode R
  Write = 2,           // open for writing, mode W
  FormatRead = 3,      // open for reading with explicit formats ("Fixform-style")
  SystemRead = -1,     // the keyboard: explicit formats only
  SystemWrite = -2,    // the screen and the log
  ScriptDefines = -4,  // the script file while "defines" runs: not accessible
  ScriptClosed = -5,   // the script file after the script closed it
};

// Operation codes of checkfil.
enum class FileOp : int32_t {
  Close = 0,
  FreeRead = 1,
  Write = 2,
  FormatRead = 3,
  OpenFreeRead = -1,
  OpenWrite = -2,
  OpenFormatRead = -3,
};

// Settings of the free-format reader, filled from the special variables before every "read"
// statement; `tonewline` is updated by the reader and copied back to its variable afterwards.
struct ReaderSettings {
  double periodonly = static_cast<double>(-9.4e30f);  // value of a lone '.', used above -4e30
  bool commalimit = false;  // an unquoted text runs to a comma or tab, blanks included
  bool tabiscomma = false;  // a tab separates items as a comma does
  int32_t tonewline = 0;    // < 0: stop at the end of the line (then -2); 0: set to 1 on a new line
};

// Kinds of the last value a reader returned.
enum class ValueKind : int32_t { Text = -1, Empty = 0, Integer = 1, Real = 2 };

// Per-file state of the free-format reader.
struct ReaderRecord {
  int32_t position = -1;  // next character to examine; -1 before the first line, 0 at a line end
  int32_t repeat = 0;     // further reads that return the last value again
  ValueKind kind = ValueKind::Empty;
  int32_t maxlength = -1;  // maximum record length given to myopen; -1 until then
  int32_t reclength = 0;   // characters of the current line plus its line-end blank
  double lastnumber = kNoNumber;
  std::string lasttext = "void";  // at most 255 characters
  std::string name;               // descriptive file name, at most 70 characters
  support::Bounded<char> buffer;  // 1..kRecordBufferSize once myopen has run
};

struct FileTable {
  FileTable();

  // Marks the table initialised: every file closed except the script file (-4 while "defines"
  // runs), the keyboard (-1), the screen and the log (-2); every reader record starts afresh.
  void initfils();

  // Validates an operation (a FileOp code) on a file number; opening and closing update the
  // status. Every refusal ends the run with its message.
  void checkfil(support::Console& console, int unit, int32_t op);

  // Prepares a file for free-format reading; for the script file this also makes the lines after
  // its last section readable.
  void myopen(support::Console& console, int unit, int32_t maxlength);

  // Closes every output file that is still open (at the end of the run, also after an error).
  // Returns the names of the files whose last records could not be written or that could not be
  // closed: what was written to them is lost or incomplete.
  std::vector<std::string> closeoutputfiles();
  // Hands every open output file's buffered records to the system; returns the names of the
  // files that failed (the disk full, say), as closeoutputfiles does.
  std::vector<std::string> flushoutputfiles();

  // Opens name for appending formatted records on unit (after checkfil with OpenWrite). The open
  // status is "old" (must exist), "new" (must not exist), "replace" (emptied) or "unknown"
  // (created when missing). A record longer than recordlength (when positive) cannot be written.
  // Returns 0 or the error code of the failed open.
  int32_t openoutput(int unit, std::string_view name, std::string_view status,
                     int32_t recordlength = 0);
  // Opens name for free-format reading through the stream reader (after checkfil with
  // OpenFreeRead). Returns 0 or the error code of the failed open.
  int32_t openinput(StreamFiles& streams, int unit, std::string_view name, std::string_view status);
  // Closes the file on unit (after checkfil with Close); with deleteFile the file the script
  // opened there is removed. An unfinished record of an output file is ended first. Returns false
  // when an output file kept must be reported: its records could not all be written or it could
  // not be closed.
  bool closefile(StreamFiles& streams, int unit, bool deleteFile);

  // One write statement to unit (status 2 or -2; 6 is the screen, 24 the log): the completed
  // records end their lines; without advance the unfinished record stays open and the next write
  // to the unit continues it. `ok` is false when the format failed, a record would be longer than
  // the file's record length (255 for the log) or the output could not be written.
  format::WriteResult write(support::Console& console, int unit, const format::Format& format,
                            std::span<const format::FormatItem> items, bool advance = true);
  // The two halves of write: the unfinished record that the next write to unit continues (pass it
  // to format::writeFormatted as `continued`), and putting the result of that write onto the unit.
  // emit returns false when the unit is not open for writing or the output failed.
  std::string pending(support::Console& console, int unit);
  bool emit(support::Console& console, int unit, const format::WriteResult& result);
  // Complete records, written to unit as they are (after any unfinished record).
  bool putrecords(support::Console& console, int unit, std::span<const std::string> records);

  // Opens name for reading with explicit formats on unit (after checkfil with OpenFormatRead and
  // the line-end check). The open status "old" or "unknown" needs an existing file. Returns 0 or
  // the error code of the failed open.
  // Only a regular file of at most limit bytes is opened (see StreamFiles::openforstream).
  int32_t openformatted(int unit, std::string_view name, std::string_view status,
                        int64_t limit = int64_t{4} << 30);
  // One formatted or list-directed read statement from unit (status 3, or -1: the keyboard, whose
  // records are the lines typed). A non-advancing read leaves the rest of its record to the next
  // read of the unit.
  format::ReadResult readformatted(support::Console& console, int unit,
                                   const format::Format& format,
                                   std::span<format::FormatItem> targets, bool advance = true);

  // Why the last open for reading was refused, as lines for the user (empty when the operating
  // system's error code says it).
  std::vector<std::string> refusal;

  // Paths the script must not open for writing (the log, which the run itself writes).
  std::vector<std::string> reservedpaths;

  support::Bounded<int32_t> filestatus;   // 1..99
  support::Bounded<ReaderRecord> myfile;  // 4..90
  bool initdone = false;
  ReaderSettings settings;
  int32_t echochars = 0;  // characters of script-file data echoed to the log so far

 private:
  struct OutputUnit {
    std::unique_ptr<std::ofstream> file;  // null for the screen and the log
    std::string path;
    std::string pending;       // the unfinished record of a non-advancing write
    std::size_t shown = 0;     // characters of pending already on the screen or in the log
    int64_t mark = -1;         // sink position after the partial record (-1: not known)
    int32_t recordlength = 0;  // longest record the file takes; 0: no limit
  };
  std::ostream* sink(support::Console& console, int unit, OutputUnit& u);
  // Ends, flushes and closes the output file on unit; false when any of it failed.
  bool closeoutput(int unit);
  bool pathinuse(const std::string& path) const;

  struct FormattedInput {
    std::unique_ptr<format::RecordSource> source;
    format::FormattedReader reader;
  };

  std::map<int, OutputUnit> outputs_;
  std::map<int, FormattedInput> formatted_;
  std::map<int, std::string> inputs_;  // paths of files opened for reading
};

// Ends the run with the boxed error for result files whose records could not all be written
// (the disk full, the file not writable): it names every such file.
[[noreturn]] void lostoutput(support::Console& console, const std::vector<std::string>& names);
// The same report as plain lines on the screen and in the log, for files found at the very end of
// a run that another message has ended already.
void reportlostoutput(support::Console& console, const std::vector<std::string>& names);

}  // namespace tulm::io
