// Dense clusters of homogeneous, nonmagnetic, achiral spheres in vacuum.
//
// Sphere j carries the default modes of degrees 1 to lmax (sw::modes, t =
// 2 lmax (lmax + 2) of them) in rows and columns j t .. j t + t - 1 of the
// cluster matrices, N = t S, helicity basis. The local matrix holds each
// sphere's T-matrix; the coupling block (i, j), i != j, holds the outgoing
// translation coefficients of one shared plan at the displacement
// position_i - position_j and the wavenumber k0; diagonal blocks are zero.
// The cluster T-matrix is X = (I - T C)^-1 T.
//
// Derivatives (spheres_derivatives.cpp) chain the sphere records, the plan's
// derivative table and the interacting solve. Saved state (spheres_state.cpp),
// little-endian, no header:
//
//   lmax u64, S u64, k0 f64, S positions (x, y, z f64), S sphere bodies (one
//   radius each, 1232 lmax + 32 bytes), the InteractionResidual body;
//   24 + S (1232 lmax + 56) + 8 + 8 S + 16 S t² + 48 N² + 24 N bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "basis.hpp"
#include "cluster/interaction/factor.hpp"
#include "cluster/interaction/residuals.hpp"
#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "saved.hpp"
#include "sw/plan.hpp"
#include "threads/worker_pool.hpp"
#include "tmatrix/sphere.hpp"

namespace quorix_core::cluster::spheres {

using basis::Position;
using interaction::InteractionFactor;
using interaction::InteractionResidual;
using numerics::Complex;
using numerics::memory::Matrix;
using sw::plan::TranslationPlan;
using tmatrix::sphere::SphereResidual;

inline constexpr const char* inputs_text =
    "require positive finite k0 and radii, and matching finite permittivities and positions";
inline constexpr const char* separation_text =
    "spherical particles must have finite separation and must not touch or overlap";
inline constexpr const char* too_large_text = "cluster is too large";
inline constexpr const char* tangents_text = "sphere tangents must be finite and match the recorded cluster";
inline constexpr const char* invalid_state_text = "invalid native sphere-cluster state";

// Ok, or the first failed check: k0, the counts, radii, permittivities and
// positions; then the separation of every pair (i, j < i).
Status validate_spheres(double k0, std::span<const double> radii, std::span<const Complex> epsilon,
                        std::span<const Position> positions);

// Ok, or the separation text when a pair (i, j < i) touches, overlaps or has
// no finite distance. radii and positions have equal lengths.
Status validate_separation(std::span<const double> radii, std::span<const Position> positions);

// What a cluster is built from, in sphere order.
struct ClusterParts {
  std::vector<Matrix> local;
  std::vector<SphereResidual> spheres;
  TranslationPlan plan;
  Matrix coupling;
};

// Validation, the modes, the sphere T-matrices (in parallel), the plan and the
// coupling matrix, with the first error of these steps.
Result<ClusterParts> cluster_parts(std::uint32_t lmax, double k0, std::span<const double> radii,
                                   std::span<const Complex> epsilon, std::span<const Position> positions);

// block(i, j, out) writes the t x t block of destination sphere i and source
// sphere j (column-major) into out, for i != j.
using BlockFunction = threads::worker_pool::FunctionRef<Status(std::size_t, std::size_t, std::span<Complex>)>;

// The N x N matrix (N = t S) with zero diagonal blocks and block (i, j) from
// `block`, filled in parallel by chunks of source columns (the destinations i
// of one source sphere j, ascending, cut into pieces when the spheres are too
// few to keep every thread busy). "cluster is too large" when t S overflows;
// the error of the lowest failing chunk, chunks ordered by source, then
// destination.
Result<Matrix> coupling_matrix(std::size_t spheres, std::size_t t, BlockFunction block);

// Cotangents of a sphere cluster, in this order.
struct SphereClusterGradient {
  std::vector<double> radii;
  std::vector<Complex> epsilon;
  std::vector<Position> positions;
  double k0 = 0.0;
};

// The record of sphere_cluster; read-only after creation.
class SphereClusterResidual {
 public:
  SphereClusterResidual(std::vector<Position> positions, TranslationPlan plan, std::vector<SphereResidual> spheres,
                        InteractionResidual interaction, double k0)
      : positions_(std::move(positions)),
        plan_(std::move(plan)),
        spheres_(std::move(spheres)),
        interaction_(std::move(interaction)),
        k0_(k0) {}

  const std::vector<Position>& positions() const noexcept { return positions_; }
  const TranslationPlan& plan() const noexcept { return plan_; }
  const std::vector<SphereResidual>& spheres() const noexcept { return spheres_; }
  const InteractionResidual& interaction() const noexcept { return interaction_; }
  double k0() const noexcept { return k0_; }
  std::uint32_t lmax() const noexcept { return spheres_.front().lmax(); }
  // Modes per sphere, 2 lmax (lmax + 2).
  std::size_t modes_per_sphere() const noexcept { return spheres_.front().dimension(); }

  // Tangent of X along the tangents of k0, the radii, the permittivities and
  // the positions.
  Result<Matrix> pushforward(double k0, std::span<const double> radii, std::span<const Complex> epsilon,
                             std::span<const Position> positions) const;
  // Cotangents of the inputs for the N x N cotangent of X.
  Result<SphereClusterGradient> pullback(ConstMatrixView cotangent) const;

  static Result<std::uint64_t> state_size(std::uint64_t lmax, std::uint64_t spheres);
  Result<saved::Bytes> save_state() const;
  static Result<SphereClusterResidual> from_state(std::span<const std::uint8_t> state);

 private:
  std::vector<Position> positions_;
  TranslationPlan plan_;
  std::vector<SphereResidual> spheres_;
  InteractionResidual interaction_;
  double k0_ = 0.0;
};

// The cluster T-matrix is the record's interaction().interacting().
Result<SphereClusterResidual> sphere_cluster(std::uint32_t lmax, double k0, std::span<const double> radii,
                                             std::span<const Complex> epsilon, std::span<const Position> positions);

// The factor of I - T C for repeated illuminations.
Result<InteractionFactor> sphere_cluster_factor(std::uint32_t lmax, double k0, std::span<const double> radii,
                                                std::span<const Complex> epsilon,
                                                std::span<const Position> positions);

// Invalid "invalid native sphere-cluster state".
Error invalid_state();

}  // namespace quorix_core::cluster::spheres
