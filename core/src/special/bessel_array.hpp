// Bessel and Hankel functions, or their first z-derivatives, over broadcast
// arrays of orders and complex arguments, with the record that carries forward
// and reverse derivatives with respect to the arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "special/bessel.hpp"

namespace quorix_core::special::bessel {

inline constexpr const char* bessel_array_text =
    "Bessel arrays must have equal lengths or scalar inputs, and derivative 0 or 1";
inline constexpr const char* bessel_tangent_text = "Bessel tangent must be finite and broadcast to output";
inline constexpr const char* bessel_cotangent_text = "Bessel cotangent must be finite and match output";
// Arrays shorter than this are evaluated on the calling thread.
inline constexpr std::size_t bessel_parallel_threshold = 64;

// Derivative record of a Bessel array: f_i = bessel(kind, spherical,
// derivative, orders[i], arguments[i]), inputs of length 1 broadcast. Orders
// are not differentiated. Immutable; derivative calls may share it across
// threads.
class BesselResidual {
 public:
  // Keeps the vectors (no copy). Invalid when the lengths do not broadcast or
  // derivative > 1.
  static Result<BesselResidual> create(std::vector<double> orders, std::vector<Complex> arguments,
                                       Kind kind, bool spherical, std::uint8_t derivative);

  // Output tangent (f' t)_i from argument tangents t of length 1 or n.
  Result<std::vector<Complex>> pushforward(std::span<const Complex> tangent) const;
  // Argument gradient conj(f')_i w_i from n output cotangents w: one summed
  // entry when the arguments are a broadcast scalar.
  Result<std::vector<Complex>> pullback(std::span<const Complex> cotangent) const;

  const std::vector<double>& orders() const noexcept { return orders_; }
  const std::vector<Complex>& arguments() const noexcept { return arguments_; }
  std::size_t length() const noexcept { return length_; }
  bool spherical() const noexcept { return spherical_; }
  Kind kind() const noexcept { return kind_; }
  std::uint8_t derivative() const noexcept { return derivative_; }

 private:
  BesselResidual(std::vector<double> orders, std::vector<Complex> arguments, std::size_t length, bool spherical,
                 Kind kind, std::uint8_t derivative)
      : orders_(std::move(orders)),
        arguments_(std::move(arguments)),
        length_(length),
        spherical_(spherical),
        kind_(kind),
        derivative_(derivative) {}

  // The derivative of element i: bessel at derivative + 1.
  Result<Complex> slope(std::size_t i) const;

  std::vector<double> orders_;
  std::vector<Complex> arguments_;
  std::size_t length_;
  bool spherical_;
  Kind kind_;
  std::uint8_t derivative_;
};

struct BesselArray {
  std::vector<Complex> values;
  BesselResidual residual;
};

// The values f_0 .. f_{n-1} in element order, with their record; on the worker
// pool from 64 elements on when more than one thread is planned.
Result<BesselArray> bessel_array(std::vector<double> orders, std::vector<Complex> arguments, Kind kind,
                                 bool spherical, std::uint8_t derivative);

}  // namespace quorix_core::special::bessel
