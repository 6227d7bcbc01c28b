/*
 * Edits the items of one write statement into text records. writeFormatted alternates between the
 * format walk, which carries out control descriptors on the RecordWriter through WriteControl and
 * hands back a data edit, and editItem, which applies that edit to the item at the same position.
 * A failure is noted in the writer and ends the loop; finish runs in either case before the result
 * is moved out. A list-directed format needs no walk and goes to writeList. writeInternal and
 * formatRecords call writeFormatted and reduce its result to one padded text or a plain list of
 * records.
 */
#include "format/writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "format/field_output.h"
#include "format/real_output.h"
#include "format/walker.h"

namespace tulm::format {

namespace {

using Code = EditCode;
using K = FormatItem::Kind;

// The control edit descriptors of a write, carried out on its records.
class WriteControl final : public RecordControl {
 public:
  WriteControl(RecordWriter& out, bool advance) : out_(out), advance_(advance) {}

  bool literal(std::string_view text) override {
    out_.discharge();
    out_.put(text);
    return stepDone();
  }
  bool moveRight(int32_t n) override {
    out_.moveRight(n, advance_);
    return stepDone();
  }
  bool moveLeft(int32_t n) override {
    out_.moveLeft(n);
    return stepDone();
  }
  bool tab(int32_t column) override {
    out_.moveTo(column);
    return stepDone();
  }
  bool nextRecord() override {
    out_.nextRecord();
    return stepDone();
  }
  void fail(std::string why) override { out_.fail(std::move(why)); }

 private:
  RecordWriter& out_;
  bool advance_;

  // The failed state is tested after endOfStep, so a failure noted by the action or by the end of
  // the step stops the walk.
  bool stepDone() {
    out_.endOfStep();
    return !out_.failed();
  }
};

// Edits one item with its data edit; false (with the writer failed) when they do not match.
bool editItem(RecordWriter& out, const DataEdit& edit, const FormatItem& item, std::size_t number) {
  auto mismatch = [&](const char* want) {
    out.fail(itemMismatch(want, number, item.kind));
    return false;
  };
  auto real = [&]() -> bool {
    RealField r = editReal(edit, item.d, item.kind == K::Real4);
    if (!r.ok) {
      out.fail(r.error);
      return false;
    }
    out.put(r.text);
    return true;
  };
  // The larger of width and digits is tested before the field text is built: F0.500 is judged by
  // 500, and an absent width or digit count is taken as 0.
  if (out.tooLong(std::max(edit.w.value_or(0), edit.d.value_or(0)))) return false;
  // F0.d prints every digit a positive scale factor moves before the point (a zero, an infinity
  // or a NaN has none).
  if (edit.code == Code::F && edit.w.value_or(0) == 0 && edit.scale > 0 && item.d != 0.0 &&
      std::isfinite(item.d) && out.tooLong(edit.scale))
    return false;
  switch (edit.code) {
    case Code::I:
      if (item.kind != K::Integer) return mismatch("INTEGER");
      out.put(integerField(edit.w.value_or(0), edit.d, item.i, edit.sign));
      return true;
    case Code::F:
    case Code::E:
    case Code::EN:
    case Code::ES:
    case Code::D:
      if (!item.isReal()) return mismatch("REAL");
      return real();
    case Code::G:
      switch (item.kind) {
        case K::Integer:
          // Unlike I, G passes on no minimum digits, so the d of Gw.d has no effect on an integer.
          out.put(integerField(edit.w.value_or(0), std::nullopt, item.i, edit.sign));
          return true;
        case K::Logical:
          out.put(logicalField(edit.w, item.i != 0));
          return true;
        case K::Text:
          // A width of 0 (G0) turns into no width at all, which makes the same call as a plain A.
          out.put(textField(edit.w == 0 ? std::nullopt : edit.w, item.s));
          return true;
        default:
          return real();
      }
    case Code::A:
      if (item.kind != K::Text) return mismatch("CHARACTER");
      out.put(textField(edit.w, item.s));
      return true;
    case Code::L:
      if (item.kind != K::Logical) return mismatch("LOGICAL");
      out.put(logicalField(edit.w, item.i != 0));
      return true;
    default:
      return true;
  }
}

// List-directed output: each item after a blank (texts that follow texts without one), integers
// in 11 (or 20) places, reals as listDirectedReal writes them, logical values as T or F.
WriteResult writeList(std::span<const FormatItem> items, bool advance, std::string_view continued,
                      std::size_t recordLength) {
  RecordWriter out(continued, recordLength);
  bool first = true;
  bool prevText = false;
  for (const FormatItem& item : items) {
    // Items 'a', 'b' and 3 give a blank, then ab with nothing between them, then a blank and the
    // integer in its 11 places.
    if (first || !(item.kind == K::Text && prevText)) out.put(" ");
    first = false;
    switch (item.kind) {
      case K::Integer: {
        // The widths fit the extremes with their sign: -2147483648 has 11 characters and
        // -9223372036854775808 has 20.
        bool small = item.i >= std::numeric_limits<int32_t>::min() &&
                     item.i <= std::numeric_limits<int32_t>::max();
        out.put(integerField(small ? 11 : 20, std::nullopt, item.i, SignMode::Processor));
        break;
      }
      case K::Logical:
        out.put(item.i != 0 ? "T" : "F");
        break;
      case K::Text:
        out.put(item.s);
        break;
      case K::Real4:
        out.put(listDirectedReal(item.d, true));
        break;
      case K::Real8:
        out.put(listDirectedReal(item.d, false));
        break;
    }
    out.endOfStep();
    prevText = item.kind == K::Text;
    if (out.failed()) break;
  }
  out.finish(advance);
  return std::move(out.result);
}

}  // namespace

WriteResult writeFormatted(const Format& format, std::span<const FormatItem> items, bool advance,
                           std::string_view continued, std::size_t recordLength) {
  if (format.listDirected()) return writeList(items, advance, continued, recordLength);
  RecordWriter out(continued, recordLength);
  WriteControl control(out, advance);
  FormatWalker walk(format, items.size());
  // The walk hands out one edit per item, so next stays a valid index; the number given to
  // editItem is one-based for its message.
  for (std::size_t next = 0; std::optional<DataEdit> edit = walk.next(control); ++next) {
    out.discharge();
    bool edited = editItem(out, *edit, items[next], next + 1);
    out.endOfStep();
    if (!edited || out.failed()) break;
  }
  out.finish(advance);
  return std::move(out.result);
}

std::optional<std::string> writeInternal(const Format& format, std::span<const FormatItem> items,
                                         std::size_t length) {
  // writeFormatted takes a record length of 0 as no limit, so an empty variable has to be refused
  // here.
  if (length == 0) return std::nullopt;
  WriteResult r = writeFormatted(format, items, true, {}, length);
  if (!r.ok || r.records.size() != 1) return std::nullopt;
  std::string s = std::move(r.records.front());
  // The record cannot be longer than length, which was its limit, so resize only adds blanks.
  s.resize(length, ' ');
  return s;
}

std::vector<std::string> formatRecords(std::string_view format,
                                       std::initializer_list<FormatItem> items) {
  std::string why;
  auto f = Format::parse(format, &why);
  // A failure comes back as one text starting with a question mark, in place of the records.
  if (!f) return {"?format " + std::string(format) + ": " + why};
  WriteResult r = writeFormatted(*f, std::span<const FormatItem>(items.begin(), items.size()));
  if (!r.ok) return {"?write " + std::string(format) + ": " + r.error};
  return std::move(r.records);
}

}  // namespace tulm::format
