// A chain of singular spherical waves repeated along the z axis with period a
// and Bloch phase e^(i kz a n), expanded in singular cylindrical waves about a
// destination axis, and the derivative record of the whole matrix.
//
// The chain's spherical wave (l, mu, q) holds the cylindrical wave
// (kz, mu, p) about its own axis with the amplitude
//   u = sigma C / (a k),   sigma = +1/4 for even l - mu, -1/4 for odd,
// C the amplitude of the regular spherical wave in the regular cylindrical
// one (cw/to_sw.hpp). About a destination axis displaced by d the wave
// (kz, m, p) follows by the regular cylindrical translation T from order mu
// to m across d, so one entry is E = u T, zero between unlike helicities.
//
// Forward-mode entries carry the tangents by dx, dy, dz, k and kz, in that
// order (the layout of the cylindrical translation's jet).
//
// Saved state, little-endian: the cylindrical basis body, the spherical basis
// body, ks[0] and ks[1] (raw f64 pairs), the period (f64) and the helicity
// byte (0 or 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "basis.hpp"
#include "cw/to_sw.hpp"
#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "saved.hpp"

namespace quorix_core::sw::periodic_to_cw {

using basis::Position;
using basis::Wavenumbers;
using cw::to_sw::CylindricalLabel;
using cw::to_sw::SphericalLabel;
using numerics::Complex;
using numerics::ConstMatrixView;
using numerics::memory::Matrix;

inline constexpr const char* scalar_argument_text = "finite nonzero wavenumber and period required";
inline constexpr const char* period_text = "period must be positive and finite";
inline constexpr const char* axial_tangent_text = "axial and period tangents must be finite and match inputs";
inline constexpr const char* cotangent_text = "invalid periodic conversion cotangent";

// An entry with its tangents by dx, dy, dz, k and kz.
using EntryJet = numerics::jet::Jet<5>;
inline constexpr std::size_t entry_dx = 0;
inline constexpr std::size_t entry_dk = 3;
inline constexpr std::size_t entry_dkz = 4;

// The entry E between the cylindrical wave `cylindrical` and the spherical
// wave `spherical` of the chain, d = destination minus source position, for
// valid labels, a nonzero finite k and a > 0 (not checked): Entry = Complex
// for the value, EntryJet for the value with its five tangents.
//
// Value: exactly 0 for unlike helicities and, on the axis (dx = dy = 0), for
// m != mu; at d = 0 it is u itself; errors of the translation are returned
// unchanged (a cutoff mode, kz = +-k, fails at nonzero d).
// Jet: on the axis only |m - mu| > 1 is exactly zero (|m - mu| = 1 has zero
// value but not zero x, y slopes); the translation is evaluated at every d;
// Invalid "cylindrical conversion cutoff requires a limiting formulation"
// where sin theta = 0 and the entry is not one of the zeros.
template <class Entry>
Result<Entry> periodic_entry(const CylindricalLabel& cylindrical, const SphericalLabel& spherical, const Position& d,
                             bool helicity, Complex k, double a);

extern template Result<Complex> periodic_entry<Complex>(const CylindricalLabel&, const SphericalLabel&,
                                                        const Position&, bool, Complex, double);
extern template Result<EntryJet> periodic_entry<EntryJet>(const CylindricalLabel&, const SphericalLabel&,
                                                          const Position&, bool, Complex, double);

// One checked entry at zero displacement with a = |period|: the cylindrical
// label, then the spherical label, then k and the period (finite, nonzero).
Result<Complex> periodic_to_cw(const CylindricalLabel& cylindrical, const SphericalLabel& spherical, bool helicity,
                               Complex k, double period);

// Cotangents of the conversion: positions and ks, one per cylindrical mode's
// kz, and the period.
struct PeriodicToCwGradient {
  basis::ExpansionGradient expansion;
  std::vector<double> axial;
  double period = 0.0;

  static PeriodicToCwGradient zeros(std::size_t destination_positions, std::size_t source_positions,
                                    std::size_t axial_count);
  // Adds other, of the same sizes, entry by entry.
  void add(const PeriodicToCwGradient& other);

  bool operator==(const PeriodicToCwGradient&) const = default;
};

class PeriodicToCwResidual {
 public:
  // The inputs of a successful periodic_to_cw_matrix (or a validated state).
  PeriodicToCwResidual(basis::CwBasis destination, basis::SwBasis source, Wavenumbers ks, double period,
                       bool helicity)
      : destination_(std::move(destination)),
        source_(std::move(source)),
        ks_(ks),
        period_(period),
        helicity_(helicity) {}

  const basis::CwBasis& destination() const noexcept { return destination_; }
  const basis::SwBasis& source() const noexcept { return source_; }
  const Wavenumbers& ks() const noexcept { return ks_; }
  double period() const noexcept { return period_; }
  bool helicity() const noexcept { return helicity_; }

  // The tangent matrix for the position tangents of both bases, the ks
  // tangents, one kz tangent per cylindrical mode and the period tangent.
  Result<Matrix> pushforward(std::span<const Position> destination, std::span<const Position> source,
                             const Wavenumbers& dks, std::span<const double> dkz, double dperiod) const;

  // The cotangents for an n_cw x n_sw cotangent (any strides), in column
  // groups of ceil(n_sw / 64); exactly zero cotangent elements are skipped.
  Result<PeriodicToCwGradient> pullback(ConstMatrixView cotangent) const;

  // (16 + 21 n_cw + 24 p_cw) + (16 + 17 n_sw + 24 p_sw) + 41, or Invalid on overflow.
  static Result<std::uint64_t> state_size(std::uint64_t cw_modes, std::uint64_t cw_positions,
                                          std::uint64_t sw_modes, std::uint64_t sw_positions);
  Result<saved::Bytes> save_state() const;
  static Result<PeriodicToCwResidual> from_state(std::span<const std::uint8_t> state);

 private:
  basis::CwBasis destination_;
  basis::SwBasis source_;
  Wavenumbers ks_;
  double period_;
  bool helicity_;
};

struct PeriodicToCwMatrix {
  Matrix value;
  PeriodicToCwResidual residual;
};

// The n_cw x n_sw conversion matrix with its record. Checks in order: the
// destination basis, the source basis, the period (positive and finite), ks
// (zero not allowed). The columns are filled in parallel; an entry's error
// ends the call (the lowest failing column's).
Result<PeriodicToCwMatrix> periodic_to_cw_matrix(basis::CwBasis destination, basis::SwBasis source, Wavenumbers ks,
                                                 bool helicity, double period);

}  // namespace quorix_core::sw::periodic_to_cw
