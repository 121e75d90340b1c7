// Reference tables and comparisons of the vector-wave tests.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "error.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::vectorwaves::testing {

using Vector3 = std::array<Complex, 3>;

struct HarmonicCase {
  int l, m;
  Complex theta, phi, y, pi, tau;
};

struct SphericalCase {
  int l, m;
  bool singular;
  Complex x, theta, phi;
  Vector3 m_wave, n_wave;
};

struct CylindricalCase {
  int m;
  bool singular;
  Complex kz, xrho, phi, z, k;
  Vector3 m_wave, n_wave;
};

struct PlaneCase {
  Vector3 k, r, m_wave, n_wave;
};

#include "vectorwaves/data/vector_wave_table.inc"

// Euclidean norm of a complex 3-vector (without overflow of the squares).
inline double norm(const Vector3& v) { return std::hypot(abs(v[0]), abs(v[1]), abs(v[2])); }

// |a - b|.
inline double distance(const Vector3& a, const Vector3& b) {
  return norm(Vector3{a[0] - b[0], a[1] - b[1], a[2] - b[2]});
}

// |got - want| / |want| (the plain difference when want is 0).
inline double relative(const Vector3& got, const Vector3& want) {
  const Vector3 d{got[0] - want[0], got[1] - want[1], got[2] - want[2]};
  const double scale = norm(want);
  return scale == 0.0 ? norm(d) : norm(d) / scale;
}

// The accuracy promised at a degree (or cylindrical order).
inline double tolerance(int degree) { return std::abs(degree) <= 40 ? 1e-13 : 1e-12; }

// (N + s M) / sqrt 2 with the literal factor.
inline Vector3 helicity_wave(const Vector3& m_wave, const Vector3& n_wave, int pol) {
  const double sign = pol == 1 ? 1.0 : -1.0;
  Vector3 out;
  for (std::size_t c = 0; c < 3; ++c) out[c] = (n_wave[c] + sign * m_wave[c]) * 0.7071067811865476;
  return out;
}

inline bool same_bits(const Vector3& a, const Vector3& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class T>
std::string message_of(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().text();
}

}  // namespace quorix_core::vectorwaves::testing
