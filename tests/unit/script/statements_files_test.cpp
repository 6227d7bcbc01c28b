// The file statements run inside a whole script machinery, in a scratch folder of their own:
// array blocks and elements read in the free format and written with formats, the text blocks,
// non-advancing writes, the data lines after the script's last section, and the failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "machine.h"
#include "scratch_folder.h"

namespace tulm::script {
namespace {

using testing::Machine;

// A scratch folder that is the current directory while the test runs.
struct Folder : testsupport::ScratchFolder {
  Folder() : ScratchFolder("tulm-files") {}
};

// Runs the definitions and the equations section as the section runner does, with the script
// file readable from the equations on; data lines may follow the script's last section.
int runscript(Machine& m, const std::string& defines, const std::string& equations,
              const std::string& trailing = "") {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script unit opens it by the same name.
  std::ofstream("script.ini", std::ios::binary) << defines << "\nend!;\n"
                                                << equations << "\nend!;\nend!;\nend!;\n"
                                                << trailing;
  m.streams.openforstream(kScriptUnit, "script.ini", "old");
  const int status = m.guarded([&] {
    scriptrun1(m.env);
    // This comes after the definitions and before the equations, so that a "read 4" in the
    // equations section finds the script file open as a data file.
    m.files.myopen(m.console, io::kScriptUnit, kScriptLineLength);
    m.runequations();
  });
  // Reached after a failed run as well, since guarded() hands back a status. The tests read the
  // written files right afterwards, so the output must be complete by then.
  m.files.closeoutputfiles();
  m.streams.close(kScriptUnit);
  return status;
}

TEST(FileStatements, NumericBlocksReadAndWritten) {
  Folder dir;
  dir.put("data.txt", "1 2 3 / row one\n4,,6 7 8\n9 10 11 12\n");
  Machine m;
  const int status =
      runscript(m, "defarr scriptdata, XX[3,3];\ndefarr scriptdata, YY[4];",
                "XX[0,0] = -1; YY[0] = -5;\n"
                "openfile 10, 'data.txt', R, 'old', 80;\n"
                "read 10, ' ', XX[1,0], XX[2,0];\n"
                "tonewline = -1; read 10, ' ', XX[3,0]; tt = tonewline; tonewline = 0;\n"
                "read 10, ' ', YY[0];\n"
                "advance = 1; openfile 11, 'out.txt', W, 'unknown', 80;\n"
                "write 11, '(3F6.1)', XX[0,0];\n"
                "write 11, '(4I4)', YY[0];\n"
                "write 11, '(I4)', XX[0,2];\n"
                "YY[0] = {0.5, -0.5, 1.5, -2.5}; write 11, '(4I3)', YY[0];\n"
                "write 11, '(2F5.1)', XX[2,3], YY[4];\n"
                "closefile 11;");
  // A block begins a new record when its format is used up: '(4I4)' puts four values on a line,
  // while '(I4)' spreads column 2 over three lines. Integer formats round halves away from zero,
  // so 0.5, -0.5, 1.5 and -2.5 come out as 1, -1, 2 and -3.
  ASSERT_EQ(status, -1) << m.error(status);
  // The read changes tonewline itself, which is why the script copies it to tt before setting it
  // to 0.
  EXPECT_EQ(m.var("tt"), -2);
  // Rows in storage order; the empty value and the values after the line's end keep -1.
  EXPECT_EQ(dir.get("out.txt"),
            "   1.0   2.0   3.0\n"
            "   4.0  -1.0   6.0\n"
            "   7.0   8.0  -1.0\n"
            "   9  10  11  12\n"
            "   2\n"
            "  -1\n"
            "   8\n"
            "  1 -1  2 -3\n"
            "  6.0\n"
            " -2.5\n");
}

// One line fills rows 1 and 2: the quotes keep the blank in 'be ta', and 2*gamma counts as two
// values. In the second line the comma in front of "last" makes the value for TT[3,1] empty.
TEST(FileStatements, TextBlocksAndElements) {
  Folder dir;
  dir.put("data.txt", "alpha 'be ta' 2*gamma\n,last\n");
  Machine m;
  const int status = runscript(m, "defarr scripttext, TT[3,2];",
                               "TT[0,0] = 'old';\n"
                               "openfile 10, 'data.txt', R, 'old', 80;\n"
                               "read 10, ' ', TT[1,0], TT[2,0];\n"
                               "read 10, ' ', TT[3,1], TT[3,2];\n"
                               "openfile 11, 'out.txt', W, 'unknown', 80; advance = 1;\n"
                               "write 11, '(A,\"|\")', TT[0,0];\n"
                               "write 11, '(6(A,\"|\"))', TT[0,0];\n"
                               "write 11, '(A)', TT[3,2];\n"
                               "closefile 11;");
  // The longest text has five characters, so "old" and "last" are padded in the block writes,
  // while the single element TT[3,2] is written at its own length.
  ASSERT_EQ(status, -1) << m.error(status);
  // Each text of a block is padded to the longest one; an empty value keeps the old text.
  EXPECT_EQ(dir.get("out.txt"),
            "alpha|\n"
            "be ta|\n"
            "gamma|\n"
            "gamma|\n"
            "old  |\n"
            "last |\n"
            "alpha|be ta|gamma|gamma|old  |last |\n"
            "last\n");
}

// The first two writes leave the record open, so 1, 2, 3 and " end" share a line. With advance = 1
// the next value 1.0 still lands on that open line and ends it, and 2.0 gets a line of its own.
// The text "open" is left without a line end, which closing the file supplies. The earlier content
// stays because an existing file is appended to.
TEST(FileStatements, NonAdvancingWritesShareOneRecordAndAppend) {
  Folder dir;
  dir.put("out.txt", "earlier\n");
  Machine m;
  const int status = runscript(
      m, "",
      "openfile 11, 'out.txt', W, 'unknown', 80;\n"
      "write 11, '(F5.1)', 1, 2, 3;\n"
      "write 11, '(A)', ' end';\n"
      "advance = 1; write 11, '(F5.1)', 1, 2;\n"
      "advance = 0; write 11, '(A)', 'open';\n"
      "closefile 11;\n"
      "openfile 12, 'gone.txt', W, 'unknown', 80; write 12, '(A)', 'x'; closefile 12, delete;");
  ASSERT_EQ(status, -1) << m.error(status);
  EXPECT_EQ(dir.get("out.txt"), "earlier\n  1.0  2.0  3.0 end  1.0\n  2.0\nopen\n");
  EXPECT_FALSE(dir.has("gone.txt"));
}

// The block DD needs three values and takes 3.5 from the second data line; ##a then goes on in
// that line and gets the quoted text without its quotes.
TEST(FileStatements, DataLinesAfterTheLastSection) {
  Folder dir;
  Machine m;
  const int status = runscript(m, "defarr scriptdata, DD[3];",
                               "read 4, ' ', DD[0], ##a; aa = DD[3];", "1.5 2.5\n3.5 'four'\n");
  ASSERT_EQ(status, -1) << m.error(status);
  EXPECT_EQ(m.var("aa"), 3.5);
  EXPECT_EQ(m.text('a'), "four");
  const std::string log = m.log.str();
  EXPECT_NE(log.find(" Echo from .ini:  1.5 2.5\n Echo from .ini:  3.5 'four'\n"),
            std::string::npos)
      << log;
}

TEST(FileStatements, TextArrayIndicesAreEvaluatedOnce) {
  // Each statement is run once with a random index and once with the same index drawn before;
  // both runs must write the same file and leave the random stream at the same point.
  struct Case {
    std::string random;
    std::string drawn;
  };
  // Values from 0.5 to 3.49 round to 1, 2 or 3, so the index stays inside the 3 by 3 array.
  const std::string r = "Urandom{0.5, 3.49, 1}";
  const Case cases[] = {
      {"write 11, '(A)', TT[" + r + ", 1];", "write 11, '(A)', TT[xx, 1];"},
      {"write 11, '(3A)', TT[0, " + r + "];", "write 11, '(3A)', TT[0, xx];"},
      {"read 10, ' ', TT[" + r + ", 2];", "read 10, ' ', TT[xx, 2];"},
      {"read 10, ' ', TT[0, " + r + "];", "read 10, ' ', TT[0, xx];"},
  };
  const std::string setup =
      "TT[1,1] = 'a'; TT[2,1] = 'b'; TT[3,1] = 'c'; TT[1,2] = 'd'; TT[2,2] = 'e'; TT[3,2] = 'f';\n"
      "TT[1,3] = 'g'; TT[2,3] = 'h'; TT[3,3] = 'i';\n"
      "openfile 10, 'data.txt', R, 'old', 80; openfile 11, 'out.txt', W, 'unknown', 80;\n"
      "advance = 1;\n";
  // Writing the full array shows where a read stored its texts. The extra draw into ya shows how
  // far the random stream has moved: an index evaluated twice would use up another number and
  // change ya.
  const std::string after = "\nwrite 11, '(9A)', TT[0,0]; ya = Urandom{0, 1, 1}; closefile 11;";
  for (const Case& c : cases) {
    std::string out[2];
    double ya[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      // A new folder and machine for each run make both start from the same files and the same
      // random state.
      Folder dir;
      dir.put("data.txt", "x y z\n");
      Machine m;
      const std::string statement = k == 0 ? c.random : "xx = Urandom{0.5, 3.49, 1}; " + c.drawn;
      const int status = runscript(m, "defarr scripttext, TT[3,3];", setup + statement + after);
      ASSERT_EQ(status, -1) << m.error(status) << statement;
      out[k] = dir.get("out.txt");
      ya[k] = m.var("ya");
    }
    EXPECT_EQ(out[0], out[1]) << c.random;
    EXPECT_EQ(ya[0], ya[1]) << c.random;
  }
}

// A blank name stands for the last name used on that unit. The input file starts over, so ac gets
// 1 and not 3, whereas the output file is appended to and keeps its earlier lines.
TEST(FileStatements, ABlankNameReopensTheFileOpenedBeforeOnThatNumber) {
  Folder dir;
  dir.put("data.txt", "1 2\n3\n");
  dir.put("out.txt", "old\n");
  Machine m;
  const int status =
      runscript(m, "",
                "openfile 10, 'data.txt', R, 'old', 80; read 10, ' ', aa, ab; closefile 10;\n"
                "openfile 10, ' ', R, 'old', 80; read 10, ' ', ac;\n"
                "openfile 11, 'out.txt', W, 'unknown', 80; advance = 1; write 11, '(F4.1)', aa;\n"
                "closefile 11; openfile 11, ' ', W, 'unknown', 80; write 11, '(F4.1)', ac;");
  ASSERT_EQ(status, -1) << m.error(status);
  EXPECT_EQ(m.var("ab"), 2);
  EXPECT_EQ(m.var("ac"), 1);  // the reopened file is read from its first line again
  m.files.closeoutputfiles();
  EXPECT_EQ(dir.get("out.txt"), "old\n 1.0\n 1.0\n");
  // Each open names the file it opened.
  const std::string shown = m.screen.str();
  // The second opening must print data.txt although the script gave a blank, so the name has to
  // appear twice.
  std::size_t count = 0;
  for (std::size_t p = shown.find(" with name data.txt\n"); p != std::string::npos;
       p = shown.find(" with name data.txt\n", p + 1))
    ++count;
  EXPECT_EQ(count, 2u) << shown;
}

// The data line after the last section would satisfy the read; it fails because unit 4 was closed
// first.
TEST(FileStatements, ScriptFileClosed) {
  Folder dir;
  Machine m;
  const int status = runscript(m, "", "closefile 4; read 4, ' ', aa;", "1\n");
  EXPECT_EQ(m.error(status),
            "*/ File # 4 (.ini file) cannot be read any more because\n"
            "*\\ it has been closed by command \"closefile\".\n");
}

TEST(FileStatements, WriteFailures) {
  struct Case {
    std::string statement;
    std::string lines;
  };
  // The wording depends on the value and on the format: a format containing I3 is reported as
  // integer and its value as it was before rounding, '(A)' with a number as real, and a write
  // without values has no value line. In the block case twelve values of width 5 need 60
  // characters, but the file allows 40.
  const Case cases[] = {
      {"write 11, '(F8.2)', 'abc';",
       "*/ Error when trying to write text to file #       11\n"
       "*| using the format   (F8.2)\n"
       "*| Text to be written is: abc\n"
       "*\\ File name: out.txt\n"},
      {"write 11, '(A)', 2.5;",
       "*/ Error when trying to write to file #       11\n"
       "*| using the (real?) format   (A)\n"
       "*| The data value to be written is :        2.50000\n"
       "*\\ File name: out.txt\n"},
      {"write 11, '(A,I3)', 2.5;",
       "*/ Error when trying to write to file #       11\n"
       "*| using the (integer?) format   (A,I3)\n"
       "*| Before rounding, the data value to be written was:        2.50000\n"
       "*\\ File name: out.txt\n"},
      {"write 11, '(I3,Q)';",
       "*/ Error when trying to write to file #       11\n"
       "*| using the (integer?) format   (I3,Q)\n"
       "*\\ File name: out.txt\n"},
      {"write 11, '(20F5.1)', XX[0];",
       "*/ Error when trying to write array block to file #       11\n"
       "*| It might be a format error,\n"
       "*| or exceeding max_rec_length when writing to one line,\n"
       "*| or writing so much that the disk becomes full?\n"
       "*\\ using the (real?) format   (20F5.1)\n"},
      {"##f = ' *'; write 11, ##f, 2.5;",
       "*/ Error when trying to write to file #       11\n"
       "*| using the (real?) format    *\n"
       "*| The data value to be written is :        2.50000\n"
       "*\\ File name: out.txt\n"},
      {"write 11, '(I5)', TT[0];",
       "*/ Error when trying to write to file #       11\n"
       "*| using the format   (I5)\n"
       "*\\ an array block containing text.\n"},
  };
  for (const Case& c : cases) {
    Folder dir;
    Machine m;
    const int status = runscript(m, "defarr scriptdata, XX[12];\ndefarr scripttext, TT[2];",
                                 "XX[0] = 1; TT[0] = 'x';\n"
                                 "openfile 11, 'out.txt', W, 'unknown', 40;\n" +
                                     c.statement);
    EXPECT_EQ(m.error(status), c.lines) << c.statement;
  }
}

// A blank in front of the star makes it an ordinary, invalid format. The keyboard holds enough
// data for each of these reads, so the failure comes from the format.
TEST(FileStatements, OnlyTheExactStarIsListDirected) {
  struct Case {
    std::string statement;
    std::string lines;
  };
  const Case cases[] = {
      {"read 5, ##f, aa;",
       "*/ Read error\n"
       "*| when trying to read from file #        5\n"
       "*| using the format    *\n"
       "*\\ File name: Keyboard_file\n"},
      {"read 5, ##f, ##a;",
       "*/ Read error\n"
       "*| when trying to read from file #        5\n"
       "*| using the format    *\n"
       "*\\ File name: Keyboard_file\n"},
      {"read 5, ##f, XX[0];", "* Error when trying to read array block from file #        5\n"},
  };
  for (const Case& c : cases) {
    Folder dir;
    Machine m;
    m.keyboard.str("1 2 3\n");
    const int status = runscript(m, "defarr scriptdata, XX[3];", "##f = ' *'; " + c.statement);
    EXPECT_EQ(m.error(status), c.lines) << c.statement;
  }
  // The exact "*" reads in free form.
  Folder dir;
  Machine m;
  // The value 7 is skipped with the rest of its line, so ab gets the 2 of the next one.
  m.keyboard.str("1, 7\n2\n");
  const int status = runscript(m, "", "##f = '*'; read 5, ##f, aa, ab;");
  EXPECT_EQ(m.error(status), "no error");
  EXPECT_EQ(m.var("aa"), 1);
  EXPECT_EQ(m.var("ab"), 2);  // each list-directed read passes over the rest of its record
}

TEST(FileStatements, ReadFailuresOfTheStatement) {
  Folder dir;
  Machine m;
  m.keyboard.str("1 2 3\n");
  const int status = runscript(m, "defarr scriptdata, XX[3];", "read 5, '(2I4)', XX[0];");
  EXPECT_EQ(m.error(status),
            "*/ Integer format cannot be used for reading an array block.\n"
            "*\\ The format is: (2I4)\n");
}

}  // namespace
}  // namespace tulm::script
