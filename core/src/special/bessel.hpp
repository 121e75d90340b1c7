// Cylindrical Bessel functions J, Y and Hankel functions H1 = J + iY,
// H2 = J - iY of real order (either sign) and complex argument, single values
// and runs of consecutive orders, and the spherical functions
// f_v(z) = sqrt(pi/(2z)) F_{v+1/2}(z).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::special::bessel {

// The function of an evaluation: J, Y, H1 = J + iY or H2 = J - iY. One
// encoding for the kernels, the bindings and the ufunc tables; the values are
// the codes 0 J, 1 Y, 2 H1, 3 H2.
enum class Kind : std::uint8_t { j = 0, y = 1, h1 = 2, h2 = 3 };

// The text names of the kinds, in code order.
inline constexpr std::array<std::string_view, 4> kind_names{"j", "y", "h1", "h2"};

constexpr std::string_view name(Kind kind) noexcept { return kind_names[static_cast<std::size_t>(kind)]; }

// The kind of a text name (exact, case-sensitive); nothing for any other text.
constexpr std::optional<Kind> parse_kind(std::string_view text) noexcept {
  for (std::size_t code = 0; code < kind_names.size(); ++code)
    if (text == kind_names[code]) return static_cast<Kind>(code);
  return std::nullopt;
}

constexpr bool is_hankel(Kind kind) noexcept { return kind == Kind::h1 || kind == Kind::h2; }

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
Result<Complex> bessel_raw(Kind kind, bool spherical, double order, Complex z);

// (f_{v0}(z), f_{v0+1}(z), ..., f_{v0+count-1}(z)), cylindrical; count >= 1.
Result<std::vector<Complex>> sequence(Kind kind, std::size_t count, double start, Complex z);
// The same run written into out (count = out.size()), with the same values and
// errors; allocates nothing unless the start is negative.
Status sequence_into(Kind kind, double start, Complex z, std::span<Complex> out);

// (H1_{m-1}(z), H1_m(z)); for m = 0, (-H1_1(z), H1_0(z)).
Result<std::pair<Complex, Complex>> hankel_below(std::uint32_t m, Complex z);

}  // namespace quorix_core::special::bessel
