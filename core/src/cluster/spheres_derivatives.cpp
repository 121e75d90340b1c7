// Derivatives of the sphere-cluster T-matrix X = (I - T C)^-1 T:
//   dX from the sphere tangents dT_i, the coupling tangent dC (plan tangents at
//   each displacement) and one forward solve;
//   the cotangents from one adjoint solve, the sphere pullbacks and the plan
//   pullbacks of the coupling cotangent's blocks, folded in sphere order.
#include <algorithm>
#include <cmath>
#include <utility>

#include "cluster/spheres.hpp"
#include "coeffs/material.hpp"
#include "numerics/parallel.hpp"

namespace quorix_core::cluster::spheres {

using coeffs::material::Material;
using sw::plan::PlanGradient;

namespace {

bool finite_tangents(double k0, std::span<const double> radii, std::span<const Complex> epsilon,
                     std::span<const Position> positions, std::size_t count) {
  if (!std::isfinite(k0) || radii.size() != count || epsilon.size() != count || positions.size() != count) {
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Position& p = positions[i];
    if (!std::isfinite(radii[i]) || !numerics::is_finite(epsilon[i]) || !std::isfinite(p[0]) ||
        !std::isfinite(p[1]) || !std::isfinite(p[2])) {
      return false;
    }
  }
  return true;
}

Position difference(const Position& a, const Position& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// What sphere i contributes to the cotangents before the fold: its own
// gradient and, for every other sphere k ascending, the plan gradient of the
// coupling block (i, k).
struct SphereEntry {
  tmatrix::sphere::SphereGradient sphere;
  std::vector<PlanGradient> pairs;
};

}  // namespace

Result<Matrix> SphereClusterResidual::pushforward(double k0, std::span<const double> radii,
                                                  std::span<const Complex> epsilon,
                                                  std::span<const Position> positions) const {
  const std::size_t count = spheres_.size();
  if (!finite_tangents(k0, radii, epsilon, positions, count)) return Error::invalid(tangents_text);

  auto local = numerics::parallel::try_map(count, true, [&](std::size_t i) {
    const Complex zero{0.0, 0.0};
    const std::array<Material, 2> materials{Material{epsilon[i], zero, zero}, Material{zero, zero, zero}};
    return spheres_[i].pushforward(radii.subspan(i, 1), materials, k0);
  });
  if (!local) return std::move(local).error();

  const Complex k{k0_, 0.0};
  const Complex dk{k0, 0.0};
  auto coupling = coupling_matrix(count, modes_per_sphere(), [&](std::size_t i, std::size_t j,
                                                                  std::span<Complex> out) -> Status {
    auto tangent = plan_.pushforward(difference(positions_[i], positions_[j]), true, k,
                                     difference(positions[i], positions[j]), dk);
    if (!tangent) return std::move(tangent).error();
    std::copy(tangent->begin(), tangent->end(), out.begin());
    return {};
  });
  if (!coupling) return std::move(coupling).error();
  return interaction_.pushforward_blocks(*local, view(*coupling));
}

Result<SphereClusterGradient> SphereClusterResidual::pullback(ConstMatrixView cotangent) const {
  auto blocks = interaction_.pullback_blocks(cotangent);
  if (!blocks) return std::move(blocks).error();
  const std::size_t count = spheres_.size();
  const std::size_t t = modes_per_sphere();
  const Complex k{k0_, 0.0};
  const ConstMatrixView coupling = view(blocks->coupling);

  auto entries = numerics::parallel::try_map(count, true, [&](std::size_t i) -> Result<SphereEntry> {
    SphereEntry entry;
    auto sphere = spheres_[i].pullback(view(blocks->local[i]));
    if (!sphere) return std::move(sphere).error();
    entry.sphere = std::move(*sphere);
    if (Status room = numerics::memory::try_reserve(entry.pairs, count - 1); !room) return std::move(room).error();
    // One t x t block of the coupling cotangent at a time.
    auto block = numerics::memory::filled(t * t);
    if (!block) return std::move(block).error();
    for (std::size_t k_index = 0; k_index < count; ++k_index) {
      if (k_index == i) continue;
      for (std::size_t col = 0; col < t; ++col) {
        for (std::size_t row = 0; row < t; ++row) (*block)[col * t + row] = coupling(i * t + row, k_index * t + col);
      }
      auto pair = plan_.pullback(difference(positions_[i], positions_[k_index]), true, k, *block);
      if (!pair) return std::move(pair).error();
      entry.pairs.push_back(*pair);
    }
    return entry;
  });
  if (!entries) return std::move(entries).error();

  SphereClusterGradient out;
  auto radii = numerics::memory::try_vector<double>(count);
  if (!radii) return std::move(radii).error();
  auto epsilon = numerics::memory::try_vector<Complex>(count);
  if (!epsilon) return std::move(epsilon).error();
  auto positions = numerics::memory::try_vector<Position>(count, Position{0.0, 0.0, 0.0});
  if (!positions) return std::move(positions).error();
  out.radii = std::move(*radii);
  out.epsilon = std::move(*epsilon);
  out.positions = std::move(*positions);
  // Sequential fold in sphere order: the sums do not depend on the threads.
  for (std::size_t i = 0; i < count; ++i) {
    const SphereEntry& entry = (*entries)[i];
    out.k0 += entry.sphere.k0;
    out.radii[i] = entry.sphere.radii[0];
    out.epsilon[i] = entry.sphere.epsilon[0];
    std::size_t pair = 0;
    for (std::size_t k_index = 0; k_index < count; ++k_index) {
      if (k_index == i) continue;
      const PlanGradient& g = entry.pairs[pair++];
      for (int axis = 0; axis < 3; ++axis) {
        out.positions[i][axis] += g.displacement[axis];
        out.positions[k_index][axis] -= g.displacement[axis];
      }
      // k = k0 + 0 i: the real part is the cotangent of the real k0.
      out.k0 += g.k.re;
    }
  }
  return out;
}

}  // namespace quorix_core::cluster::spheres
