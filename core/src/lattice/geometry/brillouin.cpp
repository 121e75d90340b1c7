#include "lattice/geometry/brillouin.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "lattice/geometry/cube.hpp"
#include "numerics/finite.hpp"

namespace quorix_core::lattice::geometry {

namespace {

// (x + y) + z.
double dot(const Vector3& u, const Vector3& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }

Vector3 sum(const Vector3& u, const Vector3& v) { return {u[0] + v[0], u[1] + v[1], u[2] + v[2]}; }
Vector3 difference(const Vector3& u, const Vector3& v) { return {u[0] - v[0], u[1] - v[1], u[2] - v[2]}; }

// Below this relative margin a shorter b_0 +- b_1 is rounding noise; the
// absolute floor keeps the test meaningful for tiny bases.
constexpr double minimal_relative_tolerance = 1e-13;
constexpr double minimal_absolute_tolerance = 1e-14;

// A 2D basis is minimal when neither b_0 + b_1 nor b_0 - b_1 is shorter than
// b_0 or b_1 (beyond the tolerance): then the neighbour offsets in [-1, 1]^2
// reach the shortest k + G from a size-reduced k.
bool minimal_2d(const Matrix3& b, const Vector3& squared_lengths) {
  const double tol = std::max(std::max(squared_lengths[0], squared_lengths[1]) * minimal_relative_tolerance,
                              minimal_absolute_tolerance);
  const Vector3 plus = sum(b[0], b[1]);
  const Vector3 minus = difference(b[0], b[1]);
  const double plus2 = dot(plus, plus);
  const double minus2 = dot(minus, minus);
  return !(plus2 < squared_lengths[0] - tol || plus2 < squared_lengths[1] - tol ||
           minus2 < squared_lengths[0] - tol || minus2 < squared_lengths[1] - tol);
}

}  // namespace

Result<Vector3> first_brillouin(Vector3& k, const Matrix3& b, std::uint64_t d, std::uint64_t n) {
  if (auto basis = reciprocal(b, d); !basis) return std::move(basis).error();
  if (d < 2 || d > 3) return Error::invalid("require finite two- or three-dimensional wavevector");
  for (std::size_t i = 0; i < d; ++i) {
    if (!numerics::is_finite(k[i])) return Error::invalid("require finite two- or three-dimensional wavevector");
  }

  // The d x d block, zero-padded, and the working wavevector.
  Matrix3 rows{};
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) rows[i][j] = b[i][j];
  }
  Vector3 current = k;
  if (d == 2) current[2] = 0.0;

  Vector3 squared_lengths{};
  for (std::size_t i = 0; i < d; ++i) squared_lengths[i] = dot(rows[i], rows[i]);
  if (d == 2 && !minimal_2d(rows, squared_lengths)) return Error::invalid("lattice vectors are not of minimal length");

  auto offsets = cube(d, 1, false);
  if (!offsets) return std::move(offsets).error();
  // The lattice vector of every offset, in cube order.
  std::vector<Vector3> shifts;
  shifts.reserve(offsets->size() / d);
  for (std::size_t p = 0; p < offsets->size(); p += d) {
    Vector3 shift{};
    for (std::size_t j = 0; j < d; ++j) {
      const double o = static_cast<double>((*offsets)[p + j]);
      for (std::size_t c = 0; c < 3; ++c) shift[c] += o * rows[j][c];
    }
    shifts.push_back(shift);
  }

  Vector3 best = current;
  for (std::uint64_t pass = 0;; ++pass) {
    const Vector3 previous = current;
    // Size reduction: k -= rint(k . b_i / |b_i|^2) b_i, ties to even.
    for (std::size_t i = 0; i < d; ++i) {
      const double c = std::nearbyint(dot(current, rows[i]) / squared_lengths[i]);
      for (std::size_t j = 0; j < 3; ++j) current[j] = current[j] - c * rows[i][j];
    }
    // Neighbour search; a strict test keeps the earlier of equally short vectors.
    best = current;
    double best2 = dot(best, best);
    for (const Vector3& shift : shifts) {
      const Vector3 candidate = sum(current, shift);
      const double candidate2 = dot(candidate, candidate);
      if (candidate2 < best2) {
        best = candidate;
        best2 = candidate2;
      }
    }
    if (best == previous || pass >= n) break;
    current = best;
  }
  k = best;
  return best;
}

}  // namespace quorix_core::lattice::geometry
