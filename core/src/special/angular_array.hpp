// Angular functions (Legendre P, pi or tau) over broadcast arrays of degrees,
// orders and complex arguments, with the record that carries forward and
// reverse derivatives with respect to the arguments. Degrees, orders and the
// kind are constants of the derivatives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::special::legendre {

inline constexpr const char* angular_array_text = "angular arrays must have equal lengths or scalar inputs";
inline constexpr const char* angular_tangent_text = "angular tangent must be finite and broadcast to output";
inline constexpr const char* angular_cotangent_text = "angular cotangent must be finite and match output";
inline constexpr const char* angular_derivative_text = "angular argument derivative is undefined or non-finite";
// Arrays shorter than this are evaluated on the calling thread.
inline constexpr std::size_t angular_parallel_threshold = 1024;

// Derivative record of an angular array: f_i = angular_value(kind, degrees[i],
// orders[i], arguments[i]), inputs of length 1 broadcast. Immutable;
// derivative calls may share it across threads.
class AngularResidual {
 public:
  // Keeps the vectors (no copy). Invalid when the lengths do not broadcast.
  static Result<AngularResidual> create(std::vector<double> degrees, std::vector<double> orders,
                                        std::vector<Complex> arguments, std::uint8_t kind);

  // df/dx of element i. Allocates nothing on success.
  Result<Complex> argument_derivative(std::size_t i) const;
  // Output tangent (f' t)_i from argument tangents t of length 1 or n; an
  // exactly zero t_i is passed through without evaluating f'.
  Result<std::vector<Complex>> pushforward(std::span<const Complex> tangent) const;
  // Argument gradient conj(f')_i w_i from n output cotangents w: one entry
  // summed in element order when the arguments are a broadcast scalar. An
  // exactly zero w_i contributes itself without evaluating f'.
  Result<std::vector<Complex>> pullback(std::span<const Complex> cotangent) const;

  const std::vector<double>& degrees() const noexcept { return degrees_; }
  const std::vector<double>& orders() const noexcept { return orders_; }
  const std::vector<Complex>& arguments() const noexcept { return arguments_; }
  std::size_t length() const noexcept { return length_; }
  std::uint8_t kind() const noexcept { return kind_; }

 private:
  AngularResidual(std::vector<double> degrees, std::vector<double> orders, std::vector<Complex> arguments,
                  std::size_t length, std::uint8_t kind)
      : degrees_(std::move(degrees)),
        orders_(std::move(orders)),
        arguments_(std::move(arguments)),
        length_(length),
        kind_(kind) {}

  std::vector<double> degrees_;
  std::vector<double> orders_;
  std::vector<Complex> arguments_;
  std::size_t length_;
  std::uint8_t kind_;
};

struct AngularArray {
  std::vector<Complex> values;
  AngularResidual residual;
};

// The values f_0 .. f_{n-1} in element order, with their record, which takes
// over the three vectors; on the worker pool from 1024 elements on when more
// than one thread is planned. On an element error only the error is returned.
Result<AngularArray> angular_array(std::vector<double> degrees, std::vector<double> orders,
                                   std::vector<Complex> arguments, std::uint8_t kind);

}  // namespace quorix_core::special::legendre
