/*
 * Feeds short script lines to the tokenizer and compares the type, text and integer value of each
 * token with what is expected. The fixture loads a line, then next() calls gettoken and copies the
 * result out of the shared script state, which also holds the unread rest of the line. The flags
 * expectoperator, subrnam and anystringok in that state steer how the next token is read, so tests
 * set them after loading a line and before asking for the token. Error cases read on until the run
 * is ended and then search the log. The last two tests call helper functions directly, without the
 * fixture.
 */
#include "script/tokenizer.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace tulm::script {
namespace {

struct Tok {
  int32_t type;
  std::string text;
  // The meaning depends on the type: a rounded number, a variable or array number, a command code,
  // an operator rank or a bracket level.
  int32_t ival;
  bool operator==(const Tok&) const = default;
};

// Lets a failed comparison print the token in readable form; the test library finds it because it
// is in the same namespace as Tok.
std::ostream& operator<<(std::ostream& os, const Tok& t) {
  return os << "{" << t.type << ", \"" << t.text << "\", " << t.ival << "}";
}

class Tokenizer : public testing::ScriptFixture {
 protected:
  void SetUp() override {
    ScriptFixture::SetUp();
    // New array names are registered in this phase alone; in the equations phase an unknown name
    // ends the run.
    s.phase = phaseCompileDefines;
  }
  // Loads one line of script (followed by a line of semicolons, where reading stops).
  void line(const std::string& text) {
    script(text + "\n;;;;\n");
    s.phase = phaseCompileDefines;
  }
  Tok next() {
    Node scratch;
    gettoken(env, scratch);
    // gettoken leaves its result in the script state and overwrites it at the next call, so the
    // fields are copied here.
    const Token& t = s.token;
    return {t.tokentype, t.tokentext, t.tokenival};
  }
  std::vector<Tok> all() {
    std::vector<Tok> out;
    while (state.linenumber < 2) out.push_back(next());
    return out;
  }
  // The message lines of the error that ends tokenizing text.
  std::string error(const std::string& text) {
    clear();
    line(text);
    int status = ends([&] { all(); });
    EXPECT_GT(status, 0) << text;
    return log.str();
  }
  bool logHas(const std::string& text) const { return log.str().find(text) != std::string::npos; }
};

// A variable number is 241 plus 40 for each letter after a plus the place of the second character,
// digits first: x1 gives 241 + 920 + 1 = 1162. Asking for an operator splits "-1" into "-" and
// "1", and the request is cleared once it has been used.
TEST_F(Tokenizer, AMinusSignIsAnOperatorOnlyWhenAskedOrNotBeforeADigit) {
  line("x1=x1-1");
  EXPECT_EQ(next(), (Tok{tokVariable, "x1", 241 + 40 * 23 + 1}));
  EXPECT_EQ(next(), (Tok{tokAssign, "=", 0}));
  EXPECT_EQ(next(), (Tok{tokVariable, "x1", 1162}));
  s.token.expectoperator = 1;
  EXPECT_EQ(next(), (Tok{tokOperator, "-", 5}));
  EXPECT_EQ(next(), (Tok{tokInteger, "1", 1}));
  EXPECT_EQ(s.token.expectoperator, 0);

  line("x1=x1-1 - x1");
  EXPECT_EQ(all(), (std::vector<Tok>{{tokVariable, "x1", 1162},
                                     {tokAssign, "=", 0},
                                     {tokVariable, "x1", 1162},
                                     {tokInteger, "-1", -1},
                                     {tokOperator, "-", 5},
                                     {tokVariable, "x1", 1162}}));
}

// The integer value is the number rounded with halves away from zero: 2.5 gives 3, -2.5 gives -3
// and .5 gives 1. The exponent letter may be d, so 7d2 is 700. The value -9999 marks a number that
// does not fit an integer.
TEST_F(Tokenizer, NumericLiterals) {
  line("1.5e-3 2-3 2.5 -2.5 7d2 .5 123456789012 NaN 0.4");
  EXPECT_EQ(next(), (Tok{tokReal, "1.5e-3", 0}));
  EXPECT_DOUBLE_EQ(s.token.tokenrval, 1.5e-3);
  EXPECT_EQ(next(), (Tok{tokInteger, "2", 2}));
  EXPECT_EQ(next(), (Tok{tokInteger, "-3", -3}));
  EXPECT_EQ(next(), (Tok{tokReal, "2.5", 3}));
  EXPECT_EQ(next(), (Tok{tokReal, "-2.5", -3}));
  EXPECT_EQ(next(), (Tok{tokReal, "7d2", 700}));
  EXPECT_EQ(next(), (Tok{tokReal, ".5", 1}));
  // Converted from the first 11 characters; out of the integer range.
  EXPECT_EQ(next(), (Tok{tokInteger, "12345678901", -9999}));
  EXPECT_DOUBLE_EQ(s.token.tokenrval, 12345678901.0);
  EXPECT_EQ(next(), (Tok{tokInteger, "NaN", 0}));
  EXPECT_EQ(next(), (Tok{tokReal, "0.4", 0}));
}

// The message shows the text from the offending token on, without leading blanks, and the code of
// its first character: 49 for 1, 97 for a, 126 for the tilde.
TEST_F(Tokenizer, MalformedLiteralsCannotBeUnderstood) {
  EXPECT_NE(error("1..2").find(" */ Cannot understand:\n *| 1..2\n"
                               " *\\ Code of first character to process:       49\n"),
            std::string::npos);
  EXPECT_NE(error("  . x").find(" *| . x\n"), std::string::npos);
  // A two-letter variable must be followed by one of its separators.
  EXPECT_NE(error("ab(1)").find(" *| ab(1)\n *\\ Code of first character to process:       97"),
            std::string::npos);
  EXPECT_NE(error("~ x").find(" *\\ Code of first character to process:      126"),
            std::string::npos);
}

// Either kind of quote may enclose the other. Of the 80 letters, tokentext keeps 11 and
// tokenlongtext 75, so longer strings have to be taken from the latter.
TEST_F(Tokenizer, StringLiterals) {
  line("'say \"hi\"' \"it's\" '" + std::string(80, 'z') + "'");
  EXPECT_EQ(next(), (Tok{tokString, "say \"hi\"", 0}));
  EXPECT_EQ(s.token.tokenlongtext, "say \"hi\"");
  EXPECT_EQ(next(), (Tok{tokString, "it's", 0}));
  EXPECT_EQ(next(), (Tok{tokString, std::string(11, 'z'), 0}));
  EXPECT_EQ(s.token.tokenlongtext, std::string(75, 'z'));
  EXPECT_NE(error("'abc").find(" Problem with string quotes: missing end quote\n"),
            std::string::npos);
  EXPECT_NE(error("xx = ''").find(" Problem with string quotes: zero-length string\n"),
            std::string::npos);
}

// The flag is positive for ">" and negative for "!" with the same number, 14 and -14 for "if", so
// a block's end can be matched with its start. It is 0 for a command without a block, such as "@".
TEST_F(Tokenizer, CommandWordsAndTheirBlockFlags) {
  line("if> if! end! @XX @ xx elseif else");
  EXPECT_EQ(next(), (Tok{tokCommand, "if>", cmdIf}));
  EXPECT_EQ(s.token.tokenbeflag, 14);
  EXPECT_EQ(s.source.currentcommand, "if");
  EXPECT_EQ(next(), (Tok{tokCommand, "if!", cmdIf}));
  EXPECT_EQ(s.token.tokenbeflag, -14);
  EXPECT_EQ(next(), (Tok{tokCommand, "end!", cmdEnd}));
  EXPECT_EQ(s.token.tokenbeflag, -49);
  EXPECT_EQ(next(), (Tok{tokCommand, "@", cmdAt}));
  EXPECT_EQ(s.token.tokenbeflag, 0);
  EXPECT_EQ(next(), (Tok{tokArray, "XX", 2}));
  EXPECT_EQ(next(), (Tok{tokCommand, "@", cmdAt}));
  EXPECT_EQ(next(), (Tok{tokVariable, "xx", 241 + 40 * 23 + 33}));
  EXPECT_EQ(next(), (Tok{tokCommand, "elseif", cmdElseif}));
  EXPECT_EQ(next(), (Tok{tokCommand, "else", cmdElse}));
}

TEST_F(Tokenizer, BlockFlagErrors) {
  EXPECT_NE(error("if (xx);").find(" \">\" or \"!\" must follow command name in:  if\n"),
            std::string::npos);
  EXPECT_NE(error("else>").find(" * Character > or ! follows a non-block command: else>\n"),
            std::string::npos);
  EXPECT_NE(error("@!").find(" * Character > or ! follows a non-block command: @!\n"),
            std::string::npos);
}

TEST_F(Tokenizer, OperatorsBracketsAndSeparators) {
  // For operators the integer rises from 1 for "|" to 7 for "**". An opening bracket has 1, 2 or 3
  // and its closing partner the same number negated, so a matched pair adds up to zero.
  line("| & >= == <= ~= < > ? ?? + * / // \\ ** ^ = , } ] ) : ( [ {");
  s.token.expectoperator = 1;
  std::vector<Tok> got = all();
  std::vector<Tok> want = {{5, "|", 1},   {5, "&", 2},   {5, ">=", 3}, {5, "==", 3}, {5, "<=", 3},
                           {5, "~=", 3},  {5, "<", 3},   {5, ">", 3},  {5, "?", 4},  {5, "??", 4},
                           {5, "+", 5},   {5, "*", 6},   {5, "/", 6},  {5, "//", 6}, {5, "\\", 6},
                           {5, "**", 7},  {5, "^", 7},   {3, "=", 0},  {15, ",", 0}, {10, "}", -3},
                           {10, "]", -2}, {10, ")", -1}, {10, ":", 0}, {10, "(", 1}, {10, "[", 2},
                           {10, "{", 3}};
  // Drops tokens read beyond the list. If too few were read, resizing adds empty tokens and the
  // comparison fails.
  got.resize(want.size());
  EXPECT_EQ(got, want);
}

TEST_F(Tokenizer, VariablesFunctionsAndTextVariables) {
  // Letters follow the digits as second characters, so az is 241 + 35 = 276 and b0, 40 after a0,
  // is 281. Text variables count digits, small letters, then capitals: ##0 is 1, ##a is 11, ##Z is
  // 62.
  line("a0 az b0 zz eps lowQlimit ##a ##0 ##Z Sqrtx Arrsumosqr Arrsum");
  EXPECT_EQ(next().ival, 241);
  EXPECT_EQ(next().ival, 276);
  EXPECT_EQ(next().ival, 281);
  EXPECT_EQ(next().ival, 1276);
  EXPECT_EQ(next(), (Tok{tokVariable, "eps", 18}));
  EXPECT_EQ(next(), (Tok{tokVariable, "lowQlimit", 44}));
  EXPECT_EQ(next(), (Tok{tokTextVar, "##a", 11}));
  EXPECT_EQ(next(), (Tok{tokTextVar, "##0", 1}));
  EXPECT_EQ(next(), (Tok{tokTextVar, "##Z", 62}));
  // The character after a function name is not examined.
  EXPECT_EQ(next(), (Tok{tokFunction, "Sqrt", 9}));
  EXPECT_EQ(s.source.tokenbuf.substr(0, 2), "x ");
  // The x left over from "Sqrtx" is blanked so that the next token starts cleanly. Arrsumosqr must
  // be recognised before its own beginning, Arrsum.
  s.source.tokenbuf[0] = ' ';
  EXPECT_EQ(next(), (Tok{tokFunction, "Arrsumosqr", 24}));
  EXPECT_EQ(next(), (Tok{tokFunction, "Arrsum", 25}));
}

// The name "eps" matches the start of the word, but the i after it is no separator, so the whole
// word is refused.
TEST_F(Tokenizer, ASpecialVariableNameNeedsASeparatorAfterIt) {
  line("epsilon");
  EXPECT_NE(error("epsilon").find(" *| epsilon\n"), std::string::npos);
}

// FREEFACTS already holds number 1, so the first new name gets 2. A name is cut at ten characters,
// and the rest stays in the buffer as further input.
TEST_F(Tokenizer, ArrayIdentifiersAreRegisteredInOrder) {
  line("AB XY12Z AB ABCDEFGHIJKL");
  EXPECT_EQ(next(), (Tok{tokArray, "AB", 2}));
  EXPECT_EQ(next(), (Tok{tokArray, "XY12Z", 3}));
  EXPECT_EQ(next(), (Tok{tokArray, "AB", 2}));
  EXPECT_EQ(next(), (Tok{tokArray, "ABCDEFGHIJ", 4}));
  EXPECT_EQ(s.source.tokenbuf.substr(0, 3), "KL ");
  EXPECT_EQ(s.arrays.arrdimdef, 4);
  EXPECT_EQ(s.arrays.ident(1), "FREEFACTS");
}

TEST_F(Tokenizer, NewArraysOnlyWhileDefinesIsCompiled) {
  line("FREEFACTS NEWARR");
  s.phase = phaseCompileEquations;
  EXPECT_EQ(next(), (Tok{tokArray, "FREEFACTS", 1}));
  EXPECT_EQ(ends([&] { next(); }), 1);
  EXPECT_TRUE(logHas(" trying to access non-defined array NEWARR\n"));
}

TEST_F(Tokenizer, The161stArrayIdentifierIsAnError) {
  std::string text;
  // With FREEFACTS these 159 distinct names, AAA to AGC, fill the 160 places, and ZZZ is one too
  // many. The loop below has no exit of its own and relies on that error.
  for (int i = 0; i < 159; ++i) {
    text += "A" + std::string(1, static_cast<char>('A' + i / 26)) +
            std::string(1, static_cast<char>('A' + i % 26)) + (i % 20 == 19 ? "\n" : " ");
  }
  script(text + "\nZZZ\n");
  int status = ends([&] {
    while (true) next();
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(s.arrays.arrdimdef, 160);
  EXPECT_TRUE(logHas(" Too many arrays. Limit =      158\n"));
}

// A name seen for the first time gets its new number negated, a known one the plain number. Even
// Sqrt is taken as a subroutine name while the request is on.
TEST_F(Tokenizer, SubroutineNamesWhenAsked) {
  line("Alpha Beta Alpha Sqrt");
  s.token.subrnam = 1;
  EXPECT_EQ(next(), (Tok{tokSubrName, "Alpha", -1}));
  EXPECT_EQ(next(), (Tok{tokSubrName, "Beta", -2}));
  EXPECT_EQ(next(), (Tok{tokSubrName, "Alpha", 1}));
  EXPECT_EQ(next(), (Tok{tokSubrName, "Sqrt", -3}));
  s.token.subrnam = 0;
}

TEST_F(Tokenizer, The51stSubroutineIsAnError) {
  // Neither name matches the fifty fillers, so the first one needs a new place and finds none.
  line("Sub Sa");
  for (int i = 1; i <= kMaxSubroutines; ++i)
    s.subrs[static_cast<std::size_t>(i)].name = "Sx" + std::to_string(i);
  s.token.subrnam = 1;
  EXPECT_EQ(ends([&] { next(); }), 1);
  EXPECT_TRUE(logHas(" Too many subroutines. Limit =       50\n"));
}

TEST_F(Tokenizer, PlainWordsWhenAsked) {
  line("maindata C1 a#b");
  for (const char* w : {"maindata", "C1", "a#b"}) {
    // Set again for each word, as the request is renewed before every call. The word of eleven
    // characters below is refused, not cut as an array name would be.
    s.token.anystringok = 1;
    EXPECT_EQ(next(), (Tok{tokWord, w, 0}));
  }
  clear();
  line("abcdefghijk");
  s.token.anystringok = 1;
  EXPECT_EQ(ends([&] { next(); }), 1);
  EXPECT_TRUE(logHas(" Found a keyword that is too long\n"));
}

TEST_F(Tokenizer, TheTokenPositionGoesToTheNodeAndTheErrorLocation) {
  line("xx");
  Node node;
  gettoken(env, node);
  EXPECT_DOUBLE_EQ(node.nodeline, 1.0);
  EXPECT_DOUBLE_EQ(console.terminalcode, 1.0);
}

// The second format stays as it is: T5 is another word, and the TAB there has quotes beside it,
// not commas.
TEST(ReplaceTabs, WordTabNextToACommaBecomesAQuotedTab) {
  std::string f = "(A,TAB,I5,TAB,F8.2)";
  replacetabs(f);
  EXPECT_EQ(f, "(A,'\t',I5,'\t',F8.2)");
  std::string untouched = "(A,T5,I3,'TAB')";
  replacetabs(untouched);
  EXPECT_EQ(untouched, "(A,T5,I3,'TAB')");
}

TEST(NextTokenIsArray, TwoUpperCaseLetters) {
  Script s;
  s.source.tokenbuf.replace(0, 3, "XY[");
  EXPECT_TRUE(nexttokenisarray(s));
  s.source.tokenbuf.replace(0, 3, "Xy[");
  EXPECT_FALSE(nexttokenisarray(s));
}

}  // namespace
}  // namespace tulm::script
