#!/usr/bin/env python3
"""Reference values of vector spherical harmonics and vector waves, from
oracles that share nothing with the degree recurrence of the core: mpmath
closed forms at 60 digits, each checked against SciPy (the largest gap is
printed; SciPy's own spherical_jn errs by up to ~2e-13 of the radial values
at l = 80, which is why the table keeps the mpmath values).

Writes vector_wave_table.inc next to this script:
  harmonic_cases     l, m, theta, phi and (y, pi, tau) of the normalised
                     spherical harmonic Y_lm (Condon-Shortley phase),
                       pi = m Y / (sin theta sqrt(l(l+1))),
                       tau = (dY/dtheta) / sqrt(l(l+1)),
                     from the Ferrers functions of cos theta,
                       P_l^m = (-1)^m sin^m theta d^m P_l / dz^m,
                       d^m P_l / dz^m = (2m-1)!! C_(l-m)^(m+1/2)(z) (Gegenbauer),
                     sin theta on the branch Re >= 0; at real angles checked
                     against scipy.special.sph_harm_y with
                       dY/dtheta = m cot theta Y_lm
                                   + sqrt((l-m)(l+m+1)) e^(-i phi) Y_l,m+1;
  spherical_cases    l, m, singular, x, theta, phi and the parity waves
                       M = z_l(x) X_lm,
                       N = (i sqrt(l(l+1)) (z_l/x) y, i D tau, -D pi),
                       D = z_l' + z_l/x,
                     z_l = j_l or h_l = j_l + i y_l from mpmath Bessel
                     functions of order l + 1/2 (checked against scipy
                     spherical_jn, hankel1, h1vp);
  cylindrical_cases  m, singular, kz, xrho, phi, z, k and
                       M = (i t E, -Z_m' E, 0),
                       N = (i kz Z_m', -kz t, k_rho Z_m) E / k,
                     t = m Z_m/xrho, E = e^(i (kz z + m phi)),
                     k_rho = sqrt(k^2 - kz^2) (principal), Z = J or H1 from
                     mpmath (checked against scipy jv, jvp, hankel1, h1vp);
  plane_cases        k, r and the parity fields e exp(i k.r) with
                     N = -theta_hat(k), M = -i phi_hat(k) (NumPy).
Rows whose values leave [1e-280, 1e280] are left out. Every input is a double
and is taken exactly. Run: python3 gen_vector_wave_table.py
"""
import cmath
import math
import os

import mpmath as mp
import numpy as np
import scipy.special as sc

mp.mp.dps = 60
HERE = os.path.dirname(os.path.abspath(__file__))

DEGREES = [0, 1, 2, 3, 7, 12, 25, 40, 64, 100, 128]
REAL_ANGLES = [(0.3, 0.0), (1.1, 0.7), (1.5707963267948966, -2.2), (2.5, 1.9), (3.0, -0.4)]
COMPLEX_ANGLES = [(0.7 + 0.3j, 0.5 + 0.2j), (2.2 - 0.5j, -1.3 - 0.1j), (1.0 + 2.0j, 0.25), (0.4j, 1.0 - 0.05j)]


def orders(l):
    out = {0, 1, -1, 2, -3, l // 2, -(l // 2), l, -l, l - 1, l + 1, -(l + 2)}
    return sorted(out, key=lambda m: (abs(m), m))


def mpc(v):
    v = complex(v)
    return mp.mpc(v.real, v.imag)


def fmt(v):
    v = complex(v)
    return "{%r, %r}" % (v.real, v.imag)


# ---- harmonics ------------------------------------------------------------------------

def parts_scipy(l, m, theta, phi):
    """(y, pi, tau) at real angles from sph_harm_y."""
    if abs(m) > l:
        return 0j, 0j, 0j
    y = complex(sc.sph_harm_y(l, m, theta, phi))
    if l == 0:
        return y, 0j, 0j
    root = math.sqrt(l * (l + 1))
    above = complex(sc.sph_harm_y(l, m + 1, theta, phi)) if m + 1 <= l else 0j
    dy = m / math.tan(theta) * y + math.sqrt((l - m) * (l + m + 1)) * cmath.exp(-1j * phi) * above
    return y, m * y / (math.sin(theta) * root), dy / root


def sine(theta):
    """sin theta on the branch with a non-negative real part."""
    s = mp.sin(theta)
    return -s if mp.re(s) < 0 else s


def gegenbauer_derivative(l, mu, z):
    """d^mu P_l / dz^mu = (2 mu - 1)!! C_(l-mu)^(mu+1/2)(z); 0 above degree l."""
    if mu > l:
        return mp.mpf(0)
    return mp.fac2(2 * mu - 1) * mp.gegenbauer(l - mu, mu + mp.mpf(1) / 2, z)


def parts_mpmath(l, m, theta, phi):
    """(y, pi, tau) at complex angles from the Ferrers functions of cos theta."""
    if abs(m) > l:
        return mp.mpc(0), mp.mpc(0), mp.mpc(0)
    theta, phi = mpc(theta), mpc(phi)
    mu = abs(m)
    z, s = mp.cos(theta), sine(theta)
    norm = mp.sqrt((2 * l + 1) / (4 * mp.pi) * mp.factorial(l - mu) / mp.factorial(l + mu))
    sign = (-1) ** mu if m < 0 else 1  # Y_l,-m = (-1)^m (harmonic of |m| with e^(-i|m| phi))
    front = sign * norm * (-1) ** mu * mp.exp(1j * m * phi)
    g0 = gegenbauer_derivative(l, mu, z)
    y = front * s ** mu * g0
    if l == 0:
        return y, mp.mpc(0), mp.mpc(0)
    root = mp.sqrt(l * (l + 1))
    g1 = gegenbauer_derivative(l, mu + 1, z)
    low = s ** (mu - 1) if mu >= 1 else mp.mpc(0)
    # dP/dtheta = -sin theta dP/dz = (-1)^mu (mu z s^(mu-1) G_mu - s^(mu+1) G_(mu+1))
    dy = front * (mu * z * low * g0 - s ** (mu + 1) * g1)
    return y, front * m * low * g0 / root, dy / root


def harmonic_rows():
    rows, worst = [], 0.0
    for l in DEGREES:
        for m in orders(l):
            for theta, phi in REAL_ANGLES:
                ref = [complex(v) for v in parts_mpmath(l, m, theta, phi)]
                other = parts_scipy(l, m, theta, phi)
                scale = max(1e-300, max(abs(v) for v in ref))
                worst = max(worst, max(abs(a - b) for a, b in zip(ref, other)) / scale)
                rows.append((l, m, theta, phi, ref))
            for theta, phi in COMPLEX_ANGLES:
                ref = [complex(v) for v in parts_mpmath(l, m, theta, phi)]
                if max(abs(v) for v in ref) > 1e280:
                    continue
                rows.append((l, m, theta, phi, ref))
    print("harmonics: %d rows, mpmath vs scipy at real angles %.2e" % (len(rows), worst))
    return rows


# ---- spherical waves ------------------------------------------------------------------

def spherical_radial_scipy(l, singular, x):
    """z_l(x), z_l'(x) from scipy."""
    if not singular:
        return complex(sc.spherical_jn(l, x)), complex(sc.spherical_jn(l, x, derivative=True))
    x = complex(x)
    f = cmath.sqrt(math.pi / (2 * x))
    h = complex(sc.hankel1(l + 0.5, x))
    dh = complex(sc.h1vp(l + 0.5, x))
    return f * h, f * (dh - h / (2 * x))


def spherical_radial(l, singular, x):
    """z_l(x), z_l'(x) from mpmath: sqrt(pi/(2x)) F_(l+1/2)(x) and its derivative."""
    x = mpc(x)
    f = mp.sqrt(mp.pi / (2 * x))
    j = f * mp.besselj(l + 0.5, x)
    dj = f * (mp.besselj(l + 0.5, x, derivative=1) - mp.besselj(l + 0.5, x) / (2 * x))
    if not singular:
        return complex(j), complex(dj)
    y = f * mp.bessely(l + 0.5, x)
    dy = f * (mp.bessely(l + 0.5, x, derivative=1) - mp.bessely(l + 0.5, x) / (2 * x))
    return complex(j + 1j * y), complex(dj + 1j * dy)


SPHERICAL_DEGREES = [1, 2, 5, 10, 25, 40, 80, 128]
SPHERICAL_ARGUMENTS = [0.3, 0.4999, 0.5, 2.0, 0.2 - 0.1j, 7.5 + 0.5j, 3.0 + 2.0j, 30.0, 150.0]
SPHERICAL_ANGLES = [(1.1, 0.7), (0.7 + 0.3j, 0.5 + 0.2j)]


def spherical_rows():
    rows, worst = [], 0.0
    for l in SPHERICAL_DEGREES:
        for m in sorted({0, 1, -1, -(l // 2), l}):
            for x in SPHERICAL_ARGUMENTS:
                for singular in (False, True):
                    value, first = spherical_radial(l, singular, x)
                    check = spherical_radial_scipy(l, singular, x)
                    if 1e-280 < max(abs(value), abs(first)) < 1e280:
                        worst = max(worst, max(abs(a - b) for a, b in zip((value, first), check)) /
                                    max(abs(value), abs(first), 1e-300))
                    for theta, phi in SPHERICAL_ANGLES:
                        y, pi, tau = (complex(v) for v in parts_mpmath(l, m, theta, phi))
                        q = value / x
                        d = first + q
                        root = math.sqrt(l * (l + 1))
                        mw = (0j, -value * pi, -1j * value * tau)
                        nw = (1j * root * q * y, 1j * d * tau, -d * pi)
                        size = max(abs(v) for v in mw + nw)
                        if not 1e-280 < size < 1e280:
                            continue
                        rows.append((l, m, singular, x, theta, phi, mw, nw))
    print("spherical waves: %d rows, mpmath vs scipy radial %.2e" % (len(rows), worst))
    return rows


# ---- cylindrical waves ----------------------------------------------------------------

def cylindrical_radial(m, singular, x):
    """Z_m(x), Z_m'(x) from mpmath."""
    x = mpc(x)
    value, first = mp.besselj(m, x), mp.besselj(m, x, derivative=1)
    if singular:
        value, first = value + 1j * mp.bessely(m, x), first + 1j * mp.bessely(m, x, derivative=1)
    return complex(value), complex(first)


def cylindrical_radial_scipy(m, singular, x):
    n = abs(m)
    sign = (-1) ** n if m < 0 else 1
    if singular:
        return sign * complex(sc.hankel1(n, x)), sign * complex(sc.h1vp(n, x))
    return sign * complex(sc.jv(n, x)), sign * complex(sc.jvp(n, x))


CYLINDRICAL_ORDERS = [0, 1, -1, 3, -7, 20, -40, 128]
CYLINDRICAL_ARGUMENTS = [0.3, 0.4999, 0.5, 2.5, 0.1 - 0.2j, 12.0 + 1.0j, 60.0, 200.0]
# (kz, phi, z, k); the last two put k^2 - kz^2 below the real axis (the
# principal root then has Im k_rho < 0) and on its negative part (evanescent)
CYLINDRICAL_PLACES = [(0.4, 0.7, 1.3, 1.2), (0.3 + 0.1j, -2.6 + 0.01j, -0.25 - 0.1j, 1.0 + 0.05j),
                      (0.3 + 0.1j, 0.7, 1.3, 1.2), (2.0, -0.4, 0.2, 1.2)]


def cylindrical_rows():
    rows, worst = [], 0.0
    for m in CYLINDRICAL_ORDERS:
        for x in CYLINDRICAL_ARGUMENTS:
            for singular in (False, True):
                value, first = cylindrical_radial(m, singular, x)
                check = cylindrical_radial_scipy(m, singular, x)
                if 1e-280 < max(abs(value), abs(first)) < 1e280:
                    worst = max(worst, max(abs(a - b) for a, b in zip((value, first), check)) /
                                max(abs(value), abs(first), 1e-300))
                for kz, phi, z, k in CYLINDRICAL_PLACES:
                    t = m * value / x if m != 0 else 0j
                    e = cmath.exp(1j * (kz * z + m * phi))
                    k_rho = cmath.sqrt(k * k - kz * kz)
                    f = e / k
                    mw = (1j * t * e, -first * e, 0j)
                    nw = (1j * kz * first * f, -kz * t * f, k_rho * value * f)
                    size = max(abs(v) for v in mw + nw)
                    if not 1e-280 < size < 1e280:
                        continue
                    rows.append((m, singular, kz, x, phi, z, k, mw, nw))
    print("cylindrical waves: %d rows, mpmath vs scipy radial %.2e" % (len(rows), worst))
    return rows


# ---- plane waves ----------------------------------------------------------------------

PLANE_WAVEVECTORS = [(0.3, -0.4, 0.8), (0.1 + 0.01j, 0.2, 0.5 - 0.02j), (0.0, 0.0, 1.3), (0.0, 0.0, -0.7 + 0.1j),
                     (-1.1, 0.2 + 0.3j, 0.0)]
PLANE_POSITIONS = [(0.5, -1.2, 2.0), (0.1 + 0.2j, -0.3, 0.7 - 0.05j)]


def plane_rows():
    rows = []
    for kv in PLANE_WAVEVECTORS:
        kx, ky, kz = (complex(c) for c in kv)
        k = np.sqrt(kx * kx + ky * ky + kz * kz)
        kt = np.sqrt(kx * kx + ky * ky)
        cos_phi, sin_phi = (1.0, 0.0) if kx == 0 and ky == 0 else (kx / kt, ky / kt)
        cos_theta, sin_theta = kz / k, kt / k
        nv = (-cos_theta * cos_phi, -cos_theta * sin_phi, sin_theta)
        mv = (1j * sin_phi, -1j * cos_phi, 0j)
        for r in PLANE_POSITIONS:
            phase = np.exp(1j * (kx * r[0] + ky * r[1] + kz * r[2]))
            rows.append((kv, r, tuple(c * phase for c in mv), tuple(c * phase for c in nv)))
    print("plane waves: %d rows" % len(rows))
    return rows


def main():
    out = ["// Generated by gen_vector_wave_table.py (scipy, mpmath); do not edit."]
    out.append("// {l, m, theta, phi, y, pi, tau}")
    out.append("inline constexpr HarmonicCase harmonic_cases[] = {")
    for l, m, theta, phi, (y, pi, tau) in harmonic_rows():
        out.append("    {%d, %d, %s, %s, %s, %s, %s}," % (l, m, fmt(theta), fmt(phi), fmt(y), fmt(pi), fmt(tau)))
    out.append("};")
    out.append("// {l, m, singular, x, theta, phi, M, N}")
    out.append("inline constexpr SphericalCase spherical_cases[] = {")
    for l, m, singular, x, theta, phi, mw, nw in spherical_rows():
        out.append("    {%d, %d, %s, %s, %s, %s, {{%s}}, {{%s}}}," % (
            l, m, str(singular).lower(), fmt(x), fmt(theta), fmt(phi), ", ".join(map(fmt, mw)),
            ", ".join(map(fmt, nw))))
    out.append("};")
    out.append("// {m, singular, kz, xrho, phi, z, k, M, N}")
    out.append("inline constexpr CylindricalCase cylindrical_cases[] = {")
    for m, singular, kz, x, phi, z, k, mw, nw in cylindrical_rows():
        out.append("    {%d, %s, %s, %s, %s, %s, %s, {{%s}}, {{%s}}}," % (
            m, str(singular).lower(), fmt(kz), fmt(x), fmt(phi), fmt(z), fmt(k), ", ".join(map(fmt, mw)),
            ", ".join(map(fmt, nw))))
    out.append("};")
    out.append("// {k, r, M, N}")
    out.append("inline constexpr PlaneCase plane_cases[] = {")
    for kv, r, mw, nw in plane_rows():
        out.append("    {{{%s}}, {{%s}}, {{%s}}, {{%s}}}," % (", ".join(map(fmt, kv)), ", ".join(map(fmt, r)),
                                                    ", ".join(map(fmt, mw)), ", ".join(map(fmt, nw))))
    out.append("};")
    with open(os.path.join(HERE, "vector_wave_table.inc"), "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
