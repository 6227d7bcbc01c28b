/*
 * Exercises the reading of script text line by line: blank and comment lines, the $ control lines
 * for listing, defining, skipping and including, and the two helpers that split and left-justify
 * text. Most tests load a script, drain it with texts(), and then compare the returned lines,
 * their positions, the end status or the log. Draining stops only when getnext ends the run, so
 * even a script read without fault finishes with the end-of-script error in the log. Tests that
 * loop over several scripts call clear() before each one.
 */
#include "script/source.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"

namespace tulm::script {
namespace {

class Source : public testing::ScriptFixture {
 protected:
  // The texts the tokenizer would see, line by line, up to the end of the script.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    // The loop has no exit of its own; it relies on the error raised by getnext, which ends()
    // turns into the status 1. Nothing is pushed for that last call, so the returned lines and
    // positions share their indices.
    endStatus = ends([&] {
      while (true) {
        getnext(env);
        out.emplace_back(support::rtrim(s.source.tokenbuf.substr(0, 150)));
        positions.push_back(sourceposition(state));
        // Blanking the buffer plays the part of a tokenizer that has consumed the whole line. All
        // 151 characters are overwritten, including the '#' that getnext leaves at index 150.
        s.source.tokenbuf.assign(151, ' ');
      }
    });
    return out;
  }
  bool logHas(const std::string& text) const { return log.str().find(text) != std::string::npos; }

  // Stays -1 until texts() has run.
  int endStatus = -1;
  std::vector<double> positions;
};

using Lines = std::vector<std::string>;

TEST_F(Source, BlankAndCommentLinesAreSkippedAndTheEndOfTheScriptIsAnError) {
  script("\n   % a comment\n\t  xx = 1; % trailing\n  \xA0yy\n");
  EXPECT_EQ(texts(), (Lines{"xx = 1; % trailing", "yy"}));
  EXPECT_EQ(endStatus, 1);
  EXPECT_TRUE(
      logHas(" */End-of-File encountered when reading script text. Make sure that\n"
             " *| the script contains five section!; commands,  and\n"
             " *\\ all $included sections end with $$ lines\n"));
}

TEST_F(Source, ACommentCharacterAfterTokensEndsTheLine) {
  script("xx % rest\nyy\n");
  getnext(env);
  s.source.tokenbuf.replace(0, 2, "  ");  // the tokenizer consumed xx
  getnext(env);
  EXPECT_EQ(s.source.tokenbuf.substr(0, 2), "yy");
  EXPECT_EQ(state.linenumber, 2);
  EXPECT_EQ(s.source.tokenbuf[150], '#');
  EXPECT_EQ(std::string(support::rtrim(s.source.tokenbuf1)), "yy");
}

TEST_F(Source, ListingLevelsControlTheEcho) {
  script("a\n\n% c\n$listing 0\nb\n\n% c\n  %c\n$listing -1\nd\n$listing 1\n\ne\n");
  texts();
  EXPECT_EQ(log.str().substr(0, log.str().find(" \n ERROR")),
            "    1 a\n"
            "    2 \n"
            "    3 % c\n"
            "    4 $listing 0\n"
            "    5 b\n"
            "    9 $listing -1\n"
            "   12 \n"
            "   13 e\n");
}

TEST_F(Source, BadListingLevel) {
  // Level 2 itself is valid; the second case fails on its semicolon.
  for (const char* line : {"$listing\n", "$listing 2;\n", "$listing x\n", "$listing 1.5\n"}) {
    clear();
    script(line);
    texts();
    EXPECT_EQ(endStatus, 1) << line;
    EXPECT_TRUE(logHas(" * Error in command \"$listing\". Bad or missing code? Semicolon present?"))
        << line;
  }
}

TEST_F(Source, LongestLineIs149Characters) {
  script(std::string(149, 'x') + "\n");
  EXPECT_EQ(texts(), (Lines{std::string(149, 'x')}));
  clear();
  script(std::string(150, 'x') + "\n");
  texts();
  EXPECT_TRUE(logHas(" *\\ Defined max record length is less, =      150"));
}

TEST_F(Source, DefinedNamesSelectSkippedRegions) {
  script(
      "$define A\n"
      "$skipifdef A\n"
      "skipped 1\n"
      "$define B\n"
      "$endskip\n"
      "kept 1\n"
      "$skipnotdef B\n"
      "skipped 2\n"
      "$endskip\n"
      "$skipnotdef A\n"
      "kept 2\n"
      "$endskip\n"
      "$skiplines\n"
      "skipped 3\n"
      "  $endskip\n"
      "kept 3\n");
  EXPECT_EQ(texts(), (Lines{"kept 1", "kept 2", "kept 3"}));
  EXPECT_EQ(positions, (std::vector<double>{6, 11, 16}));
  EXPECT_FALSE(logHas("skipped"));
  // Only A is counted: "$define B" stands inside a skipped region and is not carried out, which is
  // also why "$skipnotdef B" skips.
  EXPECT_EQ(s.source.semafcnt, 1);
}

TEST_F(Source, NamesAreThe30CharactersAfterTheWord) {
  // The extra blank and the "% note" belong to the name. "$skipifdef A" therefore finds no match
  // and "kept 1" survives, while the line repeating the exact text of the definition does match.
  script(
      "$define  A % note\n$skipifdef A\nkept 1\n$skipifdef  A % note\nskipped\n$endskip\nkept 2\n");
  EXPECT_EQ(texts(), (Lines{"kept 1", "kept 2"}));
}

TEST_F(Source, SkippingToTheEndOfTheFileIsAnError) {
  // B is not defined, so skipping starts and runs into the end of the script, which has a message
  // of its own here.
  script("$skipnotdef B\nxx\n");
  texts();
  EXPECT_EQ(endStatus, 1);
  EXPECT_TRUE(logHas(" * When skipping lines, cannot find a $endskip\n"));
}

TEST_F(Source, The31stDefineIsAnError) {
  std::string text;
  for (int i = 1; i <= 31; ++i) text += "$define N" + std::to_string(i) + "\n";
  script(text);
  texts();
  EXPECT_TRUE(logHas(" * Too many $define commands: $define N31\n"));
  EXPECT_DOUBLE_EQ(console.terminalcode, 31.0);
}

TEST_F(Source, UnknownControlWordsIncludingDoubleDollarInTheScript) {
  for (const char* line : {"$$\n", "$print x  \n"}) {
    clear();
    script(line);
    texts();
    // The expected text is the line without its newline and trailing blanks.
    EXPECT_TRUE(logHas(std::string(" * $ followed by an unknown command: ") +
                       std::string(support::rtrim(std::string(line, std::strlen(line) - 1))) +
                       "\n"))
        << line;
  }
}

TEST_F(Source, IncludedTextComesFromTheNamedLibrary) {
  const std::string lib = file("lib.txt",
                               "$first\n"
                               "from first\n"
                               "$$\n"
                               "'$second' comment\n"
                               "  from second 1\n"
                               "from second 2\n"
                               "  $$ end\n");
  // A file name with a slash is quoted.
  script("a\n$include $second '" + lib + "'\nb\n$include $first\nc\n$include $second\n");
  Lines got = texts();
  EXPECT_EQ(got, (Lines{"a", "from second 1", "from second 2", "b", "from first", "c",
                        "from second 1", "from second 2"}));
  // Library lines carry their line number in the decimals of the position.
  EXPECT_DOUBLE_EQ(positions[1], 2.0005);
  EXPECT_DOUBLE_EQ(positions[2], 2.0006);
  EXPECT_DOUBLE_EQ(positions[3], 3.0);
  EXPECT_DOUBLE_EQ(positions[4], 4.0002);
  EXPECT_EQ(s.source.libfilnam, lib);
  EXPECT_EQ(endStatus, 1);
}

TEST_F(Source, ListingTwoEchoesIncludedLinesWithBothNumbers) {
  const std::string lib = file("lib.txt", "$t\nx\n$$\n");
  script("$listing 2\n$include $t '" + lib + "'\ny\n");
  texts();
  // The first number is the script line of the $include, the second the line within the library.
  // The closing $$ is echoed too, but is not handed out as text.
  EXPECT_TRUE(logHas("    2    2 x\n    2    3 $$\n    3 y\n"));
}

TEST_F(Source, IncludeErrors) {
  struct Case {
    std::string script;
    std::string message;
  };
  const std::string lib = file("lib.txt", "$t\nx\n$$\n");
  const Case cases[] = {
      {"$include t '" + lib + "'\n", " * Include name must begin with \"$\". Name is: t\n"},
      {"$include $missing \"" + lib + "\"\n",
       " */ Cannot find header string $missing\n *\\ in library file named " + lib + "\n"},
      {"$include $t nosuchlib.txt\n",
       " */ Error when trying to open library file with name\n *|    nosuchlib.txt\n"
       " *\\ File not found, or in use by another program, or...?\n"},
      {"$include\n", " * Error when reading include header\n"},
  };
  for (const Case& c : cases) {
    clear();
    script(c.script);
    texts();
    EXPECT_EQ(endStatus, 1) << c.script;
    EXPECT_TRUE(logHas(c.message)) << c.script << log.str();
  }
}

TEST_F(Source, IncludeInTheMiddleOfACommand) {
  script("$include $t lib.txt\n");
  // A command name that is not empty marks a command still in progress, which is the state in
  // which $include is refused.
  s.source.currentcommand = "write";
  texts();
  EXPECT_TRUE(
      logHas(" */ $include command encountered in the middle of a command: write\n"
             " *\\ It can only occur _after_ a semicolon\n"));
}

TEST_F(Source, AFileNameStartingWithPercentIsAComment) {
  script("$include $t %lib.txt\n");
  texts();
  // The name is taken as absent, so the default library name stays in place.
  EXPECT_EQ(s.source.libfilnam, "TULMlibr.txt");
}

TEST(ReadItems, BlanksCommasQuotesAndSlash) {
  auto items = readitems("$a, 'my lib.txt' rest", 2);
  ASSERT_TRUE(items);
  EXPECT_EQ(*(*items)[0], "$a");
  EXPECT_EQ(*(*items)[1], "my lib.txt");
  items = readitems("  \"x,y\"  'it''s'", 2);
  ASSERT_TRUE(items);
  EXPECT_EQ(*(*items)[0], "x,y");
  EXPECT_EQ(*(*items)[1], "it's");
  // A leading comma yields an empty first item, which differs from the failure of the whole call.
  items = readitems(",b", 2);
  ASSERT_TRUE(items);
  EXPECT_FALSE((*items)[0]);
  EXPECT_EQ(*(*items)[1], "b");
  // The slash ends the list early, and one item of the two requested is accepted. Running out of
  // text without a slash, as in the calls below, fails instead.
  items = readitems("a / b", 2);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 1u);
  EXPECT_FALSE(readitems("a", 2));
  EXPECT_FALSE(readitems("   ", 1));
}

TEST(LeftAdjust, StripsBlanksTabsAndNonBreakingSpaces) {
  std::string s = " \t\xA0 ab\tc ";
  leftadjust(s, s.size());
  // Four of the nine characters are stripped in front. The length stays nine, filled up with
  // blanks at the end, and the tab between the letters is kept.
  EXPECT_EQ(s, "ab\tc     ");
  std::string blank = "    ";
  leftadjust(blank, 4);
  EXPECT_EQ(blank, "    ");
}

}  // namespace
}  // namespace tulm::script
