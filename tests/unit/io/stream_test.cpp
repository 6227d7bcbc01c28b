/*
 * Exercises StreamFiles on real files, covering how records are read, which openings are refused
 * and how filecheck and parsebytes answer. A StreamTest case typically writes bytes into its own
 * directory, opens them on a unit number, calls readstream and compares text, length and fileerr.
 * Messages pass through a Console into string streams, so screen and log can be compared exactly.
 * An error that ends the run arrives as support::RunEnded. InputLimit adds the environment
 * variable that bounds file sizes, set before the opening and removed afterwards.
 */
#include "io/stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tulm::io {
namespace {

namespace fs = std::filesystem;

// googletest builds a new fixture object for each test, so the streams start empty and count_ at
// 0.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep the directories apart when tests run at the same time
    // in separate processes.
    dir_ = fs::temp_directory_path() /
           ("tulm-stream-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    console_.attachLog(&log_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& bytes) {
    fs::path p = dir_ / ("f" + std::to_string(count_++));
    // Binary mode keeps CR and LF as given. The temporary stream is destroyed in this statement,
    // which flushes and closes the file before its path is returned.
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
    // The bound stops the loop should end of file not be reported; up to 99 lines can be read to
    // their end.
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
  // CR LF, LF, CR and LF CR each count as one line end and become one blank. In the last string c
  // has no line end, yet its record gets the blank too.
  const Lines expected = {{"ab ", 3}, {"c ", 2}};
  for (const char* bytes : {"ab\r\nc\r\n", "ab\nc\n", "ab\rc\r", "ab\n\rc\n\r", "ab\nc"})
    EXPECT_EQ(lines(bytes), expected) << "bytes: " << ::testing::PrintToString(std::string(bytes));
}

TEST_F(StreamTest, TwoCarriageReturnsMakeAnEmptyLine) {
  // The first CR ends line a by itself, since another CR follows, and CR LF then ends an empty
  // line. That line still has its blank and length 1.
  EXPECT_EQ(lines("a\r\r\nb\n"), (Lines{{"a ", 2}, {" ", 1}, {"b ", 2}}));
  EXPECT_EQ(lines("a\n\nb"), (Lines{{"a ", 2}, {" ", 1}, {"b ", 2}}));
}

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
  // An existing file opens for old, unknown and a blank status, whatever the case or surrounding
  // blanks. The other four statuses are refused although the file is there.
  const Case cases[] = {
      {existing, "old", true},      {existing, "unknown", true}, {existing, " Old  ", true},
      {existing, "", true},         {existing, "new", false},    {existing, "replace", false},
      {existing, "scratch", false}, {existing, "append", false}, {missing, "old", false},
      {missing, "unknown", false},  {missing, "new", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.name == existing ? " existing" : " missing"));
    // log_ outlives the StreamFiles of one case, so an earlier size message must be removed first.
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
  // The record joins a and its blank with bc and its blank, 5 characters. The sixth character
  // compared is already blank fill.
  streams.readstream(7, 2, read, buffer, 20, length);
  EXPECT_EQ(read, 2);
  EXPECT_EQ(buffer.substr(0, 6), "a bc  ");
  EXPECT_EQ(length, 5);
  // Five lines are asked for and one is left: a partly met request returns the lines it got, not
  // end of file.
  streams.readstream(7, 5, read, buffer, 20, length);
  EXPECT_EQ(read, 1);  // the file is exhausted
  EXPECT_EQ(length, 2);
}

TEST_F(StreamTest, LineEndBlankCountsTowardsTheRecordLength) {
  // 149 characters and the blank make exactly 150, which fits; one more character makes 151 and
  // ends the run.
  EXPECT_EQ(lines(std::string(149, 'x') + "\n").front().second, 150);
  try {
    lines(std::string(150, 'x') + "\n");
    FAIL() << "a 150-character line must not fit a record of 150";
  } catch (const support::RunEnded& end) {
    EXPECT_EQ(end.status, 1);
  }
  const std::string stars(60, '*');
  EXPECT_NE(log_.str().find(" */ Input information from file        7\n"
                            " *| is of length      151\n"
                            " *\\ Defined max record length is less, =      150\n"),
            std::string::npos);
}

TEST_F(StreamTest, LineEndCheckIsSilentForWindowsFiles) {
  // With C ready, a question asked by mistake would let the run go on and show up as text in
  // screen_.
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
    // x is no valid answer, so the question is repeated and the lower-case c is then accepted. The
    // expected text therefore ends with question twice.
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
  // The empty string stands for a keyboard without input, where asking again could bring no
  // answer.
  for (const char* answer : {"E\n", "e\n", ""}) {
    std::istringstream keyboard(answer);
    std::ostringstream screen;
    support::Console console(screen, keyboard);
    EXPECT_THROW(filecheck(console, name), support::RunEnded) << "answer " << answer;
  }
}

TEST(InputSize, SizesAreReadInBytesWithBinarySuffixes) {
  struct Case {
    const char* text;
    std::optional<int64_t> bytes;
  };
  // Suffixes multiply by powers of 1024, so 8K is 8 * 1024 = 8192. The long row of nines does not
  // fit int64_t itself, while in 9999999999T the number fits but its product with 2^40 does not.
  const Case cases[] = {{"4096", 4096},
                        {"8K", 8192},
                        {"512M", int64_t{512} << 20},
                        {"4G", int64_t{4} << 30},
                        {"4gb", int64_t{4} << 30},
                        {" 2T ", int64_t{2} << 40},
                        {"", std::nullopt},
                        {"G", std::nullopt},
                        {"12X", std::nullopt},
                        {"1.5G", std::nullopt},
                        {"-1", std::nullopt},
                        {"99999999999999999999", std::nullopt},
                        {"9999999999T", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parsebytes(c.text), c.bytes) << c.text;
}

// The limit of TULM_MAX_INPUT, set for one test.
class InputLimit : public StreamTest {
 protected:
  void limit(const char* value) { ::setenv("TULM_MAX_INPUT", value, 1); }
  // The variable belongs to the whole process, so later tests would inherit it. The override
  // replaces the base version, which must be called explicitly or the directory would remain.
  void TearDown() override {
    ::unsetenv("TULM_MAX_INPUT");
    StreamTest::TearDown();
  }
};

TEST_F(InputLimit, AFileLargerThanTheLimitIsRefusedNamingBothSizes) {
  limit("1K");
  StreamFiles streams(console_);
  // 1K is 1024 bytes, so 1025 is the smallest size refused, and 1024, tried below on unit 8, still
  // opens.
  const std::string big = file(std::string(1025, 'x'));
  streams.openforstream(7, big, "old");
  EXPECT_EQ(streams.fileerr(7), EFBIG);
  EXPECT_FALSE(streams.isOpen(7));
  EXPECT_EQ(streams.refusal(7),
            (std::vector<std::string>{
                "The file has 1025 bytes, more than the limit of 1024 bytes.",
                "A larger limit can be set with TULM_MAX_INPUT (bytes, or with K, M or G)."}));
  // At the limit the file is read.
  const std::string fits = file(std::string(1024, 'x'));
  streams.openforstream(8, fits, "old");
  EXPECT_EQ(streams.fileerr(8), 0);
  EXPECT_TRUE(streams.refusal(8).empty());
}

TEST_F(InputLimit, ALimitThatIsNoSizeEndsTheRun) {
  limit("lots");
  StreamFiles streams(console_);
  EXPECT_THROW(streams.openforstream(7, file("1 2 3\n"), "old"), support::RunEnded);
  EXPECT_NE(screen_.str().find("TULM_MAX_INPUT must be a number of bytes"), std::string::npos);
  EXPECT_NE(screen_.str().find("lots"), std::string::npos);
}

TEST_F(StreamTest, OnlyRegularFilesAreOpened) {
  StreamFiles streams(console_);
  const fs::path link = dir_ / "endless";
  // Reading /dev/zero brings no end of file, so it must be refused by its kind. The link shows
  // that its target is what counts.
  fs::create_symlink("/dev/zero", link);
  struct Case {
    std::string name;
    int32_t code;
    std::string why;
  };
  const Case cases[] = {
      {dir_.string(), EISDIR, "The name is that of a directory, not of a file."},
      {"/dev/zero", ENODEV, "The name is not that of a regular file (a device or a pipe?)."},
      {link.string(), ENODEV, "The name is not that of a regular file (a device or a pipe?)."}};
  // One StreamFiles serves all cases on unit 7, so refusal must hold the reason for the latest
  // attempt alone.
  for (const Case& c : cases) {
    streams.openforstream(7, c.name, "old");
    EXPECT_EQ(streams.fileerr(7), c.code) << c.name;
    EXPECT_EQ(streams.refusal(7), std::vector<std::string>{c.why}) << c.name;
    EXPECT_FALSE(streams.isOpen(7));
  }
  EXPECT_EQ(log_.str(), "") << "nothing was opened";
}

// Lines are read as they are asked for: a file much larger than the reader's chunks reads alike,
// and a record that is too long ends the run at that record.
TEST_F(StreamTest, LargeFilesAreReadLineByLine) {
  std::string bytes;
  // Line ends alternate between CR LF and LF, and the numbers make 183890 bytes, nearly three
  // chunks of 65536.
  for (int k = 0; k < 30000; ++k) bytes += std::to_string(k) + (k % 2 == 0 ? "\r\n" : "\n");
  Lines read;
  {
    StreamFiles streams(console_);
    streams.openforstream(7, file(bytes), "old");
    std::string buffer;
    for (int got = 0, length = 0;;) {
      streams.readstream(7, 1, got, buffer, 20, length);
      if (got < 0) break;
      read.emplace_back(buffer.substr(0, static_cast<std::size_t>(length)), length);
    }
  }
  ASSERT_EQ(read.size(), 30000u);
  EXPECT_EQ(read[12345], (std::pair<std::string, int>{"12345 ", 6}));
  EXPECT_EQ(read.back(), (std::pair<std::string, int>{"29999 ", 6}));

  StreamFiles streams(console_);
  // The short line must come out before the overlong one ends the run. The reported 200001 is the
  // 200000 characters and the blank.
  streams.openforstream(7, file("short\n" + std::string(200000, 'y') + "\nrest\n"), "old");
  std::string buffer;
  int got = 0, length = 0;
  streams.readstream(7, 1, got, buffer, 150, length);
  EXPECT_EQ(got, 1);
  EXPECT_THROW(streams.readstream(7, 1, got, buffer, 150, length), support::RunEnded);
  EXPECT_NE(screen_.str().find("*| is of length   200001"), std::string::npos) << screen_.str();
}

// Lines taken in runs from the window read as byte by byte: a line end of two bytes split by the
// boundary of the reader's chunks of 65536 bytes, lines that span one or two boundaries, and a
// line cut to the record length (the rest counted, so that it is reported).
TEST_F(StreamTest, LinesAcrossTheChunkBoundariesReadWhole) {
  constexpr std::size_t kChunk = 65536;
  // With 65536 the CR is the last byte of the first chunk and its LF opens the second. With 65535
  // the pair ends the chunk, with 65534 the x does, and with 60536 the boundary lies inside the
  // long line.
  for (std::size_t before : {kChunk - 1, kChunk - 2, kChunk, kChunk - 5000}) {
    SCOPED_TRACE(before);
    std::string bytes = std::string(before - 1, 'a') + "\r\n";  // ends at byte before + 1
    const std::string longline = std::string(2 * kChunk + 17, 'b');
    bytes += "x\n\r" + longline + "\r\n\r\nlast";
    StreamFiles streams(console_);
    streams.openforstream(7, file(bytes), "old");
    std::string buffer;
    int got = 0, length = 0;
    std::vector<std::pair<std::string, int>> read;
    for (int k = 0; k < 5; ++k) {
      streams.readstream(7, 1, got, buffer, 200000, length);
      if (got < 0) break;
      read.emplace_back(buffer.substr(0, static_cast<std::size_t>(length)), length);
    }
    const auto n = static_cast<int>(before);
    ASSERT_EQ(read.size(), 5u);
    EXPECT_EQ(read[0], (std::pair<std::string, int>{std::string(before - 1, 'a') + " ", n}));
    EXPECT_EQ(read[1], (std::pair<std::string, int>{"x ", 2}));  // LF CR is one line end
    EXPECT_EQ(read[2], (std::pair<std::string, int>{longline + " ", 2 * 65536 + 18}));
    EXPECT_EQ(read[3], (std::pair<std::string, int>{" ", 1}));
    EXPECT_EQ(read[4], (std::pair<std::string, int>{"last ", 5}));
    // The text last has no line end, so its record is delivered first and end of file shows at the
    // next request.
    streams.readstream(7, 1, got, buffer, 200000, length);
    EXPECT_EQ(got, -1);

    // The same long line into a shorter record: what fits is kept, the length is the whole.
    StreamFiles cut(console_);
    // The line has before + 1 characters and its blank, hence n + 2: 65537 when before is 65535.
    cut.openforstream(7, file(std::string(before, 'c') + "d\n"), "old");
    EXPECT_THROW(cut.readstream(7, 1, got, buffer, 100, length), support::RunEnded);
    EXPECT_EQ(buffer, std::string(100, 'c'));
    // screen_ keeps the messages of earlier passes, but n + 2 differs in each pass, so an old
    // message cannot satisfy the search.
    EXPECT_NE(
        screen_.str().find("*| is of length" + std::string(9 - std::to_string(n + 2).size(), ' ') +
                           std::to_string(n + 2)),
        std::string::npos);
  }
}

}  // namespace
}  // namespace tulm::io
