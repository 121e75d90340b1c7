"""Independent NumPy/SciPy forms of the EBCM surface sum and of the Mie coefficients.

Vector waves: M = curl(r psi), N = curl M / k with psi = z_l(k r) P_l^m(cos t) e^{i m phi}
(Condon-Shortley phase), times i sqrt((2l+1)/(4 pi l(l+1))) sqrt((l-m)!/(l+m)!); helicity
p gives (N + (2p - 1) M)/sqrt 2. In spherical components at azimuth 0:

    M = z_l [ (i m / sin t) P  t^  -  dP/dt  phi^ ]
    N = l(l+1) z_l / x  P  r^  +  (x z_l)'/x [ dP/dt  t^  +  (i m / sin t) P  phi^ ],   x = k r.
"""
import math

import numpy as np
import scipy.special as sc


def legendre(l, m, t):
    """P_l^m(cos t) and dP_l^m(cos t)/dt, any sign of m."""
    x = np.cos(t)
    if m < 0:
        factor = (-1) ** m * math.factorial(l + m) / math.factorial(l - m)
        p, dp = legendre(l, -m, t)
        return factor * p, factor * dp
    p = sc.lpmv(m, l, x)
    # (1 - x^2) dP/dx = (l + 1) x P_l^m - (l - m + 1) P_{l+1}^m, and dP/dt = -sin t dP/dx
    p_next = sc.lpmv(m, l + 1, x)
    dp = -((l + 1) * x * p - (l - m + 1) * p_next) / np.sin(t)
    return p, dp


def radial(l, x, singular):
    """z_l(x) and (x z_l(x))'/x for the regular (j_l) or outgoing (h_l) function."""
    z = sc.spherical_jn(l, x) + 0j
    dz = sc.spherical_jn(l, x, derivative=True) + 0j
    if singular:
        z = z + 1j * sc.spherical_yn(l, x)
        dz = dz + 1j * sc.spherical_yn(l, x, derivative=True)
    return z, z / x + dz


def wave(l, m, p, k, r, t, singular):
    """The helicity wave (N + (2p - 1) M)/sqrt 2 at the points r (cos ..) in the x-z plane, shape (S, 3)."""
    x = k * r
    z, dxz = radial(l, x, singular)
    big_p, dp = legendre(l, m, t)
    sin, cos = np.sin(t), np.cos(t)
    m_theta = z * 1j * m / sin * big_p
    m_phi = -z * dp
    n_r = l * (l + 1) * z / x * big_p
    n_theta = dxz * dp
    n_phi = dxz * 1j * m / sin * big_p
    sign = 2 * p - 1
    v_r = n_r / np.sqrt(2)
    v_theta = (n_theta + sign * m_theta) / np.sqrt(2)
    v_phi = (n_phi + sign * m_phi) / np.sqrt(2)
    norm = 1j * math.sqrt((2 * l + 1) / (4 * math.pi * l * (l + 1))) * math.sqrt(
        math.factorial(l - m) / math.factorial(l + m))
    cartesian = np.stack([v_r * sin + v_theta * cos, v_phi, v_r * cos - v_theta * sin], axis=-1)
    return norm * cartesian


def qmat(samples, destination, source, ks, zs, singular, radial_area_factor):
    """The surface sum of the Q matrix, entry by entry."""
    t, w, r, dr = (samples[:, c] for c in range(4))
    sin, cos = np.sin(t), np.cos(t)
    weight = sin * w * (r if radial_area_factor else 1.0)
    normal = np.stack([r * sin - dr * cos, 0 * r, r * cos + dr * sin], axis=-1)
    sigma = (-1.0, 1.0)
    a = [wave(l, -m, p, ks[0][p], r, t, False) for l, m, p in destination]
    b = [wave(l, m, q, ks[1][q], r, t, singular) for l, m, q in source]
    q_matrix = np.zeros((len(destination), len(source)), complex)
    for i, (_, mi, p) in enumerate(destination):
        for j, (_, mj, q) in enumerate(source):
            if mi != mj:
                continue
            f = sigma[q] * zs[0] + sigma[p] * zs[1]
            triple = np.einsum("sc,sc->s", normal, np.cross(a[i], b[j]))
            q_matrix[i, j] = f * np.sum(weight * triple)
    return q_matrix


def mie_ab(l, x, n):
    """The Mie coefficients a_l, b_l of a homogeneous sphere (relative index n, mu = 1)
    from Riccati-Bessel functions psi(z) = z j_l(z), xi(z) = z h_l(z)."""
    def psi(z):
        return z * sc.spherical_jn(l, z), sc.spherical_jn(l, z) + z * sc.spherical_jn(l, z, derivative=True)

    def xi(z):
        h = sc.spherical_jn(l, z) + 1j * sc.spherical_yn(l, z)
        dh = sc.spherical_jn(l, z, derivative=True) + 1j * sc.spherical_yn(l, z, derivative=True)
        return z * h, h + z * dh

    p_in, dp_in = psi(n * x)
    p_out, dp_out = psi(x)
    x_out, dx_out = xi(x)
    a = (n * p_in * dp_out - p_out * dp_in) / (n * p_in * dx_out - x_out * dp_in)
    b = (p_in * dp_out - n * p_out * dp_in) / (p_in * dx_out - n * x_out * dp_in)
    return a, b


def gauss_profile(nodes, radius, slope=None):
    """Samples (t, w, r(t), r'(t)) of Gauss-Legendre nodes mapped to [0, pi]."""
    x, w = np.polynomial.legendre.leggauss(nodes)
    t = (x + 1) * np.pi / 2
    r = radius(t)
    dr = slope(t) if slope is not None else np.zeros_like(t)
    return np.stack([t, w * np.pi / 2, r, dr], axis=-1)


def spheroid(nodes, a, c):
    """A spheroid of semi-axes a (x, y) and c (z)."""
    def radius(t):
        return 1 / np.sqrt(np.sin(t) ** 2 / a ** 2 + np.cos(t) ** 2 / c ** 2)

    def slope(t):
        return -radius(t) ** 3 * np.sin(t) * np.cos(t) * (1 / a ** 2 - 1 / c ** 2)

    return gauss_profile(nodes, radius, slope)


def default_modes(lmax):
    """l = 1 .. lmax, m = -l .. l, polarization 1 before 0."""
    return [(l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]
