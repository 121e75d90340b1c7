// The pieces of the Q-matrix sum shared by the value and both derivatives:
// the surface point, weight and normal of one sample, complex cross and
// triple products, and the per-sample map on the worker pool.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "ebcm/qmat.hpp"
#include "numerics/parallel.hpp"
#include "threads.hpp"

namespace quorix_core::ebcm::detail {

using Vector = std::array<double, 3>;

// One sample of the generating curve at azimuth 0.
struct Geometry {
  double sine = 0.0;
  double cosine = 0.0;
  Position point{};
  double weight = 0.0;
  Vector normal{};
  // w sin t: the derivative of the weight along r with the radial area factor.
  double area = 0.0;
  // dP/dr = dN/dr = r^ = (sin t, 0, cos t) and dN/dr' = -t^ = (-cos t, 0, sin t).
  Vector radial{};
  Vector slope_direction{};
};

inline Geometry geometry(const Surface& samples, std::size_t s, bool radial_area_factor) {
  Geometry g;
  const double theta = samples.polar_angles[s];
  const double r = samples.radii[s];
  const double slope = samples.slopes[s];
  ::sincos(theta, &g.sine, &g.cosine);
  g.point = {r * g.sine, r * 0.0, r * g.cosine};
  g.area = samples.weights[s] * g.sine;
  g.weight = radial_area_factor ? (g.sine * samples.weights[s]) * r : g.sine * samples.weights[s];
  // r r^ - r' t^ with t^ = (cos t, 0, -sin t)
  g.normal = {r * g.sine - slope * g.cosine, r * 0.0 + slope * 0.0, r * g.cosine + slope * g.sine};
  g.radial = {g.sine, 0.0, g.cosine};
  g.slope_direction = {-g.cosine, 0.0, g.sine};
  return g;
}

// a x b, complex, without conjugation.
inline WaveValue cross(const WaveValue& a, const WaveValue& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// n . c for a real n.
inline Complex dot(const Vector& n, const WaveValue& c) { return (n[0] * c[0] + n[1] * c[1]) + n[2] * c[2]; }

// a + b, entry by entry.
inline WaveValue add(const WaveValue& a, const WaveValue& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// a . c, complex, without conjugation.
inline Complex dot(const WaveValue& a, const WaveValue& c) { return (a[0] * c[0] + a[1] * c[1]) + a[2] * c[2]; }

// b x n for a real n: with it the triple product n . (a x b) = a . (b x n).
inline WaveValue cross(const WaveValue& b, const Vector& n) {
  return {b[1] * n[2] - b[2] * n[1], b[2] * n[0] - b[0] * n[2], b[0] * n[1] - b[1] * n[0]};
}

// n . (a x b).
inline Complex triple(const Vector& n, const WaveValue& a, const WaveValue& b) { return dot(n, cross(a, b)); }

// J v with J(c, i) = dV_c/dx_i of a wave's jet.
inline WaveValue along(const SphericalJet& jet, const Vector& v) {
  WaveValue out;
  for (std::size_t c = 0; c < 3; ++c) {
    const Complex* row = jet.data() + fields::WaveJet::jacobian_offset + 3 * c;
    out[c] = (row[0] * v[0] + row[1] * v[1]) + row[2] * v[2];
  }
  return out;
}

inline WaveValue value_of(const SphericalJet& jet) { return {jet[0], jet[1], jet[2]}; }
inline WaveValue dk_of(const SphericalJet& jet) {
  const std::size_t k = fields::WaveJet::k_offset;
  return {jet[k], jet[k + 1], jet[k + 2]};
}

// f(s) -> Result<T> for every sample in sample order on the worker pool; of
// several failing samples the lowest is reported.
template <class F>
auto per_sample(std::size_t n, F&& f) {
  return numerics::parallel::try_map(n, true, std::forward<F>(f));
}

}  // namespace quorix_core::ebcm::detail
