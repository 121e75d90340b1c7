/*
 * Computes directional derivatives and gradients of vector wave values with respect to their
 * complex arguments by re-evaluating the waves on jets. The pushforward gives each argument one
 * tangent slot, seeded with the caller's tangent, and reads back a single directional derivative.
 * The pullback gives each argument its own slot, contracting the resulting partials with the
 * cotangent; that is 2 slots for harmonics, 3 for spherical waves and 5 for cylindrical waves.
 * Plane waves go through the polarization jet and plane_tangent or plane_gradient instead. Both
 * public entry points reject non-finite tangents or cotangents, and answer all-zero ones with
 * zeros after one evaluation so that input errors still surface. Both also validate the wave
 * inputs before differentiating.
 */
#include "vectorwaves/derivatives.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "special/bessel_radial.hpp"
#include "vectorwaves/harmonics.hpp"
#include "vectorwaves/plane_derivatives.hpp"

namespace quorix_core::vectorwaves {
namespace {

using special::bessel::RadialTriple;

// Without helicity, polarization 0 selects M and any other value selects N; with helicity both
// waves go to helicity_combination, N first, together with pol.
template <std::size_t N>
JetVector<N> polarized(const JetVector<N>& m_wave, const JetVector<N>& n_wave, std::uint8_t pol, bool helicity) {
  if (!helicity) return pol == 0 ? m_wave : n_wave;
  return helicity_combination(n_wave, m_wave, pol);
}

template <std::size_t N>
JetVector<N> scaled(const Jet<N>& factor, const SphericalVector<Jet<N>>& v) {
  return {factor * v[0], factor * v[1], factor * v[2]};
}

template <std::size_t N>
JetVector<N> harmonic_jet(VectorWaveKind kind, WaveLabel label, const Jet<N>& theta, const Jet<N>& phi) {
  // Only HarmonicZ asks harmonics to skip the extra parts; the harmonic_x, harmonic_y and
  // harmonic_z helpers receive the optional parts as they are.
  const bool with_parts = kind != VectorWaveKind::HarmonicZ;
  const std::optional<HarmonicParts<Jet<N>>> parts = harmonics(label.l, label.m, with_parts, theta, phi);
  if (kind == VectorWaveKind::HarmonicX) return harmonic_x(parts);
  if (kind == VectorWaveKind::HarmonicY) return harmonic_y(parts);
  return harmonic_z(parts);
}

// q = z_l(x)/x with dq/dx: below |x| = 0.5 for a regular wave from the
// neighbours, (j_(l-1) + j_(l+1)) / (2l + 1) and (j_(l-1)' + j_(l+1)') / (2l + 1);
// otherwise q = z_l/x and dq/dx = (z_l' - q)/x.
Result<std::pair<Complex, Complex>> spherical_quotient(std::uint32_t l, bool singular, Complex x,
                                                       const RadialTriple& radial) {
  // Singular waves and large |x| use the direct quotient. Only regular waves near the origin,
  // where z_l / x would divide by a small x, switch to the neighbour recurrence: at x = 0 with l =
  // 1 it gives (j_0(0) + j_2(0)) / 3 = 1/3, the limit of j_1(x) / x. l - 1 does not wrap because
  // spherical_jet returns before this for l = 0.
  if (singular || std::hypot(x.re, x.im) >= small_argument_radius) {
    const Complex q = numerics::ratio(radial.value, x);
    // Quotient rule: d(z_l / x)/dx = (z_l' - z_l / x) / x = (z_l' - q) / x.
    return std::pair{q, numerics::ratio(radial.first - q, x)};
  }
  Result<RadialTriple> below = special::bessel::spherical_radial(l - 1, false, x);
  if (!below) return std::move(below).error();
  Result<RadialTriple> above = special::bessel::spherical_radial(l + 1, false, x);
  if (!above) return std::move(above).error();
  const double scale = double(2 * l + 1);
  return std::pair{(below->value + above->value) / scale, (below->first + above->first) / scale};
}

// M = z_l X_lm and N = sqrt(l(l + 1)) q Z_lm + D Y_lm with D = z_l' + q,
// dD/dx = z_l'' + dq/dx.
template <std::size_t N>
Result<JetVector<N>> spherical_jet(bool singular, WaveLabel label, const Jet<N>& x, const Jet<N>& theta,
                                   const Jet<N>& phi, bool helicity) {
  // Degree 0 and missing harmonic parts both give the zero vector rather than an error.
  if (label.l == 0) return JetVector<N>{};
  const std::optional<HarmonicParts<Jet<N>>> parts = harmonics(label.l, label.m, true, theta, phi);
  if (!parts) return JetVector<N>{};
  // radial holds z_l, z_l' and z_l'' at the complex value of x; chain turns a value and its
  // derivative into a jet that carries the tangents of x.
  Result<RadialTriple> radial = special::bessel::spherical_radial(label.l, singular, x.value);
  if (!radial) return std::move(radial).error();
  const JetVector<N> m_wave = scaled(chain(radial->value, radial->first, x), harmonic_x(parts));
  // Non-helicity polarization 0 needs only M, so the quotient and the Y and Z harmonics are never
  // computed.
  if (!helicity && label.pol == 0) return m_wave;
  Result<std::pair<Complex, Complex>> quotient = spherical_quotient(label.l, singular, x.value, *radial);
  if (!quotient) return std::move(quotient).error();
  const auto [q, dq] = *quotient;
  const Jet<N> q_jet = chain(q, dq, x);
  const Jet<N> d_jet = chain(radial->first + q, radial->second + dq, x);
  // sqrt(l (l + 1)) in double precision: sqrt(2) for l = 1, sqrt(6) for l = 2.
  const double root = std::sqrt(double(label.l) * double(label.l + 1));
  const SphericalVector<Jet<N>> y_harmonic = harmonic_y(parts);
  const SphericalVector<Jet<N>> z_harmonic = harmonic_z(parts);
  // N uses only the first component of the Z harmonic and the second and third components of the Y
  // harmonic.
  const JetVector<N> n_wave{(q_jet * root) * z_harmonic[0], d_jet * y_harmonic[1], d_jet * y_harmonic[2]};
  return polarized(m_wave, n_wave, label.pol, helicity);
}

// t = m Z_m/xrho with dt/dxrho: 0 for m = 0; below |xrho| = 0.5 for a regular
// wave (J_(m-1) + J_(m+1))/2 and (J_(m-1)' + J_(m+1)')/2; otherwise m Z_m/xrho
// and (m Z_m' - t)/xrho.
Result<std::pair<Complex, Complex>> cylindrical_term(std::int32_t m, bool singular, Complex xrho,
                                                     const RadialTriple& radial) {
  // For m = 0, t = m Z_0 / xrho vanishes identically, so both values are zero and the Bessel data
  // is not used.
  if (m == 0) return std::pair{Complex{}, Complex{}};
  const double order = double(m);
  // Negative m enters as it is. At xrho = 0 with m = 1 the recurrence gives (J_0(0) + J_2(0)) / 2
  // = 1/2, the limit of J_1(x) / x.
  if (singular || std::hypot(xrho.re, xrho.im) >= small_argument_radius) {
    const Complex t = numerics::ratio(order * radial.value, xrho);
    return std::pair{t, numerics::ratio(order * radial.first - t, xrho)};
  }
  Result<RadialTriple> below = special::bessel::cylindrical_radial(m - 1, false, xrho);
  if (!below) return std::move(below).error();
  Result<RadialTriple> above = special::bessel::cylindrical_radial(m + 1, false, xrho);
  if (!above) return std::move(above).error();
  return std::pair{(below->value + above->value) / 2.0, (below->first + above->first) / 2.0};
}

// M = (i t E, -Z_m' E, 0), N = (i kz Z_m', -kz t, k_rho Z_m) E / k with
// E = exp(i (kz z + m phi)) and k_rho = sqrt(k^2 - kz^2), all on jets.
template <std::size_t N>
Result<JetVector<N>> cylindrical_jet(bool singular, WaveLabel label, const Jet<N>& kz, const Jet<N>& xrho,
                                     const Jet<N>& phi, const Jet<N>& z, const Jet<N>& k, bool helicity) {
  // The radial triple at order m feeds both the jets below and the direct branch of
  // cylindrical_term.
  Result<RadialTriple> radial = special::bessel::cylindrical_radial(label.m, singular, xrho.value);
  if (!radial) return std::move(radial).error();
  Result<std::pair<Complex, Complex>> term = cylindrical_term(label.m, singular, xrho.value, *radial);
  if (!term) return std::move(term).error();
  const Jet<N> radial_jet = chain(radial->value, radial->first, xrho);
  const Jet<N> slope_jet = chain(radial->first, radial->second, xrho);
  const Jet<N> term_jet = chain(term->first, term->second, xrho);
  // The phase is a single jet, so the tangents of kz, z and phi reach every component through it.
  const Jet<N> phase = numerics::jet::exp(detail::times_i(kz * z + phi * double(label.m)));
  const JetVector<N> m_wave{detail::times_i(term_jet) * phase, (-slope_jet) * phase, Jet<N>{}};
  // As in the spherical case, non-helicity polarization 0 returns M before anything N needs is
  // computed.
  if (!helicity && label.pol == 0) return m_wave;
  // k = 0 is rejected only once N is needed, because N divides by k; requests for M alone accept
  // it.
  if (numerics::is_zero(k.value)) return Error::invalid(cylindrical_zero_k_text);
  // k_rho is built from the k and kz jets, so their tangents also reach the third component of N.
  const Jet<N> k_rho = numerics::jet::sqrt(k * k - kz * kz);
  const Jet<N> f = phase / k;
  const JetVector<N> n_wave{(detail::times_i(kz) * slope_jet) * f, ((-kz) * term_jet) * f, (k_rho * radial_jet) * f};
  return polarized(m_wave, n_wave, label.pol, helicity);
}

// A single-slot jet: when every argument is seeded with its own tangent, one evaluation leaves in
// slot 0 the Jacobian applied to that tangent.
Jet<1> seeded(Complex value, Complex tangent) {
  Jet<1> out = Jet<1>::constant(value);
  out.tangents[0] = tangent;
  return out;
}

WaveVector tangent_of(const JetVector<1>& v) { return {v[0].tangents[0], v[1].tangents[0], v[2].tangents[0]}; }

Result<WaveVector> forward(VectorWaveKind kind, bool singular, WaveLabel label, const WaveArguments& a, bool helicity,
                           const WaveArguments& t) {
  // Each kind seeds only the slots it reads: harmonics use a[0] and a[1], spherical waves a[0..2],
  // cylindrical waves a[0..4]; the other tangents do not affect the result.
  switch (kind) {
    case VectorWaveKind::HarmonicX:
    case VectorWaveKind::HarmonicY:
    case VectorWaveKind::HarmonicZ:
      return tangent_of(harmonic_jet(kind, label, seeded(a[0], t[0]), seeded(a[1], t[1])));
    case VectorWaveKind::SphericalWave: {
      Result<JetVector<1>> wave =
          spherical_jet(singular, label, seeded(a[0], t[0]), seeded(a[1], t[1]), seeded(a[2], t[2]), helicity);
      if (!wave) return std::move(wave).error();
      return tangent_of(*wave);
    }
    case VectorWaveKind::CylindricalWave: {
      Result<JetVector<1>> wave = cylindrical_jet(singular, label, seeded(a[0], t[0]), seeded(a[1], t[1]),
                                                  seeded(a[2], t[2]), seeded(a[3], t[3]), seeded(a[4], t[4]), helicity);
      if (!wave) return std::move(wave).error();
      return tangent_of(*wave);
    }
    case VectorWaveKind::PlaneWave: {
      // Plane waves build their geometry from the triples a[0..2] and a[3..5]; plane_tangent takes
      // the matching tangent triples with the polarization jet.
      const PlaneGeometry geometry{{a[0], a[1], a[2]}, {a[3], a[4], a[5]}};
      Result<pw::polarization::VectorJet> e = pw::polarization::polarization_jet<pw::polarization::Jet3>(
          geometry.wavevector, label.pol, helicity);
      if (!e) return std::move(e).error();
      return plane_tangent(*e, geometry, {t[0], t[1], t[2]}, {t[3], t[4], t[5]});
    }
  }
  return Error::invalid(wave_arguments_text);  // not a kind
}

// g_j = sum_c conj(d f_c / d x_j) w_c for the first N slots, components in order.
template <std::size_t N>
std::optional<WaveArguments> gradients_of(const JetVector<N>& jacobian, const WaveVector& cotangent) {
  // All three partials of column j are checked before use, so one non-finite partial makes the
  // whole gradient nullopt; slots from N onward stay zero, for example slots 2..5 for harmonics.
  WaveArguments out{};
  for (std::size_t j = 0; j < N; ++j) {
    for (std::size_t c = 0; c < 3; ++c)
      if (!numerics::is_finite(jacobian[c].tangents[j])) return std::nullopt;
    // With g_j = sum conj(J_cj) w_c, Re sum_j conj(g_j) t_j equals Re sum_c conj(w_c) (J t)_c for
    // any tangent t, which makes this the adjoint of the pushforward.
    out[j] = numerics::conj(jacobian[0].tangents[j]) * cotangent[0] +
             numerics::conj(jacobian[1].tangents[j]) * cotangent[1] +
             numerics::conj(jacobian[2].tangents[j]) * cotangent[2];
  }
  return out;
}

template <std::size_t N>
Result<WaveArguments> reverse_from(Result<JetVector<N>>&& jacobian, const WaveVector& cotangent) {
  // Evaluation errors pass through unchanged; only non-finite partials become a non-finite error.
  if (!jacobian) return std::move(jacobian).error();
  std::optional<WaveArguments> out = gradients_of(*jacobian, cotangent);
  if (!out) return Error::non_finite(non_finite_wave_text);
  return *out;
}

Result<WaveArguments> reverse(VectorWaveKind kind, bool singular, WaveLabel label, const WaveArguments& a,
                              bool helicity, const WaveVector& w) {
  switch (kind) {
    case VectorWaveKind::HarmonicX:
    case VectorWaveKind::HarmonicY:
    case VectorWaveKind::HarmonicZ:
      // Jet<N>::variable(a[j], j) gives argument j its own slot j, so one evaluation carries the
      // partials with respect to all N arguments.
      return reverse_from<2>(harmonic_jet(kind, label, Jet<2>::variable(a[0], 0), Jet<2>::variable(a[1], 1)), w);
    case VectorWaveKind::SphericalWave:
      return reverse_from<3>(spherical_jet(singular, label, Jet<3>::variable(a[0], 0), Jet<3>::variable(a[1], 1),
                                           Jet<3>::variable(a[2], 2), helicity),
                             w);
    case VectorWaveKind::CylindricalWave:
      // The cylindrical case goes through evaluate, which validates again using the plain a[5]
      // next to the five jet values.
      return reverse_from<5>(evaluate(singular, label, Jet5::variable(a[0], 0), Jet5::variable(a[1], 1),
                                      Jet5::variable(a[2], 2), Jet5::variable(a[3], 3), Jet5::variable(a[4], 4), a[5],
                                      helicity),
                             w);
    case VectorWaveKind::PlaneWave: {
      const PlaneGeometry geometry{{a[0], a[1], a[2]}, {a[3], a[4], a[5]}};
      Result<pw::polarization::VectorJet> e = pw::polarization::polarization_jet<pw::polarization::Jet3>(
          geometry.wavevector, label.pol, helicity);
      if (!e) return std::move(e).error();
      // An empty plane_gradient result is reported as the same non-finite error the other kinds
      // use.
      std::optional<WaveArguments> out = plane_gradient(*e, geometry, w);
      if (!out) return Error::non_finite(non_finite_wave_text);
      return *out;
    }
  }
  return Error::invalid(wave_arguments_text);  // not a kind
}

// Generic over any range of Complex, so it serves both WaveArguments and WaveVector.
bool all_finite(const auto& values) {
  for (const Complex& v : values)
    if (!numerics::is_finite(v)) return false;
  return true;
}

bool all_zero(const auto& values) {
  for (const Complex& v : values)
    if (!numerics::is_zero(v)) return false;
  return true;
}

}  // namespace

Result<WaveVector> vector_wave_pushforward(VectorWaveKind kind, bool singular, WaveLabel label,
                                           const WaveArguments& arguments, bool helicity,
                                           const WaveArguments& tangents) {
  // Tangents are checked before arguments, so a non-finite tangent is reported as bad tangents
  // even when the arguments are also invalid.
  if (!all_finite(tangents)) return Error::invalid(wave_tangents_text);
  // An all-zero tangent still evaluates the wave, so argument errors are reported exactly as
  // vector_wave reports them; the zero vector is then returned without building jets.
  if (all_zero(tangents)) {
    Result<WaveVector> value = vector_wave(kind, singular, label, arguments, helicity);
    if (!value) return value;
    return WaveVector{};
  }
  // Validation comes before any jets are built, so forward sees only accepted labels and
  // arguments.
  if (!valid_wave_inputs(label, arguments)) return Error::invalid(wave_arguments_text);
  Result<WaveVector> tangent = forward(kind, singular, label, arguments, helicity, tangents);
  if (!tangent) return tangent;
  // Finite inputs can still produce an overflowing or singular derivative; such a result becomes a
  // non-finite error instead of being returned.
  if (!all_finite(*tangent)) return Error::non_finite(non_finite_wave_text);
  return tangent;
}

Result<WaveArguments> vector_wave_pullback(VectorWaveKind kind, bool singular, WaveLabel label,
                                           const WaveArguments& arguments, bool helicity, const WaveVector& cotangent) {
  if (!all_finite(cotangent)) return Error::invalid(wave_cotangent_text);
  // A zero cotangent gives the zero gradient after the same evaluation check, and only an error
  // from that evaluation is passed on.
  if (all_zero(cotangent)) {
    Result<WaveVector> value = vector_wave(kind, singular, label, arguments, helicity);
    if (!value) return std::move(value).error();
    return WaveArguments{};
  }
  if (!valid_wave_inputs(label, arguments)) return Error::invalid(wave_arguments_text);
  return reverse(kind, singular, label, arguments, helicity, cotangent);
}

Result<JetVector<5>> evaluate(bool singular, WaveLabel label, const Jet5& kz, const Jet5& xrho, const Jet5& phi,
                              const Jet5& z, const Jet5& k, Complex slot5, bool helicity) {
  // The jet values and the plain slot5 rebuild the argument array, so a direct call to evaluate
  // gets the same input checks as the public functions.
  const WaveArguments values{kz.value, xrho.value, phi.value, z.value, k.value, slot5};
  if (!valid_wave_inputs(label, values)) return Error::invalid(wave_arguments_text);
  return cylindrical_jet(singular, label, kz, xrho, phi, z, k, helicity);
}

}  // namespace quorix_core::vectorwaves
