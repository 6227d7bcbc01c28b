// The real editor: F, E, EN, ES, D and G editing of a real value, and list-directed reals.
//
// The output follows gfortran's run-time library byte for byte, including its choices where the
// language leaves them open: the optional zero before the decimal point is written when the
// field has room for it; negative values that round to zero keep their minus sign; exact decimal
// ties of the binary value round to even; and the G edit descriptor switches between the F and E
// forms with gfortran's boundaries (computed in the precision of the value's kind).
#pragma once

#include <string>

#include "format/walker.h"

namespace tulm::format {

struct RealField {
  bool ok = true;
  std::string text;
  std::string error;  // when not ok: why the edit cannot be done (a scale factor out of range, ...)
};

// A real value (real4: of single precision) edited with an F, E, EN, ES, D or G data edit.
RealField editReal(const DataEdit& edit, double value, bool real4);

// List-directed output of a real: 1PG16.9E2 for single, 1PG25.17E3 for double precision, with
// one digit fewer in the E form.
std::string listDirectedReal(double value, bool real4);

}  // namespace tulm::format
