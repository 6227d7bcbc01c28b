/*
 * Tests the table that tracks, per unit number, a status code and a reader record for the files a
 * script uses. The usual path is initfils, then checkfil to validate an operation and move the
 * status, then openoutput or openinput to attach the real file, then write, emit or putrecords,
 * and finally checkfil with operation 0 followed by closefile. Refusals from checkfil and myopen
 * end the run, so those calls are wrapped in endStatus, while the open and write calls report
 * failure through their return value. Console output is captured in a Sinks object, and disk files
 * live in a per-test TempDir.
 */
#include "io/file_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace tulm::io {
namespace {

using testsupport::boxed;
using testsupport::endStatus;
using testsupport::internalError;
using testsupport::kStars;
using testsupport::Sinks;
using testsupport::userError;

namespace fs = std::filesystem;

// The output of one write statement as the format engine hands it over.
format::WriteResult partial(const std::string& pending) {
  // The pending text is the whole open record so far, not just the newest piece: after "x=" the
  // next call passes "x=1".
  format::WriteResult r;
  r.pending = pending;
  return r;
}
format::WriteResult completed(std::vector<std::string> records) {
  format::WriteResult r;
  r.records = std::move(records);
  return r;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives a test its own empty directory and removes it at scope exit. Tests declare it first, so it
// is destroyed last, after the table and streams that may still hold files inside it.
class TempDir {
 public:
  TempDir() {
    // GoogleTest returns null here when no test is running, so a TempDir has to be created inside
    // a test body, not as a global.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("tulm_ft_") + info->test_suite_name() + "_" +
                                        info->name() + "_" + std::to_string(::getpid()));
    // A crashed run may have left files under the same process id, and leftovers would upset the
    // tests that expect a file to be missing.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~TempDir() { fs::remove_all(dir_); }
  // An empty name yields the directory itself with a trailing separator, which the open tests use
  // as a path that is not a regular file.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

TEST(FileTable, InitfilsSetsTheSystemFilesAndNames) {
  FileTable t;
  EXPECT_FALSE(t.initdone);
  t.initfils();
  EXPECT_TRUE(t.initdone);
  // Statuses exist for units 1 to 99, a wider span than checkfil accepts: it refuses 3 and 91 but
  // takes 4 and 90.
  for (int unit = 1; unit <= 99; ++unit) {
    int32_t expected = 0;
    if (unit == 4) expected = -4;
    if (unit == 5) expected = -1;
    if (unit == 6 || unit == 24) expected = -2;
    // 0 is closed, -1 the keyboard, -2 the screen or log, and -4 the script file before it is
    // opened.
    EXPECT_EQ(t.filestatus[unit], expected) << "file " << unit;
  }
  EXPECT_EQ(t.myfile[4].name, ".ini_file");
  EXPECT_EQ(t.myfile[5].name, "Keyboard_file");
  EXPECT_EQ(t.myfile[6].name, "Screen_file");
  EXPECT_EQ(t.myfile[24].name, "Tulm.log");
  EXPECT_EQ(t.myfile[10].name, "");
  EXPECT_EQ(t.myfile[90].position, -1);
  EXPECT_EQ(t.myfile[90].maxlength, -1);
  EXPECT_EQ(t.myfile[90].repeat, 0);
}

// One row of the refusal table. An exitStatus of 1 goes with a userError text and 2 with an
// internalError text.
struct Refusal {
  const char* what;
  int unit;
  int32_t status;  // status given to the unit before the call (ignored for system files)
  // 0 closes, 1 is a free-format read, 2 a write and 3 a formatted read. The negative codes -1 to
  // -3 open a file for the matching use, so 4 and -4 are both illegal.
  int32_t op;
  int exitStatus;
  std::string screen;
};

// Each row pins the exact text, including the width of numbers: they are right-aligned in nine
// columns, so unit 3 follows eight blanks and unit 91 follows seven.
TEST(FileTable, CheckfilRefusesWithItsMessages) {
  const std::vector<Refusal> cases = {
      {"unit below range", 3, 0, 1, 1,
       userError(" Trying to access a file with bad unit number:        3\n")},
      {"unit above range", 91, 0, 2, 1,
       userError(" Trying to access a file with bad unit number:       91\n")},
      {"script file in defines", 4, -4, 1, 1,
       userError(boxed("* File # 4 (.ini file) cannot be accessed, while in section \"defines\""))},
      {"script file closed", 4, -5, 1, 1,
       userError(kStars +
                 "  1\n */ File # 4 (.ini file) cannot be read any more because\n"
                 " *\\ it has been closed by command \"closefile\".\n" +
                 kStars + "  1\n")},
      {"illegal status 7", 10, 7, 1, 2,
       internalError(boxed("* Illegal file status code in checkfil:        7"))},
      {"illegal status -3", 10, -3, 1, 2,
       internalError(boxed("* Illegal file status code in checkfil:       -3"))},
      {"illegal status -6", 10, -6, 1, 2,
       internalError(boxed("* Illegal file status code in checkfil:       -6"))},
      {"illegal operation 4", 10, 0, 4, 2,
       internalError(boxed("* Illegal operation code in checkfil:"))},
      {"illegal operation -4", 10, 0, -4, 2,
       internalError(boxed("* Illegal operation code in checkfil:"))},
      {"close the screen", 6, -2, 0, 1, userError(" Cannot close system file #        6\n")},
      {"close the keyboard", 5, -1, 0, 1, userError(" Cannot close system file #        5\n")},
      {"free read of a closed file", 10, 0, 1, 1,
       userError(" Cannot read, file has not been opened. Use \"openfile\".\n")},
      {"free read of the keyboard", 5, -1, 1, 1,
       userError(" Cannot TULM-read, file is open for Fixform-style read\n")},
      {"free read of a formatted file", 10, 3, 1, 1,
       userError(" Cannot TULM-read, file is open for Fixform-style read\n")},
      {"free read of an output file", 10, 2, 1, 1,
       userError(" Cannot read, file is open for writing, file #       10\n")},
      {"free read of the log", 24, -2, 1, 1,
       userError(" Cannot read, file is open for writing, file #       24\n")},
      {"write to a closed file", 10, 0, 2, 1,
       userError(" Cannot write, file has not been opened. Use \"openfile\".\n")},
      {"write to a free-format input", 10, 1, 2, 1,
       userError(" Cannot write, file is open for reading, file #       10\n")},
      {"write to a formatted input", 10, 3, 2, 1,
       userError(" Cannot write, file is open for reading, file #       10\n")},
      {"write to the keyboard", 5, -1, 2, 1,
       userError(" Cannot write, file is open for reading, file #        5\n")},
      {"formatted read of a closed file", 10, 0, 3, 1,
       userError(" Cannot read, file has not been opened. Use \"openfile\".\n")},
      {"formatted read of a free-format input", 10, 1, 3, 1,
       userError(kStars +
                 "  1\n */ Cannot read in Fixform style, with full format or *-format,\n"
                 " *| because file is open for TULM-style reading with empty format.\n"
                 " *\\ Use code F instead of R in fileopen for Fixform-style reading!\n" +
                 kStars + "  1\n")},
      {"formatted read of an output file", 10, 2, 3, 1,
       userError(" Cannot read, file is open for writing, file #       10\n")},
      {"formatted read of the screen", 6, -2, 3, 1,
       userError(" Cannot read, file is open for writing, file #        6\n")},
      {"open an open input", 10, 1, -1, 1,
       userError(" Cannot open, file is already open, file #       10\n")},
      {"open an open output", 10, 2, -2, 1,
       userError(" Cannot open, file is already open, file #       10\n")},
      {"open the log", 24, -2, -2, 1,
       userError(" Cannot open, file is already open, file #       24\n")},
  };
  // Sinks and table are rebuilt for each row, because the captured text is compared as a whole and
  // would otherwise accumulate.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    Sinks s;
    FileTable t;
    t.initfils();
    // Units 5, 6 and 24 keep what initfils gave them, so the status column of their rows is just
    // documentation. The range test keeps the subscript valid if a row with a unit outside 1 to 99
    // is added.
    if (c.unit >= 1 && c.unit <= 99 && c.unit != 5 && c.unit != 6 && c.unit != 24)
      t.filestatus[c.unit] = c.status;
    // Taken after the row's status is set, so the check below shows that a refused call leaves the
    // status as it was.
    const int32_t before = c.unit >= 1 && c.unit <= 99 ? t.filestatus[c.unit] : 0;
    EXPECT_EQ(endStatus([&] { t.checkfil(s.console, c.unit, c.op); }), c.exitStatus);
    EXPECT_EQ(s.screen.str(), c.screen);
    EXPECT_EQ(s.log.str(), c.screen);
    if (c.unit >= 1 && c.unit <= 99) {
      EXPECT_EQ(t.filestatus[c.unit], before);
    }
  }
}

TEST(FileTable, CheckfilBeforeInitfilsIsAnInternalError) {
  Sinks s;
  // initfils is left out on purpose, since the missing initialization is what the call has to
  // detect.
  FileTable t;
  EXPECT_EQ(endStatus([&] { t.checkfil(s.console, 10, 1); }), 2);
  EXPECT_EQ(s.screen.str(), internalError(" File status table not initialized\n"));
  // The unit number is checked first.
  Sinks s2;
  // Exit status 1 instead of 2 on an uninitialized table is what proves the order of the two
  // checks.
  EXPECT_EQ(endStatus([&] { t.checkfil(s2.console, 2, 1); }), 1);
  EXPECT_EQ(s2.screen.str(),
            userError(" Trying to access a file with bad unit number:        2\n"));
}

// One row of the accepted transitions. Opening with -n turns status 0 into n, for example -2 gives
// 2; reads and writes leave the status alone; closing gives 0, except for unit 4, which goes to
// -5.
struct Accepted {
  const char* what;
  int unit;
  int32_t status;
  int32_t op;
  int32_t after;
};

TEST(FileTable, CheckfilAcceptsAndMovesTheStatus) {
  const std::vector<Accepted> cases = {
      {"open for free-format reading", 10, 0, -1, 1},
      {"open for writing", 90, 0, -2, 2},
      {"open for formatted reading", 4, 0, -3, 3},
      {"close an output file", 10, 2, 0, 0},
      {"close an input file", 10, 1, 0, 0},
      {"close a formatted input", 10, 3, 0, 0},
      {"close a closed file", 10, 0, 0, 0},
      {"close the script file", 4, 1, 0, -5},
      {"free read", 10, 1, 1, 1},
      {"write to an output file", 10, 2, 2, 2},
      {"write to the screen", 6, -2, 2, -2},
      {"write to the log", 24, -2, 2, -2},
      {"formatted read of a formatted input", 10, 3, 3, 3},
      {"formatted read of the keyboard", 5, -1, 3, -1},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.what);
    Sinks s;
    FileTable t;
    t.initfils();
    // Unlike the refusal loop, this sets the status for system units too, so rows for 5, 6 and 24
    // must carry the values initfils assigns.
    t.filestatus[c.unit] = c.status;
    // endStatus yields -1 when the call returns normally instead of ending the run.
    EXPECT_EQ(endStatus([&] { t.checkfil(s.console, c.unit, c.op); }), -1);
    EXPECT_EQ(t.filestatus[c.unit], c.after);
    EXPECT_EQ(s.screen.str(), "");
  }
}

// Follows unit 4 through its own states: -4 before opening, 1 while readable, -5 once closed. The
// separate closed code lets a later read get its own message instead of the general "has not been
// opened" one.
TEST(FileTable, ScriptFileLifecycle) {
  Sinks s;
  FileTable t;
  t.initfils();
  EXPECT_EQ(t.filestatus[4], -4);
  // For the script file, myopen itself moves the status to 1; other units get theirs from
  // checkfil.
  t.myopen(s.console, 4, 150);
  EXPECT_EQ(t.filestatus[4], 1);
  EXPECT_EQ(t.myfile[4].maxlength, 150);
  t.checkfil(s.console, 4, 1);
  t.checkfil(s.console, 4, 0);
  EXPECT_EQ(t.filestatus[4], -5);
  EXPECT_EQ(endStatus([&] { t.checkfil(s.console, 4, 1); }), 1);
  EXPECT_NE(s.screen.str().find("cannot be read any more because"), std::string::npos);
}

TEST(FileTable, MyopenLimitsAndReopening) {
  Sinks s;
  FileTable t;
  // The table is still uninitialized here; the same object is initialized below and reused for the
  // limit checks.
  EXPECT_EQ(endStatus([&] { t.myopen(s.console, 10, 100); }), 2);
  EXPECT_EQ(s.screen.str(), internalError(" File status table not initialized\n"));

  Sinks s2;
  t.initfils();
  // One above the limit. The next call uses exactly 20000 and passes, which fixes the boundary as
  // inclusive.
  EXPECT_EQ(endStatus([&] { t.myopen(s2.console, 10, 20001); }), 1);
  EXPECT_EQ(s2.screen.str(),
            userError(" Your max-rec length exceeds the upper limit of this version:    20000\n"));

  Sinks s3;
  EXPECT_EQ(endStatus([&] { t.myopen(s3.console, 10, 20000); }), -1);
  // A reference, so the checks after the second myopen look at the same record that was altered by
  // hand.
  ReaderRecord& r = t.myfile[10];
  EXPECT_EQ(r.maxlength, 20000);
  // The buffer has 20 more places than the requested record length, and its index starts at 1.
  // This is an ASSERT because the test writes into the buffer further down.
  ASSERT_EQ(r.buffer.size(), 20020u);
  EXPECT_EQ(r.buffer.lower(), 1);
  EXPECT_EQ(r.position, -1);
  // A reopened record starts afresh and takes the new record length; the buffer stays.
  r.position = 17;
  r.repeat = 3;
  r.buffer[1] = 'x';
  t.myopen(s3.console, 10, 80);
  EXPECT_EQ(r.position, -1);
  EXPECT_EQ(r.repeat, 0);
  EXPECT_EQ(r.maxlength, 80);
  EXPECT_EQ(r.buffer[1], 'x');
  EXPECT_EQ(t.filestatus[10], 0);  // only the script file changes status
  EXPECT_EQ(s3.screen.str(), "");
}

TEST(FileTable, OutputFilesAppendAndEndPartialRecordsWhenClosed) {
  TempDir dir;
  const std::string name = dir.path("out.txt");
  { std::ofstream(name) << "old line\n"; }
  Sinks s;
  StreamFiles streams(s.console);
  FileTable t;
  t.initfils();
  // checkfil records the unit as open for writing; openoutput then attaches the file. Neither does
  // the other's part.
  t.checkfil(s.console, 12, -2);
  // The trailing blanks must be dropped from the name, or a different file would be opened and the
  // old line would not be kept.
  ASSERT_EQ(t.openoutput(12, name + "   ", "unknown"), 0);
  auto a = format::Format::parse("(A)");
  std::vector<format::FormatItem> abc = {format::FormatItem::text("abc")};
  EXPECT_TRUE(t.write(s.console, 12, *a, abc, true).ok);
  // Two non-advancing writes: the second continues the record of the first.
  EXPECT_EQ(t.pending(s.console, 12), "");
  EXPECT_TRUE(t.emit(s.console, 12, partial("  7")));
  EXPECT_EQ(t.pending(s.console, 12), "  7");
  // This text replaces the pending "  7" instead of being added to it, so the final record is "  7
  // 7" with two sevens, not three.
  EXPECT_TRUE(t.emit(s.console, 12, partial("  7  7")));
  // The finished record "abc" is not visible on disk yet either; it is seen after closefile.
  EXPECT_EQ(readFile(name), "old line\n");  // nothing of the open record is written yet
  // The status goes back to 0 first, then closefile ends the pending record with a newline and
  // releases the file.
  t.checkfil(s.console, 12, 0);
  t.closefile(streams, 12, false);
  EXPECT_EQ(t.filestatus[12], 0);
  EXPECT_EQ(readFile(name), "old line\nabc\n  7  7\n");
  EXPECT_EQ(s.screen.str(), "");
}

TEST(FileTable, OpenStatusesOfOutputFiles) {
  TempDir dir;
  const std::string existing = dir.path("exists.txt");
  { std::ofstream(existing) << "keep\n"; }
  FileTable t;
  t.initfils();
  // "old" demands an existing file and must not create one as a side effect, while "new" demands
  // that none exists.
  EXPECT_NE(t.openoutput(10, dir.path("missing.txt"), "old"), 0);
  EXPECT_FALSE(fs::exists(dir.path("missing.txt")));
  EXPECT_NE(t.openoutput(10, existing, "new"), 0);
  EXPECT_NE(t.openoutput(10, existing, "bogus"), 0);
  EXPECT_NE(t.openoutput(10, dir.path(""), "unknown"), 0);  // a directory
  // Unit 10 opens normally after several failed attempts, so a failure does not block the number.
  // The status word is matched without regard to case or surrounding blanks.
  EXPECT_EQ(t.openoutput(10, dir.path("fresh.txt"), "NEW"), 0);
  // Unit 11 stays open on this file so that the next open has something to clash with. That open
  // goes through a directory "sub" that is not created, so paths must be compared in normalized
  // form.
  EXPECT_EQ(t.openoutput(11, existing, " Old "), 0);
  // The same file on a second number, also under another spelling, is refused.
  EXPECT_NE(t.openoutput(12, dir.path("sub/../exists.txt"), "unknown"), 0);
  // The log the run writes itself is not the script's to open.
  t.reservedpaths.push_back(dir.path("TULM.LOG"));
  // The file does not exist on disk, so "unknown" would otherwise create it; the refusal comes
  // from the reserved path.
  EXPECT_NE(t.openoutput(13, dir.path("TULM.LOG"), "unknown"), 0);
  EXPECT_EQ(t.openoutput(14, dir.path("replaced.txt"), "replace"), 0);
}

TEST(FileTable, ReplaceEmptiesTheFile) {
  TempDir dir;
  const std::string name = dir.path("r.txt");
  { std::ofstream(name) << "gone\n"; }
  Sinks s;
  StreamFiles streams(s.console);
  FileTable t;
  t.initfils();
  // Status 2 is needed here because closeoutputfiles picks the units to close by that code.
  t.checkfil(s.console, 10, -2);
  ASSERT_EQ(t.openoutput(10, name, "replace"), 0);
  std::vector<std::string> records = {"new"};
  EXPECT_TRUE(t.putrecords(s.console, 10, records));
  t.closeoutputfiles();
  EXPECT_EQ(readFile(name), "new\n");
}

TEST(FileTable, CloseoutputfilesClosesOnlyOutputFiles) {
  TempDir dir;
  Sinks s;
  StreamFiles streams(s.console);
  FileTable t;
  t.initfils();
  const std::string in = dir.path("in.txt");
  { std::ofstream(in) << "1 2\n"; }
  t.checkfil(s.console, 10, -1);
  ASSERT_EQ(t.openinput(streams, 10, in, "old"), 0);
  t.checkfil(s.console, 20, -2);
  ASSERT_EQ(t.openoutput(20, dir.path("a.txt"), "unknown"), 0);
  t.checkfil(s.console, 90, -2);
  ASSERT_EQ(t.openoutput(90, dir.path("b.txt"), "unknown"), 0);
  // Leaves an open record on unit 90, to show that closing in bulk also completes it with a
  // newline.
  t.emit(s.console, 90, partial("partial"));
  t.closeoutputfiles();
  EXPECT_EQ(t.filestatus[10], 1);
  EXPECT_EQ(t.filestatus[20], 0);
  EXPECT_EQ(t.filestatus[90], 0);
  // The screen and log carry -2 rather than 2, so the bulk close passes them by.
  EXPECT_EQ(t.filestatus[6], -2);
  EXPECT_EQ(t.filestatus[24], -2);
  // Opened but not written to: closing must not add an empty record.
  EXPECT_EQ(readFile(dir.path("a.txt")), "");
  EXPECT_EQ(readFile(dir.path("b.txt")), "partial\n");
  // A second call (the end of a run after an error) finds nothing left to close.
  t.closeoutputfiles();
  // A closed output file can be opened again on the same number.
  t.checkfil(s.console, 20, -2);
  EXPECT_EQ(t.openoutput(20, dir.path("a.txt"), "old"), 0);
}

TEST(FileTable, CloseWithDeleteRemovesTheFile) {
  TempDir dir;
  Sinks s;
  StreamFiles streams(s.console);
  FileTable t;
  t.initfils();
  const std::string out = dir.path("gone.txt");
  t.checkfil(s.console, 30, -2);
  ASSERT_EQ(t.openoutput(30, out, "unknown"), 0);
  // Opening alone creates the file, so its absence after the close is due to the delete flag.
  ASSERT_TRUE(fs::exists(out));
  t.checkfil(s.console, 30, 0);
  // The status is already 0 at this point, so closefile has to find the file by unit number and
  // not by status.
  t.closefile(streams, 30, true);
  EXPECT_FALSE(fs::exists(out));

  const std::string in = dir.path("in.txt");
  { std::ofstream(in) << "1\n"; }
  t.checkfil(s.console, 31, -1);
  ASSERT_EQ(t.openinput(streams, 31, in, "old"), 0);
  t.checkfil(s.console, 31, 0);
  t.closefile(streams, 31, true);
  EXPECT_FALSE(fs::exists(in));
  // Input files are held by the StreamFiles object, so the unit has to be released there as well.
  EXPECT_FALSE(streams.isOpen(31));
}

TEST(FileTable, InputOpenReportsFailure) {
  TempDir dir;
  Sinks s;
  StreamFiles streams(s.console);
  FileTable t;
  t.initfils();
  EXPECT_NE(t.openinput(streams, 10, dir.path("none.txt"), "old"), 0);
  EXPECT_NE(t.openinput(streams, 10, dir.path(""), "old"), 0);
  // A file being written on another number is not read at the same time.
  ASSERT_EQ(t.openoutput(11, dir.path("w.txt"), "unknown"), 0);
  // The file exists by now, since openoutput created it, so the refusal comes from the output on
  // unit 11 and not from a missing file.
  EXPECT_NE(t.openinput(streams, 12, dir.path("w.txt"), "old"), 0);
}

TEST(FileTable, WritesToTheScreenAndTheLogGoThroughTheConsole) {
  Sinks s;
  FileTable t;
  t.initfils();
  t.checkfil(s.console, 24, 2);
  t.checkfil(s.console, 6, 2);
  auto a = format::Format::parse("(A)");
  std::vector<format::FormatItem> log = {format::FormatItem::text("into the log")};
  std::vector<format::FormatItem> screen = {format::FormatItem::text("on screen")};
  EXPECT_TRUE(t.write(s.console, 24, *a, log).ok);
  EXPECT_TRUE(t.write(s.console, 6, *a, screen).ok);
  // Script output goes to its own target alone, unlike refusal messages, which appear on both
  // screen and log.
  EXPECT_EQ(s.log.str(), "into the log\n");
  EXPECT_EQ(s.screen.str(), "on screen\n");
}

TEST(FileTable, NonAdvancingWritesOnTheScreenShowAtOnceAndContinue) {
  Sinks s;
  FileTable t;
  t.initfils();
  t.emit(s.console, 6, partial("x="));
  EXPECT_EQ(s.screen.str(), "x=");
  EXPECT_EQ(t.pending(s.console, 6), "x=");
  t.emit(s.console, 6, partial("x=1"));
  // Just the "1" is sent, because "x=" is already on the screen; resending the whole pending text
  // would show "x=x=1".
  EXPECT_EQ(s.screen.str(), "x=1");
  // A completed record also repeats the text already shown, so only ";" and the newline are added.
  t.emit(s.console, 6, completed({"x=1;"}));
  EXPECT_EQ(s.screen.str(), "x=1;\n");
  EXPECT_EQ(t.pending(s.console, 6), "");
  // A message written by the program ends the open record; the next write starts a new one.
  t.emit(s.console, 6, partial("x="));
  s.console.message0("note");
  EXPECT_EQ(t.pending(s.console, 6), "");
  t.emit(s.console, 6, completed({"1"}));
  // The message, which starts with a blank, lands on the open "x=" line and its newline ends it.
  // With nothing pending, the next "1" is then printed in full.
  EXPECT_EQ(s.screen.str(), "x=1;\nx= note\n1\n");
  // The same in the log.
  t.emit(s.console, 24, partial("a"));
  // The first record completes the open "a", adding just "b"; "c" then starts a record of its own.
  // The note heads the log because messages go there too.
  t.emit(s.console, 24, completed({"ab", "c"}));
  EXPECT_EQ(s.log.str(), " note\nab\nc\n");
}

TEST(FileTable, CompleteRecordsFollowAnOpenRecord) {
  TempDir dir;
  Sinks s;
  FileTable t;
  t.initfils();
  // Opened without checkfil, so unit 10 keeps status 0 while its file is open.
  ASSERT_EQ(t.openoutput(10, dir.path("p.txt"), "unknown"), 0);
  t.emit(s.console, 10, partial("head "));
  std::vector<std::string> records = {"tail", "next"};
  // putrecords appends to the open record, giving "head " plus "tail". This differs from emit,
  // whose first completed record must already contain the pending text.
  EXPECT_TRUE(t.putrecords(s.console, 10, records));
  t.closeoutputfiles();  // the status is not 2: nothing closed here
  StreamFiles streams(s.console);
  t.closefile(streams, 10, false);
  EXPECT_EQ(readFile(dir.path("p.txt")), "head tail\nnext\n");
}

TEST(FileTable, WriteToAFileThatIsNotOpenFails) {
  Sinks s;
  FileTable t;
  t.initfils();
  auto a = format::Format::parse("(A)");
  std::vector<format::FormatItem> x = {format::FormatItem::text("x")};
  // Called without endStatus: writing to an unopened unit is reported in the result and does not
  // end the run, unlike the same mistake caught by checkfil.
  EXPECT_FALSE(t.write(s.console, 40, *a, x).ok);
  std::vector<std::string> records = {"x"};
  EXPECT_FALSE(t.putrecords(s.console, 40, records));
}

}  // namespace
}  // namespace tulm::io
