/*
 * Keeps the state of the numbered files: a status code per unit, the reader record that
 * free-format reading works on, and the open output and formatted-input streams. checkfil tests an
 * operation against the status and moves the unit to its new one, while the opening and closing
 * functions handle the streams themselves and leave the status alone. A formatted write takes the
 * unit's unfinished record from pending, has writeFormatted continue it, and passes the result to
 * emit. Output is buffered, so a failed write may show only at a flush or close; the functions
 * that do these report it to their caller.
 */
#include "io/file_table.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <istream>
#include <new>
#include <ostream>
#include <system_error>

namespace tulm::io {

namespace fs = std::filesystem;

namespace {

// Blanks at both ends are dropped before the letters are lowered, so " OLD " compares equal to
// "old"; a text of blanks only becomes empty, which openoutput takes like "unknown".
std::string lower(std::string_view s) {
  std::string out(support::rtrim(s));
  std::size_t first = out.find_first_not_of(' ');
  out.erase(0, first == std::string::npos ? out.size() : first);
  // std::tolower is undefined for negative values other than EOF, hence the step through unsigned
  // char for characters beyond ASCII.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The same file under any spelling of its name.
std::string canonical(const std::string& path) {
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, which a file about to be
  // created needs. On an error the path is compared as it was spelled.
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : p.string();
}

// Records of a text file or of the keyboard: its lines, without their line ends.
class StreamSource : public format::RecordSource {
 public:
  // The stream is borrowed here and must outlive this source; the other constructor takes
  // ownership of its file.
  explicit StreamSource(std::istream& in) : in_(&in) {}
  explicit StreamSource(std::unique_ptr<std::ifstream> file)
      : file_(std::move(file)), in_(file_.get()) {}
  bool nextRecord(std::string& record) override {
    if (!std::getline(*in_, record)) return false;
    // openformatted opens files in binary mode, so a line ended by CR LF arrives with its CR,
    // which is not part of the record.
    if (!record.empty() && record.back() == '\r') record.pop_back();
    return true;
  }

 private:
  // Must stay declared before in_: members are initialized in declaration order, and in_ is taken
  // from file_.
  std::unique_ptr<std::ifstream> file_;
  std::istream* in_;
};

}  // namespace

FileTable::FileTable() : filestatus(1, kLastUnit, 0), myfile(kFirstScriptUnit, kLastScriptUnit) {}

void FileTable::initfils() {
  initdone = true;
  filestatus.fill(0);
  // With this status checkfil refuses every operation on the script file until myopen changes it
  // to FreeRead.
  filestatus[kScriptUnit] = static_cast<int32_t>(FileStatus::ScriptDefines);
  filestatus[kKeyboardUnit] = static_cast<int32_t>(FileStatus::SystemRead);
  filestatus[kScreenUnit] = static_cast<int32_t>(FileStatus::SystemWrite);
  filestatus[kLogUnit] = static_cast<int32_t>(FileStatus::SystemWrite);
  for (int64_t unit = myfile.lower(); unit <= myfile.upper(); ++unit) {
    ReaderRecord& r = myfile[unit];
    // -1 says that no line has been read yet, 0 that the current line is used up. The reader tells
    // them apart: a negative tonewline stops reading at 0 but not at -1, and an end of file at -1
    // is reported as one on the first row.
    r.position = -1;
    r.repeat = 0;
    r.maxlength = -1;
    switch (unit) {
      case kScriptUnit:
        r.name = ".ini_file";
        break;
      case kKeyboardUnit:
        r.name = "Keyboard_file";
        break;
      case kScreenUnit:
        r.name = "Screen_file";
        break;
      case kLogUnit:
        r.name = "Tulm.log";
        break;
      default:
        r.name.clear();
        break;
    }
  }
}

// Ends the run with a message when the operation does not fit the unit's status; otherwise it
// returns, and closing or opening also stores the new status. Several cases end in a fatal call
// without a break, so they depend on that call not returning.
void FileTable::checkfil(support::Console& console, int unit, int32_t op) {
  if (unit < kFirstScriptUnit || unit > kLastScriptUnit)
    console.fatali("Trying to access a file with bad unit number: ", unit);
  if (!initdone) console.ifatal0("File status table not initialized");

  const int32_t s = filestatus[unit];
  if (s == static_cast<int32_t>(FileStatus::ScriptDefines))
    console.fatal0("* File # 4 (.ini file) cannot be accessed, while in section \"defines\"");
  if (s == static_cast<int32_t>(FileStatus::ScriptClosed)) {
    console.fasolerror0("*/ File # 4 (.ini file) cannot be read any more because");
    console.fatal0("*\\ it has been closed by command \"closefile\".");
  }
  if (s == -3 || s < -5 || s > 3) console.ifatali("* Illegal file status code in checkfil:", s);
  if (op < -3 || op > 3) console.ifatal0("* Illegal operation code in checkfil:");

  const auto status = static_cast<FileStatus>(s);
  switch (static_cast<FileOp>(op)) {
    case FileOp::Close:
      // Closing the script file changes only its status, and from then on the test near the top
      // stops every further operation on it.
      if (unit == kScriptUnit) {
        filestatus[unit] = static_cast<int32_t>(FileStatus::ScriptClosed);
        return;
      }
      // Negative codes belong to the system's own units, which a script may not close. A unit that
      // is closed already passes and stays closed.
      if (s < 0) console.fatali("Cannot close system file # ", unit);
      if (status == FileStatus::Write) endlinewhenclosing(unit);
      filestatus[unit] = static_cast<int32_t>(FileStatus::Closed);
      return;

    case FileOp::FreeRead:
      switch (status) {
        case FileStatus::Closed:
          console.fatal0("Cannot read, file has not been opened. Use \"openfile\".");
        case FileStatus::SystemRead:
        case FileStatus::FormatRead:
          console.fatal0("Cannot TULM-read, file is open for Fixform-style read");
        case FileStatus::FreeRead:
          return;
        default:
          console.fatali("Cannot read, file is open for writing, file #", unit);
      }

    case FileOp::Write:
      switch (status) {
        case FileStatus::Closed:
          console.fatal0("Cannot write, file has not been opened. Use \"openfile\".");
        case FileStatus::Write:
        case FileStatus::SystemWrite:
          return;
        default:
          console.fatali("Cannot write, file is open for reading, file #", unit);
      }

    // Unlike the free-format read, this accepts SystemRead, so the keyboard can be read with a
    // format.
    case FileOp::FormatRead:
      switch (status) {
        case FileStatus::Closed:
          console.fatal0("Cannot read, file has not been opened. Use \"openfile\".");
        case FileStatus::FreeRead:
          console.fasolerror0("*/ Cannot read in Fixform style, with full format or *-format,");
          console.fasolerror0("*| because file is open for TULM-style reading with empty format.");
          console.fatal0("*\\ Use code F instead of R in fileopen for Fixform-style reading!");
        case FileStatus::Write:
        case FileStatus::SystemWrite:
          console.fatali("Cannot read, file is open for writing, file #", unit);
        default:
          return;  // FormatRead, SystemRead
      }

    case FileOp::OpenFreeRead:
    case FileOp::OpenWrite:
    case FileOp::OpenFormatRead:
      if (s != 0) console.fatali("Cannot open, file is already open, file # ", unit);
      // The code of an opening operation is the negative of the status it leads to: operation -2
      // stores status 2. New codes must keep this pairing.
      filestatus[unit] = -op;
      return;
  }
}

// Prepares the unit's reader record for free-format reading; the stream itself is opened
// elsewhere, by openinput for a data file.
void FileTable::myopen(support::Console& console, int unit, int32_t maxlength) {
  if (!initdone) console.ifatal0("File status table not initialized");
  if (unit < kFirstScriptUnit || unit > kLastScriptUnit)
    console.ifatali("Trying to access a file with bad unit number: ", unit);
  if (unit == kScriptUnit) filestatus[unit] = static_cast<int32_t>(FileStatus::FreeRead);
  if (maxlength > kMaxRecordLength)
    console.fatali("Your max-rec length exceeds the upper limit of this version: ",
                   kMaxRecordLength);
  ReaderRecord& r = myfile[unit];
  r.position = -1;
  // A repeat count left from the previous file would otherwise make the first reads return that
  // file's last value.
  r.repeat = 0;
  // The buffer has room for the longest record any file may declare, so a reopened file takes
  // the record length it is opened with now.
  r.maxlength = maxlength;
  if (r.buffer.empty()) {
    try {
      // Allocated once per unit and kept across reopenings. The reader stores a record from index
      // 1 and four marker characters behind it, so the buffer must hold at least four more than
      // the longest record.
      r.buffer.allocate(1, kRecordBufferSize, ' ');
    } catch (const std::bad_alloc&) {
      console.fatal0("Out of memory");
    }
  }
}

// Returns false only when the file's data could not be written out. A unit without an output
// counts as closed well, and the screen and the log, which have no file of their own, only lose
// their entry.
bool FileTable::closeoutput(int unit) {
  auto it = outputs_.find(unit);
  if (it == outputs_.end()) return true;
  OutputUnit& u = it->second;
  bool ok = true;
  if (u.file) {
    // A record left open by a non-advancing write is ended when its file is closed.
    if (!u.pending.empty()) *u.file << u.pending << '\n';
    // The stream keeps records in its buffer: only flushing and closing tell whether they reached
    // the file.
    u.file->flush();
    // Both states count: an error from earlier writes or the flush is seen here, one from the
    // closing itself by fail() after it.
    ok = u.file->good();
    u.file->close();
    ok = ok && !u.file->fail();
  }
  outputs_.erase(it);
  return ok;
}

// Goes by the status codes rather than by the open streams, and returns the paths of the files
// whose output was lost.
std::vector<std::string> FileTable::closeoutputfiles() {
  std::vector<std::string> failed;
  for (int unit = kFirstScriptUnit; unit <= kLastScriptUnit; ++unit) {
    if (filestatus[unit] != static_cast<int32_t>(FileStatus::Write)) continue;
    endlinewhenclosing(unit);
    std::string path;
    // The path is copied first because closeoutput erases the entry that holds it.
    if (auto it = outputs_.find(unit); it != outputs_.end()) path = it->second.path;
    if (!closeoutput(unit)) failed.push_back(path);
    filestatus[unit] = static_cast<int32_t>(FileStatus::Closed);
  }
  return failed;
}

// An unfinished record stays in pending and is not flushed, since it may still be continued.
std::vector<std::string> FileTable::flushoutputfiles() {
  std::vector<std::string> failed;
  for (auto& [unit, u] : outputs_) {
    if (!u.file) continue;
    u.file->flush();
    if (!u.file->good()) failed.push_back(u.path);
  }
  return failed;
}

// Covers files open for output, files open for input and the reserved paths; names are compared in
// canonical form, so "a.txt" and "./a.txt" are one file.
bool FileTable::pathinuse(const std::string& path) const {
  const std::string wanted = canonical(path);
  for (const auto& [unit, u] : outputs_)
    if (u.file && canonical(u.path) == wanted) return true;
  for (const auto& [unit, p] : inputs_)
    if (canonical(p) == wanted) return true;
  for (const std::string& p : reservedpaths)
    if (canonical(p) == wanted) return true;
  return false;
}

// Returns 0 or an errno-style code. The entry in outputs_ is made only after the file has opened,
// so a refused opening leaves the unit without an output.
int32_t FileTable::openoutput(int unit, std::string_view name, std::string_view status,
                              int32_t recordlength) {
  // Must come before the pathinuse test, or a unit reopening its own file would be refused with
  // EBUSY.
  closeoutput(unit);
  const std::string path(support::rtrim(name));
  const std::string how = lower(status);
  std::error_code ec;
  // Tested before the stream is made, because opening for output creates a missing file and "old"
  // and "new" could no longer be told apart.
  const bool exists = fs::exists(path, ec);
  // Two streams appending to one file would interleave their buffers.
  if (pathinuse(path)) return EBUSY;
  // An existing file is extended unless the status is "replace", which empties it.
  std::ios::openmode mode = std::ios::out | std::ios::app;
  if (how == "old") {
    if (!exists) return ENOENT;
  } else if (how == "new") {
    if (exists) return EEXIST;
  } else if (how == "replace") {
    mode = std::ios::out | std::ios::trunc;
  } else if (!how.empty() && how != "unknown") {
    return EINVAL;
  }
  if (exists && fs::is_directory(path, ec)) return EISDIR;
  auto file = std::make_unique<std::ofstream>(path, mode);
  if (!*file) return errno != 0 ? errno : EACCES;
  OutputUnit& u = outputs_[unit];
  u = OutputUnit{};
  u.file = std::move(file);
  u.path = path;
  // 0 means no limit. A negative length is brought to 0 here, since write converts it to an
  // unsigned size and -1 would become a huge limit.
  u.recordlength = std::max(recordlength, 0);
  return 0;
}

int32_t FileTable::openinput(StreamFiles& streams, int unit, std::string_view name,
                             std::string_view status) {
  inputs_.erase(unit);
  const std::string path(support::rtrim(name));
  // Only outputs are checked, so several units may read the same file at once.
  for (const auto& [other, u] : outputs_)
    if (u.file && canonical(u.path) == canonical(path)) return EBUSY;
  streams.openforstream(unit, path, status);
  const int32_t code = streams.fileerr(unit);
  refusal = streams.refusal(unit);
  // Recorded on success only; pathinuse and closefile rely on this entry to know the file.
  if (code == 0) inputs_[unit] = path;
  return code;
}

int32_t FileTable::openformatted(int unit, std::string_view name, std::string_view status,
                                 int64_t limit) {
  // The unit's earlier source goes first, so after a refusal the unit has no formatted input at
  // all.
  formatted_.erase(unit);
  inputs_.erase(unit);
  const std::string path(support::rtrim(name));
  const std::string how = lower(status);
  if (how == "new" || how == "replace" || how == "scratch") return EINVAL;
  for (const auto& [other, u] : outputs_)
    if (u.file && canonical(u.path) == canonical(path)) return EBUSY;
  refusal.clear();
  if (const int32_t refused = inputrefusal(path, limit, refusal); refused != 0) return refused;
  auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*file) return errno != 0 ? errno : ENOENT;
  formatted_[unit].source = std::make_unique<StreamSource>(std::move(file));
  inputs_[unit] = path;
  return 0;
}

format::ReadResult FileTable::readformatted(support::Console& console, int unit,
                                            const format::Format& format,
                                            std::span<format::FormatItem> targets, bool advance) {
  auto it = formatted_.find(unit);
  if (it == formatted_.end()) {
    if (unit != kKeyboardUnit) return {format::ReadOutcome::Error, "file is not open for reading"};
    // The keyboard needs no opening: its source is made at the first read. The entry then stays,
    // so later reads use the same reader and whatever state it holds.
    it = formatted_.emplace(unit, FormattedInput{}).first;
    it->second.source = std::make_unique<StreamSource>(console.keyboard());
  }
  FormattedInput& in = it->second;
  return in.reader.read(*in.source, format, targets, advance);
}

// Closes whatever the unit has open, in any style, and can delete the file. The status code is not
// touched; that is the part of checkfil.
bool FileTable::closefile(StreamFiles& streams, int unit, bool deleteFile) {
  std::string path;
  if (auto it = outputs_.find(unit); it != outputs_.end()) path = it->second.path;
  if (auto it = inputs_.find(unit); it != inputs_.end()) path = it->second;
  const bool closed = closeoutput(unit);
  inputs_.erase(unit);
  formatted_.erase(unit);
  streams.close(unit);
  if (deleteFile && !path.empty()) {
    std::error_code ec;
    // Deletion waits until all streams are closed, as some platforms refuse to remove an open
    // file. A failed removal is not reported.
    fs::remove(path, ec);
    return true;  // nothing written to it is kept, so nothing can be lost
  }
  return closed;
}

// Gives the stream the unit writes to, or null while the log is not open. It also drops a stale
// partial record, so callers must call it before they use pending or shown.
std::ostream* FileTable::sink(support::Console& console, int unit, OutputUnit& u) {
  std::ostream* os = nullptr;
  if (unit == kScreenUnit)
    os = &console.screen();
  else if (unit == kLogUnit)
    os = console.log();
  else
    os = u.file.get();
  // On the screen and in the log a partial record is shown at once; when the program has written
  // to the sink since, that record has been ended by it and the next write starts a new one.
  if (os && !u.file && u.mark >= 0 && static_cast<int64_t>(os->tellp()) != u.mark) {
    u.pending.clear();
    u.shown = 0;
    u.mark = -1;
  }
  return os;
}

std::string FileTable::pending(support::Console& console, int unit) {
  auto it = outputs_.find(unit);
  if (it == outputs_.end()) return {};
  // Called for its side effect only: it clears a partial record that other output has ended
  // meanwhile.
  sink(console, unit, it->second);
  return it->second.pending;
}

bool FileTable::emit(support::Console& console, int unit, const format::WriteResult& result) {
  const bool system = unit == kScreenUnit || unit == kLogUnit;
  // Must precede the lookup with [], which would create an entry for a unit that was never opened.
  if (!system && outputs_.find(unit) == outputs_.end()) return false;
  OutputUnit& u = outputs_[unit];
  std::ostream* os = sink(console, unit, u);
  if (!os) {  // the log is not open yet: nothing to keep
    u.pending.clear();
    return true;
  }
  // Records and the unfinished record begin with the record the write continued; on the screen
  // and in the log its first `shown` characters are already there.
  for (const std::string& record : result.records) {
    std::string_view rest(record);
    // With "abc" already shown, the record "abcdef" adds only "def"; the records after it are
    // written whole because shown is then 0. For a script's file shown stays 0, since its partial
    // record is held back until complete.
    rest.remove_prefix(std::min(u.shown, rest.size()));
    *os << rest << '\n';
    u.shown = 0;
  }
  u.pending = result.pending;
  if (system) {
    std::string_view rest(u.pending);
    rest.remove_prefix(std::min(u.shown, rest.size()));
    *os << rest;
    u.shown = u.pending.size();
    // The position right after the partial record, which sink compares at the next use; -1 when
    // there is none to watch.
    u.mark = u.pending.empty() ? -1 : static_cast<int64_t>(os->tellp());
  }
  return os->good();
}

format::WriteResult FileTable::write(support::Console& console, int unit,
                                     const format::Format& format,
                                     std::span<const format::FormatItem> items, bool advance) {
  const std::string continued = pending(console, unit);
  // The log is opened with records of at most 255 characters; a script's file with the record
  // length it was opened with.
  std::size_t limit = 0;
  if (unit == kLogUnit) {
    limit = kLogRecordLength;
  } else if (auto it = outputs_.find(unit); it != outputs_.end()) {
    limit = static_cast<std::size_t>(it->second.recordlength);
  }
  format::WriteResult result = format::writeFormatted(format, items, advance, continued, limit);
  // A failed write emits nothing and leaves the unfinished record as it was, so the next write can
  // still continue it.
  if (result.ok && !emit(console, unit, result)) {
    result.ok = false;
    result.error = "output failed";
  }
  return result;
}

// Writes records that are ready as they stand, without a format and without applying the unit's
// record length.
bool FileTable::putrecords(support::Console& console, int unit,
                           std::span<const std::string> records) {
  const bool system = unit == kScreenUnit || unit == kLogUnit;
  if (!system && outputs_.find(unit) == outputs_.end()) return false;
  OutputUnit& u = outputs_[unit];
  std::ostream* os = sink(console, unit, u);
  if (!os) return true;
  for (const std::string& record : records) {
    // The first record continues an unfinished one: pending "ab" and record "cd" give the line
    // "abcd". With no records at all, the unfinished one remains.
    if (!u.pending.empty()) {
      std::string_view rest(u.pending);
      rest.remove_prefix(std::min(u.shown, rest.size()));
      *os << rest;
      u.pending.clear();
      u.shown = 0;
      u.mark = -1;
    }
    *os << record << '\n';
  }
  return os->good();
}

void lostoutput(support::Console& console, const std::vector<std::string>& names) {
  console.fasolerror0("*/ Writing a result file failed: what was written to it is lost or");
  console.fasolerror0("*| incomplete. Is the disk full, or is the file not writable?");
  // The last name is left for the closing fatal message. Comparing k + 1 instead of size() - 1
  // avoids unsigned wraparound when the list is empty.
  for (std::size_t k = 0; k + 1 < names.size(); ++k)
    console.fasolerror0("*| File name: " + names[k]);
  console.fatal0("*\\ File name: " + (names.empty() ? std::string() : names.back()));
}

// Tells of the same loss as lostoutput but without a fatal call, so the caller goes on; an empty
// list writes nothing.
void reportlostoutput(support::Console& console, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    console.writeBoth(" Writing the result file " + name + " failed: what was written to it");
    console.writeBoth(" is lost or incomplete. Is the disk full, or is the file not writable?");
  }
}

}  // namespace tulm::io
