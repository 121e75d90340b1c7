#!/usr/bin/env python3
"""Reference values of cylindrical translation coefficients and of the regular
cylindrical harmonic, by mpmath.

Writes cw_translation_table.inc next to this script:
  polar_cases      n, singular flag, xrho, phi, z, kz (complex), then
                   C = Z_n(xrho) e^(i (n phi + z kz)) with Z = H1 (singular) or
                   J, and the local amplitude |e^(...)| A: for |xrho| < |n|,
                   where Z is monotone, A = |Z_n(xrho)|; else
                   A = max(|J|, min(|H1|, |H2|)), the size of the oscillating
                   functions between their zeros; rows whose |C| exceeds the double range are
                   marked as overflowing (the evaluation must fail), rows whose
                   amplitude is below 1e-290 or |C| within 1e290 of the
                   range's end are left out;
  cartesian_cases  destination m, source m, kz, x, y, z, k, singular flag and
                   C = Z_n(k_rho rho) e^(i (n phi + kz z)), n = source m -
                   destination m, k_rho = sqrt(k^2 - kz^2) with Im k_rho >= 0,
                   phi = atan2(y, x), with the same amplitude;
  harmonic_cases   n, k_rho, x, y, z, kz and J_n(k_rho rho) e^(i n phi)
                   e^(i kz z) at |k_rho rho| < 0.5 (values above 1e-280).

Every input is a double and is taken exactly. Run: python3 gen_cw_translation.py
"""
import math
import os

import mpmath as mp

mp.mp.dps = 50
HERE = os.path.dirname(os.path.abspath(__file__))

POLAR_ORDERS = [0, 1, -1, 2, -5, 17, -40, 100, -128, 200, 256, -256]
POLAR_MODULI = [1e-2, 0.3, 1.0, 7.5, 60.0, 300.0, 1e3]
POLAR_ANGLES = [0.0, 0.3, -0.05, 2.9]
# (phi, z, kz): real labels as the ufuncs give them, and complex ones of the array path
PHASES = [(0.7, 1.3, 0.4), (-2.6, -0.25, 1.75), (complex(0.7, 0.004), complex(1.3, -0.2), complex(0.4, 0.05))]


def mpc(v):
    v = complex(v)
    return mp.mpc(v.real, v.imag)


def c(v):
    v = complex(v)
    return "{%r, %r}" % (v.real, v.imag)


def hankel(kind, n, x):
    """H1 or H2 = J +- iY. Off the real axis one of them is smaller than J by
    about e^(-2 |Im x|), so J and Y cancel to that many digits: the working
    precision grows by them."""
    lost = int(2 * abs(mp.im(x)) / mp.log(10)) + 10
    with mp.workdps(mp.mp.dps + lost):
        return +(mp.hankel1(n, x) if kind == 1 else mp.hankel2(n, x))


def amplitude(n, x, singular):
    j = abs(mp.besselj(n, x))
    if abs(x) < abs(n):
        return abs(hankel(1, n, x)) if singular else j
    return max(j, min(abs(hankel(1, n, x)), abs(hankel(2, n, x))))


def polar_rows():
    rows, left_out = [], 0
    for n in POLAR_ORDERS:
        for r in POLAR_MODULI:
            for angle in POLAR_ANGLES:
                xrho = complex(r * math.cos(angle), r * math.sin(angle)) if angle else complex(r, 0.0)
                x = mpc(xrho)
                phi, z, kz = PHASES[(abs(n) + POLAR_MODULI.index(r) + POLAR_ANGLES.index(angle)) % len(PHASES)]
                phase = mp.exp(1j * (n * mpc(phi) + mpc(z) * mpc(kz)))
                for singular in (False, True):
                    amp = amplitude(n, x, singular) * abs(phase)
                    value = (hankel(1, n, x) if singular else mp.besselj(n, x)) * phase
                    overflow = abs(value) > 1.8e308
                    if (not overflow and amp < 1e-290) or 1e290 < abs(value) <= 1.8e308:
                        left_out += 1
                        continue
                    if overflow:
                        value, amp = 0, 1
                    rows.append("    {%d, %s, %s, %s, %s, %s, %s, %.17g, %s}," % (
                        n, "true" if singular else "false", c(xrho), c(phi), c(z), c(kz), c(value), float(amp),
                        "true" if overflow else "false"))
    return rows, left_out


CARTESIAN = [
    # destination m, source m, kz, (x, y, z), k, singular
    (0, 0, 0.3, (1.1, -0.7, 0.4), 2.0, False),
    (2, -3, 0.3, (1.1, -0.7, 0.4), 2.0, True),
    (-4, 3, -0.8, (-3.0, 2.5, -1.0), complex(1.5, 0.2), False),
    (5, 1, 1.2, (0.3, 4.0, 2.0), complex(1.5, 0.2), True),
    (7, -9, 2.5, (-6.0, -1.0, 0.5), 1.7, False),  # evanescent: k < kz
    (1, 0, 2.5, (-6.0, -1.0, 0.5), 1.7, True),
    (-20, 20, 0.0, (12.0, 5.0, 0.0), 3.0, True),
    (128, -128, 0.1, (50.0, -60.0, 3.0), 4.0, False),
    (3, 0, 0.5, (0.9, 0.1, 0.0), 1.0, False),
    (2, -1, 0.5, (0.3, 0.2, 0.5), 1.0, False),  # near the axis: the series
    (-1, 1, 0.2, (0.0, 0.0, 2.0), complex(1.0, 0.1), False),  # on the axis
]


def cartesian_rows():
    rows = []
    for dm, sm, kz, (x, y, z), k, singular in CARTESIAN:
        n = sm - dm
        k_rho = mp.sqrt(mpc(k) ** 2 - mp.mpf(kz) ** 2)
        if mp.im(k_rho) < 0:
            k_rho = -k_rho
        rho = mp.sqrt(mp.mpf(x) ** 2 + mp.mpf(y) ** 2)
        arg = k_rho * rho
        phi = mp.atan2(y, x)
        phase = mp.exp(1j * (n * phi + mp.mpf(kz) * z))
        value = (hankel(1, n, arg) if singular else mp.besselj(n, arg)) * phase
        amp = amplitude(n, arg, singular) * abs(phase)
        rows.append("    {%d, %d, %r, %r, %r, %r, %s, %s, %s, %.17g}," % (
            dm, sm, kz, x, y, z, c(k), "true" if singular else "false", c(value), float(amp)))
    return rows


HARMONIC_ORDERS = [0, 1, -1, 2, -3, 3, 7, -12, 20, -45, 60, 100, -120, 300]
# (k_rho, x, y, z, kz)
HARMONIC_POINTS = [
    (complex(1.0, 0.0), 0.3, 0.2, 0.7, complex(0.5, 0.0)),
    (complex(0.8, 0.3), -0.1, 0.35, -1.2, complex(1.1, 0.02)),
    (complex(0.0, 1.7), 0.05, -0.2, 0.0, complex(-0.4, 0.0)),
    (complex(2.0, -0.5), -0.15, -0.1, 2.5, complex(0.3, -0.1)),
    (complex(1.0, 0.0), 0.4999, 0.0, 0.1, complex(0.2, 0.0)),
    (complex(1e-3, 0.0), 3.0, 4.0, 0.0, complex(0.9, 0.0)),
]


def harmonic_rows():
    rows = []
    for n in HARMONIC_ORDERS:
        for k_rho, x, y, z, kz in HARMONIC_POINTS:
            rho = mp.sqrt(mp.mpf(x) ** 2 + mp.mpf(y) ** 2)
            phi = mp.atan2(y, x)
            value = mp.besselj(n, mpc(k_rho) * rho) * mp.exp(1j * n * phi) * mp.exp(1j * mpc(kz) * z)
            tiny = abs(value) < 1e-280
            rows.append("    {%d, %s, %r, %r, %r, %s, %s, %s}," % (
                n, c(k_rho), x, y, z, c(kz), c(0 if tiny else value), "true" if tiny else "false"))
    return rows


def main():
    polar, left_out = polar_rows()
    cartesian = cartesian_rows()
    harmonic = harmonic_rows()
    print("polar cases: %d (%d left out), cartesian: %d, harmonic: %d"
          % (len(polar), left_out, len(cartesian), len(harmonic)))
    with open(os.path.join(HERE, "cw_translation_table.inc"), "w") as out:
        out.write("// Generated by gen_cw_translation.py (mpmath); do not edit.\n")
        out.write("// {n, singular, xrho, phi, z, kz, C, amplitude, overflows}\n")
        out.write("inline constexpr PolarCase polar_cases[] = {\n" + "\n".join(polar) + "\n};\n\n")
        out.write("// {destination m, source m, kz, x, y, z, k, singular, C, amplitude}\n")
        out.write("inline constexpr CartesianCase cartesian_cases[] = {\n" + "\n".join(cartesian) + "\n};\n\n")
        out.write("// {n, k_rho, x, y, z, kz, psi, below 1e-280}\n")
        out.write("inline constexpr HarmonicCase harmonic_cases[] = {\n" + "\n".join(harmonic) + "\n};\n")


if __name__ == "__main__":
    main()
