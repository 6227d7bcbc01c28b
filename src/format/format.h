// The format engine: Fortran-style format texts such as "(A,I8)" or "(1X,I7,1X,I6,1X,G17.8)",
// parsed once and used for writing and reading records, plus list-directed ("*") transfer.
// Every message, the script's "read" and "write", Iformat and Rformat, text assignments and the
// Jacobian and Hessian files go through it. The output is that of gfortran for the same format
// and value, byte for byte.
//
// Edit descriptors: Iw Iw.m, Fw.d, Ew.d Ew.dEe, ESw.d[Ee], ENw.d[Ee], Dw.d, Gw.d Gw.dEe G0 G0.d,
// A Aw, Lw, nX, Tn TLn TRn, / (with a repeat count), :, kP, BN BZ, S SP SS, literals in
// apostrophes or double quotes (a doubled quote stands for one) and nH Hollerith texts, repeat
// counts, nested groups with repeat counts, *(...) groups and format reversion. Letters may be in
// either case; blanks outside literals are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tulm::format {

// One value handed to a formatted write, or a target filled by a formatted read.
// For reading, the kind says what is read: Integer (a default, 32-bit integer) and Logical into
// `i`, Real4 (rounded to single precision) and Real8 into `d`, Text into `s`, whose current size
// is the length of the target: a text read gives exactly that many characters (blank-padded or
// cut as Fortran does).
// A target that a read does not reach, or that gets a null value, keeps its value.
struct FormatItem {
  enum class Kind : uint8_t { Integer, Real4, Real8, Text, Logical };
  Kind kind = Kind::Integer;
  int64_t i = 0;   // Integer, Logical (0 / 1)
  double d = 0.0;  // Real4 (the float value widened exactly) and Real8
  std::string s;   // Text

  static FormatItem integer(int64_t v) { return {Kind::Integer, v, 0.0, {}}; }
  static FormatItem real4(float v) { return {Kind::Real4, 0, static_cast<double>(v), {}}; }
  static FormatItem real8(double v) { return {Kind::Real8, 0, v, {}}; }
  static FormatItem text(std::string_view v) { return {Kind::Text, 0, 0.0, std::string(v)}; }
  static FormatItem logical(bool v) { return {Kind::Logical, v ? 1 : 0, 0.0, {}}; }
  // A text target of the given length, blank at the start.
  static FormatItem textTarget(std::size_t length) {
    return {Kind::Text, 0, 0.0, std::string(length, ' ')};
  }
};

struct FormatNode;  // parsed descriptor tree, private to the engine

// A parsed format text. "*" (with blanks around it) parses to the list-directed format.
class Format {
 public:
  // Parses a format text; on a syntax error returns nullopt and, when error is given, a reason.
  // Text after the closing parenthesis of the format is ignored.
  static std::optional<Format> parse(std::string_view text, std::string* error = nullptr);

  bool listDirected() const { return listDirected_; }
  const std::string& text() const { return text_; }

  // Implementation detail, shared with the engine's writer and reader.
  std::shared_ptr<const FormatNode> root;

 private:
  std::string text_;
  bool listDirected_ = false;
};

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

// One write statement with the format (list-directed when the format is "*").
// recordLength > 0 limits the length of every record, as the record length of a file does: a
// write beyond it fails with "End of record". Tn positions count from the start of this
// statement's part of a continued record, as in gfortran.
WriteResult writeFormatted(const Format& format, std::span<const FormatItem> items,
                           bool advance = true, std::string_view continued = {},
                           std::size_t recordLength = 0);

// A write into a text variable of the given length: the single record, blank-padded to the
// length; nullopt when the write fails, needs a second record or runs past the length.
std::optional<std::string> writeInternal(const Format& format, std::span<const FormatItem> items,
                                         std::size_t length);

// Convenience for fixed program formats: the records of one advancing write.
// A format or a write that fails gives a single record that says so (a program fault).
std::vector<std::string> formatRecords(std::string_view format,
                                       std::initializer_list<FormatItem> items);

// ---------------------------------------------------------------------------------------------
// Reading.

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
  std::string record_;
  std::size_t pos_ = 0;
  bool haveRecord_ = false;

  bool fetch(RecordSource& source);
  ReadResult readFormatted(RecordSource& source, const FormatNode& root,
                           std::span<FormatItem> targets, bool advance);
  ReadResult readList(RecordSource& source, std::span<FormatItem> targets);
  ReadResult finish(ReadResult result, bool advance);
};

}  // namespace tulm::format
