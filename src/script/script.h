// The state of the script machinery: the syntax tree, the command and subroutine tables, the
// variable and array tables, and the state of the source reader, the tokenizer and the parser.
// `ScriptEnv` is the script's view of the rest of the run.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io/file_table.h"
#include "io/stream.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "script/tree.h"
#include "support/bounded.h"
#include "support/console.h"
#include "support/random.h"

namespace tulm::fit {
struct PackedMatrix;
struct Rotation;
}  // namespace tulm::fit

namespace tulm::script {

// Compilation and execution phases.
enum Phase : int32_t {
  phaseCompileDefines = 11,
  phaseAfterSubroutine = 12,
  phaseInSubroutine = 13,
  phaseCompileEquations = 21,
  phaseCompilePreproc = 31,
  phaseCompilePostproc = 41,
  phaseCompileCallback = 51,
  phaseExecDefines = 111,
  phaseExecDefinesDummy = 112,
  phaseExecEquations = 121,
  phaseExecPreproc = 131,
  phaseExecPostproc = 141,
  phaseExecCallback = 151,
};

// The uninitialised marker of numeric variables: -9.4e30 rounded to single precision.
inline constexpr double kUninitialised = static_cast<double>(-9.4e30f);

using io::kScriptUnit;               // the script file, read as a stream
constexpr int32_t kLibraryUnit = 3;  // the include library
// Characters read of a script line, for the script file and the include library alike.
constexpr int32_t kScriptLineLength = 150;

// Line reader state: the token buffer and the control lines.
struct Source {
  // Unconsumed rest of the current line: positions 0..149 text, position 150 the end marker '#'.
  std::string tokenbuf = std::string(kScriptLineLength + 1, ' ');
  // The raw line just read (for the echo), then the remaining text at each token start.
  std::string tokenbuf1 = std::string(kScriptLineLength, ' ');
  int32_t tokenfile = kScriptUnit;
  int32_t commentchar = 37;  // '%'
  int32_t listing = 1;
  static constexpr int32_t semafmax = 30;
  int32_t semafcnt = 0;
  std::array<std::string, semafmax + 1> skipsemafors;  // 1..semafmax, 30-character names
  std::string skipsemaf;
  std::string inclname;
  std::string inclhead;
  std::string filnambuf;
  std::string libfilnam;  // current library file name; blank at start
  // The "$include" lines met since reading last left the script file: an included text that
  // includes another goes on there, so a text that includes itself would never end.
  std::vector<std::string> inclchain;
  static constexpr std::size_t inclmax = 16;
  std::string currentcommand;  // command being parsed; blank between commands
};

// Token results and the parser flags that change the next token.
struct Token {
  int32_t tokentype = 0;
  std::string tokentext;      // at most 11 characters, no trailing blanks
  std::string tokenlongtext;  // string literal contents, at most 75 characters
  int32_t tokenival = 0;
  double tokenrval = 0.0;
  int32_t tokenbeflag = 0;
  std::string tokenline;  // the line from the token's first character on
  int32_t anystringok = 0;
  int32_t expectoperator = 0;
  int32_t subrnam = 0;
};

enum TokenType : int32_t {
  tokNone = 0,
  tokCommand = 2,
  tokAssign = 3,
  tokSemicolon = 4,
  tokOperator = 5,
  tokInteger = 6,
  tokVariable = 7,
  tokArray = 8,
  tokFunction = 9,
  tokBracket = 10,
  tokReal = 12,
  tokWord = 13,
  tokString = 14,
  tokComma = 15,
  tokSubrName = 16,
  tokTextVar = 17,
};

// The special variables through which a script reads and sets the run state, by number. Their
// names, the run-state values behind them and how those pass at the section boundaries are in
// the table of variables.cpp.
enum SpecialVar : int32_t {
  svItercount = 1,
  svQvalue,
  svTrueqvalue,
  svMainqvalue,
  svAuxqvalue,
  svNumposoutl,
  svNumnegoutl,
  svNumalertms,
  svSelfcancel,
  svTaskcount,
  svNolimits,
  svMasked,
  svIterlevel,
  svLocked,
  svLohilimits,
  svLolimit,
  svNumbfreef,
  svEps,
  svGoodstart,
  svAdvance,
  svVersion,
  svMonitor,
  svStabilizer,
  svDegenlimit,
  svRewgrate,
  svPeriodonly,
  svUnimodtol,
  svModeldim,
  svMissdatlim,
  svPrecmode,
  svPrecequsiz,
  svGradnorm,
  svTesting,
  svStepadjust,
  svStepcutmin,
  svStepcutmax,
  svNumtasks,
  svRobust,
  svPosoutdist,
  svNegoutdist,
  svCommalimit,
  svFinalcount,
  svGg2limit,
  svLowQlimit,
  svHighQlimit,
  svLastQlimit,
  svLimitedQ,
  svTabiscomma,
  svTonewline,
  svEqucnt,
  svEndingnow,
  svBdlneg,
  svNewlevel,
};
constexpr int32_t kNumSpecialVars = svNewlevel;
// Variables below this number are read-only: the run state's counters and Q values, and the
// constants that name the keys of the free factor elements (free, limited, locked, masked).
constexpr int32_t kFirstSettableVar = svEps;

constexpr int32_t kNumKeywords = 189;  // named variables 1..189
constexpr int32_t kFirstUserVariable = kNumSpecialVars + 1;
constexpr int32_t kNumVars = 1280;  // vars 0..1280
constexpr int32_t kTextVarsPerLevel = 62;
constexpr int32_t kCallLevels = 5;  // text variables of levels 0..5

// Numeric and text variables.
struct Variables {
  std::array<std::string, kNumKeywords + 1> keywords;  // names of variables 1..189
  int32_t freespecvar = kFirstUserVariable;            // next free keyword slot
  support::Bounded<double> vars{0, kNumVars, kUninitialised};
  // Text variables 1..62 of call levels 0..5, each of 75 characters.
  std::array<std::array<std::string, kTextVarsPerLevel + 1>, kCallLevels + 1> stringvars;
};

constexpr int32_t kMaxArrays = 160;
constexpr int32_t kArrayLimitShown = 158;  // the limit printed by the "Too many arrays" message

// Array tables, indexed by array number 1..160 (slot 0 is the "no array" slot).
struct Arrays {
  std::array<std::string, kMaxArrays + 1> arridents;  // identifiers, at most 10 characters
  std::array<int32_t, kMaxArrays + 1> arrstypes;
  std::array<int32_t, kMaxArrays + 1> arrsnuminds{};
  std::array<std::array<int32_t, 7>, kMaxArrays + 1>
      arr1{};  // (a,1) defined flag, (a,2..6) extents
  // (a,1) offset, (a,2..6) multipliers; 64-bit, as the offset of a large array (the sum of its
  // multipliers) exceeds the 32-bit range.
  std::array<std::array<int64_t, 7>, kMaxArrays + 1> arr2{};
  std::array<int32_t, kMaxArrays + 1> arrsorigs{};
  std::array<int32_t, kMaxArrays + 1> arrslastlocs{};
  std::array<int32_t, kMaxArrays + 1> arrsdummy{};
  std::array<int32_t, kMaxArrays + 1> arrxlate;
  std::array<int32_t, kMaxArrays + 1> arrspectypxlate;
  int32_t arrdimdef = 0;               // identifiers seen
  std::array<int32_t, 7> origStore{};  // orig(-1..5) at index t + 1
  int32_t se1st = 0;

  Arrays() {
    arrstypes.fill(typeUndefined);
    arrspectypxlate.fill(-2);
    for (int32_t a = 0; a <= kMaxArrays; ++a) arrxlate[static_cast<std::size_t>(a)] = a;
  }
  int32_t& orig(int32_t t) { return origStore[static_cast<std::size_t>(t + 1)]; }
  int32_t type(int32_t a) const { return arrstypes[static_cast<std::size_t>(a)]; }
  const std::string& ident(int32_t a) const { return arridents[static_cast<std::size_t>(a)]; }
};

constexpr int32_t kMaxSubroutines = 50;

struct Subroutine {
  std::string name;      // blank (empty) for an unused entry
  Node* link = nullptr;  // the name node of the declaration
};

constexpr int32_t kMaxLocals = 200;  // "local" variables of one call level

// One entry of the operand stack of expression evaluation: a value and the operator after it.
struct OperandEntry {
  double value = 0.0;
  std::string_view op;
  int32_t level = 0;
};

// State of the executor: the call levels with their saved variables, locals and dummy-array
// bindings, the script's own storage, and the statement being executed.
struct Executor {
  int32_t currcommcod = 1;    // command code of the statement being executed
  int32_t callsubrlevel = 0;  // 0 in section bodies, 1..5 inside subroutine calls
  // savevars(v, L): saved values of variable v for call level L = 1..5.
  std::array<support::Bounded<double>, kCallLevels + 1> savevars;
  std::array<std::array<int32_t, kMaxLocals + 1>, kCallLevels + 1> localind{};
  std::array<int32_t, kCallLevels + 1> localcount{};
  std::array<std::array<int32_t, kMaxArrays + 1>, kCallLevels + 1> dummyaparams{};
  std::array<int32_t, kCallLevels + 1> dummyacount{};
  // axlatesave(a, L, 1..2): arrxlate and arrspectypxlate of dummy a before the call at level L.
  std::array<std::array<std::array<int32_t, 2>, kCallLevels + 1>, kMaxArrays + 1> axlatesave{};
  std::string hessform = "(1000G15.7)";      // format of the Hessian rows
  support::Bounded<double> scriptdata;       // 0..orig(4), initially -990
  support::Bounded<std::string> scripttext;  // 0..orig(5), 75-character texts, initially blank
  // Operand stack shared by nested expression groups; each group works above its own base.
  std::vector<OperandEntry> opstack;

  Executor() {
    for (auto& level : savevars) level.allocate(0, kNumVars, kUninitialised);
  }
};

// Size of the factor index buffer of one equation.
constexpr int32_t kEquBufSize = 300000;

// State of the equation writer: where the equation being generated stands in the model table,
// its factor indices so far, and the current and previous term for the automatic pooling of
// shifted terms into multiterms.
struct EquationWriter {
  int32_t modelequori = 10;    // position of the last word written to the model table
  int32_t modeltermloc = 0;    // position of the last term size code of the current equation
  int32_t modeltermori = 0;    // equbufloc when the current term began
  int32_t equbufloc = 0;       // factor indices held in equbuf
  int32_t termcount = 0;       // term size codes written for the current equation
  int32_t tsiz = 0;            // factor references in the current term
  int32_t negterm = 0;         // 1 for a "neg" term
  int32_t multiterm1 = 0;      // multiplicity asked by "multiterm" for the current term
  int32_t multiterm2 = 0;      // multiplicity of the pool being formed, 0 when none
  int32_t currentequtype = 0;  // 1 for "equ", the SE flag for "seequ"
  // Position 0 the signed size, 1..tsiz the factor indices: the current and the previous term.
  // A longer term is never pooled (and the model build refuses it).
  std::array<int32_t, model::kMaxTermSize + 1> termbuf2{};
  std::array<int32_t, model::kMaxTermSize + 1> termbuf1{};
};

// What the quick resolution of an array reference finds (quickposition): its indices, its
// access type and its position.
struct QuickRef {
  std::array<int32_t, 5> ind{1, 1, 1, 1, 1};
  int32_t spectype = 0;
  int32_t vecindex = 0;
};

// A "for" loop whose body is nothing but terms of "@" references (the commonest loop of an
// equations section: the terms of one equation), noted on its first run so that its later runs
// go through `runtermloop` without the statement-by-statement road.
struct TermLoopPlan {
  struct Term {
    Node* close = nullptr;  // the "term!" statement
    int32_t negterm = 0;    // 1 for a "neg" term
    int32_t first = 0;      // its first reference in refs
    int32_t count = 0;      // its references
  };
  std::vector<Term> terms;
  std::vector<Node*> refs;  // the "@" statements of the body, in order
  Node* close = nullptr;    // the "for!" statement
  // Working storage of a run: each reference's storage position in the first iteration, its
  // change from one iteration to the next, and its resolution for the last iteration.
  std::vector<int64_t> position;
  std::vector<int64_t> step;
  std::vector<QuickRef> resolved;
  int64_t runs = 0;  // the runs taken at once
};

struct Script {
  Tree tree;
  CommandTable comms;
  std::array<Subroutine, kMaxSubroutines + 1> subrs;  // 1..50
  Variables variables;
  Arrays arrays;
  Source source;
  Token token;

  // Parser state.
  int32_t blockarrass = -1;   // -1 outside array assignments, 0 single element, 2 block on the left
  int32_t blockmodeseen = 0;  // an array reference with block notation was parsed
  int32_t dummyflag = 0;      // the last array referenced is a dummy array
  int32_t endused = 0;        // -1 once any "section>" has been seen
  std::string sectionname;    // name expected after "section>"
  int32_t phase = 0;
  std::string defarrtype;  // type word of the "defarr"/"dummyarr" being parsed
  int32_t settype = 0;     // the next array identifier gets the type of defarrtype

  // Debugging output, set while the script is compiled.
  int32_t debug = 0;
  int32_t debug2 = 0;
  int32_t fulldebug = 0;

  float scriptversion = 0.0f;  // set by the assignment to "version"

  // Buffers for the executor.
  int32_t textblockbufsize = 500;
  int32_t blockbufsize = 50000;
  support::Bounded<std::string> textblockbuffer;
  support::Bounded<double> blockbuffer;
  support::Bounded<double> blockbuffer2;
  support::Bounded<int32_t> equbuf;  // 0..300000 while the equations are generated
  EquationWriter writer;
  std::vector<TermLoopPlan> termloops;  // numbered by Node::plan - 1

  Executor exec;
};

// The script's view of the run: the pieces of run-wide state that compiling and running a script
// reach besides its own.
struct ScriptEnv {
  Script& script;
  support::Console& console;
  io::StreamFiles& streams;
  model::RunState& state;
  float vrkversion = 1.343f;
  std::string vrkverstext = "1.343";
  // Reached by the executor; null in a compile-only environment.
  support::Random* random = nullptr;
  io::FileTable* files = nullptr;
  int32_t* alarmstop = nullptr;  // the run's stop request, set by "finish"
  model::ModelTable* model = nullptr;
  // The fit's preconditioning matrix, read by the child array "fhdiag"; null when not reached.
  const fit::PackedMatrix* precm = nullptr;
  // The fit's rotational preconditioning, set up by Rotprecond; null when not reached.
  fit::Rotation* rotation = nullptr;
  // Called with every node the executor is about to run; null in a run. A host that runs
  // scripts it does not trust (the fuzz targets) bounds their work here and may end the run.
  void (*watch)(ScriptEnv& env, const Node& node) = nullptr;
  // Threads the script's work may use where its results do not depend on them (the conversion
  // of the numbers of a large read).
  int32_t threads = 1;
};

// The procedures of a command family: the grammar that parses its commands and the procedure
// that executes them, both called with the statement node and the command code.
struct FamilyProcedures {
  void (*parse)(ScriptEnv& env, Node* node, int32_t code);
  void (*execute)(ScriptEnv& env, Node* node, int32_t code);
};
// The procedures of a family; both are null for the family none.
const FamilyProcedures& familyprocedures(CommandFamily family);

// Whether an array of the type may be accessed with the access type (the array's own type, or a
// specifier code 6..26).
bool arrtypeok(int32_t type, int32_t access);

// One-time initialisation of the script machinery before compilation.
void inittulm(ScriptEnv& env);

// The source position of the current line: line + 0.0001 * library line.
double sourceposition(const model::RunState& state);

}  // namespace tulm::script
