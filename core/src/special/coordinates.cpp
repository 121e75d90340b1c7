/*
 * Forward and reverse derivatives of the coordinate transforms and of the vector-component
 * rotation. Every kind is one elementary Jacobian step or two chained through a cylindrical point,
 * and the two directions compose their steps in opposite order. `rotation` builds M with its
 * derivatives along the frame angles; `frame` exports them, and the vector derivatives combine
 * them with the angle tangents from the point derivatives. Public entry points reject non-finite
 * input, and at an axis or the origin they return the axis error wherever the derivative has no
 * value.
 */
#include "special/coordinates.hpp"

#include "numerics/finite.hpp"

namespace quorix_core::special::coordinates {

namespace {

using numerics::is_finite;

// All three components are checked, also the third of a polar point.
bool finite(const Point& p) { return is_finite(p[0]) && is_finite(p[1]) && is_finite(p[2]); }
bool finite(const Vector& v) { return is_finite(v[0]) && is_finite(v[1]) && is_finite(v[2]); }

Error axis_error() { return Error::invalid(axis_text); }

bool is_polar(Kind kind) { return dimension(kind) == 2; }

// ---- Jacobians of the elementary steps ---------------------------------------------------
//
// Every kind is one of three steps or a chain of two: car2cyl (also car2pol),
// cyl2sph and their inverses. `third` is false for the polar pair, whose
// third output component is 0.

// rho = h(x, y), phi = atan2(y, x): d rho = (x dx + y dy)/rho,
// d phi = (x dy - y dx)/rho^2. Undefined on the z axis unless dx = dy = 0.
Result<Point> car2cyl_push(const Point& p, const Point& t, bool third) {
  // At rho = 0 only a tangent with no planar part has a value; its rho and phi derivatives are
  // then 0.
  const double rho = length(p[0], p[1]);
  const double z_part = third ? t[2] : 0.0;
  if (rho == 0.0) {
    if (t[0] != 0.0 || t[1] != 0.0) return axis_error();
    return Point{0.0, 0.0, z_part};
  }
  const double cx = p[0] / rho, sy = p[1] / rho;
  // cx, sy are cos phi and sin phi. For p = (3, 4), rho = 5 and t = (1, 0): d rho = 0.6 and d phi
  // = -0.8/5 = -0.16, matching (x dy - y dx)/rho^2 = -4/25.
  return Point{t[0] * cx + t[1] * sy, (t[1] * cx - t[0] * sy) / rho, z_part};
}

Result<Point> car2cyl_pull(const Point& p, const Point& c, bool third) {
  const double rho = length(p[0], p[1]);
  const double z_part = third ? c[2] : 0.0;
  if (rho == 0.0) {
    if (c[0] != 0.0 || c[1] != 0.0) return axis_error();
    return Point{0.0, 0.0, z_part};
  }
  const double cx = p[0] / rho, sy = p[1] / rho;
  // A zero phi cotangent gives exactly +0 here rather than a signed quotient.
  const double angular = c[1] == 0.0 ? 0.0 : c[1] / rho;
  // J^T c: the rho cotangent goes along (cx, sy) and the phi cotangent, divided by rho, along
  // (-sy, cx).
  return Point{c[0] * cx - angular * sy, angular * cx + c[0] * sy, z_part};
}

// r = h(rho, z), theta = atan2(rho, z): dr = (rho d rho + z dz)/r,
// d theta = (z d rho - rho dz)/r^2. Undefined at the origin unless
// d rho = dz = 0.
Result<Point> cyl2sph_push(const Point& p, const Point& t) {
  // In cylindrical order, p[0] is rho and p[2] is z, and phi (t[1]) passes through to the third
  // spherical slot.
  const double r = length(p[0], p[2]);
  if (r == 0.0) {
    if (t[0] != 0.0 || t[2] != 0.0) return axis_error();
    return Point{0.0, 0.0, t[1]};
  }
  const double sine = p[0] / r, cosine = p[2] / r;
  return Point{t[0] * sine + t[2] * cosine, (t[0] * cosine - t[2] * sine) / r, t[1]};
}

Result<Point> cyl2sph_pull(const Point& p, const Point& c) {
  const double r = length(p[0], p[2]);
  if (r == 0.0) {
    // At the origin the r and theta cotangents must vanish, and the phi cotangent goes back to the
    // middle cylindrical slot.
    if (c[0] != 0.0 || c[1] != 0.0) return axis_error();
    return Point{0.0, c[2], 0.0};
  }
  const double sine = p[0] / r, cosine = p[2] / r;
  // sine = rho/r and cosine = z/r, which are sin theta and cos theta.
  return Point{c[0] * sine + c[1] * cosine / r, c[2], c[0] * cosine - c[1] * sine / r};
}

// rho = r sin theta, z = r cos theta.
Point sph2cyl_push(const Point& p, const Point& t) {
  const SinCos theta = sin_cos(p[1]);
  // The output is in (rho, phi, z) order, so the phi tangent t[2] moves to the middle.
  return {theta.s * t[0] + p[0] * theta.c * t[1], t[2], theta.c * t[0] - p[0] * theta.s * t[1]};
}

Point sph2cyl_pull(const Point& p, const Point& c) {
  const SinCos theta = sin_cos(p[1]);
  // The rows are d rho = (s, r c) and dz = (c, -r s) in (dr, d theta); the phi cotangent c[1] goes
  // to the last slot.
  return {theta.s * c[0] + theta.c * c[2], p[0] * (theta.c * c[0] - theta.s * c[2]), c[1]};
}

// x = rho cos phi, y = rho sin phi.
Point cyl2car_push(const Point& p, const Point& t, bool third) {
  const SinCos phi = sin_cos(p[1]);
  // For the polar pair the third component is 0, whatever t[2] holds.
  return {phi.c * t[0] - p[0] * phi.s * t[1], phi.s * t[0] + p[0] * phi.c * t[1], third ? t[2] : 0.0};
}

Point cyl2car_pull(const Point& p, const Point& c, bool third) {
  const SinCos phi = sin_cos(p[1]);
  return {phi.c * c[0] + phi.s * c[1], p[0] * (phi.c * c[1] - phi.s * c[0]), third ? c[2] : 0.0};
}

// The cylindrical point between the two steps of car2sph and sph2car.
Point cylindrical_of_cartesian(const Point& p) { return {length(p[0], p[1]), std::atan2(p[1], p[0]), p[2]}; }
Point cylindrical_of_spherical(const Point& p) {
  const SinCos theta = sin_cos(p[1]);
  return {p[0] * theta.s, p[2], p[0] * theta.c};
}

// ---- Frames --------------------------------------------------------------------------------

struct Matrix3 {
  // Row-major: the entry (i, j) is at 3i + j.
  std::array<double, 9> m{};
  double& operator()(int i, int j) { return m[std::size_t(3 * i + j)]; }
};

Matrix3 transpose(const Matrix3& a) {
  Matrix3 t;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t.m[std::size_t(3 * j + i)] = a.m[std::size_t(3 * i + j)];
  return t;
}

struct Rotation {
  // d1 and d2 are the derivatives along the first and second frame angle. They start zero-filled,
  // so any entry a builder leaves unset is 0.
  Matrix3 m, d1, d2;
};

// Rows (c, s, 0), (-s, c, 0), (0, 0, 1) with phi, and d/d phi.
Rotation azimuthal(double angle) {
  const SinCos phi = sin_cos(angle);
  Rotation r;
  r.m(0, 0) = phi.c, r.m(0, 1) = phi.s;
  r.m(1, 0) = -phi.s, r.m(1, 1) = phi.c;
  r.m(2, 2) = 1.0;
  r.d1(0, 0) = -phi.s, r.d1(0, 1) = phi.c;
  r.d1(1, 0) = -phi.c, r.d1(1, 1) = -phi.s;
  // Only the phi derivative exists, so d2 stays zero.
  return r;
}

// Rows (s, 0, c), (c, 0, -s), (0, 1, 0) with theta, and d/d theta.
Rotation polar(double angle) {
  const SinCos theta = sin_cos(angle);
  Rotation r;
  r.m(0, 0) = theta.s, r.m(0, 2) = theta.c;
  r.m(1, 0) = theta.c, r.m(1, 2) = -theta.s;
  r.m(2, 1) = 1.0;
  r.d1(0, 0) = theta.c, r.d1(0, 2) = -theta.s;
  r.d1(1, 0) = -theta.s, r.d1(1, 2) = -theta.c;
  // The entries follow from d/d theta of (s, c) = (c, -s).
  return r;
}

// Rows e_r, e_theta, e_phi in Cartesian components, and d/d theta, d/d phi.
Rotation spherical(double theta_angle, double phi_angle) {
  const SinCos theta = sin_cos(theta_angle);
  const SinCos phi = sin_cos(phi_angle);
  const double sc = theta.s * phi.c, ss = theta.s * phi.s;
  const double cc = theta.c * phi.c, cs = theta.c * phi.s;
  Rotation r;
  r.m(0, 0) = sc, r.m(0, 1) = ss, r.m(0, 2) = theta.c;
  r.m(1, 0) = cc, r.m(1, 1) = cs, r.m(1, 2) = -theta.s;
  r.m(2, 0) = -phi.s, r.m(2, 1) = phi.c;
  r.d1(0, 0) = cc, r.d1(0, 1) = cs, r.d1(0, 2) = -theta.s;
  r.d1(1, 0) = -sc, r.d1(1, 1) = -ss, r.d1(1, 2) = -theta.c;
  r.d2(0, 0) = -ss, r.d2(0, 1) = sc;
  r.d2(1, 0) = -cs, r.d2(1, 1) = cc;
  r.d2(2, 0) = -phi.c, r.d2(2, 1) = -phi.s;
  // d1 is along theta and d2 along phi; the third row e_phi does not depend on theta.
  return r;
}

// The inverse rotation is the transpose, and transposing commutes with differentiation.
Rotation transposed(const Rotation& r) { return {transpose(r.m), transpose(r.d1), transpose(r.d2)}; }

// Forward kinds take their angles from the Cartesian or cylindrical point, the same way `point`
// does. Inverse kinds read the angles straight from the source coordinates.
Rotation rotation(const Point& p, Kind kind) {
  switch (kind) {
    case Kind::car2cyl:
    case Kind::car2pol: return azimuthal(std::atan2(p[1], p[0]));
    case Kind::cyl2car:
    case Kind::pol2car: return transposed(azimuthal(p[1]));
    case Kind::car2sph: return spherical(std::atan2(length(p[0], p[1]), p[2]), std::atan2(p[1], p[0]));
    case Kind::sph2car: return transposed(spherical(p[1], p[2]));
    case Kind::cyl2sph: return polar(std::atan2(p[0], p[2]));
    case Kind::sph2cyl: return transposed(polar(p[1]));
  }
  // An all-zero rotation for codes outside the enum.
  return {};
}

// a v for a real matrix and complex v, each row summed in component order.
Vector apply(const Matrix3& a, const Vector& v) {
  Vector w;
  for (int i = 0; i < 3; ++i) {
    const double* row = &a.m[std::size_t(3 * i)];
    // Every entry is multiplied, zeros included, grouped as (v0 r0 + v1 r1) + v2 r2.
    w[std::size_t(i)] = (v[0] * row[0] + v[1] * row[1]) + v[2] * row[2];
  }
  return w;
}

// Re sum_i conj(c_i) w_i.
double real_dot(const Vector& c, const Vector& w) {
  double sum = 0.0;
  // Re(conj(a) b) = a.re b.re + a.im b.im, summed in component order.
  for (std::size_t i = 0; i < 3; ++i) sum = sum + (c[i].re * w[i].re + c[i].im * w[i].im);
  return sum;
}

}  // namespace

Status validate(const Point& p) {
  if (!finite(p)) return Error::invalid(coordinates_text);
  return {};
}

// Layout: f[0..8] is M, f[9..17] is dM/d alpha_1 and f[18..26] is dM/d alpha_2, each row-major.
Frame frame(const Point& p, Kind kind) {
  const Rotation r = rotation(p, kind);
  Frame f;
  for (std::size_t k = 0; k < 9; ++k) {
    f[k] = r.m.m[k];
    f[9 + k] = r.d1.m[k];
    f[18 + k] = r.d2.m[k];
  }
  return f;
}

Result<Point> point_pushforward(const Point& p, Kind kind, const Point& tangent) {
  if (!finite(p) || !finite(tangent)) return Error::invalid(coordinates_text);
  switch (kind) {
    case Kind::car2cyl: return car2cyl_push(p, tangent, true);
    case Kind::car2pol: return car2cyl_push(p, tangent, false);
    case Kind::cyl2sph: return cyl2sph_push(p, tangent);
    case Kind::sph2cyl: return sph2cyl_push(p, tangent);
    case Kind::cyl2car: return cyl2car_push(p, tangent, true);
    case Kind::pol2car: return cyl2car_push(p, tangent, false);
    case Kind::car2sph: {
      // The axis error of the first step is returned unchanged; the second step is evaluated at
      // the cylindrical image of p.
      Result<Point> cylindrical = car2cyl_push(p, tangent, true);
      if (!cylindrical.ok()) return cylindrical;
      return cyl2sph_push(cylindrical_of_cartesian(p), *cylindrical);
    }
    case Kind::sph2car:
      // Neither step has a singular case, so this chain cannot fail.
      return cyl2car_push(cylindrical_of_spherical(p), sph2cyl_push(p, tangent), true);
  }
  return Error::invalid(coordinates_text);
}

Result<Point> point_pullback(const Point& p, Kind kind, const Point& cotangent) {
  if (!finite(p) || !finite(cotangent)) return Error::invalid(coordinates_text);
  switch (kind) {
    case Kind::car2cyl: return car2cyl_pull(p, cotangent, true);
    case Kind::car2pol: return car2cyl_pull(p, cotangent, false);
    case Kind::cyl2sph: return cyl2sph_pull(p, cotangent);
    case Kind::sph2cyl: return sph2cyl_pull(p, cotangent);
    case Kind::cyl2car: return cyl2car_pull(p, cotangent, true);
    case Kind::pol2car: return cyl2car_pull(p, cotangent, false);
    case Kind::car2sph: {
      // On the z axis theta and phi have no gradient to pass back.
      if (length(p[0], p[1]) == 0.0 && (cotangent[1] != 0.0 || cotangent[2] != 0.0)) return axis_error();
      // Reverse order: back through cyl2sph at the cylindrical point, then through car2cyl at p.
      Result<Point> cylindrical = cyl2sph_pull(cylindrical_of_cartesian(p), cotangent);
      if (!cylindrical.ok()) return cylindrical;
      return car2cyl_pull(p, *cylindrical, true);
    }
    case Kind::sph2car:
      // Reverse order: through cyl2car at the cylindrical point, then through sph2cyl at p.
      return sph2cyl_pull(p, cyl2car_pull(cylindrical_of_spherical(p), cotangent, true));
  }
  return Error::invalid(coordinates_text);
}

Result<Vector> vector_pushforward(const Vector& v, const Point& p, Kind kind, const Vector& dv, const Point& dp) {
  // The point is checked first, so its error text wins when both are non-finite.
  if (!finite(p) || !finite(dp)) return Error::invalid(coordinates_text);
  if (!finite(v) || !finite(dv)) return Error::invalid(vector_tangent_text);
  // Tangents of the frame angles.
  double d1 = 0.0, d2 = 0.0;
  // For forward kinds the frame angles are outputs of the point transform: phi, or theta for
  // cyl2sph, in slot 1, and phi in slot 2 for car2sph. For inverse kinds they are inputs, so dp
  // gives them directly.
  switch (kind) {
    case Kind::car2cyl:
    case Kind::car2pol:
    case Kind::cyl2sph:
    case Kind::car2sph: {
      const Result<Point> angles = point_pushforward(p, kind, dp);
      // At an axis the angle tangent is undefined and the axis error is passed on.
      if (!angles.ok()) return angles.error();
      d1 = (*angles)[1];
      if (kind == Kind::car2sph) d2 = (*angles)[2];
      break;
    }
    case Kind::cyl2car:
    case Kind::pol2car:
    case Kind::sph2cyl: d1 = dp[1]; break;
    case Kind::sph2car:
      d1 = dp[1];
      d2 = dp[2];
      break;
  }
  const Rotation r = rotation(p, kind);
  // M dv, computed with exactly the arithmetic of the forward vector transform.
  const Vector rotated = vector(dv, p, kind);
  const Vector turn1 = apply(r.d1, v), turn2 = apply(r.d2, v);
  Vector result;
  // M dv + (dM/d alpha_1 v) d alpha_1 + (dM/d alpha_2 v) d alpha_2. For kinds with one angle, d2
  // and r.d2 are both zero.
  for (std::size_t i = 0; i < 3; ++i) result[i] = (rotated[i] + turn1[i] * d1) + turn2[i] * d2;
  if (is_polar(kind)) result[2] = Complex{};
  return result;
}

Result<VectorGradient> vector_pullback(const Vector& v, const Point& p, Kind kind, const Vector& cotangent) {
  if (!finite(p)) return Error::invalid(coordinates_text);
  if (!finite(v) || !finite(cotangent)) return Error::invalid(vector_cotangent_text);
  const Rotation r = rotation(p, kind);
  VectorGradient gradient;
  // The vector cotangent is M^T c, since Re<c, M v> is linear in v.
  gradient.vector = apply(transpose(r.m), cotangent);
  // The partial of Re<c, M v> along each frame angle.
  const double angle1 = real_dot(cotangent, apply(r.d1, v));
  const double angle2 = real_dot(cotangent, apply(r.d2, v));
  switch (kind) {
    case Kind::car2cyl:
    case Kind::car2pol:
    case Kind::cyl2sph:
    case Kind::car2sph: {
      // Angles that are outputs are mapped back to source coordinates through point_pullback. The
      // radial slot is 0 because M does not depend on the radius.
      const Result<Point> point = point_pullback(p, kind, {0.0, angle1, kind == Kind::car2sph ? angle2 : 0.0});
      if (!point.ok()) return point.error();
      gradient.point = *point;
      break;
    }
    case Kind::cyl2car:
    case Kind::pol2car:
    // Angles that are source coordinates receive their gradient in place.
    case Kind::sph2cyl: gradient.point = {0.0, angle1, 0.0}; break;
    case Kind::sph2car: gradient.point = {0.0, angle1, angle2}; break;
  }
  // The third vector slot of a polar transform is always returned as zero.
  if (is_polar(kind)) gradient.vector[2] = Complex{};
  return gradient;
}

}  // namespace quorix_core::special::coordinates
