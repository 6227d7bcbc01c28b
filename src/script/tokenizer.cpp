/*
 * Turns the text at the front of the script buffer into one token per call. gettoken fetches text
 * with getnext, runs an ordered series of recognisers over it and leaves type, text and values in
 * the shared token state. The order matters, because several recognisers could accept the same
 * characters and the first match wins. The caller steers a call by setting anystringok, subrnam or
 * expectoperator beforehand. Recognising a name can also change the script tables, since unknown
 * arrays and subroutines are entered on first sight. The recognised characters are finally blanked
 * in the buffer and the next text is fetched.
 */
#include "script/tokenizer.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>

#include "script/source.h"

namespace tulm::script {

using support::rtrim;

namespace {

// The position in this string plus one becomes the number of a "##" variable, so reordering it
// would renumber them: '0' gives 1, 'a' gives 11, 'A' gives 37 and 'Z' gives 62.
constexpr std::string_view kParamAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// This is 2^31 minus 128, so a value within the range still fits int32_t after rounding.
constexpr double kIntRange = 2147483520.0;
constexpr std::size_t kNameMax = 10;

bool letter(char c) {
  return upcase(c) || lowcase(c);
}
bool alnum(char c) {
  return letter(c) || digit(c);
}
bool oneOf(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}

int32_t roundedival(double v) {
  // The test is written as a negated "inside" check so that NaN, which fails both comparisons,
  // also yields -9999 instead of reaching the cast.
  if (!(v >= -kIntRange && v <= kIntRange)) return -9999;
  return static_cast<int32_t>(std::round(v));  // halves away from zero
}

// Gives the level stored in tokenival for an operator token. Unknown text falls through to 3, so a
// new operator that is not a comparison needs its own line here. The "+" and "-" branch and the
// comparison branches of gettoken write 5 and 3 directly and must agree with this table.
int32_t operatorlevel(std::string_view op) {
  if (op == "|") return 1;
  if (op == "&") return 2;
  if (op == "?" || op == "??") return 4;
  if (op == "+" || op == "-") return 5;
  if (op == "*" || op == "/" || op == "//" || op == "\\") return 6;
  if (op == "**" || op == "^") return 7;
  return 3;  // the comparisons
}

// Free-format conversion of a numeric literal: sign, digits with an optional point, and an
// optional exponent marked by e, E, d or D.
std::optional<double> readreal(std::string_view text) {
  std::size_t p = 0;
  const std::size_t n = text.size();
  std::string normal;
  if (p < n && (text[p] == '+' || text[p] == '-')) normal += text[p++];
  bool digits = false;
  while (p < n && digit(text[p])) {
    normal += text[p++];
    digits = true;
  }
  // Digits may stand on either side of the point, so "5." and ".5" both pass, while a lone "." is
  // rejected below because no digit was seen.
  if (p < n && text[p] == '.') {
    normal += text[p++];
    while (p < n && digit(text[p])) {
      normal += text[p++];
      digits = true;
    }
  }
  if (!digits) return std::nullopt;
  if (p < n && oneOf(text[p], "eEdD")) {
    // strtod does not know a d exponent, so every marker is rewritten as 'e': "2.5D+03" becomes
    // "2.5e+03" and yields 2500.
    normal += 'e';
    ++p;
    if (p < n && (text[p] == '+' || text[p] == '-')) normal += text[p++];
    bool expdigits = false;
    while (p < n && digit(text[p])) {
      normal += text[p++];
      expdigits = true;
    }
    if (!expdigits) return std::nullopt;
  }
  // The whole text has to be consumed; trailing characters make the conversion fail instead of
  // being ignored.
  if (p != n) return std::nullopt;
  return std::strtod(normal.c_str(), nullptr);
}

}  // namespace

bool digit(char c) {
  return c >= '0' && c <= '9';
}
bool upcase(char c) {
  return c >= 'A' && c <= 'Z';
}
bool lowcase(char c) {
  return c >= 'a' && c <= 'z';
}

bool nexttokenisarray(const Script& script) {
  return upcase(script.source.tokenbuf[0]) && upcase(script.source.tokenbuf[1]);
}

std::string listed(std::string_view text, std::initializer_list<int64_t> values) {
  std::string s(1, ' ');
  s.append(text);
  for (int64_t v : values) {
    // The width of 12 is a minimum. A 64-bit value takes at most 20 characters with its sign, so
    // 32 bytes hold it with the terminator.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%12lld", static_cast<long long>(v));
    s += buf;
  }
  return s;
}

void replacetabs(std::string& text) {
  // Both patterns and their replacements are four characters long, so the length of the text and
  // the position of everything else stay the same.
  const std::string tabBefore = "TAB,";
  const std::string tabAfter = ",TAB";
  const std::string quotedBefore = std::string("'\t',");
  const std::string quotedAfter = std::string(",'\t'");
  bool moreBefore = true;
  bool moreAfter = true;
  // Searching from the start each time works because a replaced TAB no longer matches. "TAB,TAB"
  // has its first word replaced by the first search and its second by the other, in the same pass.
  // Each search stops for good after its first miss.
  for (int i = 0; i < 10 && (moreBefore || moreAfter); ++i) {
    if (moreBefore) {
      std::size_t p = text.find(tabBefore);
      if (p == std::string::npos)
        moreBefore = false;
      else
        text.replace(p, 4, quotedBefore);
    }
    if (moreAfter) {
      std::size_t p = text.find(tabAfter);
      if (p == std::string::npos)
        moreAfter = false;
      else
        text.replace(p, 4, quotedAfter);
    }
  }
}

// Compares buf with the command table in code order. A name counts only when the character after
// it is neither letter nor digit, so "elseif" is not taken for "else"; "@" needs no such
// separator. A match also records the name in currentcommand before the block mark is checked.
CommandMatch identcommand(ScriptEnv& env, std::string_view buf) {
  Script& s = env.script;
  for (int32_t code = 1; code <= kCommandSlots; ++code) {
    const Command& c = s.comms[code];
    const std::size_t len = c.name.size();
    bool match = false;
    if (c.name == "@") {
      match = !buf.empty() && buf[0] == '@';
    } else if (buf.size() > len && buf.substr(0, len) == c.name && !alnum(buf[len])) {
      match = true;
    }
    if (!match) continue;
    s.source.currentcommand = c.name;
    const char after = len < buf.size() ? buf[len] : ' ';
    CommandMatch m{code, static_cast<int32_t>(len), 0};
    // The mark belongs to the command: "if>" gives length 3 and flag 1, "if!" gives length 3 and
    // flag -1. Commands with block 1 must carry a mark and others must not.
    if (after == '>' || after == '!') {
      if (c.block != 1)
        env.console.fatal0("* Character > or ! follows a non-block command: " + c.name + after);
      m.flag = after == '>' ? 1 : -1;
      m.length += 1;
    } else if (c.block == 1) {
      env.console.fatal0("\">\" or \"!\" must follow command name in:  " + c.name + after);
    }
    return m;
  }
  return {};
}

// Looks up the name in the array table and adds it when absent, so a call is not a pure query.
// nexttokenisarray makes the same two-letter test without touching the table.
ArrayMatch identarray(ScriptEnv& env) {
  Script& s = env.script;
  const std::string& buf = s.source.tokenbuf;
  if (!upcase(buf[0]) || !upcase(buf[1])) return {};
  std::size_t len = 2;
  while (len < kNameMax && (upcase(buf[len]) || digit(buf[len]))) ++len;
  const std::string ident = buf.substr(0, len);
  Arrays& arrays = s.arrays;
  for (int32_t a = 1; a <= kMaxArrays; ++a) {
    std::string& entry = arrays.arridents[static_cast<std::size_t>(a)];
    if (entry == ident) return {a, static_cast<int32_t>(len)};
    // Entries are filled from 1 without gaps, so the first empty one proves the name is new and is
    // also where it goes. Once the phase is past phaseAfterSubroutine, an unknown name is an error
    // instead of a definition.
    if (entry.empty()) {
      if (s.phase > phaseAfterSubroutine)
        env.console.fatal0("trying to access non-defined array " + ident);
      entry = ident;
      arrays.arrdimdef = a;
      return {a, static_cast<int32_t>(len)};
    }
  }
  env.console.fatali("Too many arrays. Limit = ", kArrayLimitShown);
}

void gettoken(ScriptEnv& env, Node& node) {
  Script& s = env.script;
  Source& src = s.source;
  Token& t = s.token;
  support::Console& con = env.console;

  getnext(env);
  std::string& buf = src.tokenbuf;
  // Kept as a copy because the token is blanked out of the buffer later, while the error messages
  // below still need the original line.
  src.tokenbuf1 = buf.substr(0, kScriptLineLength);
  t.tokenline = src.tokenbuf1;
  const char c1 = buf[0];
  const char c2 = buf[1];
  const char c3 = buf[2];

  // Every result field is cleared first, since the recognisers set only those that apply to their
  // own token type.
  t.tokentype = tokNone;
  t.tokenival = 0;
  t.tokentext.clear();
  t.tokenlongtext.clear();
  t.tokenrval = 0.0;
  t.tokenbeflag = 0;
  con.terminalcode = sourceposition(env.state);
  node.nodeline = con.terminalcode;

  std::size_t len = 0;
  auto settext = [&](std::size_t n) { t.tokentext = nodetextOf(buf.substr(0, n)); };

  // Recognisers in their fixed order; each returns true when it has classified the token.
  auto recognise = [&]() -> bool {
    // A plain word, when the parser asks for one.
    if (t.anystringok && letter(c1)) {
      len = 1;
      auto wordchar = [](char c) { return alnum(c) || c == '#'; };
      while (len < kNameMax && wordchar(buf[len])) ++len;
      // The loop stops at ten characters; if another word character follows, the word is refused
      // rather than cut in two.
      if (wordchar(buf[len])) con.fatal0("Found a keyword that is too long");
      t.tokentype = tokWord;
      settext(len);
      return true;
    }
    // A capitalised word: subroutine name or built-in function.
    if (upcase(c1) && lowcase(c2) && !upcase(c3)) {
      // With subrnam set, a capitalised word is read as a subroutine name and the built-in
      // functions are not consulted.
      if (t.subrnam) {
        len = 2;
        while (len < kNameMax && (lowcase(buf[len]) || digit(buf[len]))) ++len;
        const std::string name = buf.substr(0, len);
        t.tokentype = tokSubrName;
        settext(len);
        for (int32_t i = 1; i <= kMaxSubroutines; ++i) {
          Subroutine& e = s.subrs[static_cast<std::size_t>(i)];
          if (e.name == name) {
            t.tokenival = i;
            return true;
          }
          if (e.name.empty()) {
            e.name = name;
            // The sign tells the caller whether the name is new: the first mention of the
            // subroutine in slot 3 returns -3, later ones return 3.
            t.tokenival = -i;
            return true;
          }
        }
        con.fatali("Too many subroutines. Limit =", kMaxSubroutines);
      }
      const auto& functions = fdef();
      for (int32_t f = 1; f <= kNumFunctions; ++f) {
        std::string_view name = functions[static_cast<std::size_t>(f)].name;
        // This is a prefix test and the lowest number wins, so a longer name must precede its own
        // prefix in fdef: Bswapsort is 48 and Bswap 50. The "?" placeholders cannot match, as the
        // text starts with a capital here.
        if (std::string_view(buf).substr(0, name.size()) == name) {
          len = name.size();
          t.tokentype = tokFunction;
          t.tokenival = f;
          settext(len);
          return true;
        }
      }
    } else if (c1 == '#' && c2 == '#' && c3 != ' ' && oneOf(c3, kParamAlphabet)) {
      len = 3;
      t.tokentype = tokTextVar;
      t.tokenival = static_cast<int32_t>(kParamAlphabet.find(c3)) + 1;
      settext(len);
      return true;
    }
    if (c1 == ',' || c1 == ';') {
      len = 1;
      t.tokentype = c1 == ',' ? tokComma : tokSemicolon;
      settext(len);
      return true;
    }
    // With expectoperator set, the sign in "a-3" is an operator. Otherwise a sign directly before
    // a digit or point is not taken here, so that it can become part of the number.
    if ((c1 == '+' || c1 == '-') && (t.expectoperator || !oneOf(c2, ".0123456789"))) {
      len = 1;
      t.tokentype = tokOperator;
      t.tokenival = 5;
      settext(len);
      return true;
    }
    if (c1 == '"' || c1 == '\'') {
      // The closing quote must be the same character as the opening one, so the other kind may
      // appear inside the string.
      std::size_t close = buf.find(c1, 1);
      if (close == std::string::npos || close >= kScriptLineLength)
        con.fatal0("Problem with string quotes: missing end quote");
      if (close == 1) con.fatal0("Problem with string quotes: zero-length string");
      std::string contents = buf.substr(1, close - 1);
      t.tokenlongtext = contents.substr(0, std::min(contents.size(), kLongTextLength));
      t.tokentext = nodetextOf(contents);
      t.tokentype = tokString;
      len = close + 1;
      return true;
    }
    // Named variables: the special ones and those declared by "variables".
    for (int32_t i = 1; i <= kNumKeywords; ++i) {
      const std::string& kw = s.variables.keywords[static_cast<std::size_t>(i)];
      if (kw.empty()) continue;
      // The check on the following character keeps a declared name from matching the start of a
      // longer one.
      if (std::string_view(buf).substr(0, kw.size()) == kw && !alnum(buf[kw.size()])) {
        len = kw.size();
        t.tokentype = tokVariable;
        t.tokenival = i;
        settext(len);
        return true;
      }
    }
    if (ArrayMatch a = identarray(env); a.code != 0) {
      len = static_cast<std::size_t>(a.length);
      t.tokentype = tokArray;
      t.tokenival = a.code;
      settext(len);
      return true;
    }
    if (oneOf(c1, "&|*/\\^?")) {
      len = c2 == c1 && oneOf(c1, "*?/") ? 2 : 1;
      t.tokentype = tokOperator;
      settext(len);
      t.tokenival = operatorlevel(t.tokentext);
      return true;
    }
    if (oneOf(c1, "}]):([{")) {
      len = 1;
      t.tokentype = tokBracket;
      // Opening and closing brackets get opposite values: "(" 1 and ")" -1, "[" 2 and "]" -2, "{"
      // 3 and "}" -3, with ":" at 0.
      t.tokenival = static_cast<int32_t>(std::string_view("}]):([{").find(c1)) - 3;
      settext(len);
      return true;
    }
    // Pairs have to be tried before the single characters below, or "==" would be read as two
    // assignments and ">=" as ">" followed by "=".
    if (c2 == '=' && oneOf(c1, ">=<~")) {
      len = 2;
      t.tokentype = tokOperator;
      t.tokenival = 3;
      settext(len);
      return true;
    }
    if (c1 == '<' || c1 == '>') {
      len = 1;
      t.tokentype = tokOperator;
      t.tokenival = 3;
      settext(len);
      return true;
    }
    if (c1 == '=') {
      len = 1;
      t.tokentype = tokAssign;
      settext(len);
      return true;
    }
    if (CommandMatch m = identcommand(env, std::string_view(buf).substr(0, kScriptLineLength));
        m.code != 0) {
      len = static_cast<std::size_t>(m.length);
      t.tokentype = tokCommand;
      t.tokenival = m.code;
      // Packs command and mark into one number: code 7 gives 17 with '>', -17 with '!' and 0 for a
      // command without a mark.
      t.tokenbeflag = (m.code + 10) * m.flag;
      settext(len);
      return true;
    }
    // Both numeric fields keep their cleared value of 0, so only the text tells this token from a
    // zero.
    if (buf.starts_with("NaN")) {
      len = 3;
      t.tokentype = tokInteger;
      t.tokentext = "NaN";
      return true;
    }
    if (oneOf(c1, ".0123456789+-")) {
      std::size_t run = 0;
      while (run < kScriptLineLength && oneOf(buf[run], ".0123456789+-eEdD")) ++run;
      // A sign stays in the number only at its start or right after an exponent letter: "3-2" is
      // cut to "3", while "1e-5" remains whole.
      for (std::size_t p = 1; p < run; ++p) {
        if ((buf[p] == '+' || buf[p] == '-') && !oneOf(buf[p - 1], "eEdD")) {
          run = p;
          break;
        }
      }
      const std::string text = buf.substr(0, std::min(run, kNodeTextLength));
      if (std::optional<double> v = readreal(text)) {
        len = run;
        t.tokentext = text;
        // The spelling decides the type, not the value: "1000" is an integer and "1e3" a real,
        // though both have tokenival 1000.
        t.tokentype = text.find_first_of(".dDeE") != std::string::npos ? tokReal : tokInteger;
        t.tokenrval = *v;
        t.tokenival = roundedival(*v);
        return true;
      }
    }
    if (lowcase(c1) && (digit(c2) || lowcase(c2)) && oneOf(c3, " ,:;+-*/\\^?=~<>)]}%\t")) {
      len = 2;
      t.tokentype = tokVariable;
      const int32_t k = digit(c2) ? c2 - '0' : 10 + (c2 - 'a');
      // Each first letter owns a block of 40 numbers from 241, of which digits use offsets 0 to 9
      // and letters 10 to 35: "a0" is 241, "b3" is 284 and "zz" is 1276.
      t.tokenival = 241 + 40 * (c1 - 'a') + k;
      settext(len);
      return true;
    }
    return false;
  };

  if (!recognise()) {
    if (c1 == ' ' || c1 == '\t') con.ifatal0(" Error in token processing: blank character");
    con.fasolerror0("*/ Cannot understand:  ");
    con.fasolerror0("*| " + std::string(rtrim(t.tokenline)));
    con.fatali("*\\ Code of first character to process:", static_cast<unsigned char>(c1));
  }
  if (len == 0) con.ifatal0("Length of token =0 in " + std::string(rtrim(t.tokenline)));
  // Overwriting with blanks keeps the buffer length and the positions of the remaining text
  // unchanged.
  for (std::size_t i = 0; i < len && i < kScriptLineLength; ++i) buf[i] = ' ';
  if (s.debug)
    con.writeLog(listed("Gettoken (txt,type,ival,be-f):" + t.tokentext,
                        {t.tokentype, t.tokenival, t.tokenbeflag}));
  // Both requests hold for a single token, so the caller has to set them again before each call
  // that needs them. subrnam is not reset here.
  t.anystringok = 0;
  t.expectoperator = 0;
  getnext(env);
}

}  // namespace tulm::script
