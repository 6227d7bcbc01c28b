// Parsing of format texts such as "(A,I8)" or "(1X,I7,1X,I6,1X,G17.8)" into descriptor trees.
//
// Edit descriptors: Iw Iw.m, Fw.d, Ew.d Ew.dEe, ESw.d[Ee], ENw.d[Ee], Dw.d, Gw.d Gw.dEe G0 G0.d,
// A Aw, Lw, nX, Tn TLn TRn, / (with a repeat count), :, kP, BN BZ, S SP SS, literals in
// apostrophes or double quotes (a doubled quote stands for one) and nH Hollerith texts, repeat
// counts, nested groups with repeat counts, *(...) groups and format reversion. Letters may be in
// either case; blanks outside literals are ignored.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "format/descriptor.h"

namespace tulm::format {

// A parsed format text. "*" (with blanks around it) parses to the list-directed format.
// Copies share the descriptor tree.
class Format {
 public:
  // Parses a format text; on a syntax error returns nullopt and, when error is given, a reason.
  // Text after the closing parenthesis of the format is ignored.
  static std::optional<Format> parse(std::string_view text, std::string* error = nullptr);

  bool listDirected() const { return listDirected_; }
  const std::string& text() const { return text_; }
  // The descriptors as the format walk hands them out: the top-level group of the format (an
  // empty group for the list-directed format).
  const Descriptor& descriptors() const { return *root_; }

 private:
  std::string text_;
  bool listDirected_ = false;
  std::shared_ptr<const Descriptor> root_;
};

}  // namespace tulm::format
