// The derivative record of one iterative cluster solve, (I - T C) x = T inc.
//
// Forward: (I - T C) dx = dT y + T (dC x + d inc) with y = inc + C x, one more
// GMRES solve per column. Reverse: the adjoint mu solves (I - C^H T^H) mu = g;
// then z = T^H mu is the incident cotangent, sum mu y^H over a degree's pairs
// the cotangent of its Mie block, and z_e x_i^H that of the translation from
// sphere i to sphere e. Derivative solves run at rtol (1e-10 when the forward
// rtol is 0) with atol 0.
//
// Saved state (saved.cpp), little-endian, no header, t = 2 lmax (lmax + 2),
// n = S t, c columns:
//   lmax, S, c (u64), k0, rtol, atol (f64), restart, max_iterations (u64);
//   S radii; S positions (x, y, z); S lmax Mie bodies of 1232 bytes (sphere,
//   then degree); incident and solution (16 n c each, column-major); c
//   convergence records (iterations u64, residual f64, rhs_norm f64).
//   64 + S (1232 lmax + 32) + 32 t S c + 24 c bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cluster/iterative/cluster.hpp"
#include "cluster/spheres.hpp"
#include "../../saved.hpp"  // the byte codec, not this folder's saved.hpp

namespace quorix_core::cluster::iterative {

using spheres::SphereClusterGradient;

inline constexpr const char* tangents_text = "invalid illumination tangents";
inline constexpr const char* cotangent_text = "invalid illumination cotangent";
// Relative tolerance of derivative solves when the forward solve had none.
inline constexpr double derivative_rtol = 1e-10;

// What pullback returns.
struct IterativeGradient {
  SphereClusterGradient gradient;
  Matrix incident;                       // z = T^H mu
  std::vector<Convergence> convergence;  // of the adjoint solve
};

class IterativeResidual {
 public:
  IterativeResidual(Matrix incident, Matrix solution, std::vector<Convergence> convergence, SharedCluster cluster,
                    GmresOptions options)
      : incident_(std::move(incident)),
        solution_(std::move(solution)),
        convergence_(std::move(convergence)),
        cluster_(std::move(cluster)),
        options_(options) {}

  const Matrix& incident() const noexcept { return incident_; }
  const Matrix& solution() const noexcept { return solution_; }
  const std::vector<Convergence>& convergence() const noexcept { return convergence_; }
  const SharedCluster& cluster() const noexcept { return cluster_; }
  const GmresOptions& options() const noexcept { return options_; }
  // The options of the derivative solves.
  GmresOptions derivative_options() const noexcept;

  // y = inc + C x.
  Result<Matrix> response() const;
  // dx along the tangents, with the tangent solve's convergence.
  Result<BatchSolution> pushforward(std::span<const double> radii, std::span<const Complex> epsilon,
                                    std::span<const Position> positions, ConstMatrixView incident,
                                    double k0) const;
  Result<IterativeGradient> pullback(ConstMatrixView cotangent) const;

  static Result<std::uint64_t> state_size(std::uint32_t lmax, std::uint64_t spheres, std::uint64_t columns);
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<IterativeResidual> from_state(std::span<const std::uint8_t> state);

 private:
  Matrix incident_;
  Matrix solution_;
  std::vector<Convergence> convergence_;
  SharedCluster cluster_;
  GmresOptions options_;
};

}  // namespace quorix_core::cluster::iterative
