// Regular solid harmonics R_l^m(x, y, z) = r^l P_l^m(cos theta) e^{i m phi}
// with their Cartesian derivatives, the normalisation of the orthonormal
// spherical harmonics, and a table of factorial ratios that visits every
// harmonic up to a maximal degree in one pass of the recurrences.
//
// P_l^m carries the phase (-1)^m, so R_1^1 = -(x + iy); negative orders are
// R_l^{-m} = (-1)^m (l - m)!/(l + m)! conj(R_l^m).
#pragma once

#include <array>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "numerics/complex.hpp"
#include "special/factorial.hpp"

namespace quorix_core::special::harmonics {

// Value, gradient (d/dx, d/dy, d/dz) and second derivatives d2/dx_i dx_j row
// by row (xx, xy, xz, yx, yy, yz, zx, zy, zz).
struct SolidHarmonic {
  Complex value;
  std::array<Complex, 3> gradient{};
  std::array<Complex, 9> hessian{};
};

enum class SolidOrder : std::uint8_t {
  first,   // value and gradient; the second derivatives stay zero
  second,  // all thirteen entries
};

// R_l^m at point with its derivatives; all zeros when |m| > l (every l < 0).
SolidHarmonic solid(std::int32_t l, std::int32_t m, const std::array<double, 3>& point, SolidOrder order);

// sqrt((2l + 1)/(4 pi) (l - m)!/(l + m)!), for l < 2^30.
double harmonic_normalization(std::int32_t l, std::int32_t m);

// A harmonic and its gradient, as handed to a SolidTable visitor.
struct SolidVisit {
  Complex value;
  std::array<Complex, 3> gradient{};
};

namespace detail {

inline constexpr std::array<Complex, 3> d_xy = {Complex{1.0, 0.0}, Complex{0.0, 1.0}, Complex{0.0, 0.0}};

// R_i^i from R_{i-1}^{i-1}: R_i^i = -(2i - 1)(x + iy) R_{i-1}^{i-1}, the
// derivatives by the product rule with d(x + iy) = (1, i, 0). The steps take
// a SolidHarmonic, or without second derivatives also a SolidVisit.
template <bool Second, class Harmonic>
void sectoral_step(std::int64_t i, Complex xy, Harmonic& h) {
  const double c = -static_cast<double>(2 * i - 1);
  if constexpr (Second) {
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        h.hessian[3 * j + k] =
            c * ((xy * h.hessian[3 * j + k] + d_xy[j] * h.gradient[k]) + d_xy[k] * h.gradient[j]);
  }
  for (int j = 0; j < 3; ++j) h.gradient[j] = c * (xy * h.gradient[j] + d_xy[j] * h.value);
  h.value = c * (xy * h.value);
}

// R_i^mu = C z R_{i-1}^mu - E r^2 R_{i-2}^mu, C = (2i - 1)/(i - mu),
// E = (mu + i - 1)/(i - mu), with the derivatives by the product rule.
template <bool Second, class Harmonic>
Harmonic degree_step(std::int64_t i, std::int64_t mu, const std::array<double, 3>& p, double r2,
                     const Harmonic& h1, const Harmonic& h2) {
  const double c = static_cast<double>(2 * i - 1) / static_cast<double>(i - mu);
  const double e = static_cast<double>(mu + i - 1) / static_cast<double>(i - mu);
  const double z = p[2];
  Harmonic h;
  h.value = c * (z * h1.value) - e * (r2 * h2.value);
  for (int j = 0; j < 3; ++j) {
    const Complex lift = j == 2 ? z * h1.gradient[j] + h1.value : z * h1.gradient[j];
    h.gradient[j] = c * lift - e * (r2 * h2.gradient[j] + (2.0 * p[j]) * h2.value);
  }
  if constexpr (Second) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) {
        Complex lift = z * h1.hessian[3 * j + k];
        if (j == 2) lift = lift + h1.gradient[k];
        if (k == 2) lift = lift + h1.gradient[j];
        Complex drop = (r2 * h2.hessian[3 * j + k] + (2.0 * p[j]) * h2.gradient[k]) + (2.0 * p[k]) * h2.gradient[j];
        if (j == k) drop = drop + 2.0 * h2.value;
        h.hessian[3 * j + k] = c * lift - e * drop;
      }
    }
  }
  return h;
}

// The negative-order partner factor * conj(v) with factor = (-1)^mu (l - mu)!/(l + mu)!.
// Beyond l + mu = 170 the ratio leaves the normal range while the product is an
// ordinary number: the ratio is then applied as its square root twice.
inline Complex negative_order(Complex v, double factor, std::int32_t l, std::int32_t mu) {
  if (factor >= DBL_MIN || factor <= -DBL_MIN) return conj(v) * factor;
  const double root = factorial_ratio_sqrt(l, mu);
  const Complex scaled = (conj(v) * root) * root;
  return (mu & 1) ? -scaled : scaled;
}

}  // namespace detail

// (l - |m|)!/(l + |m|)! with the sign (-1)^|m| for 0 <= l <= lmax, |m| <= l, at
// index l^2 + l + m. The sign makes visited negative orders equal `solid`.
class SolidTable {
 public:
  static SolidTable create(std::uint32_t lmax);

  std::uint32_t lmax() const noexcept { return lmax_; }
  std::span<const double> entries() const noexcept { return entries_; }

  // Calls visitor(index, l, SolidVisit) for every (l, m) of the table at the
  // point `direction` (its length is not assumed to be 1): order mu ascending,
  // within it l ascending, R_l^mu before its partner R_l^{-mu}. Visited values
  // equal `solid` bit for bit.
  template <class Visitor>
  void visit(const std::array<double, 3>& direction, Visitor&& visitor) const;

 private:
  SolidTable(std::uint32_t lmax, std::vector<double> entries) : lmax_(lmax), entries_(std::move(entries)) {}

  std::uint32_t lmax_;
  std::vector<double> entries_;
};

template <class Visitor>
void SolidTable::visit(const std::array<double, 3>& direction, Visitor&& visitor) const {
  const auto& p = direction;
  const double r2 = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
  const Complex xy{p[0], p[1]};
  const std::int64_t lmax = lmax_;
  SolidVisit sectoral;
  sectoral.value = Complex{1.0, 0.0};
  for (std::int64_t mu = 0; mu <= lmax; ++mu) {
    if (mu > 0) detail::sectoral_step<false>(mu, xy, sectoral);
    SolidVisit previous;  // R_{l-2}^mu; zero below the sectoral harmonic
    SolidVisit current = sectoral;
    for (std::int64_t l = mu; l <= lmax; ++l) {
      if (l > mu) {
        SolidVisit next = detail::degree_step<false>(l, mu, p, r2, current, previous);
        previous = current;
        current = next;
      }
      const std::size_t centre = static_cast<std::size_t>(l * l + l);
      visitor(centre + static_cast<std::size_t>(mu), static_cast<std::uint32_t>(l), current);
      if (mu > 0) {
        const std::size_t at = centre - static_cast<std::size_t>(mu);
        const double factor = entries_[at];
        const auto l32 = static_cast<std::int32_t>(l);
        const auto mu32 = static_cast<std::int32_t>(mu);
        SolidVisit partner;
        partner.value = detail::negative_order(current.value, factor, l32, mu32);
        for (int j = 0; j < 3; ++j)
          partner.gradient[j] = detail::negative_order(current.gradient[j], factor, l32, mu32);
        visitor(at, static_cast<std::uint32_t>(l), partner);
      }
    }
  }
}

// One entry of a translation plan's table of five complex numbers per (l, m),
// from a visited harmonic Y with gradient G at the unit direction d, distance
// r, wavenumber k and the radial pair (a, b) of degree l (entries 0..3 of the
// radial table's six doubles per degree: a = (0, 1), b = (2, 3)):
//   T = G - l d Y; entry 0: Y a; entries 1..3: d_j Y (k b) + T_j (a / r); entry 4: Y b r.
// Returns false, writing nothing, when index or l is outside the tables.
bool translation_entry(std::span<std::array<Complex, 5>> out, std::span<const std::array<double, 6>> radial,
                       const std::array<double, 3>& direction, double r, Complex k, std::size_t index,
                       std::uint32_t l, const SolidVisit& harmonic);

}  // namespace quorix_core::special::harmonics
