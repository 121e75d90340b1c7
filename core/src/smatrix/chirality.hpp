// Chirality densities of plane modes in a homogeneous layer, averaged over an
// interval [z0, z1] along the layer normal.
//
// A mode with normal component kz has an upward wave varying as exp(i kz z)
// and a downward one as exp(-i kz z). Its three forms multiply |up|^2 (form 0),
// |down|^2 (form 1) and their cross term (form 2); each is a factor times the
// interval mean of exp(w z) at the rates
//   w_up = -2 Im kz,  w_down = 2 Im kz,  w_cross = 2 i Re kz
// (written with fixed signed zeros: (-2 Im kz, -0), (2 Im kz, +0), (0 Re kz, 2 Re kz + 0)).
//
// chirality_density (full wavenumber k, normal z): with c = |k| and
// x = Re k / c, y = Im k / c, u = Im kz / c, v = Re kz / c, D = x^2 + y^2,
//   a = 2 (x^2 + u^2) / D,  b = 4 (x^2 - v^2) / D,
//   forms (a A, a B, b C),  A, B, C the means at w_up, w_down, w_cross.
// oriented_chirality (real transverse pair, helicity p, normal axis e): with
// s = 2p - 1 and P, Q the helicity vectors of the waves whose normal component
// is +kz and -kz,
//   forms (2s |P|^2 A, 2s |Q|^2 B, 4s (P . conj Q) C);
// a zero transverse pair gives (2s A, 2s B, 0).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::smatrix::chirality {

using numerics::Complex;
using numerics::memory::Matrix;
// [z0, z1] along the normal; z1 <= z0 is allowed.
using Interval = std::array<double, 2>;
// A real transverse wavevector (t0, t1).
using TransversePair = std::array<double, 2>;
using Jet1 = numerics::jet::Jet<1>;
// Partials over (Re k or t0, Im k or t1, Re kz, Im kz, z0, z1).
using Jet6 = numerics::jet::Jet<6>;

inline constexpr const char* density_input_text =
    "chirality requires matching finite wavenumbers, nonzero full k and finite interval";
inline constexpr const char* oriented_input_text =
    "chirality requires matching finite geometry, polarization 0/1 and axis 0/1/2";
inline constexpr const char* zero_wavevector_text = "wavevector must be nonzero";
inline constexpr const char* overflow_text = "chirality density overflow";
inline constexpr const char* tangent_text = "chirality tangents must be finite and match inputs";
inline constexpr const char* cotangent_text = "invalid chirality cotangent";
inline constexpr const char* derivative_overflow_text = "chirality derivative overflow";

// Modes from this count on are spread over the worker pool.
inline constexpr std::size_t parallel_modes = 1024;

// The mean of exp(w z) over [z0, z1], (exp(w z1) - exp(w z0)) / (w (z1 - z0)),
// for T = Complex, Jet1 and Jet6 (the endpoints are real values held as
// complex numbers). With x = w (z1 - z0) and |x| < 0.1 it is the series
// sum_{t<=6} (x/2)^(2t) / (2t + 1)! times exp(w (z0 + z1) / 2); otherwise the
// quotient, divided by x scaled by its largest part. A jet differentiates the
// branch its value took; z0 = z1 gives exp(w z0).
template <class T>
T mean_exp(const T& w, const T& z0, const T& z1);

extern template Complex mean_exp<Complex>(const Complex&, const Complex&, const Complex&);
extern template Jet1 mean_exp<Jet1>(const Jet1&, const Jet1&, const Jet1&);
extern template Jet6 mean_exp<Jet6>(const Jet6&, const Jet6&, const Jet6&);

// The forms (2s |P|^2 A, 2s |Q|^2 B, 4s (P . conj Q) C) from the helicity
// vectors P and Q, s = +1 or -1 and the means (A, B, C); the dot products
// conjugate the second factor (for jets: value and tangents, the input
// directions being real).
template <class T>
std::array<T, 3> oriented_chirality_forms(const std::array<T, 3>& p, const std::array<T, 3>& q, double s,
                                          const std::array<T, 3>& means);

extern template std::array<Complex, 3> oriented_chirality_forms<Complex>(const std::array<Complex, 3>&,
                                                                         const std::array<Complex, 3>&, double,
                                                                         const std::array<Complex, 3>&);
extern template std::array<Jet1, 3> oriented_chirality_forms<Jet1>(const std::array<Jet1, 3>&,
                                                                   const std::array<Jet1, 3>&, double,
                                                                   const std::array<Jet1, 3>&);
extern template std::array<Jet6, 3> oriented_chirality_forms<Jet6>(const std::array<Jet6, 3>&,
                                                                   const std::array<Jet6, 3>&, double,
                                                                   const std::array<Jet6, 3>&);

// Gradients of chirality_density: one complex per mode for ks and for
// normal, and the interval's two reals (summed over the modes in order).
struct DensityGradient {
  std::vector<Complex> ks;
  std::vector<Complex> normal;
  Interval interval{};
};

// Gradients of oriented_chirality: the transverse pairs row-major (2 n
// reals, t0 then t1 of each mode), one complex per mode for normal, and the
// interval's two reals.
struct OrientedGradient {
  std::vector<double> transverse;
  std::vector<Complex> normal;
  Interval interval{};
};

class ChiralityDensityResidual {
 public:
  ChiralityDensityResidual() = default;
  ChiralityDensityResidual(std::vector<Complex> ks, std::vector<Complex> normal, const Interval& interval)
      : ks_(std::move(ks)), normal_(std::move(normal)), interval_(interval) {}

  const std::vector<Complex>& ks() const noexcept { return ks_; }
  const std::vector<Complex>& normal() const noexcept { return normal_; }
  const Interval& interval() const noexcept { return interval_; }

  // The 3 x n tangent of the forms along (dks, dnormal, dinterval), with
  // c = |k| held fixed.
  Result<Matrix> pushforward(std::span<const Complex> dks, std::span<const Complex> dnormal,
                             const Interval& dinterval) const;
  // The gradients for a 3 x n cotangent of the forms.
  Result<DensityGradient> pullback(ConstMatrixView cotangent) const;

  // 32 n + 24 bytes: n, ks, normal, z0, z1. Invalid for n = 0 or beyond 64 bits.
  static Result<std::uint64_t> state_size(std::uint64_t n);
  Result<std::vector<std::uint8_t>> save_state() const;
  // Every value finite, n >= 1, every byte consumed; k = 0 is not refused.
  static Result<ChiralityDensityResidual> from_state(std::span<const std::uint8_t> state);

 private:
  std::vector<Complex> ks_;
  std::vector<Complex> normal_;
  Interval interval_{};
};

class OrientedChiralityResidual {
 public:
  OrientedChiralityResidual() = default;
  OrientedChiralityResidual(std::vector<TransversePair> transverse, std::vector<Complex> normal,
                            std::vector<std::uint8_t> polarizations, std::uint64_t axis, const Interval& interval)
      : transverse_(std::move(transverse)), normal_(std::move(normal)), polarizations_(std::move(polarizations)),
        axis_(axis), interval_(interval) {}

  const std::vector<TransversePair>& transverse() const noexcept { return transverse_; }
  const std::vector<Complex>& normal() const noexcept { return normal_; }
  const std::vector<std::uint8_t>& polarizations() const noexcept { return polarizations_; }
  std::uint64_t axis() const noexcept { return axis_; }
  const Interval& interval() const noexcept { return interval_; }

  // The 3 x n tangent of the forms along (dtransverse, dnormal, dinterval).
  Result<Matrix> pushforward(std::span<const TransversePair> dtransverse, std::span<const Complex> dnormal,
                             const Interval& dinterval) const;
  // The gradients for a 3 x n cotangent of the forms; a zero transverse pair
  // gets a zero transverse gradient.
  Result<OrientedGradient> pullback(ConstMatrixView cotangent) const;

  // 33 n + 32 bytes: n, axis, transverse, normal, polarizations, z0, z1.
  static Result<std::uint64_t> state_size(std::uint64_t n);
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<OrientedChiralityResidual> from_state(std::span<const std::uint8_t> state);

 private:
  std::vector<TransversePair> transverse_;
  std::vector<Complex> normal_;
  std::vector<std::uint8_t> polarizations_;
  std::uint64_t axis_ = 0;
  Interval interval_{};
};

struct ChiralityDensity {
  Matrix forms;  // 3 x n, column i for mode i
  ChiralityDensityResidual residual;
};

struct OrientedChirality {
  Matrix forms;
  OrientedChiralityResidual residual;
};

// The forms of modes given by full wavenumber k and normal component kz
// (both consumed into the record) over `interval`.
Result<ChiralityDensity> chirality_density(std::vector<Complex> ks, std::vector<Complex> normal,
                                           const Interval& interval);

// The same for modes read from n x 1 views (any strides; borrowed for the
// call), which the record keeps copies of: the copies are written in the
// one pass over the modes that evaluates them.
Result<ChiralityDensity> chirality_density(ConstMatrixView ks, ConstMatrixView normal, const Interval& interval);

// The signed helicity forms of modes given by their transverse pairs, normal
// components and polarizations (all consumed), the normal along `axis`.
Result<OrientedChirality> oriented_chirality(std::vector<TransversePair> transverse, std::vector<Complex> normal,
                                             std::vector<std::uint8_t> polarizations, std::uint64_t axis,
                                             const Interval& interval);

}  // namespace quorix_core::smatrix::chirality
