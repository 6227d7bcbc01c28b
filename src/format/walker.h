// The format walk: goes through the descriptors of a format in order, with repeat counts and
// format reversion, carries out the control edit descriptors on the record being transferred, and
// hands out the data edit for each item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/descriptor.h"
#include "format/parser.h"

namespace tulm::format {

// The edit for one item: the data edit descriptor with its width, digits and exponent digits as
// far as the format gives them, and the modes in force when the walk reached it.
struct DataEdit {
  EditCode code = EditCode::I;  // I, F, E, EN, ES, D, G, A or L
  std::optional<int32_t> w;     // field width
  std::optional<int32_t> d;     // digits after the decimal point; for I the minimum digits
  std::optional<int32_t> e;     // exponent digits
  int32_t scale = 0;            // the scale factor k of the last kP
  SignMode sign = SignMode::Processor;
  BlankMode blanks = BlankMode::Null;
};

// What the position, record and text descriptors act on: the record of a write or of a read.
// Each action returns false when the statement must end there, after the record has taken note
// of why (a failure, the end of the file, the end of a record).
class RecordControl {
 public:
  virtual bool literal(std::string_view text) = 0;  // a literal text ('...', "...", nH...)
  virtual bool moveRight(int32_t n) = 0;            // nX, TRn
  virtual bool moveLeft(int32_t n) = 0;             // TLn
  virtual bool tab(int32_t column) = 0;             // Tn
  virtual bool nextRecord() = 0;                    // a slash, and a reversion with items left
  virtual void fail(std::string why) = 0;           // the walk itself cannot go on

 protected:
  ~RecordControl() = default;
};

// The walk of one transfer statement with a given number of items. When the format ends after a
// data edit descriptor was met, the walk reverts to the last top-level group (or the start) and,
// when items are left, begins a new record. A walk that makes no progress is stopped after a
// number of steps proportional to the items, with "Format runs too long".
class FormatWalker {
 public:
  FormatWalker(const Format& format, std::size_t items);

  // The edit for the next item, after the control edit descriptors before it were carried out on
  // `record`. Nothing when the statement ends here: either every item had its edit and the walk
  // reached a colon, a data edit descriptor or the end of the format, or an action of `record` or
  // the walk failed (`record` was told why).
  std::optional<DataEdit> next(RecordControl& record);

 private:
  struct Frame {
    const Descriptor* group;
    std::size_t index;
    int32_t left;  // repetitions left including the current one; -1: unlimited
  };
  const Descriptor& root_;
  std::size_t items_;
  std::size_t handedOut_ = 0;
  int64_t steps_ = 0;
  int64_t stepLimit_;
  std::vector<Frame> stack_;
  const Descriptor* repeated_ = nullptr;  // a data descriptor with repetitions left
  int32_t repeatLeft_ = 0;
  const Descriptor* saved_ = nullptr;  // the descriptor after a reversion, held back for a colon
  bool reversionOk_ = false;           // a data edit descriptor was met since the last reversion
  bool reverted_ = false;              // a reversion is waiting for its new record
  // The modes in force.
  int32_t scale_ = 0;
  SignMode sign_ = SignMode::Processor;
  BlankMode blanks_ = BlankMode::Null;

  const Descriptor* nextDescriptor();
  const Descriptor* step();
  void revert();
};

}  // namespace tulm::format
