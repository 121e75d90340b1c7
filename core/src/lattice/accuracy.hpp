// The cancellation check of an Ewald split. For a small split the real- and
// reciprocal-space parts grow and cancel; their magnitudes, summed into a
// Rounding and multiplied by eps = 2^-52, bound the rounding error of the sum,
// and a result that loses more than 1e-3 of its size is refused.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "error.hpp"
#include "numerics/jet.hpp"

namespace quorix_core::lattice::accuracy {

using numerics::jet::Jet;

inline constexpr double eps = 2.220446049250313e-16;  // 2^-52
// Weight of a term that cancels against others.
inline constexpr double cancelling_weight = 8.0;
// Largest accepted loss of the final test.
inline constexpr double tolerance = 1e-3;

// |Re c| + |Im c|
inline double magnitude(Complex c) { return std::fabs(c.re) + std::fabs(c.im); }

// Non-negative magnitude sums in the shape of a jet: value and N tangents.
template <std::size_t N>
struct Rounding {
  double value = 0.0;
  std::array<double, N> tangents{};

  // x |c|_1 for every component c of the jet.
  static Rounding relative(const Jet<N>& jet, double x) {
    Rounding r;
    r.value = x * magnitude(jet.value);
    for (std::size_t s = 0; s < N; ++s) r.tangents[s] = x * magnitude(jet.tangents[s]);
    return r;
  }

  // Bound of a quantity with error bound b times the exact jet f (product rule).
  static Rounding times(const Rounding& b, const Jet<N>& f) {
    if (b.is_zero()) return b;
    const double fv = magnitude(f.value);
    Rounding r;
    r.value = b.value * fv;
    for (std::size_t s = 0; s < N; ++s) r.tangents[s] = b.tangents[s] * fv + b.value * magnitude(f.tangents[s]);
    return r;
  }

  bool is_zero() const {
    if (value != 0.0) return false;
    for (double t : tangents)
      if (t != 0.0) return false;
    return true;
  }

  friend Rounding operator+(const Rounding& a, const Rounding& b) {
    Rounding r;
    r.value = a.value + b.value;
    for (std::size_t s = 0; s < N; ++s) r.tangents[s] = a.tangents[s] + b.tangents[s];
    return r;
  }
  Rounding& operator+=(const Rounding& b) { return *this = *this + b; }
};

// Which tests run: the value test and, per slot, an optional scale s_j.
template <std::size_t N>
struct AccuracyTests {
  std::array<std::optional<double>, N> derivatives{};
  bool value = false;
};

// One completed part of a sum: its running sum and its own rounding bound.
template <std::size_t N>
struct Part {
  const Jet<N>& sum;
  const Rounding<N>& rounding;
};

// NotConverged "Ewald split too small: its cancelling parts lose about {loss}
// {of max(|S|, 1) | of |dS| + max(|S|, 1) s in a derivative}; use a larger
// split (eta = 0 selects one)", the loss with one significant digit (3e-3, 1e1).
Error too_small(bool derivative, double loss);

// The loss written like %.0e without '+' and leading exponent zeros; NaN, inf.
std::string loss_text(double loss);

// The rounding bound of the final sum S = q + sum of the parts, scaled by a
// factor f (only its tangents are read), with x an absolute error already
// known; fails when the value or a tested slot loses more than 1e-3.
template <std::size_t N>
Result<Rounding<N>> cancellation(std::span<const Part<N>> parts, const Jet<N>& q, double x, const Jet<N>& f,
                                 const Jet<N>& total, const AccuracyTests<N>& tests) {
  Rounding<N> r = Rounding<N>::relative(q, cancelling_weight);
  for (const Part<N>& part : parts) {
    r.value = (r.value + part.rounding.value) + magnitude(part.sum.value);
    for (std::size_t s = 0; s < N; ++s)
      r.tangents[s] = (r.tangents[s] + part.rounding.tangents[s]) + magnitude(part.sum.tangents[s]);
  }
  // d(f S) = df S + f dS: the value's error enters every slot through df.
  Rounding<N> bound;
  bound.value = r.value;
  for (std::size_t s = 0; s < N; ++s) bound.tangents[s] = std::fma(numerics::abs(f.tangents[s]), r.value, r.tangents[s]);

  double scale = 1.0;
  if (tests.value) {
    const double size = numerics::abs(total.value);
    scale = std::isnan(size) ? 1.0 : std::fmax(size, 1.0);
    const double loss = std::fma(r.value, eps, x) / scale;
    if (!(loss <= tolerance)) return too_small(false, loss);
  }
  for (std::size_t s = 0; s < N; ++s) {
    if (!tests.derivatives[s]) continue;
    const double size = std::fma(scale, *tests.derivatives[s], numerics::abs(total.tangents[s]));
    const double loss = std::fma(bound.tangents[s], eps, x) / size;
    if (!(loss <= tolerance)) return too_small(true, loss);
  }
  return bound;
}

}  // namespace quorix_core::lattice::accuracy
