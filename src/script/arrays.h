// Arrays of the script: storage assignment by "defarr", the constant-factor renumbering, the
// resolution of an array reference into storage positions, single-element and block access for
// every access type (the array's own storage or a per-element work array selected by a
// specifier), and the block buffers.
#pragma once

#include <array>
#include <cstdint>

#include "script/script.h"

namespace tulm::script {

// Assigns storage to array a with extents d (five values) as a new array, or, with alias > 0,
// as a second view of the storage of array alias.
void defarr(ScriptEnv& env, int32_t a, const std::array<int32_t, 5>& d, int32_t alias);
// The "defarr" and "dummyarr" statements.
void execdefarr(ScriptEnv& env, Node* node);
void execdummyarr(ScriptEnv& env, Node* node);
// Moves the constant factor arrays to positions -numfc .. -1 after the definitions section.
void renumberconst(ScriptEnv& env);

// Storage position of element i (five indices) of array a, with the range check.
int32_t item5(ScriptEnv& env, int32_t a, const std::array<int32_t, 5>& i);

// Resolves an array reference for this execution: the array it stands for, the access type
// (in spectype), the addressed block and the position of its first element.
ArrRef& arrinfo(ScriptEnv& env, Node* node);

// The storage position of the current element of a resolved reference, and the advance to the
// next one in block traversal order; last is set when the position returned was the last.
int32_t nextvectorindex(ScriptEnv& env, ArrRef& ref, bool& last);

// Value of the single addressed element.
double getarrvalue(ScriptEnv& env, ArrRef& ref);
// The elemcount values of the addressed block into buffer[0 ..], in traversal order.
void getarrvalue(ScriptEnv& env, ArrRef& ref, double* buffer);
// Writes one value into the addressed element.
void setarrvalue(ScriptEnv& env, ArrRef& ref, double value);
// Writes buffer[0 .. elemcount-1] into the addressed block, in traversal order.
void setarrvalue(ScriptEnv& env, ArrRef& ref, const double* buffer);

// Makes the block buffers hold a block of n elements of the type (5: the text buffer).
void checkbuffersize(Script& script, int32_t type, int32_t n);

// The texts of a resolved text-array block into textblockbuffer(1 .. n), in traversal order;
// returns n. The reference is resolved by the caller, once per statement, so that its index
// expressions are evaluated once; the traversal returns it to its first element.
int32_t textarrtobuf(ScriptEnv& env, ArrRef& ref);

}  // namespace tulm::script
