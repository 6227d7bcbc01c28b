// Grammar of the control-flow commands: "if", "for", "while", subroutines and their calls,
// "local", "debug", "stop", "finish" and "section".
#include "format/format.h"
#include "script/parser.h"
#include "script/tokenizer.h"

namespace tulm::script {

using format::FormatItem;

namespace {

// Reads the parts of a control-flow statement in their fixed order, hangs them under the statement
// node as children and stops with a fatal error where the syntax is broken. parsecontrol picks the
// grammar from the command code. Subroutines and their calls meet in env.script: a declaration
// stores its name node in subrs, and a call compares its own parameter lists with the siblings of
// that node. The phase, also in env.script, limits where "subroutine" and "local" may stand.
bool issection(const Tree& tree, const Node* node) {
  return node != nullptr &&
         (node == tree.definblock || node == tree.equblock || node == tree.preblock ||
          node == tree.postblock || node == tree.callbackblock);
}

// The children come in pairs of condition and block, one pair per branch. For example, an "if"
// with condition a and a plain "else" gives a, block, 1, block.
void ifcommand(ScriptEnv& env, Node* node) {
  argument(env, node, expValue);
  stopifnotsemicolon(env, node);
  bool elseSeen = false;
  while (true) {
    Node* block = argument(env, node, expBlock);
    const Node* last = block->lastchild;
    // Only a block whose last child is an else-type node is followed by another branch; an empty
    // block ends the statement too.
    if (last == nullptr || last->nt1 != kindElse) return;
    if (last->nodetext == "else") {
      // The flag is not cleared inside the loop, so one "if" takes at most one plain "else", even
      // with a conditional branch in between.
      if (elseSeen) env.console.fatal0("\"else\" cannot occur two times in a row");
      elseSeen = true;
      // A plain "else" has no condition in the source, so a literal 1 takes its place and keeps
      // the pairs complete. It borrows the line number of the "else".
      Node* one = env.script.tree.newnode(node);
      one->nt1 = kindNumLiteral;
      one->nodeival = 1;
      one->nodervalue = 1.0;
      one->nodetext.assign(1, '1');
      one->nodeline = last->nodeline;
    } else {
      argument(env, node, expValue);
    }
    stopifnotsemicolon(env, node);
  }
}

// A brace after the equals sign selects the form with the children variable, value list, block.
// Otherwise they are variable, initial value, colon, increment, colon, limit, block. The colons
// remain as nodes, so code that walks the children has to count them.
void forcommand(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  support::Console& con = env.console;
  argument(env, node, expNumVar);
  scratchtoken(env);
  if (s.token.tokentype != tokAssign)
    con.fatal0("Single equals sign missing in \"for\" command, after loop variable");
  if (nextchar(s) == '{') {
    argument(env, node, expValueList);
  } else {
    argument(env, node, expValue);
    debuglog(env, "Initial value node OK");
    if (argument(env, node, expValue)->nt1 != kindColon)
      con.fatal0("A colon is required between initial value and increment in a \"for\" command");
    argument(env, node, expValue);
    debuglog(env, "Increment value node OK");
    if (argument(env, node, expValue)->nt1 != kindColon)
      con.fatal0("A colon is required between increment and upper limit in a \"for\" command");
    argument(env, node, expValue);
    debuglog(env, "Final value node OK");
  }
  stopifnotsemicolon(env, node);
  argument(env, node, expBlock);
}

void subroutine(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  support::Console& con = env.console;
  if (s.phase > phaseAfterSubroutine)
    con.fatal0("* Command \"subroutine\" in wrong place. Use only in section 1!");
  // Set before the body is parsed, because "local" is accepted only in this phase.
  s.phase = phaseInSubroutine;
  debuglog(env, " Compiling subroutine declaration");
  Node* name = argument(env, node, expSubrName);
  // A number above zero means that the name already has a declaration; a new name arrives with its
  // number negated.
  if (name->nodeival > 0)
    con.fatal0("Problem in subroutine name (name not unique?):  " + name->nodetext);
  // For example, -3 becomes 3, and subrs[3] then links to this name node, where callsubr looks for
  // it.
  const int32_t n = -name->nodeival;
  name->nodeival = n;
  s.subrs[static_cast<std::size_t>(n)].link = name;
  if (s.debug)
    for (const std::string& r : format::formatRecords(
             "(A, I6)", {FormatItem::text(" Stored link to subroutine " + name->nodetext),
                         FormatItem::integer(n)}))
      con.writeLog(r);
  // callsubr reaches these lists as the first and second sibling after the name node, so nothing
  // may be inserted between the three and their order must stay.
  argument(env, node, expVarList);
  argument(env, node, expDummyArrays);
  stopifnotsemicolon(env, node);
  argument(env, node, expBlock);
  // From here "local" is refused again, while a further "subroutine" is still accepted.
  s.phase = phaseAfterSubroutine;
}

void callsubr(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  support::Console& con = env.console;
  Node* name = argument(env, node, expSubrName);
  // An undeclared name has a negative number. The absolute value makes it usable as an index
  // before the sign is tested.
  const int32_t n = name->nodeival < 0 ? -name->nodeival : name->nodeival;
  const Node* decl = s.subrs[static_cast<std::size_t>(n)].link;
  if (name->nodeival < 0 || decl == nullptr) {
    con.fasolerror0("*/ Problem in calling subroutine  " + name->nodetext);
    con.fatal0("*\\ Called subroutine was not found. Error in name? $include missing?");
  }
  name->nodeival = n;
  const Node* values = argument(env, node, expValueList);
  const Node* arrays = argument(env, node, expActualArrays);
  const Node* dummyvars = decl->next;
  const Node* dummyarrays = dummyvars->next;
  if (s.debug) {
    con.writeLog(" Called and calling: " + decl->nodetext + " " + name->nodetext + " =?=");
    con.writeLog(listed("Elements in param lists:  ", {dummyvars->nodeival, values->nodeival,
                                                       dummyarrays->nodeival, arrays->nodeival}));
  }
  // The counts are compared first, so that a different number of parameters gets its own
  // message rather than the more general one about the type signatures.
  if (values->nodeival != dummyvars->nodeival)
    con.fatal0("Different numbers of dummy and actual non-array parameters");
  if (values->nodeaux != dummyvars->nodeaux)
    con.fatal0("Parameter lists in called subroutine and actual call do not match");
  // Fewer actual arrays than dummy arrays are accepted: with 3 dummies a call with 2 passes this
  // test and a call with 4 fails.
  if (arrays->nodeival > dummyarrays->nodeival)
    con.fatal0("# of actual array params > # of dummy array params");
  debuglog(env, " Stored call to subroutine " + name->nodetext);
  stopifnotsemicolon(env, node);
}

void local(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  if (s.phase != phaseInSubroutine)
    env.console.fatal0("* Command \"local\" only allowed inside subroutine definitions");
  // The list may be empty, in which case the statement gets no children.
  if (nextchar(s) != ';') {
    // The semicolon is made the terminator of the node itself, and the loop adds variables until
    // that closes it.
    node->setterm(';');
    while (!closed(node)) mynewnode(env, node, expNumVar);
  }
  stopifnotsemicolon(env, node);
}

void debug(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  const Node* word = argument(env, node, expWord);
  if (word->nodetext == "on") {
    s.debug = s.debug2 = 1;
  } else if (word->nodetext == "full") {
    s.debug = s.debug2 = s.fulldebug = 1;
  } else if (word->nodetext == "off") {
    // Only debug is cleared here; debug2 and fulldebug keep the values that "on" or "full" gave
    // them.
    s.debug = 0;
  } else {
    env.console.fatal0("Bad keyword after \"debug\": " + word->nodetext);
  }
  stopifnotsemicolon(env, node);
}

void stop(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  if (nextchar(s) == ';') {
    debuglog(env, "Creating default message node for stop or finish");
    // With no message given, a text constant is built by hand, so that the statement has a text
    // child in both forms. Its line number comes from the command.
    Node* text = s.tree.newnode(node);
    text->nt1 = kindTextConst;
    text->nt2 = 1;
    text->nodelongtext = s.tree.newlongtext("(No message)");
    text->nodetext = nodetextOf("(No message)");
    text->nodeline = node->nodeline;
  } else {
    argument(env, node, expText);
  }
  stopifnotsemicolon(env, node);
}

void section(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  support::Console& con = env.console;
  const Node* name = argument(env, node, expWord);
  if (name->nodetext != s.sectionname)
    con.fatal0("Bad name used for section. Expecting name: " + s.sectionname);
  // The statement must sit exactly two levels below one of the five section blocks. issection also
  // takes the null pointer that a shallower node could yield.
  Node* grand = node->parent->parent;
  if (!issection(s.tree, grand) || grand->beflag != 49)
    con.fatal0("\"section>\" used in wrong place???");
  // The flag goes from 49 to 48 once the name and place are accepted, so a second "section" in the
  // same block fails the test above.
  grand->beflag = 48;
  s.endused = -1;
  stopifnotsemicolon(env, node);
}

}  // namespace

void parsecontrol(ScriptEnv& env, Node* node, int32_t code) {
  switch (code) {
    case cmdIf:
      ifcommand(env, node);
      return;
    case cmdFor:
      forcommand(env, node);
      return;
    // The children are the condition and then the block.
    case cmdWhile:
      argument(env, node, expValue);
      stopifnotsemicolon(env, node);
      argument(env, node, expBlock);
      return;
    case cmdSubroutine:
      subroutine(env, node);
      return;
    case cmdCallsubr:
      callsubr(env, node);
      return;
    case cmdLocal:
      local(env, node);
      return;
    case cmdDebug:
      debug(env, node);
      return;
    case cmdStop:
    case cmdFinish:
      stop(env, node);
      return;
    case cmdSection:
      section(env, node);
      return;
    default:
      env.console.ifatali("Unknown command code in \"mynewnode\": ", code);
  }
}

}  // namespace tulm::script
