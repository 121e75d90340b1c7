#!/usr/bin/env python3
"""Reference values of the angular functions P_l^m, pi_l^m and tau_l^m, by mpmath.

Writes angular_table.inc next to this script:
  angular_cases     integer degrees 0..128, every kind, orders of either sign
                    (|m| > l included), real and complex x: the value and dF/dx,
                    or a flag where the derivative is not finite (x = +-1), and
                    the local amplitudes that errors are measured against;
                    rows whose value or derivative leaves [1e-290, 1e290] are left out;
  noninteger_cases  Legendre kind at non-integer degrees on -1 < x < 1.

No recurrence enters the integer-degree oracle: the Legendre factor is
F_l^m = (-1)^m d^m P_l/dx^m of the explicit polynomial
    P_l(x) = 2^-l sum_k (-1)^k C(l, k) C(2l - 2k, l) x^(l - 2k),
differentiated exactly in rational arithmetic, and for m < 0
F_l^m = (-1)^|m| (l - |m|)!/(l + |m|)! F_l^|m|. With S = sin(theta), the
principal root of 1 - x^2:
    P = F S^|m|,   pi S = m P,   tau = -S dP/dx,
and their x-derivatives follow from F', F'', S' = -x/S and S'' = -1/S^3.
At x = +-1 (S = 0) the values are the limits pi = m F S^(|m|-1) and
tau = (l x F_l - (l + m) F_{l-1}) S^(|m|-1) with F again from the polynomial.

scipy.special.lpmv (real x in [-1, 1]) independently checks P for the real
points at degrees up to 40, where its own accuracy suffices.

Non-integer degrees: mpmath's legenp(nu, m, x, type=2) (the Ferrers function
with the Condon-Shortley phase), for m > 0 through
(-1)^m Gamma(nu+m+1)/Gamma(nu-m+1) P_nu^-m; the derivative by mpmath.diff.

Run: python3 gen_angular.py
"""
import os
import random
from fractions import Fraction
from math import comb, factorial

import mpmath as mp
import scipy.special

mp.mp.dps = 160

DEGREES = [0, 1, 2, 3, 4, 5, 7, 12, 20, 33, 40, 41, 57, 80, 100, 127, 128]
POINTS = [
    (0.3, 0.0),
    (-0.77, 0.0),
    (0.9993, 0.0),
    (1.5, 0.0),
    (-2.3, 0.0),
    (0.4, 0.3),
    (-1.2, 0.8),
    (2.5, -1.1),
    (0.1, -3.0),
    (-0.05, 0.02),
]
ENDPOINTS = [(1.0, 0.0), (-1.0, 0.0)]
HUGE = mp.mpf("1e290")
TINY = mp.mpf("1e-290")
KINDS = {0: "legendre", 1: "pi", 2: "tau"}


def legendre_polynomial(l):
    """Coefficients (by power) of P_l as Fractions."""
    c = [Fraction(0)] * (l + 1)
    for k in range(l // 2 + 1):
        c[l - 2 * k] = Fraction((-1) ** k * comb(l, k) * comb(2 * l - 2 * k, l), 2**l)
    return c


def differentiate(c):
    return [c[p] * p for p in range(1, len(c))] or [Fraction(0)]


def evaluate(c, x):
    acc = mp.mpc(0)
    for coeff in reversed(c):
        acc = acc * x + mp.mpf(coeff.numerator) / coeff.denominator
    return acc


def factor_derivatives(l, m):
    """Coefficients of F_l^m, dF/dx and d2F/dx2 (zero polynomials for |m| > l)."""
    a = abs(m)
    if a > l:
        return [[Fraction(0)]] * 3
    c = legendre_polynomial(l)
    for _ in range(a):
        c = differentiate(c)
    scale = Fraction((-1) ** a)
    if m < 0:
        scale *= Fraction((-1) ** a * factorial(l - a), factorial(l + a))
    c = [scale * v for v in c]
    d1 = differentiate(c)
    d2 = differentiate(d1)
    return [c, d1, d2]


def oracle(kind, l, m, x):
    """(value, derivative) as mpc; derivative None where it is not finite."""
    a = abs(m)
    if a > l:
        return mp.mpc(0), mp.mpc(0)
    F, F1, F2 = (evaluate(c, x) for c in factor_derivatives(l, m))
    s2 = 1 - x * x
    S = mp.sqrt(s2)
    if S == 0:
        # Endpoint limits; the derivative is finite only for P_l^0.
        if kind == 0:
            value = F if a == 0 else mp.mpc(0)
            return value, (F1 if a == 0 else None)
        if kind == 1:
            return (m * F if a == 1 else mp.mpc(0)), None
        if m == 0:
            return mp.mpc(0), None  # tau_l^0 = P_l^1 = 0 at the ends
        G = evaluate(factor_derivatives(l - 1, m)[0], x) if l - 1 >= a else mp.mpc(0)
        value = (l * x * F - (l + m) * G) if a == 1 else mp.mpc(0)
        return value, None
    S1 = -x / S
    S2 = -1 / S**3
    P = F * S**a
    P1 = F1 * S**a + (a * F * S ** (a - 1) * S1 if a else 0)
    P2 = F2 * S**a
    if a:
        P2 += 2 * a * F1 * S ** (a - 1) * S1 + a * F * S ** (a - 1) * S2
        if a > 1:
            P2 += a * (a - 1) * F * S ** (a - 2) * S1**2
    if kind == 0:
        return P, P1
    if kind == 1:
        # pi = m P / S, pi' = m (P' S - P S') / S^2
        return m * P / S, m * (P1 * S - P * S1) / S**2
    return -S * P1, -(S1 * P1 + S * P2)


def amplitudes(kind, l, m, x, value, derivative):
    """Local amplitudes max(|f|, |S f'|/(l + 1)) of the value and of the derivative.

    Between the zeros of an oscillating f this is about |f|; near a zero it is the
    size of the oscillation, against which the rounding of any evaluation is measured.
    """
    if derivative is None or abs(m) > l:
        return abs(value), 0
    S = abs(mp.sqrt(1 - x * x))
    if S == 0:
        return abs(value), abs(derivative)
    second = mp.diff(lambda t: oracle(kind, l, m, t)[1], x)
    return max(abs(value), S * abs(derivative) / (l + 1)), max(abs(derivative), S * abs(second) / (l + 1))


def orders_for(l, rng):
    orders = {0, 1, -1, 2, -2, l, -l, l - 1, -(l - 1), l + 1, -(l + 1)}
    if l >= 6:
        orders |= {rng.randint(3, l - 2), -rng.randint(3, l - 2)}
    return sorted(orders)


def ferrers(nu, m, x):
    if m > 0:
        return (-1) ** m * mp.gamma(nu + m + 1) / mp.gamma(nu - m + 1) * mp.legenp(nu, -m, x, type=2)
    return mp.legenp(nu, m, x, type=2)


def fmt(v):
    return repr(float(v))


def main():
    rng = random.Random(20)
    rows = []
    for l in DEGREES:
        for m in orders_for(l, rng):
            for kind in KINDS:
                for re, im in POINTS + ENDPOINTS:
                    x = mp.mpc(re, im)
                    value, derivative = oracle(kind, l, m, x)
                    if kind == 0 and im == 0.0 and abs(re) <= 1 and l <= 40 and abs(m) <= l:
                        check = scipy.special.lpmv(m, l, re)
                        assert abs(check - value.real) <= 1e-9 * max(1.0, abs(value)), (l, m, re, check, value)
                    has_derivative = derivative is not None
                    value_scale, derivative_scale = amplitudes(kind, l, m, x, value, derivative)
                    # Rows beyond the double range are left out (overflow has its own test).
                    if abs(value) > HUGE or (has_derivative and abs(derivative) > HUGE):
                        continue
                    # ... and so are rows that reach the subnormal range.
                    if 0 < abs(value) < TINY or (has_derivative and 0 < abs(derivative) < TINY):
                        continue
                    d = derivative if has_derivative else mp.mpc(0)
                    rows.append(
                        f"    {{{kind}, {l}, {m}, {{{fmt(re)}, {fmt(im)}}}, {{{fmt(value.real)}, {fmt(value.imag)}}}, "
                        f"{'true' if has_derivative else 'false'}, {{{fmt(d.real)}, {fmt(d.imag)}}}, "
                        f"{fmt(value_scale)}, {fmt(derivative_scale)}}},"
                    )

    mp.mp.dps = 40
    noninteger = []
    for nu in [0.5, 2.5, 7.3, 15.2, 30.7, 100.2]:
        for m in [0, 1, -1, 2, -3, 5, -7]:
            if abs(m) > nu:
                continue
            for x in [-0.93, -0.41, -0.1, 0.05, 0.2, 0.6, 0.97]:
                value = ferrers(nu, m, x)
                derivative = mp.diff(lambda t: ferrers(nu, m, t), x)
                noninteger.append(f"    {{{fmt(nu)}, {m}, {fmt(x)}, {fmt(value)}, {fmt(derivative)}}},")

    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "angular_table.inc"), "w") as out:
        out.write("// Generated by gen_angular.py (mpmath); do not edit.\n")
        out.write("// {kind, l, m, x, value, derivative finite, dF/dx, value amplitude, derivative amplitude}\n")
        out.write("inline constexpr AngularCase angular_cases[] = {\n")
        out.write("\n".join(rows))
        out.write("\n};\n\n")
        out.write("// {nu, m, x, P_nu^m(x), dP/dx}\n")
        out.write("inline constexpr NonIntegerCase noninteger_cases[] = {\n")
        out.write("\n".join(noninteger))
        out.write("\n};\n")


if __name__ == "__main__":
    main()
