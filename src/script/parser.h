// The parser: one recursive procedure, `mynewnode`, builds the syntax tree of a script section
// from the token stream. Each call creates one node for the item expected at that point, reads
// its tokens and sub-items, and consumes the separator that follows it. The argument grammar of
// the individual commands lives in the commands_*.cpp files.
#pragma once

#include <string>
#include <string_view>

#include "script/script.h"

namespace tulm::script {

// What the caller expects at this point (`mytype`).
enum Expect : int32_t {
  expBlock = 1,
  expStatement = 2,
  expNumVar = 3,
  expValue = 4,
  expOperator = 5,
  expFirstOperand = 6,
  expIntLiteral = 7,
  expNumElement = 8,
  expRealLiteral = 9,
  expText = 11,
  expAny = 12,
  expTextElement = 13,
  expElement = 14,
  expElementOrVar = 15,
  expSubrName = 16,
  expNumArrayName = 17,
  expTextArrayName = 18,
  expArrayName = 19,
  expVarList = 21,
  expValueList = 22,
  expActualArrays = 23,
  expDummyArrays = 24,
  expParams = 25,
  expWord = 26,
  expVarName = 27,
  expBlockRef = kParTypeBlock,  // parameter of a function that takes a numeric array block
};

// Parses one item of the expected kind as the last child of parent and returns its node.
Node* mynewnode(ScriptEnv& env, Node* parent, int32_t mytype);

// ---- Helpers shared by the command grammars ----

// Sets the separator protocol of node for its next child, then parses that child.
Node* argument(ScriptEnv& env, Node* node, int32_t mytype, char close = ' ', char alt = ' ');
// True when the separator protocol of node has seen its closing character.
inline bool closed(const Node* node) {
  return node->termIs('%');
}

// The next character in the token buffer.
char nextchar(const Script& script);
// Removes the character at the front of the buffer and brings in the next text.
void consume(ScriptEnv& env);
// Reads one token into a scratch node (the token's position goes nowhere).
void scratchtoken(ScriptEnv& env);

// Consumes any number of semicolons; true when there was one.
bool skipsemicolons(ScriptEnv& env, Node* parent);
[[noreturn]] void nosemicolon(ScriptEnv& env);
// The missing-semicolon error unless node's separator protocol has already consumed it.
void stopifnotsemicolon(ScriptEnv& env, Node* node);
// The five-line message naming what was expected and what was found.
[[noreturn]] void scriptee(ScriptEnv& env, std::string_view expected, std::string_view found);
// Rejects an array reference in block notation where a single value is needed.
void badarrayblock(ScriptEnv& env, const Node* node);
// The item list of a text assignment, up to and including the semicolon.
void stringassign(ScriptEnv& env, Node* node);

// The rest of the line from the latest token on, and the unconsumed rest of the line.
std::string tokenrest(const Script& script);
std::string bufferrest(const Script& script);

// A debugging line to the log when debugging output is on.
void debuglog(ScriptEnv& env, std::string_view text);

// True for the node kinds of array references.
inline bool isarray(const Node* node) {
  return node->nt1 == kindNumArray || node->nt1 == kindTextArray || node->nt1 == kindUndefArray;
}
// True for an array reference with a specifier (dot notation).
bool hasspecifier(const Node* node);

// Command grammars, by family; each is called with the statement node after the hierarchy check.
void parsecontrol(ScriptEnv& env, Node* node, int32_t code);    // if, for, while, subroutine, ...
void parsefiles(ScriptEnv& env, Node* node, int32_t code);      // read, write, openfile, closefile
void parseequations(ScriptEnv& env, Node* node, int32_t code);  // equ, seequ, term, @, ...
void parsevariables(ScriptEnv& env, Node* node, int32_t code);  // variables, defarr, dummyarr, ...
void parsesettings(ScriptEnv& env, Node* node, int32_t code);   // setrand, cgresets, hessian, ...

// Statements without a command word.
void numassign(ScriptEnv& env, Node* node);
void textassign(ScriptEnv& env, Node* node);
void arrassign(ScriptEnv& env, Node* node);

// The left-side check of the equation commands: mode 0 for "equ", 3 for "seequ".
void checkequarr(ScriptEnv& env, const Node* array, int32_t mode);

}  // namespace tulm::script
