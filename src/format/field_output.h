// The output field editors for integers, logical values, texts, and the infinities and NaN of
// real editing: each gives the characters of one field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "format/descriptor.h"

namespace tulm::format {

// The sign a field shows.
enum class Sign : uint8_t { None, Minus, Plus };
inline Sign fieldSign(bool negative, SignMode mode) {
  if (negative) return Sign::Minus;
  return mode == SignMode::Plus ? Sign::Plus : Sign::None;
}

// Iw.m: right-justified, at least m digits (Iw.0 writes zero as blanks), asterisks when it does
// not fit; I0 takes the width the value needs.
std::string integerField(int32_t w, std::optional<int32_t> m, int64_t n, SignMode mode);

// Lw: T or F, right-justified; without a width (or L0) one character.
std::string logicalField(std::optional<int32_t> w, bool v);

// Aw: a longer text is cut to its leftmost w characters, a shorter one is right-justified;
// without a width the text as it is.
std::string textField(std::optional<int32_t> w, const std::string& s);

// Infinity and NaN in a real field of width w (0: the smallest that holds them). noBlanks: the
// field is as narrow as its text (G0 and zero-width E, ES, EN, D).
std::string infNanField(int32_t w, bool isNan, bool signBit, SignMode mode, bool noBlanks);

}  // namespace tulm::format
