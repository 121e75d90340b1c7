// Regular cylindrical waves expanded in regular spherical waves at a common
// origin, and the column evaluator of the conversion matrix.
//
// The cylindrical wave (kz, mu, p) of wavenumber k holds the spherical wave
// (l, m, q) only for m = mu, with the amplitude
//   a = N i^(l - m) A,
//   N = sqrt(4 pi (2l + 1) / (l (l + 1))) sqrt((l - m)! / (l + m)!),
//   A = tau + (2p - 1) pi        (helicity basis, q = p; else 0),
//   A = tau (q = p), pi (q != p) (parity basis),
// with tau, pi the angular functions of degree l and order m at
// cos theta = kz / k and sin theta = sqrt(1 - cos^2 theta) (principal root).
//
// Across a displacement d the cylindrical wave is first translated to the
// spherical position (regular Cartesian translation), so one matrix entry is
// a(l, m, q) times the translation (kz, mu, p) -> (kz, m, p) across d.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "basis.hpp"
#include "cw/cartesian.hpp"
#include "cw/mode.hpp"
#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"
#include "sw/mode.hpp"

namespace quorix_core::cw::to_sw {

using numerics::Complex;

inline constexpr const char* spherical_mode_text = "invalid spherical mode";
inline constexpr const char* label_text = cartesian::label_text;
inline constexpr const char* wavenumber_text = "finite nonzero wavenumber required";
inline constexpr const char* conversion_cutoff_text = "cylindrical conversion cutoff requires a limiting formulation";

// The spherical label of one row: degree, order and polarization.
struct SphericalLabel {
  std::uint32_t l = 0;
  std::int32_t m = 0;
  std::uint8_t polarization = 0;
};

// The cylindrical label of one column: axial wavenumber, order, polarization.
struct CylindricalLabel {
  double kz = 0.0;
  std::int32_t m = 0;
  std::uint8_t polarization = 0;
};

// cos theta = kz / k, formed with k scaled by max(|Re k|, |Im k|):
// kz' conj(k') / |k'|^2.
Complex polar_cosine(double kz, Complex k);
// sin theta, the principal root of 1 - cos^2 theta.
Complex polar_sine(Complex cosine);
// N i^(l - m) above, i^(l - m) exact.
Complex prefactor(std::uint32_t l, std::int32_t m);

// The amplitude a above for a valid spherical label and a nonzero k; at
// kz^2 = k^2 it is the limit (sin theta = 0). Never fails.
Complex coefficient(const SphericalLabel& spherical, std::uint8_t polcw, bool helicity, double kz, Complex k);

// The amplitude a and its derivative by k; Invalid conversion_cutoff_text
// where sin theta = 0.
struct CoefficientDerivative {
  Complex value{};
  Complex dk{};
};
Result<CoefficientDerivative> coefficient_derivative(const SphericalLabel& spherical, std::uint8_t polcw,
                                                     bool helicity, double kz, Complex k);

// One checked element: the spherical label, then the cylindrical label, then k;
// 0 for m != mu and, in the helicity basis, for q != p.
Result<Complex> to_sw(const SphericalLabel& spherical, const CylindricalLabel& cylindrical, bool helicity, Complex k);

// An entry with its derivatives by the displacement (x, y, z) and by k.
using EntryJet = numerics::jet::Jet<4>;
inline constexpr std::size_t entry_dx = 0;
inline constexpr std::size_t entry_dk = 3;

// The evaluator of one matrix column: value only (Entry = Complex) or with
// first derivatives (Entry = EntryJet). Coefficients are cached by the
// spherical label, translations by (destination position index, m); both
// caches live as long as the column.
template <class Entry>
class Column {
 public:
  static constexpr bool derivative = !std::is_same_v<Entry, Complex>;

  Column(std::span<const basis::Position> destination_positions, const CylindricalLabel& label, Complex k,
         const basis::Position& source_position, bool helicity)
      : destination_positions_(destination_positions),
        label_(label),
        k_(k),
        source_position_(source_position),
        helicity_(helicity) {}

  // The entry of the row at destination position `position` with `spherical`.
  Result<Entry> entry(std::uint64_t position, const SphericalLabel& spherical);

 private:
  using CoefficientValue = std::conditional_t<derivative, CoefficientDerivative, Complex>;

  Result<CoefficientValue> cached_coefficient(const SphericalLabel& spherical);
  Result<cartesian::CartesianTranslation> cached_translation(std::uint64_t position, std::int32_t m,
                                                             const basis::Position& d);

  std::span<const basis::Position> destination_positions_;
  CylindricalLabel label_;
  Complex k_;
  basis::Position source_position_;
  bool helicity_;
  std::unordered_map<std::uint64_t, CoefficientValue> coefficients_;
  std::unordered_map<std::uint64_t, cartesian::CartesianTranslation> translations_;
};

extern template class Column<Complex>;
extern template class Column<EntryJet>;

}  // namespace quorix_core::cw::to_sw
