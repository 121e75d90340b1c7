"""Vector waves and plane waves in NumPy from scipy.special, for the channel oracles.

Spherical waves: M = curl(r psi), N = curl(M) / k with psi = z_l(k r) P_l^m(cos t) e^{i m p},
times i sqrt((2l+1)/(4 pi l(l+1))) sqrt((l-m)!/(l+m)!). Cylindrical waves: M = curl(psi z) / krho,
N = curl(M) / k with psi = Z_m(krho rho) e^{i m p} e^{i kz z}. Plane-wave polarizations: T = -theta_hat
and F = -i phi_hat of the wave vector. A label p means (N + (2p-1) M)/sqrt(2) in the helicity basis and
N (p = 1) or M (p = 0) in the parity basis; for plane waves T plays N and F plays M.
"""
import math

import numpy as np
from scipy import special as sp


def polarized(m, n, p, helicity):
    if not helicity:
        return n if p == 1 else m
    return (n + (2 * p - 1) * m) / math.sqrt(2.0)


def ferrers(l, m, x):
    """P_l^m with the Condon-Shortley phase for any integer m; 0 for |m| > l."""
    if abs(m) > l or l < 0:
        return np.zeros_like(x)
    if m >= 0:
        return sp.lpmv(m, l, x)
    return (-1) ** m * math.exp(math.lgamma(l + m + 1) - math.lgamma(l - m + 1)) * sp.lpmv(-m, l, x)


def spherical_waves(l, m, k, d, outgoing):
    """(M, N) of degree l and order m at real displacements d (..., 3)."""
    x, y, z = d[..., 0], d[..., 1], d[..., 2]
    rho = np.hypot(x, y)
    r = np.hypot(rho, z)
    ct, st, cp, spp = z / r, rho / r, x / rho, y / rho
    er = np.stack([st * cp, st * spp, ct], -1)
    et = np.stack([ct * cp, ct * spp, -st], -1)
    ep = np.stack([-spp, cp, np.zeros_like(x)], -1)
    kr = k * r
    if outgoing:  # h_l from H_{l+1/2}, which stays accurate where Im kr is large
        f = np.sqrt(np.pi / (2 * kr)) * sp.hankel1(l + 0.5, kr)
        df = np.sqrt(np.pi / (2 * kr)) * sp.hankel1(l - 0.5, kr) - (l + 1) / kr * f
    else:
        f, df = sp.spherical_jn(l, kr), sp.spherical_jn(l, kr, True)
    p = ferrers(l, m, ct)
    pi = m * p / st
    tau = (l * ct * p - (l + m) * ferrers(l - 1, m, ct)) / st
    phase = np.exp(1j * m * np.arctan2(y, x))
    c = 1j * math.sqrt((2 * l + 1) / (4 * math.pi * l * (l + 1))) * math.exp(
        0.5 * (math.lgamma(l - m + 1) - math.lgamma(l + m + 1)))
    M = c * (f * phase)[..., None] * (1j * pi[..., None] * et - tau[..., None] * ep)
    radial = (f + kr * df) / kr
    N = c * phase[..., None] * ((l * (l + 1) * f / kr * p)[..., None] * er
                                + radial[..., None] * (tau[..., None] * et + 1j * pi[..., None] * ep))
    return M, N


def cylindrical_waves(m, kz, k, d, outgoing):
    """(M, N) of order m and axial wavenumber kz at real displacements d (..., 3)."""
    x, y, z = d[..., 0], d[..., 1], d[..., 2]
    krho = np.sqrt(k * k - kz * kz + 0j)
    krho = -krho if krho.imag < 0 else krho
    rho = np.hypot(x, y)
    cp, spp = x / rho, y / rho
    if outgoing:
        f, df = sp.hankel1(m, krho * rho), sp.h1vp(m, krho * rho)
    else:
        f, df = sp.jv(m, krho * rho), sp.jvp(m, krho * rho)
    phase = np.exp(1j * m * np.arctan2(y, x) + 1j * kz * z)
    zero = np.zeros_like(x)
    erho, ephi, ez = (np.stack(v, -1) for v in ([cp, spp, zero], [-spp, cp, zero], [zero, zero, zero + 1]))
    psi = f * phase
    dpsi = krho * df * phase
    grad = dpsi[..., None] * erho + (1j * m / rho * psi)[..., None] * ephi + (1j * kz * psi)[..., None] * ez
    M = ((1j * m / rho * psi)[..., None] * erho - dpsi[..., None] * ephi) / krho
    N = (1j * kz * grad + (k * k * psi)[..., None] * ez) / (k * krho)
    return M, N


def plane_waves(kvec, points, transverse):
    """(F, T) e^{i k.r} at points (P, 3); `transverse` is the part of k normal to
    the array's axis or plane (its sign convention: Re >= 0), which fixes sin(theta)."""
    kx, ky, kz = kvec
    k = np.sqrt(kx * kx + ky * ky + kz * kz + 0j)
    ct, st = kz / k, transverse / k
    st = -st if st.real < 0 else st
    cp, spp = kx / transverse, ky / transverse
    theta_hat = np.array([ct * cp, ct * spp, -st])
    phi_hat = np.array([-spp, cp, 0.0])
    phase = np.exp(1j * (points @ np.array([kx, ky, kz])))[:, None]
    return -1j * phi_hat[None, :] * phase, -theta_hat[None, :] * phase


def physical(w):
    """The root with Im w > 0, or Im w = 0 and Re w >= 0."""
    return -w if w.imag < 0 or (w.imag == 0 and w.real < 0) else w


def sphere_modes(lmax, index=0):
    return [(index, l, m, s) for l in range(1, lmax + 1) for m in range(-l, l + 1) for s in (0, 1)]


def cylinder_modes(kz, mmax, index=0):
    return [(index, kz, m, s) for m in range(-mmax, mmax + 1) for s in (0, 1)]
