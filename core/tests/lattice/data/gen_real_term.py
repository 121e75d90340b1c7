"""Writes the references of the real-space Ewald term tests.

Run from this directory: python3 gen_real_term.py
Each row: wave kind (0 spherical, 1 cylindrical), l, m, d, lattice rows,
Bloch vector, shift, k, eta, lattice point n, then the summand
T = P K exp(i kpar . R) and, in the small-split table, its gradient over the
slots (k, r_x, r_y, r_z, kpar_0..d-1, a_ij row-major).

- real_summand_table.inc: K = I_n(k rho, eta) by mpmath quadrature,
  r^l Y_lm by mpmath.spherharm, the cylindrical factor (k (x +- i y))^|m|.
- real_outgoing_table.inc: at eta = 0.1 exp(-0.45 pi i), where the integrand
  vanishes as t -> 0 along the ray, the summand is the outgoing wave
  h_l^(1)(k rho) Y_lm(v) e^(i kpar . R), resp. H_m^(1)(k rho) e^(i m phi) e^(i kpar . R).
- real_small_split_table.inc: small splits; I_n and I_(n+2) by quadrature,
  the gradient by dI_n/dz = -z I_(n+2) and mpmath.diff of P, z and the phase.
"""
import multiprocessing

import mpmath as mp

LATTICES = [
    (1, [[1.3, 0, 0], [0, 0, 0], [0, 0, 0]], [0.4, 0, 0], [(1, 0, 0), (-2, 0, 0)]),
    (2, [[1.1, 0.2, 0], [-0.3, 0.9, 0], [0, 0, 0]], [0.3, -0.5, 0], [(1, -1, 0), (0, 2, 0)]),
    (3, [[1.0, 0.1, 0], [0.2, 1.2, 0.1], [0, -0.3, 0.95]], [0.2, -0.1, 0.4], [(1, 0, -1), (-1, 1, 1)]),
]
SPHERICAL = [(0, 0), (1, 1), (1, -1), (2, 0), (3, -2), (4, 4), (5, -3), (6, 1), (7, -7), (8, -8), (8, 5)]
# Waves that only the plain table adds.
SPHERICAL_PLAIN = [(2, -1), (5, 3)]
CYLINDRICAL = [0, 1, -1, 2, -2, 3, -3, 5, -6, 7, 8, -8]
SHIFT_SPHERICAL = [0.13, -0.21, 0.17]
SHIFT_CYLINDRICAL = [0.13, -0.21, 0.0]


def image(case, x=None):
    """R, v and the phase argument; x optionally overrides the continuous inputs."""
    kind, l, m, d, lat, kpar, shift, k, eta, n = case
    if x is not None:
        k, shift, kpar, lat = x
    axes = (2, 0, 1) if (kind == 0 and d == 1) else (0, 1, 2)
    R = [sum(n[i] * lat[i][j] for i in range(d)) for j in range(3)]
    v = [-mp.mpf(s) for s in shift]
    for i in range(d):
        v[axes[i]] -= R[i]
    phase = sum(kpar[i] * R[i] for i in range(d))
    return R, v, phase


def prefactor(case, k, v):
    kind, l, m = case[0], case[1], case[2]
    if kind == 0:
        rho = mp.sqrt(v[0] ** 2 + v[1] ** 2 + v[2] ** 2)
        theta = mp.acos(v[2] / rho)
        phi = mp.atan2(v[1], v[0])
        return rho ** l * mp.spherharm(l, m, theta, phi) * k ** l * (-1j) * mp.sqrt(2 / mp.pi), 2 * l
    s = -1 if (m < 0 and m % 2 == 1) else 1
    w = v[0] + 1j * v[1] if m >= 0 else v[0] - 1j * v[1]
    return -2j * s / mp.pi * (k * w) ** abs(m), 2 * abs(m) - 1


def kambe(n, z, eta):
    f = lambda u: (eta + u) ** n * mp.exp(-z * z * (eta + u) ** 2 / 2 + 1 / (2 * (eta + u) ** 2))
    a = abs(eta)
    scale = 1 / abs(z)
    pts = sorted({0, a / 100, a / 10, a / 3, a, 3 * a, scale / 4, scale, 3 * scale, 8 * scale})
    return mp.quad(f, [mp.mpf(p) for p in pts] + [mp.inf], maxdegree=10)


def parts(case, x=None):
    k = mp.mpc(*case[7]) if x is None else x[0]
    R, v, phase = image(case, x)
    rho = mp.sqrt(v[0] ** 2 + v[1] ** 2 + v[2] ** 2)
    p, order = prefactor(case, k, v)
    return p, k * rho, mp.exp(1j * phase), order, v, R


def summand(case):
    mp.mp.dps = 30
    eta = mp.mpc(*case[8])
    p, z, phase, order, _, _ = parts(case)
    return p * kambe(order, z, eta) * phase


def outgoing(case):
    mp.mp.dps = 30
    kind, l, m = case[0], case[1], case[2]
    k = mp.mpc(*case[7])
    R, v, phase = image(case)
    rho = mp.sqrt(v[0] ** 2 + v[1] ** 2 + v[2] ** 2)
    if kind == 0:
        theta = mp.acos(v[2] / rho)
        phi = mp.atan2(v[1], v[0])
        z = k * rho
        radial = mp.sqrt(mp.pi / (2 * z)) * mp.hankel1(l + 0.5, z)
        return radial * mp.spherharm(l, m, theta, phi) * mp.exp(1j * phase)
    phi = mp.atan2(v[1], v[0])
    return mp.hankel1(m, k * rho) * mp.exp(1j * m * phi) * mp.exp(1j * phase)


def inputs_of(case):
    kind, l, m, d, lat, kpar, shift, k, eta, n = case
    return [mp.mpc(*k), [mp.mpf(s) for s in shift], [mp.mpf(c) for c in kpar], [[mp.mpf(c) for c in row] for row in lat]]


def moved(case, slot, t):
    """The inputs with slot moved by t."""
    d = case[3]
    x = inputs_of(case)
    if slot == 0:
        x[0] += t
    elif slot < 4:
        x[1][slot - 1] += t
    elif slot < 4 + d:
        x[2][slot - 4] += t
    else:
        i, j = divmod(slot - 4 - d, d)
        x[3][i][j] += t
    return x


def gradient(case):
    mp.mp.dps = 40
    d = case[3]
    eta = mp.mpc(*case[8])
    p, z, phase, order, _, _ = parts(case)
    k0 = kambe(order, z, eta)
    k2 = kambe(order + 2, z, eta)
    dk = -z * k2
    value = p * k0 * phase
    tangents = []
    for slot in range(4 + d + d * d):
        dp = mp.diff(lambda t: parts(case, moved(case, slot, t))[0], 0)
        dz = mp.diff(lambda t: parts(case, moved(case, slot, t))[1], 0)
        dphase = mp.diff(lambda t: parts(case, moved(case, slot, t))[2], 0)
        tangents.append(dp * k0 * phase + p * dk * dz * phase + p * k0 * dphase)
    return value, tangents


def c(x):
    return "%r" % float(x)


def row(case, value, tangents=()):
    kind, l, m, d, lat, kpar, shift, k, eta, n = case
    mat = ", ".join("{%s}" % ", ".join(c(x) for x in r) for r in lat)
    vec = lambda v: "{%s}" % ", ".join(c(x) for x in v)
    out = "{%d, %d, %d, %d, {%s}, %s, %s, {%s, %s}, {%s, %s}, %s, {%s, %s}" % (
        kind, l, m, d, mat, vec(kpar), vec(shift), c(k[0]), c(k[1]), c(eta[0]), c(eta[1]), vec(n),
        c(value.real), c(value.imag))
    out += ", {%s}" % ", ".join("{%s, %s}" % (c(t.real), c(t.imag)) for t in tangents)
    return out + "},"


def cases(etas, ks, waves_sph, waves_cyl):
    out = []
    i = 0
    for d, lat, kpar, points in LATTICES:
        for n in points:
            for l, m in waves_sph:
                out.append((0, l, m, d, lat, kpar, SHIFT_SPHERICAL, ks[i % len(ks)], etas[i % len(etas)], n))
                i += 1
            if d < 3:
                for m in waves_cyl:
                    out.append((1, 0, m, d, lat, kpar, SHIFT_CYLINDRICAL, ks[i % len(ks)], etas[i % len(etas)], n))
                    i += 1
    return out


def small_split_cases():
    etas = [(0.05, 0.0), (0.1, 0.0), (0.2, 0.0), (0.08, 0.03), (0.15, -0.05)]
    out = []
    i = 0
    for d, lat, kpar, points in LATTICES:
        for l, m in [(0, 0), (2, -1), (5, 3)]:
            out.append((0, l, m, d, lat, kpar, SHIFT_SPHERICAL, (1.2, 0.15), etas[i % 5], points[i % 2]))
            i += 1
        if d < 3:
            for m in [0, -3, 4]:
                out.append((1, 0, m, d, lat, kpar, SHIFT_CYLINDRICAL, (0.9, 0.05), etas[i % 5], points[i % 2]))
                i += 1
    return out


def write(name, lines):
    with open(name, "w") as f:
        f.write("// Generated by gen_real_term.py; do not edit.\n")
        f.write("\n".join(lines) + "\n")


def summand_row(case):
    return row(case, summand(case))


def outgoing_row(case):
    return row(case, outgoing(case))


def gradient_row(case):
    value, tangents = gradient(case)
    tangents = tangents + [mp.mpc(0)] * (16 - len(tangents))
    return row(case, value, tangents)


if __name__ == "__main__":
    plain = cases([(0.6, 0.0), (0.5, 0.15)], [(1.2, 0.15), (0.8, 0.0)], SPHERICAL + SPHERICAL_PLAIN, CYLINDRICAL)
    ray = complex(0.1 * mp.exp(-0.45j * mp.pi))
    limit = cases([(ray.real, ray.imag)], [(1.1, 0.0), (1.4, 0.2)], SPHERICAL[::2], CYLINDRICAL[::2])
    with multiprocessing.Pool(3) as pool:
        write("real_summand_table.inc", pool.map(summand_row, plain))
        write("real_outgoing_table.inc", pool.map(outgoing_row, limit))
        write("real_small_split_table.inc", pool.map(gradient_row, small_split_cases()))
