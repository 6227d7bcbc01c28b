/*
 * Builds the empty script state that compiling and running start from, and finds the parse and
 * execute procedures of a command family. inittulm fills the variable, command, subroutine and
 * text tables, sizes the work buffers, and then creates the tree with its five section blocks. The
 * predefined array is entered last.
 */
#include "script/script.h"

#include "script/executor.h"
#include "script/parser.h"
#include "script/variables.h"

namespace tulm::script {

namespace {

const std::string kUnassignedText = " Error: this text variable has not been assigned a value!";

Node* sectionnode(Tree& tree, int32_t level) {
  Node* node = tree.newnode(tree.root);
  node->nt1 = kindBlock;
  node->beflag = 49;
  node->nodelevel = level;
  return node;
}

}  // namespace

// The family's numeric value is the index, with no range check, so a new family needs its row at
// the matching position.
const FamilyProcedures& familyprocedures(CommandFamily family) {
  // In the order of CommandFamily.
  static constexpr std::array<FamilyProcedures, kNumCommandFamilies> procedures = {{
      {nullptr, nullptr},               // none
      {parsecontrol, execcontrol},      // control
      {parsefiles, execfilestatement},  // files
      {parseequations, execequation},   // equations
      {parsevariables, execvariables},  // variables
      {parsesettings, execsettings},    // settings
  }};
  return procedures[static_cast<std::size_t>(family)];
}

void inittulm(ScriptEnv& env) {
  Script& s = env.script;
  // The random streams are initialised by the random-number module when the executor starts.
  s.source.tokenfile = kScriptUnit;
  s.source.libfilnam.clear();
  s.arrays.arrsdummy[0] = 1;

  Variables& v = s.variables;
  initspecvars(v);
  // Slots 54..189 hold a placeholder name until a script variable takes them, starting at
  // freespecvar.
  for (int32_t i = kFirstUserVariable; i <= kNumKeywords; ++i)
    v.keywords[static_cast<std::size_t>(i)] = "???";
  v.freespecvar = kFirstUserVariable;

  initcommands(s.comms, env.console);
  for (Subroutine& e : s.subrs) e = Subroutine{};
  // Every call level is filled, so a text variable read before assignment yields the error text,
  // not a blank.
  for (auto& level : v.stringvars)
    for (std::string& text : level) text = longtext(kUnassignedText);

  s.textblockbuffer.allocate(0, s.textblockbufsize, std::string(kLongTextLength, ' '));
  s.blockbuffer.allocate(1, s.blockbufsize, 0.0);
  s.blockbuffer2.allocate(1, s.blockbufsize, 0.0);
  s.equbuf.allocate(0, kEquBufSize, 0);
  s.writer = EquationWriter{};

  Tree& tree = s.tree;
  // The root must exist first, because sectionnode passes tree.root to newnode for each section.
  tree.root = tree.newnode(nullptr);
  tree.root->nt1 = kindBlock;
  tree.root->nodetext = "root";
  tree.root->nodelevel = 0;
  tree.definblock = sectionnode(tree, 1);
  tree.equblock = sectionnode(tree, 2);
  tree.preblock = sectionnode(tree, 3);
  tree.postblock = sectionnode(tree, 3);
  tree.callbackblock = sectionnode(tree, 3);

  Arrays& a = s.arrays;
  a.arridents[1] = "FREEFACTS";
  a.arrstypes[1] = typeFreeFact;
  a.arrsnuminds[1] = 1;
  a.arrdimdef = 1;
}

}  // namespace tulm::script
