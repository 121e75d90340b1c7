#include "coeffs/material.hpp"

#include <bit>
#include <cmath>

namespace quorix_core::coeffs::material {

using numerics::complex_sqrt;

Complex Material::refractive_index() const { return complex_sqrt(epsilon * mu); }

// mu / epsilon as mu conj(epsilon) / |epsilon|^2.
Complex Material::impedance() const { return complex_sqrt(mu / epsilon); }

MaterialTangent Material::pushforward(const Material& material, const Material& tangent) {
  const Complex n = material.refractive_index();
  const Complex z = material.impedance();
  // dn = (mu d epsilon + epsilon d mu) / (2 n)
  const Complex dn = (material.mu * tangent.epsilon + material.epsilon * tangent.mu) / (2.0 * n);
  // dz = z (d mu / mu - d epsilon / epsilon) / 2
  const Complex dz = 0.5 * z * (tangent.mu / material.mu - tangent.epsilon / material.epsilon);
  return {dn, dz, tangent.kappa};
}

namespace {

// Finite and above +0 on the bits: positive normals and subnormals pass;
// zeros of either sign, negatives, infinities and NaN fail.
bool positive_finite(double x) {
  constexpr std::uint64_t positive_infinity = 0x7FF0000000000000u;
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return bits != 0 && bits < positive_infinity;
}

// re^2 + im^2 != 0 in doubles: an underflowing modulus counts as zero.
bool nonzero(Complex z) { return z.re * z.re + z.im * z.im != 0.0; }

}  // namespace

Status validate_layers(std::span<const double> radii, std::span<const Material> materials) {
  if (radii.empty() || materials.size() != radii.size() + 1) return Error::invalid(material_count_text);
  for (std::size_t i = 0; i < radii.size(); ++i) {
    if (!positive_finite(radii[i])) return Error::invalid(radii_text);
    if (i + 1 < radii.size() && !(radii[i] < radii[i + 1])) return Error::invalid(radii_text);
  }
  for (const Material& m : materials) {
    const bool finite = numerics::is_finite(m.epsilon) && numerics::is_finite(m.mu) && numerics::is_finite(m.kappa);
    if (!finite || !nonzero(m.epsilon) || !nonzero(m.mu)) return Error::invalid(material_text);
  }
  return {};
}

LayerGradient LayerGradient::zeros(std::size_t n) {
  return {std::vector<double>(n, 0.0), std::vector<Complex>(n + 1), std::vector<Complex>(n + 1),
          std::vector<Complex>(n + 1)};
}

void write_material(saved::Bytes& buffer, const Material& material) {
  saved::write_complex(buffer, material.epsilon);
  saved::write_complex(buffer, material.mu);
  saved::write_complex(buffer, material.kappa);
}

Result<Material> read_material(saved::Reader& reader) {
  if (reader.remaining() < material_bytes) return saved::invalid();
  Material m;
  m.epsilon = *reader.complex();
  m.mu = *reader.complex();
  m.kappa = *reader.complex();
  return m;
}

}  // namespace quorix_core::coeffs::material
