/*
 * Builds and differentiates dense particle clusters. particle_cluster and
 * cylindrical_particle_cluster first check that the local blocks line up with the basis. They then
 * compute the coupling of the basis onto itself together with its derivative record. Both records
 * go into a ParticleClusterResidual: the interaction record built by interaction_blocks and the
 * coupling's record. pushforward differentiates the coupling first and then passes that tangent,
 * with the local tangents, to the interaction record. pullback runs the interaction record first
 * and then the coupling record, and it merges the destination and source position cotangents.
 */
#include "cluster/particles.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace quorix_core::cluster::particles {

namespace {

// Exact coordinate equality: points that differ only by rounding count as distinct.
bool same_point(const Position& a, const Position& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// The basis rules, then one block per position whose sizes add up to the
// modes, then the modes of block i all at position i, a point of its own.
template <class Basis>
Status check_layout(const std::vector<Matrix>& local, const Basis& basis) {
  if (Status valid = basis.validate(); !valid) return valid;
  const auto& positions = basis.positions;
  if (local.size() != positions.size()) return Error::invalid(blocks_text);
  std::uint64_t total = 0;
  for (const Matrix& block : local) {
    // The overflow check keeps a huge block count from wrapping into a total that matches
    // modes.size().
    if (__builtin_add_overflow(total, std::uint64_t{block.rows()}, &total)) return Error::invalid(blocks_text);
  }
  if (total != basis.modes.size()) return Error::invalid(blocks_text);
  // Example: blocks of 6 and 4 rows need 10 modes, modes 0-5 with index 0 and modes 6-9 with index
  // 1; offset + r stays in range because the total matched.
  std::size_t offset = 0;
  for (std::size_t i = 0; i < local.size(); ++i) {
    for (std::size_t r = 0; r < local[i].rows(); ++r) {
      if (basis.modes[offset + r].index != i) return Error::invalid(grouping_text);
    }
    offset += local[i].rows();
    // Each position is compared with every earlier one, so any repeated point is rejected.
    for (std::size_t j = 0; j < i; ++j) {
      if (same_point(positions[i], positions[j])) return Error::invalid(grouping_text);
    }
  }
  return {};
}

}  // namespace

Error invalid_state() { return Error::invalid(invalid_state_text); }

Result<ParticleClusterResidual> particle_cluster(std::vector<Matrix> local, const basis::SwBasis& basis,
                                                 const Wavenumbers& ks, bool helicity) {
  if (Status valid = check_layout(local, basis); !valid) return std::move(valid).error();
  // The same basis is both destination and source, so C couples the cluster onto itself.
  auto coupling = sw::expansion::expansion(basis, basis, ks, helicity, true);
  if (!coupling) return std::move(coupling).error();
  // The local blocks and the coupling value are consumed; only the coupling's derivative record is
  // kept beside the interaction.
  auto solved = interaction::interaction_blocks(std::move(local), std::move(coupling->value));
  if (!solved) return std::move(solved).error();
  return ParticleClusterResidual(std::move(*solved), ParticleExpansion(std::move(coupling->residual)));
}

Result<ParticleClusterResidual> cylindrical_particle_cluster(std::vector<Matrix> local, const basis::CwBasis& basis,
                                                             const Wavenumbers& ks, bool helicity) {
  if (Status valid = check_layout(local, basis); !valid) return std::move(valid).error();
  if (Status valid = basis::validate_wavenumbers(ks, helicity, false); !valid) return std::move(valid).error();
  const auto& positions = basis.positions;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Only x and y are compared: two cylinders at one transverse point but different z are
      // rejected.
      if (positions[i][0] == positions[j][0] && positions[i][1] == positions[j][1]) {
        return Error::invalid(transverse_text);
      }
    }
  }
  auto coupling = cw::expansion::expansion(basis, basis, ks, true);
  if (!coupling) return std::move(coupling).error();
  auto solved = interaction::interaction_blocks(std::move(local), std::move(coupling->value));
  if (!solved) return std::move(solved).error();
  return ParticleClusterResidual(std::move(*solved), ParticleExpansion(std::move(coupling->residual)));
}

// dC along the positions (the same tangent for destination and source) and
// the wavenumbers, then the interacting tangent.
Result<Matrix> ParticleClusterResidual::pushforward(std::span<const Matrix> local, std::span<const Position> positions,
                                                    const Wavenumbers& ks) const {
  // The two coupling records name their pushforward differently, so the visit dispatches on the
  // record's type; each gets the same tangents for destination and source.
  Result<Matrix> coupling = std::visit(
      [&](const auto& expansion) -> Result<Matrix> {
        using Record = std::remove_cvref_t<decltype(expansion)>;
        if constexpr (std::is_same_v<Record, sw::expansion::ExpansionResidual>) {
          return expansion.pushforward(positions, positions, ks);
        } else {
          return expansion.pushforward_impl(positions, positions, ks);
        }
      },
      expansion_);
  if (!coupling) return std::move(coupling).error();
  // The interaction record combines the local tangents with dC into the tangent of the interacting
  // matrix.
  return interaction_.pushforward_blocks(local, view(*coupling));
}

// The positions' cotangent is the sum of their destination and source parts.
Result<ParticleClusterGradient> ParticleClusterResidual::pullback(ConstMatrixView cotangent) const {
  // Splits the cotangent into the local blocks' cotangents and the coupling's cotangent, which the
  // expansion record then pulls back.
  auto blocks = interaction_.pullback_blocks(cotangent);
  if (!blocks) return std::move(blocks).error();
  auto gradient = std::visit([&](const auto& expansion) { return expansion.pullback(view(blocks->coupling)); },
                             expansion_);
  if (!gradient) return std::move(gradient).error();
  ParticleClusterGradient out;
  out.local = std::move(blocks->local);
  out.positions = std::move(gradient->destination);
  for (std::size_t p = 0; p < out.positions.size(); ++p) {
    // Summed axis by axis into the destination part.
    for (int axis = 0; axis < 3; ++axis) out.positions[p][axis] += gradient->source[p][axis];
  }
  // The wavenumber cotangent comes straight from the coupling record.
  out.ks = gradient->ks;
  return out;
}

}  // namespace quorix_core::cluster::particles
