/*
 * Builds the error text for an item whose kind does not fit its descriptor, naming the kind by its
 * Fortran type.
 */
#include "format/item.h"

namespace tulm::format {

namespace {

const char* kindName(FormatItem::Kind k) {
  switch (k) {
    case FormatItem::Kind::Integer:
      return "INTEGER";
    case FormatItem::Kind::Real4:
    // Both real kinds share one name, so the message does not show the precision.
    case FormatItem::Kind::Real8:
      return "REAL";
    case FormatItem::Kind::Text:
      return "CHARACTER";
    case FormatItem::Kind::Logical:
      return "LOGICAL";
  }
  return "?";
}

}  // namespace

std::string itemMismatch(const char* want, std::size_t number, FormatItem::Kind got) {
  return std::string("Expected ") + want + " for item " + std::to_string(number) +
         " in formatted transfer, got " + kindName(got);
}

}  // namespace tulm::format
