#!/usr/bin/env python3
"""Reference amplitudes of regular vector spherical waves in plane waves.

Writes plane_expansion_table.inc beside this script: rows
  {kx, ky, kz (re, im each), l, m, q, p, helicity, Re a, Im a}
for l <= 20 and every m, q, p and basis, at real and complex wavevectors, with
  a = 2 i^l sqrt((2l+1) pi / (l (l+1))) sqrt((l-m)!/(l+m)!) e^{-i m phi} F,
  F = tau + (2p-1) pi (helicity, 0 unless q = p), tau (q = p) or pi (parity),
  pi = m P_l^m(cos t) / sin t, tau = dP_l^m / dt (Condon-Shortley phase).
P_l^m comes from the m-th derivative of the Legendre polynomial in mpmath
(50 digits), checked against scipy.special.lpmv at real arguments.

The script also confirms that the amplitudes expand the plane wave:
  sum_{l <= 30, m, q} a_lmq W_lmq(k r) = e_p exp(i k.r)
with the regular vector spherical waves (normalisation
C_lm = sqrt((2l+1)/(4 pi l (l+1)) (l-m)!/(l+m)!))
  M_lm = C_lm j_l(kr) (-pi theta_hat - i tau phi_hat) e^{i m phi} (= j_l X_lm),
  N_lm = C_lm (i l(l+1) j_l/(kr) P_l^m r_hat + D (i tau theta_hat - pi phi_hat)) e^{i m phi},
  D = j_l/(kr) + j_l' (N = curl M / k),
W = M (q = 0), N (q = 1) in the parity basis, (N + (2q-1) M)/sqrt 2 in the helicity basis,
and the plane-wave polarizations of the core (M = -i phi_hat, N = -theta_hat).
Run: python3 gen_plane_expansion.py
"""
import functools
import os

import mpmath as mp
import numpy as np
from scipy.special import lpmv

mp.mp.dps = 50

WAVEVECTORS = [
    ((0.3, 0.0), (-0.7, 0.0), (0.5, 0.0)),
    ((0.6, 0.05), (0.2, -0.1), (-0.4, 0.02)),
    ((0.0, 0.0), (0.9, 0.3), (0.5, -0.2)),
]
LMAX = 20


def legendre_poly_derivative(l, n, x):
    """d^n P_l / dx^n at x (mpmath), from the explicit coefficients of P_l."""
    total = mp.mpf(0)
    for k in range(0, l // 2 + 1):
        power = l - 2 * k
        if power < n:
            continue
        c = mp.mpf(-1) ** k * mp.factorial(2 * l - 2 * k) / (2 ** l * mp.factorial(k) * mp.factorial(l - k) *
                                                           mp.factorial(l - 2 * k))
        total += c * mp.ff(power, n) * x ** (power - n)
    return total


@functools.lru_cache(maxsize=None)
def angular(l, m, x, s):
    """(P_l^m, pi_l^m, tau_l^m) at cos t = x, sin t = s, Condon-Shortley phase."""
    e = abs(m)
    d0 = legendre_poly_derivative(l, e, x)
    d1 = legendre_poly_derivative(l, e + 1, x)
    sign = mp.mpf(-1) ** e
    p = sign * s ** e * d0
    pi = sign * e * s ** (e - 1) * d0 if e > 0 else mp.mpf(0)
    # dP/dt = sign (e s^(e-1) x d0 - s^(e+1) d1)
    tau = sign * ((e * s ** (e - 1) * x * d0 if e > 0 else 0) - s ** (e + 1) * d1)
    if m < 0:
        f = mp.mpf(-1) ** e * mp.factorial(l - e) / mp.factorial(l + e)
        p, pi, tau = f * p, -f * pi, f * tau
    return p, pi, tau


def direction(k):
    kx, ky, kz = (mp.mpc(*c) for c in k)
    kk = mp.sqrt(kx * kx + ky * ky + kz * kz)
    kt = mp.sqrt(kx * kx + ky * ky)
    if kt == 0:
        return kk, kt, mp.mpc(1), mp.mpc(0), (1 if mp.re(kz / kk) >= 0 else -1), mp.mpc(0)
    return kk, kt, kx / kt, ky / kt, kz / kk, kt / kk


def amplitude(k, l, m, q, p, helicity):
    if helicity and q != p:
        return mp.mpc(0)
    kk, kt, cphi, sphi, ct, st = direction(k)
    _, pi, tau = angular(l, m, ct, st)
    if helicity:
        f = tau + (2 * p - 1) * pi
    else:
        f = tau if p == q else pi
    norm = 2 * mp.sqrt((2 * l + 1) * mp.pi / (l * (l + 1))) * mp.sqrt(mp.factorial(l - m) / mp.factorial(l + m))
    return norm * mp.mpc(0, 1) ** l * (cphi - 1j * sphi) ** m * f


def check_lpmv():
    """P_l^m against scipy's lpmv, errors relative to the largest |P_l^m| on the grid."""
    xs = (-0.83, -0.2, 0.35, 0.91)
    for l in range(0, LMAX + 1):
        for m in range(-l, l + 1):
            ours = [float(angular(l, m, mp.mpf(x), mp.sqrt(1 - mp.mpf(x) ** 2))[0]) for x in xs]
            refs = [lpmv(m, l, x) for x in xs]
            scale = max(1.0, max(abs(v) for v in refs))
            for a, b in zip(ours, refs):
                assert abs(a - b) <= 1e-12 * scale, (l, m, a, b)


def plane_polarization(k, p, helicity):
    kk, kt, cphi, sphi, ct, st = direction(k)
    n = [-ct * cphi, -ct * sphi, st]
    mm = [1j * sphi, -1j * cphi, mp.mpc(0)]
    if helicity:
        return [(n[a] + (2 * p - 1) * mm[a]) / mp.sqrt(2) for a in range(3)]
    return n if p == 1 else mm


def regular_wave(l, m, q, helicity, kk, r):
    """Cartesian components of the regular vector spherical wave at the point r."""
    x, y, z = (mp.mpf(c) for c in r)
    rho = mp.sqrt(x * x + y * y)
    rr = mp.sqrt(rho * rho + z * z)
    ct, st = z / rr, rho / rr
    cp, sp = x / rho, y / rho
    kr = kk * rr
    jl = mp.sqrt(mp.pi / (2 * kr)) * mp.besselj(l + mp.mpf(0.5), kr)
    jl1 = mp.sqrt(mp.pi / (2 * kr)) * mp.besselj(l - mp.mpf(0.5), kr)
    jl_prime = jl1 - (l + 1) * jl / kr
    pl, pi, tau = angular(l, m, ct, st)
    c = mp.sqrt((2 * l + 1) / (4 * mp.pi * l * (l + 1)) * mp.factorial(l - m) / mp.factorial(l + m))
    ph = (cp + 1j * sp) ** m
    m_sph = [0, -c * jl * pi * ph, -1j * c * jl * tau * ph]
    radial = jl / kr + jl_prime
    n_sph = [1j * c * l * (l + 1) * jl / kr * pl * ph, 1j * c * radial * tau * ph, -c * radial * pi * ph]
    if helicity:
        w = [(n_sph[a] + (2 * q - 1) * m_sph[a]) / mp.sqrt(2) for a in range(3)]
    else:
        w = n_sph if q == 1 else m_sph
    rhat = [st * cp, st * sp, ct]
    that = [ct * cp, ct * sp, -st]
    phat = [-sp, cp, 0]
    return [w[0] * rhat[a] + w[1] * that[a] + w[2] * phat[a] for a in range(3)]


def check_completeness(k, p, helicity, r, lmax=30):
    kk = direction(k)[0]
    total = [mp.mpc(0)] * 3
    for l in range(1, lmax + 1):
        for m in range(-l, l + 1):
            for q in (0, 1):
                a = amplitude(k, l, m, q, p, helicity)
                if a == 0:
                    continue
                w = regular_wave(l, m, q, helicity, kk, r)
                total = [total[i] + a * w[i] for i in range(3)]
    e = plane_polarization(k, p, helicity)
    phase = mp.exp(1j * sum(mp.mpc(*k[i]) * r[i] for i in range(3)))
    want = [e[i] * phase for i in range(3)]
    err = max(abs(total[i] - want[i]) for i in range(3))
    assert err < 1e-13, (k, p, helicity, r, err)
    return err


def main():
    check_lpmv()
    worst = 0.0
    for k in WAVEVECTORS:
        for helicity in (True, False):
            for p in (0, 1):
                worst = max(worst, check_completeness(k, p, helicity, (0.7, -1.1, 0.9)))
    print("completeness: largest error %.2e" % worst)
    rows = []
    for k in WAVEVECTORS:
        for l in range(1, LMAX + 1):
            for m in range(-l, l + 1):
                for q in (0, 1):
                    for p in (0, 1):
                        for helicity in (1, 0):
                            if helicity and q != p:
                                continue  # exactly 0, tested apart
                            a = amplitude(k, l, m, q, p, bool(helicity))
                            parts = ", ".join("%.17g" % float(v) for c in k for v in c)
                            rows.append("{%s, %d, %d, %d, %d, %d, %.17g, %.17g}," %
                                        (parts, l, m, q, p, helicity, float(mp.re(a)), float(mp.im(a))))
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plane_expansion_table.inc")
    with open(out, "w") as f:
        f.write("// Generated by gen_plane_expansion.py; do not edit.\n")
        f.write("// {kx re, kx im, ky re, ky im, kz re, kz im, l, m, q, p, helicity, Re a, Im a}\n")
        f.write("\n".join(rows) + "\n")
    print("wrote %d rows" % len(rows))


if __name__ == "__main__":
    main()
