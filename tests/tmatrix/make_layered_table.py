"""Writes layered_table.py: extinction and scattering efficiencies of achiral,
nonmagnetic layered spheres by the transfer recursion in mpmath (40 digits).

In layer j (relative index m_j, size parameters x in the medium) a multipole
of degree n has the radial function v = A psi_n(m_j x) + B xi_n(m_j x) with the
Riccati-Bessel functions psi_n(z) = z j_n(z), xi_n(z) = z h_n(z). Across an
interface at x, the TM part keeps v and v' / m, the TE part v / m and v'; the
core holds A = 1, B = 0, and outside v is proportional to psi - a xi (TM) or
psi - b xi (TE). Then Q_ext = (2 / x^2) sum (2n + 1) Re(a + b) and
Q_sca = (2 / x^2) sum (2n + 1) (|a|^2 + |b|^2) with x the outer size parameter.

Run: python make_layered_table.py > layered_table.py
"""
import mpmath as mp

mp.mp.dps = 40

# radii, permittivities (core outward, medium last), k0
CASES = [
    ([0.5, 1.0], [4.0 + 0.2j, 2.25 + 0j, 1.0 + 0j], 2.0),
    ([0.4, 0.7, 1.2], [1.5 + 0j, 6.0 + 1.0j, 2.0 + 0.05j, 1.44 + 0j], 1.7),
    ([1.0], [2.56 + 0j, 1.21 + 0j], 3.1),
]


def degrees(k0, radii, eps):
    """The degree limit the test uses for a case."""
    x = k0 * (eps[-1] ** 0.5).real * radii[-1]
    return int(x + 4 * x ** (1 / 3) + 8)


def psi(n, z):
    return z * mp.sqrt(mp.pi / (2 * z)) * mp.besselj(n + mp.mpf(1) / 2, z)


def xi(n, z):
    root = mp.sqrt(mp.pi / (2 * z))
    return z * root * (mp.besselj(n + mp.mpf(1) / 2, z) + 1j * mp.bessely(n + mp.mpf(1) / 2, z))


def with_derivative(f, n, z):
    """f_n(z) and f_n'(z) = f_(n-1)(z) - n f_n(z) / z."""
    value = f(n, z)
    return value, f(n - 1, z) - n * value / z


def coefficient(n, sizes, indices, tm):
    a, b = mp.mpc(1), mp.mpc(0)
    for j, x in enumerate(sizes):
        inner, outer = indices[j], indices[j + 1]
        p, dp = with_derivative(psi, n, inner * x)
        h, dh = with_derivative(xi, n, inner * x)
        v, dv = a * p + b * h, a * dp + b * dh
        if tm:
            value, slope = v, outer * dv / inner
        else:
            value, slope = outer * v / inner, dv
        p, dp = with_derivative(psi, n, outer * x)
        h, dh = with_derivative(xi, n, outer * x)
        # Wronskian psi xi' - psi' xi = i.
        a, b = (value * dh - slope * h) / 1j, (slope * p - value * dp) / 1j
    return -b / a


def efficiencies(radii, eps, k0):
    n_out = mp.sqrt(mp.mpc(eps[-1])).real
    sizes = [mp.mpf(k0) * n_out * mp.mpf(r) for r in radii]
    indices = [mp.sqrt(mp.mpc(e)) / n_out for e in eps]
    x = sizes[-1]
    qext = qsca = mp.mpf(0)
    for n in range(1, degrees(k0, radii, eps) + 1):
        an, bn = coefficient(n, sizes, indices, True), coefficient(n, sizes, indices, False)
        qext += (2 * n + 1) * (an + bn).real
        qsca += (2 * n + 1) * (abs(an) ** 2 + abs(bn) ** 2)
    return float(2 * qext / x ** 2), float(2 * qsca / x ** 2)


if __name__ == "__main__":
    print('"""Efficiencies of layered spheres; written by make_layered_table.py."""')
    print("# (radii, epsilon core outward and medium last, k0, Q_ext, Q_sca)")
    print("CASES = [")
    for radii, eps, k0 in CASES:
        qext, qsca = efficiencies(radii, eps, k0)
        print(f"    ({radii!r}, {eps!r}, {k0!r}, {qext!r}, {qsca!r}),")
    print("]")
