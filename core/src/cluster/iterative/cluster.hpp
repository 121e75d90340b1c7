// Sphere clusters solved matrix-free: the scattered coefficients x of every
// sphere for illumination columns inc solve
//
//   (I - T C) x = T inc,
//
// T block diagonal (the spheres' T-matrices, kept as per-degree Mie records)
// and C the outgoing-to-regular translations between distinct spheres. C is
// never formed: every application recomputes the translation coefficients of
// each sphere pair, so storage grows with the number of spheres, not with its
// square. The system is solved by batched restarted GMRES.
//
// Basis: sphere after sphere in input order, each with the modes of
// sw::modes(lmax) (t = 2 lmax (lmax + 2) of them), helicity basis. Within a
// sphere the (l, m) pair k owns entries 2k (polarization 1) and 2k + 1
// (polarization 0). The local 2 x 2 block B of a pair is indexed the same way,
// B(0, 0) acting on polarization 1, as the sphere T-matrix places it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "basis.hpp"
#include "coeffs/mie/residual.hpp"
#include "error.hpp"
#include "linalg/gmres.hpp"
#include "linalg/gmres_batch.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "sw/plan.hpp"
#include "threads/worker_pool.hpp"

namespace quorix_core::cluster::iterative {

using basis::Position;
using coeffs::mie::MieResidual;
using linalg::gmres::BatchSolution;
using linalg::gmres::Convergence;
using linalg::gmres::GmresOptions;
using numerics::Complex;
using numerics::memory::Matrix;
using sw::plan::TranslationPlan;

inline constexpr const char* incident_text =
    "incident coefficients must be finite, with one row per local multipole and at least one column";

// A 2 x 2 local block in cluster order, column-major: B(0,0), B(1,0), B(0,1), B(1,1).
using LocalBlock = std::array<Complex, 4>;

// The Mie block (indexed by helicity 0, 1) in cluster order (polarization 1 first).
LocalBlock cluster_block(const coeffs::mie::Block& mie) noexcept;

class IterativeSphereCluster;
using SharedCluster = std::shared_ptr<const IterativeSphereCluster>;

class IterativeSphereCluster {
 public:
  // Validation, modes, one Mie record per sphere and degree (sphere-then-degree
  // order, vacuum outside, permeability 1, no chirality), the plan.
  static Result<SharedCluster> create(std::uint32_t lmax, std::span<const double> radii,
                                      std::span<const Complex> epsilon, std::span<const Position> positions,
                                      double k0);
  // The cluster of stored parts, without validating the geometry (rebuilding
  // a saved record): the plan is made afresh for lmax.
  static Result<SharedCluster> assemble(std::uint32_t lmax, std::vector<double> radii,
                                        std::vector<Position> positions,
                                        std::vector<std::vector<MieResidual>> spheres, double k0);

  const std::vector<double>& radii() const noexcept { return radii_; }
  const std::vector<Position>& positions() const noexcept { return positions_; }
  const std::vector<std::vector<MieResidual>>& spheres() const noexcept { return spheres_; }
  const std::vector<std::size_t>& degrees() const noexcept { return degrees_; }
  const TranslationPlan& plan() const noexcept { return plan_; }
  double k0() const noexcept { return k0_; }
  std::size_t dimension() const noexcept { return dimension_; }
  std::size_t sphere_count() const noexcept { return radii_.size(); }
  std::uint32_t lmax() const noexcept { return static_cast<std::uint32_t>(spheres_.empty() ? 0 : spheres_[0].size()); }
  // Modes per sphere, 2 lmax (lmax + 2).
  std::size_t modes() const noexcept { return 2 * degrees_.size(); }

  // T v (adjoint: T^H v) over the whole columns of `values`; a trailing
  // partial column stays zero.
  Result<std::vector<Complex>> local(std::span<const Complex> values, bool adjoint) const;
  // The forward block product with blocks[sphere][degree - 1] in place of T.
  Result<std::vector<Complex>> apply_local(std::span<const Complex> values,
                                           std::span<const std::vector<LocalBlock>> blocks) const;

  // Per destination e and source i != e: add the translated source rows to
  // the destination rows (both modes x columns views).
  using PairWork = threads::worker_pool::FunctionRef<Status(std::size_t e, std::size_t i, ConstMatrixView source,
                                                           MatrixView destination)>;
  // The dimension x columns result of `work` over every destination (in
  // parallel, each destination's sources ascending); values holds columns x
  // dimension entries.
  Result<Matrix> coupling_action(std::span<const Complex> values, std::size_t columns, PairWork work) const;
  // C v, or C^H v.
  Result<Matrix> coupling(std::span<const Complex> values, std::size_t columns, bool adjoint) const;
  // dC v along the position tangents and the k0 tangent.
  Result<Matrix> coupling_tangent(std::span<const Complex> values, std::size_t columns,
                                  std::span<const Position> position_tangents, double k0_tangent) const;

  // x for the illumination columns (dimension rows, at least one column).
  Result<BatchSolution> solve(ConstMatrixView incident, const GmresOptions& options) const;
  // (I - T C) x = b, or (I - C^H T^H) x = b, for validated rhs and options.
  Result<BatchSolution> solve_rhs(ConstMatrixView rhs, const GmresOptions& options, bool adjoint) const;

 private:
  IterativeSphereCluster(std::vector<double> radii, std::vector<Position> positions,
                         std::vector<std::vector<MieResidual>> spheres, std::vector<std::size_t> degrees,
                         TranslationPlan plan, double k0, std::size_t dimension)
      : radii_(std::move(radii)),
        positions_(std::move(positions)),
        spheres_(std::move(spheres)),
        degrees_(std::move(degrees)),
        plan_(std::move(plan)),
        k0_(k0),
        dimension_(dimension) {}

  std::vector<double> radii_;
  std::vector<Position> positions_;
  std::vector<std::vector<MieResidual>> spheres_;
  std::vector<std::size_t> degrees_;
  TranslationPlan plan_;
  double k0_ = 0.0;
  std::size_t dimension_ = 0;
};

}  // namespace quorix_core::cluster::iterative
