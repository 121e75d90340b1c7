// Shell-by-shell summation of a lattice series: shell n holds the points of
// max-norm n. The state of one sum, its convergence rule (two quiet shells
// once `minimum` shells are done), and the compensated (TwoSum) addition with
// a running rounding bound of 8 (|Re t| + |Im t|) per term.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "error.hpp"
#include "lattice/accuracy.hpp"
#include "lattice/geometry/visit_cube.hpp"
#include "numerics/jet.hpp"

namespace quorix_core::lattice::shells {

using numerics::jet::Jet;

// A finished shell is quiet when its magnitude is at most this times the scale.
inline constexpr double quiet_tolerance = 2e-13;
// Weight of a compensated term in the rounding bound.
inline constexpr double compensated_weight = 8.0;

Error non_finite_summand();
Error cube_dimension();
Error not_converged_error();
// Writes the not-converged error into the caller's slot.
void not_converged(std::optional<Error>& slot);

// Packed shell counts: the minimum count in the high 32 bits, the limit in the low.
inline constexpr std::uint64_t pack(std::uint32_t high, std::uint32_t low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

// The modulus of a jet: sqrt of the largest squared modulus of its
// components, the largest hypot where the squares overflow.
template <std::size_t N>
double largest_modulus(const Jet<N>& j) {
  double s = j.value.re * j.value.re + j.value.im * j.value.im;
  for (std::size_t i = 0; i < N; ++i) s = std::fmax(s, j.tangents[i].re * j.tangents[i].re + j.tangents[i].im * j.tangents[i].im);
  if (std::isfinite(s)) return std::sqrt(s);
  return numerics::jet::norm(j);
}

namespace detail {

// Knuth's TwoSum of a (the term's part) and b (the total's): b becomes the
// sum, the error goes into c.
inline void two_sum(double a, double& b, double& c) {
  const double s = a + b;
  const double bv = s - b;
  const double av = s - bv;
  const double err = (a - bv) + (b - av);
  b = s;
  c = c + err;
}

inline void two_sum(Complex a, Complex& b, Complex& c) {
  two_sum(a.re, b.re, c.re);
  two_sum(a.im, b.im, c.im);
}

}  // namespace detail

// total += term componentwise by TwoSum, the errors into compensation.
template <std::size_t N>
void add_jet_exactly(Jet<N>& total, Jet<N>& compensation, const Jet<N>& term) {
  detail::two_sum(term.value, total.value, compensation.value);
  for (std::size_t i = 0; i < N; ++i) detail::two_sum(term.tangents[i], total.tangents[i], compensation.tangents[i]);
}

template <std::size_t N>
struct Shells {
  Jet<N> total;
  Jet<N> compensation;
  accuracy::Rounding<N> rounding;
  // Previous and last finished shell.
  std::array<double, 2> magnitudes{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  std::array<double, 2> moduli{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  std::int32_t count = 0;
  std::int32_t minimum = 0;
  bool exact = false;
  bool settled_by_moduli = false;

  // One term in exact mode: TwoSum into total, 8 |t_i|_1 into rounding.
  static void add_compensated(Shells& state, const Jet<N>& term) {
    add_jet_exactly(state.total, state.compensation, term);
    state.rounding.value += compensated_weight * (std::fabs(term.value.re) + std::fabs(term.value.im));
    for (std::size_t i = 0; i < N; ++i)
      state.rounding.tangents[i] += compensated_weight * (std::fabs(term.tangents[i].re) + std::fabs(term.tangents[i].im));
  }

  // Continues the sum up to shell index `limit` (exclusive); true when it
  // converged. `use_scale`: `scale` replaces max(|total|, 1).
  template <class Summand>
  static Result<bool> extend(Shells& state, std::uint64_t dimension, std::int32_t limit, Summand&& summand,
                             bool use_scale, double scale) {
    const auto tolerance = [&] {
      return quiet_tolerance * (use_scale ? scale : std::fmax(numerics::jet::norm(state.total), 1.0));
    };
    double t = tolerance();
    int quiet;
    if (!(state.magnitudes[1] <= t)) {
      quiet = 0;
    } else if (!(state.magnitudes[0] <= t)) {
      quiet = 1;
    } else {
      if (state.count >= state.minimum) return true;
      quiet = 2;
    }
    if (dimension < 1 || dimension > 3) {
      if (state.count >= limit) return false;
      return cube_dimension();
    }
    for (;;) {
      if (state.count >= limit) return false;
      if (state.count < 0) return cube_dimension();
      Jet<N> shell_sum;
      double shell_magnitude = 0.0;
      geometry::Point point{};
      const Status visited = geometry::visit_cube::append(
          point, dimension, 0, state.count, true, false, [&](const geometry::Point& p) -> Status {
            Result<Jet<N>> term = summand(p, state.rounding);
            if (!term.ok()) return std::move(term).error();
            if (!numerics::jet::finite(*term)) return non_finite_summand();
            if (state.exact) {
              add_compensated(state, *term);
            } else {
              state.total = state.total + *term;
            }
            shell_sum = shell_sum + *term;
            shell_magnitude = shell_magnitude + largest_modulus(*term);
            return {};
          });
      if (!visited) return visited.error();
      if (state.exact) {
        Jet<N> fresh;
        const Jet<N> old = state.compensation;
        add_jet_exactly(state.total, fresh, old);
        state.compensation = fresh;
        clear_negative_zero(state.compensation);
      }
      state.count += 1;
      state.magnitudes = {state.magnitudes[1], shell_magnitude};
      state.moduli = {state.moduli[1], largest_modulus(shell_sum)};
      t = tolerance();
      quiet = shell_magnitude <= t ? quiet + 1 : 0;
      if (quiet >= 2 && state.count >= state.minimum) return true;
    }
  }

  // A fresh sum with the packed limits (minimum high, limit low).
  template <class Summand>
  static Result<Shells> sum(std::uint64_t dimension, std::uint64_t limits, Summand&& summand, bool accept_by_moduli,
                            bool exact) {
    Shells state;
    state.minimum = static_cast<std::int32_t>(static_cast<std::uint32_t>(limits >> 32));
    state.exact = exact;
    const auto limit = static_cast<std::int32_t>(static_cast<std::uint32_t>(limits & 0xffffffffu));
    Result<bool> converged = extend(state, dimension, limit, summand, false, 0.0);
    if (!converged.ok()) return std::move(converged).error();
    if (*converged) return state;
    const double t = quiet_tolerance * std::fmax(numerics::jet::norm(state.total), 1.0);
    if (accept_by_moduli && state.moduli[0] <= t && state.moduli[1] <= t) {
      state.settled_by_moduli = true;
      return state;
    }
    return not_converged_error();
  }

 private:
  static void clear_negative_zero(Jet<N>& j) {
    const auto clear = [](Complex& c) {
      if (c.re == 0.0) c.re = 0.0;
      if (c.im == 0.0) c.im = 0.0;
    };
    clear(j.value);
    for (Complex& c : j.tangents) clear(c);
  }
};

}  // namespace quorix_core::lattice::shells
