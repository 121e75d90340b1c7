"""Vector waves in Cartesian components built in NumPy from scipy.special.

Spherical (normalized harmonics Y_lm, Condon-Shortley phase), with
X_lm = L Y_lm / sqrt(l(l + 1)), L = -i r x grad:
  M = z_l(kr) X_lm,  N = curl M / k,
z_l = j_l (regular) or h_l = sqrt(pi/2x) hankel1(l + 1/2, x) (singular).
Cylindrical, k_rho = sqrt(k^2 - kz^2) with Im k_rho >= 0, e = e^{i(m phi + kz z)}:
  M = (i m Z/(k_rho rho), -Z', 0) e,  N = (i kz Z', -kz m Z/(k_rho rho), k_rho Z) e / k
in (rho, phi, z) components, Z = J_m or H1_m of k_rho rho.
Parity basis: polarization 0 is M, 1 is N; helicity basis: (N + (2p - 1) M) / sqrt 2,
each polarization with its own wavenumber ks[p].
"""
import numpy as np
import scipy.special as sc


def spherical_z(l, x, singular):
    if singular:
        return np.sqrt(np.pi / (2 * x)) * sc.hankel1(l + 0.5, x)
    return sc.spherical_jn(l, x)


def harmonic(l, m, theta, phi):
    if abs(m) > l:
        return np.zeros(np.shape(theta), complex)
    return sc.sph_harm_y(l, m, theta, phi)


def angular_parts(l, m, theta, phi):
    """Y, pi = m Y / (sin theta sqrt(l(l+1))), tau = dY/dtheta / sqrt(l(l+1))."""
    root = np.sqrt(l * (l + 1.0))
    y = harmonic(l, m, theta, phi)
    dy = m / np.tan(theta) * y + np.sqrt(max((l - m) * (l + m + 1), 0)) * np.exp(-1j * phi) * harmonic(
        l, m + 1, theta, phi)
    return y, m * y / (np.sin(theta) * root), dy / root


def spherical_frame(d):
    x, y, z = d[..., 0], d[..., 1], d[..., 2]
    r = np.sqrt(x * x + y * y + z * z)
    theta, phi = np.arccos(z / r), np.arctan2(y, x)
    st, ct, sp, cp = np.sin(theta), np.cos(theta), np.sin(phi), np.cos(phi)
    unit_r = np.stack([st * cp, st * sp, ct], -1)
    unit_theta = np.stack([ct * cp, ct * sp, -st], -1)
    unit_phi = np.stack([-sp, cp, np.zeros_like(sp)], -1)
    return r, theta, phi, unit_r, unit_theta, unit_phi


def vector_harmonic_x(l, m, direction):
    """X_lm at the unit direction(s), Cartesian."""
    _, theta, phi, _, unit_theta, unit_phi = spherical_frame(np.asarray(direction, float))
    _, pi_part, tau = angular_parts(l, m, theta, phi)
    return -pi_part[..., None] * unit_theta - 1j * tau[..., None] * unit_phi


def spherical_mn(l, m, k, d, singular):
    """M and N of degree l, order m at displacements d (P, 3), Cartesian."""
    r, theta, phi, unit_r, unit_theta, unit_phi = spherical_frame(d)
    x = k * r
    z = spherical_z(l, x, singular)
    radial_slope = spherical_z(l - 1, x, singular) - l * z / x  # (x z_l)'/x
    y, pi_part, tau = angular_parts(l, m, theta, phi)
    root = np.sqrt(l * (l + 1.0))
    m_wave = (z * -pi_part)[:, None] * unit_theta + (z * -1j * tau)[:, None] * unit_phi
    n_wave = ((1j * root * z / x * y)[:, None] * unit_r + (1j * radial_slope * tau)[:, None] * unit_theta
              + (-radial_slope * pi_part)[:, None] * unit_phi)
    return m_wave, n_wave


def k_rho(k, kz):
    value = np.sqrt(complex(k * k - kz * kz))
    return -value if value.imag < 0 else value


def cylindrical_mn(kz, m, k, d, singular):
    x, y, z = d[:, 0], d[:, 1], d[:, 2]
    rho, phi = np.hypot(x, y), np.arctan2(y, x)
    kr = k_rho(k, kz)
    a = kr * rho
    big_z = sc.hankel1(m, a) if singular else sc.jv(m, a)
    slope = sc.h1vp(m, a) if singular else sc.jvp(m, a)
    e = np.exp(1j * (m * phi + kz * z))
    polar_m = [1j * m * big_z / a * e, -slope * e, np.zeros_like(e)]
    polar_n = [1j * kz * slope * e / k, -kz * m * big_z / a * e / k, kr * big_z * e / k]

    def cartesian(v):
        return np.stack([v[0] * np.cos(phi) - v[1] * np.sin(phi), v[0] * np.sin(phi) + v[1] * np.cos(phi), v[2]], -1)

    return cartesian(polar_m), cartesian(polar_n)


def polarized(m_wave, n_wave, pol, helicity):
    if helicity:
        return (n_wave + (2 * pol - 1) * m_wave) / np.sqrt(2)
    return n_wave if pol == 1 else m_wave


def operator(modes, positions, points, ks, helicity, singular, cylindrical):
    """G (P, 3, M): column j is mode j's wave at the points."""
    points = np.asarray(points, float)
    columns = []
    for index, label, m, pol in modes:
        d = points - np.asarray(positions[index], float)
        k = ks[pol] if helicity else ks[0]
        if cylindrical:
            m_wave, n_wave = cylindrical_mn(label, m, k, d, singular)
        else:
            m_wave, n_wave = spherical_mn(label, m, k, d, singular)
        columns.append(polarized(m_wave, n_wave, pol, helicity))
    return np.stack(columns, -1)
