// Branch sheets of the incomplete-gamma values G_n(x) = Gamma(n/2, x) (-x)^(-n/2)
// of the reciprocal-space Ewald term. With H_s(x) = e^(-i pi s) Gamma(s, x) x^(-s)
// (principal branches), a sheet m continues H_s over m turns of x around 0:
//   H_s on sheet m = H_s(x) + (e^(-2 pi i m s) - 1) e^(-i pi s) Gamma(s) x^(-s),
// from Gamma(s, x e^(2 pi i m)) = e^(2 pi i m s) Gamma(s, x) + (1 - e^(2 pi i m s)) Gamma(s).
// A zero imaginary part of x is read as -0 (x just below the real axis).
#pragma once

#include <cstdint>
#include <optional>

#include "numerics/complex.hpp"

namespace quorix_core::lattice::reduced {

enum class SheetMode : std::uint8_t {
  Principal,    // no sheet: principal values
  Zero,         // sheet 0
  FollowPhase,  // the sheet nearest to a tracked phase of x
};

inline constexpr double two_pi = 6.283185307179586;

// x with a zero imaginary part (either sign) replaced by -0.
inline Complex below_axis(Complex x) { return {x.re, x.im == 0.0 ? -0.0 : x.im}; }

// The principal power (-x')^(n/2): (-x')^floor(n/2), times sqrt(-x') for odd n.
Complex principal_power(std::int32_t n, Complex x_below);

// The sheet index m of (mode, phase, x): none, 0, or the integer nearest to
// (phase - arg x') / (2 pi), halves away from zero.
std::optional<double> sheet_index(SheetMode mode, double phase, Complex x);

// A principal value Gamma(s, x') (-x')^(-s), s = n/2, put on the sheet.
Complex on_sheet(std::int32_t n, std::optional<double> sheet, Complex x, Complex value);

// G_n(x) on the sheet.
Complex gamma_limit(std::int32_t n, std::optional<double> sheet, Complex x);

}  // namespace quorix_core::lattice::reduced
