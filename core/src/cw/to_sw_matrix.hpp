// The matrix that expands the regular cylindrical waves of a source basis in
// the regular spherical waves of a destination basis at other positions, and
// its derivative record with the saved state.
//
// Entry (i, j) = a(l_i, m_i, q_i; kz_j, p_j, k) T_ij, with a the amplitude of
// cw/to_sw.hpp and T_ij the regular translation of the column's wave
// (kz, mu, p) to (kz, m_i, p) across d = r_i - s_j, in the medium of
// wavenumber k = ks[p_j].
//
// Saved state, little-endian: the spherical basis body, the cylindrical basis
// body, ks[0] and ks[1] (raw f64 pairs) and the helicity byte (0 or 1).
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "basis.hpp"
#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "saved.hpp"

namespace quorix_core::cw::to_sw {

using basis::Position;
using basis::Wavenumbers;
using numerics::ConstMatrixView;
using numerics::memory::Matrix;

inline constexpr const char* cotangent_text = "invalid conversion cotangent";

class ToSwResidual {
 public:
  // The inputs of a successful to_sw_matrix (or a validated state).
  ToSwResidual(basis::SwBasis destination, basis::CwBasis source, Wavenumbers ks, bool helicity)
      : destination_(std::move(destination)), source_(std::move(source)), ks_(ks), helicity_(helicity) {}

  const basis::SwBasis& destination() const noexcept { return destination_; }
  const basis::CwBasis& source() const noexcept { return source_; }
  const Wavenumbers& ks() const noexcept { return ks_; }
  bool helicity() const noexcept { return helicity_; }

  // The tangent matrix for destination and source position tangents and the
  // two wavenumber tangents.
  Result<Matrix> pushforward(std::span<const Position> destination, std::span<const Position> source,
                             const Wavenumbers& dks) const;

  // The cotangents of the positions and wavenumbers for an n_sw x n_cw
  // cotangent (any strides). Exactly zero cotangent elements are skipped.
  Result<basis::ExpansionGradient> pullback(ConstMatrixView cotangent) const;

  // (16 + 17 n_sw + 24 p_sw) + (16 + 21 n_cw + 24 p_cw) + 33, or Invalid on overflow.
  static Result<std::uint64_t> state_size(std::uint64_t sw_modes, std::uint64_t sw_positions,
                                          std::uint64_t cw_modes, std::uint64_t cw_positions);
  Result<saved::Bytes> save_state() const;
  static Result<ToSwResidual> from_state(std::span<const std::uint8_t> state);

 private:
  basis::SwBasis destination_;
  basis::CwBasis source_;
  Wavenumbers ks_;
  bool helicity_;
};

struct ToSwMatrix {
  Matrix value;
  ToSwResidual residual;
};

// The n_sw x n_cw conversion matrix with its record. The bases and ks are
// validated first (destination, source, then ks, zero not allowed); an error
// of a translation ends the call (the lowest failing column's).
Result<ToSwMatrix> to_sw_matrix(basis::SwBasis destination, basis::CwBasis source, Wavenumbers ks, bool helicity);

}  // namespace quorix_core::cw::to_sw
