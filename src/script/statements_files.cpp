// The file statements "openfile", "closefile", "read" and "write", and the block reader of
// "read". Every access is validated by the file table first; free-format reads go through the
// data reader, formatted transfer through the format engine.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format/format.h"
#include "io/data_reader.h"
#include "io/file_table.h"
#include "script/arrays.h"
#include "script/executor.h"
#include "script/expressions.h"
#include "script/tokenizer.h"
#include "script/variables.h"

namespace tulm::script {

using format::FormatItem;
using io::FileOp;
using support::rtrim;

namespace {

using Outcome = format::ReadOutcome;

// Kinds of access an "openfile" asks for.
enum OpenKind : int32_t { openFreeRead = 1, openWrite = 2, openFormatRead = 3 };

// The statements reach the file table through here. The dereference depends on ifatal0 ending the
// run, since a null pointer would otherwise be followed.
io::FileTable& filesof(ScriptEnv& env) {
  if (env.files == nullptr) env.console.ifatal0("File status table not initialized");
  return *env.files;
}

std::string trimmed(std::string_view text) {
  return std::string(rtrim(text));
}

// The descriptive name of a file, as the messages show it.
std::string filename(ScriptEnv& env, int32_t f) {
  io::FileTable& files = filesof(env);
  // A number without a record gives an empty name, so an error message that includes it can still
  // be put together.
  if (!files.myfile.contains(f)) return {};
  return trimmed(files.myfile[f].name);
}

// The text of the current call level's text variable.
std::string& textvar(ScriptEnv& env, const Node* node) {
  // Text variables are held per call level, so the same node leads to a different string at
  // another level. The result is a reference, which readtarget uses to store the text it has read.
  Script& s = env.script;
  std::string& t = s.variables.stringvars[static_cast<std::size_t>(s.exec.callsubrlevel)]
                                         [static_cast<std::size_t>(node->nodeival)];
  return t;
}

// The stored text of a resolved text-array reference at position p. The reference is resolved
// once per statement, so index expressions (a random index, say) are evaluated only once.
std::string& textat(ScriptEnv& env, int32_t p) {
  auto& store = env.script.exec.scripttext;
  // A position without storage is an internal error and is tested before the element is fetched.
  if (!store.contains(p)) env.console.ifatali("Array storage not available at position", p);
  return store[p];
}

// An array of undefined kind counts as an array too; whether it holds text or numbers is decided
// later from the spectype of the resolved reference.
bool isarray(const Node* node) {
  return node->nt1 == kindNumArray || node->nt1 == kindTextArray || node->nt1 == kindUndefArray;
}

// A block value written with an integer format: the nearest integer, halves away from zero.
int64_t roundblockvalue(double x) {
  // The limit lies just below 2^63 (about 9.223e18), so the cast to int64_t stays in range: 1e300
  // becomes 9.2e18, while 2.5 becomes 3 and -2.5 becomes -3. NaN has to be caught first because
  // clamp would let it through and casting it is undefined.
  constexpr double kLimit = 9.2e18;
  if (std::isnan(x)) return 0;
  return static_cast<int64_t>(std::round(std::clamp(x, -kLimit, kLimit)));
}

// ---- openfile ----

// Opens a file for reading with explicit formats, after the line-end check; 0 or the error code.
int32_t openformatted(ScriptEnv& env, int32_t f, const std::string& name,
                      const std::string& status) {
  io::FileTable& files = filesof(env);
  const int64_t limit = io::maxinput(env.console);
  // A name that is no readable file is refused before the line-end check looks into it.
  files.refusal.clear();
  // The list of reasons is emptied just before, so that openfile does not print reasons left over
  // from an earlier attempt. A nonzero code goes back unchanged and the file is not opened.
  if (const int32_t refused = io::inputrefusal(name, limit, files.refusal); refused != 0)
    return refused;
  io::filecheck(env.console, name);
  return files.openformatted(f, name, status, limit);
}

// The arguments are the linked children of the node, taken in order: file number, name, mode,
// status, a number r and an optional variable. The variable decides how a failure ends: with it
// the script receives the code and goes on, without it the run stops.
void openfile(ScriptEnv& env, Node* node) {
  support::Console& con = env.console;
  io::FileTable& files = filesof(env);
  Node* c = node->firstchild;
  const int32_t f = getintvalue(env, c);
  c = c->next;
  std::string name = trimmed(gettextvalue(env, c));
  c = c->next;
  const std::string mode = trimmed(gettextvalue(env, c, true));
  c = c->next;
  const std::string status = trimmed(gettextvalue(env, c));
  c = c->next;
  const int32_t r = getintvalue(env, c);
  Node* variable = c->next;

  // Any mode other than exactly "R" or "W" selects formatted reading, so no mode is rejected at
  // this point.
  const int32_t kind = mode == "R" ? openFreeRead : (mode == "W" ? openWrite : openFormatRead);
  // An open request is passed to checkfil as the negated kind, -1, -2 or -3, whereas the other
  // statements pass a FileOp value. This comes before the record is touched.
  files.checkfil(con, f, -kind);

  io::ReaderRecord& record = files.myfile[f];
  // A name given here is remembered in the record, and a blank one falls back on the name
  // remembered earlier. Only when both are blank does the run end.
  if (!name.empty()) {
    record.name = name.substr(0, 70);
  } else {
    name = trimmed(record.name);
    if (name.empty()) con.fatali("File name is blank when opening file #", f);
  }

  int32_t iostatus = 0;
  switch (kind) {
    case openFreeRead:
      iostatus = files.openinput(env.streams, f, name, status);
      break;
    case openWrite:
      iostatus = files.openoutput(f, name, status, r);
      break;
    default:
      iostatus = openformatted(env, f, name, status);
      break;
  }
  // The variable is set before the outcome is tested, so it receives 0 after a successful open as
  // well as the error code after a failed one.
  if (variable != nullptr) setvar(env, variable->nodeival, iostatus);

  if (iostatus != 0) {
    // With a variable present the failure is left to the script, so none of the messages below are
    // printed and the run continues.
    if (variable != nullptr) {
      files.checkfil(con, f, static_cast<int32_t>(FileOp::Close));
      return;
    }
    if (kind == openWrite) {
      con.fasolerror0("*/ Error when trying to open a file for writing.");
      con.fasolerror0("*| The file might already be in use, e.g. by Excel.");
      con.fasolerror0("*| Also check that disk is not full and you have write rights to this disk");
    } else {
      con.fasolerror0(kind == openFreeRead
                          ? "*/ Error when trying to open a file for TULM style reading."
                          : "*/ Error when trying to open a file for Fixform-style reading.");
      // The general hints are printed only when no specific reason was collected; otherwise the
      // loop below lists the reasons in their place.
      if (files.refusal.empty()) {
        con.fasolerror0("*| File might be in other subdirectory, or in use by some");
        con.fasolerror0("*| other application, e.g. by Excel.");
      }
      for (const std::string& why : files.refusal) con.fasolerror0("*| " + why);
    }
    con.fatali("*\\ file name = " + name + "   file # =", f);
  }

  // An output file was already given r by openoutput; an input file gets it here, and only once
  // opening has succeeded.
  if (kind != openWrite) files.myopen(con, f, r);
  // A monitor level above 9 silences the messages of success; the error messages above do not
  // depend on it.
  if (env.state.monitor <= 9) {
    switch (kind) {
      case openFreeRead:
        con.messagei("Successfully opened TULM-style input file", f);
        break;
      case openWrite:
        con.messagei("Successfully opened output file", f);
        break;
      default:
        con.messagei("Successfully opened input file", f);
        break;
    }
    con.message0("with name " + name);
  }
}

// ---- closefile ----

void closefile(ScriptEnv& env, Node* node) {
  io::FileTable& files = filesof(env);
  const int32_t f = getintvalue(env, node->firstchild);
  files.checkfil(env.console, f, static_cast<int32_t>(FileOp::Close));
  // The script file is only made unreadable; its stream belongs to the run.
  if (f == io::kScriptUnit) return;
  // The name is copied before the close, so the message about lost output does not depend on what
  // closing does to the record.
  const std::string name = filename(env, f);
  if (!files.closefile(env.streams, f, node->nodeaux == 13)) io::lostoutput(env.console, {name});
}

// ---- write ----

// The records of one write statement, or the run ends with the message for the item.
class Writer {
 public:
  // The format is parsed once and then serves all items of the statement. An unusable format
  // raises nothing here; it surfaces at the first put, where the caller can name the item being
  // written.
  Writer(ScriptEnv& env, int32_t f, std::string format, bool advance)
      : env_(env), con_(env.console), f_(f), text_(std::move(format)), advance_(advance) {
    std::string why;
    parsed_ = format::Format::parse(rtrim(text_), &why);
    // Only the exact "*" asks for list-directed output, and that was refused before; a "*" with
    // leading blanks is no format at all.
    if (parsed_ && parsed_->listDirected()) parsed_.reset();
  }

  // One write of the given items; false when it failed.
  bool put(std::span<const FormatItem> items) {
    // An unusable format counts as a failed write, so the caller needs to handle just one kind of
    // failure.
    if (!parsed_) return false;
    return filesof(env_).write(con_, f_, *parsed_, items, advance_).ok;
  }

  const std::string& format() const { return text_; }
  std::string formatline() const { return trimmed(text_); }

  // x is null when the statement had no items. For an integer format the value is shown as it was
  // before rounding, because the conversion may be what made it too wide for the format.
  [[noreturn]] void numericfailure(bool integer, const double* x) {
    con_.fasolerrori("*/ Error when trying to write to file # ", f_);
    if (integer) {
      con_.fasolerror0("*| using the (integer?) format   " + formatline());
      if (x != nullptr)
        con_.fasolerrorr8("*| Before rounding, the data value to be written was:", *x);
    } else {
      con_.fasolerror0("*| using the (real?) format   " + formatline());
      con_.fasolerrorr8("*| The data value to be written is :", x != nullptr ? *x : 0.0);
    }
    con_.fatal0("*\\ File name: " + filename(env_, f_));
  }

  [[noreturn]] void textfailure(std::string_view text) {
    con_.fasolerrori("*/ Error when trying to write text to file # ", f_);
    con_.fasolerror0("*| using the format   " + formatline());
    con_.fasolerror0("*| Text to be written is: " + trimmed(text));
    con_.fatal0("*\\ File name: " + filename(env_, f_));
  }

  // A block goes out in a single put that reports only success or failure, so the message can list
  // possible causes but not the element concerned.
  [[noreturn]] void numericblockfailure(bool integer) {
    con_.fasolerrori("*/ Error when trying to write array block to file # ", f_);
    con_.fasolerror0("*| It might be a format error, ");
    con_.fasolerror0("*| or exceeding max_rec_length when writing to one line,");
    con_.fasolerror0("*| or writing so much that the disk becomes full?");
    con_.fatal0(integer ? "*\\ using the (integer?) format   " + formatline()
                        : "*\\ using the (real?) format   " + formatline());
  }

  [[noreturn]] void textblockfailure() {
    con_.fasolerrori("*/ Error when trying to write to file # ", f_);
    con_.fasolerror0("*| using the format   " + formatline());
    con_.fatal0("*\\ an array block containing text.");
  }

 private:
  ScriptEnv& env_;
  support::Console& con_;
  int32_t f_;
  std::string text_;
  bool advance_;
  // Empty when the format could not be parsed or is list-directed; put then fails on every call.
  std::optional<format::Format> parsed_;
};

// Trailing blanks are removed before the transfer, so a text variable padded to a fixed length is
// written with its own length.
void writetextitem(Writer& w, std::string_view text) {
  const FormatItem item[] = {FormatItem::text(rtrim(text))};
  if (!w.put(item)) w.textfailure(text);
}

void writenumericitem(ScriptEnv& env, Writer& w, bool integer, double x) {
  // A single value is converted by testintvalue, whereas block elements go through
  // roundblockvalue. Keep the two apart when changing either.
  const FormatItem item[] = {integer ? FormatItem::integer(testintvalue(env.console, x))
                                     : FormatItem::real8(x)};
  if (!w.put(item)) w.numericfailure(integer, &x);
}

// The reference is resolved once by arrinfo. Block mode 0 means one element, written like a plain
// item; a positive mode means a block of elemcount elements, written as one list in one put, so
// the format is applied across the whole block.
void writearray(ScriptEnv& env, Writer& w, bool integer, Node* item) {
  Script& s = env.script;
  ArrRef& ref = arrinfo(env, item);
  const int32_t n = ref.elemcount;
  const bool text = ref.spectype == typeScriptText;
  if (ref.blockmode < 0) env.console.ifatali("bad code for block mode selection", ref.blockmode);
  if (ref.blockmode == 0) {
    if (text) {
      writetextitem(w, textat(env, ref.vecindex));
      return;
    }
    writenumericitem(env, w, integer, getarrvalue(env, ref));
    return;
  }
  // The size check has to come before the buffers are filled, because the steps below use entries
  // 1 to n without testing further.
  checkbuffersize(s, ref.spectype, n);
  std::vector<FormatItem> values;
  values.reserve(static_cast<std::size_t>(n));
  if (text) {
    textarrtobuf(env, ref);
    // All texts of the block get the length of the longest one, not counting trailing blanks. For
    // "ab", "abcde" and "" the length is 5, so they are written as "ab" with three blanks,
    // "abcde", and five blanks. The resize can cut blanks only, since no trimmed text is longer
    // than this.
    std::size_t longest = 0;
    for (int32_t k = 1; k <= n; ++k)
      longest = std::max(longest, rtrim(s.textblockbuffer[k]).size());
    for (int32_t k = 1; k <= n; ++k) {
      std::string t = s.textblockbuffer[k];
      t.resize(longest, ' ');
      values.push_back(FormatItem::text(t));
    }
    if (!w.put(values)) w.textblockfailure();
    return;
  }
  // The block buffer is used from entry 1, so buffer[0] here is the first element and the loop
  // below runs from 0 to n - 1.
  double* buffer = &s.blockbuffer[1];
  getarrvalue(env, ref, buffer);
  for (int32_t k = 0; k < n; ++k)
    values.push_back(integer ? FormatItem::integer(roundblockvalue(buffer[k]))
                             : FormatItem::real8(buffer[k]));
  if (!w.put(values)) w.numericblockfailure(integer);
}

void write(ScriptEnv& env, Node* node) {
  support::Console& con = env.console;
  io::FileTable& files = filesof(env);
  Node* c = node->firstchild;
  const int32_t f = getintvalue(env, c);
  // Permission to write is checked before the format is evaluated, so a wrong file number is
  // reported ahead of a wrong format.
  files.checkfil(con, f, static_cast<int32_t>(FileOp::Write));
  c = c->next;
  std::string format = gettextvalue(env, c);
  const std::string_view shown = rtrim(format);
  if (shown.empty() || shown == "*") con.fatal0("* For all forms of writing, format must be used.");
  // A quoted format had the word TAB replaced when it was compiled; any other is treated now.
  if (!(c->nt1 == kindTextConst && c->nt2 == 1)) replacetabs(format);
  // The format, not the item, decides whether numbers are written as integers or reals, and one
  // answer serves the whole statement. It is taken after the TAB replacement, so it judges the
  // text that is really used.
  const bool integer = isintformat(format);
  // The setting is read once, so all items of the statement share it. The script variable is
  // numeric, and anything above 0.5 counts as on.
  const bool advance = env.script.variables.vars[svAdvance] > 0.5;
  Writer w(env, f, format, advance);

  // Without items the format is still carried out once, with an empty list. A failure then has no
  // value to show, hence the null pointer.
  if (node->nodeival == 0 || c->next == nullptr) {
    if (!w.put({})) w.numericfailure(true, nullptr);
    return;
  }
  // Each item is a put of its own with the full format and the same advance setting. Two numbers
  // therefore make two transfers, while an array block of two elements makes one.
  for (Node* item = c->next; item != nullptr; item = item->next) {
    switch (item->nt1) {
      case kindTextVar:
      case kindTextConst:
      case kindTextFunc:
        writetextitem(w, gettextvalue(env, item));
        break;
      case kindNumVar:
      case kindNumLiteral:
      case kindNumFunc:
      case kindGroup:
        writenumericitem(env, w, integer, getvalue(env, item));
        break;
      case kindNumArray:
      case kindTextArray:
      case kindUndefArray:
        writearray(env, w, integer, item);
        break;
      default:
        con.ifatali("bad node type when executing write command  ", item->nt1);
    }
  }
}

// ---- read ----

// One read statement: the file, the format and the reader state shared by its targets.
class Reader {
 public:
  Reader(ScriptEnv& env, int32_t f, std::string format, bool advance)
      : env_(env),
        con_(env.console),
        files_(filesof(env)),
        data_(env.console, env.streams, files_),
        f_(f),
        text_(std::move(format)),
        advance_(advance) {}

  bool blank() const { return rtrim(text_).empty(); }
  // List-directed transfer is asked for by "*" alone; a "*" with leading blanks is no format.
  bool listdirected() const { return formatline() == "*"; }
  std::string formatline() const { return trimmed(text_); }

  // Free-format reads.
  void readnumber(double& x) { data_.myreadr(f_, x, status_); }
  // n numbers into x[0 .. n-1] as n reads of readnumber take them; the lines of plain numbers
  // among them are read ahead and their numbers converted on the script's threads (each value
  // is converted alone, so the threads change nothing).
  void readnumbers(double* x, int32_t n) {
    // k counts the numbers already stored. With n = 10, a batch of 6 moves k to 6; if the next
    // line is not plain, myreadr reads one number and k becomes 7; the next batch may then take at
    // most 3.
    int32_t k = 0;
    while (k < n) {
      const int64_t taken = data_.plainlines(f_, n - k, lines_);
      // When no plain line can be taken, one number is read the ordinary way. This keeps the order
      // of the values and moves the loop on.
      if (taken == 0) {
        data_.myreadr(f_, x[k], status_);
        ++k;
        continue;
      }
      const auto count = static_cast<int64_t>(lines_.count.size());
      const int32_t threads = env_.threads;
      // The batch is stored behind the k numbers already read. Only batches of more than 64 lines
      // are spread over threads; smaller ones are converted by one.
      double* out = x + k;
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1 && count > 64)
      for (int64_t l = 0; l < count; ++l) io::DataReader::plainvalues(lines_, l, out);
      // A batch bypasses myreadr, which otherwise updates the status, so the status is set here
      // for the free-format read that follows.
      status_ = static_cast<int32_t>(lines_.empty ? io::ReadStatus::Empty : io::ReadStatus::Value);
      k += static_cast<int32_t>(taken);
    }
  }
  void readtext(std::string& t) {
    data_.myreads(f_, t, status_, static_cast<int>(kLongTextLength));
  }

  // A formatted (or list-directed) read of the targets.
  Outcome formatted(std::span<FormatItem> targets) {
    std::optional<format::Format> parsed = format::Format::parse(rtrim(text_));
    // The parser may accept a "*" with leading blanks as list-directed, but listdirected() does
    // not. The disagreement is returned as an error instead of being read as "*".
    if (!parsed || parsed->listDirected() != listdirected()) return Outcome::Error;
    return files_.readformatted(con_, f_, *parsed, targets, advance_).outcome;
  }

  // The end of the run for a failed single read.
  [[noreturn]] void failure(Outcome outcome, bool numeric) {
    // Running past the line end has a message of its own for numbers only. Otherwise everything
    // but the end of the file is reported as a read error, including a short record when the
    // statement has no targets.
    if (outcome == Outcome::EndOfRecord && numeric)
      con_.fatal0("* Numerical (formatted) read reads past end of line");
    con_.fasolerror0(outcome == Outcome::EndOfFile ? "*/ End of file" : "*/ Read error ");
    con_.fasolerrori("*| when trying to read from file # ", f_);
    con_.fasolerror0("*| using the format   " + formatline());
    con_.fatal0("*\\ File name: " + filename(env_, f_));
  }

  int32_t file() const {
    return f_;
  }
  bool advance() const {
    return advance_;
  }

 private:
  ScriptEnv& env_;
  support::Console& con_;
  io::FileTable& files_;
  // Built from con_ and files_, so those two must stay declared above it: members are initialized
  // in order of declaration.
  io::DataReader data_;
  int32_t f_;
  std::string text_;
  bool advance_;
  // Shared by the free-format reads of one statement, so each read starts from the status the
  // previous one left.
  int32_t status_ = 0;
  // Kept as a member so that successive batches reuse the same object.
  io::PlainLines lines_;
};

// Reads n values of an array block into the block buffer (numeric) or the text block buffer
// (type 5); values the read does not reach keep what the buffers held.
void readarrblock(ScriptEnv& env, Reader& rd, int32_t type, int32_t n) {
  // The caller must have checked the buffer size and loaded the block's present contents into
  // entries 1 to n. Without the loading, elements that the read does not reach would take on
  // leftovers of an earlier block.
  Script& s = env.script;
  support::Console& con = env.console;
  const bool text = type == typeScriptText;
  if (rd.blank()) {
    if (text) {
      for (int32_t k = 1; k <= n; ++k) rd.readtext(s.textblockbuffer[k]);
    } else {
      rd.readnumbers(&s.blockbuffer[1], n);
    }
    return;
  }
  std::vector<FormatItem> targets;
  targets.reserve(static_cast<std::size_t>(n));
  // Each target starts with the element's present content, so copying all n back afterwards leaves
  // the ones not reached unchanged.
  for (int32_t k = 1; k <= n; ++k) {
    if (text) {
      targets.push_back(FormatItem::text(longtext(s.textblockbuffer[k])));
    } else {
      targets.push_back(FormatItem::real8(s.blockbuffer[k]));
    }
  }
  const Outcome result = rd.formatted(targets);
  // Whatever the read reached is kept, also when it failed part way.
  for (int32_t k = 1; k <= n; ++k) {
    const FormatItem& t = targets[static_cast<std::size_t>(k - 1)];
    if (text)
      s.textblockbuffer[k] = longtext(t.s);
    else
      s.blockbuffer[k] = t.d;
  }
  if (result == Outcome::Ok) return;
  const int32_t f = rd.file();
  if (!text) {
    // The cases have no break because fatali ends the run.
    switch (result) {
      case Outcome::EndOfFile:
        con.fatali("* End-Of-File when trying to read array block from file # ", f);
      case Outcome::EndOfRecord:
        con.fatali("* End-Of-Line when trying to read array block from file # ", f);
      default:
        con.fatali("* Error when trying to read array block from file # ", f);
    }
  }
  // For text the first line depends on the outcome and the closing line is shared, so the cases
  // break out to the common ending below.
  switch (result) {
    case Outcome::EndOfFile:
      con.fasolerrori("*/ End-Of-File when trying to read from file # ", f);
      break;
    case Outcome::EndOfRecord:
      con.fasolerrori("*/ End-Of-Line when trying to read from file # ", f);
      break;
    default:
      con.fasolerrori("*/ Error when trying to read from file # ", f);
      break;
  }
  con.fatal0("*\\ an array block containing text.");
}

// One numeric value into x (left unchanged by an empty value).
void readsinglenumber(Reader& rd, bool integer, double& x) {
  if (rd.blank()) {
    rd.readnumber(x);
    return;
  }
  // The kind of the item follows the format: an integer item starts at 0, a real one at the
  // present x.
  FormatItem target[] = {integer ? FormatItem::integer(0) : FormatItem::real8(x)};
  const Outcome result = rd.formatted(target);
  if (result != Outcome::Ok) rd.failure(result, true);
  // x is assigned only after a successful read. The kind tells which field holds the result, so an
  // integer 7 becomes 7.0.
  x = target[0].kind == FormatItem::Kind::Integer ? static_cast<double>(target[0].i) : target[0].d;
}

// One text into t (75 characters).
void readsingletext(Reader& rd, std::string& t) {
  if (rd.blank()) {
    rd.readtext(t);
    return;
  }
  if (rd.listdirected()) {
    FormatItem target[] = {FormatItem::text(longtext(t))};
    const Outcome result = rd.formatted(target);
    // A record that ends before the text is complete is accepted and what was read is kept, unlike
    // for numbers, where it ends the run.
    if (result != Outcome::Ok && result != Outcome::EndOfRecord) rd.failure(result, false);
    t = longtext(target[0].s);
    return;
  }
  // Blank records are passed over until a text is read.
  t = std::string(kLongTextLength, ' ');
  // Every pass applies the format afresh to a blank target. With two blank records ahead of "abc"
  // and an advancing read, the third pass delivers the text. An end of file met on the way ends
  // the run through failure.
  do {
    FormatItem target[] = {FormatItem::text(std::string(kLongTextLength, ' '))};
    const Outcome result = rd.formatted(target);
    if (result != Outcome::Ok && result != Outcome::EndOfRecord) rd.failure(result, false);
    t = longtext(target[0].s);
  } while (rtrim(t).empty());
}

void readtarget(ScriptEnv& env, Reader& rd, bool integer, Node* target) {
  Script& s = env.script;
  support::Console& con = env.console;
  switch (target->nt1) {
    case kindNumVar: {
      // The present value is loaded first because an empty value in the file leaves x alone; the
      // setvar below then stores the old value again.
      double x = s.variables.vars[target->nodeival];
      readsinglenumber(rd, integer, x);
      setvar(env, target->nodeival, x);
      return;
    }
    case kindTextVar: {
      // The text is read into a copy, and the variable is assigned only when the read has
      // returned.
      std::string t = longtext(textvar(env, target));
      readsingletext(rd, t);
      textvar(env, target) = t;
      return;
    }
    default:
      break;
  }
  if (!isarray(target)) con.ifatali("bad node type when executing read command  ", target->nt1);
  ArrRef& ref = arrinfo(env, target);
  const bool text = ref.spectype == typeScriptText;
  if (ref.blockmode < 0) con.ifatali("bad code for block mode selection", ref.blockmode);
  if (ref.blockmode == 0) {
    if (text) {
      std::string& element = textat(env, ref.vecindex);
      std::string t = longtext(element);
      readsingletext(rd, t);
      element = t;
      return;
    }
    // As with a plain variable, the element's own value is the starting point, so an empty value
    // writes it back unchanged.
    double x = getarrvalue(env, ref);
    readsinglenumber(rd, integer, x);
    setarrvalue(env, ref, x);
    return;
  }
  // Block targets are built as reals or texts, never as integers, so an integer format is refused
  // before anything is read. This holds for text arrays too.
  if (integer) {
    con.fasolerror0("*/ Integer format cannot be used for reading an array block.");
    con.fatal0("*\\ The format is: " + rd.formatline());
  }
  const int32_t n = ref.elemcount;
  checkbuffersize(s, ref.spectype, n);
  if (text) {
    textarrtobuf(env, ref);
    readarrblock(env, rd, typeScriptText, n);
    // The k-th call of nextvectorindex must go with buffer entry k, so the loop makes exactly n
    // calls and does not look at last.
    bool last = false;
    for (int32_t k = 1; k <= n; ++k)
      textat(env, nextvectorindex(env, ref, last)) = s.textblockbuffer[k];
    return;
  }
  // The whole block is written back after the read, so the buffer must first hold its present
  // values; otherwise elements skipped by empty values would be overwritten.
  getarrvalue(env, ref, &s.blockbuffer[1]);
  readarrblock(env, rd, ref.spectype, n);
  setarrvalue(env, ref, &s.blockbuffer[1]);
}

void read(ScriptEnv& env, Node* node) {
  support::Console& con = env.console;
  io::FileTable& files = filesof(env);
  const bool advance = setreadvars(env);
  Node* c = node->firstchild;
  const int32_t f = getintvalue(env, c);
  c = c->next;
  Reader rd(env, f, gettextvalue(env, c), advance);
  Node* first = c->next;
  bool integer = false;
  // A blank format means free-format reading and needs at least one target. With a format, the
  // file is checked for formatted reading instead, and an empty list is allowed.
  if (rd.blank()) {
    files.checkfil(con, f, static_cast<int32_t>(FileOp::FreeRead));
    if (first == nullptr) con.fatal0("Empty read list not allowed with empty format");
  } else {
    files.checkfil(con, f, static_cast<int32_t>(FileOp::FormatRead));
    integer = isintformat(rd.formatline());
  }

  // The format cannot be blank here, because a blank one without targets has already ended the
  // run.
  if (first == nullptr) {
    // A record is passed over.
    const Outcome result = rd.formatted({});
    if (result != Outcome::Ok) rd.failure(result, false);
  }
  for (Node* target = first; target != nullptr; target = target->next)
    readtarget(env, rd, integer, target);
  // Copied back after the last target, so the script sees the setting as the whole statement left
  // it.
  env.script.variables.vars[svTonewline] = files.settings.tonewline;
}

}  // namespace

// The one function here that other code can call; the rest sits in an unnamed namespace. The
// command code selects the statement, and an unknown code is an internal error.
void execfilestatement(ScriptEnv& env, Node* node, int32_t code) {
  switch (code) {
    case cmdRead:
      read(env, node);
      return;
    case cmdWrite:
      write(env, node);
      return;
    case cmdClosefile:
      closefile(env, node);
      return;
    case cmdOpenfile:
      openfile(env, node);
      return;
    default:
      env.console.ifatali("bad command code when executing nodes", code);
  }
}

}  // namespace tulm::script
