#include "script/script.h"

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

void inittulm(ScriptEnv& env) {
  Script& s = env.script;
  // The random streams are initialised by the random-number module when the executor starts.
  s.source.tokenfile = kScriptUnit;
  s.source.libfilnam.clear();
  s.arrays.arrsdummy[0] = 1;

  Variables& v = s.variables;
  const auto& names = specialnames();
  for (int32_t i = 1; i <= kNumKeywords; ++i)
    v.keywords[static_cast<std::size_t>(i)] =
        i <= kNumSpecialVars ? std::string(names[static_cast<std::size_t>(i)]) : "???";
  v.freespecvar = kFirstUserVariable;
  v.vars[11] = 1;               // nolimits
  v.vars[12] = -6;              // masked
  v.vars[14] = -5;              // locked
  v.vars[15] = -1;              // lohilimits
  v.vars[16] = 0;               // lolimit
  v.vars[18] = 1e-8;            // eps
  v.vars[20] = 0;               // advance
  v.vars[26] = kUninitialised;  // periodonly
  v.vars[41] = 0;               // commalimit
  v.vars[48] = 0;               // tabiscomma
  v.vars[49] = 0;               // tonewline
  v.vars[50] = 0;               // equcnt

  initcommands(s.comms, env.console);
  for (Subroutine& e : s.subrs) e = Subroutine{};
  for (auto& level : v.stringvars)
    for (std::string& text : level) text = longtext(kUnassignedText);

  s.textblockbuffer.allocate(0, s.textblockbufsize, std::string(kLongTextLength, ' '));
  s.blockbuffer.allocate(1, s.blockbufsize, 0.0);
  s.blockbuffer2.allocate(1, s.blockbufsize, 0.0);
  s.equbuf.allocate(0, kEquBufSize, 0);
  s.writer = EquationWriter{};

  Tree& tree = s.tree;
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
