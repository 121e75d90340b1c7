// Tangential fields of the four modes of one transverse plane-wave channel on a
// planar boundary, for values, (value, tangent) pairs and jets.
//
// With the normal axis n, the transverse axes a = (n + 1) mod 3, b = (n + 2) mod 3
// and the transverse components q0 (along a), q1 (along b), polarization p has
// the normal wavenumber kappa_p = sqrt(k_p^2 - q0^2 - q1^2), Im kappa_p >= 0.
// Column p (upward, v[n] = +kappa_p) and column 2 + p (downward, v[n] = -kappa_p)
// of the 4 x 4 port matrix are (e_a, e_b, m e_a, m e_b) with the helicity
// polarization vector e of v in the global frame and m = i s / Z, s = +1 for
// p = 0 and -1 for p = 1. Rows: E_a, E_b, H_a, H_b.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"
#include "pw/polarization.hpp"

namespace quorix_core::smatrix::interface {

using numerics::Complex;
template <std::size_t N>
using Jet = numerics::jet::Jet<N>;

// A number with one tangent: the (value, tangent) pairs of the tangent form.
using Tangent = Jet<1>;
// The eight derivative slots of the interface pullback.
using Jet8 = Jet<8>;

inline constexpr const char* threshold_text = "interface derivative is undefined at an exact diffraction threshold";

// The 16 entries of a port matrix, column-major.
template <class T>
using PortMatrix = std::array<T, 16>;

namespace detail {

template <class T>
struct IsJet : std::false_type {};
template <std::size_t N>
struct IsJet<Jet<N>> : std::true_type {};

inline Complex value_of(Complex x) { return x; }
template <std::size_t N>
Complex value_of(const Jet<N>& x) {
  return x.value;
}

inline Complex square_root(Complex x) { return numerics::complex_sqrt(x); }
template <std::size_t N>
Jet<N> square_root(const Jet<N>& x) {
  return numerics::jet::sqrt(x);
}

inline Result<std::array<Complex, 3>> helicity_vector(const std::array<Complex, 3>& v, std::uint8_t p) {
  return pw::polarization::polarization(v, p, true);
}
template <std::size_t N>
Result<std::array<Jet<N>, 3>> helicity_vector(const std::array<Jet<N>, 3>& v, std::uint8_t p) {
  return pw::polarization::polarization_from_inputs<N>(v, p);
}

}  // namespace detail

// The port matrix of a medium with wavenumbers k (index p), transverse
// components q, normal axis (<= 2, checked by the callers) and impedance z.
// The derivative forms refuse kappa_p = 0 exactly, where kappa has no derivative.
template <class T>
Result<PortMatrix<T>> port_boundary(const std::array<T, 2>& k, const std::array<T, 2>& q, std::uint64_t axis,
                                    const T& z) {
  constexpr bool derivative = detail::IsJet<T>::value;
  const std::size_t n = static_cast<std::size_t>(axis);
  const std::size_t a = (n + 1) % 3;
  const std::size_t b = (n + 2) % 3;
  PortMatrix<T> port{};
  for (std::uint8_t p = 0; p < 2; ++p) {
    T kappa = detail::square_root(k[p] * k[p] - q[0] * q[0] - q[1] * q[1]);
    if constexpr (derivative) {
      if (numerics::is_zero(kappa.value)) return Error::invalid(threshold_text);
    }
    if (detail::value_of(kappa).im < 0.0) kappa = -kappa;

    // m = i s / Z by the scaled division.
    const Complex is{0.0, p == 0 ? 1.0 : -1.0};
    T m;
    if constexpr (derivative) {
      m = T::constant(is) / z;
    } else {
      m = numerics::ratio(is, z);
    }

    for (std::size_t direction = 0; direction < 2; ++direction) {
      std::array<T, 3> v{};
      v[n] = direction == 0 ? kappa : -kappa;
      v[a] = q[0];
      v[b] = q[1];
      Result<std::array<T, 3>> e = detail::helicity_vector(v, p);
      if (!e) return std::move(e).error();
      T* column = port.data() + 4 * (2 * direction + p);
      column[0] = (*e)[a];
      column[1] = (*e)[b];
      column[2] = m * (*e)[a];
      column[3] = m * (*e)[b];
    }
  }
  return port;
}

}  // namespace quorix_core::smatrix::interface
