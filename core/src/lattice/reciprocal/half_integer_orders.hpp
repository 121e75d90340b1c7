// Sums over the half-integer degrees s = 1/2 - d, d = 0..a, of the reduced
// incomplete-gamma values R_(1-2d)(x, y), each weighted by a coefficient of
// the wave's orders: spherical waves on 2D lattices and cylindrical waves on
// 1D lattices, whose normal space is one-dimensional.
//   total = sum_d C0 (2 E^2)^d c_d V_(1-2d)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "lattice/reciprocal/sheet_rule.hpp"
#include "lattice/reduced/reduced.hpp"
#include "numerics/jet.hpp"
#include "special/factorial.hpp"

namespace quorix_core::lattice::reciprocal {

using numerics::jet::Jet;
using reduced::PlaneCache;
using reduced::Reduced;

inline constexpr double ln2 = 0.6931471805599453;

// Spherical waves (l, m) over a lattice in the xy plane: W = k r_z, S = q,
// P = (beta_x + i s beta_y)/k with s = -1 for m < 0.
template <std::size_t N>
struct SphericalRule {
  std::uint32_t l = 0;
  std::int32_t m = 0;
  Jet<N> w;
  Jet<N> s;
  Jet<N> p;

  // c_d = P^|m| sum_n (-W)^(2d-n) S^((l-|m|-n)/2) / ((2d-n)! (n-d)! ((l+|m|-n)/2)! ((l-|m|-n)/2)!),
  // n from d (2d when W = 0: every other term has a power of W; 2d - 1 keeps
  // the tangents of the terms linear in W) to min(2d, l - |m|), l - |m| - n even.
  Jet<N> coefficient(std::int32_t d) const {
    using special::log_factorial;
    const auto li = static_cast<std::int32_t>(l);
    const std::int32_t m_abs = m < 0 ? -m : m;
    const std::int32_t last = std::min(2 * d, li - m_abs);
    std::int32_t first = d;
    if (w.value.re == 0.0 && w.value.im == 0.0) first = N == 0 ? 2 * d : std::max(d, 2 * d - 1);
    Jet<N> sum;
    for (std::int32_t n = first; n <= last; ++n) {
      if ((li - m_abs - n) % 2 != 0) continue;
      const double exponent = -log_factorial(2 * d - n) - log_factorial(n - d) -
                              log_factorial((li + m_abs - n) / 2) - log_factorial((li - m_abs - n) / 2);
      sum = sum + (numerics::jet::powi(-w, 2 * d - n) * numerics::jet::powi(s, (li - m_abs - n) / 2)) *
                      std::exp(exponent);
    }
    return sum * numerics::jet::powi(p, m_abs);
  }
};

// Cylindrical waves (m) over a line along x: R = k s r_y, U = beta_x/k.
template <std::size_t N>
struct CylindricalRule {
  std::int32_t m = 0;
  Jet<N> r;
  Jet<N> u;

  // c_b = sum_(i = b..min(|m|, 2b)) (-R)^(2b-i) U^(|m|-i) |m|! / ((2b-i)! (|m|-i)! (i-b)! 2^i).
  Jet<N> coefficient(std::int32_t b) const {
    using special::log_factorial;
    const std::int32_t m_abs = m < 0 ? -m : m;
    const std::int32_t last = std::min(m_abs, 2 * b);
    Jet<N> sum;
    for (std::int32_t i = b; i <= last; ++i) {
      const double exponent = log_factorial(m_abs) - log_factorial(2 * b - i) - log_factorial(m_abs - i) -
                              log_factorial(i - b) + static_cast<double>(i) * -ln2;
      sum = sum + (numerics::jet::powi(-r, 2 * b - i) * numerics::jet::powi(u, m_abs - i)) * std::exp(exponent);
    }
    return sum;
  }
};

// The sum as a callback on a Reduced; the term runs it again after
// Reduced::prefers_single switches the odd orders.
template <std::size_t N, class Rule>
class HalfIntegerOrders {
 public:
  HalfIntegerOrders(std::int32_t a, Complex c0, Complex e, const Rule& rule, const SheetRule& sheet_rule,
                    PlaneCache* plane)
      : a_(a), c0_(c0), e_(e), rule_(rule), small_split_(sheet_rule.small_split), plane_(plane) {}

  Jet<N> operator()(Reduced<N>& state) const {
    Jet<N> total;
    if (a_ < 0) return total;
    Complex c = c0_;
    const Complex step = e_ * (e_ * 2.0);
    for (std::int32_t d = 0; d <= a_; ++d) {
      const Jet<N> coefficient = rule_.coefficient(d);
      const bool zero = N == 0 ? (coefficient.value.re == 0.0 && coefficient.value.im == 0.0)
                               : numerics::jet::is_zero(coefficient);
      if (!zero) {
        const std::int32_t n = 1 - 2 * d;
        if (small_split_) state.weigh(n, c * coefficient.value);
        const Jet<N> v = plane_ ? state.get_plane_cached(n, *plane_) : state.get(n).value;
        total = total + coefficient * (v * c);
      }
      if (d < a_) c = c * step;
    }
    return total;
  }

 private:
  std::int32_t a_;
  Complex c0_;
  Complex e_;
  const Rule& rule_;
  bool small_split_;
  PlaneCache* plane_;
};

template <std::size_t N, class Rule>
HalfIntegerOrders<N, Rule> half_integer_orders(std::int32_t a, Complex c0, Complex e, const Rule& rule,
                                               const SheetRule& sheet_rule, PlaneCache* plane) {
  return HalfIntegerOrders<N, Rule>(a, c0, e, rule, sheet_rule, plane);
}

}  // namespace quorix_core::lattice::reciprocal
