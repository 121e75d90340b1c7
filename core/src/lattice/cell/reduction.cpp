/*
 * Searches for a shorter basis of a 2D or 3D lattice by repeated integer steps on a
 * `reduce_basis::Basis`, which carries the vectors together with their integer transform and
 * inverse transpose. `create` runs passes until one changes nothing or 64 passes end. It returns
 * the accumulated matrices as reals only when the transform differs from that of a default
 * `Basis`. `given` and `round` then move coordinates between the given and the reduced basis.
 * Without a reduction they fall back to the identity or to plain rounding.
 */
#include "lattice/cell/reduction.hpp"

#include <array>
#include <cmath>

#include "lattice/geometry/reduce_basis.hpp"

namespace quorix_core::lattice::cell {

namespace {

using geometry::reduce_basis::Basis;
using geometry::reduce_basis::Step;
using geometry::reduce_basis::Term;

// The loop stops at this many passes even if the last pass still changed a vector; the transform
// reached so far is kept.
constexpr int max_passes = 64;

// One pass over the vectors; nullopt when the reduction gives up, else
// whether any vector changed.
std::optional<bool> reduction_pass(Basis& basis, std::size_t d) {
  using geometry::reduce_basis::dot;
  bool changed = false;
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      if (j == i) continue;
      const Vector3& bi = basis.vectors[i];
      const Vector3& bj = basis.vectors[j];
      // c is the nearest integer multiple of b_j to remove from b_i. With b_i = (3, 1) and b_j =
      // (1, 0), c = 3 and the step gives (0, 1). A zero b_j makes the quotient non-finite, which
      // the next check refuses.
      const double c = std::round(dot(bi, bj) / dot(bj, bj));
      // Checked before the conversion: NaN and huge values have no integer.
      if (!(std::fabs(c) <= static_cast<double>(geometry::reduce_basis::max_entry))) return std::nullopt;
      if (c == 0.0) continue;
      // `shorten` decides whether the step is taken; a failed step abandons the whole reduction.
      const Term term{j, -static_cast<std::int64_t>(c)};
      const Step step = basis.shorten(i, std::span<const Term>(&term, 1));
      if (step == Step::failed) return std::nullopt;
      changed = changed || step == Step::changed;
    }
    // In 3D, b_i is also tried against the four combinations of plus or minus the other two
    // vectors; for i = 2 those are b_0 and b_1.
    if (d == 3) {
      const std::size_t j1 = (i + 1) % 3;
      const std::size_t j2 = (i + 2) % 3;
      static constexpr std::array<std::array<std::int64_t, 2>, 4> signs{{{1, 1}, {1, -1}, {-1, 1}, {-1, -1}}};
      for (const auto& s : signs) {
        const std::array<Term, 2> terms{Term{j1, s[0]}, Term{j2, s[1]}};
        const Step step = basis.shorten(i, terms);
        if (step == Step::failed) return std::nullopt;
        changed = changed || step == Step::changed;
      }
    }
  }
  // false tells `create` that the basis is stable and the passes can stop.
  return changed;
}

Matrix3 to_reals(const geometry::reduce_basis::IntMatrix3& m) {
  Matrix3 out{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) out[i][j] = static_cast<double>(m[i][j]);
  }
  return out;
}

}  // namespace

std::optional<Reduction> Reduction::create(const Matrix3& matrix, std::uint64_t d) {
  if (d < 2 || d > 3) return std::nullopt;
  Basis basis = Basis::create(matrix, d);
  for (int pass = 0; pass < max_passes; ++pass) {
    const auto changed = reduction_pass(basis, static_cast<std::size_t>(d));
    // A pass that gave up discards all progress, not only that pass.
    if (!changed) return std::nullopt;
    if (!*changed) break;
  }
  // A transform still equal to that of a default `Basis` means no step was ever taken, so no
  // reduction is recorded.
  if (basis.transform == Basis{}.transform) return std::nullopt;
  return Reduction{to_reals(basis.transform), to_reals(basis.inverse_transpose)};
}

Vector3 Reduction::given(const std::optional<Reduction>& reduction, const Vector3& v, std::uint64_t d) {
  if (!reduction) return v;
  // Only the first n rows of the transform are read. For d = 2, out[2] = v0 T02 + v1 T12, which is
  // 0 because the block is padded with the identity, so v[2] is dropped.
  const std::size_t n = d < 3 ? static_cast<std::size_t>(d) : 3;
  Vector3 out{};
  for (std::size_t k = 0; k < 3; ++k) {
    double sum = 0.0;
    for (std::size_t r = 0; r < n; ++r) sum += v[r] * reduction->transform[r][k];
    out[k] = sum;
  }
  return out;
}

Vector3 Reduction::round(const std::optional<Reduction>& reduction, const Vector3& v, std::uint64_t d) {
  Vector3 out{};
  if (!reduction) {
    // Without a reduction every component is rounded, including those beyond d.
    for (std::size_t k = 0; k < 3; ++k) out[k] = std::round(v[k]);
    return out;
  }
  const std::size_t n = d < 3 ? static_cast<std::size_t>(d) : 3;
  for (std::size_t r = 0; r < 3; ++r) {
    double sum = 0.0;
    // Only the first n components of v enter each row's sum.
    for (std::size_t k = 0; k < n; ++k) sum += reduction->inverse_transpose[r][k] * v[k];
    out[r] = std::round(sum);
  }
  return out;
}

}  // namespace quorix_core::lattice::cell
