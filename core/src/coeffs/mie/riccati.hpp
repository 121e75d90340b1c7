// Radial data of one degree at one complex argument a: the spherical Bessel
// function j_l and the first-kind Hankel function h_l with their N-wave
// factors f~(a) = [a f(a)]' / a = f'(a) + f(a) / a, and the derivatives of all
// four. The first member of each pair is the M-wave factor, the second the
// N-wave factor.
#pragma once

#include <array>
#include <cstdint>

#include "error.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::coeffs::mie {

struct Riccati {
  std::array<Complex, 2> regular;     // j, j~
  std::array<Complex, 2> outgoing;    // h, h~
  std::array<Complex, 2> d_regular;   // j', j~'
  std::array<Complex, 2> d_outgoing;  // h', h~'

  // The record at a, or the error of the radial function (regular kind first).
  static Result<Riccati> create(std::uint32_t l, Complex a);

  bool operator==(const Riccati&) const = default;
};

}  // namespace quorix_core::coeffs::mie
