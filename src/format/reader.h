// Formatted and list-directed reading, from any source of records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "format/item.h"
#include "format/parser.h"

namespace tulm::format {

// Where a formatted read takes its records from: a file, the keyboard, lines held in memory.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // Delivers the next record without its line end; false at the end of the file.
  virtual bool nextRecord(std::string& record) = 0;
};

// Records held in memory, delivered in order.
class LineSource : public RecordSource {
 public:
  explicit LineSource(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  bool nextRecord(std::string& record) override;

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

enum class ReadOutcome : uint8_t {
  Ok,
  Error,        // a bad character in a field, a value out of range, a target that does not fit
  EndOfFile,    // the file ended before the read was complete
  EndOfRecord,  // a non-advancing read ran past the end of its record
};

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Ok;
  std::string error;  // for Error: what went wrong
  bool ok() const { return outcome == ReadOutcome::Ok; }
};

// The reading side of one file: its current record and the position in it. Each call is one
// read statement; it takes a new record only when no record is open, and never more records
// than it needs (so the keyboard is asked only for what the read uses).
// Formatted reads: an advancing read passes over the rest of its last record when it ends; a
// non-advancing read leaves the position after its last field, and the next read (formatted or
// list-directed) continues there, with Tn counting from that position. Numeric fields ignore
// blanks (BN; BZ makes them zeros), an empty or blank numeric field is zero, a comma ends a
// numeric field early, and without a decimal point the last d digits of an F, E, D or G field
// are the fraction. A field that reaches past the end of the record has only the characters
// that are there (as Fortran's padding with blanks gives), except that in a non-advancing read
// it ends the read with EndOfRecord after the target got that value; a position beyond the end
// does the same without reading a value. Later targets keep their values and the reader is left
// after the record. For a text target EndOfRecord just says that the record was short.
// List-directed reads take values separated by blanks, commas (or semicolons) and record ends,
// over as many records as needed; "/" ends the read, leaving the remaining targets unchanged;
// r*value repeats a value, r* and empty values between commas are null values that leave
// targets unchanged; a quoted text may span records. The rest of the last record is passed over.
// After an Error or EndOfFile the reader is left after the record.
class FormattedReader {
 public:
  ReadResult read(RecordSource& source, const Format& format, std::span<FormatItem> targets,
                  bool advance = true);

  // Whether a non-advancing read left a record open.
  bool inRecord() const { return haveRecord_; }
  // Forgets the open record (the file was closed or rewound).
  void reset() {
    haveRecord_ = false;
    record_.clear();
    pos_ = 0;
  }

 private:
  class Control;  // the control edit descriptors of a formatted read, acting on the open record

  std::string record_;
  std::size_t pos_ = 0;
  bool haveRecord_ = false;

  bool fetch(RecordSource& source);
  ReadResult readFormatted(RecordSource& source, const Format& format,
                           std::span<FormatItem> targets, bool advance);
  ReadResult readList(RecordSource& source, std::span<FormatItem> targets);
  ReadResult finish(ReadResult result, bool advance);
};

}  // namespace tulm::format
