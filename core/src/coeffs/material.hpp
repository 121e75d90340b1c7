// The materials of a layered scatterer: n interface radii (or size parameters)
// and n + 1 materials, material 0 filling the core, material i lying between
// radius i - 1 and radius i, and material n the embedding medium.
//
// Derived quantities of a material: refractive index n = sqrt(epsilon mu),
// relative impedance z = sqrt(mu / epsilon), helicity indices n - kappa (index
// 0, negative helicity) and n + kappa (index 1, positive helicity).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "saved.hpp"

namespace quorix_core::coeffs::material {

inline constexpr const char* material_count_text = "require one more material than radii";
inline constexpr const char* radii_text = "radii and size parameters must be finite, positive and strictly increasing";
inline constexpr const char* material_text = "require finite materials with nonzero epsilon and mu";

// Tangents of the refractive index, the impedance and the chirality.
struct MaterialTangent {
  Complex dn;
  Complex dz;
  Complex dkappa;
};

// One layer; also the tangent of a layer's material.
struct Material {
  Complex epsilon;
  Complex mu;
  Complex kappa;

  // complex_sqrt(epsilon mu).
  Complex refractive_index() const;
  // complex_sqrt(mu / epsilon).
  Complex impedance() const;
  // (dn, dz, dkappa) along the tangent (d epsilon, d mu, d kappa).
  static MaterialTangent pushforward(const Material& material, const Material& tangent);

  bool operator==(const Material&) const = default;
};

// Ok, or the first failing check of: the counts, the radii, the materials.
Status validate_layers(std::span<const double> radii, std::span<const Material> materials);

// Cotangents of a layered geometry: n radii, n + 1 of each material part.
struct LayerGradient {
  std::vector<double> radii;
  std::vector<Complex> epsilon;
  std::vector<Complex> mu;
  std::vector<Complex> kappa;

  static LayerGradient zeros(std::size_t n);
};

// Saved form: epsilon, mu, kappa as six f64 (real part first).
inline constexpr std::uint64_t material_bytes = 48;
void write_material(saved::Bytes& buffer, const Material& material);
// Six f64 taken as they stand; fewer than 48 bytes is saved::invalid().
Result<Material> read_material(saved::Reader& reader);

}  // namespace quorix_core::coeffs::material
