// Plane waves after a cyclic permutation of the Cartesian axes.
//
// One turn maps (x, y, z) to (z, x, y): k' = (kz, kx, ky); two turns are its
// inverse, k' = (ky, kz, kx). The permuted M wave of k is a M(k') + b N(k')
// and, the permutation being a proper rotation, the permuted N wave is
// b M(k') + a N(k'), with a = -(M(k').M perm), b = N(k').M perm (bilinear).
// In closed form, with k_t = sqrt(kx^2 + ky^2), k'_t the same of k' and
// D = k_t k'_t:
//   one turn:  a = -(ky kz) / D,  b = -i kx k / D,
//   two turns: a = -(kx kz) / D,  b =  i ky k / D,
// and a^2 - b^2 = 1. The amplitudes T[p][q] (p of the permuted wave, q of the
// original) are [[a, b], [b, a]] in the parity basis and diag(a - b, a + b)
// in the helicity basis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "pw/polarization.hpp"

namespace quorix_core::pw::permute {

using numerics::Complex;
using numerics::ConstMatrixView;
using numerics::memory::Matrix;
using polarization::Jet3;
using polarization::Vector;

// Waves from which `permutation` and its derivatives may run on the pool.
inline constexpr std::size_t parallel_waves = 1024;

inline constexpr const char* non_finite_text = "non-finite plane permutation";
inline constexpr const char* arguments_text = "require matching nonempty vectors and polarizations";
inline constexpr const char* overflow_text = "plane permutation overflow";
inline constexpr const char* tangent_text = "invalid plane-permutation tangent";
inline constexpr const char* cotangent_text = "invalid plane-permutation cotangent";

// (a, b) over a number type: Complex, or Jet3 with the partials over (kx, ky, kz).
template <class T>
struct Pair {
  T a;
  T b;
};

// (a, b) for turns 0 to 2: (1, 0) for no turn (k still validated); the closed
// form inside its safe range, else the angle form, else (a wave on its z axis
// before or after the turn) the projection of the permuted M wave. The jet
// version fails on the axes, where the projection form has no derivative.
Result<Pair<Complex>> permutation_pair(const Vector& k, std::uint64_t turns);
Result<Pair<Jet3>> permutation_pair_jet(const Vector& k, std::uint64_t turns);

// T[p][q] of (a, b) in the helicity or parity basis.
template <class T>
T amplitude(const Pair<T>& pair, std::uint8_t p, std::uint8_t q, bool helicity);

// T[p][q] for k after `turns` turns (taken modulo 3).
Result<Complex> permute_xyz(const Vector& k, std::uint8_t p, std::uint8_t q, std::uint64_t turns, bool helicity);

// The record of one `permutation` call, owned and never changed.
class PermutationResidual {
 public:
  // Invariants: matching nonempty vectors and polarizations 0/1, turns < 3.
  PermutationResidual(std::vector<Vector> vectors, std::vector<std::uint8_t> polarizations, std::uint64_t turns,
                      bool helicity)
      : vectors_(std::move(vectors)), polarizations_(std::move(polarizations)), turns_(turns), helicity_(helicity) {}

  const std::vector<Vector>& vectors() const noexcept { return vectors_; }
  const std::vector<std::uint8_t>& polarizations() const noexcept { return polarizations_; }
  std::uint64_t turns() const noexcept { return turns_; }
  bool helicity() const noexcept { return helicity_; }
  std::size_t wave_count() const noexcept { return vectors_.size(); }

  // The 2 x W tangent for one finite wavevector tangent per wave.
  Result<Matrix> pushforward(std::span<const Vector> tangents) const;
  // One wavevector cotangent per wave for a finite 2 x W cotangent.
  Result<std::vector<Vector>> pullback(ConstMatrixView cotangent) const;

  // Saved state: W, turns, helicity, the wavevectors, the polarizations.
  static Result<std::uint64_t> state_size(std::uint64_t waves);
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<PermutationResidual> from_state(std::span<const std::uint8_t> state);

 private:
  std::vector<Vector> vectors_;
  std::vector<std::uint8_t> polarizations_;
  std::uint64_t turns_;
  bool helicity_;
};

struct PermutationValue {
  Matrix value;
  PermutationResidual residual;
};

// Column j of the 2 x W value is (T[0][q_j], T[1][q_j]) of wave j.
Result<PermutationValue> permutation(std::vector<Vector> vectors, std::vector<std::uint8_t> polarizations,
                                     std::uint64_t turns, bool helicity);

}  // namespace quorix_core::pw::permute
