// Values of the nodes of a compiled script: literals, variables, array elements, expression
// groups with the operator table, and calls of the built-in functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "format/format.h"
#include "script/script.h"

namespace tulm::script {

// Numeric value of a node.
double getvalue(ScriptEnv& env, Node* node);
// The value converted to an integer (range check, halves away from zero).
int32_t getintvalue(ScriptEnv& env, Node* node);
// Text value (75 characters) of a node. keyword permits a plain word; level chooses the call
// level of a text variable (-1: the current one).
std::string gettextvalue(ScriptEnv& env, Node* node, bool keyword = false, int32_t level = -1);

// Evaluates an expression group and leaves its result in the node.
void evalgroup(ScriptEnv& env, Node* node);
// Executes a built-in function call and leaves its result in the node.
void execfunction(ScriptEnv& env, Node* node);
// The block and matrix functions (44, 47..62), which have their own module.
void blockfunction(ScriptEnv& env, Node* node, int32_t code);

// Stores a numeric result: nodervalue, and nodeival rounded (or -9999 out of the integer range).
void storeresult(Node* node, double value);

// Whether a format text describes an integer: outside quoted parts, I or i followed by 1..9.
bool isintformat(std::string_view format);
// One formatted write of one item into a 75-character text; nullopt when the write fails.
std::optional<std::string> writetext(std::string_view format, const format::FormatItem& item);

}  // namespace tulm::script
