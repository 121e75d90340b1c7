#include "cluster/spheres.hpp"

#include <cmath>
#include <utility>

#include "cluster/interaction/local_matrix.hpp"
#include "coeffs/material.hpp"
#include "numerics/parallel.hpp"
#include "cluster/spheres_parallel.hpp"
#include "sw/modes.hpp"

namespace quorix_core::cluster::spheres {

using coeffs::material::Material;
using interaction::LocalMatrix;
namespace parallel = numerics::parallel;

namespace {

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

bool finite_position(const Position& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// Sphere i: core of permittivity ε_i (mu 1, kappa 0) in vacuum.
std::array<Material, 2> sphere_materials(Complex epsilon) {
  const Complex one{1.0, 0.0}, zero{0.0, 0.0};
  return {Material{epsilon, one, zero}, Material{one, one, zero}};
}

}  // namespace

Error invalid_state() { return Error::invalid(invalid_state_text); }

Status validate_spheres(double k0, std::span<const double> radii, std::span<const Complex> epsilon,
                        std::span<const Position> positions) {
  const std::size_t count = radii.size();
  bool valid = positive_finite(k0) && count >= 1 && epsilon.size() == count && positions.size() == count;
  for (std::size_t i = 0; valid && i < count; ++i) {
    valid = positive_finite(radii[i]) && numerics::is_finite(epsilon[i]) && finite_position(positions[i]);
  }
  if (!valid) return Error::invalid(inputs_text);
  return validate_separation(radii, positions);
}

Status validate_separation(std::span<const double> radii, std::span<const Position> positions) {
  for (std::size_t i = 0; i < radii.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const Position& a = positions[i];
      const Position& b = positions[j];
      // Axis by axis, so that no square overflows before the distance does.
      const double d = std::hypot(std::hypot(std::fabs(a[0] - b[0]), a[1] - b[1]), a[2] - b[2]);
      if (!std::isfinite(d) || d <= radii[i] + radii[j]) return Error::invalid(separation_text);
    }
  }
  return {};
}

Result<Matrix> coupling_matrix(std::size_t spheres, std::size_t t, BlockFunction block) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(std::uint64_t{t}, std::uint64_t{spheres}, &n)) return Error::invalid(too_large_text);
  auto c = numerics::memory::zeros(n, n);
  if (!c) return c;
  // Chunk j: the t columns of source sphere j, written by its task alone.
  const auto fill_source = [&](std::size_t j) -> Status {
    for (std::size_t i = 0; i < spheres; ++i) {
      if (i == j) continue;
      auto values = block(i, j);
      if (!values) return std::move(values).error();
      for (std::size_t col = 0; col < t; ++col) {
        const Complex* from = values->data() + col * t;
        Complex* to = c->col(j * t + col) + i * t;
        for (std::size_t row = 0; row < t; ++row) to[row] = from[row];
      }
    }
    return {};
  };
  Status filled = parallel::run_chunks(parallel::Chunks(spheres, 1), true, parallel::Guard::cleared, fill_source);
  if (!filled) return std::move(filled).error();
  return c;
}

Result<ClusterParts> cluster_parts(std::uint32_t lmax, double k0, std::span<const double> radii,
                                   std::span<const Complex> epsilon, std::span<const Position> positions) {
  if (Status valid = validate_spheres(k0, radii, epsilon, positions); !valid) return std::move(valid).error();
  auto modes = sw::modes(lmax);
  if (!modes) return std::move(modes).error();

  using Evaluated = std::pair<Matrix, SphereResidual>;
  auto evaluated = detail::per_sphere<Evaluated>(radii.size(), [&](std::size_t i) {
    const std::array<Material, 2> materials = sphere_materials(epsilon[i]);
    return tmatrix::sphere::sphere(lmax, k0, radii.subspan(i, 1), materials);
  });
  if (!evaluated) return std::move(evaluated).error();

  auto plan = TranslationPlan::between(*modes, *modes, true);
  if (!plan) return std::move(plan).error();

  const std::size_t t = modes->size();
  const Complex k{k0, 0.0};
  auto coupling = coupling_matrix(radii.size(), t, [&](std::size_t i, std::size_t j) -> Result<std::vector<Complex>> {
    const Position& a = positions[i];
    const Position& b = positions[j];
    auto table = plan->values({a[0] - b[0], a[1] - b[1], a[2] - b[2]}, true, k);
    if (!table) return std::move(table).error();
    return plan->evaluate_table(*table);
  });
  if (!coupling) return std::move(coupling).error();

  ClusterParts parts{{}, {}, std::move(*plan), std::move(*coupling)};
  if (Status room = numerics::memory::try_reserve(parts.local, evaluated->size()); !room) {
    return std::move(room).error();
  }
  if (Status room = numerics::memory::try_reserve(parts.spheres, evaluated->size()); !room) {
    return std::move(room).error();
  }
  for (auto& [t_matrix, record] : *evaluated) {
    parts.local.push_back(std::move(t_matrix));
    parts.spheres.push_back(std::move(record));
  }
  return parts;
}

Result<SphereClusterResidual> sphere_cluster(std::uint32_t lmax, double k0, std::span<const double> radii,
                                             std::span<const Complex> epsilon, std::span<const Position> positions) {
  auto parts = cluster_parts(lmax, k0, radii, epsilon, positions);
  if (!parts) return std::move(parts).error();
  std::vector<Position> kept;
  if (Status room = numerics::memory::try_reserve(kept, positions.size()); !room) return std::move(room).error();
  kept.assign(positions.begin(), positions.end());
  auto solved = interaction::interaction_blocks(std::move(parts->local), std::move(parts->coupling));
  if (!solved) return std::move(solved).error();
  return SphereClusterResidual(std::move(kept), std::move(parts->plan), std::move(parts->spheres),
                               std::move(*solved), k0);
}

Result<InteractionFactor> sphere_cluster_factor(std::uint32_t lmax, double k0, std::span<const double> radii,
                                                std::span<const Complex> epsilon,
                                                std::span<const Position> positions) {
  auto parts = cluster_parts(lmax, k0, radii, epsilon, positions);
  if (!parts) return std::move(parts).error();
  auto local = LocalMatrix::from_blocks(std::move(parts->local));
  if (!local) return std::move(local).error();
  return InteractionFactor::factorize(std::move(*local), std::move(parts->coupling));
}

}  // namespace quorix_core::cluster::spheres
