/*
 * Runs the free-format reader over small data texts and compares the values, statuses, kinds,
 * buffer positions and messages with fixed expectations. Helper objects put the text into a
 * temporary file, open it through the file table, and catch screen and log output in string
 * streams, so a whole run stays observable. Most checks are table rows: a content, a string of
 * read operations, and the expected results or the expected end of the run. The reading position,
 * pending repeat counts and settings live in the file table, so several readers can follow one
 * another on the same file. Later tests set the block read against single reads, and both against
 * an independent digit-by-digit calculation.
 */
#include "io/data_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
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
using testsupport::userError;

namespace fs = std::filesystem;

// A data file on file number 10, opened for free-format reading as "openfile" does it.
class Reading {
 public:
  explicit Reading(const std::string& content, int32_t maxlength = 200) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The name joins suite, test and process id, so different tests and parallel processes keep
    // apart. Objects made within one test get the same directory, and each construction begins by
    // emptying it.
    dir_ = fs::temp_directory_path() / (std::string("tulm_dr_") + info->test_suite_name() + "_" +
                                        info->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "data.txt").string();
    // Binary mode keeps CR and LF exactly as the test wrote them, which the line-end rows depend
    // on. The unnamed stream is destroyed at the end of this statement, so the content is written
    // and closed before the file is opened for reading.
    std::ofstream(path_, std::ios::binary) << content;
    console.attachLog(&log);
    files.initfils();
    files.checkfil(console, kUnit, -1);
    EXPECT_EQ(files.openinput(streams, kUnit, path_, "old"), 0);
    // The limit counts one more than the characters of a line: with 20, a line of 19 digits is
    // read and one of 20 digits is refused as having length 21.
    files.myopen(console, kUnit, maxlength);
    // Drops whatever the setup printed, so that tests can compare the screen with an exact text.
    // The log is not cleared here; a test that compares it must do that itself.
    screen.str("");
  }
  ~Reading() { fs::remove_all(dir_); }
  const std::string& path() const { return path_; }

  // Performs the reads that ops names ('r' a number, 's' a text of 75 characters) and renders
  // each result: a number with 17 significant digits, a text in brackets, an empty value as '-'.
  std::vector<std::string> run(const std::string& ops) {
    std::vector<std::string> out;
    // A new reader is made on each call, yet a second call carries on where the first one stopped,
    // even in the middle of a line. This works because the record in the file table holds the
    // position and the buffer.
    DataReader reader(console, streams, files);
    for (char op : ops) {
      int32_t status = -1;
      if (op == 'r') {
        // A value that the data do not contain serves as a marker: after status 1 it must still be
        // there, which shows that an empty value writes nothing to the target.
        double x = 12345.0;
        reader.myreadr(kUnit, x, status);
        if (status == 1) {
          EXPECT_EQ(x, 12345.0) << "an empty value leaves the target alone";
          out.push_back("-");
        } else {
          char buf[40];
          // Seventeen significant digits tell any two different doubles apart, so comparing the
          // strings is as strict as comparing the values. The text 0.3 thus shows up as
          // 0.30000000000000004 and not as 0.3.
          std::snprintf(buf, sizeof buf, "%.17g", x);
          out.push_back(buf);
        }
      } else {
        std::string text(75, '#');
        reader.myreads(kUnit, text, status, 75);
        if (status == 1) {
          EXPECT_EQ(text, std::string(75, '#')) << "an empty value leaves the target alone";
          out.push_back("-");
        } else {
          // A text comes back padded with blanks to the full field of 75. The padding is trimmed
          // for display, so a quoted empty text gives [] while an empty value gives -.
          EXPECT_EQ(text.size(), 75u);
          out.push_back("[" + std::string(support::rtrim(text)) + "]");
        }
      }
    }
    return out;
  }

  static constexpr int kUnit = 10;
  // Members are constructed in the order written here: the console takes screen and keyboard, and
  // the stream files take the console. Moving one of them above what it refers to would hand over
  // an object that does not exist yet.
  std::ostringstream screen, log;
  std::istringstream keyboard;
  support::Console console{screen, keyboard};
  StreamFiles streams{console};
  FileTable files;

 private:
  fs::path dir_;
  std::string path_;
};

using Results = std::vector<std::string>;

// One row of the table. Each letter of ops produces one entry in expected, so the two must have
// the same length; a row that leaves out settings runs with the defaults.
struct Case {
  const char* what;
  std::string content;
  std::string ops;
  Results expected;
  ReaderSettings settings = {};
};

// With this setting a tab counts as a comma, so "1, tab, tab, 2" yields 1, an empty value and 2.
// By default a tab merely separates items, as a blank does.
ReaderSettings tabIsComma() {
  ReaderSettings s;
  s.tabiscomma = true;
  return s;
}
// Blanks no longer end an unquoted text under this setting: "a b c, d e" gives two texts instead
// of five.
ReaderSettings commaLimit() {
  ReaderSettings s;
  s.commalimit = true;
  return s;
}
// Gives a lone period the value v, and a period after a minus sign the value -v. The marker
// -9.4e30f is the exception: with it a lone period remains an error.
ReaderSettings periodOnly(double v) {
  ReaderSettings s;
  s.periodonly = v;
  return s;
}

// Commas are the subtle part of the table. One comma after a value merely closes it and a second
// one is an empty value, so "1, 2,,4" gives 1, 2, empty, 4. A comma in the first column of a line
// is an empty value too, but after leading blanks it only separates. A repeat count multiplies
// whatever follows the star, including nothing: "3*, 9" gives three empty values and then 9.
TEST(DataReader, ReadsItemsAsTheDataSays) {
  const std::vector<Case> cases = {
      {"blank separated", "1 2   3\n", "rrr", {"1", "2", "3"}},
      {"comma separated with an empty value", "1, 2,,4\n", "rrrr", {"1", "2", "-", "4"}},
      {"blank comma blank", "1 , ,2\n", "rrr", {"1", "-", "2"}},
      {"values over several lines", "1\n\n  2\n3 4\n", "rrrr", {"1", "2", "3", "4"}},
      {"a line beginning with a comma", "1\n,5\n", "rrr", {"1", "-", "5"}},
      {"a comma after blanks at a line start is a separator", "1\n  ,5\n", "rr", {"1", "5"}},
      {"a trailing comma and a leading comma", "1,\n,5\n", "rrr", {"1", "-", "5"}},
      {"repeat count", "3*7.5 9\n", "rrrr", {"7.5", "7.5", "7.5", "9"}},
      {"repeat count of empty values", "3*, 9\n", "rrrr", {"-", "-", "-", "9"}},
      {"repeat count of one", "1*4 5\n", "rr", {"4", "5"}},
      {"repeat count reaching the next line", "2*6\n7\n", "rrr", {"6", "6", "7"}},
      {"NaN is an empty value", "NaN 5 NaN,6\n", "rrrr", {"-", "5", "-", "6"}},
      {"repeated NaN", "2*NaN 1\n", "rrr", {"-", "-", "1"}},
      {"exponents",
       "1.5e3 2E-2 1d2 -3.D+1 1e-200 4e+0\n",
       "rrrrrr",
       {"1500", "0.02", "100", "-30", "9.9999999999999998e-201", "4"}},
      {"exponent limit itself", "1e100\n", "r", {"1e+100"}},
      {"signs and periods", "+5 -6 -.5 7. .25\n", "rrrrr", {"5", "-6", "-0.5", "7", "0.25"}},
      {"digit by digit accumulation",
       "0.3 0.7 123.456 1.15\n",
       "rrrr",
       {"0.30000000000000004", "0.70000000000000007", "123.456", "1.1500000000000001"}},
      {"comments",
       "/ a whole line of comment\n 7 / the rest\n8 /9 is a comment too\n",
       "rr",
       {"7", "8"}},
      {"texts, quoted and not",
       "'It''s' \"say \"\"hi\"\"\" abc,def 'a, b' \"x'y\"\n",
       "sssss",
       {"[It's]", "[say \"hi\"]", "[abc]", "[def]", "[a, b]"}},
      {"an empty quoted text is a blank text", "'' x\n", "ss", {"[]", "[x]"}},
      {"unquoted text ends at a blank", "a b c\n", "sss", {"[a]", "[b]", "[c]"}},
      {"unquoted text keeps a slash", "a/b c\n", "ss", {"[a/b]", "[c]"}},
      {"text repeat counts",
       "2*abc x 2*, y\n",
       "ssssss",
       {"[abc]", "[abc]", "[x]", "-", "-", "[y]"}},
      {"digits without star are a text", "12ab 34\n", "ss", {"[12ab]", "[34]"}},
      {"empty text between commas", "a,,b\n", "sss", {"[a]", "-", "[b]"}},
      {"numbers and texts mixed", "5 name 6\n", "rsr", {"5", "[name]", "6"}},
      {"a tab separates items", "1\t2\t,3\n", "rrr", {"1", "2", "3"}},
      {"a tab, then a comma, with tabiscomma", "1\t,2\n", "rrr", {"1", "-", "2"}, tabIsComma()},
      {"two tabs with tabiscomma", "1\t\t2\n", "rrr", {"1", "-", "2"}, tabIsComma()},
      {"texts between tabs with tabiscomma",
       "a b\t\tc\n",
       "sss",
       {"[a b]", "-", "[c]"},
       [] {
         // Both settings together: the blank stays inside "a b" because only commas limit a text,
         // and the two tabs act as two commas, which leaves an empty text between them.
         ReaderSettings s = tabIsComma();
         s.commalimit = true;
         return s;
       }()},
      {"commalimit keeps blanks in a text",
       "a b c, d e\n",
       "ss",
       {"[a b c]", "[d e]"},
       commaLimit()},
      {"commalimit keeps a text to the end of the line",
       "a b / c\nnext\n",
       "ss",
       {"[a b / c]", "[next]"},
       commaLimit()},
      {"a lone period with periodonly",
       ". 2 -.\n",
       "rrr",
       {"7.25", "2", "-7.25"},
       periodOnly(7.25)},
      {"CR LF line ends", "1,2\r\n3\r\n4", "rrrr", {"1", "2", "3", "4"}},
      {"CR line ends", "1\r2\r'a'\r", "rrs", {"1", "2", "[a]"}},
      {"text after a comment line", "/ names\n'Ann Lee' Bob\n", "ss", {"[Ann Lee]", "[Bob]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reading rd(c.content);
    // Must be set before the first read, because the reads consult the settings as they go. Each
    // row has its own file and table, so no position or pending repeat count reaches the next row.
    rd.files.settings = c.settings;
    Results got;
    // The value -1 means that the reads returned normally, without ending the run. The screen text
    // is added to the failure message because it holds the reader's own explanation.
    EXPECT_EQ(endStatus([&] { got = rd.run(c.ops); }), -1) << rd.screen.str();
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(rd.screen.str(), "");
  }
}

TEST(DataReader, LastValuesAndKinds) {
  Reading rd("12 3.5 4e1 'txt',,\n");
  // A reference to the live record, so the checks below see each change that the reads make.
  const ReaderRecord& r = rd.files.myfile[Reading::kUnit];
  EXPECT_EQ(r.lastnumber, static_cast<double>(-777.7f));
  // The initial value is the single precision -777.7 widened to double, which differs from the
  // double -777.7. Writing the literal in double precision would make both comparisons fail.
  EXPECT_EQ(r.lastnumber, -777.70001220703125);
  rd.run("r");
  EXPECT_EQ(r.kind, ValueKind::Integer);
  EXPECT_EQ(r.lastnumber, 12.0);
  EXPECT_EQ(r.lasttext, "void");
  rd.run("r");
  EXPECT_EQ(r.kind, ValueKind::Real);
  rd.run("r");
  // 4e1 counts as Real although its value is the whole number 40: the exponent notation decides,
  // not the value.
  EXPECT_EQ(r.kind, ValueKind::Real);
  EXPECT_EQ(r.lastnumber, 40.0);
  rd.run("s");
  EXPECT_EQ(r.kind, ValueKind::Text);
  EXPECT_EQ(r.lasttext, "txt");
  // Reading a text puts the number back to its initial marker, just as reading a number or an
  // empty value leaves "void" as the last text. The record thus never shows a number and a text
  // from different items.
  EXPECT_EQ(r.lastnumber, -777.70001220703125);
  // The comma directly after 'txt' closes that item, so the second comma is what gives the empty
  // value.
  EXPECT_EQ(rd.run("r"), Results{"-"});
  EXPECT_EQ(r.kind, ValueKind::Empty);
  EXPECT_EQ(r.lasttext, "void");
}

TEST(DataReader, TextsAreCutToTheFieldAndKeptUpTo255Characters) {
  const std::string longText(300, 'q');
  // The line has 9 characters before the long text and 300 in it, which is more than the default
  // limit of 200, hence the 400.
  Reading rd("abcdef 3*" + longText + "\n", 400);
  DataReader reader(rd.console, rd.streams, rd.files);
  std::string text;
  int32_t status = -1;
  reader.myreads(Reading::kUnit, text, status, 3);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(status, 0);
  // First of the three repeats. The caller gets 10 characters while the record keeps 255 of the
  // 300, so a narrow field does not shorten what later repeats can deliver.
  reader.myreads(Reading::kUnit, text, status, 10);
  EXPECT_EQ(text, std::string(10, 'q'));
  EXPECT_EQ(rd.files.myfile[Reading::kUnit].lasttext, std::string(255, 'q'));
  // Second repeat, now with a field wider than the kept text: 255 characters arrive and 5 blanks
  // fill up the 260.
  reader.myreads(Reading::kUnit, text, status, 260);
  EXPECT_EQ(text, std::string(255, 'q') + std::string(5, ' '));
}

TEST(DataReader, TonewlineStopsAtTheEndOfTheLine) {
  Reading rd("1 2\n3 / comment\n4\n");
  // A negative value makes the reader stop at the end of the current line and hand out empty
  // values, instead of going on to the next line.
  rd.files.settings.tonewline = -1;
  // The first line is read even with tonewline negative.
  EXPECT_EQ(rd.run("rrr"), (Results{"1", "2", "-"}));
  // The change from -1 to -2 tells the caller that a read ran into the end of the line. It stays
  // that way, and further reads stay empty, until the caller sets another value.
  EXPECT_EQ(rd.files.settings.tonewline, -2);
  EXPECT_EQ(rd.run("r"), Results{"-"});  // still stopped
  // Zero releases the stop, and fetching the line with the 3 turns it into 1. A caller that resets
  // it to 0 can therefore find out whether a new line was started.
  rd.files.settings.tonewline = 0;
  EXPECT_EQ(rd.run("r"), Results{"3"});
  EXPECT_EQ(rd.files.settings.tonewline, 1);
  rd.files.settings.tonewline = -1;
  EXPECT_EQ(rd.run("s"), Results{"-"});  // the comment ends the line
  EXPECT_EQ(rd.files.settings.tonewline, -2);
  // With 1 the reader passes line ends freely, and the value stays 1 after the line with the 4 has
  // been fetched.
  rd.files.settings.tonewline = 1;
  EXPECT_EQ(rd.run("r"), Results{"4"});
  EXPECT_EQ(rd.files.settings.tonewline, 1);
}

TEST(DataReader, TonewlineZeroBecomesOneOnlyWhenALineIsRead) {
  Reading rd("1 2\n3\n");
  EXPECT_EQ(rd.run("r"), Results{"1"});
  EXPECT_EQ(rd.files.settings.tonewline, 1);
  rd.files.settings.tonewline = 0;
  // The 2 is still in the buffered first line, so nothing is fetched and the 0 survives. The next
  // read needs the second line and brings the 1.
  EXPECT_EQ(rd.run("r"), Results{"2"});
  EXPECT_EQ(rd.files.settings.tonewline, 0);
  EXPECT_EQ(rd.run("r"), Results{"3"});
  EXPECT_EQ(rd.files.settings.tonewline, 1);
}

TEST(DataReader, ReopenedFileStartsAgainFromItsFirstLine) {
  Reading rd("1 2\n3 4\n");
  // Stops in the middle of the second line, leaving the 4 in the buffer. If anything of the old
  // record outlived the reopening, the next read would give 4 instead of 1.
  EXPECT_EQ(rd.run("rrr"), (Results{"1", "2", "3"}));
  // The sequence mirrors the constructor after the close: checkfil with -1, then openinput, then
  // myopen, which prepares a new record for the unit.
  rd.files.checkfil(rd.console, Reading::kUnit, 0);
  rd.files.closefile(rd.streams, Reading::kUnit, false);
  rd.files.checkfil(rd.console, Reading::kUnit, -1);
  ASSERT_EQ(rd.files.openinput(rd.streams, Reading::kUnit, rd.path(), "old"), 0);
  rd.files.myopen(rd.console, Reading::kUnit, 200);
  EXPECT_EQ(rd.run("rr"), (Results{"1", "2"}));
}

// A row for data that end the run. The status is 1 in the rows with a user error and 2 in the one
// with an internal error; screen is the complete output, so spacing and line breaks count as well.
struct Failure {
  const char* what;
  std::string content;
  std::string ops;
  int status;
  std::string screen;
  ReaderSettings settings = {};
};

// Some rows need a successful read first. In "2*abc" read as text and then as number, the first
// read leaves one repeat of a text pending, and the numeric read must refuse it. The codes in the
// messages are those of the character where reading stopped: 120 for x, 97 for a, 32 for a blank.
// The exponent row uses 101 because 100 itself is still accepted.
TEST(DataReader, DataErrorsEndTheRunWithTheirMessages) {
  const std::vector<Failure> cases = {
      {"repeat count zero", "0*5\n", "r", 1,
       userError(" reading: repeat count is zero or negative. File #:       10\n")},
      {"negative repeat count", "-2*5\n", "r", 1,
       userError(" reading: repeat count is zero or negative. File #:       10\n")},
      {"two repeat counts", "3*4*5\n", "r", 1, userError(" reading: repeat notation error\n")},
      {"repeat count with a period", "2.0*5\n", "r", 1,
       userError(" reading: repeat notation error\n")},
      {"repeat count too large", "99999999999*5\n", "r", 1,
       userError(" reading: repeat notation error\n")},
      {"blank after the star", "3* 5\n", "r", 2,
       internalError(" Problem when reading a white-space character. File #:       10\n")},
      {"NaN then a letter", "NaNx\n", "r", 1,
       userError(kStars +
                 "  1\n */ Bad character(s) in or after a number when reading file #:"
                 "       10\n *\\ Ascii code of the (first) offending character:      "
                 "120\n" +
                 kStars + "  1\n")},
      {"NaN with an exponent", "NaNe1\n", "r", 1,
       userError(" Illegal character(s) seen after reading a NaN\n")},
      {"exponent above the limit", "1e101\n", "r", 1,
       userError(" reading: too large exponent (limit=100):      101\n")},
      {"exponent without digits", "1e \n", "r", 1,
       userError(" reading: error in exponent notation\n")},
      {"exponent with a period", "1e2.5\n", "r", 1,
       userError(" reading: error in exponent notation\n")},
      {"letter after the exponent", "1e5x\n", "r", 1,
       userError(kStars +
                 "  1\n */ Bad character(s) in or after a number when reading file #:"
                 "       10\n *\\ Ascii code of the (first) offending character:      "
                 "120\n" +
                 kStars + "  1\n")},
      {"slash after digits", "12/\n", "r", 1,
       userError(kStars +
                 "  1\n */ A slash character (/) occurs immediately after digits\n"
                 " *| when reading file #:       10\n"
                 " *| When a slash is used to indicate an end-of-line comment in a data "
                 "file,\n *\\ it must be separated from preceding items by blank "
                 "character(s)\n" +
                 kStars + "  1\n")},
      {"letter after digits", "12a\n", "r", 1,
       userError(kStars +
                 "  1\n */ Bad character(s) in or after a number when reading file #:"
                 "       10\n *\\ Ascii code of the (first) offending character:      "
                 " 97\n" +
                 kStars + "  1\n")},
      {"a lone period", ". 2\n", "r", 1,
       userError(kStars +
                 "  1\n */ Reading no digits when expecting a number. File #:       10\n"
                 " *| Terminating character:\n"
                 " *\\ Code value for terminating char:       32\n" +
                 kStars + "  1\n")},
      {"a lone period with periodonly at the marker", ". 2\n", "r", 1,
       userError(kStars +
                 "  1\n */ Reading no digits when expecting a number. File #:       10\n"
                 " *| Terminating character:\n"
                 " *\\ Code value for terminating char:       32\n" +
                 kStars + "  1\n"),
       periodOnly(static_cast<double>(-9.4e30f))},
      {"a text where a number is expected", "abc\n", "r", 1,
       userError(kStars +
                 "  1\n */ Reading no digits when expecting a number. File #:       10\n"
                 " *| Terminating character:  a\n"
                 " *\\ Code value for terminating char:       97\n" +
                 kStars + "  1\n")},
      {"two periods", "1.2.3\n", "r", 1,
       userError(" numerical input value contains two periods. File #:       10\n")},
      {"sign after digits", "1-2\n", "r", 1,
       userError(" reading a misplaced plus or minus character. File #:       10\n")},
      {"two signs", "+-2\n", "r", 1,
       userError(" reading a misplaced plus or minus character. File #:       10\n")},
      {"missing end quote", "'abc\n", "s", 1,
       userError(kStars +
                 "  1\n */ Quoted string extends past the end of input record.\n"
                 " *\\ Check for a missing end quote! File #:       10\n" +
                 kStars + "  1\n")},
      {"text repeat count zero", "0*x\n", "s", 1,
       userError(" reading: repeat count is zero. File #:       10\n")},
      {"number read of a repeated text", "2*abc\n", "sr", 1,
       userError(" Numerical read finds string value from previous repeat count. File #:       "
                 "10\n")},
      {"text read of a repeated number", "2*5\n", "rs", 1,
       userError(" String read finds numerical value from previous repeat count. File #:       "
                 "10\n")},
      {"end of file", "1\n", "rr", 1, userError(boxed("* End of file when reading file       10"))},
      {"end of file in a repeat-free comment", "1 / c\n/ more\n", "rr", 1,
       userError(boxed("* End of file when reading file       10"))},
      {"empty file", "", "r", 1,
       userError(kStars + "  1\n */ End of data file when reading first row of file       10\n")},
      {"line too long", std::string(20, '7') + "\n", "r", 1,
       userError(kStars +
                 "  1\n */ Input information from file       10\n"
                 " *| is of length       21\n"
                 " *\\ Defined max record length is less, =       20\n" +
                 kStars + "  1\n")},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.what);
    // The short record length serves the row about a line that is too long. It applies to the
    // other rows too, so their lines must stay within 19 characters or they would end with that
    // message instead of their own.
    Reading rd(c.content, 20);
    rd.files.settings = c.settings;
    // Values read before the end are not compared; only the status and the screen matter here.
    EXPECT_EQ(endStatus([&] { rd.run(c.ops); }), c.status);
    EXPECT_EQ(rd.screen.str(), c.screen);
  }
}

TEST(DataReader, ALineOneShorterThanTheRecordLengthFits) {
  // Nineteen digits count as length 20, which equals the limit and is accepted. One digit more
  // gives the 21 reported in the table above.
  Reading rd(std::string(19, '7') + "\n", 20);
  EXPECT_EQ(rd.run("r"), Results{"7.7777777777777777e+18"});
}

// The script file itself on file 4, as the run sets it up once "defines" has run.
class ScriptData {
 public:
  explicit ScriptData(const std::string& content) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = (fs::temp_directory_path() /
             (std::string("tulm_sd_") + info->name() + "_" + std::to_string(::getpid())))
                .string();
    std::ofstream(path_, std::ios::binary) << content;
    console.attachLog(&log);
    // The script is opened directly through the stream files and not through openinput; the file
    // table learns of the unit only by myopen below.
    streams.openforstream(kScriptUnit, path_, "old");
    files.initfils();
    files.myopen(console, kScriptUnit, 150);
    screen.str("");
    // The log is emptied along with the screen, because the echo tests compare the complete log.
    log.str("");
  }
  ~ScriptData() { fs::remove(path_); }

  std::ostringstream screen, log;
  std::istringstream keyboard;
  support::Console console{screen, keyboard};
  StreamFiles streams{console};
  FileTable files;

 private:
  std::string path_;
};

TEST(DataReader, ScriptDataIsEchoedToTheLog) {
  ScriptData sd("1 2   \n'three'\n");
  DataReader reader(sd.console, sd.streams, sd.files);
  sd.files.checkfil(sd.console, kScriptUnit, 1);
  double x = 0;
  int32_t status = -1;
  std::string t;
  reader.myreadr(kScriptUnit, x, status);
  reader.myreadr(kScriptUnit, x, status);
  EXPECT_EQ(x, 2.0);
  reader.myreads(kScriptUnit, t, status, 75);
  EXPECT_EQ(support::rtrim(t), "three");
  // The echo belongs to the line and not to the item: two reads from the first line leave one
  // entry. The blanks at the end of that line are not echoed.
  EXPECT_EQ(sd.log.str(), " Echo from .ini:  1 2\n Echo from .ini:  'three'\n");
  EXPECT_EQ(sd.screen.str(), "");
  // Three characters of "1 2" plus seven of 'three' with its quotes make 10. The prefix and the
  // trimmed blanks are not counted.
  EXPECT_EQ(sd.files.echochars, 10);
}

TEST(DataReader, EchoStopsAfter3000Characters) {
  std::string content;
  const std::string line(100, '5');
  // Lines of exactly 100 characters make the limit fall on a line end: 30 of them give 3000 and
  // are echoed, and the 31st would exceed it.
  for (int i = 0; i < 32; ++i) content += line + "\n";
  ScriptData sd(content);
  DataReader reader(sd.console, sd.streams, sd.files);
  double x = 0;
  int32_t status = -1;
  // Each line is one number of 100 digits, so every read fetches a new line. The values do not
  // matter here.
  for (int i = 0; i < 32; ++i) reader.myreadr(kScriptUnit, x, status);
  std::string expected;
  for (int i = 0; i < 30; ++i) expected += " Echo from .ini:  " + line + "\n";
  expected += " Echo limit exceeded, no more echoing from .ini file\n";
  EXPECT_EQ(sd.log.str(), expected);
}

TEST(DataReader, OtherFilesAreNotEchoed) {
  Reading rd("1\n");
  // The constructor clears only the screen, so anything the setup logged is removed here before
  // the log is compared.
  rd.log.str("");
  EXPECT_EQ(rd.run("r"), Results{"1"});
  EXPECT_EQ(rd.log.str(), "");
}

TEST(DataReader, KeyboardLinesAndEndOfInput) {
  std::ostringstream screen, log;
  std::istringstream keyboard("4 5\r\n6\n");
  support::Console console(screen, keyboard);
  console.attachLog(&log);
  StreamFiles streams(console);
  FileTable files;
  files.initfils();
  // The keyboard unit needs no openinput: its lines come from the input stream given to the
  // console.
  files.myopen(console, kKeyboardUnit, 80);
  DataReader reader(console, streams, files);
  double x = 0;
  int32_t status = -1;
  std::vector<double> got;
  for (int i = 0; i < 3; ++i) {
    reader.myreadr(kKeyboardUnit, x, status);
    got.push_back(x);
  }
  // The 5 is followed by CR LF, so this also shows that the CR does not become part of the number.
  EXPECT_EQ(got, (std::vector<double>{4, 5, 6}));
  // Lines were read before the input ran out, which selects the end-of-file message. With no line
  // read at all, the message about the first row appears instead, as the next test shows.
  EXPECT_EQ(endStatus([&] { reader.myreadr(kKeyboardUnit, x, status); }), 1);
  EXPECT_EQ(screen.str(), userError(boxed("* End of file when reading file        5")));
}

TEST(DataReader, KeyboardAtEndOfInputBeforeAnyLine) {
  std::ostringstream screen;
  std::istringstream keyboard("");
  support::Console console(screen, keyboard);
  StreamFiles streams(console);
  FileTable files;
  files.initfils();
  files.myopen(console, kKeyboardUnit, 80);
  DataReader reader(console, streams, files);
  double x = 0;
  int32_t status = -1;
  EXPECT_EQ(endStatus([&] { reader.myreadr(kKeyboardUnit, x, status); }), 1);
  EXPECT_EQ(
      screen.str(),
      userError(kStars + "  1\n */ End of data file when reading first row of file        5\n"));
}

TEST(DataReader, KeyboardLineLongerThanTheRecordLength) {
  std::ostringstream screen;
  // Eighty digits count as length 81, one above the limit: the keyboard follows the same counting
  // as a data file.
  std::istringstream keyboard(std::string(80, '1') + "\n");
  support::Console console(screen, keyboard);
  StreamFiles streams(console);
  FileTable files;
  files.initfils();
  files.myopen(console, kKeyboardUnit, 80);
  DataReader reader(console, streams, files);
  double x = 0;
  int32_t status = -1;
  EXPECT_EQ(endStatus([&] { reader.myreadr(kKeyboardUnit, x, status); }), 1);
  EXPECT_EQ(screen.str(), userError(kStars +
                                    "  1\n */ Input information from file        5\n"
                                    " *| is of length       81\n"
                                    " *\\ Defined max record length is less, =       "
                                    "80\n" +
                                    kStars + "  1\n"));
}

TEST(DataReader, NextcharAndXwhiteWorkOnThePosition) {
  Reading rd("  ab, ,c\n");
  DataReader reader(rd.console, rd.streams, rd.files);
  EXPECT_EQ(reader.xwhite(Reading::kUnit), 'a');
  // Positions start at 1, so the a after two blanks stands at 3.
  EXPECT_EQ(rd.files.myfile[Reading::kUnit].position, 3);
  int32_t p = 0;
  char c = ' ';
  // Steps to the next position first and then reports it with its character, so the a found by
  // xwhite is not returned a second time.
  reader.nextchar(Reading::kUnit, p, c);
  EXPECT_EQ(p, 4);
  EXPECT_EQ(c, 'b');
  reader.nextchar(Reading::kUnit, p, c);
  EXPECT_EQ(c, ',');
  // The first comma is passed over; the second one is an item of its own (an empty value).
  EXPECT_EQ(reader.xwhite(Reading::kUnit), ',');
  // In "  ab, ,c" the commas stand at 5 and 7. The first only closes the item ab; the blank at 6
  // is skipped as well.
  EXPECT_EQ(rd.files.myfile[Reading::kUnit].position, 7);
  int32_t digits = -1;
  char term = ' ';
  double v = 1;
  reader.inint(Reading::kUnit, digits, term, v);
  // No digits and a comma as terminator is how an empty value looks at this level.
  EXPECT_EQ(digits, 0);
  EXPECT_EQ(term, ',');
  // The line has eight characters; the record length is one more.
  EXPECT_EQ(rd.files.myfile[Reading::kUnit].reclength, 9);
}

// The value a number has by the reader's rule: the digits accumulated one by one in double
// precision (an integer digit as 10 x + d, a fraction digit as x + d f after f = 0.1 f), then
// multiplied by 10 to the power of the exponent, then the sign.
double digitbydigit(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  // The index moves on only if a sign is present, and the comparison then decides whether it was a
  // minus.
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  double x = 0.0;
  double f = 1.0;
  bool period = false;
  for (; i < text.size() && (text[i] == '.' || (text[i] >= '0' && text[i] <= '9')); ++i) {
    if (text[i] == '.') {
      period = true;
      continue;
    }
    const double d = text[i] - '0';
    if (!period) {
      x = 10.0 * x + d;
    } else {
      // The factor is itself rounded at each step, and the errors pile up on purpose: for 0.3 it
      // is 0.1, and 3 times 0.1 gives 0.30000000000000004. A library conversion would return the
      // nearest double and not match the reader.
      f = f * 0.1;
      x = x + d * f;
    }
  }
  // Whatever character stopped the loop is taken as the exponent letter, so e, E, d and D all
  // work. What follows it must be an integer, with or without a sign, as in "7.d2", which gives 7
  // times 100.
  if (i < text.size()) x = x * std::pow(10.0, std::stoi(text.substr(i + 1)));
  // Negating at the end keeps the sign of zero, so "-0.0" gives -0 and not 0.
  return negative ? -x : x;
}

std::string shown(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// Numbers whose value depends on every step of the accumulation: many digits (beyond what a
// double holds, beyond 2^53 in the integer part), exponents of every form up to the limit,
// results in the subnormal range, halfway cases between neighbouring doubles, and numbers
// placed so that they straddle the reader's chunks of the file.
// A read of many numbers through plainlines and plainvalues (as the block read takes them)
// against the same reads through myreadr: the same values and empty values, and the reader left
// in the same state, after which both read on alike. Ops: a digit d reads d numbers at once, 'r'
// one number, 's' one text.
struct PlainCase {
  const char* what;
  std::string content;
  std::string ops;
  ReaderSettings settings = {};
};

std::string rendered(double x, bool empty) {
  if (empty) return "-";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// The reads of ops, the numbers of a digit op taken at once when batched; an end of the run is
// rendered as its status and the screen.
Results plainreads(Reading& rd, const std::string& ops, bool batched) {
  // Filled from inside the guarded reads, so results of earlier ops survive when the run ends. A
  // digit op adds its values only once all of them are read; an end in its middle drops them, in
  // both modes alike.
  Results out;
  DataReader reader(rd.console, rd.streams, rd.files);
  PlainLines lines;
  const int status = endStatus([&] {
    for (char op : ops) {
      if (op == 's') {
        std::string text(75, '#');
        int32_t st = -1;
        reader.myreads(Reading::kUnit, text, st, 75);
        out.push_back(st == 1 ? "-" : "[" + std::string(support::rtrim(text)) + "]");
        continue;
      }
      const int32_t n = op == 'r' ? 1 : op - '0';
      std::vector<double> x(static_cast<std::size_t>(n), 12345.0);
      std::vector<bool> empty(static_cast<std::size_t>(n), false);
      int32_t k = 0;
      while (k < n) {
        // Asks for at most the numbers still missing. A result of 0 means that nothing can be
        // taken as plain lines at this point, so one number goes through myreadr and the block
        // read is tried again. Without batching it is 0 throughout, which makes the loop a series
        // of single reads.
        const int64_t taken = batched ? reader.plainlines(Reading::kUnit, n - k, lines) : 0;
        if (taken == 0) {
          int32_t st = -1;
          reader.myreadr(Reading::kUnit, x[static_cast<std::size_t>(k)], st);
          empty[static_cast<std::size_t>(k)] = st == 1;
          ++k;
          continue;
        }
        // Each line gets the same base pointer, so placing a line's numbers behind those of the
        // lines before it is up to plainvalues and the contents of lines.
        for (int64_t l = 0; l < static_cast<int64_t>(lines.count.size()); ++l)
          DataReader::plainvalues(lines, l, x.data() + k);
        // An empty value can only be the last of the values taken. Its slot keeps the 12345, which
        // the check below relies on.
        if (lines.empty) empty[static_cast<std::size_t>(k + taken - 1)] = true;
        k += static_cast<int32_t>(taken);
      }
      for (std::size_t j = 0; j < x.size(); ++j) {
        if (empty[j]) {
          EXPECT_EQ(x[j], 12345.0) << "an empty value leaves the target alone";
        }
        out.push_back(rendered(x[j], empty[j]));
      }
    }
  });
  // Adding the screen text makes the comparison cover the error messages too, not just the fact
  // that both modes ended.
  if (status >= 0) out.push_back("ended " + std::to_string(status) + ": " + rd.screen.str());
  return out;
}

TEST(DataReader, PlainLinesReadAsTheReadsOfEachNumber) {
  const std::vector<PlainCase> cases = {
      {"plain lines", "1 2.5 -3\n  4.25 +5\n\n6 7 8 9\n-.5 7. 0.1000000000000000055511\n", "9r4rr"},
      {"a read ending inside a line, then texts and numbers", "1 2 3 4 5\n6 7\n", "3s2r"},
      // Numbers whose digit-by-digit value differs from the nearest one, and their signs.
      {"hard numbers",
       "0.1 0.3 2.675\n0.123456789012345678901234567890 3.14159265358979323846264338327950288\n"
       "9007199254740993 18014398509481985 123456789012345678901234567890\n"
       "99999999999999999999999999999999999999.99999999999999999999\n"
       "1.0000000000000002220446049250313080847263336181640625\n"
       "1.00000000000000011102230246251565404236316680908203125\n"
       "-0.0 +0.000000000000000000000000000000000000000000000000001\n"
       "0000000000000000000001.2500000000000000000000\n",
       "77"},
      {"an exponent line between plain lines", "1 2\n3E2 4\n5 6\n", "6"},
      {"a comment", "1 2 / note\n3 4\n5\n", "5"},
      {"a leading comma", "1 2\n,3\n4 5\n", "6"},
      {"a lone comma line", "1 2\n,\n4\n", "4"},
      {"commas", "1,2\n3 4\n", "4"},
      {"NaN", "1 NaN 2\n3\n", "4"},
      {"a repeat count", "1 2\n3*7 8\n9\n", "7"},
      {"a tab", "1\t2\n3 4\n", "4"},
      {"a tab as a comma", "1\t2\n3\t\t4\n", "5", tabIsComma()},
      {"CR LF line ends", "1 2\r\n3 4\r\n5\r\n", "5"},
      {"CR line ends", "1 2\r3 4\r5", "5"},
      {"LF CR line ends", "1 2\n\r3 4\n\r", "4"},
      {"blank lines only after the numbers", "1 2\n\n\n\n", "2s"},
      {"a read beyond the end", "1 2\n3\n", "5"},
      {"two periods", "1 2\n3.4.5 6\n", "4"},
      {"a misplaced sign", "1 2\n3-4 6\n", "4"},
      {"a lone period", "1 2\n. 6\n", "4", periodOnly(2.5)},
      {"stopping at the line end", "1 2\n3 4\n", "4",
       [] {
         ReaderSettings s;
         // The data hold "1 2" and "3 4", but the reads may not leave the first line, so the third
         // and fourth values are empty. The block read must not run ahead into the second line.
         s.tonewline = -1;
         return s;
       }()},
      {"a line of 140 characters", std::string(70, '7') + " " + std::string(69, '8') + "\n2\n",
       "3"},
  };
  for (const PlainCase& c : cases) {
    SCOPED_TRACE(c.what);
    Reading plain(c.content);
    Reading batch(c.content);
    plain.files.settings = c.settings;
    batch.files.settings = c.settings;
    // Single reads provide the reference, with no separate list of expected values. A rule that is
    // wrong in both ways of reading would pass here and has to be caught by the tables above.
    const Results want = plainreads(plain, c.ops, false);
    EXPECT_EQ(plainreads(batch, c.ops, true), want);
    const ReaderRecord& a = batch.files.myfile[Reading::kUnit];
    const ReaderRecord& b = plain.files.myfile[Reading::kUnit];
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.repeat, b.repeat);
    EXPECT_EQ(a.kind, b.kind);
    // Comparing the bits distinguishes -0.0 from 0.0, which an ordinary comparison treats as
    // equal.
    EXPECT_EQ(std::bit_cast<uint64_t>(a.lastnumber), std::bit_cast<uint64_t>(b.lastnumber));
    EXPECT_EQ(a.lasttext, b.lasttext);
    EXPECT_EQ(a.reclength, b.reclength);
    ASSERT_EQ(a.buffer.size(), b.buffer.size());
    // Goes four places beyond the record length, so what stands in the buffer just behind the line
    // must agree as well.
    for (int64_t p = 1; p <= a.reclength + 4; ++p) ASSERT_EQ(a.buffer[p], b.buffer[p]) << p;
    EXPECT_EQ(batch.files.settings.tonewline, plain.files.settings.tonewline);
    EXPECT_EQ(batch.log.str(), plain.log.str());
    // And on to the end of the file alike.
    EXPECT_EQ(plainreads(batch, "rrrrrrrr", true), plainreads(plain, "rrrrrrrr", false));
  }
}

TEST(DataReader, HardNumbersReadDigitByDigit) {
  const std::vector<std::string> numbers = {
      "0.1",
      "0.3",
      "2.675",
      "0.123456789012345678901234567890",
      "3.14159265358979323846264338327950288",
      "9007199254740992",
      "9007199254740993",
      "18014398509481985",
      "123456789012345678901234567890",
      "99999999999999999999999999999999999999.99999999999999999999",
      "1.0000000000000002220446049250313080847263336181640625",
      "1.00000000000000011102230246251565404236316680908203125",
      "0.5",
      "2.5",
      "-0.0",
      "+0.000000000000000000000000000000000000000000000000001",
      "1e100",
      "1E-100",
      "1.7976931348623157e100",
      "-4.9406564584124654D-100",
      "123.456e-5",
      "7.d2",
      ".5E+1",
      "0000000000000000000001.2500000000000000000000",
      "0." + std::string(214, '0') + "1e-100",
      "0." + std::string(215, '0') + "24703282292062327e-100",
      "1." + std::string(300, '9'),
      std::string(300, '9') + "e-100",
  };
  std::string content;
  // Three numbers go on each line. The 28th and last is followed by a blank and no line end, so
  // the content also ends in an unfinished line.
  for (std::size_t k = 0; k < numbers.size(); ++k)
    content += numbers[k] + (k % 3 == 2 ? "\n" : " ");
  // Once more after padding that moves the numbers across the boundary of the file's first
  // chunk of 65536 bytes.
  std::string padded;
  // Each line takes 92 bytes, so 700 of them make 64400, and the 1000 blanks below bring it to
  // 65400. The boundary at 65536 then falls 136 bytes into the numbers.
  for (int line = 0; line < 700; ++line) padded += std::string(90, ' ') + "1\n";
  padded += std::string(1000, ' ') + content;
  std::vector<std::string> expected;
  for (const std::string& n : numbers) expected.push_back(shown(digitbydigit(n)));
  for (const std::string& data : {content, padded}) {
    // The limit has to hold the 1000 blanks together with the first numbers, and also the line
    // that contains a number of 302 characters.
    Reading rd(data, 2000);
    Results got;
    const std::string ops(data == padded ? 700 + numbers.size() : numbers.size(), 'r');
    EXPECT_EQ(endStatus([&] { got = rd.run(ops); }), -1) << rd.screen.str();
    // Removes the 700 ones of the padding, after which the same expected list fits both contents.
    if (data == padded) got.erase(got.begin(), got.begin() + 700);
    EXPECT_EQ(got, expected);
  }
  // A few of them as numbers, to see that the rule above is the one meant.
  EXPECT_EQ(digitbydigit("0.3"), 0.30000000000000004);
  // This is 2^53 + 1, which a double cannot hold: 9007199254740990 + 3 lies halfway between two
  // doubles and goes to the even one, ending in 2.
  EXPECT_EQ(digitbydigit("9007199254740993"), 9007199254740992.0);
  EXPECT_EQ(digitbydigit("2.5"), 2.5);
  EXPECT_GT(digitbydigit("0." + std::string(214, '0') + "1e-100"), 0.0);
  // The value is about 1e-315, above zero but below the smallest normal double. The pair of checks
  // confirms that the list really reaches the subnormal range.
  EXPECT_LT(digitbydigit("0." + std::string(214, '0') + "1e-100"), 2.2250738585072014e-308);
}

TEST(DataReader, IninitReportsDigitsPeriodsAndNaN) {
  Reading rd("-12.50x NaN, 42\n");
  DataReader reader(rd.console, rd.streams, rd.files);
  ASSERT_EQ(reader.xwhite(Reading::kUnit), '-');
  int32_t digits = 0;
  char term = ' ';
  double v = 0;
  reader.inint(Reading::kUnit, digits, term, v);
  // The count covers the digits 1, 2, 5 and 0, including the final zero; it is negative because a
  // period was seen, not because of the minus sign.
  EXPECT_EQ(digits, -4);
  EXPECT_EQ(term, 'x');
  EXPECT_EQ(v, -12.5);
  EXPECT_EQ(rd.files.myfile[Reading::kUnit].position, 7);
  // Placed by hand on the N of NaN, since the x at 7 would otherwise be the next item.
  rd.files.myfile[Reading::kUnit].position = 9;
  reader.inint(Reading::kUnit, digits, term, v);
  // NaN is reported by this special count instead of a number of digits, and the position ends on
  // the comma right behind it.
  EXPECT_EQ(digits, -999);
  EXPECT_EQ(term, ',');
  EXPECT_EQ(rd.files.myfile[Reading::kUnit].position, 12);
  ASSERT_EQ(reader.xwhite(Reading::kUnit), '4');
  reader.inint(Reading::kUnit, digits, term, v);
  EXPECT_EQ(digits, 2);
  EXPECT_EQ(v, 42.0);
  // The line ends directly after 42, so the end of a line appears to the caller as a blank.
  EXPECT_EQ(term, ' ');
}

}  // namespace
}  // namespace tulm::io
