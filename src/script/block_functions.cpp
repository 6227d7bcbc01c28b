// The block functions of the script language: elementwise operations on array blocks, sorting,
// exchanging, and the registration of the copy requests that the fit applies after its steps;
// and the dispatch of every block and matrix function.
//
// Every function first resolves all its array references and evaluates all its numeric
// parameters, in parameter order, and only then moves values through the block buffers. A
// parameter may itself call a function that uses the buffers (Blincomb with the factor
// Bdotprod{..} or an index computed by Arrmaxloc{..}); resolving first keeps such a call from
// overwriting values that are already in a buffer.
#include "script/block_functions.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "script/arrays.h"
#include "script/expressions.h"
#include "support/sorting.h"

namespace tulm::script {

namespace {

// The first buffer position of a block of n values; the buffers are grown to n first.
struct Buffers {
  double* one;
  double* two;
};

Buffers buffers(Script& s, int32_t type, int32_t n) {
  checkbuffersize(s, type, n);
  return {&s.blockbuffer[1], &s.blockbuffer2[1]};
}

// Resolves the block parameter and checks that it holds n elements.
ArrRef& sameblock(ScriptEnv& env, Node* node, int32_t n, const char* message) {
  ArrRef& ref = arrinfo(env, node);
  if (ref.elemcount != n) env.console.fatal0(message);
  return ref;
}

double bindex(ScriptEnv& env, Node* p) {
  ArrRef& d = arrinfo(env, p);
  const int32_t n = d.elemcount;
  const Buffers b = buffers(env.script, d.spectype, n);
  for (int32_t k = 0; k < n; ++k) b.one[k] = k + 1;
  setarrvalue(env, d, b.one);
  return n;
}

double bswapsort(ScriptEnv& env, Node* p) {
  ArrRef& a = arrinfo(env, p);
  const int32_t n = a.elemcount;
  ArrRef& bref = sameblock(env, p->next, n, "Function Bswapsort: block sizes differ");
  const Buffers b = buffers(env.script, a.spectype, n);
  getarrvalue(env, a, b.one);
  getarrvalue(env, bref, b.two);
  for (int32_t k = 0; k < n; ++k)
    if (b.two[k] < b.one[k]) std::swap(b.one[k], b.two[k]);
  setarrvalue(env, a, b.one);
  setarrvalue(env, bref, b.two);
  return 0;
}

// Sorting A carries B along. A partner block of another length would pair values that do not
// belong together, so it is refused like the unequal blocks of the other functions.
double bsort(ScriptEnv& env, Node* p) {
  ArrRef& a = arrinfo(env, p);
  const int32_t n = a.elemcount;
  ArrRef* partner = nullptr;
  if (p->next != nullptr)
    partner = &sameblock(env, p->next, n, "Function Bsort: block sizes differ");
  const Buffers b = buffers(env.script, a.spectype, n);
  getarrvalue(env, a, b.one);
  if (partner != nullptr)
    getarrvalue(env, *partner, b.two);
  else
    std::fill(b.two, b.two + n, 0.0);
  const auto count = static_cast<std::size_t>(n);
  support::quick_sort(std::span<double>(b.one, count), std::span<double>(b.two, count));
  setarrvalue(env, a, b.one);
  if (partner != nullptr) setarrvalue(env, *partner, b.two);
  return b.one[n - 1];
}

double bswap(ScriptEnv& env, Node* p) {
  ArrRef& a = arrinfo(env, p);
  const int32_t n = a.elemcount;
  ArrRef& bref = sameblock(env, p->next, n, "Function Bswap: block sizes differ");
  const Buffers b = buffers(env.script, a.spectype, n);
  getarrvalue(env, a, b.one);
  getarrvalue(env, bref, b.two);
  setarrvalue(env, a, b.two);
  setarrvalue(env, bref, b.one);
  return 0;
}

// D = c1 B1 + c2 B2 + ... (+ c when the list ends with a lone number); the value is the last
// number of the list.
double blincomb(ScriptEnv& env, Node* p) {
  ArrRef& d = arrinfo(env, p);
  const int32_t n = d.elemcount;
  struct Item {
    double c;
    ArrRef* block;  // null for the lone number at the end
  };
  std::vector<Item> items;
  for (Node* c = p->next; c != nullptr;) {
    const double value = getvalue(env, c);
    Node* block = c->next;
    if (block == nullptr) {
      items.push_back({value, nullptr});
      break;
    }
    items.push_back(
        {value, &sameblock(env, block, n, "Function Blincomb: block sizes are different")});
    c = block->next;
  }
  const Buffers b = buffers(env.script, d.spectype, n);
  std::fill(b.two, b.two + n, 0.0);
  for (const Item& item : items) {
    if (item.block == nullptr) {
      for (int32_t k = 0; k < n; ++k) b.two[k] += item.c;
      continue;
    }
    getarrvalue(env, *item.block, b.one);
    for (int32_t k = 0; k < n; ++k) b.two[k] += item.c * b.one[k];
  }
  setarrvalue(env, d, b.two);
  return items.empty() ? 0.0 : items.back().c;
}

double bproduct(ScriptEnv& env, Node* p) {
  static constexpr char kMessage[] = "Function Bproduct: block sizes differ";
  ArrRef& d = arrinfo(env, p);
  const int32_t n = d.elemcount;
  ArrRef& a = sameblock(env, p->next, n, kMessage);
  ArrRef& bref = sameblock(env, p->next->next, n, kMessage);
  const Buffers b = buffers(env.script, d.spectype, n);
  getarrvalue(env, a, b.one);
  getarrvalue(env, bref, b.two);
  for (int32_t k = 0; k < n; ++k) b.one[k] *= b.two[k];
  setarrvalue(env, d, b.one);
  return 0;
}

double bdotprod(ScriptEnv& env, Node* p) {
  ArrRef& a = arrinfo(env, p);
  const int32_t n = a.elemcount;
  ArrRef& bref = sameblock(env, p->next, n, "Function Bdotprod: block sizes differ");
  const Buffers b = buffers(env.script, a.spectype, n);
  getarrvalue(env, a, b.one);
  getarrvalue(env, bref, b.two);
  double sum = 0.0;
  for (int32_t k = 0; k < n; ++k) sum += b.one[k] * b.two[k];
  return sum;
}

// D = max (or min) of the threshold c and the blocks, element by element. A threshold written
// as the word NaN means no threshold: the first block starts the comparison.
double bmaxmin(ScriptEnv& env, Node* p, bool max) {
  ArrRef& d = arrinfo(env, p);
  const int32_t n = d.elemcount;
  Node* cnode = p->next;
  const double c = getvalue(env, cnode);
  const bool nothreshold = cnode->nt1 == kindNumLiteral && cnode->nodetext == "NaN";
  std::vector<ArrRef*> blocks;
  for (Node* e = cnode->next; e != nullptr; e = e->next)
    blocks.push_back(&sameblock(env, e, n, "Function Bmax or Bmin: block sizes are different"));
  const Buffers b = buffers(env.script, d.spectype, n);
  if (nothreshold && !blocks.empty())
    getarrvalue(env, *blocks.front(), b.two);
  else
    std::fill(b.two, b.two + n, c);
  for (ArrRef* block : blocks) {
    getarrvalue(env, *block, b.one);
    for (int32_t k = 0; k < n; ++k)
      if (max ? b.one[k] > b.two[k] : b.one[k] < b.two[k]) b.two[k] = b.one[k];
  }
  setarrvalue(env, d, b.two);
  return c;
}

// Whether the elements of a resolved block lie at consecutive storage positions (a row, or a
// whole array, but not a column of a two-index array).
bool consecutive(ScriptEnv& env, const ArrRef& ref) {
  ArrRef walk = ref;
  bool last = false;
  for (int32_t n = 0; n < ref.elemcount && !last; ++n)
    if (nextvectorindex(env, walk, last) != ref.vecindex + n) return false;
  return true;
}

// Registers the request to copy the source block S into the destination block D after every
// step of the fit, or with no parameters clears every request. The fit copies the source count
// of values to the start of the destination, so a source longer than its destination would
// write past the destination block into other factor elements; it is refused here.
double bcopying(ScriptEnv& env, Node* p) {
  model::RunState& r = env.state;
  support::Console& con = env.console;
  if (p == nullptr) {
    r.copyreqlist.fill(model::RunState::CopyRequest{});
    return 0;
  }
  const ArrRef& d = arrinfo(env, p);
  if (d.spectype != typeConstFact && d.spectype != typeFreeFact)
    con.fatal0("Bcopying: destination must be free or constant factor array");
  const ArrRef& s = arrinfo(env, p->next);
  if (s.spectype != typeFreeFact && s.spectype != typeSeFact && s.spectype != typeConstFact &&
      s.spectype != kSpecifierFslow)
    con.fatal0("Bcopying: source must be free/SE/constant/.fslow factor array");
  // The fit copies consecutive positions: a block spread out in storage would be copied into
  // and from the wrong elements.
  if (!consecutive(env, d) || !consecutive(env, s)) {
    con.fasolerror0("*/ Bcopying: the elements of each block must follow each other in storage,");
    con.fatal0("*\\ e.g. a row A[i,0] or a whole array, not a column A[0,j]");
  }
  if (s.elemcount > d.elemcount) {
    con.fasolerror0("*/ Bcopying: source block is longer than destination block");
    con.fasolerrori("*|   elements in source block:     ", s.elemcount);
    con.fatali("*\\   elements in destination block:", d.elemcount);
  }
  for (model::RunState::CopyRequest& q : r.copyreqlist) {
    if (q.destcount != 0) continue;
    q = {d.vecindex, d.elemcount, s.vecindex, s.elemcount, s.spectype};
    return 0;
  }
  con.fatal0("Too many Bcopying requests");
}

}  // namespace

void blockfunction(ScriptEnv& env, Node* node, int32_t code) {
  Node* p = node->firstchild != nullptr ? node->firstchild->firstchild : nullptr;
  if (p == nullptr && code != bfBcopying) env.console.ifatal0("Bad function code");
  double value = 0.0;
  switch (code) {
    case bfBindex:
      value = bindex(env, p);
      break;
    case bfBcopying:
      value = bcopying(env, p);
      break;
    case bfBswapsort:
      value = bswapsort(env, p);
      break;
    case bfBsort:
      value = bsort(env, p);
      break;
    case bfBswap:
      value = bswap(env, p);
      break;
    case bfBlincomb:
      value = blincomb(env, p);
      break;
    case bfBproduct:
      value = bproduct(env, p);
      break;
    case bfBdotprod:
      value = bdotprod(env, p);
      break;
    case bfBmax:
    case bfBmin:
      value = bmaxmin(env, p, code == bfBmax);
      break;
    case bfMmtxm:
    case bfMminv:
    case bfMmxm:
    case bfRotprecond:
    case bfMrowscale:
    case bfMdiagscale:
    case bfMxcorrel:
      value = matrixfunction(env, p, code);
      break;
    default:
      env.console.ifatal0("Bad function code");
  }
  storeresult(node, value);
}

}  // namespace tulm::script
