// Upper incomplete gamma functions Gamma(s, z) and Kambe integrals I_n(z, eta)
// over broadcast arrays, with the records that carry forward and reverse
// derivatives with respect to the complex arguments. Degrees and orders are
// constants of the derivatives:
//   dGamma(s, z)/dz = -z^(s-1) e^(-z),
//   dI_n/dz = -z I_(n+2)(z, eta),  dI_n/deta = -eta^n e^E,  E = (1/eta^2 - eta^2 z^2)/2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::special::integrals {

inline constexpr const char* integral_array_text = "arrays must have equal lengths or scalar inputs";
inline constexpr const char* gamma_element_text =
    "gamma degree must be an integer or half-integer in [-128, 128], and z finite";
inline constexpr const char* kambe_element_text = "Kambe order must be in [-260, 260] and arguments finite";
inline constexpr const char* gamma_tangent_text = "gamma tangent must be finite and broadcast to output";
inline constexpr const char* kambe_tangent_text = "Kambe tangents must be finite and broadcast to output";
inline constexpr const char* integral_cotangent_text = "integral cotangent must be finite and match output";
inline constexpr const char* gamma_derivative_text = "gamma derivative is singular or overflowed";
inline constexpr const char* kambe_derivative_text = "Kambe derivative is singular or overflowed";

// Largest |s| of an incomplete gamma degree and |n| of a Kambe order.
inline constexpr double gamma_degree_limit = 128.0;
inline constexpr std::int32_t kambe_order_limit = 260;
// Arrays and derivatives shorter than this stay on the calling thread.
inline constexpr std::size_t integral_parallel_threshold = 1024;

// Gamma(s, z) after the element check: s finite, |s| <= 128, 2s an integer,
// both parts of z finite; else Invalid (gamma_element_text). +inf at z = 0
// for s <= 0 is a value.
Result<Complex> incgamma_value(double s, Complex z);
// I_n(z, eta) after the element check: |n| <= 260 and z, eta finite; else
// Invalid (kambe_element_text). The divergent cases give +inf.
Result<Complex> intkambe_value(std::int32_t n, Complex z, Complex eta);

// dI_n/deta = -eta^n e^E, E = (1/eta^2 - eta^2 z^2)/2.
Complex kambe_eta_derivative(std::int32_t n, Complex z, Complex eta);

// Derivative record of an incomplete-gamma array: f_i = Gamma(degrees[i],
// arguments[i]), inputs of length 1 broadcast. Element values are not
// checked. Immutable; derivative calls may share it across threads.
class IncgammaResidual {
 public:
  // Keeps the vectors (no copy). Invalid when the lengths do not broadcast.
  static Result<IncgammaResidual> create(std::vector<double> degrees, std::vector<Complex> arguments);

  // dGamma/dz of element i: -exp((s - 1) Log z - z), and -1 (s = 1) or 0
  // (s > 1) at z = 0.
  Complex argument_derivative(std::size_t i) const;
  // Output tangent (f' t)_i from argument tangents of length 1 or n; an
  // exactly zero t_i is passed through without forming f'.
  Result<std::vector<Complex>> pushforward(std::span<const Complex> tangent) const;
  // Argument gradient conj(f')_i w_i from n cotangents: one entry summed in
  // element order when the arguments are a broadcast scalar.
  Result<std::vector<Complex>> pullback(std::span<const Complex> cotangent) const;

  const std::vector<double>& degrees() const noexcept { return degrees_; }
  const std::vector<Complex>& arguments() const noexcept { return arguments_; }
  std::size_t length() const noexcept { return length_; }

 private:
  IncgammaResidual(std::vector<double> degrees, std::vector<Complex> arguments, std::size_t length)
      : degrees_(std::move(degrees)), arguments_(std::move(arguments)), length_(length) {}

  std::vector<double> degrees_;
  std::vector<Complex> arguments_;
  std::size_t length_;
};

// Derivative record of a Kambe array: f_i = I_(orders[i])(z[i], eta[i]),
// inputs of length 1 broadcast. Element values are not checked. Immutable;
// derivative calls may share it across threads.
class IntkambeResidual {
 public:
  // Keeps the vectors (no copy). Invalid when the lengths do not broadcast.
  static Result<IntkambeResidual> create(std::vector<std::int32_t> orders, std::vector<Complex> z,
                                         std::vector<Complex> eta);

  // dI/dz of element i: -z I_(n+2), and 0 at z = 0 for n < -2.
  Complex z_derivative(std::size_t i) const;
  // dI/deta of element i.
  Complex eta_derivative(std::size_t i) const;
  // Output tangent (dI/dz dz + dI/deta deta)_i from tangents of length 1 or
  // n; a part whose tangent is exactly zero is left out without forming its
  // derivative.
  Result<std::vector<Complex>> pushforward(std::span<const Complex> z_tangent,
                                           std::span<const Complex> eta_tangent) const;
  // The gradients for z, then eta, from n cotangents; each summed into one
  // entry in element order when its input is a broadcast scalar.
  Result<std::array<std::vector<Complex>, 2>> pullback(std::span<const Complex> cotangent) const;

  const std::vector<std::int32_t>& orders() const noexcept { return orders_; }
  const std::vector<Complex>& z() const noexcept { return z_; }
  const std::vector<Complex>& eta() const noexcept { return eta_; }
  std::size_t length() const noexcept { return length_; }

 private:
  IntkambeResidual(std::vector<std::int32_t> orders, std::vector<Complex> z, std::vector<Complex> eta,
                   std::size_t length)
      : orders_(std::move(orders)), z_(std::move(z)), eta_(std::move(eta)), length_(length) {}

  std::vector<std::int32_t> orders_;
  std::vector<Complex> z_;
  std::vector<Complex> eta_;
  std::size_t length_;
};

struct IncgammaArray {
  std::vector<Complex> values;
  IncgammaResidual residual;
};

struct IntkambeArray {
  std::vector<Complex> values;
  IntkambeResidual residual;
};

// The values in element order with their record, which takes over the
// vectors; on the worker pool from 1024 elements on when more than one thread
// is planned. On an element error only the error is returned.
Result<IncgammaArray> incgamma_array(std::vector<double> degrees, std::vector<Complex> arguments);
Result<IntkambeArray> intkambe_array(std::vector<std::int32_t> orders, std::vector<Complex> z,
                                     std::vector<Complex> eta);

}  // namespace quorix_core::special::integrals
