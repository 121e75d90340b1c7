// Mie coefficients of a layered, possibly chiral sphere in the helicity basis,
// one degree l at a time, with the derivative record of the evaluation.
//
// T(p, q) is the outgoing amplitude of helicity index p scattered per unit
// regular amplitude of helicity index q (index 0 negative helicity, n - kappa;
// index 1 positive helicity, n + kappa). The amplitudes of the core, S_0 = [I; 0]
// (regular waves only), are carried outward by the interface transfer
// matrices, S_(i+1) = M_i S_i; with S_n = [A; B] split into its regular block A
// and outgoing block B, T = B A^-1.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "coeffs/material.hpp"
#include "coeffs/mie/interface.hpp"
#include "error.hpp"

namespace quorix_core::coeffs::mie {

using material::Material;

inline constexpr const char* degree_text = "require 1 <= l <= 128";
inline constexpr const char* layer_tangents_text = "layer tangents must be finite and match the recorded inputs";
inline constexpr const char* cotangents_text = "cotangents must be finite";

// Largest degree of the Mie coefficients.
inline constexpr std::uint32_t max_degree = 128;

// Cotangents of a layered sphere: n size parameters, n + 1 of each material part.
struct MieGradient {
  std::vector<double> sizes;
  std::vector<Complex> epsilon;
  std::vector<Complex> mu;
  std::vector<Complex> kappa;

  static MieGradient zeros(std::size_t n);
};

// The record of one evaluation; owns copies of everything its derivatives and
// its saved state need. Read-only after creation.
struct MieResidual {
  std::vector<double> sizes;
  std::vector<Material> materials;
  std::vector<Interface> interfaces;  // from the core outward
  Block inverse;                      // A^-1
  Block coefficients;                 // T

  // dT along tangents of the n size parameters and the n + 1 materials
  // (d epsilon, d mu, d kappa each).
  Result<Block> pushforward(std::span<const double> size_tangents, std::span<const Material> material_tangents) const;
  // The cotangents of every input for the cotangent C of T.
  Result<MieGradient> pullback(const Block& cotangent) const;

  // The saved body (coeffs/mie/saved.hpp).
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<MieResidual> from_state(std::span<const std::uint8_t> state);

  bool operator==(const MieResidual&) const = default;
};

// T of degree l for the size parameters x_0 < ... < x_(n-1) (x_i = k0 r_i) and
// the n + 1 materials, core first and embedding medium last.
Result<std::pair<Block, MieResidual>> mie(std::uint32_t l, std::span<const double> sizes,
                                          std::span<const Material> materials);

}  // namespace quorix_core::coeffs::mie
