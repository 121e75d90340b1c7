// Complex Bessel and Hankel functions of real order and complex argument
// (unscaled), for runs of consecutive orders.
//
// Right half-plane: Hankel asymptotic expansion for large |z|, otherwise the
// modified function K of the rotated argument (Temme's series for |w| <= 2,
// Steed's continued fraction beyond) for the Hankel function that decays in
// the half-plane of z, forward recurrence for it, and J from the continued
// fraction for J_{nu+1}/J_nu, backward recurrence and a normalisation by the
// power series or by the Wronskian. Left half-plane: analytic continuation
// z = zeta e^{+-i pi}, with Im z = -0 read as the upper side (arg z = pi).
//
// Total precision loss is reported for |z| or an order from 2^30 on, and for
// evaluations that would need more than 2^23 recurrence or continued-fraction
// steps (huge |z| together with orders near or above |z|/2). Members that
// underflow are zeros; a member beyond the double range is an overflow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "numerics/complex.hpp"
#include "special/bessel.hpp"

namespace quorix_core::special::cbessel {

enum class Condition : std::uint8_t {
  ok = 0,
  invalid_input,   // non-finite input, negative order, zero count, Y or H at z = 0
  overflow,        // a member's magnitude exceeds the double range
  precision_loss,  // |z| or the order is too large for any significant digit
  no_convergence,  // an iteration did not meet its termination test
};

using bessel::Kind;

// out[k] = f_{nu+k}(z) for k = 0 .. count - 1; nu >= 0.
Condition run(Kind f, double nu, Complex z, std::size_t count, Complex* out);

// One Hankel value (f is h1 or h2) of any real order: H1_{-v} = e^{i pi v} H1_v,
// H2_{-v} = e^{-i pi v} H2_v.
Condition hankel_any(Kind f, double nu, Complex z, Complex* out);

// H1_n(z) for n = 0 .. count, out holding count + 1 values, for the integer
// orders whose pair (H1_n, H1_{n+1}) is shared by one forward recurrence:
// returns the lowest such order n0, and from it on (out[n], out[n + 1]) equals
// the run of hankel_run_any(h1, n, z, 2) bit for bit when that run succeeds (a
// non-finite member stands for its overflow). Lower orders (their runs take
// another path) and every order when it returns count are left unwritten.
std::size_t hankel1_orders(Complex z, std::size_t count, Complex* out);

// A Hankel run (f is h1 or h2) from any real start order.
Condition hankel_run_any(Kind f, double nu, Complex z, std::size_t count, Complex* out);

// cos(pi t) and sin(pi t), exact at multiples of 1/2; the argument handed to
// cos or sin lies in [0, pi/2].
struct CosSinPi {
  double cos;
  double sin;
};
CosSinPi cos_sin_pi(double t);

}  // namespace quorix_core::special::cbessel
