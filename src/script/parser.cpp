/*
 * Builds the syntax tree of a script section by recursive descent over one shared token, s.token,
 * and the character buffer behind it. mynewnode reads a token, fills a new node from it and passes
 * it to block, statement, value, arrayreference or list, which call mynewnode again for their
 * parts. The parent decides how its items end: setterm names the closing character, separator
 * swallows it and marks the parent '%', and closed() then stops the caller's loop. Nested calls
 * overwrite s.token, so whatever is needed from it must be taken before the next child is parsed.
 * Errors end in a fatal message; there is no recovery path.
 */
#include "script/parser.h"

#include <new>

#include "format/format.h"
#include "script/source.h"
#include "script/tokenizer.h"

namespace tulm::script {

using format::FormatItem;
using support::rtrim;

namespace {

// Characters that continue an expression after an operand. kOperatorHint adds the comparison-like
// characters, but serves only to word the missing-semicolon message.
constexpr std::string_view kExpressionOperators = "&|+-*/\\^?";
constexpr std::string_view kOperatorHint = "&|+-*/\\^?>=<~";
constexpr int32_t kFunctionBcopying = 47;  // the one function that may be called with {}

struct Specifier {
  std::string_view word;
  int32_t code;
};
// Codes 6 to 26 continue the numbering of the type codes -1 to 5 in kTypeWords, so one field,
// ArrRef::spectype, can hold either, and arrtypeok can judge both. No specifier has code 0, which
// newarrindices uses for "not found".
constexpr Specifier kSpecifiers[] = {
    {"fkey", 6},       {"flow", 7},    {"fgrad", 8},    {"C1", 9},      {"C2", 10},
    {"C3", 11},        {"errmod", 12}, {"res", 13},     {"sres", 14},   {"fprecc", 15},
    {"fhigh", 16},     {"fhdiag", 17}, {"separam", 18}, {"stddev", 19}, {"posoutdis", 20},
    {"negoutdis", 21}, {"aux1", 22},   {"aux2", 23},    {"aux3", 24},   {"aux4", 25},
    {"fslow", 26}};

struct TypeWord {
  std::string_view word;
  int32_t code;
};
constexpr TypeWord kTypeWords[] = {{"maindata", 0},  {"auxdata", 1},    {"freefact", 2},
                                   {"sefact", 3},    {"scriptdata", 4}, {"scripttext", 5},
                                   {"constfact", -1}};

// The gaps at 10 and 20 are unassigned codes and are refused.
bool validtype(int32_t mytype) {
  return (mytype >= 1 && mytype <= 9) || (mytype >= 11 && mytype <= 19) ||
         (mytype >= 21 && mytype <= 27) || mytype == expBlockRef;
}

// Relies on the list codes being contiguous, 21 to 25. mynewnode uses it to demand a '{' for these
// codes and to refuse one for the others.
bool islistcode(int32_t mytype) {
  return mytype >= expVarList && mytype <= expParams;
}

// A null parent gives a detached node, which the caller must link into the tree itself, as
// mightbeexpression does.
Node* newnode(ScriptEnv& env, Node* parent) {
  try {
    return env.script.tree.newnode(parent);
  } catch (const std::bad_alloc&) {
    env.console.fatal0("Out of memory");
  }
}

void blockmessage(ScriptEnv& env) {
  env.console.fasolerror0("*/ Array block notation, i.e. zero-valued indices, cannot be used");
  env.console.fasolerror0("*| when a single value is needed. Also cannot be used");
  env.console.fatal0("*\\ within an expression, use a program loop instead!");
}

void keywordexpected(ScriptEnv& env) {
  env.console.fasolerror0("*/ A keyword, quoted character string, or character array expected,");
  env.console.fatal0("*\\ but a numerical item was encountered");
}

// The separator after an item, by the parent's protocol.
void separator(ScriptEnv& env, Node* parent) {
  Script& s = env.script;
  const char c = parent->nodeterm[0];
  const char d = parent->nodeterm[1];
  // A blank closing character means that the parent has no protocol: the character after the item
  // stays in the buffer for the caller to inspect. newarrindices depends on this to see the '['
  // after a specifier.
  if (c == ' ') return;
  const char next = nextchar(s);
  if (next == ';') s.source.currentcommand.clear();
  // A comma separates items under every protocol and never closes the parent, so after "a,"
  // another item is due.
  if (next == ',') {
    consume(env);
    return;
  }
  // The parent is marked closed with '%' here, which is what closed() tests. With closer ']' and
  // the text "i,j]", the comma leaves the parent open after i and the bracket closes it after j.
  if (next == c) {
    parent->setterm('%');
    consume(env);
    return;
  }
  // The alternative character is swallowed like a comma: the parent stays open.
  if (next == d) {
    consume(env);
    return;
  }
  env.console.fasolerror0(std::string("*/ A comma or \"") + c + "\" expected after previous item,");
  env.console.fatal0("*\\ but the text after item is: " + bufferrest(s));
}

// Sets the array's type from the type word of the definition being parsed.
void setarrtyp(ScriptEnv& env, int32_t a) {
  Script& s = env.script;
  const std::string& word = s.defarrtype;
  int32_t code = typeUndefined;
  for (const TypeWord& w : kTypeWords)
    if (word == w.word) code = w.code;
  if (code == typeUndefined)
    env.console.fatal0("* Bad type: " + word + " in definition of array " + s.arrays.ident(a));
  int32_t& old = s.arrays.arrstypes[static_cast<std::size_t>(a)];
  // An array may move between numerical types, for example from "freefact" to "sefact", but may
  // not cross between text and numbers once it has a type. An undefined type accepts either.
  if (old != typeUndefined && ((old == typeScriptText) != (code == typeScriptText)))
    env.console.fatal0("Array cannot be redefined text --> numerical or numerical --> text");
  old = code;
  if (s.debug) env.console.writeLog(listed("  Type of new array:", {code}));
}

// Everything after an array identifier: specifier or marker, indices, the reference record.
void newarrindices(ScriptEnv& env, Node* node, int32_t mytype) {
  Script& s = env.script;
  support::Console& con = env.console;
  ArrRef* ref = node->arrref;
  const int32_t a = ref->code;
  const int32_t type = s.arrays.type(a);
  const std::string& ident = s.arrays.ident(a);
  ref->type = type;
  ref->spectype = type;
  node->nt1 = type == typeUndefined    ? kindUndefArray
              : type == typeScriptText ? kindTextArray
                                       : kindNumArray;
  if ((mytype == expValue || mytype == expNumElement || mytype == expBlockRef) &&
      node->nt1 == kindTextArray)
    scriptee(env, "a numerical item", "a text array...");
  if ((mytype == expText || mytype == expTextElement) && node->nt1 == kindNumArray)
    scriptee(env, "a text (character) item", "a numerical array...");
  // The flag is shared state: an array used inside the indices below overwrites it. The reference
  // therefore keeps its own copy in dummycode before any index is parsed.
  s.dummyflag = s.arrays.arrsdummy[static_cast<std::size_t>(a)];
  if (s.dummyflag != 0 && s.phase > 20) {
    con.fasolerror0("*/ Dummy array identifiers may only occur in subroutine");
    con.fatal0("*\\ declarations, in first section \"defines\"");
  }
  ref->dummycode = s.dummyflag != 0 ? a : 0;

  if (nextchar(s) == '.') {
    consume(env);
    Node* word = argument(env, node, expWord);
    int32_t code = 0;
    for (const Specifier& sp : kSpecifiers)
      if (word->nodetext == sp.word) code = sp.code;
    // Only an unquoted word will do: a quoted string has nt2 equal to 1, and a text variable has
    // another node kind, even if its text matches a specifier.
    if (code == 0 || word->nt1 != kindTextConst || word->nt2 != 0) {
      con.fasolerror0("*/ Problem in array.specifier notation: perhaps a bad specifier?");
      con.fatal0("*\\ seen after the dot: " + word->nodetext);
    }
    // A dummy array skips this check, so its specifier is accepted whatever type is recorded for
    // it.
    if (s.dummyflag == 0 && !arrtypeok(type, code)) {
      con.fasolerrori("*/ Problem in array.specifier notation. Array type code= ", type);
      con.fatal0("*\\ array and specifier do not belong together. Specifier is  " + word->nodetext);
    }
    word->nodeival = code;
    ref->spectype = code;
  } else {
    // The marker takes the place of the specifier so that the indices start at the second child in
    // both cases. hasspecifier tells the two apart by the kind of this first child.
    Node* marker = newnode(env, node);
    marker->nt1 = kindList;
    marker->nodeival = type;
    marker->nodeline = node->nodeline;
  }

  int32_t numinds = 0;
  // The value -1 means no indices, 0 means indices without a literal zero, and a positive value
  // counts the literal zeros, which is block notation. So A and A[] give -1, A[i,2] gives 0 and
  // A[i,0] gives 1.
  int32_t zeros = -1;
  if (nextchar(s) == '[') {
    consume(env);
    if (nextchar(s) == ']') {
      consume(env);
    } else {
      zeros = 0;
      node->setterm(']');
      while (!closed(node)) {
        ++numinds;
        if (numinds > 5) con.fatal0("Too many indices used (or an extra comma) for array " + ident);
        Node* index = mynewnode(env, node, expValue);
        // Only a bare literal zero counts. An index such as 0+1 comes back from mynewnode as a
        // group node and is taken as an ordinary computed index.
        if (index->nt1 == kindNumLiteral && index->nodeival == 0 && index->parent == node) ++zeros;
      }
      node->setterm(' ');
      // The count is compared only when the array has a known positive number of indices. A
      // reference with no indices or empty brackets does not get here, so it passes for an array
      // of any dimension.
      const int32_t known = s.arrays.arrsnuminds[static_cast<std::size_t>(a)];
      if (known > 0 && known != numinds)
        con.fatali("*  Wrong number of indices for array " + ident, numinds);
    }
  }
  node->nt2 = zeros;
  node->nodeaux = numinds;
  ref->numinds = numinds;
  ref->blockmode = zeros;
  if (zeros > 0) s.blockmodeseen = 1;
}

// An array reference (or, for code 15, a variable).
void arrayreference(ScriptEnv& env, Node* node, int32_t mytype) {
  Script& s = env.script;
  support::Console& con = env.console;
  const Token& t = s.token;
  if (t.tokentype != tokArray) {
    if (mytype == expElementOrVar && (t.tokentype == tokVariable || t.tokentype == tokTextVar))
      return;
    con.fasolerror0("*/ Expecting but not finding array designator");
    con.fatal0("*\\ in:  " + tokenrest(s));
  }
  node->arrref = s.tree.newarrref();
  node->arrref->code = t.tokenival;
  // A pending definition assigns the type first, because newarrindices reads it to choose the node
  // kind. The flag is cleared before the indices are parsed, so arrays used inside them are not
  // redefined.
  if (s.settype != 0) {
    s.settype = 0;
    setarrtyp(env, t.tokenival);
  }
  newarrindices(env, node, mytype);
  const bool noindex = node->nt2 == -1;
  // Codes that arrive through value, such as expValue and expText, fall to the default. For those,
  // value itself rejects a reference without indices.
  switch (mytype) {
    case expNumArrayName:
    case expTextArrayName:
    case expArrayName:
      if (!noindex) con.fatal0("* Array reference without index values is expected");
      if (mytype == expNumArrayName && node->nt1 == kindTextArray)
        scriptee(env, "numerical array name", "text array name");
      if (mytype == expTextArrayName && node->nt1 == kindNumArray)
        scriptee(env, "text array name", "numerical array name");
      break;
    case expElement:
      // The left side of an array assignment gets its own message from the assignment.
      if (noindex && node->parent->nt1 == kindStatement && node->parent->nt2 == cmdArrass &&
          node->parent->firstchild == node)
        break;
      [[fallthrough]];
    case expNumElement:
    case expTextElement:
    case expElementOrVar:
      if (noindex) con.fatal0("* Array reference with index value(s) is expected");
      break;
    // A block parameter needs at least one zero index: A[0,2] passes, while A, A[] and A[1,2] are
    // refused.
    case expBlockRef:
      if (noindex) scriptee(env, "array block notation", "array name without indices");
      if (node->nt2 == 0) scriptee(env, "array block notation", "single array element");
      if (s.blockarrass == 2) {
        con.fasolerror0("*/ In an assignment to an array block, the expression cannot contain");
        con.fasolerror0("*| array block notation! First store the expression to a variable,");
        con.fatal0("*\\ then in another command, store the variable into the array block");
      }
      break;
    default:
      break;
  }
}

// Extends an operand into an expression group when an operator follows it.
void mightbeexpression(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  Node* parent = node->parent;
  // Inside a group the enclosing loop reads the operators. Without this return, every operand
  // would open a nested group of its own and take the rest of the expression with it.
  if (parent->nt1 == kindGroup) return;
  const bool unary = node->nt1 == kindOperator;
  if (!unary && kExpressionOperators.find(nextchar(s)) == std::string_view::npos) return;
  Node* group = newnode(env, nullptr);
  group->nt1 = kindGroup;
  group->nodetext.assign(1, '(');
  group->nodeline = node->nodeline;
  group->nodelevel = parent->nodelevel;
  // The group must take over the operand's position before the operand is moved, since replace
  // needs the node still linked under its old parent.
  Tree::replace(node, group);
  Tree::append(group, node);
  if (!unary) badarrayblock(env, node);
  // After a leading minus an operand is due at once, so -x becomes a group holding the operator
  // and x. Otherwise the first operand is already there and an operator comes next. The loop can
  // stop only after an operand, so a trailing operator makes mynewnode look for a value and fail.
  bool operand = unary;
  while (true) {
    if (operand) {
      badarrayblock(env, mynewnode(env, group, expValue));
      operand = false;
    } else if (kExpressionOperators.find(nextchar(s)) != std::string_view::npos) {
      mynewnode(env, group, expOperator);
      operand = true;
    } else {
      break;
    }
  }
}

// Values: codes 4, 6, 11 and 12.
void value(ScriptEnv& env, Node* node, int32_t mytype) {
  Script& s = env.script;
  support::Console& con = env.console;
  const Token& t = s.token;
  switch (t.tokentype) {
    case tokOperator:
      if (t.tokentext != "-") {
        con.fasolerror0("*/ Arithmetic operator found when not expected:  ");
        con.fatal0("*\\  " + tokenrest(s));
      }
      if (mytype == expText) keywordexpected(env);
      node->nt1 = kindOperator;
      node->nt2 = t.tokenival;
      // For the first operand inside parentheses the minus is returned alone; the '(' case sees
      // the operator node and reads the operand itself.
      if (mytype == expFirstOperand) return;
      // A minus straight after another operator is refused: a*-b is an error, while a*(-b) is
      // accepted because the parenthesis starts a new first operand.
      if (node->parent->nt1 == kindGroup) {
        con.fasolerror0("*/ minus sign cannot occur here?");
        con.fatal0("*\\  " + tokenrest(s));
      }
      mightbeexpression(env, node);
      return;
    case tokCommand:
      con.fasolerror0("*/ A command name:  " + t.tokentext);
      con.fasolerror0("*| was encountered when expecting a value or expression.  Perhaps");
      con.fatal0("*\\ a semicolon is missing after the parameter(s) of the previous command?");
    case tokInteger:
    case tokReal:
    case tokVariable:
      if (mytype == expText) keywordexpected(env);
      mightbeexpression(env, node);
      return;
    case tokArray:
      arrayreference(env, node, mytype);
      // Checked before the expression is extended, since nt2 equal to -1 marks a bare array name,
      // which has no value to compute with.
      if (node->nt2 == -1) con.fatal0("Array without indices is not allowed here");
      mightbeexpression(env, node);
      return;
    case tokFunction: {
      const Function& f = fdef()[static_cast<std::size_t>(t.tokenival)];
      node->nt1 = f.kind == 1 ? kindNumFunc : kindTextFunc;
      node->nt2 = t.tokenival;
      node->nodeival = t.tokenival;
      // nt2 and nodeaux must be set before the parameters are parsed: list reads them from its
      // parent, the first to see whether an empty list is allowed, the second as the start of the
      // parameter types in the table.
      node->nodeaux = f.parcode;
      if (f.kind != 1) node->nodelongtext = s.tree.newlongtext("");
      if (mytype == expText && f.kind == 1) scriptee(env, "text item", "numeric-valued function");
      if ((mytype == expValue || mytype == expFirstOperand) && f.kind != 1)
        scriptee(env, "numeric item", "text-valued function");
      mynewnode(env, node, expParams);
      mightbeexpression(env, node);
      return;
    }
    case tokBracket:
      if (t.tokenival == 1) {  // '('
        if (mytype == expText) keywordexpected(env);
        // Set before any child is parsed, so that mightbeexpression sees a group as parent and
        // leaves the operators to the loop below.
        node->nt1 = kindGroup;
        Node* first = mynewnode(env, node, expFirstOperand);
        if (first->nt1 == kindOperator)
          badarrayblock(env, mynewnode(env, node, expValue));
        else
          badarrayblock(env, first);
        while (nextchar(s) != ')') {
          mynewnode(env, node, expOperator);
          badarrayblock(env, mynewnode(env, node, expValue));
        }
        consume(env);
        // A parenthesized group can itself be an operand: in (a+b)*c the inner group becomes the
        // first child of a new outer group.
        mightbeexpression(env, node);
        return;
      }
      if (t.tokenival == 0) {  // ':'
        if (mytype == expText) keywordexpected(env);
        node->nt1 = kindColon;
        return;
      }
      if (t.tokenival == 2) {  // '['
        con.fasolerror0("*/ Bracket [ found in:  " + tokenrest(s));
        con.fatal0("*\\ when not expected, i.e. not following array identifier.");
      }
      break;
    case tokString:
    case tokWord:
      return;  // only reaches here where text is allowed
    case tokTextVar:
      if (mytype == expText || mytype == expAny) return;
      // A text where a number is needed is the script's mistake, not the program's.
      con.fasolerror0("*/ The text variable " + t.tokentext + " was found where a number is");
      con.fatal0("*\\ expected. A text has no numeric value: use a numeric variable here.");
    default:
      break;
  }
  con.ifatal0("Unknown or wrong token in \"mynewnode\": " + t.tokentext);
}

// Lists in braces; the '{' has been read.
void list(ScriptEnv& env, Node* node, int32_t mytype) {
  Script& s = env.script;
  support::Console& con = env.console;
  node->nt1 = kindList;
  if (nextchar(s) == '}') {
    consume(env);
    // Of the built-in functions only Bcopying takes an empty list (it clears its requests); any
    // other function would be called without the parameters it reads.
    if (mytype == expParams && node->parent->nt2 != kFunctionBcopying)
      con.fatal0("* list ends too early (too few elements)");
    node->nodeival = 0;
    node->nodeaux = 0;
    return;
  }
  node->setterm('}');
  int32_t count = 0;
  // Encodes the order of text and numeric elements, adding 7 for text and 3 for a number: number
  // then text gives 3*11+7 = 40, text then number gives 7*11+3 = 80. The remainder keeps long
  // lists within int32_t; up to six elements the code stays below the modulus, so each sequence
  // has its own value.
  int32_t signature = 0;
  const auto& table = partypes();
  int32_t pos = mytype == expParams ? node->parent->nodeaux : 0;
  while (!closed(node)) {
    int32_t elemtype = 0;
    switch (mytype) {
      case expVarList:
        elemtype = expVarName;
        break;
      case expValueList:
        elemtype = expAny;
        break;
      case expActualArrays:
      case expDummyArrays:
        elemtype = expArrayName;
        break;
      default:
        elemtype = table[static_cast<std::size_t>(pos)];
        break;
    }
    Node* e = mynewnode(env, node, elemtype);
    ++count;
    switch (mytype) {
      case expVarList:
      case expValueList: {
        if (mytype == expValueList && isarray(e) && e->nt2 != 0) {
          con.fasolerror0("*/ If an array is used in a list of values,");
          con.fasolerror0("*| block mode (i.e. zero-valued literal indices) is not allowed,");
          con.fatal0("*\\ and one or more indices are needed inside brackets.");
        }
        bool text = mytype == expVarList ? e->nt1 == kindTextVar
                                         : (e->nt1 == kindTextConst || e->nt1 == kindTextVar ||
                                            e->nt1 == kindTextArray || e->nt1 == kindTextFunc);
        signature = (signature * 11 + (text ? 7 : 3)) % 10000000;
        break;
      }
      case expActualArrays:
        // The dummy flag still belongs to this element: with nt2 equal to -1 it has no indices, so
        // no nested array can have changed the flag.
        if (!isarray(e) || e->nt2 != -1 || s.dummyflag != 0) {
          con.fasolerror0("*/ In the second actual parameter list, entries must be ");
          con.fasolerror0("*| non-dummy array identifiers with or without brackets, e.g. AA,");
          con.fatal0("*\\ possibly containing child array (dot) notation e.g. XX.C1[],");
        }
        break;
      case expDummyArrays:
        if (!isarray(e) || e->nt2 != -1 || s.dummyflag == 0) {
          con.fasolerror0("*/ In the second dummy parameter list, entries must be ");
          con.fatal0("*\\ dummy array identifiers with or without empty brackets");
        }
        if (hasspecifier(e)) con.fatal0("Child notation not possible with dummy array parameters");
        break;
      default: {
        // The entry after the current type steers the list. A positive entry is the type of a
        // further, required element; 0 demands the end of the list; -2 is followed by the table
        // index to continue from if more elements come. Any other negative entry leaves pos alone,
        // so the same type repeats until '}'. For entries 4, 11, 0 the list must hold exactly a
        // value and a text.
        const int32_t after = table[static_cast<std::size_t>(pos + 1)];
        if (after > 0) {
          if (closed(node)) con.fatal0("* list ends too early (too few elements)");
          pos = pos + 1;
        } else if (after == 0) {
          if (!closed(node)) con.fatal0("* list contains too many elements");
        } else if (after == -2) {
          if (!closed(node)) pos = table[static_cast<std::size_t>(pos + 2)];
        }
        break;
      }
    }
  }
  // Clears the '%' mark, so the finished list node no longer counts as closed.
  node->setterm(' ');
  node->nodeival = count;
  if (mytype == expVarList || mytype == expValueList) node->nodeaux = signature;
}

// Statements: code 2, after the first token (or none, for an array assignment).
void statement(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  support::Console& con = env.console;
  const Token& t = s.token;
  switch (t.tokentype) {
    case tokVariable:
      numassign(env, node);
      return;
    case tokTextVar:
      textassign(env, node);
      return;
    case tokFunction: {
      const Function& f = fdef()[static_cast<std::size_t>(t.tokenival)];
      if (f.kind != 1) con.fatal0("Text function cannot be used as a command");
      node->nt1 = kindNumFunc;
      node->nt2 = t.tokenival;
      node->nodeival = t.tokenival;
      node->nodeaux = f.parcode;
      mynewnode(env, node, expParams);
      stopifnotsemicolon(env, node);
      return;
    }
    case tokCommand:
      break;
    default:
      scriptee(env, "a command or assignment", tokenrest(s));
  }

  // Copied because the family grammar parses further tokens, which overwrite the shared token.
  const int32_t code = t.tokenival;
  node->nt1 = kindStatement;
  node->nt2 = code;
  // A negative flag marks a command that closes a block. It has no arguments, only its semicolon,
  // and skips the hierarchy check below.
  if (t.tokenbeflag < 0) {
    if (code == cmdEnd || code == cmdSection) {
      if (nextchar(s) != ';') con.fatal0("Semicolon is missing after \"section!\" or \"end!\"");
      s.source.tokenbuf[0] = ' ';  // nothing more is read: the script may end here
      s.source.currentcommand.clear();
      if (code == cmdEnd && s.endused == -1)
        con.fatal0(" Command \"end!\" cannot be used after \"section>\". Use \"section!\".");
    } else if (!skipsemicolons(env, node)) {
      con.fatal0("Semicolon missing after a block-ending command");
    }
    return;
  }

  const Command& c = s.comms[code];
  const int32_t level = node->nodelevel;
  if (s.debug)
    for (const std::string& r : format::formatRecords(
             "(A,3I6)", {FormatItem::text("Level of this node, acceptance limits:"),
                         FormatItem::integer(level), FormatItem::integer(c.lowest),
                         FormatItem::integer(c.highest)}))
      con.writeLog(r);
  if (level < c.lowest || level > c.highest) {
    con.fasolerror0("*/ Problem in command hierarchy for command " + node->nodetext);
    con.fasolerrori("*| The current hierarchy level is ", level);
    con.fasolerrori("*| For this command, the lowest allowed level = ", c.lowest);
    con.fatali("*\\ and the highest allowed level = ", c.highest);
  }
  // Must come after the level check, which applies to the level the statement was met at, and
  // before the family grammar, so that it works with the new level.
  if (c.levelToSet != 0) node->nodelevel = c.levelToSet;

  // "else", "elseif", "scequ" and unassigned codes have no grammar; "end>" is refused by the
  // grammar of the control commands.
  if (c.family == CommandFamily::none) con.ifatali("Unknown command code in \"mynewnode\": ", code);
  familyprocedures(c.family).parse(env, node, code);
}

// A statement sequence up to an end statement or an else/elseif marker.
void block(ScriptEnv& env, Node* node) {
  node->nt1 = kindBlock;
  node->nodetext = "block";
  node->nodeline = sourceposition(env.state);
  while (true) {
    Node* st = mynewnode(env, node, expStatement);
    if (st->nodetext == "section>" && st != node->firstchild)
      env.console.fatal0("\"section>\" must be first, before other commands");
    if (st->beflag < 0) return;
  }
}

}  // namespace

// Parsing decisions rest on this one character, so the next unread text must start at position 0
// of the buffer; consume and getnext bring it there.
char nextchar(const Script& script) {
  return script.source.tokenbuf[0];
}

// Blanking the character is what removes it: getnext then brings in the text behind it. Without
// the blank the same character would be seen again.
void consume(ScriptEnv& env) {
  env.script.source.tokenbuf[0] = ' ';
  getnext(env);
}

void scratchtoken(ScriptEnv& env) {
  Node scratch;
  gettoken(env, scratch);
}

std::string tokenrest(const Script& script) {
  return std::string(rtrim(script.token.tokenline));
}

std::string bufferrest(const Script& script) {
  return std::string(rtrim(std::string_view(script.source.tokenbuf).substr(0, kScriptLineLength)));
}

void debuglog(ScriptEnv& env, std::string_view text) {
  if (env.script.debug) env.console.writeLog(text);
}

// Relies on newarrindices storing a word node or a list marker as the first child of every
// reference, ahead of the indices.
bool hasspecifier(const Node* node) {
  return node->arrref != nullptr && node->firstchild != nullptr &&
         node->firstchild->nt1 == kindTextConst;
}

Node* argument(ScriptEnv& env, Node* node, int32_t mytype, char close, char alt) {
  node->setterm(close, alt);
  return mynewnode(env, node, mytype);
}

bool skipsemicolons(ScriptEnv& env, Node* parent) {
  Script& s = env.script;
  bool any = false;
  while (nextchar(s) == ';') {
    any = true;
    s.source.currentcommand.clear();
    // Marks a parent that was waiting for a semicolon as closed, so that a later
    // stopifnotsemicolon does not ask for a second one.
    if (parent->termIs(';')) parent->setterm('%');
    consume(env);
  }
  return any;
}

void nosemicolon(ScriptEnv& env) {
  Script& s = env.script;
  env.console.fasolerror0("*/ Semicolon not found when expected");
  if (kOperatorHint.find(nextchar(s)) != std::string_view::npos)
    env.console.fasolerror0("*| perhaps because parentheses are missing around an expression,");
  env.console.fatal0("*\\ when reading:    " + bufferrest(s));
}

void stopifnotsemicolon(ScriptEnv& env, Node* node) {
  if (closed(node)) return;
  if (!skipsemicolons(env, node)) nosemicolon(env);
}

void scriptee(ScriptEnv& env, std::string_view expected, std::string_view found) {
  env.console.fasolerror0("*/ When reading the TULM script text,");
  env.console.fasolerror0("*| expecting:");
  env.console.fasolerror0("*| " + std::string(expected));
  env.console.fasolerror0("*| found in input buffer:");
  env.console.fatal0("*\\ " + std::string(found));
}

// Tests nt2 above 0, the count of literal zero indices. A reference without indices has -1 and
// passes here; other checks deal with it.
void badarrayblock(ScriptEnv& env, const Node* node) {
  if (isarray(node) && node->nt2 > 0) blockmessage(env);
}

// Creates the node, reads its token, checks that the token fits the expected kind, parses the
// sub-items and finally handles the separator for the parent. Blocks, array assignments and
// else/elseif markers return early and leave the separator alone. The returned node is the one
// that stands under parent, which may be a group wrapped around the node created here.
Node* mynewnode(ScriptEnv& env, Node* parent, int32_t mytype) {
  Script& s = env.script;
  support::Console& con = env.console;
  Token& t = s.token;
  Node* node = newnode(env, parent);
  // The token is shared by all recursion levels, so the values left by the previous item are
  // cleared; a stale tokenbeflag, for instance, could end a block too early.
  t.tokentype = tokNone;
  t.tokenival = 0;
  t.tokentext.clear();
  t.tokenlongtext.clear();
  t.tokenrval = 0.0;
  t.tokenbeflag = 0;
  if (s.debug) con.writeLog(listed("Entering mynewnode, mytype: ", {mytype}));
  if (!validtype(mytype)) con.ifatali("Unknown type code seen in \"mynewnode\": ", mytype);

  if (mytype == expBlock) {
    block(env, node);
    return node;
  }
  if (mytype == expStatement) {
    getnext(env);
    skipsemicolons(env, parent);
    s.source.currentcommand.clear();
    s.blockarrass = -1;
    // An array assignment is recognized from the buffer before any token is read, because
    // arrassign has to parse the left side as a full array reference of its own.
    if (nexttokenisarray(s)) {
      node->nodeline = sourceposition(env.state);
      con.terminalcode = node->nodeline;
      arrassign(env, node);
      return node;
    }
    gettoken(env, *node);
  } else if (mytype == expOperator) {
    t.expectoperator = 1;
    gettoken(env, *node);
  } else if (mytype == expSubrName) {
    t.subrnam = 1;
    gettoken(env, *node);
    t.subrnam = 0;
    if (t.tokentype != tokSubrName) con.fatal0("Subroutine name not found or not in correct form");
    node->nt1 = kindTextConst;
    node->nodeival = t.tokenival;
    node->nodetext = t.tokentext;
    separator(env, parent);
    return node;
  } else if (mytype == expWord) {
    t.anystringok = 1;
    gettoken(env, *node);
    // From here on a word is handled like text. The only difference is the flag set above, which
    // must precede gettoken because it affects how the token is read.
    mytype = expText;
  } else {
    gettoken(env, *node);
  }
  if (mytype == expIntLiteral && t.tokentype != tokInteger)
    scriptee(env, "integer literal value", tokenrest(s));
  if (mytype == expRealLiteral && t.tokentype != tokReal)
    scriptee(env, "real-valued literal value", tokenrest(s));

  // Expected closing brackets are taken straight from the buffer by separator or consume, so one
  // that arrives as a token is out of place.
  if (t.tokentype == tokBracket && t.tokenival < 0)
    con.fatal0("* Closing bracket \"" + t.tokentext + "\" encountered when not expected");

  node->nodetext = t.tokentext;
  node->beflag = t.tokenbeflag;

  if (t.tokentype == tokCommand && (t.tokenival == cmdElse || t.tokenival == cmdElseif)) {
    node->nt1 = kindElse;
    // The negative flag makes block stop here, just as a real end statement does. The parent is
    // the block, so the "if>" statement must be the grandparent.
    node->beflag = -99;
    const Node* grand = parent->parent;
    if (grand == nullptr || grand->nodetext != "if>")
      con.fatal0("\"else\" or \"elseif\" used in wrong place");
    return node;
  }

  switch (t.tokentype) {
    case tokAssign:
      con.fatal0("An equals sign encountered when not expected");
    case tokSemicolon:
      con.fatal0("A semicolon encountered when not expected");
    case tokComma:
      con.fatal0("A comma encountered when not expected");
    case tokInteger:
    case tokReal:
      node->nt1 = kindNumLiteral;
      node->nodeival = t.tokenival;
      node->nodervalue = t.tokenrval;
      break;
    case tokVariable:
      node->nt1 = kindNumVar;
      node->nodeival = t.tokenival;
      break;
    case tokArray:
      node->nodeival = t.tokenival;
      break;
    case tokString:
      node->nt1 = kindTextConst;
      node->nt2 = 1;
      node->nodelongtext = s.tree.newlongtext(t.tokenlongtext);
      break;
    case tokWord:
      node->nt1 = kindTextConst;
      node->nt2 = 0;
      break;
    case tokTextVar:
      node->nt1 = kindTextVar;
      node->nodeival = t.tokenival;
      break;
    default:
      break;
  }

  // An end command must carry the exact negative of the flag of the structure it closes. The
  // opener is the parent if its flag is positive, otherwise the grandparent, since a block node
  // lies between. An opener with flag 3 is closed only by -3; with nothing open the sum cannot be
  // 0 and the error follows.
  if (t.tokenbeflag < 0) {
    const int32_t open = parent->beflag > 0          ? parent->beflag
                         : parent->parent != nullptr ? parent->parent->beflag
                                                     : 0;
    if (open + t.tokenbeflag != 0) {
      con.fasolerror0("*/ Unexpected end of a structure or expression:  " + t.tokentext);
      if (t.tokenival == cmdEnd || t.tokenival == cmdSection)
        con.fatal0("*\\ A \"section>\", \"for!\" or \"if!\" may be missing earlier in the script");
      con.fasolerror0("*| Trying to close an outer block or expression while");
      con.fatal0("*\\ an inner one is still open.");
    }
  }

  if ((t.tokentype == tokString || t.tokentype == tokWord) && mytype != expText && mytype != expAny)
    con.fatal0("character string found when not expected");

  // Checked in both directions, so the default branch of the switch below is reached only with a
  // list code and its '{' already read.
  const bool brace = t.tokentype == tokBracket && t.tokenival == 3;
  if (islistcode(mytype) && !brace) con.fatal0("* Begin-of-list { not found when expected");
  if (brace && !islistcode(mytype)) con.fatal0("* Begin-of-list \"{\" found when not expected");

  switch (mytype) {
    case expStatement:
      statement(env, node);
      break;
    case expNumVar:
      if (t.tokentype != tokVariable) scriptee(env, "a numeric variable name", tokenrest(s));
      break;
    case expVarName:
      if (t.tokentype != tokVariable && t.tokentype != tokTextVar)
        scriptee(env, "a numeric or text variable name", tokenrest(s));
      break;
    case expValue:
    case expFirstOperand:
    case expText:
    case expAny:
      value(env, node, mytype);
      break;
    case expOperator:
      if (t.tokentype != tokOperator) scriptee(env, "an operator", tokenrest(s));
      node->nt1 = kindOperator;
      node->nt2 = t.tokenival;
      break;
    case expIntLiteral:
    case expRealLiteral:
      break;
    case expNumElement:
    case expTextElement:
    case expElement:
    case expElementOrVar:
    case expNumArrayName:
    case expTextArrayName:
    case expArrayName:
    case expBlockRef:
      arrayreference(env, node, mytype);
      break;
    default:  // the lists
      list(env, node, mytype);
      break;
  }

  // An operand that became the first item of an expression group is represented by the group.
  Node* item = node->parent == parent ? node : node->parent;
  separator(env, parent);
  return item;
}

// Text items stand alone, while a numeric item takes the next item as its format. In a list such
// as "x=",x,"f8.3"; the first string is text and the last is the format of x. An array of
// undefined type is accepted without a format.
void stringassign(ScriptEnv& env, Node* node) {
  support::Console& con = env.console;
  node->setterm(';');
  while (!closed(node)) {
    Node* item = mynewnode(env, node, expAny);
    switch (item->nt1) {
      case kindTextConst:
      case kindTextVar:
      case kindTextArray:
      case kindTextFunc:
      case kindUndefArray:
        break;
      case kindNumLiteral:
      case kindNumVar:
      case kindNumFunc:
      case kindGroup:
      case kindNumArray:
        // A semicolon straight after the number has already closed the node, so there is no format
        // left to read.
        if (closed(node)) {
          con.fasolerror0("*/ Numerical item in string assignment must be followed");
          con.fatal0("*\\ by comma and a valid format for writing the item.");
        }
        mynewnode(env, node, expText);
        break;
      default:
        con.ifatal0("problem in string assignment");
    }
  }
}

// Tells whether an array of the given type may be accessed by a type code or specifier code. An
// undefined type allows every access. Type codes -1 to 4 ask only that the array is numerical, so
// numerical types are interchangeable here; 5 requires text. From 6 on each specifier names the
// types that have it: "fkey" fits free and standard-error types, "C1" the data types. Unknown
// codes are refused.
bool arrtypeok(int32_t type, int32_t access) {
  if (type == typeUndefined) return true;
  if (access >= -1 && access <= 4) return type != typeScriptText;
  if (access == 5) return type == typeScriptText;
  const bool data = type == typeMainData || type == typeAuxData;
  switch (access) {
    case 6:
    case 7:
    case 16:
      return type == typeFreeFact || type == typeSeFact;
    case 8:
    case 15:
    case 17:
    case 26:
      return type == typeFreeFact;
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 19:
      return data;
    case 18:
      return type == typeSeFact;
    case 20:
    case 21:
      return type == typeMainData;
    case 22:
    case 23:
    case 24:
    case 25:
      return type == typeAuxData;
    default:
      return false;
  }
}

}  // namespace tulm::script
