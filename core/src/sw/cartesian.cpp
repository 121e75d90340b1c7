/*
 * Builds one translation coefficient with its x, y, z and k derivatives as a jet.
 * cartesian_translation first checks both modes and that k and the displacement are finite.
 * resolve then turns the displacement into a distance and a unit direction. For each coupling
 * term, the radial triple at k r feeds harmonic, and the resulting jets are scaled by the term's
 * coefficient and summed. At a displacement too small to resolve, harmonic switches to the origin
 * limits in unresolved_harmonic.
 */
#include "sw/cartesian.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "basis.hpp"
#include "special/harmonics.hpp"
#include "sw/coupling.hpp"

namespace quorix_core::sw::cartesian {

namespace {

// Coefficients of x, y and z in r Y_1^q for q = -1, 0, 1: (x - iy)/2, z and
// -(x + iy); the y column is the factor of i.
struct DegreeOneRow {
  double x, y, z;
};
// Row q + 1 belongs to order q, and the y entry becomes imaginary when applied: row -1 gives the
// tangents (k z'/2, -i k z'/2, 0).
constexpr DegreeOneRow degree_one[3] = {{0.5, -0.5, 0.0}, {0.0, 0.0, 1.0}, {-1.0, -1.0, 0.0}};

Translation unresolved_harmonic(std::uint32_t p, std::int32_t q, const special::bessel::RadialTriple& radial,
                                Complex k) {
  Translation t;
  // Only degrees 0 and 1 give anything here: the value z for p = 0, and the degree-one gradient k
  // z' times the row for p = 1. Every other degree, and the k slot always, stays at the zero jet.
  if (p == 0) {
    t.value = radial.value;
  } else if (p == 1 && q >= -1 && q <= 1) {
    const DegreeOneRow& row = degree_one[q + 1];
    const Complex kz1 = k * radial.first;
    t.tangents[0] = row.x * kz1;
    t.tangents[1] = Complex{0.0, row.y} * kz1;
    t.tangents[2] = row.z * kz1;
  }
  return t;
}

}  // namespace

Geometry resolve(const std::array<double, 3>& displacement) {
  const auto [x, y, z] = displacement;
  const double largest = std::max({std::fabs(x), std::fabs(y), std::fabs(z)});
  // The negated test also sends NaN to the unresolved case. Example: (3, 4, 0) scales to (0.75, 1,
  // 0), giving v = 1.25, r = 5 and direction (0.6, 0.8, 0).
  if (!(largest >= DBL_MIN)) return Geometry{};
  const double xs = x / largest, ys = y / largest, zs = z / largest;
  const double v = std::sqrt(zs * zs + (xs * xs + ys * ys));
  return Geometry{true, largest * v, {xs / v, ys / v, zs / v}};
}

Translation harmonic(std::uint32_t p, std::int32_t q, const Geometry& geometry,
                     const special::bessel::RadialTriple& radial, Complex k) {
  if (!geometry.resolved) return unresolved_harmonic(p, q, radial, k);
  const auto& u = geometry.direction;
  const special::harmonics::SolidHarmonic solid =
      special::harmonics::solid(static_cast<std::int32_t>(p), q, u, special::harmonics::SolidOrder::first);
  const Complex y = solid.value;
  const Complex z = radial.value;
  const double degree = static_cast<double>(p);
  const Complex z_over_r = z / geometry.r;
  const Complex kz1 = k * radial.first;
  Translation t;
  t.value = z * y;
  // Y(u) is homogeneous of degree p taken at the unit vector: its gradient in
  // the position is (grad Y - p u Y) / r.
  for (int i = 0; i < 3; ++i)
    t.tangents[i] = z_over_r * (solid.gradient[i] - (degree * u[i]) * y) + (u[i] * kz1) * y;
  // The direction does not depend on k, so d/dk of z(k r) Y is r z' Y.
  t.tangents[3] = (geometry.r * radial.first) * y;
  return t;
}

Result<Translation> cartesian_translation(const Mode& destination, const Mode& source,
                                          const std::array<double, 3>& displacement, bool helicity, bool singular,
                                          Complex k) {
  if (auto status = basis::validate_mode(destination); !status) return std::move(status).error();
  if (auto status = basis::validate_mode(source); !status) return std::move(status).error();
  if (!is_finite(k) || !std::isfinite(displacement[0]) || !std::isfinite(displacement[1]) ||
      !std::isfinite(displacement[2]))
    return Error::invalid(finite_text);
  const Geometry geometry = resolve(displacement);
  Translation sum;
  // A singular coefficient here is the all-zero jet, returned before any radial function is asked
  // for at k r = 0.
  if (!geometry.resolved && singular) return sum;
  const Complex kr = k * geometry.r;
  for (const coupling::CouplingTerm& term : coupling::terms(destination, source, helicity)) {
    const auto p = static_cast<std::uint32_t>(term.p);
    // Each term's degree needs its own radial triple; a failing radial call ends the sum and
    // returns its error.
    auto radial = special::bessel::spherical_radial(p, singular, kr);
    if (!radial) return std::move(radial).error();
    sum += harmonic(p, term.q, geometry, *radial, k) * term.coefficient;
  }
  return sum;
}

}  // namespace quorix_core::sw::cartesian
