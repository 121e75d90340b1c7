// Fresnel blocks of one transverse channel at an interface between two
// (possibly chiral) media, in closed form from the wavenumbers k[s][p], the
// normal wavenumbers kz[s][p] and the impedances z[s] (medium s: 0 lower,
// 1 upper; helicity p). Block [0][0] carries the upward input to the upward
// output, [0][1] the downward input upward, [1][0] the upward input downward
// and [1][1] the downward input downward; row = output helicity.
//
// Every entry is one quotient N / D of polynomials in k, kz and z, with the
// common denominator D = 4 z0 z1 X Y + (z0 - z1)^2 P0 P1,
//   X = k11 kz01 + k01 kz11,   Y = k10 kz00 + k00 kz10,
//   P0 = k01 kz00 + k00 kz01,  P1 = k11 kz10 + k10 kz11,
// so a zero wavenumber or impedance gives the limit and only D = 0 fails.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "smatrix/blocks.hpp"

namespace quorix_core::smatrix::interface {

inline constexpr const char* fresnel_input_text = "Fresnel inputs must be finite";
inline constexpr const char* fresnel_tangent_text = "Fresnel tangents must be finite";
inline constexpr const char* fresnel_cotangent_text = "Fresnel cotangent blocks must be 2 by 2";
inline constexpr const char* fresnel_limit_text = "Fresnel derivative is undefined for this grazing-channel limit";

// The ten complex inputs, in the order of the gradient: ks[0][0], ks[0][1],
// ks[1][0], ks[1][1], kzs in the same order, zs[0], zs[1].
struct FresnelInputs {
  std::array<std::array<Complex, 2>, 2> ks{};
  std::array<std::array<Complex, 2>, 2> kzs{};
  std::array<Complex, 2> zs{};

  std::array<Complex, 10> flat() const;
  static FresnelInputs from_flat(std::span<const Complex, 10> values);
};
using FresnelTangents = FresnelInputs;
using FresnelGradient = std::array<Complex, 10>;

class FresnelResidual {
 public:
  static constexpr std::uint64_t state_bytes = 160;

  FresnelResidual() = default;
  explicit FresnelResidual(const FresnelInputs& inputs) : inputs_(inputs) {}
  const FresnelInputs& inputs() const noexcept { return inputs_; }

  // The closed form along the tangents; no identical-media shortcut.
  Result<SMatrixBlocks> pushforward(const FresnelTangents& tangents) const;
  // Gradient j = sum over the 16 entries of C conj(dS/dx_j).
  Result<FresnelGradient> pullback(const SMatrixBlocks& cotangent) const;

  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<FresnelResidual> from_state(std::span<const std::uint8_t> state);

 private:
  FresnelInputs inputs_{};
};

struct Fresnel {
  SMatrixBlocks s;
  FresnelResidual residual;
};

Result<Fresnel> fresnel(const FresnelInputs& inputs);

// The 16 entries (block by block, each column-major) over jets with ten
// slots; slot j of every input is seeded by the caller.
template <class T>
std::array<T, 16> fresnel_values(const std::array<std::array<T, 2>, 2>& ks,
                                 const std::array<std::array<T, 2>, 2>& kzs, const std::array<T, 2>& zs);

}  // namespace quorix_core::smatrix::interface
