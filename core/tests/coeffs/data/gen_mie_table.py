#!/usr/bin/env python3
"""Reference Mie coefficients of layered, possibly chiral spheres, by mpmath.

Writes mie_table.inc next to this script: rows
  {label, l, layers, sizes[3], materials[4][6], T[8]}
with the materials (epsilon, mu, kappa, real part first) core first and the
embedding medium last, and T(p, q) column-major: (0,0), (1,0), (0,1), (1,1),
each to 30 significant digits.

The transfer matrix of every interface is formed numerically as
M_i = W_out^-1 W_in by a numerical inverse (LU) at high precision, not by any closed form.
On each side W has, for the wave of kind k (0 regular j_l, 1 outgoing h_l) and
helicity sign s (-1 for index 0, argument x (n - kappa); +1 for index 1,
argument x (n + kappa)), the column (s f, f~, f / z, s f~ / z) with
f~ = f' + f / a, n = sqrt(epsilon mu) and z = sqrt(mu / epsilon) (principal
roots). Amplitudes are ordered 2 kind + helicity index. From S_0 = [I; 0],
S_(i+1) = M_i S_i, and with S_n = [A; B], T = B A^-1.

The radial functions come from the finite sums of the spherical Hankel
functions, h_l(z) = (-i)^(l+1) e^(iz) / z sum_k i^k (l+k)! / (k! (l-k)! (2z)^k),
h2_l likewise with i -> -i, j_l = (h_l + h2_l) / 2, and
f_l' = f_(l-1) - (l + 1) f_l / z; the precision (500 digits) covers the
cancellation in j_l of high degree at small arguments. The sums are checked
against mpmath's besselj, and every table entry against a second run at 600
digits.

Run: python3 gen_mie_table.py
"""
import os

import mpmath as mp

HERE = os.path.dirname(os.path.abspath(__file__))
DIGITS = 500

VACUUM = (1.0, 0.0, 1.0, 0.0, 0.0, 0.0)

# name, materials (core first, medium last), size fractions of the outer size
CONFIGS = [
    ("homogeneous lossy", [(2.24, 0.3, 1.0, 0.0, 0.0, 0.0), VACUUM], [1.0]),
    ("homogeneous mu", [(4.0, 0.5, 1.3, 0.02, 0.0, 0.0), (1.69, 0.0, 1.0, 0.0, 0.0, 0.0)], [1.0]),
    ("coated", [(6.0, 0.8, 1.0, 0.0, 0.0, 0.0), (2.1, 0.0, 1.0, 0.0, 0.0, 0.0), VACUUM], [0.6, 1.0]),
    ("three layers",
     [(3.0, 0.2, 1.1, 0.0, 0.0, 0.0), (1.7, 0.01, 1.0, 0.0, 0.0, 0.0), (2.5, 0.0, 0.9, 0.05, 0.0, 0.0),
      (1.7689, 0.0, 1.0, 0.0, 0.0, 0.0)], [0.3, 0.65, 1.0]),
    ("chiral layers",
     [(2.5, 0.1, 1.0, 0.0, 0.2, 0.01), (1.8, 0.0, 1.05, 0.0, -0.1, 0.0), VACUUM], [0.5, 1.0]),
    ("chiral embedding", [(3.0, 0.2, 1.0, 0.0, 0.1, 0.0), (1.5, 0.0, 1.0, 0.0, 0.05, 0.0)], [1.0]),
]
SIZES = [0.5, 2.0, 10.0, 40.0, 100.0]
DEGREES = [1, 2, 10, 40]
HIGH_DEGREE = 128
HIGH_DEGREE_SIZES = [20.0, 50.0, 100.0]


def hankel(l, z, sign):
    """h_l (sign +1) or the second-kind h2_l (sign -1) by the finite sum."""
    i = mp.mpc(0, sign)
    total = mp.mpc(0)
    for k in range(l + 1):
        total += i**k * mp.factorial(l + k) / (mp.factorial(k) * mp.factorial(l - k) * (2 * z) ** k)
    return (-i) ** (l + 1) * mp.exp(i * z) / z * total


def radial(l, z):
    """((j, j~), (h, h~)) at z."""
    out = []
    h1 = [hankel(l - 1, z, 1), hankel(l, z, 1)]
    h2 = [hankel(l - 1, z, -1), hankel(l, z, -1)]
    j = [(a + b) / 2 for a, b in zip(h1, h2)]
    for f in (j, h1):
        value = f[1]
        derivative = f[0] - (l + 1) * f[1] / z
        out.append((value, derivative + value / z))
    return out


def w_matrix(l, a_minus, a_plus, z):
    w = mp.matrix(4, 4)
    for h, (s, a) in enumerate(((-1, a_minus), (1, a_plus))):
        for kind, (f, fn) in enumerate(radial(l, a)):
            col = 2 * kind + h
            w[0, col] = s * f
            w[1, col] = fn
            w[2, col] = f / z
            w[3, col] = s * fn / z
    return w


def material(parts):
    eps = mp.mpc(parts[0], parts[1])
    mu = mp.mpc(parts[2], parts[3])
    kappa = mp.mpc(parts[4], parts[5])
    return mp.sqrt(eps * mu), mp.sqrt(mu / eps), kappa


def coefficients(l, sizes, materials):
    s = mp.matrix(4, 2)
    s[0, 0] = 1
    s[1, 1] = 1
    for i, x in enumerate(sizes):
        x = mp.mpf(x)
        n_in, z_in, k_in = material(materials[i])
        n_out, z_out, k_out = material(materials[i + 1])
        w_in = w_matrix(l, x * (n_in - k_in), x * (n_in + k_in), z_in)
        w_out = w_matrix(l, x * (n_out - k_out), x * (n_out + k_out), z_out)
        m = mp.inverse(w_out) * w_in
        s = m * s
    a = s[0:2, 0:2]
    b = s[2:4, 0:2]
    return b * mp.inverse(a)


def check_sums():
    for l in (1, 7, 40):
        for z in (mp.mpc(0.7, 0.2), mp.mpc(30, -1.5), mp.mpc(-4, 0.3)):
            j = radial(l, z)[0][0]
            ref = mp.sqrt(mp.pi / (2 * z)) * mp.besselj(l + 0.5, z)
            assert abs(j - ref) <= mp.mpf(10) ** (-40) * abs(ref), (l, z)


def cases():
    for name, materials, fractions in CONFIGS:
        for l in DEGREES + [HIGH_DEGREE]:
            for outer in (HIGH_DEGREE_SIZES if l == HIGH_DEGREE else SIZES):
                sizes = [f * outer for f in fractions]
                yield name, l, sizes, materials


def literal(x):
    return mp.nstr(x, 30, min_fixed=-1, max_fixed=-1, strip_zeros=False).replace("e+", "e")


def main():
    mp.mp.dps = DIGITS
    check_sums()
    rows = []
    worst = mp.mpf(0)
    for name, l, sizes, materials in cases():
        mp.mp.dps = DIGITS
        t = coefficients(l, sizes, materials)
        mp.mp.dps = DIGITS + 100
        again = coefficients(l, sizes, materials)
        scale = max(abs(t[p, q]) for p in range(2) for q in range(2))
        worst = max(worst, max(abs(t[p, q] - again[p, q]) for p in range(2) for q in range(2)) / scale)
        mp.mp.dps = DIGITS
        entries = [t[0, 0], t[1, 0], t[0, 1], t[1, 1]]
        parts = ", ".join(f"{literal(e.real)}, {literal(e.imag)}" for e in entries)
        padded = sizes + [0.0] * (3 - len(sizes))
        mats = list(materials) + [(0.0,) * 6] * (4 - len(materials))
        mtext = ", ".join("{" + ", ".join(repr(float(v)) for v in m) + "}" for m in mats)
        rows.append(f'    {{"{name}", {l}, {len(sizes)}, {{{", ".join(repr(float(v)) for v in padded)}}}, '
                    f"{{{mtext}}}, {{{parts}}}}},")
    with open(os.path.join(HERE, "mie_table.inc"), "w") as out:
        out.write("// Generated by gen_mie_table.py (mpmath); do not edit.\n")
        out.write("// {label, l, layers, sizes, materials {eps, mu, kappa}, T column-major}\n")
        out.write("\n".join(rows) + "\n")
    print(f"{len(rows)} cases; largest change at {DIGITS + 100} digits relative to max |T|: {mp.nstr(worst, 3)}")


if __name__ == "__main__":
    main()
