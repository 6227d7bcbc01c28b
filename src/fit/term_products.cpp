/*
 * Handles one term code at a time for the fitted value, the gradient and the derivative along a
 * direction. Codes up to 100 go to the plain term helpers; larger ones are first split into
 * multiplicity and signed size.
 */
#include "fit/term_products.h"

namespace tulm::fit {

double addcode(const double* ff, const int32_t* f, int32_t code, double y) {
  if (code <= 100) return addterm(ff, f, code, y);
  int32_t m, size;
  multitermcode(code, m, size);
  return addmultiterm(ff, f, m, size, y);
}

void gradcode(const double* ff, const int32_t* f, int32_t code, double w, double* g) {
  if (code <= 100) {
    gradterm(ff, f, code < 0 ? -code : code, code > 0 ? w : -w, g);
    return;
  }
  int32_t m, size;
  multitermcode(code, m, size);
  gradmultiterm(ff, f, m, size < 0 ? -size : size, size > 0 ? w : -w, g);
}

double dircode(const double* ff, const double* v, const int32_t* f, int32_t code, double sum) {
  int32_t n, sign;
  double term;
  if (code <= 100) {
    n = code < 0 ? -code : code;
    sign = code;
    term = dirterm(ff, v, f, n);
  } else {
    int32_t m, size;
    // Code 348 gives m = 3 and size = 348 - 300 - 50 = -2: three pairs, whose summed derivative is
    // subtracted once.
    multitermcode(code, m, size);
    n = size < 0 ? -size : size;
    sign = size;
    term = dirmultiterm(ff, v, f, m, n);
  }
  return sign > 0 ? sum + term : sum - term;
}

template <bool DoJaco>
double termrowof(const double* v, int32_t n, double sigma, double* jaco) {
  return termrow<DoJaco>(v, n, sigma, jaco);
}

// The template's body is in this source file, so callers elsewhere link to these two
// instantiations.
template double termrowof<true>(const double*, int32_t, double, double*);
template double termrowof<false>(const double*, int32_t, double, double*);

}  // namespace tulm::fit
