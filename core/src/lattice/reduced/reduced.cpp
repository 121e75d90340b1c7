/*
 * Evaluates R_n for one (x, y) by choosing, per order, among G_n at y = 0, the series in y, the
 * even Kambe closed form and the odd closed form. value keeps its last two results in newer_ and
 * older_, so a downward walk that revisits neighbours reuses them. series builds G_k downward from
 * one scaled-gamma ladder and keeps them in orders_ for a single parity. weigh collects the
 * caller's odd-order coefficients, and prefers_single may then move odd orders to a table of
 * singly evaluated Kambe integrals, clearing both value slots.
 */
#include "lattice/reduced/reduced.hpp"

#include <cassert>
#include <cmath>

namespace quorix_core::lattice::reduced {

namespace {

using accuracy::magnitude;

// 2^-54: relative size of a series term below which the sum has settled.
constexpr double settled = 5.551115123125783e-17;
// Terms j = 0..63 at most.
constexpr std::int32_t last_series_step = 62;

bool both_zero(Complex c) { return c.re == 0.0 && c.im == 0.0; }

// i^k (above the axis) or (-i)^k, from k modulo 4.
Complex quarter_turns(std::int32_t k, bool above) {
  switch (((k % 4) + 4) % 4) {
    case 0:
      return {1.0, 0.0};
    case 1:
      return above ? Complex{0.0, 1.0} : Complex{0.0, -1.0};
    case 2:
      return {-1.0, 0.0};
    default:
      return above ? Complex{0.0, -1.0} : Complex{0.0, 1.0};
  }
}

}  // namespace

ReducedValues::ReducedValues(Complex x, Complex y, SheetMode mode, double phase)
    : x_(x), y_(y), w_(polar_sqrt(y)), mode_(mode), phase_(phase) {}

std::optional<double> ReducedValues::sheet() {
  // sheet_ caches the optional sheet itself, so a Principal mode's nullopt is also computed only
  // once.
  if (!sheet_) sheet_ = sheet_index(mode_, phase_, x_);
  return *sheet_;
}

BoundedValue ReducedValues::value(std::int32_t n) {
  if (newer_ && newer_->n == n) return newer_->value;
  if (older_ && older_->n == n) return older_->value;
  BoundedValue result;
  // With y = 0 the series reduces to its j = 0 term, G_n itself, with no bound estimate.
  if (both_zero(y_)) {
    result = {gamma_limit(n, sheet(), x_), 0.0};
  } else {
    const double a = numerics::abs(y_);
    if (n % 2 == 0) {
      // Even orders use the series for |y| <= 0.01 when n >= -2, and for |y| <= 1 when n <= -4.
      // For example, n = 0 with |y| = 0.5 takes the Kambe closed form, while n = -4 takes the
      // series.
      const bool small = n >= -2 ? a <= 0.01 : (n <= -4 && a <= 1.0);
      result = small ? series(n) : reduced_kambe(n, mode_, x_, w_, phase_);
    } else {
      // Odd orders take the series up to |y| <= 1, and either way their bound is 0.
      result = {a <= 1.0 ? series(n).value : odd_closed_form(n), 0.0};
    }
  }
  // The previous newest result moves to older_, so order n and the order asked before it both stay
  // available.
  older_ = newer_;
  newer_ = Slot{n, result};
  return result;
}

BoundedValue ReducedValues::series(std::int32_t n) {
  // c carries (y/2)^j / j!, updated by h/j each step, and total sums the term magnitudes as the
  // bound.
  const Complex h = y_ * 0.5;
  const double abs_y = 2.0 * numerics::abs(h);
  Complex c{1.0, 0.0};
  Complex sum;
  double total = 0.0;
  const Complex x_below = below_axis(x_);
  for (std::int32_t j = 0;; ++j) {
    if (j > 0) {
      const double jd = static_cast<double>(j);
      c = c * Complex{h.re / jd, h.im / jd};
      // Once the coefficient underflows to zero, every later term is zero as well.
      if (both_zero(c)) break;
    }
    const std::int32_t m = n - 2 * j;
    // The first order requested fixes top_. Orders at least two above it are computed directly,
    // and lower ones come from the ladder.
    if (orders_.empty()) top_ = next_ = m;
    Complex g;
    if (m >= top_ + 2) {
      g = gamma_limit(m, sheet(), x_);
      ++gamma_values_;
    } else {
      // One parity per object: the cache is indexed by (top - m)/2.
      assert((top_ - m) % 2 == 0);
      if (!ladder_) {
        special::integrals::gamma::ScaledGammaLadder ladder;
        // The ladder starts at degree top_/2. Each next_lower result is turned by i^k or (-i)^k
        // and moved onto the sheet.
        ladder.degree = static_cast<double>(top_) / 2.0;
        ladder.x = x_below;
        ladder.abs_x = numerics::abs(x_below);
        ladder.exp_neg_x = numerics::exp(-x_below);
        ladder_ = ladder;
      }
      const bool above = x_below.im > 0.0;
      // Fills orders_ down to m, so index (top_ - m)/2 exists. For example, top_ = 3 and m = -1
      // push G_3, G_1 and G_-1, and the read is index 2.
      while (next_ >= m) {
        const Complex e = ladder_->next_lower();
        ++gamma_values_;
        const std::int32_t k = next_;
        orders_.push_back(on_sheet(k, sheet(), x_, e * quarter_turns(k, above)));
        next_ = k - 2;
      }
      g = orders_[static_cast<std::size_t>((top_ - m) / 2)];
    }
    const Complex t = c * g;
    sum = sum + t;
    const double d = magnitude(t);
    total = total + d;
    if (j >= 1) {
      // A NaN comparison continues.
      const bool more = j <= last_series_step && (!(abs_y <= j) || !(d <= settled * total));
      if (!more) break;
    }
  }
  return {sum, total};
}

Complex ReducedValues::odd_closed_form(std::int32_t n) {
  Complex k;
  if (table_in_use_) {
    // Order n = 1 - 2i reads table entry i, I_(n-1); for example, n = -3 reads I_(-4) at i = 2.
    // Orders past the table are evaluated singly.
    const std::int32_t i = (1 - n) / 2;
    if (i >= 0 && static_cast<std::size_t>(i) < table_.size()) {
      k = table_[static_cast<std::size_t>(i)];
    } else {
      k = special::integrals::kambe::kambe_with_bound(n - 1, kambe_->argument(), kambe_->lower_limit()).value;
    }
  } else {
    if (!kambe_) {
      const KambeArguments args = kambe_arguments(x_, w_);
      Complex v = args.v;
      kambe_sign_ = 2.0;
      const double half = -phase_ / 2.0;
      const Complex zeta = mode_ == SheetMode::FollowPhase ? Complex{std::cos(half), std::sin(half)}
                                                           : numerics::conj(numerics::complex_sqrt(below_axis(x_)));
      // The sign of v is fixed once, from the first odd order's arguments, and is shared by every
      // later odd order through kambe_sign_, which also carries the closed form's factor 2.
      const Complex p = v * args.r;
      // Re(p zeta) < 0: the other sign of the Kambe argument.
      if (p.re * zeta.re < p.im * zeta.im) {
        v = -v;
        kambe_sign_ = -2.0;
      }
      // Principal values of half-integer degree are those of sheet 0 below the
      // real axis and their negatives above it.
      if (mode_ == SheetMode::Principal && below_axis(x_).im > 0.0) kambe_sign_ = -kambe_sign_;
      kambe_ = special::integrals::kambe::EvenKambe::create(args.r, v);
    }
    k = kambe_->get(n - 1);
  }
  return (k * kambe_sign_) * numerics::powi(w_, n);
}

void ReducedValues::weigh(std::int32_t n, Complex weight) {
  // Only orders that the odd closed form serves record weights (odd n <= 1 with |y| > 1), and none
  // are recorded once the table is in use.
  if (table_in_use_ || n % 2 == 0 || numerics::abs(y_) <= 1.0 || n > 1) return;
  const auto i = static_cast<std::size_t>((1 - n) / 2);
  if (weights_.size() < i + 1) weights_.resize(i + 1);
  weights_[i] = weights_[i] + weight;
}

bool ReducedValues::prefers_single() {
  if (!kambe_ || table_in_use_ || weights_.empty()) return false;
  const Complex w = w_.re < 0.0 ? -w_ : w_;
  const Complex w2 = w * w;
  const double q = numerics::norm_sqr(w2);
  // p_i = e W^(1 - 2i): the coefficients of R_(1-2i) as coefficients of I_(-2i).
  std::vector<Complex> scaled(weights_.size());
  Complex p = w * kambe_sign_;
  for (std::size_t i = 0; i < weights_.size(); ++i) {
    scaled[i] = p * weights_[i];
    // Dividing by w^2 as conj(w^2)/|w^2|^2 gives p_i = kambe_sign * w^(1-2i).
    p = (p * numerics::conj(w2)) / q;
  }
  const special::integrals::kambe::EvenKambe::SumBounds recurrence = kambe_->sum_bounds(scaled);
  // The switch goes on only if the recurrence bound is a number and exceeds its magnitude
  // estimate, or that estimate is NaN.
  if (std::isnan(recurrence.bound) || !(recurrence.bound > recurrence.magnitude || std::isnan(recurrence.magnitude)))
    return false;
  std::vector<Complex> table(weights_.size());
  double single = -0.0;
  for (std::size_t i = 0; i < weights_.size(); ++i) {
    const BoundedValue k = special::integrals::kambe::kambe_with_bound(-2 * static_cast<std::int32_t>(i),
                                                                       kambe_->argument(), kambe_->lower_limit());
    table[i] = k.value;
    single = single + magnitude(scaled[i]) * k.bound;
  }
  // Switches only when the summed single-evaluation bound is strictly below the recurrence bound.
  if (std::isnan(single) || !(single < recurrence.bound)) return false;
  table_ = std::move(table);
  table_in_use_ = true;
  // The slots held values taken from the even Kambe cache.
  newer_.reset();
  older_.reset();
  return true;
}

Complex ReducedValues::plane_value(std::int32_t k, PlaneCache& cache) {
  // Orders above 1 all share index 0; otherwise k = 1 maps to 1 and k = -1 to 2.
  const std::int32_t index = (3 - k) / 2 > 0 ? (3 - k) / 2 : 0;
  const auto i = static_cast<std::size_t>(index);
  if (cache.size() < i + 1) cache.resize(i + 1);
  if (!cache[i]) cache[i] = gamma_limit(k, sheet(), x_);
  return *cache[i];
}

}  // namespace quorix_core::lattice::reduced
