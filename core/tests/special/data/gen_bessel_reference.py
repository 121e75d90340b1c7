#!/usr/bin/env python3
"""Reference values of J, Y, H1, H2 of real order and complex argument.

Writes bessel_reference.inc next to this script: rows
  {kind, order, re z, im z, re f, im f, scale, flag}
with flag 0 for a finite value, 1 when a part of f exceeds the double range and 2 when
|f| lies below 1e-300. scale = max(|f_v|, min(|f_{v-1}|, |f_{v+1}|)) is the
magnitude that errors are measured against (it stays away from 0 near zeros).

Values come from mpmath at 50 digits (the Hankel function that decays in the
half-plane of z from K, which avoids the cancellation in J +- iY) and are
checked against a second evaluation at 70 digits and against scipy.special.
"""
import math
import os
import random

import mpmath as mp
import numpy as np
import scipy.special as sc

ORDERS = [0.0, 0.25, 0.5, 1.0, 2.5, 3.7, 10.0, 17.3, 50.0, 64.5, 100.0, 127.9, 200.0, 256.0, 259.5,
          -0.5, -1.0, -2.5, -3.7, -17.3, -100.0, -259.5, -260.0]
MODULI = [1e-6, 1e-3, 0.1, 0.5, 1.0, 2.0, 5.0, 17.0, 30.0, 100.0, 500.0, 1e3, 1e4]
RANDOM_POINTS = 2000
# Angles in units of pi; "neg0" is the negative real axis with Im z = -0.
ANGLES = [0.0, 0.25, 0.5, 0.75, 1.0, "neg0", -0.25, -0.5, -0.75, 0.1]


def point(r, a):
    if a == "neg0":
        return complex(-r, -0.0)
    if a == 0.0:
        return complex(r, 0.0)
    if a == 1.0:
        return complex(-r, 0.0)
    if a == 0.5:
        return complex(0.0, r)
    if a == -0.5:
        return complex(0.0, -r)
    t = math.pi * a
    return complex(r * math.cos(t), r * math.sin(t))


def value(kind, nu, z):
    """mpmath value at the current precision; Im z = -0 reads as arg pi."""
    zz = mp.mpc(z.real, z.imag)
    upper = not (z.imag < 0) or (z.imag == 0)
    if kind == 0:
        return mp.besselj(nu, zz)
    if kind == 1:
        return mp.bessely(nu, zz)
    if kind == 2:
        if upper:
            return -2j / mp.pi * mp.expjpi(-mp.mpf(nu) / 2) * mp.besselk(nu, -1j * zz)
        return mp.hankel1(nu, zz)
    if upper and z.imag != 0:
        return mp.hankel2(nu, zz)
    if z.imag < 0:
        return 2j / mp.pi * mp.expjpi(mp.mpf(nu) / 2) * mp.besselk(nu, 1j * zz)
    return mp.hankel2(nu, zz)


def reference(kind, nu, z):
    with mp.workdps(50):
        f = [value(kind, nu + d, z) for d in (-1, 0, 1)]
    with mp.workdps(70):
        g = value(kind, nu, z)
    scale = max(abs(f[1]), min(abs(f[0]), abs(f[2])))
    if abs(g - f[1]) > mp.mpf(10) ** -25 * scale:
        raise RuntimeError("mpmath precision %r %r %r" % (kind, nu, z))
    # Kept representable: values with both parts finite may exceed DBL_MAX in modulus.
    return f[1], min(scale, mp.mpf("1.7976931348623157e308"))


def beyond_range(f):
    """A part of f exceeds the largest double."""
    big = mp.mpf("1.7976931348623157e308")
    return abs(mp.re(f)) > big or abs(mp.im(f)) > big


def scipy_value(kind, nu, z):
    fn = [sc.jv, sc.yv, sc.hankel1, sc.hankel2][kind]
    with np.errstate(all="ignore"):
        return complex(fn(nu, z))


def main():
    rows = []
    disagreements = 0
    for nu in ORDERS:
        for r in MODULI:
            for a in ANGLES:
                z = point(r, a)
                for kind in range(4):
                    f, scale = reference(kind, nu, z)
                    mag = abs(f)
                    if beyond_range(f):
                        rows.append((kind, nu, z, 0.0, 0.0, 0.0, 1))
                        continue
                    if mag < mp.mpf("1e-300"):
                        rows.append((kind, nu, z, 0.0, 0.0, 0.0, 2))
                        continue
                    fr = complex(f)
                    s = float(scale)
                    other = scipy_value(kind, nu, z)
                    if z.imag == 0 and not math.copysign(1, z.imag) > 0:
                        other = None  # scipy reads -0 as the lower side
                    if other is not None and np.isfinite(other) and abs(other - fr) > 1e-8 * s:
                        disagreements += 1
                    rows.append((kind, nu, z, fr.real, fr.imag, s, 0))
    # Random points off the grid (fixed seed): orders in [-260, 260], a third
    # of them integers or half-integers, |z| log-uniform in [1e-6, 1e4].
    rng = random.Random(20261212)
    for _ in range(RANDOM_POINTS):
        u = rng.random()
        nu = float(rng.randint(-260, 260)) if u < 0.15 else rng.randint(-260, 259) + 0.5 if u < 0.3 else rng.uniform(-260, 260)
        r = math.exp(rng.uniform(math.log(1e-6), math.log(1e4)))
        t = rng.uniform(-math.pi, math.pi)
        z = complex(r * math.cos(t), r * math.sin(t))
        kind = rng.randrange(4)
        f, scale = reference(kind, nu, z)
        mag = abs(f)
        if beyond_range(f):
            rows.append((kind, nu, z, 0.0, 0.0, 0.0, 1))
        elif mag < mp.mpf("1e-300"):
            rows.append((kind, nu, z, 0.0, 0.0, 0.0, 2))
        else:
            fr = complex(f)
            other = scipy_value(kind, nu, z)
            if np.isfinite(other) and abs(other - fr) > 1e-8 * float(scale):
                disagreements += 1
            rows.append((kind, nu, z, fr.real, fr.imag, float(scale), 0))
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "bessel_reference.inc"), "w") as out:
        out.write("// Generated by gen_bessel_reference.py; do not edit.\n")
        out.write("// kind, order, re z, im z, re f, im f, scale, flag (0 finite, 1 overflow, 2 below 1e-300)\n")
        for kind, nu, z, fr, fi, s, flag in rows:
            out.write("{%d, %r, %r, %r, %r, %r, %r, %d},\n" % (kind, nu, z.real, z.imag, fr, fi, s, flag))
    print("rows", len(rows), "scipy disagreements above 1e-8:", disagreements)


if __name__ == "__main__":
    main()
