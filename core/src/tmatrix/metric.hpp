// Helicity metrics of a T-matrix: circular dichroism of absorption ("cd"),
// the degree of duality breaking ("db") and electromagnetic chirality
// ("chi"), each a real number with the derivative record that keeps its
// gradient with respect to T and the two helicity wavenumbers.
//
// Modes carry a helicity index p (0 negative, 1 positive); G0 and G1 are the
// indices of either helicity in increasing order. With w_i = 1 / ks[p_i]^2:
//   cd:  A[h] = -sum over columns j in G_h of (w_j Re T_jj + sum_k w_k |T_kj|^2),
//        value (A[1] - A[0]) / (A[0] + A[1]);
//   db:  the share of |T|_F^2 between unlike helicities;
//   chi: sqrt(sum (sigma(B11) - sigma(B00))^2 + sum (sigma(B10) - sigma(B01))^2) / |T|_F,
//        B_rc the block of rows G_r and columns G_c.
// "db" and "chi" are unchanged by T -> c T and are evaluated on T / h, h the
// largest entry modulus.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "error.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "../saved.hpp"  // the byte codec

namespace quorix_core::tmatrix::metric {

using numerics::memory::Matrix;

inline constexpr const char* arguments_text =
    "require a finite square helicity matrix, matching polarizations and positive real wavenumbers";
inline constexpr const char* scattering_text = "normalized metric requires nonzero scattering";
inline constexpr const char* absorption_text = "circular dichroism requires nonzero total absorption";
inline constexpr const char* groups_text = "chirality requires equally sized nonempty helicity groups";
inline constexpr const char* tangents_text = "metric tangents must be finite and match the recorded inputs";
inline constexpr const char* cotangent_text = "metric cotangent must be finite";

// Metric codes; every code above 1 is "chi".
inline constexpr std::uint8_t circular_dichroism = 0;
inline constexpr std::uint8_t duality_breaking = 1;
inline constexpr std::uint8_t chirality = 2;

// One block of the helicity partition for "chi": its rows G_row, its columns
// G_column, the difference d0 or d1 its singular values enter, with this sign.
struct HelicityBlock {
  std::size_t row_group;
  std::size_t column_group;
  std::size_t difference;
  double sign;
};

// d0 = sigma(B11) - sigma(B00), d1 = sigma(B10) - sigma(B01).
inline constexpr std::array<HelicityBlock, 4> helicity_blocks{{
    {0, 0, 0, -1.0},
    {0, 1, 1, -1.0},
    {1, 0, 1, +1.0},
    {1, 1, 0, +1.0},
}};

// Cotangents of T and of ks.
struct MetricGradient {
  Matrix operator_gradient;
  std::array<double, 2> ks{};
};

// The record of one metric: G with d(value) = Re sum conj(G) dT, or the
// Unsupported error kept where the metric has no derivative.
struct MetricResidual {
  Result<Matrix> gradient = Matrix{};
  std::array<double, 2> ks_gradient{};
  std::uint64_t order = 0;

  // d(value) along an N x N tangent of T and a tangent of ks; zero tangents
  // give 0.0 even where the gradient is a kept error.
  Result<double> pushforward(ConstMatrixView operator_tangent, std::span<const double, 2> ks_tangent) const;
  // (c G, c ks_gradient); c = 0 gives zeros even where the gradient is a kept error.
  Result<MetricGradient> pullback(double cotangent) const;

  // Saved state: N (u64), status (0 gradient, 1 + kind of a kept Unsupported
  // error), the two ks derivatives (f64, at the unaligned offsets 9 and 17),
  // then G column-major (all zero bytes under a nonzero status):
  // 25 + 16 N^2 bytes, N^2 below 2^60.
  static Result<std::uint64_t> state_size(std::uint64_t order);
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<MetricResidual> from_state(std::span<const std::uint8_t> state);
};

// The metric of kind 0 ("cd"), 1 ("db") or any other ("chi") of the N x N
// T-matrix with one polarization byte per mode and ks = (k for helicity 0,
// k for helicity 1).
Result<std::pair<double, MetricResidual>> metric(ConstMatrixView t, std::span<const std::uint8_t> polarizations,
                                                 std::array<double, 2> ks, std::uint8_t kind);

}  // namespace quorix_core::tmatrix::metric
