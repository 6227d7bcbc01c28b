// The syntax tree of a compiled script: node records in an arena whose addresses never change,
// the array-reference records that hang from array nodes, the command table with its hierarchy
// levels, the built-in function table, and the two debugging dumps of the tree.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "support/console.h"

namespace tulm::script {

// Node kinds (`nt1`).
enum NodeKind : int32_t {
  kindTextConst = -1,   // quoted string (nt2 1, text in nodelongtext) or plain word (nt2 0);
                        // also a subroutine name (nodeival = subroutine number)
  kindNumLiteral = -2,  // nodeival = rounded value, nodervalue = value
  kindNumVar = -3,      // nodeival = variable number
  kindTextVar = -4,     // "##" and one character; nodeival = 1..62
  kindBlock = 1,        // root, section node, or statement sequence ("block")
  kindStatement = 2,    // nt2 = command code; 1 numeric, 0 text, 2 array assignment
  kindElse = 3,         // "else" / "elseif" marker, beflag -99
  kindNumFunc = 4,      // nt2 = function number, nodeaux = parameter-list code
  kindGroup = 5,        // expression group, text "("
  kindTextFunc = 6,     // as 4, plus nodelongtext for the result
  kindColon = 7,        // ':' of a "for" range
  kindNumArray = 8,     // numeric array reference
  kindOperator = 9,     // nt2 = precedence level 1..7, nodetext = the operator
  kindTextArray = 10,   // text array reference
  kindList = 11,  // list in braces; also the marker child of an array node without a specifier
  kindUndefArray = 12,  // reference to an array whose type is not yet defined
};

// Command codes (`nt2` of a statement node, `tokenival` of a command token).
enum CommandCode : int32_t {
  cmdTextAssign = 0,
  cmdNumAssign = 1,
  cmdArrass = 2,
  cmdAt = 3,
  cmdIf = 4,
  cmdFor = 5,
  cmdElse = 6,
  cmdTerm = 7,
  cmdEqu = 8,
  cmdXequ = 9,
  cmdScequ = 10,
  cmdSeequ = 11,
  cmdSubroutine = 12,
  cmdCallsubr = 13,
  cmdRead = 14,
  cmdWrite = 15,
  cmdClosefile = 16,
  cmdOpenfile = 17,
  cmdDefarr = 18,
  cmdDummyarr = 19,
  cmdDebug = 20,
  cmdElseif = 21,
  cmdStop = 22,
  cmdFinish = 23,
  cmdSetrand = 24,
  cmdCgresets = 25,
  cmdConvtests = 26,
  cmdConcat = 27,
  cmdWhile = 28,
  cmdJacobian = 29,
  cmdHessian = 30,
  cmdMultiterm = 32,
  cmdStringcomp = 33,
  cmdLocal = 34,
  cmdVariables = 35,
  cmdAntidip = 36,
  cmdRsample = 37,
  cmdSection = 38,
  cmdEnd = 39,
  cmdSleep = 40,
};

// Array type codes, as stored in the array table and in `ArrRef::type`.
enum ArrayType : int32_t {
  typeUndefined = -2,
  typeConstFact = -1,
  typeMainData = 0,
  typeAuxData = 1,
  typeFreeFact = 2,
  typeSeFact = 3,
  typeScriptData = 4,
  typeScriptText = 5,
};

// What hangs from an array node. The parser fills the first fields; the working fields are the
// executor's, filled anew at every execution of the reference.
struct ArrRef {
  int32_t code = 0;        // array number
  int32_t type = 0;        // the array's type code at parse time
  int32_t spectype = 0;    // = type without dot notation, else the specifier code 6..26
  int32_t dummycode = 0;   // the array number for a dummy array parameter, else 0
  int32_t numinds = 0;     // number of indices written
  int32_t blockmode = 0;   // number of indices written as the literal 0, -1 for none written
  int32_t elemcount = 0;   // number of elements addressed
  int32_t specpermit = 0;  // 1 when the reference may be resolved in the definitions section
  int32_t vecindex = -1;   // storage position of the first element
  std::array<int32_t, 5> litind{-1, -1, -1, -1, -1};
  std::array<int32_t, 5> lowind{-1, -1, -1, -1, -1};
  std::array<int32_t, 5> highind{-1, -1, -1, -1, -1};
  std::array<int32_t, 5> curind{0, 0, 0, 0, 0};
};

struct Node {
  int32_t nt1 = 0;        // kind
  int32_t nt2 = 0;        // sub-kind or command code
  int32_t nodeaux = 0;    // parameter-list code, number of indices, type signature, ...
  int32_t beflag = 0;     // block flag of the first token; negative on an end node
  int32_t nodelevel = 0;  // hierarchy level in force for the children
  int32_t nodeival = 0;   // integer value
  // The executor's note on a "for" statement: 0 not yet looked at, -1 a loop run statement by
  // statement, n > 0 the loop of terms number n - 1 (`Script::termloops`).
  int32_t plan = 0;
  double nodeline = 0.0;  // source position: line + 0.0001 * library line
  double nodervalue = 0.0;
  std::array<char, 2> nodeterm{' ', ' '};  // separator protocol while children are parsed
  std::string nodetext;                    // at most 11 characters, trailing blanks removed
  Node* parent = nullptr;
  Node* prev = nullptr;
  Node* next = nullptr;
  Node* firstchild = nullptr;
  Node* lastchild = nullptr;
  ArrRef* arrref = nullptr;
  std::string* nodelongtext = nullptr;  // 75 characters when present

  bool termIs(char c, char d = ' ') const { return nodeterm[0] == c && nodeterm[1] == d; }
  void setterm(char c, char d = ' ') { nodeterm = {c, d}; }
  // The n-th child, counting from 1; null when there are fewer children.
  Node* child(int n) const;
  int childCount() const;
};

constexpr std::size_t kNodeTextLength = 11;
constexpr std::size_t kLongTextLength = 75;

// Blank-pads or cuts a text to 75 characters.
std::string longtext(std::string_view text);
// Cuts a text to the node text length and removes trailing blanks.
std::string nodetextOf(std::string_view text);

// Every node and record of the compiled script. Nodes are never freed or moved, so links and
// references (subroutine links, the executor's pointers) stay valid for the whole run.
class Tree {
 public:
  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // A node with every integer 0, every text blank, no references; appended as the last child of
  // parent (when given), whose level it inherits.
  Node* newnode(Node* parent);
  ArrRef* newarrref();
  std::string* newlongtext(std::string_view text);
  // Puts replacement where node stands among its siblings; node is left unlinked.
  static void replace(Node* node, Node* replacement);
  // Appends an unlinked node as the last child of parent.
  static void append(Node* parent, Node* child);

  std::size_t size() const { return nodes_.size(); }

  Node* root = nullptr;
  Node* definblock = nullptr;
  Node* equblock = nullptr;
  Node* preblock = nullptr;
  Node* postblock = nullptr;
  Node* callbackblock = nullptr;

 private:
  std::deque<Node> nodes_;
  std::deque<ArrRef> arrrefs_;
  std::deque<std::string> longtexts_;
};

// Moves node to its next sibling. Without a next sibling this is an internal error.
void tonextchild(Node*& node, support::Console& console, bool debug);
// The same with a status: 0 no next sibling (node unchanged), -1 the next is an end node, 1 else.
void tonextchild(Node*& node, int32_t& status, support::Console& console, bool debug);

// The family of a command: it selects the grammar that parses the command and the procedure that
// executes it (`familyprocedures`). Commands of no family are not statements: "else" and
// "elseif" are markers inside an "if" block, and "scequ" is a reserved word that no grammar
// accepts.
enum class CommandFamily : int32_t { none, control, files, equations, variables, settings };
constexpr std::size_t kNumCommandFamilies = static_cast<std::size_t>(CommandFamily::settings) + 1;

// One record of the command table.
struct Command {
  int32_t length = 1;      // name length
  int32_t lowest = 0;      // lowest allowed level
  int32_t highest = 1000;  // highest allowed level
  int32_t levelToSet = 0;  // 0 keeps the level
  int32_t block = 0;       // 1 for commands written with '>' and '!'
  CommandFamily family = CommandFamily::none;
  std::string name = "?";
};

constexpr int32_t kCommandSlots = 50;

struct CommandTable {
  std::array<Command, kCommandSlots + 1> rec;  // codes 1..50
  int32_t numcomms = 40;
  const Command& operator[](int32_t code) const { return rec[static_cast<std::size_t>(code)]; }
  // The family of a command code; none for a code outside the table.
  CommandFamily family(int32_t code) const {
    return code >= 1 && code <= kCommandSlots ? (*this)[code].family : CommandFamily::none;
  }
};

// Fills one record; a code above 50 is an internal error.
void initcommand(CommandTable& comms, support::Console& console, int32_t code,
                 std::string_view name, int32_t lowest, int32_t highest, int32_t levelToSet,
                 int32_t block, CommandFamily family);
// Resets the table and defines the commands of the language.
void initcommands(CommandTable& comms, support::Console& console);

// One record of the built-in function table.
struct Function {
  std::string_view name;  // "?" for an unused slot
  int32_t kind;           // 1 numeric-valued, 2 text-valued
  int32_t parcode;        // parameter-list code: start position in the element-type table
};
constexpr int32_t kNumFunctions = 67;
// Functions 1..67 (index 0 unused).
const std::array<Function, kNumFunctions + 1>& fdef();

// Element-type table of the parameter lists (positions 1..105, index 0 unused).
constexpr int32_t kParTypeBlock = 38;  // a numeric array reference in block notation
const std::array<int32_t, 106>& partypes();

// Debugging dumps to the log. The dump writes pieces of lines without line end; a line left
// open by one dump is completed by the next record written through the same printer.
class TreePrinter {
 public:
  explicit TreePrinter(support::Console& console) : console_(console) {}
  void printtree(const Node& node, int depth);
  void put(std::string_view text);      // without line end
  void endline(std::string_view text);  // with line end
  void flush();                         // ends an open line

 private:
  support::Console& console_;
  std::string pending_;
  int counter_ = 0;
};
// One dump on its own, with any open line ended.
void printtree(support::Console& console, const Node& node, int depth = 1);
void printarrref(support::Console& console, const Node& node, std::string_view arrident);

}  // namespace tulm::script
