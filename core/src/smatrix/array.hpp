// The plane-wave S-matrix of a periodic array of scatterers from its
// multipole response R (d x d) and its channel matrices C[a][k] (d x b):
// a = 0 expands incident plane mode k-directed waves into multipoles, a = 1
// radiates multipoles into outgoing plane modes of direction k. With
// X[k] = R C[0][k] the multipole responses,
//   S[o][k] = C[1][o]^T X[k] + delta_ok I   (plain transpose).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/memory.hpp"
#include "smatrix/blocks.hpp"

namespace quorix_core::smatrix::array {

using numerics::memory::Matrix;

inline constexpr const char* inputs_text =
    "require a finite square response and four matching multipole-by-plane channel arrays";
inline constexpr const char* non_finite_text = "non-finite array scattering matrix";
inline constexpr const char* tangent_text = "invalid array scattering tangent";
inline constexpr const char* cotangent_text = "invalid array scattering cotangent shape";

// C[0][0], C[0][1], C[1][0], C[1][1], each d x b.
using Channels = std::array<Matrix, 4>;

struct FromArrayGradient {
  Matrix response;
  Channels channels;
};

class FromArrayResidual {
 public:
  FromArrayResidual(Matrix response, Channels channels, std::array<Matrix, 2> responses)
      : response_(std::move(response)), channels_(std::move(channels)), responses_(std::move(responses)) {}

  std::uint64_t multipoles() const noexcept { return channels_[0].rows(); }
  std::uint64_t modes() const noexcept { return channels_[0].cols(); }

  // dS[o][k] = dC[1][o]^T X[k] + C[1][o]^T (dR C[0][k] + R dC[0][k]).
  Result<SMatrixBlocks> pushforward(const Matrix& response_tangent, const Channels& channel_tangents) const;
  // With gX[k] = conj(C[1][0]) G[0][k] + conj(C[1][1]) G[1][k]:
  //   gR = sum_k gX[k] C[0][k]^H, gC[0][k] = R^H gX[k],
  //   gC[1][o] = conj(X[0]) G[o][0]^T + conj(X[1]) G[o][1]^T.
  Result<FromArrayGradient> pullback(const SMatrixBlocks& cotangent) const;

  // 16 + 16 d^2 + 96 d b; zero sizes, d >= 2^60 and overflow are refused.
  static Result<std::uint64_t> state_size(std::uint64_t multipoles, std::uint64_t modes);
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<FromArrayResidual> from_state(std::span<const std::uint8_t> state);

 private:
  Matrix response_;                  // R
  Channels channels_;                // C
  std::array<Matrix, 2> responses_;  // X[0], X[1]
};

struct FromArray {
  SMatrixBlocks s;
  FromArrayResidual residual;
};

// Consumes the response and the channel matrices into the record.
Result<FromArray> from_array(Matrix response, Channels channels);

}  // namespace quorix_core::smatrix::array
