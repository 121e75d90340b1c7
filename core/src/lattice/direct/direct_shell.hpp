// One shell of the direct lattice sum of outgoing waves: the points of
// max-norm i in the caller's basis, each contributing
//   spherical:   h_l(k |r + R|) Y_lm(-r - R) e^(i kpar . R),
//   cylindrical: H_m(k |r + R|) e^(i m phi) e^(i kpar . R),  phi the azimuth of -r - R,
// the point at r + R = 0 left out. A chain with its shift on the axis at
// exactly half a period pairs the two points at distance (i + 1/2)|a| (plain
// values only: the pairing jumps as the shift moves).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "error.hpp"
#include "lattice/geometry/visit_cube.hpp"
#include "lattice/inputs.hpp"
#include "lattice/real.hpp"
#include "lattice/shells/shells.hpp"
#include "lattice/wave.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"
#include "special/bessel_radial.hpp"
#include "special/factorial.hpp"
#include "special/harmonics.hpp"

namespace quorix_core::lattice::direct {

using inputs::Inputs;
using numerics::jet::Jet;

inline Error half_cell_derivative() {
  return Error::invalid("direct half-cell shell grouping changes discontinuously; use the Ewald sum for adjoints");
}
inline Error non_finite_term() { return Error::non_finite("non-finite direct lattice term"); }

namespace detail {

inline constexpr double four_pi = 12.566370614359172;

// v_x + i v_y as (Re v_x - Im v_y) + i (Im v_x + Re v_y).
inline Complex in_plane(Complex x, Complex y) { return {x.re - y.im, x.im + y.re}; }

template <std::size_t N>
bool finite_term(const Jet<N>& t) {
  return numerics::jet::finite(t);
}

// The term of lattice point n, added to `sum`.
template <std::size_t N>
Status add_point(const real::Wave& wave, const Inputs<N>& in, const geometry::Point& n, Jet<N>& sum) {
  const inputs::Vector<N> r =
      in.point({static_cast<double>(n[0]), static_cast<double>(n[1]), static_cast<double>(n[2])}, in.lattice);
  const inputs::Vector<N> v = in.image(r);
  if (real::zero_image(v)) return {};
  const Jet<N> p = in.phase(r);
  Jet<N> ip;
  ip.value = {-p.value.im, p.value.re};
  for (std::size_t s = 0; s < N; ++s) ip.tangents[s] = {-p.tangents[s].im, p.tangents[s].re};
  const Jet<N> e = numerics::jet::exp(ip);

  // rho = sqrt(v . v), d rho = d(v . v) 0.5 conj(rho) / |rho|^2.
  Jet<N> rho;
  rho.value = numerics::complex_sqrt((v[0].value * v[0].value + v[1].value * v[1].value) + v[2].value * v[2].value);
  if constexpr (N > 0) {
    const double q = rho.value.re * rho.value.re + rho.value.im * rho.value.im;
    const Complex half_inverse{0.5 * rho.value.re / q, -(0.5 * rho.value.im) / q};
    for (std::size_t s = 0; s < N; ++s) {
      const Complex ds = ((v[0].value * v[0].tangents[s] + v[1].value * v[1].tangents[s]) + v[2].value * v[2].tangents[s]) * 2.0;
      rho.tangents[s] = ds * half_inverse;
    }
  }
  const Jet<N> kr = in.k * rho;
  const bool spherical = wave.kind == WaveKind::spherical;
  const auto l = static_cast<std::int32_t>(wave.l);

  Jet<N> f;
  if constexpr (N == 0) {
    const Result<Complex> h = spherical ? special::bessel::spherical_radial_value(wave.l, true, kr.value)
                                        : special::bessel::cylindrical_radial_value(wave.m, true, kr.value);
    if (!h.ok()) return h.error();
    f.value = *h;
  } else {
    if (spherical && l < 0) return Error::invalid("invalid degree");
    const Result<special::bessel::RadialTriple> h =
        spherical ? special::bessel::spherical_radial(wave.l, true, kr.value)
                  : special::bessel::cylindrical_radial(wave.m, true, kr.value);
    if (!h.ok()) return h.error();
    f.value = h->value;
    for (std::size_t s = 0; s < N; ++s) f.tangents[s] = h->first * kr.tangents[s];
  }

  Jet<N> g;
  if (!spherical) {
    if (wave.m == 0) {
      g.value = {1.0, 0.0};
    } else {
      Jet<N> w;
      w.value = in_plane(v[0].value, v[1].value);
      for (std::size_t s = 0; s < N; ++s) w.tangents[s] = in_plane(v[0].tangents[s], v[1].tangents[s]);
      g = numerics::jet::powi(w / rho, wave.m);
    }
  } else {
    const double norm = std::sqrt(static_cast<double>(2 * l + 1) / four_pi) * special::factorial_ratio_sqrt(l, wave.m);
    const inputs::Vector<N> u{v[0] / rho, v[1] / rho, v[2] / rho};
    if constexpr (N == 0) {
      const std::array<double, 3> unit{u[0].value.re, u[1].value.re, u[2].value.re};
      g.value = special::harmonics::solid(l, wave.m, unit, special::harmonics::SolidOrder::first).value * norm;
    } else {
      g = wave::solid_jet<N>(wave.l, wave.m, u) * norm;
    }
  }
  const Jet<N> t = f * g;
  if (!finite_term(t)) return non_finite_term();
  sum = sum + e * t;
  return {};
}

}  // namespace detail

// Shell i of the direct sum over the basis of `in`; `pitch` is lattice entry
// (0, 0), read by the half-cell test of a chain.
template <std::size_t N>
Result<Jet<N>> direct_shell(const real::Wave& wave, const Inputs<N>& in, std::int64_t shell, double pitch) {
  Jet<N> sum;
  const auto zero = [](const Jet<N>& x) { return x.value.re == 0.0 && x.value.im == 0.0; };
  if (in.dim == 1 && zero(in.shift[in.axes[1]]) && zero(in.shift[in.axes[2]])) {
    const double q = in.shift[in.axes[0]].value.re / pitch;
    if (std::fabs(q) == 0.5) {
      if constexpr (N > 0) {
        return half_cell_derivative();
      } else {
        const std::int64_t s = q > 0.0 ? 1 : -1;
        for (const std::int64_t n0 : {shell * s, -(shell + 1) * s}) {
          if (Status st = detail::add_point<N>(wave, in, {n0, 0, 0}, sum); !st) return st.error();
        }
        return sum;
      }
    }
  }
  if (in.dim < 1 || in.dim > 3 || shell < 0) return shells::cube_dimension();
  geometry::Point point{};
  const Status visited = geometry::visit_cube::append(point, in.dim, 0, shell, true, false,
                                                      [&](const geometry::Point& n) -> Status {
                                                        return detail::add_point<N>(wave, in, n, sum);
                                                      });
  if (!visited) return visited.error();
  return sum;
}

}  // namespace quorix_core::lattice::direct
