// Diffraction channels of periodic arrays: one plane wave of the array's
// surroundings, fixed by its transverse wavevector, polarization and direction
// (s = 0 upward, s = 1 downward along the normal axis), and its coupling to one
// multipole: the expansion coefficient (the regular multipole's amplitude in
// the channel's unit plane wave) and the radiation coefficient (the plane
// wave's amplitude in the field of the periodic array of outgoing multipoles,
// one per unit cell).
//
// Sphere arrays lie in the xy plane (normal z), cylinder arrays along x with
// axes along z (normal y). Both channel kinds run on complex values or on
// jets; the jets carry derivatives along
//   spheres   (7): x, y, z of the multipole position, k_in, qx, qy, area,
//   cylinders (6): x, y, z, k_in, kx, period (kz is a label, never varied).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "cw/mode.hpp"
#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"
#include "special/factorial.hpp"
#include "special/legendre.hpp"
#include "sw/mode.hpp"

namespace quorix_core::channels {

using numerics::Complex;
using numerics::jet::Jet;

inline constexpr const char* sphere_threshold_text = "plane-wave channel is at a diffraction threshold";
inline constexpr const char* normal_incidence_text =
    "normal-incidence azimuth is undefined; hold the transverse wavevector fixed (fixed_q) to differentiate at "
    "normal incidence";
inline constexpr const char* cutoff_text = "cylindrical plane channel is at a cutoff or diffraction threshold";
inline constexpr const char* plane_threshold_text = "plane channel is at a diffraction threshold";

// Jets of the two channel kinds.
using SphereJet = Jet<7>;
using CylinderJet = Jet<6>;

// Relative tolerance of the axial-wavenumber match of cylindrical entries.
inline constexpr double axial_tolerance = 0x1p-48;

namespace detail {

// Operations shared by complex values and jets.
inline Complex value(const Complex& v) { return v; }
template <std::size_t N>
Complex value(const Jet<N>& v) {
  return v.value;
}

template <class T>
T constant(Complex v) {
  if constexpr (std::is_same_v<T, Complex>) {
    return v;
  } else {
    return T::constant(v);
  }
}

// The input of slot k (a constant for complex values).
template <class T>
T seed(Complex v, std::size_t k) {
  if constexpr (std::is_same_v<T, Complex>) {
    (void)k;
    return v;
  } else {
    return T::variable(v, k);
  }
}

inline Complex root(const Complex& v) { return numerics::complex_sqrt(v); }
template <std::size_t N>
Jet<N> root(const Jet<N>& v) {
  return numerics::jet::sqrt(v);
}

inline Complex exponential(const Complex& v) { return numerics::exp(v); }
template <std::size_t N>
Jet<N> exponential(const Jet<N>& v) {
  return numerics::jet::exp(v);
}

inline Complex power(const Complex& v, std::int32_t n) { return numerics::powi(v, n); }
template <std::size_t N>
Jet<N> power(const Jet<N>& v, std::int32_t n) {
  return numerics::jet::powi(v, n);
}

// Scaled quotient (the divisor is scaled by its larger part first).
inline Complex quotient(const Complex& a, const Complex& b) { return numerics::ratio(a, b); }
template <std::size_t N>
Jet<N> quotient(const Jet<N>& a, const Jet<N>& b) {
  return a / b;
}
template <std::size_t N>
Jet<N> quotient(const Jet<N>& a, const Complex& b) {
  return a / b;
}

// Physical branch: Im w > 0, or Im w = 0 and Re w >= 0.
inline bool physical(Complex w) { return w.im > 0.0 || (w.im == 0.0 && w.re >= 0.0); }

template <class T>
T times_i(const T& v) {
  return v * Complex{0.0, 1.0};
}

// Where an entry takes its Legendre factor pairs and its integer powers of
// the azimuth phase (kind 0): here straight from the recurrence and from powi.
struct DirectFactors : special::legendre::RecurrencePairs {
  template <class T>
  T power(const T& v, std::int32_t n, int) const {
    return detail::power(v, n);
  }
  // The plane-wave phase at position r, and the radiation divisor's
  // channel factor (area k kz), from their makers.
  template <class F>
  auto phase(const double*, F&& make) const {
    return make();
  }
  template <class F>
  auto divisor(F&& make) const {
    return make();
  }
};

}  // namespace detail

// The two coupling coefficients of one multipole and one channel.
template <class T>
struct Coupling {
  T expansion{};
  T radiation{};
};

// A channel of a sphere array in the xy plane.
template <class T>
struct SphericalChannel {
  T qx{};
  T qy{};
  T kz_signed{};
  T k{};
  T kz{};
  T sin_theta{};
  T cos_theta{};
  T azimuth{};
  T measure{};

  // Direction s, k_in = ks[p], transverse vector (qx, qy) and unit-cell area,
  // all finite. `fixed` holds the transverse vector fixed (jets only).
  static Result<SphericalChannel> create(std::uint8_t s, bool fixed, Complex k_in, double qx, double qy,
                                         double area) {
    constexpr bool jet = !std::is_same_v<T, Complex>;
    SphericalChannel c;
    const T kin = detail::seed<T>(k_in, 3);
    c.qx = fixed ? detail::constant<T>(Complex{qx, 0.0}) : detail::seed<T>(Complex{qx, 0.0}, 4);
    c.qy = fixed ? detail::constant<T>(Complex{qy, 0.0}) : detail::seed<T>(Complex{qy, 0.0}, 5);
    c.measure = detail::seed<T>(Complex{area, 0.0}, 6);
    c.k = detail::root(kin * kin);
    c.kz = detail::root((kin * kin - c.qx * c.qx) - c.qy * c.qy);
    if (numerics::is_zero(detail::value(c.kz))) return Error::invalid(sphere_threshold_text);
    if (!detail::physical(detail::value(c.kz))) c.kz = -c.kz;
    const double qm = std::fmax(std::fabs(qx), std::fabs(qy));
    if (qm == 0.0) {
      if (jet && !fixed) return Error::invalid(normal_incidence_text);
      c.sin_theta = detail::constant<T>(Complex{0.0, 0.0});
      c.azimuth = detail::constant<T>(Complex{1.0, 0.0});
    } else {
      const Complex scale{qm, 0.0};
      const T ux = detail::quotient(c.qx, scale);
      const T uy = detail::quotient(c.qy, scale);
      const T q = detail::root(ux * ux + uy * uy) * qm;
      c.sin_theta = detail::quotient(q, c.k);
      if (detail::value(c.sin_theta).re < 0.0) c.sin_theta = -c.sin_theta;
      c.azimuth = detail::quotient(c.qx + detail::times_i(c.qy), q);
    }
    c.kz_signed = s == 0 ? c.kz : -c.kz;
    c.cos_theta = detail::quotient(c.kz_signed, c.k);
    return c;
  }

  // The coefficients of mode (l, m, sigma) at position r = (x, y, z) for
  // channel polarization p.
  Coupling<T> entry(const sw::Mode& mode, std::uint8_t p, const double* r, bool helicity) const {
    return entry(mode, p, r, helicity, detail::DirectFactors{});
  }

  // The same with the Legendre factor pairs from `factors(l, m, cos_theta)`,
  // which must give what the recurrence gives (a cache of it).
  template <class Factors>
  Coupling<T> entry(const sw::Mode& mode, std::uint8_t p, const double* r, bool helicity,
                    const Factors& factors) const {
    if (helicity && mode.polarization != p) return {};
    const std::uint32_t l = mode.l;
    const std::int32_t m = mode.m;
    const T a =
        special::legendre::polarized_angular(l, m, cos_theta, sin_theta, p, mode.polarization, helicity, factors);
    const double n = std::sqrt(double(2 * l + 1) * 3.141592653589793 / double(l * (l + 1))) *
                     special::factorial_ratio_sqrt(std::int32_t(l), m);
    const T e = factors.phase(r, [&] {
      const T x = detail::seed<T>(Complex{r[0], 0.0}, 0);
      const T y = detail::seed<T>(Complex{r[1], 0.0}, 1);
      const T z = detail::seed<T>(Complex{r[2], 0.0}, 2);
      return detail::exponential(detail::times_i((qx * x + qy * y) + kz_signed * z));
    });
    const Complex il = numerics::powu(Complex{0.0, 1.0}, l);
    const Complex minus_il = numerics::powu(Complex{0.0, -1.0}, l);
    Coupling<T> out;
    out.expansion = (((factors.power(azimuth, -m, 0) * (il * (2.0 * n))) * a) * e);
    const T numerator = (factors.power(azimuth, m, 0) * (minus_il * n)) * a;
    const T denominator = factors.divisor([&] { return (measure * k) * kz; }) * e;
    out.radiation = detail::quotient(numerator, denominator);
    return out;
  }
};

// A channel of a cylinder array along x with axes along z.
template <class T>
struct CylindricalChannel {
  T kx{};
  T ky_signed{};
  T kz{};
  T krho{};
  T ky{};
  T measure{};

  // Direction s, k_in = ks[p], q = (kz, kx) and period, all finite. `fixed`
  // holds kx fixed (jets only); kz is never varied.
  static Result<CylindricalChannel> create(std::uint8_t s, bool fixed, Complex k_in, double q0, double q1,
                                           double period) {
    CylindricalChannel c;
    const T kin = detail::seed<T>(k_in, 3);
    c.kz = detail::constant<T>(Complex{q0, 0.0});
    c.kx = fixed ? detail::constant<T>(Complex{q1, 0.0}) : detail::seed<T>(Complex{q1, 0.0}, 4);
    c.measure = detail::seed<T>(Complex{period, 0.0}, 5);
    const T radial = kin * kin - c.kz * c.kz;
    c.krho = detail::root(radial);
    c.ky = detail::root(radial - c.kx * c.kx);
    if (numerics::is_zero(detail::value(c.krho))) return Error::invalid(cutoff_text);
    if (numerics::is_zero(detail::value(c.ky))) return Error::invalid(plane_threshold_text);
    if (detail::value(c.krho).im < 0.0) c.krho = -c.krho;
    if (!detail::physical(detail::value(c.ky))) c.ky = -c.ky;
    c.ky_signed = s == 0 ? c.ky : -c.ky;
    return c;
  }

  // A channel of the complete wavevector (kx, ky, kz): ky is the signed
  // normal component. Value form.
  static Result<CylindricalChannel> from_vector(Complex kx, Complex ky, Complex kz, Complex krho, double period) {
    if (numerics::is_zero(ky)) return Error::invalid(plane_threshold_text);
    CylindricalChannel c;
    c.kx = detail::constant<T>(kx);
    c.ky_signed = detail::constant<T>(ky);
    c.kz = detail::constant<T>(kz);
    c.krho = detail::constant<T>(krho);
    c.ky = detail::constant<T>(detail::physical(ky) ? ky : -ky);
    c.measure = detail::constant<T>(Complex{period, 0.0});
    return c;
  }

  // Whether a mode of axial wavenumber kz_m and polarization sigma couples to
  // this channel of polarization p.
  bool couples(double kz_m, std::uint8_t sigma, std::uint8_t p) const {
    const Complex axial = detail::value(kz);
    if (sigma != p || axial.im != 0.0) return false;
    return std::fabs(kz_m - axial.re) <= axial_tolerance * std::fmax(std::fabs(kz_m), std::fabs(axial.re));
  }

  // The coefficients of mode (kz_m, m, sigma) at position r for channel
  // polarization p; zero unless the mode couples.
  Coupling<T> entry(const cw::Mode& mode, std::uint8_t p, const double* r) const {
    if (!couples(mode.kz, mode.polarization, p)) return {};
    const T x = detail::seed<T>(Complex{r[0], 0.0}, 0);
    const T y = detail::seed<T>(Complex{r[1], 0.0}, 1);
    const T z = detail::seed<T>(Complex{r[2], 0.0}, 2);
    const T e = detail::exponential(detail::times_i((kx * x + ky_signed * y) + kz * z));
    T u;
    T v;
    if (!numerics::is_zero(detail::value(krho))) {
      u = detail::quotient(ky_signed + detail::times_i(kx), krho);
      v = detail::quotient(ky_signed - detail::times_i(kx), krho);
    } else {
      u = detail::constant<T>(Complex{0.0, 1.0});
      v = detail::constant<T>(Complex{0.0, -1.0});
    }
    Coupling<T> out;
    out.expansion = detail::power(u, mode.m) * e;
    out.radiation = detail::quotient(detail::power(v, mode.m) * 2.0, (measure * ky) * e);
    return out;
  }
};

extern template struct SphericalChannel<Complex>;
extern template struct SphericalChannel<SphereJet>;
extern template struct CylindricalChannel<Complex>;
extern template struct CylindricalChannel<CylinderJet>;

}  // namespace quorix_core::channels
