/*
 * Evaluates one vector wave at a point. vector_wave checks the label and all six slots, evaluate
 * dispatches on the kind to a builder, and every output component is then checked for finiteness.
 * The spherical and cylindrical builders combine radial values and first derivatives with harmonic
 * parts or the azimuthal phase into M and N. polarized then returns M, N or their helicity
 * combination. For regular waves with a small argument, the quotient of the radial function by its
 * argument is formed from neighbouring orders rather than by a division.
 */
#include "vectorwaves/vector_wave.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "numerics/integers.hpp"
#include "pw/polarization.hpp"
#include "special/bessel_radial.hpp"
#include "vectorwaves/harmonics.hpp"

namespace quorix_core::vectorwaves {
namespace {

using numerics::times_i;
using special::bessel::RadialTriple;

// The wave a label asks for: M (parity 0), N (parity 1) or (N + s M) / sqrt 2.
WaveVector polarized(const WaveVector& m_wave, const WaveVector& n_wave, std::uint8_t pol, bool helicity) {
  // Without helicity, pol 0 is M and pol 1 is N. With helicity, the sign of M is +1 for pol 1 and
  // -1 for pol 0, and the sum is scaled by helicity_factor.
  if (!helicity) return pol == 0 ? m_wave : n_wave;
  const double sign = pol == 1 ? 1.0 : -1.0;
  WaveVector out;
  for (std::size_t c = 0; c < 3; ++c) out[c] = (n_wave[c] + sign * m_wave[c]) * pw::polarization::helicity_factor;
  return out;
}

WaveVector scaled(Complex factor, const SphericalVector<Complex>& v) {
  return {factor * v[0], factor * v[1], factor * v[2]};
}

Result<WaveVector> harmonic(VectorWaveKind kind, std::uint32_t l, std::int32_t m, const WaveArguments& a) {
  // Z needs only y, so pi and tau are skipped; slots 0 and 1 carry theta and phi.
  const bool with_parts = kind != VectorWaveKind::HarmonicZ;
  const std::optional<HarmonicParts<Complex>> parts = harmonics(l, m, with_parts, a[0], a[1]);
  if (kind == VectorWaveKind::HarmonicX) return harmonic_x(parts);
  if (kind == VectorWaveKind::HarmonicY) return harmonic_y(parts);
  return harmonic_z(parts);
}

// z_l(x) / x: for a regular wave below |x| = 0.5 (j_(l-1) + j_(l+1)) / (2l + 1),
// else the scaled quotient.
Result<Complex> spherical_quotient(std::uint32_t l, bool singular, Complex x, Complex value) {
  // Singular waves always divide. The neighbour form uses z_l/x = (z_(l-1) + z_(l+1)) / (2l + 1);
  // for example l = 1 gives (j_0 + j_2) / 3. Since spherical_wave returns early for l = 0, l - 1
  // never wraps here.
  if (singular || std::hypot(x.re, x.im) >= small_argument_radius) return numerics::ratio(value, x);
  Result<RadialTriple> below = special::bessel::spherical_radial(l - 1, false, x);
  if (!below) return std::move(below).error();
  Result<RadialTriple> above = special::bessel::spherical_radial(l + 1, false, x);
  if (!above) return std::move(above).error();
  return (below->value + above->value) / double(2 * l + 1);
}

Result<WaveVector> spherical_wave(bool singular, WaveLabel label, const WaveArguments& a, bool helicity) {
  const Complex x = a[0];
  // The l = 0 wave is zero; this return also keeps l >= 1 for spherical_quotient.
  if (label.l == 0) return WaveVector{};
  const std::optional<HarmonicParts<Complex>> parts = harmonics(label.l, label.m, true, a[1], a[2]);
  if (!parts) return WaveVector{};
  // A pure M wave needs only the radial value, so the cheaper value-only call is used.
  if (!helicity && label.pol == 0) {
    Result<Complex> radial = special::bessel::spherical_radial_value(label.l, singular, x);
    if (!radial) return std::move(radial).error();
    return scaled(*radial, harmonic_x(parts));
  }
  Result<RadialTriple> radial = special::bessel::spherical_radial(label.l, singular, x);
  if (!radial) return std::move(radial).error();
  Result<Complex> quotient = spherical_quotient(label.l, singular, x, radial->value);
  if (!quotient) return std::move(quotient).error();
  const Complex derivative_sum = radial->first + *quotient;  // D = z' + z/x
  const double root = std::sqrt(double(label.l) * double(label.l + 1));
  const SphericalVector<Complex> y_harmonic = harmonic_y(parts);
  const SphericalVector<Complex> z_harmonic = harmonic_z(parts);
  // The r component is sqrt(l(l + 1)) (z/x) times the i y entry of Z_lm; the theta and phi
  // components are D times those of Y_lm.
  const WaveVector n_wave{(*quotient * root) * z_harmonic[0], derivative_sum * y_harmonic[1],
                          derivative_sum * y_harmonic[2]};
  const WaveVector m_wave = scaled(radial->value, harmonic_x(parts));
  return polarized(m_wave, n_wave, label.pol, helicity);
}

// m Z_m(xrho) / xrho: 0 for m = 0; for a regular wave below |xrho| = 0.5
// (J_(m-1) + J_(m+1)) / 2, else the scaled quotient.
Result<Complex> cylindrical_term(std::int32_t m, bool singular, Complex xrho, Complex value) {
  // For m = 0 the term m Z_m / xrho is exactly 0 at any xrho, including 0. Otherwise the neighbour
  // form follows from Z_(m-1) + Z_(m+1) = (2m / xrho) Z_m.
  if (m == 0) return Complex{};
  if (singular || std::hypot(xrho.re, xrho.im) >= small_argument_radius)
    return numerics::ratio(double(m) * value, xrho);
  Result<RadialTriple> below = special::bessel::cylindrical_radial(m - 1, false, xrho);
  if (!below) return std::move(below).error();
  Result<RadialTriple> above = special::bessel::cylindrical_radial(m + 1, false, xrho);
  if (!above) return std::move(above).error();
  return (below->value + above->value) / 2.0;
}

Result<WaveVector> cylindrical_wave(bool singular, WaveLabel label, const WaveArguments& a, bool helicity) {
  const Complex kz = a[0];
  const Complex xrho = a[1];
  const Complex phi = a[2];
  const Complex z = a[3];
  const Complex k = a[4];
  Result<RadialTriple> radial = special::bessel::cylindrical_radial(label.m, singular, xrho);
  if (!radial) return std::move(radial).error();
  Result<Complex> term = cylindrical_term(label.m, singular, xrho, radial->value);
  if (!term) return std::move(term).error();
  const Complex phase = numerics::exp(times_i(kz * z + double(label.m) * phi));
  // M uses no division by k, so a pure M wave at k = 0 is returned before the check below.
  const WaveVector m_wave{times_i(*term) * phase, (-radial->first) * phase, Complex{}};
  if (!helicity && label.pol == 0) return m_wave;
  // N divides by k, so k = 0 is rejected only when N or a helicity wave is needed.
  if (numerics::is_zero(k)) return Error::invalid(cylindrical_zero_k_text);
  const Complex k_rho = numerics::complex_sqrt(k * k - kz * kz);
  // f = E / k is shared by all three N components.
  const Complex f = numerics::ratio(phase, k);
  const WaveVector n_wave{(times_i(kz) * radial->first) * f, ((-kz) * *term) * f, (k_rho * radial->value) * f};
  return polarized(m_wave, n_wave, label.pol, helicity);
}

Result<WaveVector> plane_wave(WaveLabel label, const WaveArguments& a, bool helicity) {
  const pw::polarization::Vector k{a[0], a[1], a[2]};
  const pw::polarization::Vector r{a[3], a[4], a[5]};
  Result<pw::polarization::Vector> e = pw::polarization::polarization_jet<Complex>(k, label.pol, helicity);
  if (!e) return std::move(e).error();
  return pw::polarization::field_value(*e, k, r);
}

Result<WaveVector> evaluate(VectorWaveKind kind, bool singular, WaveLabel label, const WaveArguments& a,
                            bool helicity) {
  switch (kind) {
    case VectorWaveKind::HarmonicX:
    case VectorWaveKind::HarmonicY:
    case VectorWaveKind::HarmonicZ:
      return harmonic(kind, label.l, label.m, a);
    case VectorWaveKind::SphericalWave:
      return spherical_wave(singular, label, a, helicity);
    case VectorWaveKind::CylindricalWave:
      return cylindrical_wave(singular, label, a, helicity);
    case VectorWaveKind::PlaneWave:
      return plane_wave(label, a, helicity);
  }
  // Reached only for a code outside the six enumerators.
  return Error::invalid(wave_arguments_text);  // not a kind
}

}  // namespace

bool valid_wave_inputs(const WaveLabel& label, const WaveArguments& arguments) {
  // Every kind passes this check, so l, m and pol are bounded, and unused slots must be finite
  // too.
  if (label.pol > 1 || label.l > max_wave_degree || numerics::order_magnitude(label.m) > max_wave_order) return false;
  for (const Complex& a : arguments)
    if (!numerics::is_finite(a)) return false;
  return true;
}

Result<WaveVector> vector_wave(VectorWaveKind kind, bool singular, WaveLabel label, const WaveArguments& arguments,
                               bool helicity) {
  if (!valid_wave_inputs(label, arguments)) return Error::invalid(wave_arguments_text);
  Result<WaveVector> wave = evaluate(kind, singular, label, arguments, helicity);
  // Errors from the builders pass through unchanged.
  if (!wave) return wave;
  // Finite arguments can still yield a non-finite component, which is reported as NonFinite rather
  // than returned.
  for (const Complex& c : *wave)
    if (!numerics::is_finite(c)) return Error::non_finite(non_finite_wave_text);
  return wave;
}

}  // namespace quorix_core::vectorwaves
