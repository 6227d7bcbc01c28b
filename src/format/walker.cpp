#include "format/walker.h"

namespace tulm::format {

namespace {

using Code = EditCode;

// Descriptors one statement may visit: a base and a share per item, enough for any format that
// makes progress, and a bound for groups that repeat without transferring anything.
constexpr int64_t kMaxStepsBase = 5'000'000;
constexpr int64_t kMaxStepsPerItem = 16;

// The colon that a reversion hands out first, so that a statement without more items ends there.
const Descriptor kReversionColon = [] {
  Descriptor colon;
  colon.code = Code::Colon;
  return colon;
}();

}  // namespace

FormatWalker::FormatWalker(const Format& format, std::size_t items)
    : root_(format.descriptors()),
      items_(items),
      stepLimit_(kMaxStepsBase + kMaxStepsPerItem * static_cast<int64_t>(items)) {
  stack_.push_back({&root_, 0, 1});
}

std::optional<DataEdit> FormatWalker::next(RecordControl& record) {
  for (;;) {
    bool more = handedOut_ < items_;
    if (reverted_ && more) {
      reverted_ = false;
      if (!record.nextRecord()) return std::nullopt;
    }
    if (++steps_ > stepLimit_) {
      record.fail("Format runs too long");
      return std::nullopt;
    }
    const Descriptor* f = nextDescriptor();
    if (!f) {
      if (more) record.fail("Insufficient data descriptors in format after reversion");
      return std::nullopt;
    }
    bool ok = true;
    switch (f->code) {
      case Code::Literal:
        ok = record.literal(f->literal);
        break;
      case Code::X:
      case Code::TR:
        ok = record.moveRight(f->count);
        break;
      case Code::TL:
        ok = record.moveLeft(f->count);
        break;
      case Code::T:
        ok = record.tab(f->count);
        break;
      case Code::Slash:
        ok = record.nextRecord();
        break;
      case Code::Colon:
        ok = more;
        break;
      case Code::Scale:
        scale_ = f->count;
        break;
      case Code::S:
        sign_ = SignMode::Processor;
        break;
      case Code::SP:
        sign_ = SignMode::Plus;
        break;
      case Code::SS:
        sign_ = SignMode::Suppress;
        break;
      case Code::BN:
        blanks_ = BlankMode::Null;
        break;
      case Code::BZ:
        blanks_ = BlankMode::Zero;
        break;
      case Code::Group:
        break;
      default: {  // a data edit descriptor
        if (!more) return std::nullopt;
        ++handedOut_;
        return DataEdit{f->code, f->w, f->d, f->e, scale_, sign_, blanks_};
      }
    }
    if (!ok) return std::nullopt;
  }
}

// The next descriptor in format order; after a reversion first a colon. Nothing when the format
// ended without a data edit descriptor since the start or the last reversion.
inline const Descriptor* FormatWalker::nextDescriptor() {
  const Descriptor* f;
  if (saved_) {
    f = saved_;
    saved_ = nullptr;
  } else {
    f = step();
    if (!f) {
      if (!reversionOk_) return nullptr;
      reversionOk_ = false;
      revert();
      reverted_ = true;
      f = step();
      if (!f) return nullptr;
      saved_ = f;
      return &kReversionColon;
    }
  }
  if (isDataEdit(f->code)) reversionOk_ = true;
  return f;
}

// One descriptor further through the groups and repeat counts; nothing at the end of the format.
inline const Descriptor* FormatWalker::step() {
  if (repeatLeft_ > 0) {
    --repeatLeft_;
    return repeated_;
  }
  while (!stack_.empty()) {
    Frame& fr = stack_.back();
    if (fr.index < fr.group->children.size()) {
      const Descriptor& n = fr.group->children[fr.index++];
      if (n.code == Code::Group) {
        stack_.push_back({&n, 0, n.repeat});
        continue;
      }
      if (n.repeat > 1) {
        repeated_ = &n;
        repeatLeft_ = n.repeat - 1;
      }
      return &n;
    }
    if (fr.left < 0 || --fr.left > 0) {
      fr.index = 0;
      continue;
    }
    stack_.pop_back();
  }
  return nullptr;
}

void FormatWalker::revert() {
  stack_.clear();
  repeatLeft_ = 0;
  if (!root_.revertAt) {
    stack_.push_back({&root_, 0, 1});
  } else {
    std::size_t k = *root_.revertAt;
    stack_.push_back({&root_, k + 1, 1});
    const Descriptor& g = root_.children[k];
    stack_.push_back({&g, 0, g.repeat});
  }
}

}  // namespace tulm::format
