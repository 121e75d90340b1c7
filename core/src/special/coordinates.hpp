// Points and vector components between Cartesian (x, y, z), cylindrical
// (rho, phi, z), spherical (r, theta, phi) and polar (rho, phi) coordinates,
// with forward and reverse derivatives.
//
// A vector's components are taken in the local orthonormal basis of its
// system at the point: (e_x, e_y, e_z), (e_rho, e_phi, e_z), (e_r, e_theta,
// e_phi). The vector transform is v -> M(p) v with the rotation M whose rows
// are the target unit vectors in source components.
//
// `point` and `vector` are the one evaluation of the transforms: every caller
// (the bindings' walks, ufunc loops, scalar fast paths) uses them, so that all
// agree bit for bit. Their operation order is fixed:
//  - a length h(a, b) is sqrt(fma(a, a, b b)) when max(|a|, |b|) lies in
//    [1e-150, 1e150] and hypot(a, b) otherwise (also for two zeros);
//  - the sine and cosine of one angle come from one sincos;
//  - two trigonometric factors are multiplied first, then the component;
//  - sums run in component order, and the structural zeros of the rotation
//    are never multiplied in, so signed zeros come out as the formulas say.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "error.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::special::coordinates {

// The transform codes, in their fixed order.
enum class Kind : std::uint8_t {
  car2cyl = 0,
  car2sph = 1,
  cyl2car = 2,
  cyl2sph = 3,
  sph2car = 4,
  sph2cyl = 5,
  car2pol = 6,
  pol2car = 7,
};

inline constexpr std::uint8_t kind_count = 8;

// Coordinates per point: 2 for the polar pair, else 3.
inline constexpr std::size_t dimension(Kind kind) { return kind == Kind::car2pol || kind == Kind::pol2car ? 2 : 3; }

using Point = std::array<double, 3>;
using Vector = std::array<Complex, 3>;

// M, dM/d alpha_1, dM/d alpha_2, each a row-major 3 x 3 matrix.
using Frame = std::array<double, 27>;

struct VectorGradient {
  Vector vector{};
  Point point{};
};

inline constexpr const char* coordinates_text = "coordinates must be finite";
inline constexpr const char* axis_text = "coordinate derivative is undefined at this axis or origin";
inline constexpr const char* vector_tangent_text = "vector and tangent must be finite";
inline constexpr const char* vector_cotangent_text = "vector and cotangent must be finite";

// ---- Conversions ----------------------------------------------------------------------------

// h(a, b): the length of (a, b) without overflow or underflow.
inline double length(double a, double b) {
  constexpr double smallest = 1e-150;  // squares stay normal above this
  constexpr double largest = 1e150;    // and finite below this
  const double m = std::fmax(std::fabs(a), std::fabs(b));
  if (m >= smallest && m <= largest) return std::sqrt(std::fma(a, a, b * b));
  return std::hypot(a, b);
}

struct SinCos {
  double s;
  double c;
};

inline SinCos sin_cos(double angle) {
  SinCos sc;
  ::sincos(angle, &sc.s, &sc.c);
  return sc;
}

// The point in the target system; for the polar pair the third component
// is ignored and returned as 0. No check of finiteness (`validate`).
inline Point point(const Point& p, Kind kind) {
  switch (kind) {
    case Kind::car2cyl: return {length(p[0], p[1]), std::atan2(p[1], p[0]), p[2]};
    case Kind::car2sph: {
      const double rho = length(p[0], p[1]);
      return {length(rho, p[2]), std::atan2(rho, p[2]), std::atan2(p[1], p[0])};
    }
    case Kind::cyl2car: {
      const SinCos phi = sin_cos(p[1]);
      return {p[0] * phi.c, p[0] * phi.s, p[2]};
    }
    case Kind::cyl2sph: return {length(p[0], p[2]), std::atan2(p[0], p[2]), p[1]};
    case Kind::sph2car: {
      const SinCos theta = sin_cos(p[1]);
      const SinCos phi = sin_cos(p[2]);
      const double rho = p[0] * theta.s;
      return {rho * phi.c, rho * phi.s, p[0] * theta.c};
    }
    case Kind::sph2cyl: {
      const SinCos theta = sin_cos(p[1]);
      return {p[0] * theta.s, p[2], p[0] * theta.c};
    }
    case Kind::car2pol: return {length(p[0], p[1]), std::atan2(p[1], p[0]), 0.0};
    case Kind::pol2car: {
      const SinCos phi = sin_cos(p[1]);
      return {p[0] * phi.c, p[0] * phi.s, 0.0};
    }
  }
  return {};
}

// The components of v (at the source point p) in the target basis: real or
// complex T, the same real combination on real and imaginary parts. For the
// polar pair the third component is ignored and returned as 0.
template <class T>
std::array<T, 3> vector(const std::array<T, 3>& v, const Point& p, Kind kind) {
  switch (kind) {
    case Kind::car2cyl:
    case Kind::car2pol: {
      const SinCos phi = sin_cos(std::atan2(p[1], p[0]));
      return {v[0] * phi.c + v[1] * phi.s, v[1] * phi.c - v[0] * phi.s, kind == Kind::car2cyl ? v[2] : T{}};
    }
    case Kind::cyl2car:
    case Kind::pol2car: {
      const SinCos phi = sin_cos(p[1]);
      return {v[0] * phi.c - v[1] * phi.s, v[0] * phi.s + v[1] * phi.c, kind == Kind::cyl2car ? v[2] : T{}};
    }
    case Kind::car2sph: {
      const SinCos theta = sin_cos(std::atan2(length(p[0], p[1]), p[2]));
      const SinCos phi = sin_cos(std::atan2(p[1], p[0]));
      const double sc = theta.s * phi.c, ss = theta.s * phi.s;
      const double cc = theta.c * phi.c, cs = theta.c * phi.s;
      return {(v[0] * sc + v[1] * ss) + v[2] * theta.c, (v[0] * cc + v[1] * cs) - v[2] * theta.s,
              v[1] * phi.c - v[0] * phi.s};
    }
    case Kind::sph2car: {
      const SinCos theta = sin_cos(p[1]);
      const SinCos phi = sin_cos(p[2]);
      const double sc = theta.s * phi.c, ss = theta.s * phi.s;
      const double cc = theta.c * phi.c, cs = theta.c * phi.s;
      return {(v[0] * sc + v[1] * cc) - v[2] * phi.s, (v[0] * ss + v[1] * cs) + v[2] * phi.c,
              v[0] * theta.c - v[1] * theta.s};
    }
    case Kind::cyl2sph: {
      const SinCos theta = sin_cos(std::atan2(p[0], p[2]));
      return {v[0] * theta.s + v[2] * theta.c, v[0] * theta.c - v[2] * theta.s, v[1]};
    }
    case Kind::sph2cyl: {
      const SinCos theta = sin_cos(p[1]);
      return {v[0] * theta.s + v[1] * theta.c, v[2], v[0] * theta.c - v[1] * theta.s};
    }
  }
  return {};
}

// ---- Checks, frame and derivatives -----------------------------------------------------------

// Invalid "coordinates must be finite" unless all three components are finite.
Status validate(const Point& p);

// The rotation of the vector transform at p and its derivatives with respect
// to the frame angles (phi; theta and phi for car2sph and sph2car; theta for
// cyl2sph and sph2cyl), with the products of `vector`. Does not validate.
Frame frame(const Point& p, Kind kind);

// J t with the point transform's Jacobian J at p; Invalid on a non-finite
// point or tangent, or at an axis or the origin where J t is undefined.
Result<Point> point_pushforward(const Point& p, Kind kind, const Point& tangent);

// J^T c: the gradient with respect to the source coordinates.
Result<Point> point_pullback(const Point& p, Kind kind, const Point& cotangent);

// M dv + (dM) v along the point tangent dp.
Result<Vector> vector_pushforward(const Vector& v, const Point& p, Kind kind, const Vector& dv, const Point& dp);

// (M^T c, the real point gradient Re sum_i conj(c_i) (dM/dp v)_i).
Result<VectorGradient> vector_pullback(const Vector& v, const Point& p, Kind kind, const Vector& cotangent);

}  // namespace quorix_core::special::coordinates
