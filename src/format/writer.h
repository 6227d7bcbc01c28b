// Formatted and list-directed writing.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/item.h"
#include "format/parser.h"
#include "format/record_writer.h"

namespace tulm::format {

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

}  // namespace tulm::format
