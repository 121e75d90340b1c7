/*
 * Builds the parts of a cluster of spheres and, from them, either the interacting record or the
 * factor of I - T C. Inputs pass validate_spheres first. Each sphere's T-matrix is then computed
 * in parallel as a one-layer sphere of core permittivity ε_i in vacuum. A single translation plan
 * between the degree-1..lmax modes supplies every off-diagonal block through coupling_matrix.
 * cluster_parts hands these over in sphere order; sphere_cluster and sphere_cluster_factor consume
 * them by move, the former also keeping a copy of the positions for its record, and every step
 * returns the first error it meets.
 */
#include "cluster/spheres.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "cluster/interaction/local_matrix.hpp"
#include "coeffs/material.hpp"
#include "numerics/parallel.hpp"
#include "sw/modes.hpp"

namespace quorix_core::cluster::spheres {

using coeffs::material::Material;
using interaction::LocalMatrix;
namespace parallel = numerics::parallel;

namespace {

// Rejects zero, negatives, infinities and NaN alike.
bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

bool finite_position(const Position& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// Sphere i: core of permittivity ε_i (mu 1, kappa 0) in vacuum.
std::array<Material, 2> sphere_materials(Complex epsilon) {
  const Complex one{1.0, 0.0}, zero{0.0, 0.0};
  // Index 0 is the core and index 1 the embedding medium, matching the single radius passed
  // alongside; the medium is vacuum, epsilon = mu = 1.
  return {Material{epsilon, one, zero}, Material{one, one, zero}};
}

}  // namespace

Error invalid_state() { return Error::invalid(invalid_state_text); }

Status validate_spheres(double k0, std::span<const double> radii, std::span<const Complex> epsilon,
                        std::span<const Position> positions) {
  const std::size_t count = radii.size();
  // count >= 1 rejects an empty cluster; the loop stops at the first sphere that fails, and
  // separation is checked only once every per-sphere value has passed.
  bool valid = positive_finite(k0) && count >= 1 && epsilon.size() == count && positions.size() == count;
  for (std::size_t i = 0; valid && i < count; ++i) {
    valid = positive_finite(radii[i]) && numerics::is_finite(epsilon[i]) && finite_position(positions[i]);
  }
  if (!valid) return Error::invalid(inputs_text);
  return validate_separation(radii, positions);
}

Status validate_separation(std::span<const double> radii, std::span<const Position> positions) {
  for (std::size_t i = 0; i < radii.size(); ++i) {
    // Each unordered pair is visited once (j < i), S (S - 1) / 2 distances in all, and the first
    // failing pair in this order is reported.
    for (std::size_t j = 0; j < i; ++j) {
      const Position& a = positions[i];
      const Position& b = positions[j];
      // Axis by axis, so that no square overflows before the distance does.
      const double d = std::hypot(std::hypot(std::fabs(a[0] - b[0]), a[1] - b[1]), a[2] - b[2]);
      // Equality fails too, so touching spheres are rejected; if radii[i] + radii[j] overflows to
      // infinity, any finite d fails. Example: radii 1 and 1 at distance 2 fail, at 2.0001 pass.
      if (!std::isfinite(d) || d <= radii[i] + radii[j]) return Error::invalid(separation_text);
    }
  }
  return {};
}

namespace {

// Fill chunks: at least this many in all, so that a few spheres still give
// every thread of the pool several chunks to balance.
constexpr std::size_t fill_chunks_min = 96;

}  // namespace

Result<Matrix> coupling_matrix(std::size_t spheres, std::size_t t, BlockFunction block) {
  std::uint64_t n = 0;
  // n = t S is the side of the square matrix; both products are checked before either sizes an
  // allocation.
  if (__builtin_mul_overflow(std::uint64_t{t}, std::uint64_t{spheres}, &n)) return Error::invalid(too_large_text);
  std::uint64_t block_size = 0;
  if (__builtin_mul_overflow(std::uint64_t{t}, std::uint64_t{t}, &block_size)) return Error::invalid(too_large_text);
  // Every entry is written below (the diagonal blocks as zeros), so the
  // pages are first touched by the parallel fill, not cleared up front.
  auto c = numerics::memory::uninitialized(n, n);
  // A failed allocation returns its error; with no spheres n is 0, and the empty matrix is
  // returned without running any task.
  if (!c || spheres == 0) return c;
  // Chunk q: source sphere j = q / pieces, destinations [i0, i1) of its
  // column block, written by that task alone; the destination ranges depend
  // on the sphere count only.
  const std::size_t pieces = std::min(spheres, (fill_chunks_min + spheres - 1) / spheres);
  const parallel::Chunks destinations(spheres, (spheres + pieces - 1) / pieces);
  const std::size_t per_source = destinations.count();
  const auto fill = [&](std::size_t q) -> Status {
    // Chunks are numbered source-major, so their order is by source j, then destination piece,
    // which is the order the lowest failing chunk is chosen by.
    const std::size_t j = q / per_source, piece = q % per_source;
    // Each task allocates its own t² scratch block, so tasks share nothing but disjoint ranges of
    // c.
    auto values = numerics::memory::try_vector<Complex>(block_size);
    if (!values) return std::move(values).error();
    for (std::size_t i = destinations.begin(piece); i < destinations.end(piece); ++i) {
      if (i == j) {
        // The diagonal block is never passed to block; it is zeroed here because the matrix was
        // left uninitialized.
        for (std::size_t col = 0; col < t; ++col) std::fill_n(c->col(j * t + col) + i * t, t, Complex{0.0, 0.0});
        continue;
      }
      if (Status s = block(i, j, *values); !s) return s;
      // block writes column-major: column col of the block starts at values[col t] and lands in
      // rows i t .. i t + t - 1 of global column j t + col.
      for (std::size_t col = 0; col < t; ++col) {
        const Complex* from = values->data() + col * t;
        Complex* to = c->col(j * t + col) + i * t;
        for (std::size_t row = 0; row < t; ++row) to[row] = from[row];
      }
    }
    return {};
  };
  Status filled =
      parallel::run_chunks(parallel::Chunks(spheres * per_source, 1), true, parallel::Guard::cleared, fill);
  if (!filled) return std::move(filled).error();
  return c;
}

Result<ClusterParts> cluster_parts(std::uint32_t lmax, double k0, std::span<const double> radii,
                                   std::span<const Complex> epsilon, std::span<const Position> positions) {
  // The order of the steps fixes which error is reported: validation, modes, sphere T-matrices,
  // plan, coupling, then the two reservations.
  if (Status valid = validate_spheres(k0, radii, epsilon, positions); !valid) return std::move(valid).error();
  auto modes = sw::modes(lmax);
  if (!modes) return std::move(modes).error();

  auto evaluated = parallel::try_map(radii.size(), true, [&](std::size_t i) {
    const std::array<Material, 2> materials = sphere_materials(epsilon[i]);
    // radii.subspan(i, 1) passes sphere i's radius as a one-interface layered body with the two
    // materials above.
    return tmatrix::sphere::sphere(lmax, k0, radii.subspan(i, 1), materials);
  });
  if (!evaluated) return std::move(evaluated).error();

  // One plan serves every pair, because all spheres share the same modes.
  auto plan = TranslationPlan::between(*modes, *modes, true);
  if (!plan) return std::move(plan).error();

  const std::size_t t = modes->size();
  const Complex k{k0, 0.0};
  auto coupling = coupling_matrix(radii.size(), t, [&](std::size_t i, std::size_t j, std::span<Complex> out) -> Status {
    const Position& a = positions[i];
    const Position& b = positions[j];
    // The displacement is destination minus source, positions[i] - positions[j], at the real
    // wavenumber k0.
    auto table = plan->values({a[0] - b[0], a[1] - b[1], a[2] - b[2]}, true, k);
    if (!table) return std::move(table).error();
    plan->evaluate_table(*table, out);
    return {};
  });
  if (!coupling) return std::move(coupling).error();

  // Reserving before the loop means the push_backs below cannot fail partway through.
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
  // The record keeps its own copy of the positions; reserving first turns an allocation failure
  // into a returned error.
  if (Status room = numerics::memory::try_reserve(kept, positions.size()); !room) return std::move(room).error();
  kept.assign(positions.begin(), positions.end());
  // Only local and coupling are moved out here; plan and spheres stay intact for the record built
  // next.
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
  // The local blocks become a LocalMatrix and only the factor is returned; the sphere records and
  // the plan are dropped.
  auto local = LocalMatrix::from_blocks(std::move(parts->local));
  if (!local) return std::move(local).error();
  return InteractionFactor::factorize(std::move(*local), std::move(parts->coupling));
}

}  // namespace quorix_core::cluster::spheres
