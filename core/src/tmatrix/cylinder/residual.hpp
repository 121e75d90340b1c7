// T-matrix of a layered, possibly chiral, infinitely long cylinder in the
// cylindrical-wave basis of the axial wavenumbers kzs and the orders
// |m| <= mmax, with its derivative record.
//
// The T-matrix is block diagonal. Block b = i (2 mmax + 1) + m + mmax (kz
// index i, order m) covers rows and columns 2b, 2b + 1 and holds the helicity
// block T of mie_cyl as [[T11, T10], [T01, T00]]: polarization 1 first. Since
// T(kz, m) = T(-kz, -m), a block whose partner (-kz, -m) is also in the basis
// and comes first in the order (kz > 0, or kz = 0 with m > 0) is mirrored: it
// takes the partner's value and record instead of being computed.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "coeffs/material.hpp"
#include "coeffs/mie_cyl/residual.hpp"
#include "error.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "../../saved.hpp"  // the byte codec; a plain "saved.hpp" here is this folder's

namespace quorix_core::tmatrix::cylinder {

using coeffs::material::LayerGradient;
using coeffs::material::Material;
using coeffs::mie_cyl::MieCylResidual;

inline constexpr const char* arguments_text = "require finite nonempty kzs and mmax <= 128";
inline constexpr const char* unique_text = "axial wavenumbers must be unique";
inline constexpr const char* missing_text = "missing cylinder block";
inline constexpr const char* layer_tangents_text = "layer tangents must be finite and match the recorded inputs";
inline constexpr const char* wavenumber_tangents_text =
    "wavenumber tangents must be finite and match the recorded inputs";
inline constexpr const char* cotangent_text = "invalid cylinder T-matrix cotangent";

// Largest mmax.
inline constexpr std::uint32_t max_order = 128;

struct Block {
  std::uint64_t kz_index = 0;  // position of the block's own kz in kzs
  std::uint64_t record = 0;    // the record holding its value
  bool mirrored = false;       // value of the record of (-kz, -m)

  bool operator==(const Block&) const = default;
};

// Cotangents of the axial wavenumbers, the layers and k0.
struct CylinderGradient {
  std::vector<double> kzs;
  LayerGradient layers;
  double k0 = 0.0;
};

struct CylinderResidual {
  std::vector<Block> blocks;            // in block order
  std::vector<MieCylResidual> records;  // one per computed block (one per block after from_state)
  std::uint64_t kz_count = 0;
  std::uint64_t layer_count = 0;

  // The 2l x 2l tangent of the T-matrix along tangents of the kzs, the radii,
  // the materials and k0.
  Result<Matrix> pushforward(std::span<const double> kz_tangents, std::span<const double> radius_tangents,
                             std::span<const Material> material_tangents, double dk0) const;
  // The cotangents of every input for a 2l x 2l cotangent of the T-matrix;
  // entries off the diagonal blocks do not contribute.
  Result<CylinderGradient> pullback(ConstMatrixView cotangent) const;

  // Saved state (tmatrix/cylinder/saved.hpp): 24 + l (121 + 1304 n) bytes.
  static Result<std::uint64_t> state_size(std::uint64_t kz_count, std::uint64_t mmax, std::uint64_t layers);
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<CylinderResidual> from_state(std::span<const std::uint8_t> state);
};

// The T-matrix and its record; the blocks are evaluated on the worker pool.
Result<std::pair<Matrix, CylinderResidual>> cylinder(std::span<const double> kzs, std::uint32_t mmax,
                                                     std::span<const double> radii,
                                                     std::span<const Material> materials, double k0);

namespace detail {

// Writes the helicity block t (column-major T00, T10, T01, T11) at block b.
inline void place(Matrix& out, std::size_t b, const coeffs::mie_cyl::Block& t) {
  out(2 * b, 2 * b) = t[3];
  out(2 * b, 2 * b + 1) = t[1];
  out(2 * b + 1, 2 * b) = t[2];
  out(2 * b + 1, 2 * b + 1) = t[0];
}

}  // namespace detail

}  // namespace quorix_core::tmatrix::cylinder
