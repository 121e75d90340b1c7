// Plane waves expanded into regular spherical and cylindrical vector waves.
//
// For a plane wave of wavevector k and polarization p, with the direction
// record of pw/polarization.hpp (cos phi, sin phi, k, k_t; complex, no
// conjugation) and e^(-i phi) := cos phi - i sin phi:
//
//   spherical mode (l, m, q):
//     a = N_lm e^(-i m phi) F,
//     N_lm = 2 i^l sqrt(pi (2l + 1) / (l (l + 1))) sqrt((l - m)! / (l + m)!),
//     F = tau + (2p - 1) pi (helicity basis, 0 unless q = p),
//     F = tau (q = p) or pi (q != p) (parity basis),
//     pi = m P_l^m(cos theta) / sin theta, tau = dP_l^m / dtheta,
//     cos theta = kz / k, sin theta = k_t / k;
//   cylindrical mode (kz_c, m, q): a = i^m e^(-i m phi) = (i cos phi + sin phi)^m
//     when q = p and kz_c matches kz, else 0 (the same in both bases).
//
// On the z axis (k_t = 0) the azimuth counts as phi = 0 and cos theta = +-1 by
// the sign of Re(kz / k). A mode at position R gets the phase exp(i k.R) on top.
//
// `expansion` fills the modes x waves matrix of a basis, evaluating the angular
// part once per distinct mode label and the phase once per position;
// `ExpansionResidual` carries its forward and reverse derivatives by the basis
// positions and the wavevectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "basis.hpp"
#include "cw/mode.hpp"
#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "pw/polarization.hpp"
#include "sw/mode.hpp"

namespace quorix_core::pw::expand {

using basis::MultipoleBasis;
using basis::Position;
using numerics::Complex;
using numerics::ConstMatrixView;
using numerics::memory::Matrix;
using polarization::Jet3;
using polarization::Vector;

// The plain direction record of one wavevector.
using DirectionRecord = polarization::Direction<Complex>;
// The direction record with partials over (kx, ky, kz).
using DirectionJet = polarization::Direction<Jet3>;

// Relative tolerance of kz in the matrix path: 2^-48.
inline constexpr double axial_tolerance = 3.552713678800501e-15;

inline constexpr const char* cylindrical_wave_text = "finite wavevector, real axial component and polarization 0/1 required";
inline constexpr const char* expansion_arguments_text =
    "require nonempty plane vectors and matching polarizations 0/1; cylindrical axial labels must be real";
inline constexpr const char* expansion_overflow_text = "plane expansion overflow";
inline constexpr const char* expansion_tangents_text = "invalid plane-expansion tangents";
inline constexpr const char* expansion_tangent_overflow_text = "plane expansion tangent overflow";
inline constexpr const char* expansion_cotangent_text = "invalid plane-expansion cotangent";

// N_lm (formula above): the real factor first, then times the exact i^l.
Complex spherical_normalisation(std::uint32_t l, std::int32_t m);

// The amplitude of the regular spherical wave `mode` (its position ignored) in
// the plane wave of the given direction, polarization p and axial component kz,
// with the normalisation C = N_lm. Never fails.
Complex spherical_coefficient(const sw::Mode& mode, const DirectionRecord& direction, std::uint8_t p, bool helicity,
                              Complex normalisation, Complex kz);

// i^m e^(-i m phi); exactly i^m on the z axis. Never fails.
Complex cylindrical_angular(std::int32_t m, const DirectionRecord& direction);

// Amplitude of the spherical mode (l, m, q) in the plane wave (k, p):
// "invalid spherical mode", "polarization must be 0 or 1", then the errors of
// the wavenumbers.
Result<Complex> to_sw(std::uint32_t l, std::int32_t m, std::uint8_t q, const Vector& k, std::uint8_t p,
                      bool helicity);

// Amplitude of the cylindrical mode (kz, m, q) in the plane wave (k, p): 0
// unless q = p and kz equals Re kz exactly (0.0 equals -0.0); the direction is
// evaluated only for a matching mode.
Result<Complex> to_cw(double kz, std::int32_t m, std::uint8_t q, const Vector& k, std::uint8_t p);

// The distinct angular labels of a basis, (l, m, q) or (bits of kz, m, q), in
// the order of first appearance, and the label of every mode.
struct AngularLabels {
  struct Label {
    std::uint64_t representative = 0;  // first mode with this label
    Complex normalisation{};           // N_lm; 0 for a cylindrical label
  };

  std::vector<std::uint64_t> mode_labels;
  std::vector<Label> labels;

  // For a validated basis.
  static AngularLabels of(const MultipoleBasis& basis);

  std::size_t size() const noexcept { return labels.size(); }

  // The value of every label in the plane wave of direction `direction`,
  // polarization p and axial component kz, written to `out` (one per label).
  // A cylindrical label couples when Im kz = 0, q = p and
  // |kz_c - Re kz| <= max(|kz_c|, |Re kz|) 2^-48.
  void evaluate(const MultipoleBasis& basis, const DirectionRecord& direction, std::uint8_t p, bool helicity,
                Complex kz, std::span<Complex> out) const;
  // The same with the partials over (kx, ky, kz), from the jets of
  // Direction::from_parts (off the z axis).
  void evaluate(const MultipoleBasis& basis, const DirectionJet& direction, std::uint8_t p, bool helicity,
                Complex kz, std::span<Jet3> out) const;
};

// Cotangents of an expansion: one real triple per basis position, one complex
// triple per plane wave.
struct PlaneExpansionGradient {
  std::vector<Position> positions;
  std::vector<Vector> vectors;
};

// The record of one `expansion` call: its inputs, owned and never changed.
// Derivatives by the basis positions and the wavevectors; for a cylindrical
// basis kz is a label and only kx, ky are differentiated; with fixed_vectors
// the wavevectors are constants (tangents ignored, cotangents zero).
class ExpansionResidual {
 public:
  // The invariants of `expansion` must hold (a valid basis, matching nonempty
  // vectors and polarizations 0/1, real kz over a cylindrical basis).
  ExpansionResidual(MultipoleBasis basis, std::vector<Vector> vectors, std::vector<std::uint8_t> polarizations,
                    bool helicity, bool fixed_vectors)
      : basis_(std::move(basis)),
        vectors_(std::move(vectors)),
        polarizations_(std::move(polarizations)),
        helicity_(helicity),
        fixed_vectors_(fixed_vectors) {}

  const MultipoleBasis& basis() const noexcept { return basis_; }
  const std::vector<Vector>& vectors() const noexcept { return vectors_; }
  const std::vector<std::uint8_t>& polarizations() const noexcept { return polarizations_; }
  bool helicity() const noexcept { return helicity_; }
  bool fixed_vectors() const noexcept { return fixed_vectors_; }
  std::size_t wave_count() const noexcept { return vectors_.size(); }

  // Invalid unless there is one finite tangent per basis position and per
  // plane wave (counts first, then positions, then vectors).
  Status validate_tangents(std::span<const Position> positions, std::span<const Vector> vectors) const;

  // The tangent of the value: entry (i, j) = P (dA + i S A) with the phase P
  // and label value A of mode i, dA = sum over active c of dA/dk_c dk_c and
  // S = k.dr + dk.r (dk over the active components).
  Result<Matrix> pushforward(std::span<const Position> positions, std::span<const Vector> vectors) const;

  // The cotangents for a modes x waves cotangent (any strides).
  Result<PlaneExpansionGradient> pullback(ConstMatrixView cotangent) const;

  // Saved state (pw/saved.cpp): W, the helicity and fixed_vectors bytes, the
  // basis with its kind byte, the wavevectors, the polarizations.
  static Result<std::uint64_t> state_size(std::uint64_t modes, std::uint64_t positions, std::uint64_t waves,
                                          bool cylindrical);
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<ExpansionResidual> from_state(std::span<const std::uint8_t> state);

 private:
  MultipoleBasis basis_;
  std::vector<Vector> vectors_;
  std::vector<std::uint8_t> polarizations_;
  bool helicity_;
  bool fixed_vectors_;
};

struct ExpansionValue {
  Matrix value;
  ExpansionResidual residual;
};

// The modes x waves matrix of the amplitudes of every basis mode in every
// plane wave (times the phase of the mode's position), with its record. The
// error of the lowest failing column is returned.
Result<ExpansionValue> expansion(MultipoleBasis basis, std::vector<Vector> vectors,
                                 std::vector<std::uint8_t> polarizations, bool helicity, bool fixed_vectors);

}  // namespace quorix_core::pw::expand
