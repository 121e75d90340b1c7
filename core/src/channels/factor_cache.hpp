// The Legendre factor pairs of one channel direction for all degrees up to a
// basis's highest degree, filled order by order on first use by the same
// recurrence as legendre_factor_pair (so every pair is bit-identical to it):
// one pass per order instead of one per mode, with the powers, phases and
// divisor factor its modes share (internal to the channels folder).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "special/legendre.hpp"

namespace quorix_core::channels::detail {

template <class T>
class FactorCache {
 public:
  using Pair = special::legendre::FactorPair<T>;

  explicit FactorCache(std::int32_t lmax)
      : lmax_(lmax),
        pairs_(std::size_t(lmax + 1) * std::size_t(2 * lmax + 1)),
        filled_(std::size_t(2 * lmax + 1)),
        powers_(std::size_t(2 * lmax + 1)),
        powered_(std::size_t(2 * lmax + 1)) {}

  // Forget the pairs and powers (a new direction).
  void reset() {
    std::fill(filled_.begin(), filled_.end(), char{0});
    std::fill(powered_.begin(), powered_.end(), char{0});
    phase_at_ = nullptr;
    divided_ = false;
  }

  // The phase at position r, kept for the next modes at the same position.
  template <class F>
  T phase(const double* r, F&& make) const {
    if (r != phase_at_) {
      phase_ = make();
      phase_at_ = r;
    }
    return phase_;
  }

  // The divisor's channel factor, made once per direction.
  template <class F>
  T divisor(F&& make) const {
    if (!divided_) {
      divisor_ = make();
      divided_ = true;
    }
    return divisor_;
  }

  // v^n for |n| <= lmax, computed once between resets; v (the azimuth factor)
  // must be the same between resets.
  T power(const T& v, std::int32_t n) const {
    const std::size_t i = std::size_t(n + lmax_);
    if (!powered_[i]) {
      powers_[i] = numerics::jet::powi(v, n);
      powered_[i] = 1;
    }
    return powers_[i];
  }

  // The pair (F_l^m, F_{l-1}^m) at x, for |m| <= l <= lmax; x must be the
  // same between resets.
  Pair operator()(std::int32_t l, std::int32_t m, const T& x) const {
    const std::size_t column = std::size_t(m + lmax_);
    if (!filled_[column]) fill(m, x);
    return pairs_[column * std::size_t(lmax_ + 1) + std::size_t(l)];
  }

 private:
  void fill(std::int32_t m, const T& x) const {
    const std::size_t column = std::size_t(m + lmax_);
    Pair* at = pairs_.data() + column * std::size_t(lmax_ + 1);
    const std::int32_t e = m < 0 ? -m : m;
    T f = special::legendre::detail::unit(x);
    if (m > 0) {
      for (std::int32_t i = 1; i <= m; ++i) f = f * -double(2 * i - 1);
    } else {
      for (std::int32_t i = 1; i <= e; ++i) f = f * (1.0 / double(2 * i));
    }
    at[e] = {f, T{}};
    if (e < lmax_) {
      const double first = double(2 * e + 1) / double(e - m + 1);
      T older = f;
      T newer = (x * first) * f;
      at[e + 1] = {newer, older};
      for (std::int32_t k = e + 2; k <= lmax_; ++k) {
        T next = ((x * double(2 * k - 1)) * newer - older * double(k + m - 1)) * (1.0 / double(k - m));
        older = newer;
        newer = next;
        at[k] = {newer, older};
      }
    }
    filled_[column] = 1;
  }

  std::int32_t lmax_;
  mutable std::vector<Pair> pairs_;
  mutable std::vector<char> filled_;
  mutable std::vector<T> powers_;
  mutable std::vector<char> powered_;
  mutable const double* phase_at_ = nullptr;
  mutable T phase_{};
  mutable bool divided_ = false;
  mutable T divisor_{};
};

}  // namespace quorix_core::channels::detail
