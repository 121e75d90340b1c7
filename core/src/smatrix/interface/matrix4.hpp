// Fixed-size kernels on 4 x 4 complex matrices held as 32 doubles, column-major:
// entry (i, j), e = i + 4 j, has its real part at [2 e] and its imaginary part
// at [2 e + 1] (the layout of std::array<Complex, 16>). Every complex product
// and sum is the one of numerics/complex.hpp, so the results are those of the
// plain loops, bit for bit.
#pragma once

namespace quorix_core::smatrix::interface {

// Work storage left uninitialised.
struct alignas(16) Work4 {
  double v[32];
};

// inverse = A^-1 by LU with partial pivoting (largest |Re| + |Im|, first row
// on ties; a zero pivot column is skipped), lu = A on entry and its factors on
// return. False, with `inverse` untouched, for a zero diagonal entry of U.
bool invert4(double* lu, double* inverse);

// out = x y, each sum taken in index order; out may not alias x or y. True
// when every entry of out is finite.
bool product4(const double* x, const double* y, double* out);

}  // namespace quorix_core::smatrix::interface
