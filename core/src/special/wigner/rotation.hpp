// Wigner rotation functions of integer degree l <= 128 and complex angles:
//
//   D^l_mk(alpha, beta, gamma) = exp(-i(m alpha + k gamma)) d^l_mk(beta),
//   d^l_mk(beta) = s (-1)^a sqrt((l+c)!(l-c)!/((l+f)!(l-f)!)) sin(beta/2)^a cos(beta/2)^b P_{l-c}^(a,b)(cos beta),
//
// with (c, f) the labels reduced by the symmetries of d to c >= |f|, a = c - f,
// b = c + f and the Jacobi polynomial by its three-term recurrence. The phase
// is the usual one: d^1_10 = -sin(beta)/sqrt(2), d^1_11 = (1 + cos beta)/2.
#pragma once

#include <array>
#include <cstdint>

#include "error.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::special::wigner {

inline constexpr std::uint32_t wigner_max_degree = 128;
inline constexpr const char* wigner_angles_text = "Wigner angles must be finite";
inline constexpr const char* wigner_degree_text = "require 0 <= l <= 128 and finite Wigner angle";
inline constexpr const char* wigner_result_text = "non-finite Wigner result";
inline constexpr const char* wigner_derivative_text = "non-finite Wigner derivative";

// The labels of one rotation function.
struct WignerLabels {
  std::uint32_t l = 0;
  std::int32_t m = 0;
  std::int32_t k = 0;

  bool operator==(const WignerLabels&) const = default;
};

// d^l_mk(beta); 0 when |m| > l or |k| > l.
Result<Complex> wigner_small_d(std::uint32_t l, std::int32_t m, std::int32_t k, Complex beta);

// D^l_mk(alpha, beta, gamma), angles in that order.
Result<Complex> wigner_d(std::uint32_t l, std::int32_t m, std::int32_t k, const std::array<Complex, 3>& angles);

// d^l_mk(beta) and its derivative along the tangent t of beta (the beta-jet),
// with the value equal to `wigner_small_d` bit for bit. Requires l <= 128 and a
// finite beta; no finiteness check of the result.
struct SmallDJet {
  Complex value;
  Complex slope;
};
SmallDJet wigner_small_d_jet(std::uint32_t l, std::int32_t m, std::int32_t k, Complex beta, Complex t);

// exp(-i(m alpha + k gamma)), the phase of D.
Complex wigner_phase(std::int32_t m, std::int32_t k, Complex alpha, Complex gamma);

// Whether |m| > l or |k| > l, where d and D vanish.
bool wigner_orders_exceed(std::uint32_t l, std::int32_t m, std::int32_t k);

}  // namespace quorix_core::special::wigner
