// The reduced incomplete-gamma values of the reciprocal-space Ewald term for
// one reciprocal vector,
//   R_n(x, y) = sum_(j >= 0) (y/2)^j / j! G_(n-2j)(x),
// with G_n on the caller's branch sheet; on sheet 0, where it converges,
// R_n = e^(-i pi s) int_1^inf u^(s-1) exp(-x u - y/(2u)) du, s = n/2.
// dR_n/dx = R_(n+2) and dR_n/dy = R_(n-2)/2 carry the tangents.
//
// Per order: G_n when y = 0, the series in y for small |y|, the even-order
// closed form through a Kambe integral, and for odd orders a shared cache of
// even-order Kambe integrals (or singly evaluated ones, once their weighted
// bounds beat the cache's recurrence). Every value is cached: the caller
// walks the orders downward in steps of 2 and asks for neighbours again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "lattice/accuracy.hpp"
#include "lattice/reduced/reduced_kambe.hpp"
#include "lattice/reduced/sheets.hpp"
#include "numerics/jet.hpp"
#include "special/integrals/gamma.hpp"
#include "special/integrals/kambe.hpp"

namespace quorix_core::lattice::reduced {

using numerics::jet::Jet;

// The caller's in-plane values G_n(x), indexed by max(0, (3 - n)/2); valid for
// one x and sheet.
using PlaneCache = std::vector<std::optional<Complex>>;

// The values of one (x, y) without tangents: shared by every jet width.
class ReducedValues {
 public:
  ReducedValues(Complex x, Complex y, SheetMode mode, double phase);

  // R_n and its magnitude bound (0: no estimate).
  BoundedValue value(std::int32_t n);
  // The series in y; called by value.
  BoundedValue series(std::int32_t n);
  // Records the caller's coefficient of odd order n <= 1 (|y| > 1 only).
  void weigh(std::int32_t n, Complex weight);
  // Switches odd orders to singly evaluated Kambe integrals when their
  // weighted bound beats the recurrence; true once, when it switches.
  bool prefers_single();
  // G_k(x) through the caller's cache.
  Complex plane_value(std::int32_t k, PlaneCache& cache);

  std::optional<double> sheet();

  // Inspection: gamma values computed by the series (once per order of a
  // downward walk), the orders kept for it, whether order n sits in the value
  // cache, the even Kambe cache of the odd closed form and its sign factor,
  // whether the odd orders come from the order table.
  std::uint64_t gamma_values() const { return gamma_values_; }
  std::size_t gamma_orders() const { return orders_.size(); }
  bool cached(std::int32_t n) const { return (newer_ && newer_->n == n) || (older_ && older_->n == n); }
  const std::optional<special::integrals::kambe::EvenKambe>& kambe_cache() const { return kambe_; }
  double kambe_sign() const { return kambe_sign_; }
  bool single() const { return table_in_use_; }

 private:
  struct Slot {
    std::int32_t n;
    BoundedValue value;
  };

  Complex odd_closed_form(std::int32_t n);

  Complex x_;
  Complex y_;
  Complex w_;
  SheetMode mode_;
  double phase_;
  std::optional<std::optional<double>> sheet_;
  std::optional<Slot> newer_;
  std::optional<Slot> older_;
  std::int32_t top_ = 0;
  std::int32_t next_ = 0;
  std::vector<Complex> orders_;  // G_k for k = top, top - 2, ...
  std::optional<special::integrals::gamma::ScaledGammaLadder> ladder_;
  std::optional<special::integrals::kambe::EvenKambe> kambe_;
  double kambe_sign_ = 2.0;
  std::vector<Complex> weights_;  // entry i: coefficient of order 1 - 2i
  std::vector<Complex> table_;    // I_0, I_(-2), ... evaluated singly
  bool table_in_use_ = false;
  std::uint64_t gamma_values_ = 0;
};

// R_n as a jet with a magnitude bound of the same shape.
template <std::size_t N>
struct ReducedJet {
  Jet<N> value;
  accuracy::Rounding<N> bound;
};

template <std::size_t N>
class Reduced {
 public:
  static Reduced create(const Jet<N>& x, const Jet<N>& y, SheetMode mode, double phase) {
    return Reduced(x, y, mode, phase);
  }

  BoundedValue value(std::int32_t n) { return values_.value(n); }

  // Value R_n, tangents R_(n+2) dx + (R_(n-2)/2) dy; R_(n-2) only when y has a tangent.
  ReducedJet<N> get(std::int32_t n) {
    ReducedJet<N> r;
    if constexpr (N == 0) {
      const BoundedValue v = values_.value(n);
      r.value.value = v.value;
      r.bound.value = v.bound;
    } else {
      const BoundedValue up = values_.value(n + 2);
      const BoundedValue here = values_.value(n);
      r.value.value = here.value;
      r.bound.value = here.bound;
      using accuracy::magnitude;
      if (y_varies_) {
        const BoundedValue down = values_.value(n - 2);
        const Complex half_down = down.value * 0.5;
        const bool bounded = !(up.bound == 0.0 && down.bound == 0.0);
        for (std::size_t i = 0; i < N; ++i) {
          r.value.tangents[i] = up.value * x_.tangents[i] + half_down * y_.tangents[i];
          r.bound.tangents[i] = bounded ? up.bound * magnitude(x_.tangents[i]) +
                                              down.bound / 2.0 * magnitude(y_.tangents[i])
                                        : 0.0;
        }
      } else {
        for (std::size_t i = 0; i < N; ++i) {
          r.value.tangents[i] = up.value * x_.tangents[i];
          r.bound.tangents[i] = up.bound == 0.0 ? 0.0 : up.bound * magnitude(x_.tangents[i]);
        }
      }
    }
    return r;
  }

  void weigh(std::int32_t n, Complex weight) { values_.weigh(n, weight); }
  bool prefers_single() { return values_.prefers_single(); }

  // G_n(x) with tangents G_(n+2) dx through the caller's cache; y is not used.
  Jet<N> get_plane_cached(std::int32_t n, PlaneCache& cache) {
    Jet<N> r;
    if constexpr (N == 0) {
      r.value = values_.plane_value(n, cache);
    } else {
      const Complex up = values_.plane_value(n + 2, cache);
      r.value = values_.plane_value(n, cache);
      for (std::size_t i = 0; i < N; ++i) r.tangents[i] = up * x_.tangents[i];
    }
    return r;
  }

  ReducedValues& values() { return values_; }

 private:
  Reduced(const Jet<N>& x, const Jet<N>& y, SheetMode mode, double phase)
      : x_(x), y_(y), values_(x.value, y.value, mode, phase) {
    for (const Complex& t : y.tangents)
      if (t.re != 0.0 || t.im != 0.0) y_varies_ = true;
  }

  Jet<N> x_;
  Jet<N> y_;
  bool y_varies_ = false;
  ReducedValues values_;
};

}  // namespace quorix_core::lattice::reduced
