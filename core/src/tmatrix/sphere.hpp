// The T-matrix of a layered, possibly chiral sphere in the default spherical
// mode order of degrees 1 to lmax, with its derivative record and saved state.
//
// Modes (sw::modes): l from 1 to lmax, m from -l to l, polarization 1 before 0;
// the (l, m) block b = l^2 - 1 + l + m owns rows and columns 2b (polarization
// 1) and 2b + 1 (polarization 0). T[(l, m, p), (l, m, q)] = T_l(p, q), the Mie
// coefficients of degree l (coeffs/mie), the same for every m; zero elsewhere.
//
// Saved body of a record with lmax degrees and n radii, lmax (184 + 1048 n) +
// 8 n + 24 bytes: lmax (u64), n (u64), k0 (f64), the n radii (f64), then the
// Mie bodies of degrees 1 .. lmax (coeffs/mie/saved.hpp). Values are taken as
// stored; counts and lengths are checked.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "coeffs/mie/residual.hpp"
#include "error.hpp"
#include "numerics/memory.hpp"
#include "saved.hpp"

namespace quorix_core::tmatrix::sphere {

using coeffs::material::Material;
using coeffs::mie::MieResidual;
using numerics::memory::Matrix;

inline constexpr const char* k0_text = "k0 must be finite and positive";
inline constexpr const char* k0_tangent_text = "k0 tangent must be finite";
inline constexpr const char* cotangent_text = "invalid spherical T-matrix cotangent";

// Cotangents of the inputs of `sphere`.
struct SphereGradient {
  std::vector<double> radii;
  std::vector<Complex> epsilon;
  std::vector<Complex> mu;
  std::vector<Complex> kappa;
  double k0 = 0.0;
};

// The record of one T-matrix; read-only after creation.
struct SphereResidual {
  std::vector<double> radii;
  std::vector<MieResidual> mie_records;  // degrees 1 .. lmax
  double k0 = 0.0;

  std::uint32_t lmax() const noexcept { return static_cast<std::uint32_t>(mie_records.size()); }
  // 2 lmax (lmax + 2).
  std::size_t dimension() const noexcept;

  // dT (column-major N x N) along the radius tangents, the n + 1 material
  // tangents and the k0 tangent.
  Result<Matrix> pushforward(std::span<const double> radius_tangents, std::span<const Material> material_tangents,
                             double k0_tangent) const;
  // The cotangents of every input for the N x N cotangent of T.
  Result<SphereGradient> pullback(ConstMatrixView cotangent) const;

  // lmax (184 + 1048 n) + 8 n + 24, or Invalid for counts no record has.
  static Result<std::uint64_t> state_size(std::uint64_t lmax, std::uint64_t n);
  // Appends the body.
  void write_state(saved::Bytes& buffer) const;
  // One body; bytes after it are left in the reader.
  static Result<SphereResidual> read_state(saved::Reader& reader);
  Result<saved::Bytes> save_state() const;
  static Result<SphereResidual> from_state(std::span<const std::uint8_t> state);

  bool operator==(const SphereResidual&) const = default;
};

// T and its record; k0 > 0 finite, 1 <= lmax <= 128, then the layer checks of
// the Mie coefficients on the size parameters k0 r_i.
Result<std::pair<Matrix, SphereResidual>> sphere(std::uint32_t lmax, double k0, std::span<const double> radii,
                                                 std::span<const Material> materials);

// Entry b is l - 1 for the b-th (l, m) block: l - 1 repeated 2l + 1 times.
std::vector<std::size_t> degree_indices(std::uint32_t lmax);

}  // namespace quorix_core::tmatrix::sphere
