/*
 * Supplies the tokenizer with script text, one line at a time, from the script file or from an
 * include library. getnext leaves the next text that is neither blank nor comment at the start of
 * tokenbuf, and on the way it carries out the lines that begin with "$": including, skipping,
 * defining names and setting the listing level. The current file, the line buffers and the defined
 * names live in Source, while the line counters live in the run state, where error messages find
 * them. An include only switches the current file; the "$$" line at the end of the included text
 * switches back to the script.
 */
#include "script/source.h"

#include <cctype>

#include "format/format.h"

namespace tulm::script {

using format::FormatItem;
using support::rtrim;

namespace {

constexpr char kTab = '\t';
// The no-break space of Latin-1. The cast matters where char is signed: the constant then has the
// same negative value as the character read.
constexpr char kNbsp = static_cast<char>(160);
constexpr std::size_t kNameLength = 30;
constexpr std::size_t kFileNameLength = 75;
// Used when an "$include" names no file and none was named before it.
const std::string kDefaultLibrary = "TULMlibr.txt";

// These characters are removed in front of text. readitems is narrower: it separates items at
// blanks and tabs only.
bool isWhite(char c) {
  return c == ' ' || c == kTab || c == kNbsp;
}

// The length is kept, as tokenbuf is addressed by fixed positions; the end marker at position 150
// is wiped too.
void blank(std::string& buf) {
  buf.assign(buf.size(), ' ');
}

void logLine(ScriptEnv& env, std::string_view text) {
  env.console.writeLog(text);
}

void setterminalcode(ScriptEnv& env) {
  env.console.terminalcode = sourceposition(env.state);
}

// Reads one record of the current file into tokenbuf (positions 0..149); false at end of file.
bool readline(ScriptEnv& env, int32_t unit, std::string& line) {
  int linesRead = 0;
  int length = 0;
  // The record goes to the caller's string. A negative count or an error status both count as the
  // end of the file.
  env.streams.readstream(unit, 1, linesRead, line, kScriptLineLength, length);
  return linesRead >= 0 && env.streams.fileerr(unit) == 0;
}

// While a library is read the script's own count stands still, so a position names the "$include"
// line together with the line inside the library.
void countline(ScriptEnv& env) {
  if (env.script.source.tokenfile == kScriptUnit)
    ++env.state.linenumber;
  else
    ++env.state.inclinenumber;
}

// The name after a control word: the rest of the line, left-adjusted, first 30 characters.
std::string controlname(const std::string& line, std::size_t wordLength) {
  // The start is limited to the line length, since substr throws beyond it. The name is all that
  // follows, inner blanks and comments included: "$define fast % note" defines "fast % note".
  std::string rest = line.substr(std::min(wordLength, line.size()));
  leftadjust(rest, rest.size());
  return std::string(rtrim(rest.substr(0, std::min(rest.size(), kNameLength))));
}

// Names must match exactly, including case. They were cut to 30 characters when stored, and slot 0
// is not used.
bool defined(const Source& src, const std::string& name) {
  for (int32_t i = 1; i <= src.semafcnt; ++i)
    if (src.skipsemafors[static_cast<std::size_t>(i)] == name) return true;
  return false;
}

// One free-format integer from text; nullopt when none can be read.
std::optional<int32_t> readinteger(std::string_view text) {
  // Only an optional sign followed by digits is accepted, so "12.5" and "2;" both give nullopt.
  auto items = readitems(text, 1);
  if (!items || items->empty() || !(*items)[0]) return std::nullopt;
  const std::string& s = *(*items)[0];
  std::size_t p = 0;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
  if (p >= s.size()) return std::nullopt;
  for (std::size_t q = p; q < s.size(); ++q)
    if (!std::isdigit(static_cast<unsigned char>(s[q]))) return std::nullopt;
  long long v = 0;
  for (std::size_t q = p; q < s.size(); ++q) {
    v = v * 10 + (s[q] - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the number is. The
    // sign is applied last, which makes the lowest accepted value -2147483647.
    if (v > 2147483647LL) return std::nullopt;
  }
  return static_cast<int32_t>(s[0] == '-' ? -v : v);
}

// Finds the text with the given header in a library and makes the library the current file, placed
// just after the header line. The file name is optional and is remembered: "$include $mix my.txt"
// sets the library, and a later "$include $fit" uses it again.
void doinclude(ScriptEnv& env, const std::string& line) {
  Source& src = env.script.source;
  support::Console& con = env.console;
  if (!rtrim(src.currentcommand).empty()) {
    con.fasolerror0("*/ $include command encountered in the middle of a command: " +
                    src.currentcommand);
    con.fatal0("*\\ It can only occur _after_ a semicolon");
  }
  std::string rest = line.substr(8);
  leftadjust(rest, rest.size());
  src.filnambuf.clear();
  bool haveFile = false;
  if (auto items = readitems(rest, 2); items && items->size() == 2) {
    if ((*items)[0]) src.inclname = fixedfield(*(*items)[0], kNameLength);
    if ((*items)[1]) src.filnambuf = fixedfield(*(*items)[1], kFileNameLength);
    std::string name(rtrim(src.filnambuf));
    // A second item that begins with "%" is a comment and not a file name, so "$include $mix %
    // text" falls back on the remembered library.
    if (!name.empty() && name[0] != '%') {
      src.libfilnam = name;
      haveFile = true;
    }
  }
  if (!haveFile) {
    if (rtrim(src.libfilnam).empty()) {
      src.libfilnam = kDefaultLibrary;
      if (env.script.debug) logLine(env, "Default library name " + src.libfilnam);
    } else if (env.script.debug) {
      logLine(env, "Using old library " + src.libfilnam);
    }
    // Read again with one item, because readitems returns nullopt for the whole line when it holds
    // fewer items than asked for.
    auto items = readitems(rest, 1);
    if (!items) con.fatal0("* Error when reading include header");
    if (!items->empty() && (*items)[0]) src.inclname = fixedfield(*(*items)[0], kNameLength);
  }
  // One unit serves all libraries. An "$include" inside a library text therefore gives up the rest
  // of that text, and the "$$" of the new text leads straight back to the script.
  env.streams.close(kLibraryUnit);
  std::string inclname(rtrim(src.inclname));
  if (inclname.empty() || inclname[0] != '$')
    con.fatal0("* Include name must begin with \"$\". Name is: " + inclname);
  std::string libname(rtrim(src.libfilnam));
  // An include from the script starts a new chain; one from a library text extends it. The 17th
  // link ends the run, with the whole chain shown.
  if (src.tokenfile == kScriptUnit) src.inclchain.clear();
  src.inclchain.push_back(inclname + " from " + libname);
  if (src.inclchain.size() > Source::inclmax) {
    con.fasolerror0("*/ $include texts nested more than " + std::to_string(Source::inclmax) +
                    " deep: does a text include itself?");
    con.fasolerror0("*| The script includes " + src.inclchain.front() + ",");
    for (std::size_t k = 1; k + 1 < src.inclchain.size(); ++k)
      con.fasolerror0("*| which includes " + src.inclchain[k] + ",");
    con.fatal0("*\\ which includes " + src.inclchain.back() + ".");
  }
  env.state.inclinenumber = 0;
  env.streams.openforstream(kLibraryUnit, libname, "old");
  if (env.streams.fileerr(kLibraryUnit) != 0 || !env.streams.isOpen(kLibraryUnit)) {
    con.fasolerror0("*/ Error when trying to open library file with name ");
    con.fasolerror0("*|    " + libname);
    const std::vector<std::string> why = env.streams.refusal(kLibraryUnit);
    if (!why.empty()) {
      // The last line of the reason is held back for fatal0, as nothing can be printed after it.
      for (std::size_t k = 0; k + 1 < why.size(); ++k) con.fasolerror0("*| " + why[k]);
      con.fatal0("*\\ " + why.back());
    }
    con.fatal0("*\\ File not found, or in use by another program, or...?");
  }
  if (env.script.debug) logLine(env, "Search include file for header " + inclname);
  std::string libline;
  // The search begins at the first line of the library, so the first matching header wins. Only
  // the first item of a line is compared, cut to 30 characters like the name sought.
  while (true) {
    ++env.state.inclinenumber;
    if (!readline(env, kLibraryUnit, libline)) {
      con.fasolerror0("*/ Cannot find header string " + inclname);
      con.fatal0("*\\ in library file named " + libname);
    }
    leftadjust(libline, libline.size());
    if (env.script.debug) logLine(env, libline.substr(0, kNameLength));
    src.inclhead.clear();
    if (auto items = readitems(libline, 1); items && !items->empty() && (*items)[0])
      src.inclhead = fixedfield(*(*items)[0], kNameLength);
    if (rtrim(src.inclhead) == inclname) {
      if (env.script.debug) logLine(env, "Found include text with header " + inclname);
      // The switch is made only on a match; until then reading would still go on in the old file.
      src.tokenfile = kLibraryUnit;
      return;
    }
  }
}

// Carries out the control line held in tokenbuf.
void controlcommand(ScriptEnv& env) {
  Source& src = env.script.source;
  support::Console& con = env.console;
  setterminalcode(env);
  const std::string line(rtrim(src.tokenbuf.substr(0, kScriptLineLength)));
  if (env.script.debug) logLine(env, "Control command found:  " + line);
  // Words are compared by their beginning, so "$listing2" is accepted like "$listing 2".
  auto is = [&line](std::string_view word) { return line.starts_with(word); };
  if (is("$listing")) {
    std::optional<int32_t> level = readinteger(std::string_view(line).substr(8));
    if (!level)
      con.fatal0("* Error in command \"$listing\". Bad or missing code? Semicolon present?");
    src.listing = *level;
  } else if (is("$include")) {
    doinclude(env, line);
  } else if (is("$skiplines")) {
    doskiplines(env);
  } else if (is("$skipifdef") || is("$skipnotdef")) {
    bool ifdef = is("$skipifdef");
    src.skipsemaf = controlname(line, ifdef ? 10 : 11);
    // One test serves both commands: "$skipifdef" skips when the name is defined, "$skipnotdef"
    // when it is not. Otherwise reading simply goes on, and the "$endskip" met later has no
    // effect.
    if (defined(src, src.skipsemaf) == ifdef) doskiplines(env);
  } else if (is("$define")) {
    // Counted before storing, so slots 1 to 30 are filled and the 31st command ends the run.
    // Repeating a name takes another slot.
    ++src.semafcnt;
    if (src.semafcnt > Source::semafmax) con.fatal0("* Too many $define commands: " + line);
    src.skipsemafors[static_cast<std::size_t>(src.semafcnt)] = controlname(line, 7);
  } else if (is("$endskip")) {
    // Outside a skipped region: nothing to do.
  } else {
    con.fatal0("* $ followed by an unknown command: " + line);
  }
}

void echo(ScriptEnv& env) {
  const Source& src = env.script.source;
  std::string text(rtrim(src.tokenbuf1));
  if (src.tokenfile == kScriptUnit) {
    // tokenbuf is already left-adjusted here, so level 0 leaves out blank lines and lines
    // beginning with "%", however far they are indented. A negative level shows nothing.
    bool show =
        src.listing > 0 || (src.listing == 0 && src.tokenbuf[0] != ' ' && src.tokenbuf[0] != '%');
    if (!show) return;
    for (const std::string& r : format::formatRecords(
             "(I5,1X,A)", {FormatItem::integer(env.state.linenumber), FormatItem::text(text)}))
      env.console.writeLog(r);
  } else if (src.listing == 2) {
    // Library lines are shown at level 2 only, with the script line and the library line in front.
    for (const std::string& r : format::formatRecords(
             "(2I5,1X,A)", {FormatItem::integer(env.state.linenumber),
                            FormatItem::integer(env.state.inclinenumber), FormatItem::text(text)}))
      env.console.writeLog(r);
  }
}

// The end mark may also stand directly after an opening quote.
bool endsinclusion(const std::string& buf) {
  return buf.starts_with("$$") || buf.starts_with("'$$") || buf.starts_with("\"$$");
}

}  // namespace

double sourceposition(const model::RunState& state) {
  return state.linenumber + 0.0001 * state.inclinenumber;
}

// Only the first n characters move, and what lies beyond them stays. getnext uses this to keep the
// end marker in place.
void leftadjust(std::string& buf, std::size_t n) {
  n = std::min(n, buf.size());
  std::size_t first = 0;
  while (first < n && isWhite(buf[first])) ++first;
  if (first == 0) return;
  if (first == n) {
    // Text of white space alone becomes true blanks, so callers need to test only for ' '.
    for (std::size_t i = 0; i < n; ++i) buf[i] = ' ';
    return;
  }
  // Moving in place works because each character is taken from further right, where nothing has
  // been overwritten yet: "  ab" becomes "ab  ".
  for (std::size_t i = 0; i < n; ++i) buf[i] = i + first < n ? buf[i + first] : ' ';
}

std::string fixedfield(std::string_view text, std::size_t n) {
  std::string s(text.substr(0, std::min(text.size(), n)));
  s.resize(n, ' ');
  return s;
}

// Reads up to the wanted number of items. nullopt means that the line ran out first; a slash ends
// the list early and returns what was found. An item left empty between commas is null: "a,,b"
// gives "a", null, "b".
std::optional<std::vector<std::optional<std::string>>> readitems(std::string_view line,
                                                                 std::size_t wanted) {
  std::vector<std::optional<std::string>> items;
  std::size_t p = 0;
  const std::size_t n = line.size();
  auto skipBlanks = [&] {
    while (p < n && (line[p] == ' ' || line[p] == kTab)) ++p;
  };
  bool afterItem = false;  // a value was just read: one comma after it is its separator
  while (items.size() < wanted) {
    skipBlanks();
    if (p >= n) return std::nullopt;
    char c = line[p];
    if (c == '/') return items;
    if (c == ',') {
      ++p;
      if (afterItem) {
        afterItem = false;
        continue;
      }
      items.emplace_back(std::nullopt);
      continue;
    }
    std::string value;
    if (c == '\'' || c == '"') {
      ++p;
      while (p < n) {
        if (line[p] == c) {
          // A doubled quote stands for one quote character: 'it''s' gives it's. Without a closing
          // quote the value runs to the end of the line.
          if (p + 1 < n && line[p + 1] == c) {
            value += c;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        value += line[p++];
      }
    } else {
      // An unquoted value stops at a comma or a slash, so a file name with a slash in it needs
      // quotes.
      while (p < n && line[p] != ' ' && line[p] != kTab && line[p] != ',' && line[p] != '/')
        value += line[p++];
    }
    items.emplace_back(std::move(value));
    afterItem = true;
  }
  return items;
}

// Reads on in the current file up to the first "$endskip". Skips do not nest, and the lines passed
// over are neither echoed nor examined for other commands, though they are counted.
void doskiplines(ScriptEnv& env) {
  Source& src = env.script.source;
  if (env.script.debug) logLine(env, "Skipping current input file till $endskip ");
  std::string line;
  while (true) {
    countline(env);
    if (!readline(env, src.tokenfile, line))
      env.console.fatal0("* When skipping lines, cannot find a $endskip");
    leftadjust(line, line.size());
    if (line.starts_with("$endskip")) {
      if (env.script.debug) {
        for (const std::string& r :
             format::formatRecords("(A,F12.4)", {FormatItem::text(" Found $endskip on line"),
                                                 FormatItem::real8(sourceposition(env.state))}))
          logLine(env, r);
      }
      return;
    }
  }
}

void getnext(ScriptEnv& env) {
  Source& src = env.script.source;
  std::string& buf = src.tokenbuf;
  // Text at position 0 is still waiting to be used. The tokenizer must blank what it has consumed,
  // or no new text is fetched.
  if (buf[0] != ' ') return;
  leftadjust(buf, kScriptLineLength);
  bool counted = false;  // the next line read has already been counted
  while (true) {
    bool read = false;
    // The comment character counts only where a token would begin; the rest of the line is then
    // dropped.
    if (buf[0] == static_cast<char>(src.commentchar)) {
      blank(buf);
      read = true;
    } else if (buf[0] != ' ') {
      src.tokenbuf1 = buf.substr(0, kScriptLineLength);
      // The marker is set again each time, as blanking the buffer for a new line removes it.
      buf[kScriptLineLength] = '#';
      return;
    } else {
      read = true;
    }
    while (read) {
      if (!counted) countline(env);
      counted = false;
      blank(buf);
      std::string line;
      if (!readline(env, src.tokenfile, line)) {
        env.console.fasolerror0(
            "*/End-of-File encountered when reading script text. Make sure that");
        env.console.fasolerror0("*| the script contains five section!; commands,  and");
        env.console.fatal0("*\\ all $included sections end with $$ lines");
      }
      buf.replace(0, kScriptLineLength, fixedfield(line, kScriptLineLength));
      // Kept before the left adjustment, so that the echo shows the line with its indentation.
      src.tokenbuf1 = buf.substr(0, kScriptLineLength);
      leftadjust(buf, buf.size());
      echo(env);
      read = false;
      // This test must come before the one for "$", as controlcommand would refuse "$$" as an
      // unknown command.
      if (src.tokenfile == kLibraryUnit && endsinclusion(buf)) {
        blank(buf);
        env.state.inclinenumber = 0;
        env.streams.close(kLibraryUnit);
        src.tokenfile = kScriptUnit;
        src.inclchain.clear();
        ++env.state.linenumber;
        counted = true;
        read = true;
      } else if (buf[0] == '$') {
        controlcommand(env);
        // controlcommand takes its line from the buffer, so it can be cleared only afterwards;
        // left there, the command would be passed on as script text.
        blank(buf);
        read = true;
      }
    }
  }
}

}  // namespace tulm::script
