// The records of one write statement as they are built: the current record, its position, and
// the pending moves of X, T, TL and TR, kept as gfortran keeps them (moves to the right that
// nothing is written after do not lengthen a record).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tulm::format {

// Result of one write statement: the records it completed, in order, without line ends.
// With non-advancing transfer the last, unfinished record is returned in `pending` instead and
// is continued by the next write to the same destination (pass it back in as `continued`).
// On failure `records` and `pending` hold what was produced before the failure; a failing write
// is meant to be reported, not its partial output used.
struct WriteResult {
  bool ok = true;
  std::string error;  // why the write failed (an item that does not match its descriptor, ...)
  std::vector<std::string> records;
  std::string pending;
};

// Builds the records of one statement. `continued` is the unfinished record of an earlier
// non-advancing write, which this statement goes on with; Tn positions count from its end.
// recordLength > 0 limits the length of every record ("End of record" beyond it). Once failed,
// the writer ignores everything until the result is taken.
class RecordWriter {
 public:
  RecordWriter(std::string_view continued, std::size_t recordLength)
      : rec_(continued), base_(static_cast<int64_t>(continued.size())), recl_(recordLength) {}

  WriteResult result;

  bool failed() const { return !result.ok; }
  void fail(std::string why);

  // Puts text at the current position.
  void put(std::string_view s);
  // Carries out the pending moves to the right before something is written.
  void discharge() {
    if (skips_ != 0) dischargeMoves();
  }

  // nX and TRn; a non-advancing write makes the move at once, as it may end the statement.
  void moveRight(int64_t n, bool advance);
  void moveLeft(int64_t n);  // TLn
  void moveTo(int64_t n);    // Tn
  void nextRecord();         // a slash or a reversion
  // After each descriptor: notes how far the record was written.
  void endOfStep() { maxPos_ = std::max(maxPos_, cur_); }
  // Ends the statement: completes the record, or leaves it in `result.pending`.
  void finish(bool advance);
  // Whether `extra` more characters would take the statement beyond its output limit; fails it so.
  bool tooLong(int64_t extra);

 private:
  std::string rec_;
  int64_t base_;  // start of this statement's part of the record (the left tab limit)
  std::size_t recl_;
  int64_t cur_ = 0, skips_ = 0, pending_ = 0, maxPos_ = 0;  // relative to base_
  std::size_t output_ = 0;

  void dischargeMoves();
  void tab(int64_t pos);
  bool block(int64_t len, std::size_t& at);
  void writeX(int64_t len, int64_t nspaces);
};

}  // namespace tulm::format
