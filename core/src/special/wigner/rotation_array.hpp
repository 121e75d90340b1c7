// Wigner rotation functions over broadcast arrays of labels and complex
// angles, with the record that carries forward and reverse derivatives with
// respect to the three angles.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "special/wigner/rotation.hpp"

namespace quorix_core::special::wigner {

inline constexpr const char* wigner_array_text = "Wigner arrays must have equal lengths or scalar inputs";
inline constexpr const char* wigner_tangent_text = "Wigner tangents must be finite and broadcast to output";
inline constexpr const char* wigner_cotangent_text = "Wigner cotangent must be finite and match output";
// Arrays shorter than this are evaluated on the calling thread.
inline constexpr std::size_t wigner_parallel_threshold = 1024;

// Derivative record of D_i = wigner_d(labels[i], alpha[i], beta[i], gamma[i]),
// inputs of length 1 broadcast. Labels are not differentiated. Immutable;
// derivative calls may share it across threads.
class WignerDResidual {
 public:
  // Keeps the vectors (no copy); Invalid when the lengths do not broadcast.
  static Result<WignerDResidual> create(std::vector<WignerLabels> labels, std::vector<Complex> alpha,
                                        std::vector<Complex> beta, std::vector<Complex> gamma);

  // Output tangent dD/dalpha ta + dD/dbeta tb + dD/dgamma tg from angle
  // tangents of length 1 or n; an element whose three tangents are zero is +0
  // without evaluation.
  Result<std::vector<Complex>> pushforward(std::span<const Complex> alpha_tangent,
                                           std::span<const Complex> beta_tangent,
                                           std::span<const Complex> gamma_tangent) const;
  // Angle gradients (alpha, beta, gamma) conj(dD)_i w_i from n output
  // cotangents w: one summed entry for an angle given as a broadcast scalar.
  Result<std::array<std::vector<Complex>, 3>> pullback(std::span<const Complex> cotangent) const;

  const std::vector<WignerLabels>& labels() const noexcept { return labels_; }
  const std::vector<Complex>& alpha() const noexcept { return alpha_; }
  const std::vector<Complex>& beta() const noexcept { return beta_; }
  const std::vector<Complex>& gamma() const noexcept { return gamma_; }
  std::size_t length() const noexcept { return length_; }

 private:
  WignerDResidual(std::vector<WignerLabels> labels, std::vector<Complex> alpha, std::vector<Complex> beta,
                  std::vector<Complex> gamma, std::size_t length)
      : labels_(std::move(labels)),
        alpha_(std::move(alpha)),
        beta_(std::move(beta)),
        gamma_(std::move(gamma)),
        length_(length) {}

  struct Element;
  // Phase, d and dd/dbeta along t of element i, after the checks of wigner_d.
  Result<Element> element(std::size_t i, Complex t) const;

  std::vector<WignerLabels> labels_;
  std::vector<Complex> alpha_;
  std::vector<Complex> beta_;
  std::vector<Complex> gamma_;
  std::size_t length_;
};

struct WignerDArray {
  std::vector<Complex> values;
  WignerDResidual residual;
};

// The values D_0 .. D_{n-1} in element order with their record, which takes
// over the inputs; on the worker pool from 1024 elements on when more than one
// thread is planned.
Result<WignerDArray> wigner_d_array(std::vector<WignerLabels> labels, std::vector<Complex> alpha,
                                    std::vector<Complex> beta, std::vector<Complex> gamma);

}  // namespace quorix_core::special::wigner
