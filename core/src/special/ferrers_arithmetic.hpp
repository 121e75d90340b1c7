// Helpers shared by the Ferrers routines near +1 (ferrers.cpp) and the
// continuation to negative arguments (ferrers_reflection.cpp).
#pragma once

#include <cmath>
#include <cstdint>

#include "numerics/integers.hpp"
#include "special/ferrers.hpp"

namespace quorix_core::special::ferrers {

// Relative tolerance of the series: 2^-54.
constexpr double series_tolerance = 0x1p-54;
// Recurrences move their magnitude into a separate exponent beyond 2^512.
constexpr double rescale_threshold = 0x1p512;
constexpr double rescale_factor = 0x1p-512;
constexpr std::int64_t rescale_exponent = 512;

inline double sign_power(std::uint32_t k) { return (k % 2 == 0) ? 1.0 : -1.0; }

using numerics::order_magnitude;

inline Scaled with_exponent(Scaled s, std::int64_t extra) { return Scaled::normalise(s.mantissa, s.exponent + extra); }

// The series stopping rule. M is the running magnitude sum of the terms (the
// leading term included); a sum is finished after two consecutive small terms
// whose geometric tail bound is below the tolerance.
class TailTest {
 public:
  explicit TailTest(double leading_magnitude) : magnitude_(leading_magnitude) {}

  // Adds a term of magnitude tau with ratio bound u; true once finished.
  bool observe(double tau, double u) {
    magnitude_ += tau;
    const bool small_now = tau <= series_tolerance * magnitude_;
    if (small_ && small_now && tail_is_small(tau, u)) finished_ = true;
    small_ = small_now;
    return finished_;
  }

  // Adds tau to the magnitude sum without testing.
  void add_magnitude(double tau) { magnitude_ += tau; }

  // Whether a single small term with a small tail ends the sum.
  bool single_term_ends(double tau, double u) const {
    return tau <= series_tolerance * magnitude_ && tail_is_small(tau, u);
  }

  bool finished() const { return finished_; }

 private:
  bool tail_is_small(double tau, double u) const {
    return u < 1.0 && tau * u <= (1.0 - u) * series_tolerance * magnitude_;
  }

  double magnitude_;
  bool small_ = false;
  bool finished_ = false;
};

// The step budget of one series: the step that exhausts it fails.
class StepBudget {
 public:
  bool spend() { return --left_ > 0; }

 private:
  int left_ = series_step_budget;
};

}  // namespace quorix_core::special::ferrers
