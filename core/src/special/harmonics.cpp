/*
 * Computes a regular solid harmonic and its derivatives by stepping from R_0^0 up the sectoral
 * recurrence to R_|m|^|m|, then up the degree recurrence to R_l^|m|, and maps negative orders to
 * their conjugate partners. A compile-time flag decides whether second derivatives are carried.
 * SolidTable::create stores the signed factorial ratios those partners use, and translation_entry
 * turns one visited harmonic and a radial row into five complex entries.
 */
#include "special/harmonics.hpp"

#include <cmath>
#include <cstdlib>
#include <numbers>

namespace quorix_core::special::harmonics {

namespace {

// (-1)^mu (l - mu)!/(l + mu)!, the ratio formed as exp(ln(l - mu)! - ln(l + mu)!).
double signed_ratio(std::int32_t l, std::int32_t mu) {
  const double ratio = std::exp(log_factorial(l - mu) - log_factorial(l + mu));
  // For example, l = 2 and mu = 1 give 1!/3! = 1/6 with sign minus, so -1/6. For large l + mu the
  // exponential underflows, and negative_order detects this and recomputes.
  return (mu & 1) ? -ratio : ratio;
}

template <bool Second>
SolidHarmonic solid_of_order(std::int32_t l, std::int32_t m, const std::array<double, 3>& p) {
  // Widening to 64 bits before llabs keeps m = INT32_MIN from overflowing.
  const std::int64_t mu = std::llabs(static_cast<std::int64_t>(m));
  SolidHarmonic h;
  if (mu > l) return h;
  const double r2 = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
  const Complex xy{p[0], p[1]};
  h.value = Complex{1.0, 0.0};
  for (std::int64_t i = 1; i <= mu; ++i) detail::sectoral_step<Second>(i, xy, h);
  SolidHarmonic previous;  // R_{mu-1}^mu = 0
  // In this three-term step, at i = mu + 1 the zero previous drops the r^2 term.
  for (std::int64_t i = mu + 1; i <= l; ++i) {
    SolidHarmonic next = detail::degree_step<Second>(i, mu, p, r2, h, previous);
    previous = h;
    h = next;
  }
  // Conjugation commutes with differentiation in real coordinates, so the value, gradient and
  // Hessian all take the same factor.
  if (m < 0) {
    const auto mu32 = static_cast<std::int32_t>(mu);
    const double factor = signed_ratio(l, mu32);
    h.value = detail::negative_order(h.value, factor, l, mu32);
    for (Complex& g : h.gradient) g = detail::negative_order(g, factor, l, mu32);
    for (Complex& g : h.hessian) g = detail::negative_order(g, factor, l, mu32);
  }
  return h;
}

}  // namespace

SolidHarmonic solid(std::int32_t l, std::int32_t m, const std::array<double, 3>& point, SolidOrder order) {
  if (order == SolidOrder::second) return solid_of_order<true>(l, m, point);
  return solid_of_order<false>(l, m, point);
}

double harmonic_normalization(std::int32_t l, std::int32_t m) {
  constexpr double four_pi = 4.0 * std::numbers::pi;  // 12.566370614359172
  return std::sqrt(static_cast<double>(2 * l + 1) / four_pi) * factorial_ratio_sqrt(l, m);
}

SolidTable SolidTable::create(std::uint32_t lmax) {
  std::vector<double> entries;
  const std::size_t degrees = static_cast<std::size_t>(lmax) + 1;
  entries.reserve(degrees * degrees);
  for (std::int64_t l = 0; l <= static_cast<std::int64_t>(lmax); ++l) {
    // Entries come out in index order l^2 + l + m. For example, lmax = 1 yields 1, -1/2, 1, -1/2
    // for (0,0), (1,-1), (1,0), (1,1).
    for (std::int64_t m = -l; m <= l; ++m)
      entries.push_back(signed_ratio(static_cast<std::int32_t>(l), static_cast<std::int32_t>(std::llabs(m))));
  }
  return SolidTable(lmax, std::move(entries));
}

bool translation_entry(std::span<std::array<Complex, 5>> out, std::span<const std::array<double, 6>> radial,
                       const std::array<double, 3>& direction, double r, Complex k, std::size_t index,
                       std::uint32_t l, const SolidVisit& harmonic) {
  if (index >= out.size() || l >= radial.size()) return false;
  const std::array<double, 6>& row = radial[l];
  const Complex a{row[0], row[1]};
  const Complex b{row[2], row[3]};
  const Complex y = harmonic.value;
  const double degree = static_cast<double>(l);
  const Complex kb = k * b;
  const Complex a_over_r = a / r;
  std::array<Complex, 5>& entry = out[index];
  entry[0] = y * a;
  for (int j = 0; j < 3; ++j) {
    // By Euler's theorem, d.G = l Y for a unit d, so T is the part of G orthogonal to d.
    const Complex tangential = harmonic.gradient[j] - (degree * direction[j]) * y;
    entry[1 + j] = (direction[j] * y) * kb + tangential * a_over_r;
  }
  entry[4] = (y * b) * r;
  return true;
}

}  // namespace quorix_core::special::harmonics
