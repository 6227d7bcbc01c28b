/*
 * Compiles short script texts and checks the node tree, the tables filled along the way and the
 * wording of the errors. The Parser fixture places the text on the script unit, sets phase and
 * section name and calls mynewnode; shape then prints a subtree as one string for comparison. Most
 * tests first check accepted input and then run a table of faulty statements, each in a fresh
 * compile, through defineserror or equationserror. An equations test compiles its definitions
 * first from the same stream, because the arrays they declare must be known by then.
 */
#include "script/parser.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "script/runner.h"

namespace tulm::script {
namespace {

// A compact view of a subtree: kind (and sub-kind for statements and arrays), text, children.
std::string shape(const Node* n) {
  // In the result, "2.1:xx=[-2:1]" is a statement with sub-kind 1, text xx= and one child, the
  // number 1. Kinds below zero are single items: -1 a word or text, -2 a number, -3 a numeric
  // variable, -4 a text variable. Among the others, 5 is a group, 8 an array, 9 an operator and 11
  // a list.
  std::string out = std::to_string(n->nt1);
  // For arrays the sub-kind tells how the indices were written: 0 for a single element, -1 for no
  // indices, otherwise the number of indices that are literal zeros.
  if (n->nt1 == kindStatement || isarray(n)) out += "." + std::to_string(n->nt2);
  out += ":" + n->nodetext;
  if (n->firstchild != nullptr) {
    out += "[";
    // Siblings are chained through next, and the separating blank is written between them but not
    // after the last one, so the expected strings have no blank before a closing bracket.
    for (const Node* c = n->firstchild; c != nullptr; c = c->next)
      out += shape(c) + (c->next != nullptr ? " " : "");
    out += "]";
  }
  return out;
}

// The helpers return nodes inside s.tree, which script() leaves in place while it resets the other
// script state, so one test can compile many texts in turn.
class Parser : public testing::ScriptFixture {
 protected:
  // Compiles text as the definitions section; returns its block.
  Node* defines(const std::string& text) {
    // script() must come first, since it sets the phase back to 0; the phase and the section name
    // are then in place before compiling starts.
    script(text);
    s.phase = phaseCompileDefines;
    s.sectionname = "defines";
    return mynewnode(env, s.tree.definblock, expBlock);
  }
  // Compiles the definitions, then text as the equations section; returns the equations block.
  Node* equations(const std::string& defs, const std::string& text) {
    // Both texts form one script, so defs must finish with its own end!; to stop the first compile
    // there. The second mynewnode goes on reading from that point, and script() is not called
    // again because it would wipe the arrays and variables just defined.
    defines(defs + "\n" + text);
    s.phase = phaseCompileEquations;
    s.sectionname = "equations";
    return mynewnode(env, s.tree.equblock, expBlock);
  }
  // The first statement of a section block.
  static const Node* first(const Node* block) { return block->firstchild; }
  // Compiles text as the definitions section and returns the user-error message (the lines
  // between the header and the closing star line), or "no error".
  std::string defineserror(const std::string& text) {
    clear();
    // ends turns the exception that ends a run into its exit status, and message then reads the
    // text from the screen.
    int status = ends([&] { defines(text); });
    return message(status);
  }
  std::string equationserror(const std::string& defs, const std::string& text) {
    clear();
    // Both sections are compiled inside ends, so a mistake in defs also shows up in the returned
    // message.
    int status = ends([&] { equations(defs, text); });
    return message(status);
  }
  std::string message(int status) {
    if (status < 0) return "no error";
    // The wanted text lies between the line with "ERROR in" and the one with " Run is ended now".
    // Since the first such header is taken, the screen has to be cleared between two failures in
    // one test.
    const std::string l = screen.str();
    std::size_t start = l.find("ERROR in");
    start = l.find('\n', start) + 1;
    std::size_t end = l.find(" Run is ended now");
    std::string lines = l.substr(start, end - start);
    // Drop the star lines.
    std::string out;
    std::size_t p = 0;
    // The cut stops where the closing line begins, so its last line still has its newline and p
    // ends exactly at the size of the text. Each kept line loses its leading blank.
    while (p < lines.size()) {
      std::size_t q = lines.find('\n', p);
      std::string line = lines.substr(p, q - p);
      if (!line.starts_with(" ****")) out += line.substr(1) + "\n";
      p = q + 1;
    }
    // Status 2 marks an internal error; the prefix keeps it apart from a user error with the same
    // wording.
    if (status == 2) out = "internal: " + out;
    return out;
  }
};

TEST_F(Parser, AnExpressionIsOneFlatGroup) {
  const Node* st = first(defines("xx = 1 + 2 * yy;\nend!;\n"));
  // Nesting does not express precedence: 1 + 2 * yy stays in one row, and the operators are told
  // apart by their nt2, checked below as 5 for + and 6 for *.
  EXPECT_EQ(shape(st), "2.1:xx=[5:([-2:1 9:+ -2:2 9:* -3:yy]]");
  // The number of a two-character variable is computed from its name: x is letter 23 and, as
  // second character, position 33 after the ten digits, which gives 241 + 920 + 33 = 1194.
  // Machine::var uses the same formula.
  EXPECT_EQ(st->nodeival, 241 + 40 * 23 + 33);
  // child counts from 1, so child(1) is the group and its child(2) is the plus sign.
  EXPECT_EQ(st->child(1)->child(2)->nt2, 5);
  EXPECT_EQ(st->child(1)->child(4)->nt2, 6);
}

TEST_F(Parser, UnaryMinusStartsAGroup) {
  // A minus before a variable becomes an operator node at the start of a new group. In the next
  // case the sign of -3 goes into the literal instead, so the minus before it remains the binary
  // operator.
  EXPECT_EQ(shape(first(defines("yy = -xx;\nend!;"))), "2.1:yy=[5:([9:- -3:xx]]");
  EXPECT_EQ(shape(first(defines("yy = (-xx * 2) - -3;\nend!;"))),
            "2.1:yy=[5:([5:([9:- -3:xx 9:* -2:2] 9:- -2:-3]]");
  // A sign that would need its own group is refused after another operator, so both - -xx and *
  // -xx fail. 2 * -3 passes because the sign is part of the number.
  EXPECT_EQ(defineserror("yy = (2 - -xx);\nend!;"),
            "*/ minus sign cannot occur here?\n*\\  -xx);\n");
  EXPECT_EQ(defineserror("yy = 2 * -xx;\nend!;"), "*/ minus sign cannot occur here?\n*\\  -xx;\n");
  EXPECT_EQ(defineserror("yy = 2 * -3;\nend!;"), "no error");
  EXPECT_EQ(defineserror("yy = * 3;\nend!;"),
            "*/ Arithmetic operator found when not expected:\n*\\  * 3;\n");
}

TEST_F(Parser, ComparisonsOnlyInsideParentheses) {
  // Without parentheses the condition ends after xx, and the parser then wants a semicolon. The
  // hint about parentheses appears when the leftover text starts with a comparison; the next case
  // leaves a plain number and gets the short message.
  EXPECT_EQ(defineserror("if> xx > 1; if!;\nend!;"),
            "*/ Semicolon not found when expected\n"
            "*| perhaps because parentheses are missing around an expression,\n"
            "*\\ when reading:    > 1; if!;\n");
  EXPECT_EQ(defineserror("if> xx 1; if!;\nend!;"),
            "*/ Semicolon not found when expected\n*\\ when reading:    1; if!;\n");
  const Node* st = first(defines("if> (xx > 1); xx = 2; if!;\nend!;"));
  // The word that closes a block is kept as the last node in it, here if! after the assignment.
  EXPECT_EQ(shape(st), "2.4:if>[5:([-3:xx 9:> -2:1] 1:block[2.1:xx=[-2:2] 2.4:if!]]");
}

TEST_F(Parser, IfWithElseifAndElse) {
  const Node* st =
      first(defines("if> (xx); xx = 1; elseif (yy); xx = 2; else; xx = 3; if!;\nend!;"));
  // The branches are not nested: conditions and blocks alternate as children of the if> node. The
  // else branch gets the literal 1 as its condition, so it has the same form as the others, and
  // the elseif or else that ends a branch stays as the last node of its block.
  EXPECT_EQ(shape(st),
            "2.4:if>[5:([-3:xx] 1:block[2.1:xx=[-2:1] 3:elseif] 5:([-3:yy] "
            "1:block[2.1:xx=[-2:2] 3:else] -2:1 1:block[2.1:xx=[-2:3] 2.4:if!]]");
  EXPECT_EQ(defineserror("if> (xx); else; else; if!;\nend!;"),
            "\"else\" cannot occur two times in a row\n");
  EXPECT_EQ(defineserror("xx = 1; else;\nend!;"), "\"else\" or \"elseif\" used in wrong place\n");
  // else is a statement of its own and needs its own semicolon, so the assignment directly behind
  // it is an error.
  EXPECT_EQ(defineserror("if> (xx); else xx = 1; if!;\nend!;"),
            "*/ Semicolon not found when expected\n*\\ when reading:    xx = 1; if!;\n");
}

TEST_F(Parser, EmptyStatementsAndBlockEnds) {
  // Extra semicolons leave no nodes, so a block holds just the real statements and its end word.
  EXPECT_EQ(shape(defines(";; ;\n xx = 1;;;\nend!;")), "1:block[2.1:xx=[-2:1] 2.39:end!]");
  // The advice depends on the closing word: if! inside an open for> is reported as closing an
  // outer structure too early, whereas end! inside an open if> suggests that an end word is
  // missing further up.
  EXPECT_EQ(defineserror("for> ii = 1:1:2; if!;\nend!;"),
            "*/ Unexpected end of a structure or expression:  if!\n"
            "*| Trying to close an outer block or expression while\n"
            "*\\ an inner one is still open.\n");
  EXPECT_EQ(defineserror("if> (1); end!;\n"),
            "*/ Unexpected end of a structure or expression:  end!\n"
            "*\\ A \"section>\", \"for!\" or \"if!\" may be missing earlier in the script\n");
  // if! closes the block, but the statement is finished by its semicolon, so a following command
  // may not start without one.
  EXPECT_EQ(defineserror("if> (1); if! xx = 1;\nend!;"),
            "Semicolon missing after a block-ending command\n");
  EXPECT_EQ(defineserror("end! xx"), "Semicolon is missing after \"section!\" or \"end!\"\n");
  // Whitespace between the end word and its semicolon is no separator.
  EXPECT_EQ(defineserror("end!\n  ;"), "no error");
}

TEST_F(Parser, ForLoops) {
  // The three numbers are start, increment and upper limit. Both colons stay in the tree as nodes
  // of kind 7, so the limit is the sixth child and the loop body the seventh.
  EXPECT_EQ(shape(first(defines("for> ii = 1:2:10; for!;\nend!;"))),
            "2.5:for>[-3:ii -2:1 7:: -2:2 7:: -2:10 1:block[2.5:for!]]");
  // The list form puts its values under a single list node, so the body is the third child here
  // instead of the seventh.
  EXPECT_EQ(shape(first(defines("for> ii = {1, 2, 5}; for!;\nend!;"))),
            "2.5:for>[-3:ii 11:{[-2:1 -2:2 -2:5] 1:block[2.5:for!]]");
  // The increment cannot be left out: after 1:10 the parser still expects a second colon and meets
  // the semicolon.
  EXPECT_EQ(defineserror("for> ii = 1:10; for!;\nend!;"),
            "A semicolon encountered when not expected\n");
  EXPECT_EQ(defineserror("for> ii = 1:1 10; for!;\nend!;"),
            "A colon is required between increment and upper limit in a \"for\" command\n");
  EXPECT_EQ(defineserror("for> ii = 1 1:10; for!;\nend!;"),
            "A colon is required between initial value and increment in a \"for\" command\n");
  EXPECT_EQ(defineserror("for> ii 1:1:10; for!;\nend!;"),
            "Single equals sign missing in \"for\" command, after loop variable\n");
  EXPECT_EQ(defineserror("for> ii = {1, 2; for!;\nend!;"),
            "*/ A comma or \"}\" expected after previous item,\n"
            "*\\ but the text after item is: ; for!;\n");
}

TEST_F(Parser, ArraysIndicesAndSpecifiers) {
  const std::string defs =
      "defarr maindata, XX[3,4];\ndefarr freefact, FF[3];\ndefarr sefact, SE[2];\n"
      "defarr scripttext, TT[2];\nend!;";
  const Node* eq = equations(defs, "yy = XX[1,2] + XX.C1[2,ii+1] * FF.fkey[1];\nend!;");
  const Node* group = first(eq)->firstchild;
  // The first child of an array is the specifier, such as C1, or a node of kind 11 with empty text
  // when there is none; the indices follow as its siblings. A computed index such as ii+1 gets a
  // group of its own.
  EXPECT_EQ(shape(group),
            "5:([8.0:XX[11: -2:1 -2:2] 9:+ 8.0:XX[-1:C1 -2:2 5:([-3:ii 9:+ -2:1]] 9:* "
            "8.0:FF[-1:fkey -2:1]]");
  const ArrRef* c1 = group->child(3)->arrref;
  // The code is the position in the array table. FREEFACTS already occupies 1, so the first array
  // of a script gets 2.
  EXPECT_EQ(c1->code, 2);
  EXPECT_EQ(c1->type, typeMainData);
  EXPECT_EQ(c1->spectype, 9);
  EXPECT_EQ(c1->numinds, 2);
  EXPECT_EQ(c1->blockmode, 0);
  EXPECT_EQ(c1->vecindex, -1);
  // Without a specifier this first child carries the type of the array; with C1 it carries 9, the
  // same value as spectype above.
  EXPECT_EQ(group->child(1)->firstchild->nodeival, typeMainData);
  EXPECT_EQ(group->child(3)->firstchild->nodeival, 9);
  // nodeaux agrees with the number of indices, 1 for FF.fkey[1] and 2 for the SD element in the
  // next test.
  EXPECT_EQ(group->child(5)->nodeaux, 1);
}

TEST_F(Parser, BlockIndicesAreLiteralZeros) {
  // A literal counts as a zero index when it rounds to 0, so 0.0 and 0.4 both do and the sub-kind
  // is 2. 0+0 is an expression and is not treated as block notation, although its value is zero,
  // so that reference counts as a single element.
  const Node* eq = equations("defarr scriptdata, SD[3,4];\nend!;",
                             "SD[0.0, 0.4] = 1; SD[0+0, 2] = 1; SD[0, 2] = 1;\nend!;");
  const Node* a = eq->child(1)->firstchild;
  EXPECT_EQ(a->nt2, 2);
  EXPECT_EQ(a->arrref->blockmode, 2);
  EXPECT_EQ(a->nodeaux, 2);
  EXPECT_EQ(eq->child(2)->firstchild->nt2, 0);
  EXPECT_EQ(eq->child(3)->firstchild->nt2, 1);
  // Empty brackets are treated like no indices at all, which an assignment target may not have.
  EXPECT_EQ(equationserror("defarr scriptdata, SD[3,4];\nend!;", "SD[] = 1;\nend!;"),
            "Array name without indices is not permitted here\n");
}

TEST_F(Parser, ArrayErrors) {
  // The arrays cover a main data, a free factor and a text type, so the cases can combine a
  // specifier or a context with an array it does not fit.
  const std::string defs =
      "defarr maindata, XX[3,4];\ndefarr freefact, FF[3];\ndefarr scripttext, TT[2];\nend!;";
  struct Case {
    std::string text;
    std::string message;
  };
  // Blocks may be copied to blocks: XX[0,1] = FF[0] is accepted, but a block on the right needs
  // one on the left, and neither an index nor a function argument may bring in another block when
  // the target is one. A list in braces may be assigned to an array element, not to a plain
  // variable.
  const Case cases[] = {
      {"yy = XX[1,2,3,4,5,6];", "Too many indices used (or an extra comma) for array XX\n"},
      {"yy = XX[0,2] + 1;",
       "*/ Array block notation, i.e. zero-valued indices, cannot be used\n"
       "*| when a single value is needed. Also cannot be used\n"
       "*\\ within an expression, use a program loop instead!\n"},
      {"yy = XX;", "Array without indices is not allowed here\n"},
      {"yy = XX.bad[1,1];",
       "*/ Problem in array.specifier notation: perhaps a bad specifier?\n"
       "*\\ seen after the dot: bad\n"},
      {"yy = FF.C1[1];",
       "*/ Problem in array.specifier notation. Array type code=        2\n"
       "*\\ array and specifier do not belong together. Specifier is  C1\n"},
      {"yy = TT[1];",
       "*/ When reading the TULM script text,\n*| expecting:\n*| a numerical item\n"
       "*| found in input buffer:\n*\\ a text array...\n"},
      {"yy = [1];",
       "*/ Bracket [ found in:  [1];\n"
       "*\\ when not expected, i.e. not following array identifier.\n"},
      {"yy = XX[1,2;",
       "*/ A comma or \"]\" expected after previous item,\n"
       "*\\ but the text after item is: ;\n"},
      {"XX = 5;", "Array name without indices is not permitted here\n"},
      {"XX[1,1] 5;", "After semicolon: Array reference not followed by equals sign\n"},
      {"XX[1,1] = FF[0];", "Bad use of array block right of equals sign\n"},
      {"XX[0,1] = FF[FF[0]];", "Bad use of array blocks both left and right of equals sign\n"},
      {"XX[0,1] = Arrsum{FF[0]};",
       "*/ In an assignment to an array block, the expression cannot contain\n"
       "*| array block notation! First store the expression to a variable,\n"
       "*\\ then in another command, store the variable into the array block\n"},
      {"XX[0,1] = FF[0]; XX[1,1] = {1, FF[2], ##a};", "no error"},
      {"xx = {1};", "* Begin-of-list \"{\" found when not expected\n"},
      {"ZZ[1] = 1;", "trying to access non-defined array ZZ\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(equationserror(defs, c.text + "\nend!;"), c.message) << c.text;
}

TEST_F(Parser, FunctionParameterLists) {
  const std::string defs = "defarr scriptdata, XX[3];\nend!;";
  const Node* eq =
      equations(defs, "yy = Sqrt{4} + Classify{xx, XX[0], 1};\nMaxval{1, 2, 3};\nend!;");
  // The parameters hang under one list node, so a function has one child however many it is given.
  // XX[0] shows sub-kind 1, block notation, and is accepted beside single values in the list of
  // Classify.
  EXPECT_EQ(shape(first(eq)),
            "2.1:yy=[5:([4:Sqrt[11:{[-2:4]] 9:+ 4:Classify[11:{[-3:xx 8.1:XX[11: -2:0] -2:1]]]]");
  EXPECT_EQ(first(eq)->firstchild->firstchild->nodeaux, 4);
  // A function used as a command stands directly in the block as a function node, without a
  // statement node around it.
  EXPECT_EQ(shape(first(eq)->next), "4:Maxval[11:{[-2:1 -2:2 -2:3]]");
  struct Case {
    std::string text;
    std::string message;
  };
  // Functions differ in what they accept: Arrsum insists on block notation, while Sqrt compiles
  // with a block as well as with a number. Bcopying is the one function here that may have an
  // empty list. In a text assignment, each number must be followed by the format that writes it,
  // whereas text items need none.
  const Case cases[] = {
      {"yy = Sqrt{XX[0]};", "no error"},
      {"yy = Arrsum{XX[1]};",
       "*/ When reading the TULM script text,\n*| expecting:\n*| array block notation\n"
       "*| found in input buffer:\n*\\ single array element\n"},
      {"yy = Arrsum{XX};",
       "*/ When reading the TULM script text,\n*| expecting:\n*| array block notation\n"
       "*| found in input buffer:\n*\\ array name without indices\n"},
      {"yy = Arctan{1};", "* list ends too early (too few elements)\n"},
      {"yy = Sqrt{1, 2};", "* list contains too many elements\n"},
      {"yy = Bcopying{};", "no error"},
      // An empty list calls no other function: each reads at least one parameter.
      {"yy = Maxval{};", "* list ends too early (too few elements)\n"},
      {"yy = Sqrt{};", "* list ends too early (too few elements)\n"},
      {"Bsort{};", "* list ends too early (too few elements)\n"},
      {"yy = Sqrt 4;", "* Begin-of-list { not found when expected\n"},
      {"Iformat{1, '(I3)'};", "Text function cannot be used as a command\n"},
      {"yy = Iformat{1, '(I3)'};",
       "*/ When reading the TULM script text,\n*| expecting:\n*| numeric item\n"
       "*| found in input buffer:\n*\\ text-valued function\n"},
      {"##a = Sqrt{2};",
       "*/ Numerical item in string assignment must be followed\n"
       "*\\ by comma and a valid format for writing the item.\n"},
      {"##a = 'x', Sqrt{2}, '(F5.1)', XX[1], '(F3.0)', Concat{'ab', 1, 1};", "no error"},
      {"stop Sqrt{2};",
       "*/ When reading the TULM script text,\n*| expecting:\n*| text item\n"
       "*| found in input buffer:\n*\\ numeric-valued function\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(equationserror(defs, c.text + "\nend!;"), c.message) << c.text;
}

TEST_F(Parser, SectionsAndHierarchy) {
  // The name after section> is checked against s.sectionname, which the helper has set to defines.
  EXPECT_EQ(defineserror("section> equations;\nsection!;"),
            "Bad name used for section. Expecting name: defines\n");
  EXPECT_EQ(defineserror("xx = 1; section> defines;\nsection!;"),
            "\"section>\" must be first, before other commands\n");
  EXPECT_EQ(defineserror("if> (1); section> defines; if!;\nend!;"),
            "\"section>\" used in wrong place???\n");
  // The two ways of closing do not mix: a section opened with section> has to end with section!,
  // and end! is taken for the end of something else.
  EXPECT_EQ(defineserror("section> defines;\nend!;"),
            "*/ Unexpected end of a structure or expression:  end!\n"
            "*\\ A \"section>\", \"for!\" or \"if!\" may be missing earlier in the script\n");
  // Commands are tied to levels of nesting. The definitions section is level 1, and equ> and xequ
  // are allowed at level 2 alone, the level of the equations section.
  EXPECT_EQ(defineserror("equ> XX[1], Data = 1; equ!;\nend!;"),
            "*/ Problem in command hierarchy for command equ>\n"
            "*| The current hierarchy level is        1\n"
            "*| For this command, the lowest allowed level =        2\n"
            "*\\ and the highest allowed level =        2\n");
  EXPECT_EQ(defineserror("xequ XX;\nend!;"),
            "*/ Problem in command hierarchy for command xequ\n"
            "*| The current hierarchy level is        1\n"
            "*| For this command, the lowest allowed level =        2\n"
            "*\\ and the highest allowed level =        2\n");
  // script() sets endused to 0, so the -1 below comes from compiling the section! form.
  defines("section> defines;\nsection!;");
  EXPECT_EQ(s.endused, -1);
  EXPECT_EQ(s.tree.definblock->beflag, 48);
}

TEST_F(Parser, EquationCommands) {
  const std::string defs =
      "defarr maindata, XX[3];\ndefarr freefact, FF[3];\ndefarr sefact, SE[2];\n"
      "defarr scriptdata, SD[2];\nend!;";
  const Node* eq = equations(defs,
                             "equ> XX[1], Data = 2, C1, 0.1; term> neg; @ FF[1]; multiterm 2; "
                             "term!; equ!;\n"
                             "seequ> ipower, 2.5, SE[1]; seequ!;\nseequ> linear, SE[2]; seequ!;\n"
                             "end!;");
  // The options of equ> are flattened into keyword and value nodes in the order written, so Data =
  // 2 becomes the siblings -1:Data and -2:2. The term> block is nested inside the equ> block, each
  // with its own end word.
  EXPECT_EQ(shape(first(eq)),
            "2.8:equ>[8.0:XX[11: -2:1] -1:Data -2:2 -1:C1 -2:0.1 1:block[2.7:term>[-1:neg "
            "1:block[2.3:@[8.0:FF[11: -2:1]] 2.32:multiterm[-2:2] 2.7:term!]] 2.8:equ!]]");
  EXPECT_EQ(first(eq)->nodelevel, 5);
  // ipower keeps its number as a separate child before the array; the linear form below has none,
  // so the position of the array depends on the keyword.
  EXPECT_EQ(shape(first(eq)->next),
            "2.11:seequ>[-1:ipower -2:2.5 8.0:SE[11: -2:1] 1:block[2.11:seequ!]]");
  EXPECT_EQ(shape(first(eq)->next->next),
            "2.11:seequ>[-1:linear 8.0:SE[11: -2:2] 1:block[2.11:seequ!]]");
  struct Case {
    std::string text;
    std::string message;
  };
  // Which array may stand on the left depends on the command: equ> takes main or aux data, seequ>
  // takes subexpression factors. With @ it is the other way round from equ>, as main data and
  // script data are both refused there. The number that ipower demands can be left out after
  // power.
  const Case cases[] = {
      {"seequ> power, SE[1]; seequ!;", "no error"},
      {"seequ> ipower, SE[1]; seequ!;",
       "*/ A comma or \",\" expected after previous item,\n*\\ but the text after item is: ; "
       "seequ!;\n"},
      {"seequ> linear, XX[1]; seequ!;",
       "*/ Main or aux data array elements cannot be used as left side of\n"
       "*\\ subexpression equations. Use subexpression factor elements.\n"},
      {"equ> SE[1], Data = 1; equ!;",
       "*/ Subexpression factor elements cannot be used as left side of\n"
       "*\\ main or aux equations. Use main data or aux data array elements.\n"},
      {"equ> FF[1], Data = 1; equ!;",
       "*/ Constant or free factor elements cannot be used as left side\n"
       "*\\ of equations. Use main data or aux data array elements.\n"},
      {"equ> SD[1], Data = 1; equ!;",
       "* Script data arrays cannot be used as left side of equations\n"},
      {"equ> XX[1], Weight = 1; equ!;",
       "*/ When reading the TULM script text,\n*| expecting:\n"
       "*| one of keywords \"Data C1 C2 C3 errmod\"\n*| found in input buffer:\n"
       "*\\ Weight = 1; equ!;\n"},
      {"equ> XX[1], Data = 1; term> both; term!; equ!;",
       "* Each term must be labelled either \"pos\" or \"neg\"\n"},
      {"equ> XX[1], Data = 1; term> pos; @ XX[1]; term!; equ!;",
       "*/ Main or aux data element used in \"@\" notation.\n"
       "*\\ They can only be used for identifying equation definitions.\n"},
      {"equ> XX[1], Data = 1; term> pos; @ SD[1]; term!; equ!;",
       "* Script data arrays cannot be used in \"@\" notation\n"},
      {"@ FF[1];",
       "*/ Problem in command hierarchy for command @\n*| The current hierarchy level is        2\n"
       "*| For this command, the lowest allowed level =        6\n"
       "*\\ and the highest allowed level =        6\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(equationserror(defs, c.text + "\nend!;"), c.message) << c.text;
}

TEST_F(Parser, DefinitionsAndVariables) {
  // Initial values are stored while the text is compiled, so the checks below can read them
  // although the script is never executed.
  defines(
      "variables 'alpha' = 1, 'beta', 'gamma'=-2.5;\ndefarr scripttext, TT[2];\n"
      "defarr constfact, CC[2,3], aliasfor, FREEFACTS;\nalpha = beta;\nend!;");
  EXPECT_EQ(s.variables.keywords[54], "alpha");
  EXPECT_EQ(s.variables.keywords[55], "beta");
  // Three names filled the slots 54 to 56, so the next free one is 57.
  EXPECT_EQ(s.variables.freespecvar, 57);
  EXPECT_DOUBLE_EQ(s.variables.vars[54], 1.0);
  // A variable declared without a value holds the uninitialised marker; the assignment alpha =
  // beta is compiled but not run, so it cannot fail here.
  EXPECT_DOUBLE_EQ(s.variables.vars[55], kUninitialised);
  EXPECT_DOUBLE_EQ(s.variables.vars[56], -2.5);
  // Arrays are numbered in the order of their definition after the built-in FREEFACTS, so TT is 2
  // and CC is 3.
  EXPECT_EQ(s.arrays.type(2), typeScriptText);
  EXPECT_EQ(s.arrays.type(3), typeConstFact);
  EXPECT_EQ(s.arrays.type(1), typeFreeFact);
  // The compiled block hangs below definblock, hence the two steps down. The variables statement
  // has no children, because its names and values went straight into the variable table.
  EXPECT_EQ(shape(s.tree.definblock->firstchild->firstchild), "2.35:variables");
  EXPECT_EQ(shape(s.tree.definblock->firstchild->child(4)), "2.1:alpha=[-3:beta]");

  struct Case {
    std::string text;
    std::string message;
  };
  // An array may be defined again with another numerical type, but not change between text and
  // numbers. Initial values must be literals, since nothing has been executed yet. The version
  // must be written as a real number: 1 is refused for its form, 1.35 for being larger than the
  // program's 1.343.
  const Case cases[] = {
      {"variables eps;", "* In variables declaration, var names must be in single quotes\n"},
      {"variables 'a=b';", "* A variable name cannot contain an equals sign:  a=b\n"},
      {"variables 'eps';", "* Already in use, cannot be defined as a variable:  eps\n"},
      {"variables 'x1' = yy;",
       "*/ Initial values for user-defined variables must be numerical\n"
       "*\\ (integer or real) values, not expressions or other variables!\n"},
      {"variables 'x1' 'x2';", "*/ A comma (or semicolon?) is missing\n*\\ When reading 'x2';\n"},
      {"defarr mydata, XX[3];", "* Bad type: mydata in definition of array XX\n"},
      {"defarr scripttext, XX[3];\ndefarr scriptdata, XX[3];",
       "Array cannot be redefined text --> numerical or numerical --> text\n"},
      {"defarr scriptdata, XX[3];\ndefarr freefact, XX[3];", "no error"},
      {"defarr maindata, XX.C1[3];", "Child notation not allowed in array definitions\n"},
      {"defarr maindata, XX[3], alias, YY;", "*  Cannot understand end of command \"defarr\"\n"},
      {"defarr maindata, XX;", "* Array reference with index value(s) is expected\n"},
      {"dummyarr maindata, DD[1];", "* Array reference without index values is expected\n"},
      {"xx = FREEFACTS[1,2];", "*  Wrong number of indices for array FREEFACTS        2\n"},
      {"version = 1;",
       "*/ When reading the TULM script text,\n*| expecting:\n*| real-valued literal value\n"
       "*| found in input buffer:\n*\\ 1;\n"},
      {"version = 1.343;", "no error"},
      {"version = 1.35;",
       "*/ Version # of this TULM program is 1.343\n"
       "*| The script specifies a larger version number        1.35000\n"
       "*| Please install a newer version of TULM!\n"
       "*| If this is impossible, try to change the version number in script.\n"
       "*\\ Maybe the script does not actually need the newest TULM features.\n"},
      {"debug loud;", "Bad keyword after \"debug\": loud\n"},
      {"xx == 1;", "* Variable name not followed by single equals sign\n"},
      {"##a 'x';", "* String variable name not followed by single equals sign\n"},
      {"'text';", "character string found when not expected\n"},
      {"5;",
       "*/ When reading the TULM script text,\n*| expecting:\n*| a command or assignment\n"
       "*| found in input buffer:\n*\\ 5;\n"},
      {"xx = 1 write 6, '(A)', 'x';",
       "*/ Semicolon not found when expected\n*\\ when reading:    write 6, '(A)', 'x';\n"},
      {"xx = write;",
       "*/ A command name:  write\n"
       "*| was encountered when expecting a value or expression.  Perhaps\n"
       "*\\ a semicolon is missing after the parameter(s) of the previous command?\n"},
      {"xx = );", "* Closing bracket \")\" encountered when not expected\n"},
      {"xx = ,;", "A comma encountered when not expected\n"},
      {"xx = =;", "An equals sign encountered when not expected\n"},
  };
  // Each text gets its own end!;, so an accepted case ends normally and yields "no error".
  for (const Case& c : cases) EXPECT_EQ(defineserror(c.text + "\nend!;"), c.message) << c.text;
}

TEST_F(Parser, SubroutinesAndCalls) {
  // The text has no end!; so that each test can append its own statements before closing the
  // section. It holds five statements: two dummy arrays, the subroutine and two real arrays.
  const std::string decl =
      "dummyarr freefact, DA;\ndummyarr scriptdata, DB;\n"
      "subroutine> Fill {xx, ##a} {DA, DB[]}; local yy; yy = xx; subroutine!;\n"
      "defarr freefact, FF[3];\ndefarr scriptdata, SD[3];\n";
  // The second call passes one array where two are declared, and this compiles. More arrays than
  // declared are an error in the table below.
  const Node* blk =
      defines(decl + "callsubr Fill {1, 'x'} {FF, SD[]};\ncallsubr Fill {2, ##b} {FF};\nend!;");
  const Node* sub = blk->child(3);
  // DA without brackets and DB[] with empty ones give the same node, with sub-kind -1 for an array
  // without indices. The call further down shows the same for FF and SD[].
  EXPECT_EQ(shape(sub),
            "2.12:subroutine>[-1:Fill 11:{[-3:xx -4:##a] 11:{[8.-1:DA[11:] 8.-1:DB[11:]] "
            "1:block[2.34:local[-3:yy] 2.1:yy=[-3:xx] 2.12:subroutine!]]");
  EXPECT_EQ(sub->nodelevel, 2);
  // 3 * 11 + 7 = 40 encodes the kinds of the parameters in their order. The call below has the
  // same code although it passes literals instead of variables, while the swapped list {'x', 1} is
  // refused as not matching.
  EXPECT_EQ(sub->child(2)->nodeaux, 3 * 11 + 7);
  EXPECT_EQ(s.subrs[1].name, "Fill");
  // The table entry links to the name node, not to the subroutine statement, and that node carries
  // the table index 1 in return.
  EXPECT_EQ(s.subrs[1].link, sub->firstchild);
  EXPECT_EQ(sub->firstchild->nodeival, 1);
  // DA is the first array of the script and so has number 2, after the built-in FREEFACTS.
  EXPECT_EQ(s.arrays.arrsdummy[2], 1);
  EXPECT_EQ(s.phase, phaseAfterSubroutine);
  const Node* call = blk->child(6);
  EXPECT_EQ(shape(call), "2.13:callsubr[-1:Fill 11:{[-2:1 -1:x] 11:{[8.-1:FF[11:] 8.-1:SD[11:]]]");
  EXPECT_EQ(call->child(2)->nodeaux, 3 * 11 + 7);

  struct Case {
    std::string text;
    std::string message;
  };
  // A call looks for the subroutine among those already declared, and the name must be unique. Its
  // array arguments have to be real arrays without indices; the declaration demands the opposite,
  // dummy arrays without a specifier. An array in the value list must be a single element, so
  // FF[0] is refused there.
  const Case cases[] = {
      {"callsubr Fill {1} {FF};", "Different numbers of dummy and actual non-array parameters\n"},
      {"callsubr Fill {'x', 1} {FF};",
       "Parameter lists in called subroutine and actual call do not match\n"},
      {"callsubr Fill {1, 'x'} {FF, SD, FF};",
       "# of actual array params > # of dummy array params\n"},
      {"callsubr Fill {1, 'x'} {FF[1]};", "* Array reference without index values is expected\n"},
      {"callsubr Fill {1, 'x'} {DA};",
       "*/ In the second actual parameter list, entries must be\n"
       "*| non-dummy array identifiers with or without brackets, e.g. AA,\n"
       "*\\ possibly containing child array (dot) notation e.g. XX.C1[],\n"},
      {"callsubr Fill {1, FF[0]} {FF};",
       "*/ If an array is used in a list of values,\n"
       "*| block mode (i.e. zero-valued literal indices) is not allowed,\n"
       "*\\ and one or more indices are needed inside brackets.\n"},
      {"callsubr Other {} {};",
       "*/ Problem in calling subroutine  Other\n"
       "*\\ Called subroutine was not found. Error in name? $include missing?\n"},
      {"callsubr 5 {} {};", "Subroutine name not found or not in correct form\n"},
      {"subroutine> Fill {} {}; subroutine!;",
       "Problem in subroutine name (name not unique?):  Fill\n"},
      {"subroutine> Other {} {FF}; subroutine!;",
       "*/ In the second dummy parameter list, entries must be\n"
       "*\\ dummy array identifiers with or without empty brackets\n"},
      {"subroutine> Other {} {DA.fkey}; subroutine!;",
       "Child notation not possible with dummy array parameters\n"},
      {"subroutine> Other {xx}; subroutine!;", "A semicolon encountered when not expected\n"},
      {"subroutine> Other {xx} xx; subroutine!;", "* Begin-of-list { not found when expected\n"},
      {"subroutine> Other {1} {}; subroutine!;",
       "*/ When reading the TULM script text,\n*| expecting:\n*| a numeric or text variable name\n"
       "*| found in input buffer:\n*\\ 1} {}; subroutine!;\n"},
      {"subroutine> Other {} {}; dummyarr freefact, DC; subroutine!;",
       "* Command \"dummyarr\" in wrong place. Use only in section \"defines\"!\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(defineserror(decl + c.text + "\nend!;"), c.message) << c.text;
  // These two use the equations section, because local needs an enclosing subroutine and dummy
  // arrays have no meaning beyond the declarations in the definitions.
  EXPECT_EQ(equationserror("end!;", "local xx;\nend!;"),
            "* Command \"local\" only allowed inside subroutine definitions\n");
  EXPECT_EQ(equationserror("dummyarr freefact, DA;\nend!;", "xx = Arrsum{DA[0]};\nend!;"),
            "*/ Dummy array identifiers may only occur in subroutine\n"
            "*\\ declarations, in first section \"defines\"\n");
}

TEST_F(Parser, FileAndSettingCommands) {
  const Node* blk = defines(
      "openfile 3, 'data.txt', R, 'data', 0, xx;\nread 3, '*', xx, ##a;\n"
      "write 6, '(A,TAB,I5)', 'n', 5;\nclosefile 3, delete;\nclosefile 4;\n"
      "hessian 7, '(5G12.4)', 1, 2;\nhessian 7, '(5G12.4)', 1, 2, 3, 4, 5;\n"
      "setrand 1, normal, 5;\ncgresets 1, 2, 3, 4, 5, 6;\nstop;\nfinish 'done';\nend!;");
  // Unquoted words such as R and quoted texts both become nodes of kind -1, so the tree does not
  // show which form was written. The variable at the end is optional; an error case below leaves
  // it out and is stopped at the A instead.
  EXPECT_EQ(shape(blk->child(1)), "2.17:openfile[-2:3 -1:data.txt -1:R -1:data -2:0 -3:xx]");
  // nodeival counts the items after unit and format: xx and ##a for read, and the text and the
  // number for write.
  EXPECT_EQ(blk->child(2)->nodeival, 2);
  EXPECT_EQ(blk->child(3)->nodeival, 2);
  // TAB in the format is replaced by a quoted tab character during compiling. The stored text may
  // have trailing blanks, so they are trimmed before comparing.
  EXPECT_EQ(std::string(support::rtrim(*blk->child(3)->child(2)->nodelongtext)), "(A,'\t',I5)");
  // The optional word delete leaves no child to look at; it shows in nodeaux, which stays 0
  // without it.
  EXPECT_EQ(blk->child(4)->nodeaux, 13);
  EXPECT_EQ(blk->child(5)->nodeaux, 0);
  // hessian takes two or five numbers after unit and format, so the long form has 2 + 5 = 7
  // children. Three and six numbers are refused below.
  EXPECT_EQ(blk->child(7)->childCount(), 7);
  // stop without a text gets a default one. nodetext holds just its first 11 characters, which is
  // why the closing bracket is missing here; the whole text is in nodelongtext.
  EXPECT_EQ(shape(blk->child(10)), "2.22:stop[-1:(No message]");
  EXPECT_EQ(std::string(support::rtrim(*blk->child(10)->firstchild->nodelongtext)), "(No message)");
  struct Case {
    std::string text;
    std::string message;
  };
  // write needs a real format and refuses both '*' and a blank one, although read above accepts
  // '*'. The text for stop may be a word or a quoted string, but not a number.
  const Case cases[] = {
      {"openfile 3, 'x', A, 'x', 0;",
       "Third parameter of command \"openfile\" must be  R  or  W\n"},
      {"closefile 3, keep;", "The optional 2. parameter of \"closefile\" can only be \"delete\"\n"},
      {"write 6, '*', xx;", "* All kinds of writing must be done with format\n"},
      {"write 6, ' ', xx;", "* All kinds of writing must be done with format\n"},
      {"write 6 '(A)';",
       "*/ A comma or \",\" expected after previous item,\n"
       "*\\ but the text after item is: '(A)';\n"},
      {"read 3, '*', 5;", "*/ Expecting but not finding array designator\n*\\ in:  5;\n"},
      {"hessian 7, '(G12.4)', 1, 2, 3;", "* Semicolon found when not expected\n"},
      {"hessian 7, '(G12.4)', 1, 2, 3, 4, 5, 6;",
       "*/ Semicolon not found when expected\n*\\ when reading:    , 6;\n"},
      {"cgresets 1, 2, 3, 4, 5;",
       "*/ A comma or \",\" expected after previous item,\n*\\ but the text after item is: ;\n"},
      {"setrand 1, gauss, 5;",
       "* Random number distribution must be \"uniform\", \"normal\", or \"poisson\"\n"},
      {"concat xx, 'a', 1, 1, 'b', 1, 1;",
       "First parameter of concat must be text array element or text variable\n"},
      {"stop 5;",
       "*/ A keyword, quoted character string, or character array expected,\n"
       "*\\ but a numerical item was encountered\n"},
      {"sleep 1, 2;", "*/ Semicolon not found when expected\n*\\ when reading:    , 2;\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(defineserror(c.text + "\nend!;"), c.message) << c.text;
}

TEST_F(Parser, InternalErrors) {
  // The word scequ> is recognised as a command with code 10, but mynewnode has no branch for it,
  // so the failure is reported as internal and not as a mistake in the script.
  EXPECT_EQ(equationserror("end!;", "scequ> XX[1]; scequ!;\nend!;"),
            "internal: Unknown command code in \"mynewnode\":       10\n");
  script("end>;\n");
  s.phase = phaseCompileDefines;
  int status = ends([&] { mynewnode(env, s.tree.definblock, expBlock); });
  EXPECT_EQ(message(status), "internal: Unknown command code in \"mynewnode\":       39\n");
  // Without this, message would find the header of the previous failure first and return its text
  // again.
  clear();
  // Here the node type passed in is itself unknown, so the error comes from the argument and not
  // from the script text.
  status = ends([&] { mynewnode(env, s.tree.definblock, 10); });
  EXPECT_EQ(message(status), "internal: Unknown type code seen in \"mynewnode\":       10\n");
}

TEST_F(Parser, DebugOffStopsTheDebuggingOutput) {
  defines("debug on;\nxx = 1;\ndebug off;\nyy = 2;\nend!;");
  const std::string l = log.str();
  // The log is cleared before compiling starts, so these lines come from this script. Tokens are
  // logged while debug is on: xx stands between the two commands, and yy comes after the second.
  EXPECT_NE(l.find(" Gettoken (txt,type,ival,be-f):xx"), std::string::npos);
  EXPECT_EQ(l.find(" Gettoken (txt,type,ival,be-f):yy"), std::string::npos);
  EXPECT_EQ(s.debug, 0);
  // debug off resets debug but leaves debug2 at 1, so the two flags must not be taken as equal.
  EXPECT_EQ(s.debug2, 1);
}

TEST_F(Parser, TextAfterTheLastSectionIsNeverRead) {
  // The first end! closes the definitions and compilelater reads the later sections. The words
  // after the fourth end! would be a syntax error if they were compiled.
  script("end!;\nend!;\nend!;\nend!; this is never read\n" + std::string(200, 'x') + "\n");
  s.phase = phaseCompileDefines;
  s.sectionname = "defines";
  mynewnode(env, s.tree.definblock, expBlock);
  EXPECT_EQ(ends([&] { compilelater(env); }), -1);
  EXPECT_EQ(state.linenumber, 4);
}

}  // namespace
}  // namespace tulm::script
