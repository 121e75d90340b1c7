// Free propagation of plane-wave modes over a Cartesian displacement as an S-matrix.
//
// Mode i with wavevector (kx, ky, kz) and displacement (dx, dy, dz) has the
// transverse phase g = kx dx + ky dy and the normal phase kz dz; upward modes
// carry up = exp(i (g + kz dz)), downward ones down = exp(i (kz dz - g)):
//   S00 = diag(up), S11 = diag(down), S01 = S10 = 0.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "smatrix/blocks.hpp"

namespace quorix_core::smatrix::interface {

using numerics::Complex;
// (kx, ky, kz) in the caller's Cartesian frame.
using Wavevector = std::array<Complex, 3>;
using Displacement = std::array<double, 3>;

inline constexpr const char* propagation_input_text = "propagation requires finite nonempty wavevectors and displacement";
inline constexpr const char* propagation_phase_text = "non-finite propagation phase";
inline constexpr const char* propagation_tangent_text = "propagation tangents must be finite and match inputs";
inline constexpr const char* propagation_cotangent_text = "propagation cotangent shape mismatch";

struct PropagationGradient {
  std::vector<Wavevector> wavevectors;
  Displacement displacement{};
};

class PropagationResidual {
 public:
  // (up, down) of one mode.
  using Phases = std::array<Complex, 2>;

  PropagationResidual() = default;
  PropagationResidual(std::vector<Wavevector> wavevectors, std::vector<Phases> phases, Displacement displacement)
      : wavevectors_(std::move(wavevectors)), phases_(std::move(phases)), displacement_(displacement) {}

  const std::vector<Wavevector>& wavevectors() const noexcept { return wavevectors_; }
  const std::vector<Phases>& phases() const noexcept { return phases_; }
  const Displacement& displacement() const noexcept { return displacement_; }

  // dS00 = i up (G + F), dS11 = i down (F - G) on the diagonals, with
  // G = dkx dx + kx ddx + dky dy + ky ddy and F = dkz dz + kz ddz.
  Result<SMatrixBlocks> pushforward(std::span<const Wavevector> wavevector_tangents,
                                    const Displacement& displacement_tangent) const;
  // Reads the diagonals of C[0][0] and C[1][1] only.
  Result<PropagationGradient> pullback(const SMatrixBlocks& cotangent) const;

  // 80 n + 32 bytes: n, the wavevectors, the displacement, the phases.
  static Result<std::uint64_t> state_size(std::uint64_t n);
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<PropagationResidual> from_state(std::span<const std::uint8_t> state);

 private:
  std::vector<Wavevector> wavevectors_;
  std::vector<Phases> phases_;
  Displacement displacement_{};
};

struct Propagation {
  SMatrixBlocks s;
  PropagationResidual residual;
};

// The propagation S-matrix of the modes (consumed into the record) over `displacement`.
Result<Propagation> propagation(std::vector<Wavevector> wavevectors, const Displacement& displacement);

}  // namespace quorix_core::smatrix::interface
