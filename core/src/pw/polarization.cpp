#include "pw/polarization.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <initializer_list>

namespace quorix_core::pw::polarization {

namespace {

using numerics::complex_sqrt;
using numerics::ratio;

constexpr Complex imaginary_unit{0.0, 1.0};

// The largest magnitude among the real and imaginary parts (0 for none).
double largest_part(std::initializer_list<Complex> values) {
  double largest = 0.0;
  for (const Complex& v : values) largest = std::max({largest, std::fabs(v.re), std::fabs(v.im)});
  return largest;
}

bool unscaled(double scale) { return scale >= unscaled_min && scale <= unscaled_max; }

// The parity vectors off the axis, over any number type:
// N = (-cos(theta) cos(phi), -cos(theta) sin(phi), sin(theta)), M = (i sin(phi), -i cos(phi), 0).
template <class T>
struct Parity {
  std::array<T, 3> n;
  std::array<T, 3> m;
};

template <class T>
Parity<T> parity_vectors(const T& cos_theta, const T& sin_theta, const T& cos_phi, const T& sin_phi) {
  return {{-(cos_theta * cos_phi), -(cos_theta * sin_phi), sin_theta},
          {sin_phi * imaginary_unit, -(cos_phi * imaginary_unit), T{}}};
}

// Parity basis: N for label 1, M for label 0. Helicity basis: every entry
// (values and partials alike) is (N + s M) times 1/sqrt(2) with s = 2p - 1.
template <class T>
std::array<T, 3> by_basis(const Parity<T>& v, std::uint8_t p, bool helicity) {
  if (!helicity) return p == 1 ? v.n : v.m;
  const double s = 2.0 * static_cast<double>(p) - 1.0;
  std::array<T, 3> e;
  for (std::size_t c = 0; c < 3; ++c) e[c] = (v.n[c] + v.m[c] * s) * helicity_factor;
  return e;
}

}  // namespace

Result<Transverse> transverse_values(Complex kx, Complex ky) {
  const double scale = largest_part({kx, ky});
  if (scale == 0.0) return Transverse{};
  const bool scaled = !unscaled(scale);
  if (scaled) {
    kx = kx / scale;
    ky = ky / scale;
  }
  const Complex s = complex_sqrt(kx * kx + ky * ky);
  if (is_zero(s)) return Error::invalid(null_transverse_text);
  return Transverse{scaled ? s * scale : s, ratio(kx, s), ratio(ky, s)};
}

namespace {

// wavenumbers of a finite k with the transverse values of (k[0], k[1]) given.
Result<Wavenumbers> wavenumbers_with(const Vector& k, const Result<Transverse>& transverse) {
  if (!transverse.ok()) return transverse.error();
  const double scale = largest_part({k[0], k[1], k[2]});
  Complex norm{};
  if (scale != 0.0) {
    if (unscaled(scale)) {
      norm = complex_sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]);
    } else {
      const Complex x = k[0] / scale, y = k[1] / scale, z = k[2] / scale;
      norm = complex_sqrt(x * x + y * y + z * z) * scale;
    }
  }
  if (is_zero(norm) || !numerics::is_finite(norm)) return Error::invalid(null_norm_text);
  return Wavenumbers{norm, transverse->k_t, transverse->cos_phi, transverse->sin_phi};
}

// The transverse jets of from_parts (k_t != 0).
void transverse_jets(const Transverse& t, Jet3& cos_phi, Jet3& sin_phi, Jet3& k_t) {
  const Complex c = t.cos_phi, s = t.sin_phi;
  // Squares from cos(phi) and sin(phi) as written, not from kx and ky.
  const Complex cross = ratio(-(c * s), t.k_t);
  cos_phi.value = c;
  cos_phi.tangents = {ratio(Complex{1.0} - c * c, t.k_t), cross, Complex{}};
  sin_phi.value = s;
  sin_phi.tangents = {cross, ratio(Complex{1.0} - s * s, t.k_t), Complex{}};
  k_t.value = t.k_t;
  k_t.tangents = {c, s, Complex{}};
}

// The helicity or parity vector with its partials from the direction record.
Result<VectorJet> vector_jet(const Vector& k, std::uint8_t p, bool helicity, const Direction<Jet3>& d) {
  const Jet3 kz = Jet3::variable(k[2], 2);
  const Jet3 cos_theta = kz / d.k;
  const Jet3 sin_theta = d.k_t / d.k;
  return by_basis(parity_vectors(cos_theta, sin_theta, d.cos_phi, d.sin_phi), p, helicity);
}

}  // namespace

Result<Wavenumbers> wavenumbers(const Vector& k) {
  for (const Complex& c : k)
    if (!numerics::is_finite(c)) return Error::invalid(nonfinite_wavevector_text);
  return wavenumbers_with(k, transverse_values(k[0], k[1]));
}

TransverseFrame TransverseFrame::create(Complex kx, Complex ky) {
  TransverseFrame frame{transverse_values(kx, ky), {}, {}, {}};
  if (frame.values.ok() && !is_zero(frame.values->k_t))
    transverse_jets(*frame.values, frame.cos_phi, frame.sin_phi, frame.k_t);
  return frame;
}

template <class T>
Result<Direction<T>> Direction<T>::create(const Vector& wavevector)
  requires std::same_as<T, Complex>
{
  Result<Wavenumbers> parts = wavenumbers(wavevector);
  if (!parts.ok()) return std::move(parts).error();
  return Direction{parts->cos_phi, parts->sin_phi, parts->k, parts->k_t};
}

template <class T>
Result<Direction<T>> Direction<T>::from_parts(const Vector& wavevector, const Wavenumbers& parts)
  requires std::same_as<T, Jet3>
{
  if (is_zero(parts.k_t)) return Error::invalid(axis_derivative_text);
  Direction d;
  transverse_jets({parts.k_t, parts.cos_phi, parts.sin_phi}, d.cos_phi, d.sin_phi, d.k_t);
  const Complex k = parts.k;
  d.k.value = k;
  d.k.tangents = {ratio(wavevector[0], k), ratio(wavevector[1], k), ratio(wavevector[2], k)};
  return d;
}

// Each constrained member for the type it serves (a whole-class instantiation
// would make some compilers instantiate the other member as well).
template Result<Direction<Complex>> Direction<Complex>::create(const Vector&);
template Result<Direction<Jet3>> Direction<Jet3>::from_parts(const Vector&, const Wavenumbers&);

template <class T>
Result<std::array<T, 3>> polarization_jet(const Vector& k, std::uint8_t p, bool helicity) {
  if (p > 1) return Error::invalid(label_text);
  Result<Wavenumbers> parts = wavenumbers(k);
  if (!parts.ok()) return std::move(parts).error();
  if constexpr (std::same_as<T, Complex>) {
    const Complex cos_theta = ratio(k[2], parts->k);
    if (is_zero(k[0]) && is_zero(k[1])) {
      // phi = 0 on the axis; the y component of M is (-0, -1) like -(i cos(0)).
      const Parity<Complex> axis{{-cos_theta, Complex{}, Complex{}}, {Complex{}, Complex{-0.0, -1.0}, Complex{}}};
      return by_basis(axis, p, helicity);
    }
    const Complex sin_theta = ratio(parts->k_t, parts->k);
    return by_basis(parity_vectors(cos_theta, sin_theta, parts->cos_phi, parts->sin_phi), p, helicity);
  } else {
    Result<Direction<Jet3>> d = Direction<Jet3>::from_parts(k, *parts);
    if (!d.ok()) return std::move(d).error();
    return vector_jet(k, p, helicity, *d);
  }
}

template Result<Vector> polarization_jet<Complex>(const Vector&, std::uint8_t, bool);
template Result<VectorJet> polarization_jet<Jet3>(const Vector&, std::uint8_t, bool);

Result<VectorJet> polarization_jet_in_frame(const Vector& k, std::uint8_t p, bool helicity,
                                            const TransverseFrame& frame) {
  if (p > 1) return Error::invalid(label_text);
  for (const Complex& c : k)
    if (!numerics::is_finite(c)) return Error::invalid(nonfinite_wavevector_text);
  Result<Wavenumbers> parts = wavenumbers_with(k, frame.values);
  if (!parts.ok()) return std::move(parts).error();
  if (is_zero(parts->k_t)) return Error::invalid(axis_derivative_text);
  // Every quotient by k is a product with 1/k: dk = (kx, ky, kz) / k and
  // a / k has the partials (a' - (a / k) dk) / k.
  const Complex inverse_k = ratio(Complex{1.0}, parts->k);
  const std::array<Complex, 3> dk{k[0] * inverse_k, k[1] * inverse_k, k[2] * inverse_k};
  const auto over_k = [&](const Jet3& a) {
    Jet3 r;
    r.value = a.value * inverse_k;
    for (std::size_t j = 0; j < 3; ++j) r.tangents[j] = (a.tangents[j] - r.value * dk[j]) * inverse_k;
    return r;
  };
  const Jet3 cos_theta = over_k(Jet3::variable(k[2], 2));
  const Jet3 sin_theta = over_k(frame.k_t);
  return by_basis(parity_vectors(cos_theta, sin_theta, frame.cos_phi, frame.sin_phi), p, helicity);
}

Result<Vector> polarization(const Vector& k, std::uint8_t p, bool helicity) {
  return polarization_jet<Complex>(k, p, helicity);
}

Result<Vector> field_value(const Vector& e, const Vector& k, const Vector& r) {
  for (const Complex& c : r)
    if (!numerics::is_finite(c)) return Error::invalid(position_text);
  const Complex phase = numerics::exp(imaginary_unit * (k[0] * r[0] + k[1] * r[1] + k[2] * r[2]));
  const Vector field{e[0] * phase, e[1] * phase, e[2] * phase};
  for (const Complex& c : field)
    if (!numerics::is_finite(c)) return Error::non_finite(nonfinite_field_text);
  return field;
}

bool field_value_succeeds_within(const Vector& e, const Vector& k, const std::array<double, 3>& reach) noexcept {
  // islessequal is the quiet comparison: false for NaN, without the invalid flag.
  const auto within = [](double x, double bound) { return std::islessequal(std::fabs(x), bound); };
  double largest_e = 1.0;
  for (const Complex& c : e) {
    if (!within(c.re, DBL_MAX) || !within(c.im, DBL_MAX)) return false;
    largest_e = std::max({largest_e, std::fabs(c.re), std::fabs(c.im)});
  }
  // Every factor is now at most 2^500 and raised to at least 2^-500: the
  // products neither overflow nor underflow.
  double exponent = 0.0;
  for (std::size_t j = 0; j < 3; ++j) {
    if (!within(k[j].re, proof_largest_factor) || !within(k[j].im, proof_largest_factor) ||
        !within(reach[j], proof_largest_factor)) {
      return false;
    }
    const double loss = std::max(std::fabs(k[j].im), proof_smallest_factor);
    exponent += loss * std::max(std::fabs(reach[j]), proof_smallest_factor);
  }
  return exponent <= proof_largest_exponent - std::log(largest_e);
}

}  // namespace quorix_core::pw::polarization
