// The complex complementary error function through the Faddeeva function
// w(z) = e^(-z^2) erfc(-iz), so that erfc(z) = e^(-z^2) w(iz).
#pragma once

#include "numerics/complex.hpp"

namespace quorix_core::special::faddeeva {

// erfc(z) for complex z. `relerr` is the requested relative error; 0 (or any
// value below double precision) asks for full precision, and the evaluation
// never delivers less than full precision whatever is requested.
// Conjugate symmetric, including signed zeros: erfc(x +- 0i) = erfc(x) -+ 0i.
// Finite arguments never give NaN: the result underflows to 0 or overflows
// to infinity where the exact value lies outside the double range.
Complex erfc(Complex z, double relerr = 0.0);

}  // namespace quorix_core::special::faddeeva
