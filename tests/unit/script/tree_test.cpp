/*
 * Builds small node trees and tables by hand, then checks how nodes are linked, walked and printed
 * and what the command and function tables hold. Nodes come from a Tree, which links a new node as
 * the last child of the parent it is given, so the order of the newnode calls fixes the shape.
 * Printing and walking write to the console of a Sinks object, whose captured log is compared as
 * text. A fatal error ends the run by throwing support::RunEnded, which lets a test catch it and
 * look at the exit status.
 */
#include "script/tree.h"

#include <gtest/gtest.h>

#include <sstream>

#include "format/format.h"
#include "script/script.h"
#include "test_support.h"

namespace tulm::script {
namespace {

using testsupport::Sinks;

TEST(Tree, NewNodesAreLinkedInSourceOrderAndInheritTheLevel) {
  Tree tree;
  Node* root = tree.newnode(nullptr);
  // Set before a is created, because a child copies the level of its parent at creation.
  root->nodelevel = 3;
  Node* a = tree.newnode(root);
  EXPECT_EQ(root->firstchild, a);
  EXPECT_EQ(root->lastchild, a);
  EXPECT_EQ(a->prev, nullptr);
  EXPECT_EQ(a->parent, root);
  EXPECT_EQ(a->nodelevel, 3);
  EXPECT_EQ(a->nt1, 0);
  EXPECT_TRUE(a->nodetext.empty());
  EXPECT_EQ(a->arrref, nullptr);
  EXPECT_EQ(a->nodelongtext, nullptr);
  Node* b = tree.newnode(root);
  EXPECT_EQ(root->firstchild, a);
  EXPECT_EQ(root->lastchild, b);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->prev, a);
  EXPECT_EQ(root->childCount(), 2);
  // Children are numbered from 1, so 2 is b, and a number past the last child gives null instead
  // of an error.
  EXPECT_EQ(root->child(2), b);
  EXPECT_EQ(root->child(3), nullptr);
}

// Nodes refer to one another by plain pointers, so storage that moved its elements while growing
// would leave root, first and the links between them dangling. The 10000 extra nodes force such
// growth.
TEST(Tree, NodesKeepTheirAddressesWhileTheTreeGrows) {
  Tree tree;
  Node* root = tree.newnode(nullptr);
  Node* first = tree.newnode(root);
  for (int i = 0; i < 10000; ++i) tree.newnode(root);
  EXPECT_EQ(root->firstchild, first);
  EXPECT_EQ(first->parent, root);
}

TEST(Tree, ReplaceKeepsTheSiblingChain) {
  Tree tree;
  Node* root = tree.newnode(nullptr);
  Node* a = tree.newnode(root);
  Node* b = tree.newnode(root);
  Node* c = tree.newnode(root);
  Node* g = tree.newnode(nullptr);
  // The order matters: g first takes the place of b between a and c, and only then is b hung below
  // g. The result is one extra level around b, with the rest of the chain unchanged.
  Tree::replace(b, g);
  Tree::append(g, b);
  EXPECT_EQ(a->next, g);
  EXPECT_EQ(g->prev, a);
  EXPECT_EQ(g->next, c);
  EXPECT_EQ(c->prev, g);
  EXPECT_EQ(g->parent, root);
  EXPECT_EQ(g->firstchild, b);
  EXPECT_EQ(b->parent, g);
  // Replacing the last and then the first child also has to update lastchild and firstchild of the
  // parent, not just the neighbours' links.
  Node* h = tree.newnode(nullptr);
  Tree::replace(c, h);
  EXPECT_EQ(root->lastchild, h);
  Node* k = tree.newnode(nullptr);
  Tree::replace(a, k);
  EXPECT_EQ(root->firstchild, k);
}

TEST(Tree, TonextchildReportsLastChildEndNodeAndOrdinaryNode) {
  Sinks s;
  Tree tree;
  Node* root = tree.newnode(nullptr);
  Node* a = tree.newnode(root);
  Node* b = tree.newnode(root);
  Node* end = tree.newnode(root);
  end->beflag = -14;
  // A value that tonextchild does not report here, so the first check proves that status is
  // written.
  int32_t status = 99;
  Node* n = a;
  tonextchild(n, status, s.console, false);
  EXPECT_EQ(n, b);
  EXPECT_EQ(status, 1);
  // The end node is the last child as well, but arriving there reports -1 for its negative beflag.
  // Status 0 comes only from the next call, which finds no sibling and leaves n where it is.
  tonextchild(n, status, s.console, false);
  EXPECT_EQ(n, end);
  EXPECT_EQ(status, -1);
  tonextchild(n, status, s.console, false);
  EXPECT_EQ(n, end);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(s.log.str(), "");
}

// The overload without a status argument has no way to report that the chain is finished, so a
// missing sibling ends the run with status 2. Callers must know that another node follows.
TEST(Tree, TonextchildWithoutStatusPastTheLastChildIsAnInternalError) {
  Sinks s;
  Tree tree;
  Node* root = tree.newnode(nullptr);
  Node* a = tree.newnode(root);
  try {
    tonextchild(a, s.console, false);
    FAIL() << "no error";
  } catch (const support::RunEnded& end) {
    EXPECT_EQ(end.status, 2);
  }
  EXPECT_NE(s.log.str().find("INTERNAL ERROR in TULM:"), std::string::npos);
  EXPECT_NE(s.log.str().find(" trying to access past last node in chain"), std::string::npos);
}

TEST(Tree, TonextchildDebuggingLines) {
  Sinks s;
  Tree tree;
  Node* root = tree.newnode(nullptr);
  Node* a = tree.newnode(root);
  Node* b = tree.newnode(root);
  b->nt1 = 2;
  b->nt2 = 15;
  b->nodetext = "write";
  Node* end = tree.newnode(root);
  end->beflag = -49;
  int32_t status = 0;
  // The debugging line describes the node arrived at, not the one left: the first call starts at a
  // and prints the 2, 15 and "write" of b. The third call finds nothing after the end node.
  tonextchild(a, status, s.console, true);
  tonextchild(a, status, s.console, true);
  tonextchild(a, status, s.console, true);
  EXPECT_EQ(s.log.str(),
            "  Tonextchild:  nt1=   2  nt2=  15  nodetext = write\n"
            "  Tonextchild: end node\n"
            "  Tonextchild: no next child\n");
}

TEST(CommandTable, HoldsTheCommandsWithTheirLevelsAndDefaults) {
  Sinks s;
  CommandTable comms;
  initcommands(comms, s.console);
  EXPECT_EQ(comms[cmdEqu].name, "equ");
  EXPECT_EQ(comms[cmdEqu].lowest, 2);
  EXPECT_EQ(comms[cmdEqu].highest, 2);
  EXPECT_EQ(comms[cmdEqu].levelToSet, 5);
  EXPECT_EQ(comms[cmdEqu].block, 1);
  EXPECT_EQ(comms[cmdSubroutine].length, 10);
  EXPECT_EQ(comms[cmdDummyarr].highest, 2);
  EXPECT_EQ(comms[cmdAt].name, "@");
  EXPECT_EQ(comms[cmdAt].lowest, 6);
  EXPECT_EQ(comms[cmdSection].block, 1);
  EXPECT_EQ(comms[cmdSleep].name, "sleep");
  // Codes without a command keep the defaults: the name "?" with its length 1, and the level range
  // 0 to 1000.
  for (int32_t unused : {1, 2, 31, 41, 50}) {
    EXPECT_EQ(comms[unused].name, "?") << unused;
    EXPECT_EQ(comms[unused].length, 1);
    EXPECT_EQ(comms[unused].lowest, 0);
    EXPECT_EQ(comms[unused].highest, 1000);
    EXPECT_EQ(comms[unused].block, 0);
  }
  int defined = 0;
  // Adds 1 for each slot whose name is not "?". Adding or removing a command changes the total, so
  // 37 must be updated with the table.
  for (int32_t c = 1; c <= kCommandSlots; ++c) defined += comms[c].name != "?";
  EXPECT_EQ(defined, 37);
}

TEST(CommandTable, ACodeAbove50IsAnInternalError) {
  Sinks s;
  CommandTable comms;
  try {
    // Code 51 is one above the highest accepted code. It must be refused with an internal error,
    // not written behind the table.
    initcommand(comms, s.console, 51, "toomany", 0, 50, 0, 0);
    FAIL();
  } catch (const support::RunEnded& end) {
    EXPECT_EQ(end.status, 2);
  }
  EXPECT_NE(s.log.str().find(" Command table size exceeded"), std::string::npos);
}

TEST(FunctionTable, NamesKindsAndParameterCodes) {
  const auto& f = fdef();
  EXPECT_EQ(f[9].name, "Sqrt");
  EXPECT_EQ(f[14].parcode, 6);
  EXPECT_EQ(f[38].name, "Iformat");
  EXPECT_EQ(f[38].kind, 2);
  EXPECT_EQ(f[40].parcode, 21);
  EXPECT_EQ(f[62].name, "Mxcorrel");
  // Numbers without a function still have an entry, with kind 1 and parameter code 4, so the table
  // can be indexed by function number without gaps.
  for (int unused : {5, 6, 7, 8, 15, 26, 31, 32, 33, 63, 67}) {
    EXPECT_EQ(f[static_cast<std::size_t>(unused)].name, "?") << unused;
    EXPECT_EQ(f[static_cast<std::size_t>(unused)].kind, 1);
    EXPECT_EQ(f[static_cast<std::size_t>(unused)].parcode, 4);
  }
  // Every parameter-list code starts at an element type.
  const auto& t = partypes();
  // A parcode is an index into partypes(), not a type: function 14 has code 6, so t[6] is what
  // gets tested. Unused numbers take part too, through their default code 4.
  for (int n = 1; n <= kNumFunctions; ++n) {
    int32_t code = f[static_cast<std::size_t>(n)].parcode;
    int32_t first = t[static_cast<std::size_t>(code)];
    EXPECT_TRUE(first == 4 || first == 8 || first == 11 || first == 14 || first == 17 ||
                first == 19 || first == 38)
        << n;
  }
}

class PrintTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node line shows nt2 with at least two digits (I3.2).
    if (format::formatRecords("(I3.2)", {format::FormatItem::integer(1)}).front() != " 01")
      GTEST_SKIP() << "the format engine does not write Iw.m yet";
  }
  // Appends a node below parent, or starts a separate root when parent is null. The text and ival
  // are independent: a number node needs both, as in "5" and 5, and an omitted ival prints as (0).
  Node* add(Node* parent, int32_t nt1, int32_t nt2, const char* text, int32_t ival = 0) {
    Node* n = tree.newnode(parent);
    n->nt1 = nt1;
    n->nt2 = nt2;
    n->nodetext = text;
    n->nodeival = ival;
    return n;
  }
  Sinks s;
  Tree tree;
};

// Values of nodeival take the narrowest of the four widths; a quoted string shows its text.
TEST_F(PrintTree, NodeValuesAndTexts) {
  Node* st = add(nullptr, 2, 15, "write");
  add(st, -2, 12, "5", 5);
  add(st, -2, 12, "-10", -10);
  add(st, -2, 12, "1000", 1000);
  // Needs five characters, one more than the widest field, and therefore prints as ****.
  add(st, -2, 12, "12345", 12345);
  // For this node the parentheses hold nodelongtext in place of nodeival, so the short and the
  // long text differ to show which one is printed.
  Node* q = add(st, -1, 1, "hello world");
  q->nodelongtext = tree.newlongtext("hello world, again");
  // The seventh item, counting "write" as the first. The line is full after six, so it ends in
  // "..." and this node starts a new one.
  Node* f = add(st, 6, 38, "Iformat", 38);
  f->nodelongtext = tree.newlongtext("");
  printtree(s.console, *st);
  EXPECT_EQ(s.log.str(),
            "nt1:nt2:nodetext    or   nt1:nt2:nodetext(nodeival)\n"
            "  2: 15:write(0) {{ -2: 12:5(5) -2: 12:-10(-10) -2: 12:1000(1000) -2: 12:12345(****)"
            " -1: 01:hello world(hello world, again) ...\n"
            "    6: 38:Iformat(38)*}}\n"
            " .\n");
}

// A block starts a new line indented by its depth; a line of more than six items is broken.
TEST_F(PrintTree, BlocksAndLongLines) {
  Node* section = add(nullptr, 1, 10, "");
  Node* blk = add(section, 1, 10, "block");
  Node* st = add(blk, 2, 18, "defarr");
  // The count of six starts at "defarr", not at the block before it: five of the eight children
  // fit on the first line and three go to the next. The section and block nodes, with nt1 1, print
  // no value.
  for (int i = 1; i <= 8; ++i) add(st, -2, 11, "7", 7);
  add(blk, 2, 39, "end!");
  printtree(s.console, *section);
  EXPECT_EQ(s.log.str(),
            "nt1:nt2:nodetext    or   nt1:nt2:nodetext(nodeival)\n"
            " \n"
            " .  1: 10: {{ \n"
            " . .  1: 10:block {{  2: 18:defarr(0) {{ -2: 11:7(7) -2: 11:7(7) -2: 11:7(7)"
            " -2: 11:7(7) -2: 11:7(7) ...\n"
            "       -2: 11:7(7) -2: 11:7(7) -2: 11:7(7)}}\n"
            " . . .  2: 39:end!(0)}}\n"
            " . .}}\n"
            " .\n");
}

TEST(PrintArrref, TitleIdentifierAndFields) {
  Sinks s;
  Tree tree;
  Node* n = tree.newnode(nullptr);
  // A new node has a null arrref, so one must be attached before its fields can be set.
  n->arrref = tree.newarrref();
  *n->arrref = ArrRef{};
  // The fields dummycode and specpermit are left at zero and show up as the fourth and seventh
  // numbers of the last line.
  n->arrref->code = 3;
  n->arrref->type = 2;
  n->arrref->spectype = 6;
  n->arrref->numinds = 2;
  n->arrref->blockmode = 1;
  printarrref(s.console, *n, "FF");
  EXPECT_EQ(s.log.str(),
            "  Arrname, -code, -type, -spectype, dummycode, numinds, blockmode, specpermit\n"
            "  FF\n"
            "                3      2      6      0      2      1      0\n");
}

}  // namespace
}  // namespace tulm::script
