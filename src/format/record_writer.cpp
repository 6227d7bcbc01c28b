#include "format/record_writer.h"

#include <algorithm>
#include <utility>

namespace tulm::format {

namespace {

// Limits that keep a hostile format from exhausting memory.
constexpr std::size_t kMaxOutput = std::size_t{32} << 20;  // characters written by one statement
constexpr std::size_t kRecordCost = 8;                     // what a record counts beyond its text

}  // namespace

void RecordWriter::fail(std::string why) {
  if (result.ok) {
    result.ok = false;
    result.error = std::move(why);
  }
}

void RecordWriter::put(std::string_view s) {
  std::size_t at = 0;
  if (!block(static_cast<int64_t>(s.size()), at)) return;
  std::copy(s.begin(), s.end(), rec_.begin() + static_cast<std::ptrdiff_t>(at));
}

void RecordWriter::dischargeMoves() {
  if (skips_ > 0) {
    writeX(skips_, pending_);
    maxPos_ = std::max(maxPos_, cur_);
    skips_ = 0;
  }
  if (skips_ < 0) cur_ += skips_;
  skips_ = pending_ = 0;
}

void RecordWriter::moveRight(int64_t n, bool advance) {
  skips_ += n;
  int64_t pos = cur_ + skips_ - 1;
  pending_ = pos - maxPos_ + 1;
  if (!advance) {
    writeX(skips_, pending_);
    skips_ = pending_ = 0;
  }
}

void RecordWriter::moveLeft(int64_t n) {
  if (cur_ == 0) {
    pending_ -= n;
    skips_ -= n;
    skips_ = std::max<int64_t>(skips_, 0);
  }
  tab(cur_ - n);
}

void RecordWriter::moveTo(int64_t n) {
  tab(n - pending_ - 1);
}

void RecordWriter::nextRecord() {
  if (failed()) return;
  output_ += rec_.size() + kRecordCost;
  if (output_ > kMaxOutput) {
    fail("Output too long");
    return;
  }
  result.records.push_back(std::move(rec_));
  rec_.clear();
  base_ = cur_ = skips_ = pending_ = maxPos_ = 0;
}

void RecordWriter::finish(bool advance) {
  if (failed()) return;
  if (advance) {
    nextRecord();
  } else {
    if (skips_ > 0) writeX(skips_, pending_);
    result.pending = std::move(rec_);
  }
}

bool RecordWriter::tooLong(int64_t extra) {
  if (output_ + rec_.size() + static_cast<std::size_t>(std::max<int64_t>(extra, 0)) > kMaxOutput) {
    fail("Output too long");
    return true;
  }
  return false;
}

// As gfortran does it, a Tn or TLn adds its move to the moves still pending before it. When
// those add up to a place before the start of this statement's part of the record (the left tab
// limit), the next field goes to that start: gfortran writes such a field at a place of its own
// choosing or into the bytes before the record.
void RecordWriter::tab(int64_t pos) {
  pos = std::max<int64_t>(pos, 0);
  skips_ = std::max(skips_ + pos - cur_, -cur_);
  pending_ = pending_ + pos - maxPos_;
  pending_ = std::max<int64_t>(pending_, 0);
}

// Makes room for len characters at the current position and moves past them; `at` is where
// they go in the record.
bool RecordWriter::block(int64_t len, std::size_t& at) {
  if (failed()) return false;
  int64_t start = base_ + cur_;
  int64_t end = start + len;
  if (recl_ > 0 && end > static_cast<int64_t>(recl_)) {
    fail("End of record");
    return false;
  }
  if (tooLong(end - static_cast<int64_t>(rec_.size()))) return false;
  if (static_cast<int64_t>(rec_.size()) < end) rec_.resize(static_cast<std::size_t>(end), ' ');
  cur_ += len;
  at = static_cast<std::size_t>(start);
  return true;
}

// The X move of len positions, of which the last nspaces are blanks written over the record.
void RecordWriter::writeX(int64_t len, int64_t nspaces) {
  std::size_t at = 0;
  if (!block(len, at)) return;
  if (nspaces > 0 && len - nspaces >= 0)
    std::fill_n(
        rec_.begin() + static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(len - nspaces)),
        nspaces, ' ');
}

}  // namespace tulm::format
