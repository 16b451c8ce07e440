// Fixed-point and free-format numbers as Fortran edit descriptors write them.
#pragma once

#include <string>

namespace tb {

// Fw.d: right-aligned in w columns with d decimals; a field of w asterisks when
// the rounded number does not fit; NaN and infinities spelled as Fortran does.
std::string fortran_f(double v, int w, int d);

// A real in free format: one blank separator, then the value in 17 significant
// digits with a three-digit exponent, right-aligned in 25 columns.
std::string free_real(double v);

}  // namespace tb
