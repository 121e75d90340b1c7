// Radial factors of spherical and cylindrical waves, alone or with their first
// and second z-derivatives, spherical Hankel functions over a degree range, and
// the validated value or z-derivative of any Bessel or Hankel function.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "special/bessel.hpp"

namespace quorix_core::special::bessel {

// Largest spherical degree and cylindrical order of the radial factors.
inline constexpr std::uint32_t max_radial_order = 256;

inline constexpr const char* spherical_radial_range_text = "require finite argument and 0 <= l <= 256";
inline constexpr const char* spherical_singular_text = "outgoing spherical waves are singular at zero";
inline constexpr const char* radial_overflow_text = "radial function or derivative overflow";
inline constexpr const char* cylindrical_radial_range_text = "require finite argument and |m| <= 256";
inline constexpr const char* cylindrical_singular_text = "outgoing cylindrical waves are singular at zero";
inline constexpr const char* bessel_input_text = "finite order/argument and derivative 0, 1 or 2 required";
inline constexpr const char* non_finite_bessel_text = "non-finite Bessel result";
inline constexpr const char* hankel_length_text = "invalid Hankel sequence length";

// A radial function with its first and second z-derivatives.
struct RadialTriple {
  Complex value;
  Complex first;
  Complex second;

  bool operator==(const RadialTriple&) const = default;
};

// (f_l(z), f_{l+1}(z)) of the spherical kind; inputs are not validated.
Result<std::pair<Complex, Complex>> spherical_pair(Kind kind, double l, Complex z);

// j_l (regular) or h1_l = j_l + i y_l (outgoing) with two derivatives; l <= 256.
// Below |z| = 0.5 the regular wave is a sixteen-term power series, exact at 0.
Result<RadialTriple> spherical_radial(std::uint32_t l, bool outgoing, Complex z);

// The value alone of spherical_radial, with its checks and errors; past them
// the value of `bessel` (no derivatives are formed).
Result<Complex> spherical_radial_value(std::uint32_t l, bool outgoing, Complex z);

// (h1_lmin(z), ..., h1_lmax(z)); the single h1_lmin(z) when lmax < lmin.
// Inputs are not validated.
Result<std::vector<Complex>> spherical_hankels(std::uint32_t lmin, std::uint32_t lmax, Complex z);

// J_m (regular) or H1_m (outgoing) with two derivatives; |m| <= 256.
Result<RadialTriple> cylindrical_radial(std::int32_t m, bool outgoing, Complex z);

// The value alone of cylindrical_radial, with its checks and errors; past
// them the value of `bessel` (no derivatives are formed).
Result<Complex> cylindrical_radial_value(std::int32_t m, bool outgoing, Complex z);

// H1_n with two derivatives for the orders n = 0 .. out.size() - 1 (at most
// 257) at one argument, from one Hankel run where the orders allow: returns
// the orders [first, end) written, each equal to cylindrical_radial(n, true, z)
// bit for bit; the others (low orders at large |z|, an overflow, arguments
// off the closed upper right quadrant) are left to cylindrical_radial.
// Allocates nothing.
std::pair<std::uint32_t, std::uint32_t> outgoing_radial_orders(Complex z, std::span<RadialTriple> out);

// The derivative-th z-derivative (0, 1 or 2) of the function of the kind
// (`Kind`), cylindrical or spherical, of real order; validated,
// and a non-finite result is an error.
Result<Complex> bessel(Kind kind, bool spherical, std::uint8_t derivative, double order, Complex z);

}  // namespace quorix_core::special::bessel
