// The per-wave kernels of the plane-wave expansion: the azimuthal bases, the
// kz match of cylindrical labels, the value column and the per-wave pieces of
// the derivatives. The drivers in pw/expand.cpp and pw/expand_derivatives.cpp
// run them over columns or chunks of waves.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pw/expand.hpp"
#include "pw/field_kernels.hpp"

namespace quorix_core::pw::expand::kernels {

// e^(-i phi) = cos phi - i sin phi.
inline Complex azimuth_base(const DirectionRecord& d) noexcept {
  return {d.cos_phi.re + d.sin_phi.im, d.cos_phi.im - d.sin_phi.re};
}

// i e^(-i phi) = i cos phi + sin phi.
inline Complex cylindrical_base(const DirectionRecord& d) noexcept {
  return {d.sin_phi.re - d.cos_phi.im, d.cos_phi.re + d.sin_phi.im};
}

inline DirectionRecord record_of(const polarization::Wavenumbers& w) noexcept {
  return {w.cos_phi, w.sin_phi, w.k, w.k_t};
}

// Whether the cylindrical mode couples to a wave of polarization p and axial
// component kz in the matrix path: Im kz = 0, equal polarizations and
// |kz_c - Re kz| <= max(|kz_c|, |Re kz|) 2^-48 (the maximum ignores a NaN).
inline bool axial_match(const cw::Mode& mode, std::uint8_t p, Complex kz) noexcept {
  if (kz.im != 0.0 || mode.polarization != p) return false;
  return std::fabs(mode.kz - kz.re) <=
         numerics::max_ignore_nan(std::fabs(mode.kz), std::fabs(kz.re)) * axial_tolerance;
}

// The position index of every mode of a basis.
struct Layout {
  std::vector<std::uint64_t> mode_positions;

  static Layout of(const MultipoleBasis& basis);
};

// The shared, read-only inputs of every column of one call.
struct ColumnInputs {
  const MultipoleBasis& basis;
  const AngularLabels& labels;
  const Layout& layout;
  bool helicity;
};

// exp(i k.R_t) for every basis position t.
void position_phases(const Vector& k, std::span<const Position> positions, std::span<Complex> out);

// Column of the value for one wave: label value times position phase for every
// mode; the errors of the wavenumbers.
Status value_column(const ColumnInputs& in, const Vector& k, std::uint8_t p, std::span<Complex> column);

// Column of the tangent for one wave (position tangents `dr`, wavevector
// tangent `dk`, fixed_vectors); the errors of the wavenumbers and, on the
// tangent path, of Direction::from_parts.
Status tangent_column(const ColumnInputs& in, bool fixed_vectors, const Vector& k, std::uint8_t p, const Vector& dk,
                      std::span<const Position> dr, std::span<Complex> column);

// Reverse pass of one wave with its cotangent column g (strided): adds the
// position cotangents into `positions` and writes the wave's vector cotangent.
Status wave_cotangent(const ColumnInputs& in, bool fixed_vectors, const Vector& k, std::uint8_t p,
                      ConstMatrixView cotangent, std::size_t j, std::span<Position> positions, Vector& vector);

}  // namespace quorix_core::pw::expand::kernels
