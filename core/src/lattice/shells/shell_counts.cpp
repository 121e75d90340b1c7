/*
 * Turns the reach of an Ewald summand into shell counts and holds the sum's error constructors.
 * largest_index converts a radius into the largest max-norm index a lattice point within it can
 * have. peak_shells, real_shells and reciprocal_shells each derive a radius from the wave, k or
 * eta and pass it through largest_index. The real and reciprocal results are clamped to between
 * base_limit and 4 times it. reciprocal_shells returns a short and a full limit packed into one
 * word.
 */
#include "lattice/shells/shell_counts.hpp"

#include <cmath>
#include <limits>

#include "lattice/shells/shells.hpp"

namespace quorix_core::lattice::shells {
namespace {

constexpr double two_pi = 6.283185307179586;

// The base limit, or min(n, 4 base) when n exceeds it.
std::uint32_t clamp_limit(double n, std::uint64_t d) {
  const std::uint32_t base = base_limit(d);
  // The negated test also sends NaN to the base. Example for d = 3 (base 16): n = 20 gives 20, and
  // n = 100 gives 64.
  if (!(n > base)) return base;
  return n < 4.0 * base ? static_cast<std::uint32_t>(n) : 4 * base;
}

}  // namespace

Error non_finite_summand() {
  return Error::non_finite("non-finite Ewald summand; change the split parameter or reduce the order");
}

Error cube_dimension() { return Error::invalid("cube requires dimension 1, 2 or 3 and nonnegative size"); }

Error not_converged_error() { return Error::not_converged("Ewald sum did not converge within the shell limit"); }

// Overwrites whatever error the slot held.
void not_converged(std::optional<Error>& slot) { slot = not_converged_error(); }

double largest_index(std::uint64_t d, const geometry::Matrix3& rows, const std::optional<cell::Reduction>& reduction,
                     double radius) {
  double longest = 0.0;
  for (std::uint64_t i = 0; i < d && i < 3; ++i) {
    geometry::Vector3 v{};
    for (std::uint64_t j = 0; j < d && j < 3; ++j) {
      // Without a reduction the rows are used as given; with one, row i becomes sum_j
      // inverse_transpose[i][j] rows_j.
      const double m = reduction ? reduction->inverse_transpose[i][j] : (i == j ? 1.0 : 0.0);
      for (std::size_t c = 0; c < 3; ++c) v[c] += m * rows[j][c];
    }
    longest = std::fmax(longest, std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]));
  }
  // Example: a longest vector of length 2 pi makes the index equal the radius.
  return radius * longest / two_pi;
}

std::int32_t peak_shells(const real::Wave& wave, std::uint64_t d, bool with_derivatives,
                         const geometry::Matrix3& rows, const std::optional<cell::Reduction>& reduction, double decay,
                         double offset) {
  if (!(decay > 0.0)) return 0;
  const std::int64_t m_abs = wave.m < 0 ? -static_cast<std::int64_t>(wave.m) : wave.m;
  std::int64_t w;
  if (wave.kind == WaveKind::cylindrical) {
    w = m_abs;
  } else {
    // Example: a spherical wave with l = 2 in d = 3, without derivatives, gives p = 2. With decay
    // 0.5 the radius becomes offset + 2.
    w = d == 1 ? static_cast<std::int64_t>(wave.l) - m_abs : static_cast<std::int64_t>(wave.l);
  }
  std::int64_t p = w + static_cast<std::int64_t>(d) - 3;
  if (with_derivatives) p += 2;
  if (p < 1) return 0;
  const double n = std::ceil(largest_index(d, rows, reduction, offset + std::sqrt(static_cast<double>(p) / decay))) + 1.0;
  // Saturates to the int32 maximum on overflow or NaN instead of casting out of range.
  if (!(n < 2147483647.0)) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(n);
}

std::uint32_t real_shells(const cell::BlochLattice& lattice, Complex k, Complex eta) {
  const std::uint64_t d = lattice.dim;
  const Complex z = k * eta;
  const Complex z2 = z * z;
  const double a = z2.re;
  const double b = z2.im;
  // A non-positive or NaN Re((k eta)^2) gives no decay estimate, so the base limit is used.
  if (!(a > 0.0)) return base_limit(d);
  const Complex e2 = eta * eta;
  // Equals Re(1/(2 eta^2)), since 1/eta^2 = conj(eta^2)/|eta^2|^2.
  const double h = e2.re / (2.0 * (numerics::abs(e2) * numerics::abs(e2)));
  if (a < std::fabs(b) && (d == 3 || !(h > small_split_bound))) return base_limit(d);
  const double radius = std::sqrt(2.0 * (std::fmax(h, 0.0) + 50.0) / a);
  const double n = std::ceil(largest_index(d, lattice.reciprocal, lattice.direct_reduction, radius)) + 2.0;
  return clamp_limit(n, d);
}

std::uint64_t reciprocal_shells(const cell::BlochLattice& lattice, const geometry::Vector3& kpar, Complex k,
                                Complex eta) {
  const std::uint64_t d = lattice.dim;
  const double abs_eta = numerics::abs(eta);
  // The short radius grows with the split: r1 = |k| sqrt(1 + 100 |eta|^2), widened below by
  // |kpar|.
  const double r1 = numerics::abs(k) * std::sqrt(std::fma(100.0, abs_eta * abs_eta, 1.0));
  const double kk = std::sqrt((kpar[0] * kpar[0] + kpar[1] * kpar[1]) + kpar[2] * kpar[2]);
  const std::uint32_t short_limit =
      clamp_limit(std::ceil(largest_index(d, lattice.lattice, lattice.reciprocal_reduction, r1 + kk)) + 2.0, d);
  const Complex z = k * eta;
  const Complex z2 = z * z;
  const double modulus = numerics::abs(z2);
  // q = Re(1/z^2). When it is not positive there is no second radius, and the full limit stays at
  // the short one.
  const double q = z2.re / (modulus * modulus);
  const double r2 = q > 0.0 ? std::sqrt(100.0 / q) : 0.0;
  std::uint32_t full_limit = short_limit;
  if (r2 > r1)
    full_limit = clamp_limit(std::ceil(largest_index(d, lattice.lattice, lattice.reciprocal_reduction, kk + r2)) + 2.0, d);
  // Short limit high and full limit low, so the short count acts as the sum's minimum.
  return pack(short_limit, full_limit);
}

}  // namespace quorix_core::lattice::shells
