// Arrays of the script: storage assignment by "defarr", the constant-factor renumbering, the
// resolution of an array reference into storage positions, single-element and block access for
// every access type (the array's own storage or a per-element work array selected by a
// specifier), and the block buffers.
#pragma once

#include <array>
#include <cstdint>

#include "script/script.h"
#include "script/variables.h"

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

// The general resolution of arrinfo, with every check and its message.
ArrRef& arrinfoslow(ScriptEnv& env, Node* node);

// The common reference resolved without its checks' messages: a reference to an array of its
// own (not a dummy array) that names one element with literal numbers and plain variables as
// indices, every one of them valid. Gives false whenever the general resolution is needed,
// which then says what is wrong; nothing is evaluated and nothing changed.
inline bool quickposition(const ScriptEnv& env, const Node* node, const ArrRef& ref, QuickRef& q) {
  const Script& s = env.script;
  const Arrays& t = s.arrays;
  const int32_t a = ref.code;
  if (ref.dummycode != 0 || ref.blockmode != 0 || a < 1 || a > kMaxArrays) return false;
  const auto u = static_cast<std::size_t>(a);
  const int32_t type = t.type(a);
  const int32_t n = ref.numinds;
  if (ref.type != type || t.arr1[u][1] == 0 || node->nodeaux != n || t.arrsnuminds[u] != n ||
      n < 1 || n > 5)
    return false;
  const bool defining = s.phase == phaseExecDefines || s.phase == phaseExecDefinesDummy;
  if (ref.specpermit == 0 && defining) return false;
  const Node* first = node->firstchild;
  int32_t written = first->nodeival;
  if (first->nt1 != kindTextConst && written == typeUndefined) written = type;
  if (written != type && !arrtypeok(type, written)) return false;

  std::array<int32_t, 5>& ind = q.ind;
  ind = {1, 1, 1, 1, 1};
  int32_t count = 0;
  for (const Node* e = first->next; e != nullptr; e = e->next, ++count) {
    if (count >= n) return false;
    int32_t v;
    if (e->nt1 == kindNumLiteral) {
      v = e->nodeival;
      if (v == 0) return false;
    } else if (e->nt1 == kindNumVar) {
      const double x = s.variables.vars[e->nodeival];
      if (!(x >= -kIntLimit && x <= kIntLimit)) return false;
      v = nearestint(x);
      if (v < 1) return false;
    } else {
      return false;
    }
    ind[static_cast<std::size_t>(count)] = v;
  }
  if (count != n) return false;
  // The position as item5 computes it, inside the array's storage.
  const auto& m = t.arr2[u];
  const int64_t p = int64_t{t.arrsorigs[u]} + ind[1] - m[1] + int64_t{m[2]} * ind[0] +
                    int64_t{m[4]} * ind[2] + int64_t{m[5]} * ind[3] + int64_t{m[6]} * ind[4];
  if (p <= t.arrsorigs[u] || p > t.arrslastlocs[u]) return false;
  q.spectype = written;
  q.vecindex = static_cast<int32_t>(p);
  return true;
}

// Leaves in the reference what the general resolution leaves for what quickposition found.
inline void quickstore(const ScriptEnv& env, const QuickRef& q, ArrRef& ref) {
  const auto& ext = env.script.arrays.arr1[static_cast<std::size_t>(ref.code)];
  const int32_t n = ref.numinds;
  for (std::size_t k = 0; k < 5; ++k) {
    ref.litind[k] = ref.lowind[k] = ref.curind[k] = q.ind[k];
    ref.highind[k] = static_cast<int32_t>(k) < n ? q.ind[k] : ext[k + 2];
  }
  ref.spectype = q.spectype;
  ref.elemcount = 1;
  ref.vecindex = q.vecindex;
}

// The quick resolution of a reference (quickposition, then quickstore): when it gives true the
// reference holds what the general resolution would have left in it; when false nothing was
// changed.
inline bool quickarrinfo(const ScriptEnv& env, const Node* node, ArrRef& ref) {
  QuickRef q;
  if (!quickposition(env, node, ref, q)) return false;
  quickstore(env, q, ref);
  return true;
}

// Resolves an array reference for this execution: the array it stands for, the access type
// (in spectype), the addressed block and the position of its first element.
inline ArrRef& arrinfo(ScriptEnv& env, Node* node) {
  ArrRef& ref = *node->arrref;
  if (quickarrinfo(env, node, ref)) return ref;
  return arrinfoslow(env, node);
}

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
