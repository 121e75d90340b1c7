// S-matrix of one planar interface between two homogeneous (possibly chiral)
// media for one transverse plane-wave channel.
//
// With the port matrices P0 (lower medium) and P1 (upper medium), continuity of
// the tangential fields is A x_out = B x_in with
//   A = [P1 col 0, P1 col 1, -P0 col 2, -P0 col 3]  (outgoing modes),
//   B = [P0 col 0, P0 col 1, -P1 col 2, -P1 col 3]  (incoming modes),
// so R = A^-1 B; block b of the S-matrix is R at rows 2 floor(b / 2) + {0, 1}
// and columns 2 (b mod 2) + {0, 1}.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "smatrix/blocks.hpp"
#include "smatrix/interface/port_boundary.hpp"

namespace quorix_core::smatrix::interface {

inline constexpr const char* interface_input_text =
    "interface requires finite transverse components, nonzero finite wavenumbers/impedances, and a Cartesian normal";
inline constexpr const char* interface_tangent_text = "interface tangents must be finite";
inline constexpr const char* interface_cotangent_text = "interface cotangent blocks must be 2 by 2";

// ks[s][p]: medium s (0 lower, 1 upper), polarization p.
using MediumWavenumbers = std::array<std::array<Complex, 2>, 2>;
using Impedances = std::array<Complex, 2>;
using Transverse = std::array<double, 2>;
// A 4 x 4 complex matrix, column-major.
using Matrix4 = std::array<Complex, 16>;

struct InterfaceTangents {
  // [0][0], [0][1], [1][0], [1][1]
  std::array<Complex, 4> ks{};
  Impedances zs{};
  Transverse q{};
};
using InterfaceGradient = InterfaceTangents;

class InterfaceResidual {
 public:
  static constexpr std::uint64_t state_bytes = 634;

  InterfaceResidual() = default;
  InterfaceResidual(bool has_inverse, const Matrix4& inverse, const MediumWavenumbers& ks, const Impedances& zs,
                    const Transverse& q, std::uint64_t axis, const Matrix4& channel_smatrix, bool fixed_q)
      : has_inverse_(has_inverse), inverse_(inverse), ks_(ks), zs_(zs), q_(q), axis_(axis),
        channel_smatrix_(channel_smatrix), fixed_q_(fixed_q) {}

  bool has_inverse() const noexcept { return has_inverse_; }
  const Matrix4& inverse() const noexcept { return inverse_; }
  const Matrix4& channel_smatrix() const noexcept { return channel_smatrix_; }
  const MediumWavenumbers& ks() const noexcept { return ks_; }
  const Impedances& zs() const noexcept { return zs_; }
  const Transverse& q() const noexcept { return q_; }
  std::uint64_t axis() const noexcept { return axis_; }
  bool fixed_q() const noexcept { return fixed_q_; }
  // q is differentiated unless fixed_q, or axis 2 at q = (0, 0).
  bool free_q() const noexcept;

  // dR = A^-1 (dB - dA R), cut into four 2 x 2 blocks.
  Result<SMatrixBlocks> pushforward(const InterfaceTangents& tangents) const;
  // Gradient of slot x: sum conj(dB/dx) G + sum conj(dA/dx) H, G = A^-H C, H = -G R^H.
  Result<InterfaceGradient> pullback(const SMatrixBlocks& cotangent) const;
  // The first half of pullback: the weights of the port matrices P0 and P1
  // for port_boundary_pullback, with the same checks and texts.
  Status port_weights(const SMatrixBlocks& cotangent, std::array<PortMatrix<Complex>, 2>& weights) const;

  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<InterfaceResidual> from_state(std::span<const std::uint8_t> state);

 private:
  friend Status interface_record(const MediumWavenumbers& ks, const Impedances& zs, const Transverse& q,
                                 std::uint64_t axis, bool fixed_q, InterfaceResidual& residual);

  bool has_inverse_ = false;
  Matrix4 inverse_{};
  MediumWavenumbers ks_{};
  Impedances zs_{};
  Transverse q_{};
  std::uint64_t axis_ = 2;
  Matrix4 channel_smatrix_{};
  bool fixed_q_ = false;
};

struct Interface {
  SMatrixBlocks s;
  InterfaceResidual residual;
};

Result<Interface> interface(const MediumWavenumbers& ks, const Impedances& zs, const Transverse& q,
                            std::uint64_t axis, bool fixed_q);

// The same into storage the caller keeps: s gets four fresh 2 x 2 blocks
// unless it holds them already, residual is overwritten. On failure neither
// is touched.
Status interface_into(const MediumWavenumbers& ks, const Impedances& zs, const Transverse& q, std::uint64_t axis,
                      bool fixed_q, SMatrixBlocks& s, InterfaceResidual& residual);

// The record alone, R = A^-1 B as its channel_smatrix(); on failure `residual` is not touched.
Status interface_record(const MediumWavenumbers& ks, const Impedances& zs, const Transverse& q, std::uint64_t axis,
                        bool fixed_q, InterfaceResidual& residual);

// A^-1 of a 4 x 4 matrix by LU with partial pivoting (largest |Re| + |Im|,
// first row on ties; a zero pivot column is skipped); Singular for a zero
// diagonal entry of U.
Result<Matrix4> inverse4(const Matrix4& a);

}  // namespace quorix_core::smatrix::interface
