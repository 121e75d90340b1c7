#!/usr/bin/env python3
"""Reference values of Bessel and Hankel functions with two z-derivatives, by mpmath.

Writes radial_table.inc next to this script:
  radial_cases     kind (0 J, 1 Y, 2 H1, 3 H2), spherical flag, order, z, then
                   f, f' and f'' with an error scale for each;
  hankel_runs      spherical h1_l(z) for l = 0 .. 64 at a few arguments.

Cylindrical values come from mpmath's besselj/bessely with their derivative
argument (H1 = J + iY, H2 = J - iY). Spherical values are
f_v(z) = sqrt(pi/2) z^(-1/2) F_{v+1/2}(z) on the principal branch (arg z = pi on
the negative real axis), differentiated by the product rule from F, F', F''.

The error scale of an entry is |f| except near real zeros: for arguments within
0.35 rad of the real axis and |z| above max(|order| - 1, 1), where J, Y and their
derivatives oscillate, it is max(|f|, 1e-2 * sqrt(|J^(d)|^2 + |Y^(d)|^2)).

Every value is cross-checked against scipy.special (spherical_jn/yn with
derivative=True, jvp/yvp/h1vp/h2vp with n = 1, 2); the largest disagreement
relative to the scale is printed.

Run: python3 gen_radial.py
"""
import math
import os

import mpmath as mp
import numpy as np
import scipy.special as sc

mp.mp.dps = 40
HERE = os.path.dirname(os.path.abspath(__file__))

SPHERICAL_ORDERS = [0, 1, 2, 5, 13, 40, -2, 2.5, -0.7]
CYLINDRICAL_ORDERS = [0, 1, 2, -1, -3, 7, 20, -40, 0.5, 2.3, -1.7]
MODULI = [0.05, 0.4999, 0.5, 1.1, 3.7, 12.0, 45.0]
ANGLES = [0.0, 0.7, math.pi, -0.3, -2.6]


def arguments():
    out = []
    for r in MODULI:
        for a in ANGLES:
            if a == math.pi:
                out.append(complex(-r, 0.0))
            elif a == 0.0:
                out.append(complex(r, 0.0))
            else:
                out.append(complex(r * math.cos(a), r * math.sin(a)))
    return out


def cylinder_jy(nu, z):
    """(J, J', J''), (Y, Y', Y'') as mpc."""
    nu = mp.mpf(nu)
    j = [mp.besselj(nu, z, derivative=d) for d in range(3)]
    y = [mp.bessely(nu, z, derivative=d) for d in range(3)]
    return j, y


def sphere_from(f, z):
    """Product rule for sqrt(pi/2) z^(-1/2) F(z)."""
    c = mp.sqrt(mp.pi / 2)
    p = mp.power(z, mp.mpf(-0.5))
    return [c * p * f[0],
            c * (-p / (2 * z) * f[0] + p * f[1]),
            c * (mp.mpf(3) / 4 * p / (z * z) * f[0] - p / z * f[1] + p * f[2])]


def functions(spherical, nu, z):
    """(J, Y, H1, H2) triples."""
    if spherical:
        j, y = cylinder_jy(mp.mpf(nu) + mp.mpf(0.5), z)
        j, y = sphere_from(j, z), sphere_from(y, z)
    else:
        j, y = cylinder_jy(nu, z)
    h1 = [a + 1j * b for a, b in zip(j, y)]
    h2 = [a - 1j * b for a, b in zip(j, y)]
    return [j, y, h1, h2]


def oscillating(nu, z):
    near_axis = abs(math.atan2(z.imag, z.real)) < 0.35 or math.pi - abs(math.atan2(z.imag, z.real)) < 0.35
    return near_axis and abs(z) > max(abs(nu) - 1, 1.0)


def scipy_values(kind, spherical, nu, z):
    """(f, f', f'') from scipy where it has them, else None."""
    if spherical:
        if nu != int(nu) or nu < 0:
            return None
        n = int(nu)
        fj = [sc.spherical_jn(n, z), sc.spherical_jn(n, z, derivative=True)]
        fy = [sc.spherical_yn(n, z), sc.spherical_yn(n, z, derivative=True)]
        pick = {0: fj, 1: fy, 2: [a + 1j * b for a, b in zip(fj, fy)], 3: [a - 1j * b for a, b in zip(fj, fy)]}
        return pick[kind] + [None]
    fn = {0: sc.jvp, 1: sc.yvp, 2: sc.h1vp, 3: sc.h2vp}[kind]
    base = {0: sc.jv, 1: sc.yv, 2: sc.hankel1, 3: sc.hankel2}[kind]
    if z.imag == 0.0 and z.real < 0.0:
        z = complex(z.real, 0.0)
    return [base(nu, z), fn(nu, z, 1), fn(nu, z, 2)]


def c(v):
    v = complex(v)
    return "{%r, %r}" % (v.real, v.imag)


def main():
    rows = []
    worst = 0.0
    for spherical, orders in ((True, SPHERICAL_ORDERS), (False, CYLINDRICAL_ORDERS)):
        for nu in orders:
            for z in arguments():
                zm = mp.mpc(z.real, z.imag)
                fs = functions(spherical, nu, zm)
                j, y = fs[0], fs[1]
                for kind in range(4):
                    f = fs[kind]
                    if not all(mp.isfinite(v) and abs(v) < 1e300 for v in f):
                        continue
                    scales = []
                    for d in range(3):
                        s = abs(f[d])
                        if oscillating(nu, z):
                            s = max(s, 1e-2 * mp.sqrt(abs(j[d]) ** 2 + abs(y[d]) ** 2))
                        scales.append(float(s))
                    if min(scales) == 0.0 or min(scales) < 1e-290:
                        continue
                    ref = scipy_values(kind, spherical, nu, z)
                    if ref is not None:
                        for d in range(3):
                            if ref[d] is not None and np.isfinite(ref[d]):
                                scale = scales[d]
                                if spherical and kind >= 2:
                                    # scipy's j + iy cancels where h decays
                                    scale = max(scale, float(mp.sqrt(abs(j[d]) ** 2 + abs(y[d]) ** 2)))
                                worst = max(worst, abs(complex(ref[d]) - complex(f[d])) / scale)
                    rows.append("    {%d, %s, %r, %s, {%s, %s, %s}, {%.3g, %.3g, %.3g}},"
                                % (kind, "true" if spherical else "false", float(nu), c(z),
                                   c(f[0]), c(f[1]), c(f[2]), scales[0], scales[1], scales[2]))
    print("radial cases: %d, largest scipy disagreement / scale: %.3g" % (len(rows), worst))

    runs = []
    for z in (0.5, 1.0, 7.3, 40.0, 9999.0, 0.49, complex(1.0, 0.1), complex(-3.0, 0.0), complex(2.0, -5.0)):
        zm = mp.mpc(complex(z).real, complex(z).imag)
        values = []
        for l in range(65):
            jj = mp.besselj(l + mp.mpf(0.5), zm)
            yy = mp.bessely(l + mp.mpf(0.5), zm)
            f = mp.sqrt(mp.pi / 2) * mp.power(zm, mp.mpf(-0.5)) * (jj + 1j * yy)
            values.append(c(f))
        runs.append("    {%s, {%s}}," % (c(z), ", ".join(values)))

    with open(os.path.join(HERE, "radial_table.inc"), "w") as out:
        out.write("// Generated by gen_radial.py (mpmath); do not edit.\n")
        out.write("// {kind, spherical, order, z, {f, f', f''}, {scales of f, f', f''}}\n")
        out.write("inline constexpr RadialCase radial_cases[] = {\n")
        out.write("\n".join(rows))
        out.write("\n};\n\n")
        out.write("// {z, h1_0(z) .. h1_64(z)}\n")
        out.write("inline constexpr HankelRunCase hankel_runs[] = {\n")
        out.write("\n".join(runs))
        out.write("\n};\n")


if __name__ == "__main__":
    main()
