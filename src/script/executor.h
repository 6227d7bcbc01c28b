// The executor: one recursive procedure, `mynode`, runs a compiled section. Statements go by the
// family of their command in the command table: assignments, declarations and text commands
// (executor.cpp), control flow and subroutine calls (statements_control.cpp), run settings
// (statements_settings.cpp), the file statements and the equation-generating commands (their own
// modules).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "script/script.h"

namespace tulm::script {

// Executes a node: a block, a statement, a function call or an operand.
void mynode(ScriptEnv& env, Node* node);

// Builds the text of a text assignment from its item list, starting at first.
std::string dostringassign(ScriptEnv& env, Node* first);
// Copies a parameter list into another: direction 0 actual values into the dummies at the start
// of a call, 1 the dummies back into the actual values at its end.
void copylist(ScriptEnv& env, Node* source, Node* target, int32_t direction);

// The script error report of the executor: the statement's line and the message, then the end.
[[noreturn]] void scriptre(ScriptEnv& env, const Node* node, std::string_view message);
[[noreturn]] void scriptre(ScriptEnv& env, const Node* node, std::string_view message,
                           int32_t value);

// A debugging line to the log when the executor's debugging output is on.
void execdebug(ScriptEnv& env, std::string_view text);

// ---- Statement families ----
// "if", "for", "while", "callsubr", "local", "debug", "stop", "finish"; nothing to do for
// "subroutine" and "section".
void execcontrol(ScriptEnv& env, Node* node, int32_t code);
void execsettings(ScriptEnv& env, Node* node, int32_t code);  // setrand, cgresets, hessian, ...
// "read", "write", "openfile", "closefile".
void execfilestatement(ScriptEnv& env, Node* node, int32_t code);
// "@", "term", "equ", "xequ", "seequ", "multiterm", "antidip".
void execequation(ScriptEnv& env, Node* node, int32_t code);
// What execequation does for "@" and for the opening and closing nodes of "term".
void execat(ScriptEnv& env, Node* node);
void execterm(ScriptEnv& env, Node* node);
// The iterations of a "for" loop whose variable v takes the count (> 0) values first,
// first + step, ..., run at once when the loop's body is only terms of "@" references
// (`TermLoopPlan`) that resolve the quick way: the model table, the equation writer, the array
// references and the console are left as running the body statement by statement leaves them,
// and the loop variable holds its last value. False when the loop must run statement by
// statement; then nothing was changed.
bool runtermloop(ScriptEnv& env, Node* fornode, Node* body, int32_t v, int64_t first, int64_t step,
                 int64_t count);
// "variables", "defarr", "dummyarr", "concat", "stringcomp".
void execvariables(ScriptEnv& env, Node* node, int32_t code);

}  // namespace tulm::script
