/*
 * Runs one read statement on records fetched as they are needed and puts the converted values into
 * the targets. read opens a record if none is open, passes control to readList for "*" or else to
 * readFormatted, and lets finish decide whether the record stays open. readFormatted asks a
 * FormatWalker for one data edit per target, and the walker calls Control for moves, tabs and new
 * records. All of them work on the same record_ and pos_, and pos_ may lie beyond the end of the
 * record.
 */
#include "format/reader.h"

#include <algorithm>
#include <optional>

#include "format/field_input.h"
#include "format/walker.h"

namespace tulm::format {

namespace {

using Code = EditCode;
using K = FormatItem::Kind;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '/';
}

void storeReal(FormatItem& t, double v) {
  t.d = t.kind == K::Real4 ? static_cast<double>(static_cast<float>(v)) : v;
}

ReadResult error(std::string why) {
  return {ReadOutcome::Error, std::move(why)};
}

}  // namespace

// The control edit descriptors of a formatted read. Positions count from the left tab limit:
// where the read began in its first record, the start of every later record.
class FormattedReader::Control final : public RecordControl {
 public:
  Control(FormattedReader& reader, RecordSource& source, bool advance)
      : reader_(reader), source_(source), advance_(advance), left_(reader.pos_) {}

  ReadResult status;  // why the read ended early

  bool literal(std::string_view) override {
    return end(ReadOutcome::Error, "Constant string in input format");
  }
  bool moveRight(int32_t n) override { return moveTo(reader_.pos_ + static_cast<std::size_t>(n)); }
  bool moveLeft(int32_t n) override {
    std::size_t back = static_cast<std::size_t>(n);
    std::size_t& pos = reader_.pos_;
    // The distance is compared before subtracting, so the unsigned position cannot wrap. With the
    // limit at 4 and the position at 10, TL3 goes to 7 and TL8 stops at 4.
    pos = pos - left_ > back ? pos - back : left_;
    return true;
  }
  // Columns start at 1 and the parser refuses T0, so the result is not left of the limit: with
  // left_ at 10, T3 gives 12.
  bool tab(int32_t column) override { return moveTo(left_ + static_cast<std::size_t>(column) - 1); }
  bool nextRecord() override {
    if (!reader_.fetch(source_)) return end(ReadOutcome::EndOfFile);
    // Has to follow pos_, which fetch has set to 0; an old limit beyond it would make the
    // difference in moveLeft wrap.
    left_ = 0;
    return true;
  }
  void fail(std::string why) override { end(ReadOutcome::Error, std::move(why)); }

 private:
  FormattedReader& reader_;
  RecordSource& source_;
  bool advance_;
  std::size_t left_;

  bool end(ReadOutcome outcome, std::string why = {}) {
    status = {outcome, std::move(why)};
    return false;
  }
  // A move of the position; past the end of the record it ends a non-advancing read.
  bool moveTo(std::size_t pos) {
    reader_.pos_ = pos;
    if (advance_ || pos <= reader_.record_.size()) return true;
    return end(ReadOutcome::EndOfRecord);
  }
};

bool FormattedReader::fetch(RecordSource& source) {
  record_.clear();
  pos_ = 0;
  haveRecord_ = source.nextRecord(record_);
  if (!haveRecord_) record_.clear();
  return haveRecord_;
}

ReadResult FormattedReader::finish(ReadResult result, bool advance) {
  if (!result.ok() || advance) {
    haveRecord_ = false;
    record_.clear();
    pos_ = 0;
  }
  return result;
}

ReadResult FormattedReader::read(RecordSource& source, const Format& format,
                                 std::span<FormatItem> targets, bool advance) {
  if (!haveRecord_ && !fetch(source)) return {ReadOutcome::EndOfFile, {}};
  // The advance flag of the caller is not used here: a list-directed read does not leave a record
  // open.
  if (format.listDirected()) return finish(readList(source, targets), true);
  return finish(readFormatted(source, format, targets, advance), advance);
}

ReadResult FormattedReader::readFormatted(RecordSource& source, const Format& format,
                                          std::span<FormatItem> targets, bool advance) {
  Control control(*this, source, advance);
  FormatWalker walk(format, targets.size());
  for (std::size_t next = 0;; ++next) {
    std::optional<DataEdit> edit = walk.next(control);
    if (!edit) return control.status;
    FormatItem& t = targets[next];
    auto mismatch = [&](const char* want) { return error(itemMismatch(want, next + 1, t.kind)); };
    // What the descriptor reads for this target: 'I', 'R' (a real), 'A' or 'L'.
    char as = 0;
    switch (edit->code) {
      case Code::I:
        if (t.kind != K::Integer) return mismatch("INTEGER");
        as = 'I';
        break;
      case Code::F:
      case Code::E:
      case Code::EN:
      case Code::ES:
      case Code::D:
        if (!t.isReal()) return mismatch("REAL");
        as = 'R';
        break;
      case Code::A:
        if (t.kind != K::Text) return mismatch("CHARACTER");
        as = 'A';
        break;
      case Code::L:
        if (t.kind != K::Logical) return mismatch("LOGICAL");
        as = 'L';
        break;
      case Code::G:
        as = t.kind == K::Integer   ? 'I'
             : t.kind == K::Text    ? 'A'
             : t.kind == K::Logical ? 'L'
                                    : 'R';
        break;
      default:
        return error("Unexpected format token");
    }
    // A missing width and a zero one are treated alike: A takes the length of the target, L one
    // character, and a numeric edit such as I0 is an error.
    int32_t given = edit->w.value_or(0);
    std::size_t w;
    if (as == 'A' && given <= 0) {
      w = t.s.size();
    } else if (as == 'L' && given <= 0) {
      w = 1;
    } else if (given <= 0) {
      return error("Positive width required in format");
    } else {
      w = static_cast<std::size_t>(given);
    }
    // The field: up to w characters, fewer at the end of the record; a comma ends a numeric one.
    std::size_t avail = pos_ < record_.size() ? record_.size() - pos_ : 0;
    std::string_view field(record_.data() + std::min(pos_, record_.size()), std::min(w, avail));
    bool shortField = field.size() < w;
    std::size_t advanceBy = w;
    if (as != 'A') {
      std::size_t comma = field.find(',');
      // With I8 on "12,345" the field is cut to "12" and pos_ moves by 3, to the digit after the
      // comma. The field counts as complete although fewer than 8 characters were there.
      if (comma != std::string_view::npos) {
        field = field.substr(0, comma);
        advanceBy = comma + 1;
        shortField = false;
      }
    }
    // Moves by the full width even when the record is shorter: with (I5,I5) on "12" the second
    // field starts at 5 and is empty.
    pos_ += advanceBy;
    std::string why;
    switch (as) {
      case 'I': {
        int64_t v = 0;
        // v is a local, so a bad field leaves the target as it was.
        if (!scanInteger(field, edit->blanks, false, v, why)) return error(why);
        t.i = v;
        break;
      }
      case 'R': {
        double v = 0;
        if (!scanReal(field, edit->d.value_or(0), edit->scale, edit->blanks, t.kind == K::Real4,
                      false, v, why))
          return error(why);
        storeReal(t, v);
        break;
      }
      case 'L': {
        bool v = false;
        if (!scanLogical(field, v, why)) return error(why);
        t.i = v ? 1 : 0;
        break;
      }
      default:
        storeText(field, t.s);
        break;
    }
    if (shortField && !advance) return {ReadOutcome::EndOfRecord, {}};
  }
}

ReadResult FormattedReader::readList(RecordSource& source, std::span<FormatItem> targets) {
  bool afterValue = false;  // a value was read whose separator is still ahead
  // While repeatLeft is above zero, targets are served from these variables and the record is not
  // looked at. For "3*7" the first target is stored at once and a repeatLeft of 2 covers the next
  // two.
  int64_t repeatLeft = 0;
  bool repeatNull = false;
  bool repeatQuoted = false;
  std::string repeatValue;

  auto store = [&](FormatItem& t, const std::string& value, bool quoted,
                   std::size_t number) -> ReadResult {
    std::string why;
    std::string item = " in item " + std::to_string(number) + " of list input";
    switch (t.kind) {
      case K::Text:
        if (value.size() >= t.s.size()) {
          t.s.assign(value, 0, t.s.size());
        } else {
          std::size_t len = t.s.size();
          t.s = value;
          t.s.resize(len, ' ');
        }
        return {};
      case K::Integer: {
        int64_t v = 0;
        // Quoted values fit text targets only, so '12' is an error for a number. The scanner's
        // reason is replaced by one that names the item.
        if (quoted || !scanInteger(value, BlankMode::Null, true, v, why))
          return error("Bad integer" + item);
        t.i = v;
        return {};
      }
      case K::Logical: {
        bool v = false;
        if (quoted || !scanLogical(value, v, why)) return error("Bad logical value" + item);
        t.i = v ? 1 : 0;
        return {};
      }
      default: {
        double v = 0;
        if (quoted || !scanReal(value, 0, 0, BlankMode::Null, t.kind == K::Real4, true, v, why))
          return error("Bad real number" + item);
        storeReal(t, v);
        return {};
      }
    }
  };

  for (std::size_t k = 0; k < targets.size(); ++k) {
    if (repeatLeft > 0) {
      --repeatLeft;
      if (!repeatNull) {
        ReadResult r = store(targets[k], repeatValue, repeatQuoted, k + 1);
        if (!r.ok()) return r;
      }
      continue;
    }
    // The next value: skip blanks and record ends; a comma ends the previous value or, when no
    // value is before it, stands for a null value.
    bool isNull = false;
    for (;;) {
      while (pos_ < record_.size() && isBlank(record_[pos_])) ++pos_;
      if (pos_ >= record_.size()) {
        if (!fetch(source)) return {ReadOutcome::EndOfFile, {}};
        continue;
      }
      char c = record_[pos_];
      if (c == ',' || c == ';') {
        // In "1,,3" the second target takes the first comma as the end of the 1, then finds the
        // second comma and becomes null; that comma stays unread until the third target takes it
        // as a separator.
        if (afterValue) {
          ++pos_;
          afterValue = false;
          continue;
        }
        isNull = true;
      }
      break;
    }
    // Set for a null value too, or its unread comma would make the next target null as well.
    afterValue = true;
    if (isNull) continue;
    if (record_[pos_] == '/') return {};
    // A repeat count r*: r copies of the value after it, or r null values.
    int64_t repeat = 1;
    {
      // Looks ahead without moving pos_, so digits that no "*" follows are read again as the value
      // itself.
      std::size_t j = pos_;
      while (j < record_.size() && isDigit(record_[j])) ++j;
      if (j > pos_ && j < record_.size() && record_[j] == '*') {
        int64_t r = 0;
        // Capped at every step, so a long row of digits cannot overflow r.
        for (std::size_t q = pos_; q < j; ++q)
          r = std::min<int64_t>(r * 10 + (record_[q] - '0'), 1'000'000'000);
        if (r == 0)
          return error("Zero repeat count in item " + std::to_string(k + 1) + " of list input");
        repeat = r;
        pos_ = j + 1;
        // For "2*,5" this target is the first null, a repeatLeft of 1 makes the second, and the
        // third gets 5.
        if (pos_ >= record_.size() || isSeparator(record_[pos_])) {
          repeatLeft = repeat - 1;
          repeatNull = true;
          continue;
        }
      }
    }
    std::string value;
    bool quoted = false;
    char q = record_[pos_];
    if (q == '\'' || q == '"') {
      quoted = true;
      ++pos_;
      for (;;) {
        // A record end adds nothing to the text: ab and cd on two lines join to abcd.
        if (pos_ >= record_.size()) {
          if (!fetch(source)) break;  // the end of the file ends the text too
          continue;
        }
        char c = record_[pos_++];
        if (c == q) {
          if (pos_ < record_.size() && record_[pos_] == q) {
            value += q;
            ++pos_;
            continue;
          }
          break;
        }
        value += c;
      }
    } else {
      std::size_t start = pos_;
      while (pos_ < record_.size() && !isSeparator(record_[pos_])) ++pos_;
      value.assign(record_, start, pos_ - start);
    }
    if (repeat > 1) {
      // One copy is stored right below. The text is kept, not the converted value, so 2*5 can fill
      // an integer and then a real.
      repeatLeft = repeat - 1;
      repeatNull = false;
      repeatQuoted = quoted;
      repeatValue = value;
    }
    ReadResult r = store(targets[k], value, quoted, k + 1);
    if (!r.ok()) return r;
  }
  // Copies left over are lost with the locals, and read drops the rest of the record through
  // finish.
  return {};
}

bool LineSource::nextRecord(std::string& record) {
  // At the end record stays untouched, and further calls keep returning false.
  if (next_ >= lines_.size()) return false;
  record = lines_[next_++];
  return true;
}

}  // namespace tulm::format
