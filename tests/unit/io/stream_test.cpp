/*
 * Exercises reading text files through StreamFiles and the line-end check filecheck, using small
 * files written byte by byte into a scratch directory. Most reading tests go through the helper
 * lines, which opens a file as unit 7 and calls readstream until it reports the end of the file.
 * Console output is captured in string streams, so messages are compared as text, and an ended run
 * shows up as a RunEnded exception.
 */
#include "io/stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tulm::io {
namespace {

namespace fs = std::filesystem;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests apart when several of them run at the same
    // time.
    dir_ = fs::temp_directory_path() /
           ("tulm-stream-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    console_.attachLog(&log_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes in binary mode so that no platform translates the line ends under test. The counter
  // gives every call a new name (f0, f1, ...), so one test can hold several files.
  std::string file(const std::string& bytes) {
    fs::path p = dir_ / ("f" + std::to_string(count_++));
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  // Reads records of one line each until end of file; each record is shown trimmed of the
  // buffer's blank fill but with its length.
  std::vector<std::pair<std::string, int>> lines(const std::string& bytes, int maxLength = 150) {
    StreamFiles streams(console_);
    streams.openforstream(7, file(bytes), "old");
    EXPECT_EQ(streams.fileerr(7), 0);
    std::vector<std::pair<std::string, int>> out;
    std::string buffer;
    // The limit of 100 records stops a reader that fails to report the end of the file from
    // hanging the test.
    for (int guard = 0; guard < 100; ++guard) {
      int read = 0, length = 0;
      streams.readstream(7, 1, read, buffer, maxLength, length);
      if (read < 0) {
        EXPECT_EQ(streams.fileerr(7), -1);
        break;
      }
      EXPECT_EQ(read, 1);
      out.emplace_back(buffer.substr(0, static_cast<std::size_t>(length)), length);
    }
    return out;
  }

  fs::path dir_;
  int count_ = 0;
  std::ostringstream screen_, log_;
  std::istringstream keyboard_;
  support::Console console_{screen_, keyboard_};
};

using Lines = std::vector<std::pair<std::string, int>>;

TEST_F(StreamTest, EveryLineEndConventionReadsAlike) {
  // The length includes one blank standing for the line end, so "ab" gives 3. The two-byte pairs
  // count as one line end in either order, and the last line gets its blank even without a
  // terminator.
  const Lines expected = {{"ab ", 3}, {"c ", 2}};
  for (const char* bytes : {"ab\r\nc\r\n", "ab\nc\n", "ab\rc\r", "ab\n\rc\n\r", "ab\nc"})
    EXPECT_EQ(lines(bytes), expected) << "bytes: " << ::testing::PrintToString(std::string(bytes));
}

TEST_F(StreamTest, TwoCarriageReturnsMakeAnEmptyLine) {
  // The first carriage return ends "a"; the second pairs with the line feed and ends an empty
  // line, which still has length 1 for its blank.
  EXPECT_EQ(lines("a\r\r\nb\n"), (Lines{{"a ", 2}, {" ", 1}, {"b ", 2}}));
  EXPECT_EQ(lines("a\n\nb"), (Lines{{"a ", 2}, {" ", 1}, {"b ", 2}}));
}

// Opening an empty file succeeds; the end shows only when something is read from it.
TEST_F(StreamTest, EmptyFileReportsEndOfFileAtOnce) {
  StreamFiles streams(console_);
  streams.openforstream(7, file(""), "old");
  EXPECT_EQ(streams.fileerr(7), 0);
  EXPECT_EQ(streams.firstchar(7), -1);
  EXPECT_EQ(lines(""), Lines{});
}

TEST_F(StreamTest, OpeningReportsTheSize) {
  StreamFiles streams(console_);
  std::string name = file("12345");
  streams.openforstream(7, name, "old");
  EXPECT_EQ(log_.str(), " Size of the opened file " + name + "       5\n");
  EXPECT_EQ(streams.firstchar(7), '1');
}

TEST_F(StreamTest, MissingFileSetsTheErrorCode) {
  StreamFiles streams(console_);
  streams.openforstream(7, (dir_ / "missing").string(), "old");
  EXPECT_NE(streams.fileerr(7), 0);
  EXPECT_EQ(log_.str(), "");
}

TEST_F(StreamTest, OpenStatusDecidesWhetherAFileOpensForReading) {
  const std::string existing = file("1 2\n");
  const std::string missing = (dir_ / "missing").string();
  struct Case {
    std::string name;
    const char* status;
    bool opens;
  };
  // Case and surrounding blanks in the status do not matter, and an empty status opens an existing
  // file. "unknown" fails on a missing file instead of creating it.
  const Case cases[] = {
      {existing, "old", true},      {existing, "unknown", true}, {existing, " Old  ", true},
      {existing, "", true},         {existing, "new", false},    {existing, "replace", false},
      {existing, "scratch", false}, {existing, "append", false}, {missing, "old", false},
      {missing, "unknown", false},  {missing, "new", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.name == existing ? " existing" : " missing"));
    // The log is shared by all cases, so the size message of the previous case has to go first.
    log_.str("");
    StreamFiles streams(console_);
    streams.openforstream(7, c.name, c.status);
    EXPECT_EQ(streams.fileerr(7) == 0, c.opens) << streams.fileerr(7);
    EXPECT_EQ(streams.isOpen(7), c.opens);
    EXPECT_EQ(log_.str().empty(), !c.opens) << "the size message only for an opened file";
  }
  // Refusing a status never touches the file.
  std::ifstream in(existing, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "1 2\n");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(StreamTest, SeveralLinesInOneRecord) {
  StreamFiles streams(console_);
  streams.openforstream(7, file("a\nbc\nd\n"), "old");
  std::string buffer;
  int read = 0, length = 0;
  // Joins "a " and "bc " into one record of length 5; the sixth character compared below is blank
  // fill.
  streams.readstream(7, 2, read, buffer, 20, length);
  EXPECT_EQ(read, 2);
  EXPECT_EQ(buffer.substr(0, 6), "a bc  ");
  EXPECT_EQ(length, 5);
  // Asks for five lines with one left. A partial read returns the number of lines found, not the
  // negative end-of-file value.
  streams.readstream(7, 5, read, buffer, 20, length);
  EXPECT_EQ(read, 1);  // the file is exhausted
  EXPECT_EQ(length, 2);
}

TEST_F(StreamTest, LineEndBlankCountsTowardsTheRecordLength) {
  // 149 characters plus the line-end blank just fill a record of 150; one character more makes 151
  // and ends the run.
  EXPECT_EQ(lines(std::string(149, 'x') + "\n").front().second, 150);
  try {
    lines(std::string(150, 'x') + "\n");
    FAIL() << "a 150-character line must not fit a record of 150";
  } catch (const support::RunEnded& end) {
    EXPECT_EQ(end.status, 1);
  }
  const std::string stars(60, '*');
  // Searched for rather than compared whole, because opening the files has already logged their
  // sizes.
  EXPECT_NE(log_.str().find(" */ Input information from file        7\n"
                            " *| is of length      151\n"
                            " *\\ Defined max record length is less, =      150\n"),
            std::string::npos);
}

TEST_F(StreamTest, LineEndCheckIsSilentForWindowsFiles) {
  // The answer C lets the run continue if the question is asked after all, so a wrong warning
  // shows up as screen text instead of an exception.
  std::istringstream keyboard("C\n");
  support::Console console(screen_, keyboard);
  filecheck(console, file("a b\r\nc\r\n"));
  EXPECT_EQ(screen_.str(), "");
  filecheck(console, (dir_ / "missing").string());
  EXPECT_EQ(screen_.str(), "");
}

TEST_F(StreamTest, LineEndCheckAsksAndEndsOrContinues) {
  const std::string name = file("a b\nc\n");
  {
    // "x" is neither answer, so the question is repeated without the warning above it; the
    // lower-case "c" then continues the run.
    std::istringstream keyboard("x\nc\n");
    std::ostringstream screen;
    support::Console console(screen, keyboard);
    filecheck(console, name);
    const std::string question =
        " Type E and Enter in order to end this run now,   or\n"
        " Type C and Enter in order to ignore the warning and continue this run:  \n";
    EXPECT_EQ(screen.str(),
              "\n It appears that the file named " + name +
                  "\n is not a Dos/Windows file, it may be a Linux/Unix file\n"
                  " Diagnostic certainty code is  3\n"
                  "   (\"certain\" diagnostic gets code=5, uncertain gets code=1)\n"
                  " This program can only read Dos/Windows files.\n"
                  " You probably need to convert the file to proper type by using an editor.\n" +
                  question + question);
  }
  // End of input counts as E, so a run without a keyboard ends instead of asking forever.
  for (const char* answer : {"E\n", "e\n", ""}) {
    std::istringstream keyboard(answer);
    std::ostringstream screen;
    support::Console console(screen, keyboard);
    EXPECT_THROW(filecheck(console, name), support::RunEnded) << "answer " << answer;
  }
}

}  // namespace
}  // namespace tulm::io
