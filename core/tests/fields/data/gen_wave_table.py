"""Reference vector waves for the wave-set tests (writes wave_table.inc).

Spherical waves are built in spherical coordinates from the Ferrers functions
(Condon-Shortley phase, upward recurrence) and spherical Bessel/Hankel
functions at 40 digits with mpmath:
  M = z_l(kr) [(i m / sin t) Y t^ - dY/dt p^],
  N = l(l+1) z_l/(kr) Y r^ + (1/(kr)) d(rho z_l)/drho [dY/dt t^ + (i m / sin t) Y p^],
with Y = P_l^m(cos t) e^{i m phi}, times i sqrt((2l+1)/(4 pi l(l+1))) sqrt((l-m)!/(l+m)!).
Cylindrical waves in polar components with J_m / H1_m:
  M = (i m Z / (k_rho rho), -Z', 0) e,  N = (i kz Z', -kz m Z / (k_rho rho), k_rho Z) e / k,
e = e^{i m phi} e^{i kz z}. Parity: polarization 0 is M, 1 is N; helicity
(N + (2p - 1) M) / sqrt 2. For degrees up to 40 the angular and radial factors
are cross-checked against scipy.special (sph_harm_y, spherical_jn, hankel1).

Run: python3 gen_wave_table.py > wave_table.inc
"""
import math

import mpmath as mp
import numpy as np
import scipy.special as sc

mp.mp.dps = 40


def ferrers(l, m, x):
    """P_l^m(x) and P_{l-1}^m(x) for |m| <= l (Condon-Shortley phase)."""
    a = abs(m)
    s = mp.sqrt(1 - x * x)
    pmm = mp.mpf(1)
    for i in range(1, a + 1):
        pmm = -pmm * (2 * i - 1) * s
    prev, cur = mp.mpf(0), pmm
    for ll in range(a + 1, l + 1):
        prev, cur = cur, ((2 * ll - 1) * x * cur - (ll + a - 1) * prev) / (ll - a)
    if m < 0:
        f = (-1) ** a * mp.factorial(l - a) / mp.factorial(l + a)
        return cur * f, prev * f
    return cur, prev


def spherical_z(l, x, singular):
    if singular:
        return mp.sqrt(mp.pi / (2 * x)) * mp.hankel1(l + mp.mpf(1) / 2, x)
    return mp.sqrt(mp.pi / (2 * x)) * mp.besselj(l + mp.mpf(1) / 2, x)


def spherical_wave(l, m, pol, helicity, singular, k, d):
    x, y, z = (mp.mpf(v) for v in d)
    r = mp.sqrt(x * x + y * y + z * z)
    ct = z / r
    st = mp.sqrt(x * x + y * y) / r
    phi = mp.atan2(y, x)
    p, p1 = ferrers(l, m, ct)
    # m >= 0 identity sin t dP/dt = l cos t P_l^m - (l + m) P_{l-1}^m; for m < 0 the same
    # with the reflection factor already applied to both P.
    mm = abs(m)
    if m < 0:
        f = (-1) ** mm * mp.factorial(l - mm) / mp.factorial(l + mm)
        pp, pp1 = p / f, p1 / f
        dp = (l * ct * pp - (l + mm) * pp1) / st * f
    else:
        dp = (l * ct * p - (l + m) * p1) / st
    e = mp.expj(m * phi)
    rho = k * r
    zl = spherical_z(l, rho, singular)
    zl1 = spherical_z(l - 1, rho, singular)
    dz = rho * zl1 - l * zl  # d(rho z_l)/drho
    i = mp.mpc(0, 1)
    m_sph = [0, zl * i * m / st * p * e, -zl * dp * e]
    n_sph = [l * (l + 1) * zl / rho * p * e, dz / rho * dp * e, dz / rho * i * m / st * p * e]
    norm = i * mp.sqrt((2 * l + 1) / (4 * mp.pi * l * (l + 1))) * mp.sqrt(mp.factorial(l - m) / mp.factorial(l + m))
    if l <= 40:
        y_ref = sc.sph_harm_y(l, m, float(mp.acos(ct)), float(phi))
        y_ours = complex(norm * p * e / i * mp.sqrt(l * (l + 1)))
        assert abs(y_ours - y_ref) <= 1e-12 * max(1.0, abs(y_ref)), (l, m)
        zr = complex(rho)
        ref = sc.spherical_jn(l, zr) if not singular else np.sqrt(np.pi / (2 * zr)) * sc.hankel1(l + 0.5, zr)
        assert abs(complex(zl) - ref) <= 1e-11 * abs(ref), (l, zr)
    ur = [st * mp.cos(phi), st * mp.sin(phi), ct]
    ut = [ct * mp.cos(phi), ct * mp.sin(phi), -st]
    up = [-mp.sin(phi), mp.cos(phi), 0]

    def cart(v):
        return [v[0] * ur[c] + v[1] * ut[c] + v[2] * up[c] for c in range(3)]

    mv, nv = cart(m_sph), cart(n_sph)
    return combine(norm, mv, nv, pol, helicity)


def combine(norm, mv, nv, pol, helicity):
    if helicity:
        s = 2 * pol - 1
        return [norm * (nv[c] + s * mv[c]) / mp.sqrt(2) for c in range(3)]
    return [norm * (nv[c] if pol == 1 else mv[c]) for c in range(3)]


def cylindrical_wave(kz, m, pol, helicity, singular, k, d):
    x, y, z = (mp.mpf(v) for v in d)
    kz = mp.mpf(kz)
    krho = mp.sqrt(k * k - kz * kz)
    if mp.im(krho) < 0:
        krho = -krho
    rho = mp.sqrt(x * x + y * y)
    phi = mp.atan2(y, x)
    f = mp.hankel1 if singular else mp.besselj
    a = krho * rho
    zm = f(m, a)
    zp = (f(m - 1, a) - f(m + 1, a)) / 2
    i = mp.mpc(0, 1)
    e = mp.expj(m * phi) * mp.exp(i * kz * z)
    m_pol = [i * m * zm / a * e, -zp * e, 0]
    n_pol = [i * kz * zp * e / k, -kz * m * zm / a * e / k, krho * zm * e / k]

    def cart(v):
        return [v[0] * mp.cos(phi) - v[1] * mp.sin(phi), v[0] * mp.sin(phi) + v[1] * mp.cos(phi), v[2]]

    return combine(1, cart(m_pol), cart(n_pol), pol, helicity)


def all_modes(lmin, lmax, position, pols=(1, 0)):
    return [(position, l, m, p) for l in range(lmin, lmax + 1) for m in range(-l, l + 1) for p in pols]


CASES = []


def case(name, kind, helicity, singular, ks, positions, modes, points):
    CASES.append((name, kind, helicity, singular, ks, positions, modes, points))


# Two positions in one run each, complete groups (tables), split helicity, Hankel runs.
case("helicity_split_singular", 0, True, True, [1.3 + 0.02j, 1.7 + 0.01j], [(0, 0, 0), (0.4, -0.3, 0.5)],
     all_modes(1, 4, 0) + all_modes(1, 4, 1), [(1.1, 0.7, -0.9), (-2.5, 1.2, 3.1), (0.3, -4.0, 0.8)])
# Regular parity waves, one point inside the series radius.
case("parity_regular", 0, False, False, [2.1, 2.1], [(0.1, 0.2, -0.1)], all_modes(1, 5, 0),
     [(0.12, 0.23, -0.05), (1.5, -0.7, 2.2), (-3.0, 2.5, 1.0)])
# Equal complex wavenumbers in the helicity basis, scattered degrees up to 40 (no table, no range).
case("helicity_degrees_to_40", 0, True, True, [3.0 + 0.1j, 3.0 + 0.1j], [(0, 0, 0)],
     [(0, 1, 0, 1), (0, 7, -3, 0), (0, 20, 17, 1), (0, 20, -20, 0), (0, 40, 1, 1), (0, 40, -33, 0)],
     [(4.0, 3.0, 5.0), (-6.0, 2.0, -7.5), (10.0, -11.0, 3.0)])
case("regular_degrees_to_40", 0, False, False, [1.9 + 0.05j, 1.9 + 0.05j], [(0, 0, 0)],
     [(0, 12, 5, 1), (0, 12, 5, 0), (0, 40, -7, 1), (0, 40, 40, 0)],
     [(4.0, 3.0, 5.0), (-16.0, 12.0, -17.5), (0.7, -0.4, 0.2)])
# All orders of degrees 99 and 100 take the table route.
case("degrees_99_100_table", 0, False, True, [2.0, 2.0], [(0, 0, 0)], all_modes(99, 100, 0, pols=(0, 1)),
     [(30.0, -25.0, 40.0)])
case("degree_128", 0, True, False, [1.0 + 0.2j, 1.0 + 0.2j], [(0, 0, 0)],
     [(0, 128, 0, 1), (0, 128, -128, 0), (0, 128, 77, 1), (0, 127, -100, 0)], [(60.0, 50.0, -45.0)])

CYL = []


def cyl_case(name, helicity, singular, ks, positions, modes, points):
    CASES.append((name, 1, helicity, singular, ks, positions, modes, points))


cyl_case("cyl_helicity_split_singular", True, True, [1.3 + 0.02j, 1.7 + 0.01j], [(0, 0, 0), (0.5, -0.2, 0.3)],
         [(0, kz, m, p) for kz in (0.4, -0.9) for m in (-3, 0, 2) for p in (1, 0)] + [(1, 2.5, 4, 1), (1, 2.5, 4, 0)],
         [(1.1, 0.7, -0.9), (-2.5, 1.2, 3.1)])
cyl_case("cyl_parity_regular", False, False, [2.1, 2.1], [(0, 0, 0)],
         [(0, kz, m, p) for kz in (0.3, 3.0) for m in (-10, -1, 0, 1, 7) for p in (0, 1)],
         [(0.05, 0.1, 0.3), (1.5, -0.7, 2.2), (-3.0, 2.5, 1.0)])
cyl_case("cyl_order_40", False, True, [1.5 + 0.1j, 1.5 + 0.1j], [(0, 0, 0)],
         [(0, 0.5, 40, 1), (0, 0.5, -40, 0), (0, -1.2, 25, 0)], [(30.0, 12.0, 1.0), (-20.0, -25.0, 3.0)])


def fmt(v):
    return repr(float(v))


def main():
    print("// Generated by gen_wave_table.py; do not edit.")
    print("inline const std::vector<WaveCase> wave_cases = {")
    for name, kind, helicity, singular, ks, positions, modes, points in CASES:
        expected = []
        for pt in points:
            for (idx, label, m, pol) in modes:
                pos = positions[idx]
                d = [pt[c] - pos[c] for c in range(3)]
                k = mp.mpc(ks[pol if ks[0] != ks[1] else 0])
                if kind == 0:
                    v = spherical_wave(label, m, pol, helicity, singular, k, d)
                else:
                    v = cylindrical_wave(label, m, pol, helicity, singular, k, d)
                for c in range(3):
                    expected += [mp.re(v[c]), mp.im(v[c])]
        ks_text = ", ".join(fmt(x) for kk in ks for x in (complex(kk).real, complex(kk).imag))
        pos_text = ", ".join("{%s}" % ", ".join(fmt(x) for x in p) for p in positions)
        mode_text = ", ".join("{%d, %s, %d, %d}" % (i, fmt(lab), m, p) for i, lab, m, p in modes)
        pt_text = ", ".join("{%s}" % ", ".join(fmt(x) for x in p) for p in points)
        print('    {"%s", %d, %s, %s, {%s},' % (name, kind, str(helicity).lower(), str(singular).lower(), ks_text))
        print("     {%s}," % pos_text)
        print("     {%s}," % mode_text)
        print("     {%s}," % pt_text)
        print("     {%s}}," % ", ".join(fmt(x) for x in expected))
    print("};")


if __name__ == "__main__":
    main()
