/*
 * Builds, walks and prints the parse tree, and holds the fixed tables of commands, built-in
 * functions and parameter types. A Tree keeps nodes, array references and long texts in its own
 * containers and hands out raw pointers, which the nodes use to link themselves into parent and
 * sibling chains. append and replace maintain those links, and tonextchild steps along a chain
 * while reporting end nodes. The command and function tables are what the tokenizer matches names
 * against, so their order and flags affect recognition. TreePrinter gathers pieces of text into a
 * pending line and must be flushed at the end.
 */
#include "script/tree.h"

#include "format/format.h"

namespace tulm::script {

using format::FormatItem;
using support::rtrim;

// Children are counted from 1. A number past the last child gives a null pointer, and so does a
// node without children; any n below 2 gives the first child.
Node* Node::child(int n) const {
  Node* c = firstchild;
  for (int i = 1; c != nullptr && i < n; ++i) c = c->next;
  return c;
}

// Walks the whole chain on each call, as no count is stored in the node.
int Node::childCount() const {
  int n = 0;
  for (Node* c = firstchild; c != nullptr; c = c->next) ++n;
  return n;
}

// The result has exactly kLongTextLength characters: longer text is cut and shorter text padded
// with blanks, so readers trim it before display.
std::string longtext(std::string_view text) {
  std::string s(text.substr(0, std::min(text.size(), kLongTextLength)));
  s.resize(kLongTextLength, ' ');
  return s;
}

// Cutting comes before trimming, so blanks that end up last because of the cut are removed too.
std::string nodetextOf(std::string_view text) {
  return std::string(rtrim(text.substr(0, std::min(text.size(), kNodeTextLength))));
}

// The node belongs to the tree and the caller only borrows it. Nodes point to each other, so the
// container must not move its elements as it grows. With a null parent the node starts unlinked
// and does not take over a nodelevel.
Node* Tree::newnode(Node* parent) {
  Node* node = &nodes_.emplace_back();
  if (parent != nullptr) {
    node->nodelevel = parent->nodelevel;
    append(parent, node);
  }
  return node;
}

// The record is owned by the tree but attached to nothing; the caller stores the pointer in a
// node.
ArrRef* Tree::newarrref() {
  return &arrrefs_.emplace_back();
}

std::string* Tree::newlongtext(std::string_view text) {
  return &longtexts_.emplace_back(longtext(text));
}

// Adds the child at the end of the chain. Its old links are overwritten without repairing its
// former neighbours, so it must not still be part of another chain.
void Tree::append(Node* parent, Node* child) {
  child->parent = parent;
  child->next = nullptr;
  child->prev = parent->lastchild;
  // An empty parent has no lastchild, so the new child becomes firstchild as well; lastchild is
  // moved only after the old one has been linked.
  if (parent->lastchild != nullptr)
    parent->lastchild->next = child;
  else
    parent->firstchild = child;
  parent->lastchild = child;
}

// Puts the replacement in the position of node: with children A, B, C, replacing B by X gives A,
// X, C. The children of both nodes stay with them, and nodelevel is not copied. The replacement
// must come unlinked, since its own sibling links are overwritten.
void Tree::replace(Node* node, Node* replacement) {
  Node* parent = node->parent;
  replacement->parent = parent;
  replacement->prev = node->prev;
  replacement->next = node->next;
  // Without a neighbour on one side, node was at that end of the chain, so the parent's end
  // pointer has to move instead. A root has neither and needs no repair.
  if (node->prev != nullptr)
    node->prev->next = replacement;
  else if (parent != nullptr)
    parent->firstchild = replacement;
  if (node->next != nullptr)
    node->next->prev = replacement;
  else if (parent != nullptr)
    parent->lastchild = replacement;
  // The removed node is cut loose only after its links have been used above; it stays in the
  // tree's storage.
  node->parent = node->prev = node->next = nullptr;
}

namespace {

void logRecords(support::Console& console, std::string_view format,
                std::initializer_list<FormatItem> items) {
  // A format can yield several records, for instance through a slash, and each becomes a log line
  // of its own.
  for (const std::string& r : format::formatRecords(format, items)) console.writeLog(r);
}

}  // namespace

// Status 0 means there was no next sibling and node is unchanged. With -1 node has already moved
// onto the end node, and with 1 it stands on an ordinary one. Callers must therefore not step
// again to reach the end node.
void tonextchild(Node*& node, int32_t& status, support::Console& console, bool debug) {
  if (node->next == nullptr) {
    if (debug) console.writeLog("  Tonextchild: no next child");
    status = 0;
    return;
  }
  node = node->next;
  if (node->beflag < 0) {
    if (debug) console.writeLog("  Tonextchild: end node");
    status = -1;
    return;
  }
  if (debug)
    logRecords(console, "(A,I4,A,I4,A)",
               {FormatItem::text("  Tonextchild:  nt1="), FormatItem::integer(node->nt1),
                FormatItem::text("  nt2="), FormatItem::integer(node->nt2),
                FormatItem::text("  nodetext = " + node->nodetext)});
  status = 1;
}

// For callers that know a sibling must follow. Running off the chain is fatal here, but the
// end-node status is dropped, so a caller that cares has to look at beflag itself.
void tonextchild(Node*& node, support::Console& console, bool debug) {
  if (node->next == nullptr) console.ifatal0("trying to access past last node in chain");
  int32_t status = 0;
  tonextchild(node, status, console, debug);
}

void initcommand(CommandTable& comms, support::Console& console, int32_t code,
                 std::string_view name, int32_t lowest, int32_t highest, int32_t levelToSet,
                 int32_t block, CommandFamily family) {
  // The range is checked before the code is used as an index, because slots run from 1 to
  // kCommandSlots.
  if (code > kCommandSlots || code < 1) console.ifatal0("Command table size exceeded");
  Command& c = comms.rec[static_cast<std::size_t>(code)];
  c.name = std::string(name);
  c.length = static_cast<int32_t>(name.size());
  c.lowest = lowest;
  c.highest = highest;
  c.levelToSet = levelToSet;
  c.block = block;
  c.family = family;
}

void initcommands(CommandTable& comms, support::Console& console) {
  // Resetting every record first makes the call repeatable and leaves codes absent from the list
  // below at their defaults.
  for (Command& c : comms.rec) c = Command{};
  struct Def {
    int32_t code;
    const char* name;
    int32_t lowest, highest, levelToSet, block;
    CommandFamily family;
  };
  using F = CommandFamily;
  // Columns are code, name, lowest, highest, levelToSet, block and family. A 1 under block makes
  // identcommand insist on '>' or '!' after the name, while a 0 makes it reject them. Rows may
  // stand in any order, as each record is placed by its code.
  static constexpr Def defs[] = {
      {cmdAt, "@", 6, 6, 0, 0, F::equations},
      {cmdIf, "if", 0, 50, 0, 1, F::control},
      {cmdFor, "for", 0, 50, 0, 1, F::control},
      {cmdElse, "else", 0, 50, 0, 0, F::none},
      {cmdTerm, "term", 5, 5, 6, 1, F::equations},
      {cmdEqu, "equ", 2, 2, 5, 1, F::equations},
      {cmdXequ, "xequ", 2, 2, 0, 0, F::equations},
      {cmdScequ, "scequ", 2, 2, 5, 1, F::none},
      {cmdSeequ, "seequ", 2, 2, 5, 1, F::equations},
      {cmdSubroutine, "subroutine", 1, 1, 2, 1, F::control},
      {cmdCallsubr, "callsubr", 1, 50, 0, 0, F::control},
      {cmdRead, "read", 0, 50, 0, 0, F::files},
      {cmdWrite, "write", 0, 50, 0, 0, F::files},
      {cmdClosefile, "closefile", 0, 50, 0, 0, F::files},
      {cmdOpenfile, "openfile", 0, 50, 0, 0, F::files},
      {cmdDefarr, "defarr", 1, 1, 0, 0, F::variables},
      {cmdDummyarr, "dummyarr", 1, 2, 0, 0, F::variables},
      {cmdDebug, "debug", 0, 50, 0, 0, F::control},
      {cmdElseif, "elseif", 0, 50, 0, 0, F::none},
      {cmdStop, "stop", 0, 50, 0, 0, F::control},
      {cmdFinish, "finish", 0, 50, 0, 0, F::control},
      {cmdSetrand, "setrand", 0, 50, 0, 0, F::settings},
      {cmdCgresets, "cgresets", 0, 50, 0, 0, F::settings},
      {cmdConvtests, "convtests", 0, 50, 0, 0, F::settings},
      {cmdConcat, "concat", 0, 50, 0, 0, F::variables},
      {cmdWhile, "while", 0, 50, 0, 1, F::control},
      {cmdJacobian, "jacobian", 0, 50, 0, 0, F::settings},
      {cmdHessian, "hessian", 0, 50, 0, 0, F::settings},
      {cmdMultiterm, "multiterm", 6, 6, 0, 0, F::equations},
      {cmdStringcomp, "stringcomp", 0, 50, 0, 0, F::variables},
      {cmdLocal, "local", 2, 50, 0, 0, F::control},
      {cmdVariables, "variables", 1, 1, 0, 0, F::variables},
      {cmdAntidip, "antidip", 0, 50, 0, 0, F::equations},
      {cmdRsample, "rsample", 2, 50, 0, 0, F::settings},
      {cmdSection, "section", 1, 3, 0, 1, F::control},
      {cmdEnd, "end", 0, 50, 0, 1, F::control},
      {cmdSleep, "sleep", 0, 50, 0, 0, F::settings},
  };
  for (const Def& d : defs)
    initcommand(comms, console, d.code, d.name, d.lowest, d.highest, d.levelToSet, d.block,
                d.family);
  comms.numcomms = 40;
}

// The index is the function number that gettoken puts in tokenival, so existing entries must keep
// their numbers. The table is built on the first call and shared by reference afterwards.
const std::array<Function, kNumFunctions + 1>& fdef() {
  static const std::array<Function, kNumFunctions + 1> table = [] {
    std::array<Function, kNumFunctions + 1> t;
    // Numbers not set below keep the name "?", which cannot match a capitalised word in the
    // script.
    for (Function& f : t) f = Function{"?", 1, 4};
    auto set = [&t](int n, std::string_view name, int32_t kind, int32_t code) {
      t[static_cast<std::size_t>(n)] = Function{name, kind, code};
    };
    set(1, "Roundtozer", 1, 4);
    set(2, "Roundtonea", 1, 4);
    set(3, "Fraction", 1, 4);
    set(4, "Abs", 1, 4);
    set(9, "Sqrt", 1, 4);
    set(10, "Exp", 1, 4);
    set(11, "Log", 1, 4);
    set(12, "Sin", 1, 4);
    set(13, "Cos", 1, 4);
    set(14, "Arctan", 1, 6);
    set(16, "Mod", 1, 6);
    set(17, "Integerdiv", 1, 6);
    set(18, "Classify", 1, 16);
    set(19, "Arrinfo", 1, 11);
    set(20, "Arrmaxval", 1, 14);
    set(21, "Arrminval", 1, 14);
    set(22, "Arrmaxloc", 1, 14);
    set(23, "Arrminloc", 1, 14);
    set(24, "Arrsumosqr", 1, 14);
    set(25, "Arrsum", 1, 14);
    set(27, "Maxloc", 1, 1);
    set(28, "Minloc", 1, 1);
    set(29, "Maxval", 1, 1);
    set(30, "Minval", 1, 1);
    set(34, "Factorind", 1, 41);
    set(35, "Urandom", 1, 34);
    set(36, "Nrandom", 1, 34);
    set(37, "Textlength", 1, 29);
    set(38, "Iformat", 2, 31);
    set(39, "Rformat", 2, 31);
    set(40, "Concat", 2, 21);
    set(41, "Stringcomp", 1, 28);
    set(42, "Prandom", 1, 35);
    set(43, "Testdata", 1, 14);
    set(44, "Bindex", 1, 45);
    set(45, "Interpolat", 1, 47);
    set(46, "Sysparam", 1, 51);
    set(47, "Bcopying", 1, 44);
    set(48, "Bswapsort", 1, 44);
    set(49, "Bsort", 1, 86);
    set(50, "Bswap", 1, 44);
    set(51, "Blincomb", 1, 61);
    set(52, "Bproduct", 1, 43);
    set(53, "Bdotprod", 1, 44);
    set(54, "Bmax", 1, 75);
    set(55, "Bmin", 1, 75);
    set(56, "Mmtxm", 1, 91);
    set(57, "Mminv", 1, 81);
    set(58, "Mmxm", 1, 91);
    set(59, "Rotprecond", 1, 72);
    set(60, "Mrowscale", 1, 101);
    set(61, "Mdiagscale", 1, 72);
    set(62, "Mxcorrel", 1, 91);
    return t;
  }();
  return table;
}

const std::array<int32_t, 106>& partypes() {
  // Positions count from 1, with entry 0 as filler. Inserting or removing a value shifts the index
  // of everything after it, so additions belong at the end.
  static const std::array<int32_t, 106> table = {0,                                       // unused
                                                 4,  -1, 0,  4,  0,   4,  4,  0,  0,  0,  // 1-10
                                                 19, 4,  0,  38, 0,   4,  38, -2, 4,  0,  // 11-20
                                                 11, 4,  4,  -2, 21,  0,  0,  11, 11, 0,  // 21-30
                                                 4,  11, 0,  4,  4,   4,  0,  0,  0,  0,  // 31-40
                                                 8,  0,  38, 38, 38,  0,  4,  38, 38, 0,  // 41-50
                                                 4,  -2, 4,  0,  0,   0,  0,  19, 0,  0,  // 51-60
                                                 38, 4,  38, -2, 66,  4,  -2, 63, 0,  0,  // 61-70
                                                 17, 17, 17, 0,  38,  4,  38, -1, 0,  0,  // 71-80
                                                 17, 17, 4,  4,  0,   38, -2, 14, 0,  0,  // 81-90
                                                 17, 17, 17, -2, 103, 0,  0,  0,  0,  0,  // 91-100
                                                 17, 17, 38, 4,  0};                      // 101-105
  return table;
}

// ---- Tree dump ----

void TreePrinter::put(std::string_view text) {
  // Text only collects here; nothing reaches the log until endline writes the line and empties it.
  pending_ += text;
}

void TreePrinter::endline(std::string_view text) {
  pending_ += text;
  console_.writeLog(pending_);
  pending_.clear();
}

// Prints the node and then, recursively, its children between double braces. counter_ is shared by
// all levels and tracks how much is on the current line, so each place that starts a new line
// resets it.
void TreePrinter::printtree(const Node& node, int depth) {
  auto record = [](std::string_view format, std::initializer_list<FormatItem> items) {
    std::vector<std::string> r = format::formatRecords(format, items);
    // Only the first record is used, because the piece is to be joined to the pending line.
    return r.empty() ? std::string() : r.front();
  };
  auto indent = [depth](std::string_view unit) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += unit;
    return s;
  };
  // The column heading is written only at depth 1, so a dump started at a greater depth has none.
  if (depth == 1) {
    endline("nt1:nt2:nodetext    or   nt1:nt2:nodetext(nodeival)");
    counter_ = 0;
  }
  // A block starts on a line of its own: whatever is pending is written out first, then the
  // indentation for its depth is added.
  if (node.nt1 == kindBlock) {
    endline(" ");
    put(indent(" ."));
    counter_ = 0;
  }
  put(record("(I3,':',I3.2,':',A)", {FormatItem::integer(node.nt1), FormatItem::integer(node.nt2),
                                     FormatItem::text(node.nodetext)}));
  if (node.nt1 == kindTextConst && node.nt2 == 1) {
    std::string text = node.nodelongtext ? std::string(rtrim(*node.nodelongtext)) : std::string();
    put(record("('(',A,')')", {FormatItem::text(text)}));
    // A text constant takes more room than a number, so it counts as two extra items and the line
    // breaks sooner.
    counter_ += 2;
  } else if (node.nt1 != kindBlock) {
    int32_t v = node.nodeival;
    // Picks the narrowest field that holds the value with its sign: 7 takes one column, -7 and 42
    // take two, -42 and 300 take three, and the rest use four.
    const char* format = v >= 0 && v <= 9       ? "('(',I1,')')"
                         : v >= -9 && v <= 99   ? "('(',I2,')')"
                         : v >= -99 && v <= 999 ? "('(',I3,')')"
                                                : "('(',I4,')')";
    put(record(format, {FormatItem::integer(v)}));
    // The star shows that the node also carries a long text, which is not printed in this case.
    if (node.nodelongtext != nullptr) put("*");
  }
  if (node.firstchild != nullptr) {
    put(" {{");
    for (const Node* c = node.firstchild; c != nullptr; c = c->next) {
      ++counter_;
      // With plain leaf children the first line takes six. The seventh makes the counter 7, moves
      // to a new line and resets it to 0, so the following lines hold seven each.
      if (counter_ > 6) {
        endline(" ...");
        counter_ = 0;
        put(indent("  "));
      }
      printtree(*c, depth + 1);
    }
    // Closing a list ends the line, and the indentation for whatever follows at this depth is
    // prepared at once. That is why text can remain pending after the last node.
    endline("}}");
    counter_ = 0;
    put(indent(" ."));
  }
}

void TreePrinter::flush() {
  if (!pending_.empty()) endline("");
}

void printtree(support::Console& console, const Node& node, int depth) {
  TreePrinter printer(console);
  printer.printtree(node, depth);
  // Without the flush the last line would be lost, as printtree can return with text still
  // pending.
  printer.flush();
}

void printarrref(support::Console& console, const Node& node, std::string_view arrident) {
  // Nodes without an array reference are skipped silently, so the caller need not test for one.
  if (node.arrref == nullptr) return;
  const ArrRef& a = *node.arrref;
  logRecords(console, "(2X,A/2X,A)",
             {FormatItem::text("Arrname, -code, -type, -spectype, dummycode, numinds, blockmode, "
                               "specpermit"),
              FormatItem::text(rtrim(arrident))});
  // The values must stay in the order of the names in the heading above, since nothing else labels
  // them.
  logRecords(
      console, "(10X,10I7)",
      {FormatItem::integer(a.code), FormatItem::integer(a.type), FormatItem::integer(a.spectype),
       FormatItem::integer(a.dummycode), FormatItem::integer(a.numinds),
       FormatItem::integer(a.blockmode), FormatItem::integer(a.specpermit)});
}

}  // namespace tulm::script
