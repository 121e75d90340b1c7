"""Mie coefficients a_l, b_l of a homogeneous nonmagnetic sphere in vacuum from
Riccati-Bessel functions of scipy.special (psi(z) = z j_l(z), xi(z) = z h_l(z)),
and the default spherical mode order of a sphere."""
import numpy as np
from scipy.special import spherical_jn, spherical_yn


def _psi(l, z):
    return z * spherical_jn(l, z), spherical_jn(l, z) + z * spherical_jn(l, z, derivative=True)


def _xi(l, x):
    h = spherical_jn(l, x) + 1j * spherical_yn(l, x)
    dh = spherical_jn(l, x, derivative=True) + 1j * spherical_yn(l, x, derivative=True)
    return x * h, h + x * dh


def mie_ab(l, x, m):
    """(a_l, b_l) at size parameter x and relative index m."""
    psi_x, dpsi_x = _psi(l, x)
    psi_mx, dpsi_mx = _psi(l, m * x)
    xi_x, dxi_x = _xi(l, x)
    a = (m * psi_mx * dpsi_x - psi_x * dpsi_mx) / (m * psi_mx * dxi_x - xi_x * dpsi_mx)
    b = (psi_mx * dpsi_x - m * psi_x * dpsi_mx) / (psi_mx * dxi_x - m * xi_x * dpsi_mx)
    return a, b


def index(l, m, p):
    """Row of mode (l, m, polarization p) in the default order of one sphere."""
    return 2 * (l * l - 1 + l + m) + (1 - p)


def sphere_modes(position, lmax):
    """The default modes of one sphere as (position index, l, m, polarization)."""
    return [(position, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]
