// Cylindrical-to-spherical amplitudes and the column evaluator.
#include "cw/to_sw.hpp"

#include <cmath>
#include <cstdlib>

#include "special/factorial.hpp"
#include "special/legendre.hpp"

namespace quorix_core::cw::to_sw {

namespace {

using numerics::jet::Jet;

// 4 pi rounded to double.
constexpr double four_pi = 12.566370614359172;

// A spherical label is valid for degree 1 to basis::max_degree, |m| <= l and polarization 0 or 1.
// Degree 0 is excluded, which also keeps the l (l + 1) divisor in prefactor nonzero.
bool valid_spherical(const SphericalLabel& s) {
  return s.l >= 1 && s.l <= basis::max_degree && std::abs(std::int64_t(s.m)) <= std::int64_t(s.l) && s.polarization <= 1;
}

// The cylindrical label needs a finite kz, |m| within basis::max_order and polarization 0 or 1.
// The polarization is unsigned, so only its upper bound is tested.
bool valid_cylindrical(const CylindricalLabel& c) {
  return std::isfinite(c.kz) && c.m >= -std::int32_t(basis::max_order) && c.m <= std::int32_t(basis::max_order) &&
         c.polarization <= 1;
}

// Cache keys: l < 2^8, m + 128 < 2^9, one polarization bit; a position index
// shifted by 9 bits (no basis holds 2^55 positions).
std::uint64_t coefficient_key(const SphericalLabel& s) {
  // Packs the label into disjoint bit fields: polarization in bit 0, m + 128 in bits 1 to 9 and l
  // from bit 10 up, so distinct valid labels give distinct keys. Example: l = 2, m = -1,
  // polarization 1 gives 2048 | 254 | 1 = 2303.
  return (std::uint64_t(s.l) << 10) | (std::uint64_t(s.m + 128) << 1) | s.polarization;
}
std::uint64_t translation_key(std::uint64_t position, std::int32_t m) {
  // m + 128 fills the low 9 bits and the position index the rest, so each (position, m) pair of
  // one column maps to its own cache slot.
  return (position << 9) | std::uint64_t(m + 128);
}

// i^(l - m), exact: powers of i (of -i for l < m) by repeated squaring.
Complex imaginary_power(std::uint32_t l, std::int32_t m) {
  // The exponent is formed in 64 bits, so l - m cannot wrap for an unsigned l. Example: l = 1, m =
  // 3 gives exponent -2 and (-i)^2 = -1, which equals i^-2.
  const std::int64_t exponent = std::int64_t(l) - std::int64_t(m);
  if (exponent >= 0) return numerics::powu(Complex{0.0, 1.0}, std::uint64_t(exponent));
  return numerics::powu(Complex{0.0, -1.0}, std::uint64_t(-exponent));
}

}  // namespace

// cos theta = kz / k with both scaled by s = max(|Re k|, |Im k|):
// kz' conj(k') / |k'|^2.
Complex polar_cosine(double kz, Complex k) {
  // Scaling by the larger component magnitude keeps |k'|^2 near 1, so the squares below neither
  // overflow nor underflow for very large or small k. s is zero only for k = 0, which to_sw
  // rejects before reaching here.
  const double s = std::fmax(std::fabs(k.re), std::fabs(k.im));
  const double kz_scaled = kz / s;
  const Complex k_scaled{k.re / s, k.im / s};
  const double modulus = k_scaled.re * k_scaled.re + k_scaled.im * k_scaled.im;
  // The scale cancels in kz' conj(k') / |k'|^2, leaving kz / k. Example: kz = 3, k = 4 gives s =
  // 4, kz' = 0.75, k' = 1 and a cosine of 0.75.
  const Complex product{kz_scaled * k_scaled.re, kz_scaled * -k_scaled.im};
  return {product.re / modulus, product.im / modulus};
}

// sin theta, the principal root of 1 - cos^2 theta formed as complex 1 - c c
// (for real |c| > 1 the imaginary part is +0, so sin theta = +i sqrt(c^2 - 1)).
Complex polar_sine(Complex cosine) { return numerics::complex_sqrt(Complex{1.0, 0.0} - cosine * cosine); }

// N i^(l - m): the factor in front of the angular function.
Complex prefactor(std::uint32_t l, std::int32_t m) {
  const double degree = double(l);
  // l >= 1 is required for this division. For l = 1 the first root is sqrt(4 pi 3 / 2) = sqrt(6
  // pi).
  const double normalisation = std::sqrt(four_pi * (2.0 * degree + 1.0) / (degree * (degree + 1.0))) *
                               special::factorial_ratio_sqrt(std::int32_t(l), m);
  // Powers of i multiply only by 0 and ±1, so the phase carries no rounding into the real or
  // imaginary part it should leave zero.
  return imaginary_power(l, m) * normalisation;
}

Complex coefficient(const SphericalLabel& spherical, std::uint8_t polcw, bool helicity, double kz, Complex k) {
  const Complex cosine = polar_cosine(kz, k);
  const Complex sine = polar_sine(cosine);
  // polcw is the cylindrical polarization p. It is passed next to the spherical polarization q, so
  // polarized_angular can choose the tau/pi combination of the basis.
  const Complex angular = special::legendre::polarized_angular(spherical.l, spherical.m, cosine, sine,
                                                               spherical.polarization, polcw, helicity);
  return prefactor(spherical.l, spherical.m) * angular;
}

Result<CoefficientDerivative> coefficient_derivative(const SphericalLabel& spherical, std::uint8_t polcw,
                                                     bool helicity, double kz, Complex k) {
  const Complex cosine = polar_cosine(kz, k);
  const Complex sine = polar_sine(cosine);
  // A zero sine is rejected because the chain rule below divides by it, in ds/dk = -(c / s) dc/dk.
  if (numerics::is_zero(sine)) return Error::invalid(conversion_cutoff_text);
  // dc/dk = -c / k, ds/dk = -(c / s) dc/dk.
  const Complex cosine_dk = -numerics::ratio(cosine, k);
  const Complex sine_dk = -(numerics::ratio(cosine, sine) * cosine_dk);
  // Seeding the single tangent with the k-derivatives of cosine and sine lets the Jet overload of
  // polarized_angular carry dA/dk by the chain rule in one pass.
  Jet<1> c = Jet<1>::constant(cosine);
  c.tangents[0] = cosine_dk;
  Jet<1> s = Jet<1>::constant(sine);
  s.tangents[0] = sine_dk;
  const Jet<1> angular =
      special::legendre::polarized_angular(spherical.l, spherical.m, c, s, spherical.polarization, polcw, helicity);
  const Complex factor = prefactor(spherical.l, spherical.m);
  // The prefactor does not depend on k, so it scales the value and the derivative alike.
  return CoefficientDerivative{factor * angular.value, factor * angular.tangents[0]};
}

Result<Complex> to_sw(const SphericalLabel& spherical, const CylindricalLabel& cylindrical, bool helicity, Complex k) {
  if (!valid_spherical(spherical)) return Error::invalid(spherical_mode_text);
  if (!valid_cylindrical(cylindrical)) return Error::invalid(label_text);
  if (!std::isfinite(k.re) || !std::isfinite(k.im) || numerics::is_zero(k)) return Error::invalid(wavenumber_text);
  // The mismatch zeros come only after all three checks, so an invalid label or k still fails even
  // when the orders differ. For m != mu the angular functions are never evaluated.
  if (spherical.m != cylindrical.m) return Complex{};
  // In the parity basis both spherical polarizations couple to the cylindrical one; only the
  // helicity basis needs q = p.
  if (helicity && spherical.polarization != cylindrical.polarization) return Complex{};
  return coefficient(spherical, cylindrical.polarization, helicity, cylindrical.kz, k);
}

// ---------------------------------------------------------------- Column

template <class Entry>
Result<typename Column<Entry>::CoefficientValue> Column<Entry>::cached_coefficient(const SphericalLabel& spherical) {
  const std::uint64_t key = coefficient_key(spherical);
  // Only successful results are stored. A label whose derivative fails is therefore evaluated
  // again, and fails again, on every call.
  if (auto found = coefficients_.find(key); found != coefficients_.end()) return found->second;
  if constexpr (derivative) {
    Result<CoefficientDerivative> value =
        coefficient_derivative(spherical, label_.polarization, helicity_, label_.kz, k_);
    if (!value.ok()) return std::move(value).error();
    coefficients_.emplace(key, *value);
    return *value;
  } else {
    const Complex value = coefficient(spherical, label_.polarization, helicity_, label_.kz, k_);
    coefficients_.emplace(key, value);
    return value;
  }
}

template <class Entry>
Result<cartesian::CartesianTranslation> Column<Entry>::cached_translation(std::uint64_t position, std::int32_t m,
                                                                          const basis::Position& d) {
  const std::uint64_t key = translation_key(position, m);
  if (auto found = translations_.find(key); found != translations_.end()) return found->second;
  // The destination mode sits at the row's position index with the row order m; the source mode
  // sits at index 0 with the column's order. Both keep the column's kz and polarization, and false
  // selects the regular translation across d.
  const Mode destination{position, label_.kz, m, label_.polarization};
  const Mode source{0, label_.kz, label_.m, label_.polarization};
  Result<cartesian::CartesianTranslation> t =
      cartesian::cartesian_translation(destination, source, d[0], d[1], d[2], false, k_);
  if (!t.ok()) return std::move(t).error();
  translations_.emplace(key, *t);
  return *t;
}

template <class Entry>
Result<Entry> Column<Entry>::entry(std::uint64_t position, const SphericalLabel& spherical) {
  // The helicity zero is returned before any cache lookup or translation is computed.
  if (helicity_ && spherical.polarization != label_.polarization) return Entry{};
  const basis::Position& r = destination_positions_[position];
  const basis::Position d{r[0] - source_position_[0], r[1] - source_position_[1], r[2] - source_position_[2]};
  // Only the transverse part of d decides this; any axial offset d[2] still counts as on the axis.
  const bool on_axis = d[0] == 0.0 && d[1] == 0.0;
  // On the axis the translation vanishes for m != mu; its x, y derivatives
  // only for |m - mu| > 1.
  const std::int64_t order_gap = std::abs(std::int64_t(spherical.m) - std::int64_t(label_.m));
  // Example: mu = 1 and m = 2 on the axis give an order gap of 1. The value-only column returns
  // zero, while the jet column still computes the entry for its nonzero x, y derivatives.
  if (on_axis && order_gap > (derivative ? 1 : 0)) return Entry{};

  Result<CoefficientValue> c = cached_coefficient(spherical);
  if (!c.ok()) return std::move(c).error();
  Result<cartesian::CartesianTranslation> t = cached_translation(position, spherical.m, d);
  if (!t.ok()) return std::move(t).error();
  if constexpr (derivative) {
    const Complex value = c->value;
    EntryJet out;
    out.value = value * t->value;
    // The amplitude a does not depend on the displacement, so the x, y, z tangents are a times dT.
    // The k tangent needs both product terms, da/dk T + a dT/dk, taking translation tangent 3 as
    // dT/dk.
    for (std::size_t a = 0; a < 3; ++a) out.tangents[entry_dx + a] = value * t->tangents[a];
    out.tangents[entry_dk] = c->dk * t->value + value * t->tangents[3];
    return out;
  } else {
    return *c * t->value;
  }
}

// These explicit instantiations match the extern declarations in the header, so users of Column
// link to the member definitions in this file.
template class Column<Complex>;
template class Column<EntryJet>;

}  // namespace quorix_core::cw::to_sw
