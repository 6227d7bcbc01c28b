// The edit descriptors of a parsed format text, as a tree of groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tulm::format {

enum class EditCode : uint8_t {
  Group,
  // Data edit descriptors.
  I,
  F,
  E,
  EN,
  ES,
  D,
  G,
  A,
  L,
  // Position, record and text descriptors.
  X,
  T,
  TL,
  TR,
  Slash,
  Colon,
  Literal,
  // Mode descriptors.
  Scale,
  BN,
  BZ,
  S,
  SP,
  SS,
};

// Whether the descriptor transfers an item (I, F, E, EN, ES, D, G, A, L).
constexpr bool isDataEdit(EditCode code) {
  return code >= EditCode::I && code <= EditCode::L;
}

// The sign mode that S, SP and SS set: whether a plus sign is written.
enum class SignMode : uint8_t { Processor, Plus, Suppress };
// The blank mode that BN and BZ set: blanks in a numeric input field are ignored or are zeros.
enum class BlankMode : uint8_t { Null, Zero };

// One descriptor, or a group of them. Only what the format text gives is set: an A without a
// width has no `w`, an Ew.d without Ee no `e`.
struct Descriptor {
  EditCode code = EditCode::Group;
  int32_t repeat = 1;  // repeat count of a group, a data descriptor or a slash; -1: unlimited group
  std::optional<int32_t> w;  // field width
  std::optional<int32_t> d;  // digits after the decimal point; for I the minimum number of digits
  std::optional<int32_t> e;  // exponent digits
  int32_t count = 0;         // X, T, TL, TR: the number of positions; Scale: the factor k of kP
  std::string literal;       // Literal: the text
  std::vector<Descriptor> children;  // Group: the descriptors in it
  bool hasData = false;              // Group: holds a data edit descriptor
  // The whole format: where reversion resumes, the last top-level group (none: the start).
  std::optional<std::size_t> revertAt;
};

}  // namespace tulm::format
