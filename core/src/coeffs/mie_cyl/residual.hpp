// Scattering block of a layered, possibly chiral, infinitely long cylinder
// for one axial wavenumber kz and azimuthal order m, in the helicity basis,
// with the derivative record of the evaluation.
//
// T(i, j) is the outgoing amplitude of helicity index i produced by a unit
// regular wave of helicity index j. The amplitudes of the core's regular
// waves, C_0 = [I; 0], are carried outward through the interfaces,
// C_(i+1) = T_i C_i with T_i = M_out^-1 M_in (field matrices of side.hpp);
// with C_n = [A; B] (regular, outgoing amplitudes in the embedding medium),
// T = B A^-1.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "coeffs/material.hpp"
#include "coeffs/mie_cyl/side.hpp"
#include "error.hpp"
#include "../../saved.hpp"  // the byte codec; a plain "saved.hpp" here is this folder's

namespace quorix_core::coeffs::mie_cyl {

using material::LayerGradient;

inline constexpr const char* arguments_text = "require finite kz, positive k0 and |m| <= 128";
inline constexpr const char* layer_tangents_text = "layer tangents must be finite and match the recorded inputs";
inline constexpr const char* wavenumber_tangents_text = "wavenumber tangents must be finite";
inline constexpr const char* cotangent_text = "cotangent must be finite";

// Largest |m|.
inline constexpr std::int32_t max_order = 128;

// Interface i between material i (inside) and material i + 1 at radius i.
struct Interface {
  Side inner;                 // a core side for i = 0
  Side outer;
  FieldMatrix outer_inverse;  // M_out^-1
  FieldMatrix transfer;       // T_i = M_out^-1 M_in
  Amplitudes amplitudes;      // C_i, the amplitudes before this interface

  bool operator==(const Interface&) const = default;
};

// Cotangents of the radii, the layer materials, kz and k0.
struct MieCylGradient {
  LayerGradient layers;
  double kz = 0.0;
  double k0 = 0.0;
};

// The record of one evaluation; read-only after creation.
struct MieCylResidual {
  std::vector<double> radii;
  std::vector<Material> materials;
  std::vector<Interface> interfaces;  // from the core outward
  double kz = 0.0;
  double k0 = 0.0;
  Block inverse{};       // A^-1
  Block coefficients{};  // T, stored T00, T10, T01, T11
  std::int32_t m = 0;

  // dT along tangents of the n radii, the n + 1 materials, kz and k0.
  Result<Block> pushforward(std::span<const double> radius_tangents, std::span<const Material> material_tangents,
                            double dkz, double dk0) const;
  // The cotangents of every input for the cotangent of T.
  Result<MieCylGradient> pullback(const Block& cotangent) const;

  // Saved body (coeffs/mie_cyl/saved.hpp): 112 + 1304 n bytes.
  void write_state(quorix_core::saved::Bytes& buffer) const;
  static Result<MieCylResidual> read_state(quorix_core::saved::Reader& reader);
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<MieCylResidual> from_state(std::span<const std::uint8_t> state);

  bool operator==(const MieCylResidual&) const = default;
};

// The block of order m at axial wavenumber kz and vacuum wavenumber k0 for the
// radii and the n + 1 materials, core first, embedding medium last; the value
// is the record's coefficients.
Result<MieCylResidual> mie_cyl(std::int32_t m, std::span<const double> radii, std::span<const Material> materials,
                               double kz, double k0);
// The same block with its radial functions from `radials` (bit-identical).
Result<MieCylResidual> mie_cyl(std::int32_t m, std::span<const double> radii, std::span<const Material> materials,
                               double kz, double k0, MirroredRadials& radials);

}  // namespace quorix_core::coeffs::mie_cyl
