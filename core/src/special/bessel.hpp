// Cylindrical Bessel functions J, Y and Hankel functions H1 = J + iY,
// H2 = J - iY of real order (either sign) and complex argument, single values
// and runs of consecutive orders, and the spherical functions
// f_v(z) = sqrt(pi/(2z)) F_{v+1/2}(z).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::special::bessel {

// Kind codes shared with the bindings: 0 J, 1 Y, 2 H1, every other code H2.
inline constexpr std::uint8_t kind_j = 0;
inline constexpr std::uint8_t kind_y = 1;
inline constexpr std::uint8_t kind_h1 = 2;
inline constexpr std::uint8_t kind_h2 = 3;

// Texts of the evaluation failures.
inline constexpr const char* invalid_input_text = "invalid input: check z and nu constraints";
inline constexpr const char* overflow_text = "overflow: result magnitude exceeds representable range";
inline constexpr const char* precision_loss_text = "total precision loss: no significant digits remain";
inline constexpr const char* convergence_text =
    "convergence failure: algorithm did not meet termination criteria";
inline constexpr const char* sequence_length_text = "invalid Bessel sequence length";

// cos(pi v) and sin(pi v) for the reflection of negative orders, from
// r = v - 2 trunc(v/2): exact at r = 0, 1/2, 1, 3/2, and otherwise cos or sin
// of an argument in [0, pi/2].
struct Reflection {
  double cos;
  double sin;
};
Reflection reflection_trig(double nu);

// S(z) = sqrt(pi/(2z)), principal root, with Im(pi/(2z)) = -0 on the negative
// real axis (so S(-x +- 0i) = -i sqrt(pi/(2x))).
Complex spherical_factor(Complex z);

// F_v(z) of the kind, or the spherical f_v(z) when spherical is set.
Result<Complex> bessel_raw(std::uint8_t kind, bool spherical, double order, Complex z);

// (f_{v0}(z), f_{v0+1}(z), ..., f_{v0+count-1}(z)), cylindrical; count >= 1.
Result<std::vector<Complex>> sequence(std::uint8_t kind, std::size_t count, double start, Complex z);

// (H1_{m-1}(z), H1_m(z)); for m = 0, (-H1_1(z), H1_0(z)).
Result<std::pair<Complex, Complex>> hankel_below(std::uint32_t m, Complex z);

}  // namespace quorix_core::special::bessel
