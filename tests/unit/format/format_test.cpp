// The format engine against gfortran: the table tests/unit/format/format_cases.txt holds cases that
// tests/tools/format_cases.f90 ran through gfortran (format, items, and the exact records or the
// failure), and every case must come out of the engine the same, byte for byte.
// TULM_FORMAT_CASES may name another table (such as one made with "format_cases random").
#include "format/format.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>

namespace tulm::format {
namespace {

// Splits at each tab and keeps empty fields, so field numbers stay fixed: "a", tab, tab, "b" gives
// three fields with an empty one in the middle. The last piece is pushed before the return, so
// even a line without tabs gives one field and f[0] in loadTable exists.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t t = line.find('\t', start);
    out.push_back(line.substr(start, t == std::string::npos ? std::string::npos : t - start));
    if (t == std::string::npos) return out;
    start = t + 1;
  }
}

// Infinity and NaN are matched by their exact spelling first. Other text must be consumed by
// from_chars to its last character, so "1.5x" is reported although 1.5 was read. The failure is
// recorded but does not stop the load; text that is no number, or is out of range, leaves the 0
// set above.
double parseReal(const std::string& s) {
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) ADD_FAILURE() << "bad real " << s;
  return v;
}

// Reads straight into a float instead of narrowing the result of parseReal: rounding first to
// double and then to float can end on a neighbouring value, and sameItem compares exactly.
float parseReal4(const std::string& s) {
  if (s == "Infinity") return std::numeric_limits<float>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<float>::infinity();
  if (s == "NaN") return std::numeric_limits<float>::quiet_NaN();
  float v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) ADD_FAILURE() << "bad real " << s;
  return v;
}

// An item or a reading target as the table writes it.
FormatItem parseItem(const std::string& f) {
  // rfind with position 0 can match only at the start, so it serves as a prefix test.
  if (f.rfind("i:", 0) == 0) return FormatItem::integer(std::stoll(f.substr(2)));
  if (f.rfind("r8:", 0) == 0) return FormatItem::real8(parseReal(f.substr(3)));
  if (f.rfind("r4:", 0) == 0) return FormatItem::real4(parseReal4(f.substr(3)));
  if (f.rfind("l:", 0) == 0) return FormatItem::logical(f.substr(2) == "T");
  // Four characters of the field are frame: the prefix of three and the closing bracket. "t:[ab]"
  // has length 6 and gives the 2 characters from position 3; "t:[]" gives an empty text. Because
  // the line was split at tabs beforehand, a text item cannot contain one.
  if (f.rfind("t:[", 0) == 0 && f.back() == ']') return FormatItem::text(f.substr(3, f.size() - 4));
  ADD_FAILURE() << "bad item " << f;
  return {};
}

// Strips the brackets that keep leading and trailing blanks of a record visible in the table: "[ab
// ]" gives "ab " with its blank. The size test has to come first, because front and back are
// undefined on an empty string. Malformed input is reported and handed back unchanged.
std::string bracketed(const std::string& f) {
  if (f.size() < 2 || f.front() != '[' || f.back() != ']') {
    ADD_FAILURE() << "bad record " << f;
    return f;
  }
  return f.substr(1, f.size() - 2);
}

// One output statement of a case. The tag decides which setting loadTable fills: advance for W,
// length for I; the other keeps its default.
struct Statement {
  char type = 'W';  // W: write to a file, I: write into a text variable
  bool advance = true;
  std::size_t length = 0;
  std::string format;
  std::vector<FormatItem> items;
  std::string line;  // as in the table, for messages
};

// A run of statements that share one list of records, with the outcome of the whole run. line is
// the table line of the first statement, and ok comes from the closing E line.
struct OutputCase {
  int line = 0;
  std::vector<Statement> statements;
  std::vector<std::string> records;
  bool ok = true;
};

// One read with both sides of the comparison: targets hold the values before the read, expected
// those after it in the same order. status must be one of the words that outcomeWord returns.
struct ReadStatement {
  bool advance = true;
  std::string format;
  std::vector<FormatItem> targets;
  std::string status;
  std::vector<FormatItem> expected;
  std::string line;
};

// Records and the reads that consume them in turn. The reads of a case depend on each other, since
// a non-advancing read leaves the next one inside the same record.
struct InputCase {
  int line = 0;
  std::vector<std::string> input;
  std::vector<ReadStatement> reads;
};

struct Table {
  std::vector<OutputCase> output;
  std::vector<InputCase> input;
};

Table loadTable() {
  const char* env = std::getenv("TULM_FORMAT_CASES");
  std::string path = env ? env : TULM_TEST_DATA_DIR "/unit/format/format_cases.txt";
  std::ifstream in(path);
  // ASSERT_TRUE cannot be used in a function that returns a value. After a failed open the loop
  // reads nothing, and the size checks in the tests then stop them on the empty table.
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  Table table;
  OutputCase out;
  InputCase inp;
  bool inOutput = false, inInput = false;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before blank lines and comments are skipped, so that the reported numbers are those
    // of the file itself.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = splitTabs(line);
    const std::string& tag = f[0];
    if (tag == "W" || tag == "I") {
      if (!inOutput) {
        out = OutputCase{};
        out.line = number;
        inOutput = true;
      }
      Statement s;
      s.type = tag[0];
      if (tag == "W")
        s.advance = f.at(1) == "Y";
      else
        s.length = std::stoul(f.at(1));
      s.format = f.at(2);
      // Items start at field 3, after the tag, the advance flag or length, and the format. A
      // statement without items has no such fields and leaves the list empty.
      for (std::size_t k = 3; k < f.size(); ++k) s.items.push_back(parseItem(f[k]));
      s.line = line;
      out.statements.push_back(std::move(s));
    } else if (tag == "R") {
      out.records.push_back(bracketed(line.substr(2)));  // a record may hold tabs
    } else if (tag == "E") {
      out.ok = f.at(1) == "ok";
      table.output.push_back(std::move(out));
      inOutput = false;
    } else if (tag == "D") {
      if (!inInput) {
        inp = InputCase{};
        inp.line = number;
        inInput = true;
      }
      inp.input.push_back(bracketed(line.substr(2)));
    } else if (tag == "Q") {
      // A read can open a case too, which allows cases whose input has no records at all.
      if (!inInput) {
        inp = InputCase{};
        inp.line = number;
        inInput = true;
      }
      ReadStatement r;
      r.advance = f.at(1) == "Y";
      r.format = f.at(2);
      for (std::size_t k = 3; k < f.size(); ++k) r.targets.push_back(parseItem(f[k]));
      r.line = line;
      inp.reads.push_back(std::move(r));
    } else if (tag == "V") {
      // A V line has to follow its Q, because back() needs a read in the list. The reference
      // avoids a copy, so the values land in the stored read.
      ReadStatement& r = inp.reads.back();
      r.status = f.at(1);
      for (std::size_t k = 2; k < f.size(); ++k) r.expected.push_back(parseItem(f[k]));
    } else if (tag == "Z") {
      table.input.push_back(std::move(inp));
      inInput = false;
    } else {
      ADD_FAILURE() << "line " << number << ": unknown tag " << tag;
    }
  }
  return table;
}

// Loads the table at the first call and keeps it for both table tests, so the file is parsed once
// per process. Failures found while loading are reported under the test that happens to call
// first.
const Table& table() {
  static const Table t = loadTable();
  return t;
}

// Runs the statements of an output case as the generator ran them against a file.
bool runOutput(const OutputCase& c, std::vector<std::string>& records) {
  // The unfinished record that non-advancing writes carry from one statement to the next: each
  // file write receives it as its continued text and gives back what is still open.
  std::string pending;
  bool open = false;
  for (const Statement& s : c.statements) {
    auto format = Format::parse(s.format);
    if (!format) return false;
    // An internal write yields its record at once and leaves pending and open alone, so a file
    // record begun by an earlier statement is still there for the next W.
    if (s.type == 'I') {
      auto r = writeInternal(*format, s.items, s.length);
      if (!r) return false;
      records.push_back(*r);
      continue;
    }
    WriteResult r = writeFormatted(*format, s.items, s.advance, pending);
    // The first failure ends the case, as does a format that does not parse. Records gathered so
    // far stay in the vector, but the caller compares records only after success.
    if (!r.ok) return false;
    records.insert(records.end(), r.records.begin(), r.records.end());
    open = !s.advance;
    pending = open ? r.pending : std::string();
  }
  if (open) records.push_back(pending);  // closing the file ends the open record
  return true;
}

// Compares outcome and records case by case. The lower bound on the size keeps a missing or nearly
// empty table from passing with nothing compared, and it applies to a table named by the
// environment variable as well.
TEST(FormatTable, WritesLikeGfortran) {
  const Table& t = table();
  ASSERT_GT(t.output.size(), 100u);
  int failures = 0;
  for (const OutputCase& c : t.output) {
    std::vector<std::string> records;
    bool ok = runOutput(c, records);
    // A case passes if both sides fail, or if both succeed with equal records. When both fail the
    // records are ignored, so what was written before the failure does not matter.
    if (ok == c.ok && (!ok || records == c.records)) continue;
    // The increment sits in the condition so that failures beyond the fortieth are still counted
    // for the total below, though without a message.
    if (++failures > 40) continue;
    std::ostringstream msg;
    msg << "table line " << c.line << ":";
    for (const Statement& s : c.statements) msg << "\n  " << s.line;
    msg << "\n  gfortran: " << (c.ok ? "ok" : "error");
    if (c.ok)
      for (const auto& r : c.records) msg << "\n    [" << r << "]";
    msg << "\n  engine:   " << (ok ? "ok" : "error");
    if (ok)
      for (const auto& r : records) msg << "\n    [" << r << "]";
    ADD_FAILURE() << msg.str();
  }
  EXPECT_EQ(failures, 0) << "of " << t.output.size() << " output cases";
}

// Equality as the table needs it, stricter than == for zeros and looser for NaN. The kind is
// compared first, so an integer 1 differs from a real 1, and a real4 from a real8 of the same
// value.
bool sameItem(const FormatItem& a, const FormatItem& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case FormatItem::Kind::Text:
      return a.s == b.s;
    case FormatItem::Kind::Integer:
    case FormatItem::Kind::Logical:
      return a.i == b.i;
    default:
      // NaN is unequal to itself under ==, so two NaNs have to be accepted explicitly. For zeros
      // == is too weak: 0.0 == -0.0 holds, and the sign bit tells them apart.
      if (std::isnan(a.d) || std::isnan(b.d)) return std::isnan(a.d) && std::isnan(b.d);
      return a.d == b.d && std::signbit(a.d) == std::signbit(b.d);
  }
}

// Writes an item with the prefixes that parseItem reads, so a message can be held against the
// table line. Seventeen significant digits are enough to tell two different doubles apart.
std::string show(const FormatItem& t) {
  std::ostringstream o;
  switch (t.kind) {
    case FormatItem::Kind::Text:
      o << "t:[" << t.s << "]";
      break;
    case FormatItem::Kind::Integer:
      o << "i:" << t.i;
      break;
    case FormatItem::Kind::Logical:
      o << "l:" << (t.i ? 'T' : 'F');
      break;
    default:
      o.precision(17);
      o << (t.kind == FormatItem::Kind::Real4 ? "r4:" : "r8:") << t.d;
  }
  return o.str();
}

// Translates to the status words of the V lines, which are compared as text. The final "?" is
// reached only by a value outside the enumeration and equals none of the four words.
const char* outcomeWord(ReadOutcome o) {
  switch (o) {
    case ReadOutcome::Ok:
      return "ok";
    case ReadOutcome::Error:
      return "error";
    case ReadOutcome::EndOfFile:
      return "eof";
    case ReadOutcome::EndOfRecord:
      return "eor";
  }
  return "?";
}

// Runs the reads of an input case one after another on one reader; the targets of a read that
// failed with an error are not compared (gfortran leaves some of them half done).
TEST(FormatTable, ReadsLikeGfortran) {
  const Table& t = table();
  ASSERT_GT(t.input.size(), 100u);
  int failures = 0;
  for (const InputCase& c : t.input) {
    // Source and reader live for the whole case, so the position inside a record carries over from
    // a non-advancing read to the following one.
    LineSource source(c.input);
    FormattedReader reader;
    for (const ReadStatement& r : c.reads) {
      std::vector<FormatItem> targets = r.targets;
      std::string why;
      // A format that does not parse is turned into an Error result, so it can match a table line
      // with status "error" just like a failure during the read.
      auto format = Format::parse(r.format, &why);
      ReadResult got = format ? reader.read(source, *format, targets, r.advance)
                              : ReadResult{ReadOutcome::Error, why};
      bool same = r.status == outcomeWord(got.outcome);
      if (same && r.status != "error")
        for (std::size_t k = 0; k < targets.size(); ++k)
          same = same && sameItem(targets[k], r.expected.at(k));
      if (same) continue;
      // Both ways out of a mismatch leave the case, so failures counts cases and not reads. That
      // is why the total below can be set against the number of input cases.
      if (++failures > 40) break;
      std::ostringstream msg;
      msg << "table line " << c.line << ":";
      for (const auto& rec : c.input) msg << "\n  record [" << rec << "]";
      msg << "\n  " << r.line << "\n  gfortran: " << r.status;
      for (const auto& e : r.expected) msg << " " << show(e);
      msg << "\n  engine:   " << outcomeWord(got.outcome) << " " << got.error;
      for (const auto& e : targets) msg << " " << show(e);
      ADD_FAILURE() << msg.str();
      break;  // the rest of the case depends on this read
    }
  }
  EXPECT_EQ(failures, 0) << "of " << t.input.size() << " input cases";
}

// ---------------------------------------------------------------------------------------------
// What the table cannot show: the engine's own failures, limits and helpers.

WriteResult write(std::string_view format, std::initializer_list<FormatItem> items,
                  bool advance = true, std::string_view continued = {},
                  std::size_t recordLength = 0) {
  // A format that does not parse is a test failure here, even when the caller expects ok to be
  // false. Callers that expect failure must therefore pass formats that parse and fail while
  // writing; refused formats are tested through Format::parse directly. The failed result returned
  // below merely avoids using an empty format.
  auto f = Format::parse(format);
  EXPECT_TRUE(f) << format;
  if (!f) return {false, "no format", {}, {}};
  // The span points into the array behind the initializer list, which lives until the caller's
  // full expression ends, long enough for this call. With recordLength 0 no record length is
  // imposed.
  return writeFormatted(*f, std::span<const FormatItem>(items.begin(), items.size()), advance,
                        continued, recordLength);
}

TEST(FormatParse, ListDirectedAndErrors) {
  EXPECT_TRUE(Format::parse("*")->listDirected());
  EXPECT_TRUE(Format::parse("  *  ")->listDirected());
  EXPECT_FALSE(Format::parse("(A)")->listDirected());
  EXPECT_EQ(Format::parse("(A)")->text(), "(A)");
  struct Bad {
    const char* text;
    const char* reason;
  };
  // The reasons are compared word for word, so rewording a message in the parser means changing it
  // here. In (I3.4) four minimum digits cannot fit in three columns; in (*('x')) nothing in the
  // unlimited group could take an item, so nothing would end it.
  for (const Bad& b :
       {Bad{"A)", "Missing initial left parenthesis in format"},
        Bad{"", "Missing initial left parenthesis in format"},
        Bad{"* x", "Unexpected text after '*' in format"},
        Bad{"(A", "Unexpected end of format string"}, Bad{"(F10)", "Period required in format"},
        Bad{"(I)", "Nonnegative width required in format"},
        Bad{"(A,,A)", "Unexpected element ',' in format"},
        Bad{"('ab)", "Unterminated character constant in format"},
        Bad{"(I3.4)", "Minimum digits exceeds field width"}, Bad{"(A,())", "Empty group in format"},
        Bad{"(3T5)", "Repeat count not allowed here in format"},
        Bad{"(B8)", "Unsupported edit descriptor 'B' in format"},
        Bad{"(F99999999999.1)", "Number too large in format"},
        Bad{"(A99999999999X)", "Number too large in format"},
        Bad{"(L99999999999X)", "Number too large in format"},
        Bad{"(*('x'))", "Unlimited group without data descriptors"}}) {
    std::string why;
    EXPECT_FALSE(Format::parse(b.text, &why)) << b.text;
    EXPECT_EQ(why, b.reason) << b.text;
  }
  // The parentheses balance, 100 on either side of a valid A, so depth is the only thing wrong
  // with this format.
  std::string deep(100, '(');
  deep += "A" + std::string(100, ')');
  std::string why;
  EXPECT_FALSE(Format::parse(deep, &why));
  EXPECT_EQ(why, "Format nested too deeply");
}

TEST(FormatWrite, ItemThatDoesNotMatchItsDescriptorFails) {
  struct Case {
    const char* format;
    FormatItem item;
    const char* error;
  };
  for (const Case& c : {Case{"(I5)", FormatItem::text("ab"),
                             "Expected INTEGER for item 1 in formatted transfer, got CHARACTER"},
                        Case{"(I5)", FormatItem::real8(1),
                             "Expected INTEGER for item 1 in formatted transfer, got REAL"},
                        Case{"(F5.1)", FormatItem::integer(1),
                             "Expected REAL for item 1 in formatted transfer, got INTEGER"},
                        Case{"(E9.2)", FormatItem::logical(true),
                             "Expected REAL for item 1 in formatted transfer, got LOGICAL"},
                        Case{"(A)", FormatItem::real4(1),
                             "Expected CHARACTER for item 1 in formatted transfer, got REAL"},
                        Case{"(A)", FormatItem::integer(1),
                             "Expected CHARACTER for item 1 in formatted transfer, got INTEGER"},
                        Case{"(L2)", FormatItem::integer(1),
                             "Expected LOGICAL for item 1 in formatted transfer, got INTEGER"},
                        Case{"(L2)", FormatItem::text("T"),
                             "Expected LOGICAL for item 1 in formatted transfer, got CHARACTER"}}) {
    WriteResult r = write(c.format, {c.item});
    EXPECT_FALSE(r.ok) << c.format;
    EXPECT_EQ(r.error, c.error) << c.format;
  }
  // The number in the message counts items across the statement: the first I3 succeeds, and the
  // real is named as item 2.
  WriteResult r = write("(I3,I3)", {FormatItem::integer(1), FormatItem::real8(2)});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Expected INTEGER for item 2 in formatted transfer, got REAL");
  // P sets a scale factor and consumes no item. Starting the format over would never get rid of
  // the value, so the engine has to report this instead of looping.
  r = write("(2P)", {FormatItem::real8(1)});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Insufficient data descriptors in format after reversion");
}

TEST(FormatWrite, RecordLengthLimitsTheWholeRecord) {
  EXPECT_TRUE(write("(A)", {FormatItem::text("abcde")}, true, {}, 5).ok);
  WriteResult r = write("(A)", {FormatItem::text("abcdef")}, true, {}, 5);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "End of record");
  // The continued text counts towards the limit: "abc" and "def" fit separately in 5 columns, but
  // together they need 6.
  EXPECT_FALSE(write("(A)", {FormatItem::text("def")}, true, "abc", 5).ok);
  EXPECT_FALSE(write("*", {FormatItem::integer(1)}, true, {}, 10).ok);
  // Moves past the end that write nothing are no fault, as in a file with a record length.
  r = write("(A,T20)", {FormatItem::text("abc")}, true, {}, 5);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.records, std::vector<std::string>{"abc"});
}

TEST(FormatWrite, NonAdvancingWritesChainThroughPending) {
  WriteResult a = write("(A,I3)", {FormatItem::text("n="), FormatItem::integer(5)}, false);
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.records.empty());
  EXPECT_EQ(a.pending, "n=  5");
  WriteResult b = write("(2X,A)", {FormatItem::text("end")}, true, a.pending);
  EXPECT_EQ(b.records, std::vector<std::string>{"n=  5  end"});
  EXPECT_EQ(b.pending, "");
  // The slash ends the continued record, so "w" and "x" come back as the finished record "wx".
  // What follows the slash belongs to a new record, which stays open because the write does not
  // advance.
  WriteResult c = write("(A,/,A)", {FormatItem::text("x"), FormatItem::text("y")}, false, "w");
  EXPECT_EQ(c.records, std::vector<std::string>{"wx"});
  EXPECT_EQ(c.pending, "y");
}

// Position edits that follow each other add up as in gfortran; when they add up to a place
// before the start of the record, the next field goes to its start. (gfortran writes that field
// elsewhere or garbles the record, and stops an internal write with an error: these formats are
// not in its table.)
TEST(FormatWrite, MovesBeforeTheStartOfTheRecordStopAtItsStart) {
  // In ('abc',TL2,TL2,'de') the next column is 4; two moves of 2 would lead to column 0, so the
  // field starts at column 1 and gives "dec". In the last case the next column is 9, T3 moves back
  // 6 and T12 forward 3, so x lands in column 6. The two cases that stay within the record also
  // show that the order of the moves matters.
  const std::pair<const char*, const char*> cases[] = {
      {"(T5,'abc',T1,T1,'de')", "de  abc"},
      {"(T5,'abc',T2,T3,'de')", "de  abc"},
      {"('abc',TL2,TL2,'de')", "dec"},
      {"('abc',TL2,TL2,TL9,'d')", "dbc"},
      {"('abcdefgh',T3,T5,T1,'x',T9,'y')", "xbcdefghy"},
      // Those that stay within the record are gfortran's.
      {"('abcdefgh',T12,T3,'x')", "abcxefgh"},
      {"('abcdefgh',T3,T12,'x')", "abcdexgh"},
  };
  for (const auto& [format, record] : cases) {
    WriteResult r = write(format, {});
    EXPECT_TRUE(r.ok) << format;
    EXPECT_EQ(r.records, std::vector<std::string>{record}) << format;
  }
  // In a continued record the start is where this statement began.
  EXPECT_EQ(write("('x',TL1,TL1,'y')", {}, true, "abc").records, std::vector<std::string>{"abcy"});
  // The same format as the first case, now through the internal path: the seven characters are
  // padded with blanks to the length of 10.
  auto f = Format::parse("(T5,'abc',T1,T1,'de')");
  EXPECT_EQ(writeInternal(*f, {}, 10), std::optional<std::string>("de  abc   "));
}

TEST(FormatWrite, HostileFormatsFailInsteadOfExhaustingMemoryOrTime) {
  // Small texts that ask for billions of columns, records or repetitions. In the last one the
  // colon stops a format only when no items are left, and here items are waiting, so the nested
  // groups would run through 4e18 rounds. There is no explicit time check: an engine without
  // limits would show itself by hanging or running out of memory.
  for (const char* f : {"(2000000000X,A)", "(A,T2000000000,A)", "(2000000000/)",
                        "(2000000000('abc'))", "(F2000000000.1)", "(F5.2000000000)",
                        "(2000000000(BN))", "(2000000000(2000000000(:)),A)"}) {
    WriteResult r = write(f, {FormatItem::text("a"), FormatItem::text("b")});
    // With text items the F formats would already fail on the item type, which says nothing about
    // the width. They are written again with a real so that the huge number itself must cause the
    // failure.
    if (std::string(f).find('F') != std::string::npos) r = write(f, {FormatItem::real8(1.5)});
    EXPECT_FALSE(r.ok) << f;
  }
}

// A scale factor of hundreds of millions must cost no more than an ordinary one: beyond a few
// hundred places it no longer changes an F field (the small factors give gfortran's fields), E
// and D refuse it, ES and EN ignore it, and an F0.d field that would print all its digits is
// beyond the statement's output limit.
TEST(FormatWrite, HugeScaleFactorsGiveTheFieldOfASmallOne) {
  // Several rows pair a huge factor with 500 or -500 to pin the same field for both. Even 1e-300
  // overflows nine columns once scaled up by 300000000 places, hence the asterisks, while a zero
  // stays zero and keeps its sign.
  const std::tuple<const char*, double, const char*> cases[] = {
      {"(300000000PF9.0)", 9.9995, "*********"},     {"(500PF9.0)", 9.9995, "*********"},
      {"(300000000PF9.0)", 1e-300, "*********"},     {"(300000000PF9.3)", 0.0, "    0.000"},
      {"(300000000PF9.3)", -0.0, "   -0.000"},       {"(300000000PF0.3)", 0.0, ".000"},
      {"(-300000000PF9.3)", 1.5, "    0.200"},       {"(-500PF9.3)", 1.5, "    0.200"},
      {"(-300000000PF9.3)", 0.0, "    0.000"},       {"(300000000PES12.3)", 1.5, "   1.500E+00"},
      {"(-300000000PEN12.3)", -1.5, "  -1.500E+00"}, {"(2000000000PF9.0)", 2.5, "*********"},
      {"(-2000000000PF4.1)", 2.5, " 0.2"},
  };
  for (const auto& [format, value, field] : cases) {
    WriteResult r = write(format, {FormatItem::real8(value)});
    ASSERT_TRUE(r.ok) << format << " " << r.error;
    EXPECT_EQ(r.records, std::vector<std::string>{field}) << format << " " << value;
  }
  // An infinity has no digits to shift, so the F0.2 format that is refused for 1.5 below still
  // succeeds here.
  EXPECT_EQ(write("(300000000PF0.2)", {FormatItem::real8(-std::numeric_limits<double>::infinity())})
                .records,
            std::vector<std::string>{"-Inf"});
  for (const char* format : {"(300000000PE12.3)", "(-300000000PD12.3)", "(300000000PF0.2)"})
    EXPECT_FALSE(write(format, {FormatItem::real8(1.5)}).ok) << format;
}

TEST(FormatWrite, InternalWrites) {
  auto f = Format::parse("(I4)");
  FormatItem n = FormatItem::integer(13);
  EXPECT_EQ(writeInternal(*f, {&n, 1}, 6), std::optional<std::string>("  13  "));
  EXPECT_EQ(writeInternal(*f, {&n, 1}, 3), std::nullopt);
  EXPECT_EQ(writeInternal(*f, {&n, 1}, 0), std::nullopt);
  // The slash starts a second record before the missing second item can end the format. An
  // internal write holds a single record, so it fails although 75 characters would be ample.
  auto two = Format::parse("(I4/I4)");
  EXPECT_EQ(writeInternal(*two, {&n, 1}, 75), std::nullopt);
}

TEST(FormatWrite, FormatRecordsNamesAProgramFault) {
  EXPECT_EQ(formatRecords("(A,I8)", {FormatItem::text(" value:"), FormatItem::integer(42)}),
            std::vector<std::string>{" value:      42"});
  EXPECT_EQ(formatRecords("(A/A)", {FormatItem::text("a"), FormatItem::text("b")}),
            (std::vector<std::string>{"a", "b"}));
  // Errors come back as a single record that starts with "?format" for a format that does not
  // parse and "?write" for a failing transfer, so the caller has a line to print in either case.
  auto bad = formatRecords("(A", {FormatItem::text("a")});
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0], "?format (A: Unexpected end of format string");
  bad = formatRecords("(I3)", {FormatItem::text("a")});
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].rfind("?write (I3): Expected INTEGER", 0), 0u);
}

// A record source that counts what it hands out, as the keyboard would be asked.
class CountingSource : public RecordSource {
 public:
  explicit CountingSource(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  bool nextRecord(std::string& record) override {
    // Counted before the check for the end, so a request that finds no record left counts too.
    ++asked;
    if (next_ >= lines_.size()) return false;
    record = lines_[next_++];
    return true;
  }
  int asked = 0;

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

// Reads into targets in place. Reader and source belong to the caller, so successive calls
// continue from the position the previous one left.
ReadResult readWith(FormattedReader& reader, RecordSource& source, std::string_view format,
                    std::vector<FormatItem>& targets, bool advance = true) {
  auto f = Format::parse(format);
  EXPECT_TRUE(f) << format;
  return reader.read(source, *f, targets, advance);
}

TEST(FormatRead, TakesNoRecordBeyondWhatTheReadNeeds) {
  CountingSource keyboard({"1 2", "3", "4"});
  FormattedReader reader;
  std::vector<FormatItem> two{FormatItem::real8(0), FormatItem::real8(0)};
  EXPECT_TRUE(readWith(reader, keyboard, "*", two).ok());
  // Both values stand in the first record, so a second request would mean the reader looked ahead;
  // at a keyboard the user would be made to type a line that nobody needs yet.
  EXPECT_EQ(keyboard.asked, 1);
  EXPECT_EQ(two[1].d, 2.0);
  std::vector<FormatItem> one{FormatItem::integer(0)};
  EXPECT_TRUE(readWith(reader, keyboard, "(I1)", one, false).ok());
  EXPECT_EQ(keyboard.asked, 2);
  EXPECT_TRUE(reader.inRecord());
  EXPECT_EQ(one[0].i, 3);
  // The non-advancing read took the 3 and stayed in its record. Without the reset the next read
  // would look for its digits behind that 3 instead of fetching "4".
  reader.reset();
  EXPECT_FALSE(reader.inRecord());
  EXPECT_TRUE(readWith(reader, keyboard, "(I3)", one).ok());
  EXPECT_EQ(one[0].i, 4);
  EXPECT_EQ(keyboard.asked, 3);
  EXPECT_EQ(readWith(reader, keyboard, "(I3)", one).outcome, ReadOutcome::EndOfFile);
}

TEST(FormatRead, FailuresSayWhatWentWrongAndPassOverTheRecord) {
  struct Case {
    const char* format;
    FormatItem target;
    const char* record;
    const char* error;
  };
  for (const Case& c :
       {Case{"(I3)", FormatItem::textTarget(3), "abc",
             "Expected INTEGER for item 1 in formatted transfer, got CHARACTER"},
        Case{"(F5.1)", FormatItem::integer(0), "1.5",
             "Expected REAL for item 1 in formatted transfer, got INTEGER"},
        Case{"(A)", FormatItem::real8(0), "abc",
             "Expected CHARACTER for item 1 in formatted transfer, got REAL"},
        Case{"(L2)", FormatItem::integer(0), " T",
             "Expected LOGICAL for item 1 in formatted transfer, got INTEGER"},
        Case{"('x',I3)", FormatItem::integer(0), "123", "Constant string in input format"},
        Case{"(I0)", FormatItem::integer(0), "123", "Positive width required in format"},
        Case{"(2P)", FormatItem::integer(0), "123",
             "Insufficient data descriptors in format after reversion"},
        Case{"(I3)", FormatItem::integer(0), "1x3", "Bad value during integer read"},
        Case{"(F5.1)", FormatItem::real8(0), "1.2.3", "Bad value during floating point read"},
        Case{"*", FormatItem::real8(0), "abc", "Bad real number in item 1 of list input"},
        Case{"*", FormatItem::integer(0), "1.5", "Bad integer in item 1 of list input"},
        Case{"*", FormatItem::logical(false), "x", "Bad logical value in item 1 of list input"},
        Case{"*", FormatItem::real8(0), "0*1", "Zero repeat count in item 1 of list input"}}) {
    // The second record is the probe: after the failure a fresh read must find 7, which shows that
    // the failed read used up its own record and nothing beyond it. This holds for faults of the
    // format or item type as well as for bad data.
    LineSource source({c.record, "7"});
    FormattedReader reader;
    std::vector<FormatItem> targets{c.target};
    ReadResult r = readWith(reader, source, c.format, targets);
    EXPECT_EQ(r.outcome, ReadOutcome::Error) << c.format << " " << c.record;
    EXPECT_EQ(r.error, c.error) << c.format << " " << c.record;
    EXPECT_FALSE(reader.inRecord());
    std::vector<FormatItem> next{FormatItem::integer(0)};
    EXPECT_TRUE(readWith(reader, source, "(I1)", next).ok());
    EXPECT_EQ(next[0].i, 7) << c.format << " " << c.record;
  }
}

// Huge counts, positions and widths end the read at once: a position far past the end reads
// blanks (a zero, or a short text) or, in a non-advancing read, ends it with EndOfRecord; a group
// repeated without reaching a data edit descriptor is stopped as running too long. Either way
// the read leaves its record, and the next read takes the next one.
TEST(FormatRead, HostileFormatsEndInTime) {
  struct Case {
    const char* format;
    bool advance;
    ReadOutcome outcome;
    const char* error;
    FormatItem expected;  // the target afterwards; it starts as 5 or as four blanks
  };
  // Equal to the starting value of the integer target. It differs from the 0 that blanks give, so
  // a target that was left alone can be told from one that was read as blank.
  const FormatItem untouched = FormatItem::integer(5);
  for (const Case& c : {
           // Formats come in pairs where advancing matters. The nested X group shows why: an
           // advancing read may move past the end again and again until the step limit stops it,
           // while a non-advancing one ends at the first move beyond the record. With A2000000000
           // the target is filled with "12" and blanks even when the outcome is EndOfRecord.
           Case{"(2000000000X,I2)", true, ReadOutcome::Ok, "", FormatItem::integer(0)},
           Case{"(2000000000X,I2)", false, ReadOutcome::EndOfRecord, "", untouched},
           Case{"(T2000000000,I2)", true, ReadOutcome::Ok, "", FormatItem::integer(0)},
           Case{"(T2000000000,I2)", false, ReadOutcome::EndOfRecord, "", untouched},
           Case{"(I2,2000000000X,I2)", false, ReadOutcome::EndOfRecord, "",
                FormatItem::integer(12)},
           Case{"(A2000000000)", true, ReadOutcome::Ok, "", FormatItem::text("12  ")},
           Case{"(A2000000000)", false, ReadOutcome::EndOfRecord, "", FormatItem::text("12  ")},
           Case{"(2000000000(BN),I2)", true, ReadOutcome::Error, "Format runs too long", untouched},
           Case{"(2000000000(2000000000X),I2)", true, ReadOutcome::Error, "Format runs too long",
                untouched},
           Case{"(2000000000(2000000000X),I2)", false, ReadOutcome::EndOfRecord, "", untouched},
       }) {
    // The same format occurs with both advance modes, so the trace has to name the mode to
    // identify the case.
    SCOPED_TRACE(std::string(c.format) + (c.advance ? " advancing" : " non-advancing"));
    LineSource source({"12", "34"});
    FormattedReader reader;
    // The target takes its kind from the expected value, because sameItem rejects differing kinds.
    std::vector<FormatItem> targets{c.expected.kind == FormatItem::Kind::Text
                                        ? FormatItem::textTarget(4)
                                        : FormatItem::integer(5)};
    ReadResult r = readWith(reader, source, c.format, targets, c.advance);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(sameItem(targets[0], c.expected)) << show(targets[0]);
    EXPECT_FALSE(reader.inRecord());
    std::vector<FormatItem> next{FormatItem::integer(0)};
    EXPECT_TRUE(readWith(reader, source, "(I2)", next).ok());
    EXPECT_EQ(next[0].i, 34);
  }
}

}  // namespace
}  // namespace tulm::format
