/*
 * Gives the script's arrays their storage and carries values between the script and the work
 * arrays of the fit. A definition claims consecutive positions in the storage of the array's type
 * by advancing that type's orig counter, and keeps the extents in arr1 and the position
 * multipliers in arr2. After the definitions, renumberconst moves the constant factors to negative
 * positions. When a command uses an array, arrinfoslow resolves its node into an ArrRef with
 * access type, index ranges and first position; the get and set functions rely on that ArrRef
 * being resolved first. Blocks whose positions follow one another are copied directly, others
 * element by element.
 */
#include "script/arrays.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>

#include "fit/error_models.h"
#include "fit/packed_matrix.h"
#include "fit/preconditioning.h"
#include "io/platform.h"
#include "model/run_state.h"
#include "script/expressions.h"
#include "script/variables.h"

namespace tulm::script {

namespace {

constexpr std::size_t idx(int32_t a) {
  return static_cast<std::size_t>(a);
}

// The index children of an array node: everything after the specifier or marker child.
Node* firstindex(const Node* node) {
  return node->firstchild != nullptr ? node->firstchild->next : nullptr;
}

// execdummyarr moves the phase on to phaseExecDefinesDummy, so later definitions have to be
// accepted in that phase too.
bool definingphase(int32_t phase) {
  return phase == phaseExecDefines || phase == phaseExecDefinesDummy;
}

// Multiplier of index k (0-based) of array a: index 2 varies fastest.
int64_t multiplier(const Arrays& t, int32_t a, int k) {
  // Words 2..6 of arr2 belong to indices 1..5; word 1 is the constant that item5 subtracts.
  return t.arr2[idx(a)][static_cast<std::size_t>(k + 2)];
}

// Moves the reference to the next element of its block; false when the block was complete.
bool advance(const Arrays& t, ArrRef& ref) {
  // Works like an odometer whose fastest wheel is index 2, then index 1, 3, 4 and 5. In a whole 3
  // by 4 array at element (1,4), index 2 falls back to 1 (position -3) and index 1 steps to 2
  // (position +4), which gives the next position.
  static constexpr int kOrder[5] = {1, 0, 2, 3, 4};
  for (int k : kOrder) {
    const auto ku = static_cast<std::size_t>(k);
    // An index with a single value neither steps nor wraps, so the carry passes straight to the
    // next one.
    if (ref.lowind[ku] >= ref.highind[ku]) continue;
    const int64_t m = multiplier(t, ref.code, k);
    if (ref.curind[ku] < ref.highind[ku]) {
      ++ref.curind[ku];
      ref.vecindex = static_cast<int32_t>(ref.vecindex + m);
      return true;
    }
    // Takes back what the steps of this index added, so that curind and vecindex stay in
    // agreement. When the last index wraps as well, the reference is back at the start of its
    // block and can be walked again.
    ref.vecindex = static_cast<int32_t>(ref.vecindex - (ref.highind[ku] - ref.lowind[ku]) * m);
    ref.curind[ku] = ref.lowind[ku];
  }
  return false;
}

// Guards the work arrays: a position outside the storage means the storage of that kind has
// not been created for this run.
template <typename T>
T& at(ScriptEnv& env, support::Bounded<T>& v, int32_t p) {
  // ifatali has to end the run here, since the next line indexes without a check of its own.
  if (!v.contains(p)) env.console.ifatali("Array storage not available at position", p);
  return v[p];
}

}  // namespace

namespace {

std::string gigabytes(int64_t bytes) {
  char text[32];
  // Decimal gigabytes: 2500000000 bytes are written as 2.5 GB.
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
  return text;
}

// Refuses an array whose storage, with that of the arrays declared before it, would take more
// memory than the run may use: a large declaration ends at once with what it would cost, instead
// of filling the machine's memory before the allocation fails.
void memorycheck(ScriptEnv& env, int32_t a, int32_t type, int64_t n) {
  Arrays& t = env.script.arrays;
  // Elements of a type as they would stand after this definition; the counters themselves are not
  // yet raised when the check runs.
  auto count = [&](int32_t of) { return int64_t{t.orig(of)} + (of == type ? n : 0); };
  model::IndexSizes sizes;
  sizes.main = count(typeMainData);
  // The auxiliary counter continues from the main data, so the main values are subtracted. With
  // 100 main values and a counter of 130 there are 30 auxiliary ones. A new main array is added
  // first because sizes.main already includes it.
  sizes.aux = count(typeAuxData) + (type == typeMainData ? n : 0) - sizes.main;
  sizes.constant = count(typeConstFact);
  sizes.free = count(typeFreeFact);
  if (type == typeSeFact || t.se1st != 0) {
    // Before the first SE array its start is predicted with the formula that defarr uses, and the
    // range is taken as empty, so that sizes.se becomes just n. The two formulas must stay the
    // same.
    const int64_t first = t.se1st != 0 ? t.se1st : 50 * (t.orig(typeFreeFact) / 50) + 101;
    const int64_t last = t.se1st != 0 ? t.orig(typeSeFact) : first - 1;
    sizes.se = last - first + 1 + (type == typeSeFact ? n : 0);
  }
  // A text element is counted as its string object plus a buffer of full text length with the
  // terminator.
  const int64_t bytes = model::workbytes(sizes) + count(typeScriptData) * int64_t{sizeof(double)} +
                        count(typeScriptText) * int64_t{sizeof(std::string) + kLongTextLength + 1};
  const int64_t limit = io::maxmemory(env.console);
  if (bytes <= limit) return;
  support::Console& con = env.console;
  // Only chooses the wording of the message; the limit itself comes from maxmemory.
  const bool setting = std::getenv("TULM_MAX_MEMORY") != nullptr;
  con.fasolerror0("*/ Bad array definition: array " + t.ident(a) + " has " + std::to_string(n) +
                  " elements, and with it");
  con.fasolerror0("*| the work arrays of this run would take about " + gigabytes(bytes) + ",");
  con.fasolerror0("*| more than the limit of " + gigabytes(limit) +
                  (setting ? " (TULM_MAX_MEMORY)." : " (the memory of this machine)."));
  con.fatal0("*\\ A larger limit can be set with TULM_MAX_MEMORY (bytes, or with K, M or G).");
}

}  // namespace

void defarr(ScriptEnv& env, int32_t a, const std::array<int32_t, 5>& d, int32_t alias) {
  Arrays& t = env.script.arrays;
  support::Console& con = env.console;
  if (a > kMaxArrays) con.ifatal0("too large array number in definition");
  const std::string& ident = t.ident(a);
  // Word 1 of arr1 marks an executed definition. The script may contain several definitions of one
  // array in different branches, but only one may run.
  if (t.arr1[idx(a)][1] == 1) {
    con.fasolerror0("*/ Executing a second definition of array " + ident);
    con.fatal0("*\\ N.B. several definitions are OK if only one is actually executed");
  }
  t.arr1[idx(a)][1] = 1;
  const int32_t type = t.type(a);
  if (type == typeUndefined) con.ifatal0("* defarr: type code =-2 in definition of array " + ident);
  if (alias > 0 && t.type(alias) != type)
    con.fatal0("In defarr alias definition, types of arrays are not identical");
  const int32_t smallest = *std::min_element(d.begin(), d.end());
  if (smallest < 1) con.fatali("Bad array definition: non-positive dimension: ", smallest);

  // The storage positions are 32-bit words: an array that cannot be numbered is refused. The
  // product stops growing once it is too large, so that five large extents cannot overflow it.
  constexpr int64_t kLargest = 2000000000;
  int64_t total = 1;
  // total is at most 2000000000 before each multiplication and an extent is below 2147483648, so
  // the product stays under 4.3e18 and fits 64 bits.
  for (int32_t e : d)
    if (total <= kLargest) total *= e;
  if (total > kLargest || t.orig(type) + total > kLargest) {
    const std::string size = total > kLargest ? "more than 2000000000" : std::to_string(total);
    con.fatal0("Bad array definition: array is too large, size = " + size);
  }
  const auto n = static_cast<int32_t>(total);

  auto& ext = t.arr1[idx(a)];
  auto& mul = t.arr2[idx(a)];
  for (int k = 0; k < 5; ++k) ext[static_cast<std::size_t>(k + 2)] = d[static_cast<std::size_t>(k)];
  // Index 2 varies fastest, so index 1 steps by the extent of index 2, index 3 by the product of
  // the first two, and so on. Extents 3,4,1,1,1 give the multipliers 4, 1, 12, 12, 12.
  mul[2] = d[1];
  mul[3] = 1;
  mul[4] = int64_t{d[0]} * d[1];
  mul[5] = mul[4] * d[2];
  mul[6] = mul[5] * d[3];
  // Sum of the multipliers of indices 1, 3, 4 and 5. Subtracting it in item5 makes element
  // (1,1,1,1,1) land on the first position after the origin. Index 2 has multiplier 1 and is left
  // out, which supplies the +1.
  mul[1] = mul[2] + mul[4] + mul[5] + mul[6];

  // Auxiliary positions follow directly after the main ones, so a main array added now would claim
  // positions already in use.
  if (type == typeMainData && t.orig(typeAuxData) > t.orig(typeMainData))
    con.fatal0("Main data array defined after aux data array");
  // The SE range starts at a position derived from the number of free factors, which therefore has
  // to be final once se1st is set.
  if (type == typeFreeFact && t.se1st != 0)
    con.fatal0("Free factor array cannot be defined after SE array");

  // An alias claims no new positions: it starts at the origin of its base and leaves the counter
  // of the type alone. It may be longer than the base, as long as it ends within the positions
  // already defined for that type.
  if (alias > 0) {
    t.arrsorigs[idx(a)] = t.arrsorigs[idx(alias)];
    t.arrslastlocs[idx(a)] = t.arrsorigs[idx(alias)] + n;
    if (type == typeMainData) t.orig(typeAuxData) = t.orig(typeMainData);
    if (t.arrslastlocs[idx(a)] > t.orig(type))
      con.fatal0("* Alias defarr: alias is too large, extends past defined arrays");
    return;
  }

  // Comes before the counters are raised, as the check adds n itself.
  memorycheck(env, a, type, n);

  // The first SE array fixes where the SE range begins. With 120 free factors it starts at 50 * 2
  // + 101 = 201, and 51 to 100 positions stay unused after the last free factor.
  if (type == typeSeFact && t.se1st == 0) {
    const int32_t f = t.orig(typeFreeFact);
    t.se1st = 50 * (f / 50) + 101;
    t.orig(typeSeFact) = t.se1st - 1;
  }
  // An array owns the positions arrsorigs+1 to arrslastlocs; the origin itself belongs to the
  // array before it or to none.
  t.arrsorigs[idx(a)] = t.orig(type);
  t.orig(type) += n;
  t.arrslastlocs[idx(a)] = t.orig(type);
  if (type == typeMainData) t.orig(typeAuxData) = t.orig(typeMainData);
  if (type == typeFreeFact) {
    const int32_t f = t.orig(typeFreeFact);
    env.script.variables.vars[svNumbfreef] = f;
    if (a != 1) {
      // FREEFACTS covers all free factors: FREEFACTS[i] is free factor i.
      auto& e1 = t.arr1[1];
      auto& m1 = t.arr2[1];
      e1[2] = f;
      for (std::size_t k = 3; k <= 6; ++k) e1[k] = 1;
      m1[2] = 1;
      m1[3] = 1;
      m1[4] = m1[5] = m1[6] = f;
      // With multipliers 1, 1, f, f, f the constant is 1 + 3f. Element i then gives 0 + 1 - (3f +
      // 1) + i + 3f = i.
      m1[1] = 3 * int64_t{f} + 1;
      t.arrsorigs[1] = 0;
      t.arrslastlocs[1] = f;
    }
  }
}

void execdefarr(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  support::Console& con = env.console;
  if (!definingphase(s.phase)) con.fatal0("* Array definition error");
  // Children: the type word, the array, and optionally "aliasfor" and the alias base.
  Node* array = node->child(2);
  const ArrRef* ref = array->arrref;
  const int32_t a = ref->code;
  if (s.arrays.arrsdummy[idx(a)] != 0)
    con.fatal0("Cannot use as non-dummy array: did execute \"dummyarr\" for array " +
               s.arrays.ident(a));
  const int32_t n = array->nodeaux;
  if (n < 1) con.fatal0("At least one dimension needed in array definitions");
  // arrinfoslow later demands exactly this number of indices in an indexed reference.
  s.arrays.arrsnuminds[idx(a)] = n;
  if (array->firstchild != nullptr && array->firstchild->nt1 == kindTextConst)
    con.fatal0("Child notation is not possible in array definition");
  // Dimensions that are not given count as 1, so the five-index formula serves arrays of fewer
  // dimensions unchanged.
  std::array<int32_t, 5> d{1, 1, 1, 1, 1};
  int k = 0;
  for (Node* e = firstindex(array); e != nullptr && k < 5; e = e->next)
    d[static_cast<std::size_t>(k++)] = getintvalue(env, e);
  // Without an alias base defarr receives 0 and claims new storage.
  const Node* base = node->child(4);
  defarr(env, a, d, base != nullptr && base->arrref != nullptr ? base->arrref->code : 0);
}

void execdummyarr(ScriptEnv& env, Node* node) {
  Script& s = env.script;
  if (!definingphase(s.phase)) env.console.fatal0("* Array definition error");
  s.phase = phaseExecDefinesDummy;
  const int32_t a = node->child(2)->arrref->code;
  if (s.arrays.arr1[idx(a)][1] != 0)
    env.console.fatal0("Cannot use as dummy array: did execute \"defarr\" for array " +
                       s.arrays.ident(a));
}

// Turns the positions 1..numfc of the constant factors into -numfc..-1. With numfc = 10, an array
// at origin 0 that ends at 4 gets origin -11 and end -7, so its elements are -10..-7. It must run
// once, after the last definition: the counter is negative afterwards and no longer a count.
void renumberconst(ScriptEnv& env) {
  Arrays& t = env.script.arrays;
  const int32_t numfc = t.orig(typeConstFact);
  env.state.numfc = numfc;
  for (int32_t a = 1; a <= kMaxArrays; ++a) {
    if (t.type(a) != typeConstFact) continue;
    t.arrsorigs[idx(a)] -= numfc + 1;
    t.arrslastlocs[idx(a)] -= numfc + 1;
  }
  t.orig(typeConstFact) = -numfc;
}

namespace {

[[noreturn]] void outsidearray(ScriptEnv& env, int32_t a, const std::array<int32_t, 5>& i,
                               int64_t p) {
  const Arrays& t = env.script.arrays;
  support::Console& con = env.console;
  con.fasolerrori("*/ Array index points outside of the array ", a);
  con.fasolerror0("*| Array " + t.ident(a));
  for (int k = 0; k < 5; ++k)
    con.fasolerrori("*| Index(" + std::to_string(k + 1) + ") = ", i[static_cast<std::size_t>(k)]);
  // The position is computed in 64 bits and may lie outside what the message can print, so it is
  // clamped.
  con.fatali("*\\ Vector index = ",
             static_cast<int32_t>(std::clamp<int64_t>(p, INT32_MIN, INT32_MAX)));
}

}  // namespace

// Turns five indices into a storage position and ends the run when that lies outside the array's
// own positions. In a 3 by 4 array element (2,3) gives origin + 3 - 40 + 4*2 + 12 + 12 + 12 =
// origin + 7. The sum is formed in 64 bits, so that large indices reach the check without wrapping
// round.
int32_t item5(ScriptEnv& env, int32_t a, const std::array<int32_t, 5>& i) {
  const Arrays& t = env.script.arrays;
  const auto& m = t.arr2[idx(a)];
  const int64_t p = int64_t{t.arrsorigs[idx(a)]} + i[1] - m[1] + int64_t{m[2]} * i[0] +
                    int64_t{m[4]} * i[2] + int64_t{m[5]} * i[3] + int64_t{m[6]} * i[4];
  if (p <= t.arrsorigs[idx(a)] || p > t.arrslastlocs[idx(a)]) outsidearray(env, a, i, p);
  return static_cast<int32_t>(p);
}

// Resolves a reference node for the current command: finds the actual array behind a subroutine
// parameter, settles which storage is meant, evaluates the indices and sets the reference to the
// first element of its block. The result lives in the node's own ArrRef, so resolving the same
// node again overwrites it.
ArrRef& arrinfoslow(ScriptEnv& env, Node* node) {
  ArrRef& ref = *node->arrref;
  Script& s = env.script;
  Arrays& t = s.arrays;
  support::Console& con = env.console;
  const int32_t d = ref.dummycode;
  int32_t a = ref.code;
  int32_t actual = -2;
  // A subroutine parameter is looked up afresh at each resolution, since different calls may bind
  // it to different arrays.
  if (d > 0) {
    a = t.arrxlate[idx(d)];
    actual = t.arrspectypxlate[idx(d)];
    if (t.arrsdummy[idx(a)] != 0 && s.phase >= phaseExecEquations) {
      con.fasolerror0("*/ Trying to access the dummy array " + t.ident(d));
      con.fasolerror0("*| when it is not defined through a subroutine call,");
      con.fatal0("*\\ possibly because an array parameter was omitted from the call.");
    }
  }
  // defarr is exempt because its own reference names an array that is not defined yet.
  if (t.arr1[idx(a)][1] == 0 && s.exec.currcommcod != cmdDefarr) {
    con.fasolerror0("*/ Trying to access array " + t.ident(a));
    con.fatal0("*\\ whose definition was not executed  (because of unsatisfied \"if\" ?\?)");
  }
  const int32_t type = t.type(a);
  if (d > 0) {
    ref.code = a;
    ref.type = type;
  } else if (ref.type != type) {
    // A reference compiled before its array was typed takes the type it has now.
    if (ref.type != typeUndefined) con.ifatal0("arrinfo: error in array type codes");
    ref.type = type;
  }

  int32_t written = node->firstchild->nodeival;
  // Without child notation and without a type of its own, the reference means the array's own
  // values.
  if (node->firstchild->nt1 != kindTextConst && written == typeUndefined) written = type;
  int32_t access = written;
  // Codes from 6 up are child arrays. For a parameter the child may be named in the call or in the
  // subroutine: a plain parameter whose actual argument has code 7 reads the lower limits, and a
  // plain argument used with code 7 inside does the same. Naming a child on both sides ends the
  // run.
  if (d > 0) {
    if (actual < 6) {
      if (actual >= -1 && written < 6) {
        access = actual;
        if (!arrtypeok(actual, written))
          con.fatal0("Incompatible array types (text vs. numerical) in subroutine call");
      } else {
        access = written;
      }
    } else if (written < 6) {
      access = actual;
    } else {
      con.fasolerror0("*/ Array.child notation is present in corresponding dummy & actual");
      con.fatal0("*\\ parameters. Either one is allowed but not both");
    }
  }
  if (!arrtypeok(type, access))
    con.fatal0("Incompatible array type and child notation (in subroutine call?)");
  ref.spectype = access;
  if (node->nodeaux != ref.numinds) con.ifatal0("arrinfo: error in numinds");

  const auto& ext = t.arr1[idx(a)];
  for (std::size_t k = 0; k < 5; ++k) {
    ref.lowind[k] = ref.curind[k] = ref.litind[k] = 1;
    ref.highind[k] = ext[k + 2];
  }
  if (ref.numinds == 0) {
    // An array without indices stands for all its elements; the ranges set above already cover it.
    ref.litind.fill(0);
    int64_t n = 1;
    for (std::size_t k = 2; k <= 6; ++k) n *= ext[k];
    ref.elemcount = static_cast<int32_t>(n);
  } else {
    ref.elemcount = 1;
    int32_t count = 0;
    for (Node* e = firstindex(node); e != nullptr; e = e->next, ++count) {
      const auto k = static_cast<std::size_t>(count);
      if (count >= 5) break;
      if (e->nt1 == kindNumLiteral) {
        ref.litind[k] = e->nodeival;
        // A literal 0 selects the whole extent of its dimension. In a 3 by 4 array the indices 0,3
        // give the range 1..3 for index 1, the single value 3 for index 2 and elemcount 3.
        if (e->nodeival != 0) {
          ref.lowind[k] = ref.highind[k] = ref.curind[k] = e->nodeival;
        } else {
          ref.elemcount *= ext[k + 2];
        }
        continue;
      }
      if (e->nt1 == kindNumVar && s.variables.vars[e->nodeival] < kUninitLimit)
        con.fatal0("Using as array index an uninitialized script-variable:  " + e->nodetext);
      // (A variable directly, as getintvalue would read it.)
      const int32_t v = e->nt1 == kindNumVar
                            ? testintvalue(con, readvar(env, e->nodeival, e->nodetext))
                            : getintvalue(env, e);
      // Only a literal 0 means a whole dimension; a computed 0 ends the run instead of silently
      // widening the reference to a block.
      if (v < 1) con.fatal0("In array reference, a non-literal index is =0 or negative");
      ref.litind[k] = ref.lowind[k] = ref.highind[k] = ref.curind[k] = v;
    }
    if (count != t.arrsnuminds[idx(a)])
      con.fatali("*  Wrong number of indices used for array " + t.ident(a), count);
  }
  if (definingphase(s.phase) && ref.specpermit == 0) {
    con.fasolerror0("*/ Array elements cannot be accessed in first section \"Defines\".");
    con.fatal0("*\\ Move the command into section \"Equations\" or into a subroutine");
  }
  ref.vecindex = item5(env, a, ref.lowind);
  // The multipliers are positive, so the low corner has the smallest position and the high corner
  // the largest. Checking both covers the whole block.
  if (ref.blockmode != 0) item5(env, a, ref.highind);
  return ref;
}

// Returns the current position and then moves on. last becomes true together with the final
// position of the block, when the reference already stands at the start again.
int32_t nextvectorindex(ScriptEnv& env, ArrRef& ref, bool& last) {
  const int32_t p = ref.vecindex;
  last = !advance(env.script.arrays, ref);
  return p;
}

namespace {

// The preconditioner's diagonal entry of free factor element p: the diagonal in use for the
// diagonal modes, else the element's diagonal entry in the preconditioning matrix. Before that
// matrix has been set up (the preprocessing of the first task) the diagonal in use is given.
double factordiagonal(ScriptEnv& env, int32_t p) {
  model::RunState& r = env.state;
  const fit::PackedMatrix* m = env.precm;
  if (fit::precondkind(r.precondmode) != fit::PrecondKind::Matrix || m == nullptr ||
      !m->allocated())
    return at(env, r.fii2i, p);
  // The matrix has entries for the free factors 1..n only, and its diagonal is reached through
  // diagpos without going through at.
  if (p < 1 || p > m->n) env.console.ifatali("Array storage not available at position", p);
  return m->values[m->diagpos[p]];
}

double getone(ScriptEnv& env, const ArrRef& ref, int32_t p) {
  model::RunState& r = env.state;
  switch (ref.spectype) {
    case typeConstFact:
    case typeFreeFact:
    case typeSeFact:
      // The script works on its own copy of the factor values, ffscr, not on ff.
      return at(env, r.ffscr, p);
    case typeMainData:
    case typeAuxData:
      return at(env, r.aa, p);
    case typeScriptData:
      return at(env, env.script.exec.scriptdata, p);
    case 6:
      return at(env, r.fftype, p);
    case 7:
      return at(env, r.fflow, p);
    case 8:
      // The script sees -2 times the stored gradnew, and setone applies the inverse factor -0.5:
      // setting 3 stores -1.5, which reads back as 3.
      return -2.0 * at(env, r.gradnew, p);
    case 9:
      return at(env, r.stddevt, p);
    case 10:
      return at(env, r.stddevu, p);
    case 11:
      return at(env, r.stddevv, p);
    case 12:
      return at(env, r.errormodels, p);
    case 13:
      return at(env, r.resi, p);
    case 14:
      // An excluded data value has scaled residual 0; returning here avoids dividing by its
      // standard deviation.
      if (at(env, r.errormodels, p) == static_cast<int32_t>(fit::ErrorModel::Excluded)) return 0.0;
      return at(env, r.resi, p) / static_cast<double>(at(env, r.aastddev, p));
    case 15:
      return at(env, r.ffprecc, p);
    case 16:
      return at(env, r.ffhigh, p);
    case 17:
      return factordiagonal(env, p);
    case 18:
      return at(env, r.separam, p);
    case 19:
      return at(env, r.aastddev, p);
    case 20:
      return at(env, r.robustposi, p);
    case 21:
      return at(env, r.robustnega, p);
    case 22:
      return at(env, r.aux1, p);
    case 23:
      return at(env, r.aux2, p);
    case 24:
      return at(env, r.aux3, p);
    case 25:
      return at(env, r.aux4, p);
    case 26:
      return at(env, r.ffslow, p);
    case typeUndefined:
      env.console.fatal0("Reference to an undefined array: " + env.script.arrays.ident(ref.code));
    default:
      env.console.ifatal0("Bad array type when calling getarrvalue");
  }
}

void setone(ScriptEnv& env, const ArrRef& ref, int32_t p, double v) {
  model::RunState& r = env.state;
  support::Console& con = env.console;
  // Several work arrays are single precision, so a value written to them may read back slightly
  // changed.
  const auto single = static_cast<float>(v);
  switch (ref.spectype) {
    case typeConstFact:
    case typeFreeFact:
    case typeSeFact:
      at(env, r.ffscr, p) = v;
      return;
    case typeMainData:
    case typeAuxData:
      at(env, r.aa, p) = single;
      return;
    case typeScriptData:
      at(env, env.script.exec.scriptdata, p) = v;
      return;
    case 6:
      at(env, r.fftype, p) = testintvalue(con, v);
      return;
    case 7:
      at(env, r.fflow, p) = single;
      return;
    case 8:
      at(env, r.gradnew, p) = -0.5 * v;
      return;
    case 9:
      at(env, r.stddevt, p) = single;
      return;
    case 10:
      at(env, r.stddevu, p) = single;
      return;
    case 11:
      at(env, r.stddevv, p) = single;
      return;
    case 12:
      at(env, r.errormodels, p) = testintvalue(con, v);
      return;
    case 13:
      at(env, r.resi, p) = v;
      return;
    case 14:
    case 19:
      con.fasolerror0("*/ The following RO child arrays cannot be set by the script:");
      con.fatal0("*\\ scaled residuals, standard deviations.");
    case 15:
      if (env.script.phase == phaseExecPostproc || env.script.phase == phaseExecCallback)
        con.fatal0(
            "Factor preconditioning codes cannot be changed after iteration has been started");
      at(env, r.ffprecc, p) = testintvalue(con, v);
      return;
    case 16:
      at(env, r.ffhigh, p) = single;
      return;
    case 17:
      // An assignment to the preconditioner's diagonal is accepted and has no effect, unlike codes
      // 14 and 19, which end the run.
      return;
    case 18:
      at(env, r.separam, p) = v;
      return;
    case 20:
      at(env, r.robustposi, p) = single;
      return;
    case 21:
      at(env, r.robustnega, p) = single;
      return;
    case 22:
      at(env, r.aux1, p) = v;
      return;
    case 23:
      at(env, r.aux2, p) = v;
      return;
    case 24:
      at(env, r.aux3, p) = v;
      return;
    case 25:
      at(env, r.aux4, p) = v;
      return;
    case 26:
      at(env, r.ffslow, p) = v;
      return;
    case typeUndefined:
      con.fatal0("Reference to an undefined array: " + env.script.arrays.ident(ref.code));
    default:
      con.ifatali("Bad array type when calling setarrvalue: ", ref.spectype);
  }
}

}  // namespace

double getarrvalue(ScriptEnv& env, ArrRef& ref) {
  return getone(env, ref, ref.vecindex);
}

// The first storage position of a block whose traversal takes the elemcount positions from it
// one after another (a whole array, whole rows), with the reference at the block's start; -1
// for any other block.
int64_t consecutive(const Arrays& t, const ArrRef& ref) {
  // Must be the order used in advance, because the answer is about the positions that advance
  // would visit.
  static constexpr int kOrder[5] = {1, 0, 2, 3, 4};
  int64_t stride = 1;
  for (int k : kOrder) {
    const auto ku = static_cast<std::size_t>(k);
    if (ref.curind[ku] != ref.lowind[ku]) return -1;
    if (ref.lowind[ku] >= ref.highind[ku]) continue;
    // Each index with a range must step by exactly the number of elements covered by the faster
    // ones. In a 3 by 4 array a whole row has stride 1 and passes; a whole column would need
    // multiplier 1 but has 4, so it is refused.
    if (multiplier(t, ref.code, k) != stride) return -1;
    stride *= ref.highind[ku] - ref.lowind[ku] + 1;
  }
  return stride == ref.elemcount ? ref.vecindex : -1;
}

// The storage a block of the access type lies in, when it lies wholly in it: the factors, the
// data values and the script's data, the commonest blocks of reads and copies.
template <typename T>
T* blockstorage(support::Bounded<T>& v, int64_t first, int32_t n) {
  // Both ends are tested, which is enough for a consecutive run. A null result sends the caller to
  // its element loop, where at reports a position that has no storage.
  if (first < 0 || !v.contains(first) || !v.contains(first + n - 1)) return nullptr;
  return v.base() + first;
}

// copy(storage, n) on the storage a block of the reference lies in, when it lies wholly in one
// (the factors, the data values, the script's data); false when it does not.
template <typename Copy>
bool inblockstorage(ScriptEnv& env, ArrRef& ref, Copy&& copy) {
  const int64_t first = consecutive(env.script.arrays, ref);
  const int32_t n = ref.elemcount;
  // Constant factors have negative positions and so take the element loop, as do blocks that are
  // not consecutive.
  if (first < 0 || n <= 0) return false;
  model::RunState& r = env.state;
  switch (ref.spectype) {
    case typeConstFact:
    case typeFreeFact:
    case typeSeFact:
      if (double* x = blockstorage(r.ffscr, first, n)) {
        copy(x, n);
        return true;
      }
      break;
    case typeMainData:
    case typeAuxData:
      if (float* x = blockstorage(r.aa, first, n)) {
        copy(x, n);
        return true;
      }
      break;
    case typeScriptData:
      if (double* x = blockstorage(env.script.exec.scriptdata, first, n)) {
        copy(x, n);
        return true;
      }
      break;
    default:
      break;
  }
  return false;
}

void getarrvalue(ScriptEnv& env, ArrRef& ref, double* buffer) {
  // The direct copy leaves the reference where it is. The loop below does so too, since elemcount
  // steps bring it round to its starting element.
  if (inblockstorage(env, ref, [&](const auto* x, int32_t n) { std::copy_n(x, n, buffer); }))
    return;
  bool last = false;
  for (int32_t k = 0; k < ref.elemcount; ++k)
    buffer[k] = getone(env, ref, nextvectorindex(env, ref, last));
}

void setarrvalue(ScriptEnv& env, ArrRef& ref, double value) {
  setone(env, ref, ref.vecindex, value);
}

void setarrvalue(ScriptEnv& env, ArrRef& ref, const double* buffer) {
  if (inblockstorage(env, ref, [&](auto* x, int32_t n) {
        using T = std::remove_pointer_t<decltype(x)>;
        // Converts to the element type of the storage: data values are rounded to single
        // precision, as setone does.
        for (int32_t k = 0; k < n; ++k) x[k] = static_cast<T>(buffer[k]);
      }))
    return;
  bool last = false;
  for (int32_t k = 0; k < ref.elemcount; ++k)
    setone(env, ref, nextvectorindex(env, ref, last), buffer[k]);
}

// Makes the block buffers hold at least n elements. They grow with room to spare, so that slightly
// larger blocks do not allocate again: a request for 60000 numbers gives 110000. Call it before
// filling a buffer or taking a pointer into it, because growth allocates the buffer anew.
void checkbuffersize(Script& script, int32_t type, int32_t n) {
  if (type == typeScriptText) {
    if (n > script.textblockbufsize) {
      script.textblockbufsize = n + 500;
      script.textblockbuffer.allocate(0, script.textblockbufsize,
                                      std::string(kLongTextLength, ' '));
    }
    return;
  }
  if (n > script.blockbufsize) {
    script.blockbufsize = n + 50000;
    // Both numeric buffers share one recorded size and therefore have to grow together.
    script.blockbuffer.allocate(1, script.blockbufsize, 0.0);
    script.blockbuffer2.allocate(1, script.blockbufsize, 0.0);
  }
}

// Copies a text block into positions 1..elemcount of textblockbuffer, in the walking order of
// advance, and returns the count. The texts stay there only until the buffer is next filled or
// grown.
int32_t textarrtobuf(ScriptEnv& env, ArrRef& ref) {
  Script& s = env.script;
  if (ref.spectype != typeScriptText)
    env.console.ifatal0("Bad array type when calling gettextarrvalue");
  checkbuffersize(s, typeScriptText, ref.elemcount);
  bool last = false;
  for (int32_t k = 1; k <= ref.elemcount; ++k)
    s.textblockbuffer[k] = at(env, s.exec.scripttext, nextvectorindex(env, ref, last));
  return ref.elemcount;
}

}  // namespace tulm::script
