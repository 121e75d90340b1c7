// Dense clusters of arbitrary particles: each particle's T-matrix (local block)
// at its own position, coupled by the singular expansion matrix of the
// cluster basis onto itself, in a spherical or a cylindrical basis. The basis
// is particle-major: particle i owns the block of modes at position index i,
// in the order of the blocks. X = (I - T C)^-1 T.
//
// Saved state (particles_state.cpp), little-endian: kind byte (0 spherical,
// 1 cylindrical coupling), u64 B, u64 I, the coupling's expansion state (B
// bytes), the InteractionResidual state (I bytes).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "basis.hpp"
#include "cluster/interaction/residuals.hpp"
#include "cw/expansion.hpp"
#include "error.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "saved.hpp"
#include "sw/expansion.hpp"

namespace quorix_core::cluster::particles {

using basis::Position;
using basis::Wavenumbers;
using interaction::InteractionResidual;
using numerics::memory::Matrix;

inline constexpr const char* blocks_text = "one local matrix and mode block required per position";
inline constexpr const char* grouping_text = "particle modes must be grouped at distinct positions";
inline constexpr const char* transverse_text = "cylinders require distinct transverse positions";
inline constexpr const char* invalid_state_text = "invalid native particle-cluster state";

// The coupling's derivative record.
using ParticleExpansion = std::variant<sw::expansion::ExpansionResidual, cw::expansion::ExpansionResidual>;

// Cotangents of a particle cluster, in this order.
struct ParticleClusterGradient {
  std::vector<Matrix> local;
  std::vector<Position> positions;
  Wavenumbers ks{};
};

// The state's two section sizes.
struct SectionSizes {
  std::uint64_t expansion = 0;    // B
  std::uint64_t interaction = 0;  // I
};

class ParticleClusterResidual {
 public:
  ParticleClusterResidual(InteractionResidual interaction, ParticleExpansion expansion)
      : interaction_(std::move(interaction)), expansion_(std::move(expansion)) {}

  const InteractionResidual& interaction() const noexcept { return interaction_; }
  const ParticleExpansion& expansion() const noexcept { return expansion_; }
  bool cylindrical() const noexcept { return expansion_.index() == 1; }

  // Tangent of X along local tangent blocks, one position tangent per
  // position and the two wavenumber tangents.
  Result<Matrix> pushforward(std::span<const Matrix> local, std::span<const Position> positions,
                             const Wavenumbers& ks) const;
  Result<ParticleClusterGradient> pullback(ConstMatrixView cotangent) const;

  static Result<SectionSizes> section_sizes(std::span<const std::uint64_t> block_sizes, bool cylindrical);
  // The whole state, 17 + B + I; "invalid native particle-cluster state" when
  // the sum overflows.
  static Result<std::uint64_t> state_size(std::span<const std::uint64_t> block_sizes, bool cylindrical);
  Result<saved::Bytes> save_state() const;
  static Result<ParticleClusterResidual> from_state(std::span<const std::uint8_t> state);

 private:
  InteractionResidual interaction_;
  ParticleExpansion expansion_;
};

// The cluster of the local blocks (consumed) in a spherical basis; the cluster
// T-matrix is the record's interaction().interacting().
Result<ParticleClusterResidual> particle_cluster(std::vector<Matrix> local, const basis::SwBasis& basis,
                                                 const Wavenumbers& ks, bool helicity);
// The same in a cylindrical basis.
Result<ParticleClusterResidual> cylindrical_particle_cluster(std::vector<Matrix> local, const basis::CwBasis& basis,
                                                             const Wavenumbers& ks, bool helicity);

// Invalid "invalid native particle-cluster state".
Error invalid_state();

}  // namespace quorix_core::cluster::particles
