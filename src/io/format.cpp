// Provisional format engine: enough of the edit descriptors for the program's own message formats.
#include "io/format.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace tulm::io {

struct FormatNode {
  struct Desc {
    char code;        // 'A', 'I', 'F', 'X', '/', '\''
    int repeat = 1;
    int width = -1;
    int digits = -1;
    std::string literal;
  };
  std::vector<Desc> list;
};

std::optional<Format> Format::parse(std::string_view text, std::string* error) {
  Format f;
  f.text_ = std::string(text);
  auto node = std::make_shared<FormatNode>();
  std::size_t p = 0;
  auto skip = [&] { while (p < text.size() && text[p] == ' ') ++p; };
  skip();
  if (p < text.size() && text[p] == '*') {
    f.listDirected_ = true;
    f.root = node;
    return f;
  }
  if (p >= text.size() || text[p] != '(') {
    if (error) *error = "format must begin with '('";
    return std::nullopt;
  }
  ++p;
  auto number = [&]() {
    // Starting at -1 keeps "no digits" apart from a written 0; "12" goes -1, 1, 12.
    int v = -1;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
      v = (v < 0 ? 0 : v * 10) + (text[p] - '0');
      ++p;
    }
    return v;
  };
  while (true) {
    skip();
    if (p >= text.size()) {
      if (error) *error = "missing ')'";
      return std::nullopt;
    }
    char c = text[p];
    if (c == ')') break;
    // Commas are merely skipped, so "(A I8)" gives the same list as "(A,I8)".
    if (c == ',') { ++p; continue; }
    FormatNode::Desc d;
    int rep = number();
    skip();
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[p])));
    if (c == '\'') {
      ++p;
      while (p < text.size() && text[p] != '\'') d.literal += text[p++];
      ++p;
      d.code = '\'';
    } else if (c == '/') {
      ++p;
      d.code = '/';
    } else if (c == 'A' || c == 'I' || c == 'F' || c == 'X') {
      ++p;
      d.code = c;
      d.width = number();
      if (p < text.size() && text[p] == '.') {
        ++p;
        d.digits = number();
      }
    } else {
      if (error) *error = "unsupported descriptor";
      return std::nullopt;
    }
    // The count before X becomes its width while repeat stays 1: "3X" is one descriptor of three
    // blanks, not three of three.
    if (c == 'X') d.width = rep < 0 ? 1 : rep;
    else if (rep > 0) d.repeat = rep;
    node->list.push_back(d);
  }
  f.root = node;
  return f;
}

WriteResult writeFormatted(const Format& format, std::span<const FormatItem> items, bool,
                           std::string_view continued) {
  WriteResult r;
  std::string rec(continued);
  std::size_t next = 0;
  for (const auto& d : format.root->list) {
    for (int k = 0; k < d.repeat; ++k) {
      switch (d.code) {
        case '\'': rec += d.literal; break;
        case '/': r.records.push_back(rec); rec.clear(); break;
        case 'X': rec.append(static_cast<std::size_t>(d.width), ' '); break;
        default: {
          // Running out of items ends the write at the first descriptor that needs one; literals
          // before it are already in the record. "(A,' x ',I3)" with the single text "a" gives "a
          // x ".
          if (next >= items.size()) goto done;
          const FormatItem& it = items[next++];
          if (d.code == 'A') {
            std::string s = it.s;
            if (d.width >= 0) {
              std::size_t w = static_cast<std::size_t>(d.width);
              // Long text keeps its first w characters and short text is right-aligned: in A5,
              // "ab" gets three blanks in front.
              s = s.size() >= w ? s.substr(0, w) : std::string(w - s.size(), ' ') + s;
            }
            rec += s;
          } else {
            char buf[128];
            if (d.code == 'I')
              std::snprintf(buf, sizeof buf, "%*.*lld", d.width, d.digits < 0 ? 1 : d.digits,
                            static_cast<long long>(it.i));
            else
              std::snprintf(buf, sizeof buf, "%*.*f", d.width, d.digits, it.d);
            std::string s(buf);
            // A number too wide for its field is replaced by stars, never cut: 123456 in I5
            // becomes "*****".
            if (static_cast<int>(s.size()) > d.width) s.assign(static_cast<std::size_t>(d.width), '*');
            rec += s;
          }
        }
      }
    }
  }
done:
  // The last record is added even when empty, so there is at least one record, and a trailing '/'
  // yields an extra empty one.
  r.records.push_back(rec);
  return r;
}

std::vector<std::string> formatRecords(std::string_view format,
                                       std::initializer_list<FormatItem> items) {
  auto f = Format::parse(format);
  // A format that fails to parse comes back as a visible record instead of an error.
  if (!f) return {"?format " + std::string(format)};
  return writeFormatted(*f, std::span<const FormatItem>(items.begin(), items.size())).records;
}

}  // namespace tulm::io
