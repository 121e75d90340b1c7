"""Independent oracles of spherical translation coefficients: the closed
coupling formula (sympy Wigner 3j symbols, Legendre polynomials with exact
integer coefficients) evaluated with mpmath, and vector spherical waves built
in NumPy from scipy.special."""
import functools
import math

import mpmath
import numpy as np
import scipy.special as sc
import sympy
from sympy.physics.wigner import wigner_3j

mpmath.mp.dps = 40


@functools.lru_cache(maxsize=None)
def _w3j(l1, l2, l3, m1, m2, m3):
    return mpmath.mpf(sympy.N(wigner_3j(l1, l2, l3, m1, m2, m3), 50))


def coupling_terms(destination, source, helicity):
    """[(p, q, c)] of the coefficient from the source (l, m, qol) to the
    destination (lam, mu, pol), straight from the closed formula."""
    lam, mu, pol = destination
    l, m, qol = source
    if helicity and pol != qol:
        return []
    kinds = (0, 1) if helicity else ((0,) if pol == qol else (1,))
    q = m - mu
    s0 = (-1) ** m * mpmath.mpf(1) / 2 * mpmath.sqrt(mpmath.mpf((2 * l + 1) * (2 * lam + 1)) /
                                                      (l * (l + 1) * lam * (lam + 1)))
    terms = []
    for k in kinds:
        for p in range(l + lam - k, max(abs(l - lam) + k, abs(q)) - 1, -2):
            if k == 0:
                f = mpmath.mpf(l * (l + 1) + lam * (lam + 1) - p * (p + 1))
            else:
                f = mpmath.sqrt(mpmath.mpf((l + lam + 1 + p) * (l + lam + 1 - p) * (p + lam - l) * (p + l - lam)))
            ratio = mpmath.sqrt(mpmath.factorial(p - q) / mpmath.factorial(p + q))
            c = (s0 * f * mpmath.mpc(0, 1) ** (lam - l + p) * (2 * p + 1) * ratio *
                 _w3j(l, lam, p, m, -mu, mu - m) * _w3j(l, lam, p - k, 0, 0, 0))
            if k == 1 and helicity:
                c *= 2 * qol - 1
            if c != 0:
                terms.append((p, q, c))
    return terms


@functools.lru_cache(maxsize=None)
def _reduced_legendre_poly(p, q):
    """P_p^q(u) / (1 - u^2)^(|q|/2) as exact polynomial coefficients (numerator,
    denominator) by descending power of u, Condon-Shortley phase: the q-th
    derivative of P_p(u) = 2^-p sum_k (-1)^k C(p, k) C(2p - 2k, p) u^(p - 2k)."""
    n = abs(q)
    scale_num, scale_den = (-1) ** n, 2 ** p
    if q < 0:  # P_p^-n = (-1)^n (p - n)! / (p + n)! P_p^n
        scale_num *= (-1) ** n * math.factorial(p - n)
        scale_den *= math.factorial(p + n)
    coefficients = [(0, 1)] * (p - n + 1)
    for k in range(p // 2 + 1):
        power = p - 2 * k
        if power < n:
            break
        c = (-1) ** k * math.comb(p, k) * math.comb(2 * (p - k), p) * math.factorial(power) // math.factorial(power - n)
        coefficients[p - n - (power - n)] = (c * scale_num, scale_den)
    return coefficients


def _reduced_legendre(p, q, u):
    """The exact polynomial at u, with digits to spare for the cancellation
    between its large alternating coefficients."""
    with mpmath.workdps(160):
        coefficients = [mpmath.mpf(a) / b for a, b in _reduced_legendre_poly(p, q)]
        return +mpmath.polyval(coefficients, u)


def _sine(theta):
    """sin theta turned to Re >= 0: the sine of the reduced Legendre functions."""
    s = mpmath.sin(theta)
    return -s if s.real < 0 else s


def radial(p, x, singular):
    x = mpmath.mpc(x)
    factor = mpmath.sqrt(mpmath.pi / (2 * x))
    j = factor * mpmath.besselj(p + mpmath.mpf(1) / 2, x)
    if not singular:
        return j
    return j + 1j * factor * mpmath.bessely(p + mpmath.mpf(1) / 2, x)


def polar_terms(destination, source, helicity, singular, x, theta, phi):
    """The terms c z_p(x) P_p^q(cos theta) e^{i q phi} of one coefficient, in mpmath."""
    theta, phi = mpmath.mpc(theta), mpmath.mpc(phi)
    with mpmath.workdps(160):
        u = mpmath.cos(theta)
    s = _sine(theta)
    out = []
    for p, q, c in coupling_terms(destination, source, helicity):
        legendre = _reduced_legendre(p, q, u) * s ** abs(q)
        out.append(c * radial(p, x, singular) * legendre * mpmath.exp(1j * q * phi))
    return out


# ---- Vector spherical waves ---------------------------------------------------------------


def _harmonic(l, m, theta, phi):
    return sc.sph_harm_y(l, m, theta, phi) if abs(m) <= l else np.zeros(np.shape(theta), complex)


def vector_wave(l, m, pol, helicity, singular, k, points):
    """M, N (parity, pol 0 / 1) or A = (N + (2 pol - 1) M)/sqrt 2 (helicity) of
    degree l and order m at Cartesian points (n, 3), in Cartesian components."""
    x, y, z = points.T
    r = np.sqrt(x * x + y * y + z * z)
    theta, phi = np.arccos(z / r), np.arctan2(y, x)
    kr = k * r
    jn = sc.spherical_jn(l, kr)
    djn = sc.spherical_jn(l, kr, derivative=True)
    if singular:
        zl = jn + 1j * sc.spherical_yn(l, kr)
        dzl = djn + 1j * sc.spherical_yn(l, kr, derivative=True)
    else:
        zl, dzl = jn, djn
    root = np.sqrt(l * (l + 1))
    ylm = _harmonic(l, m, theta, phi)
    # dY/dtheta = m cot(theta) Y_lm + sqrt((l - m)(l + m + 1)) e^{-i phi} Y_l,m+1
    dy = m / np.tan(theta) * ylm + np.sqrt((l - m) * (l + m + 1)) * np.exp(-1j * phi) * _harmonic(l, m + 1, theta, phi)
    pi_part = m * ylm / (np.sin(theta) * root)
    tau = dy / root
    zero = np.zeros_like(ylm)
    m_wave = np.stack([zero, -pi_part, -1j * tau]) * zl
    q = zl / kr
    d = dzl + q
    n_wave = np.stack([1j * root * q * ylm, 1j * d * tau, -d * pi_part])
    if helicity:
        spherical = (n_wave + (2 * pol - 1) * m_wave) / np.sqrt(2)
    else:
        spherical = n_wave if pol == 1 else m_wave
    # (r, theta, phi) unit vectors in Cartesian components.
    st, ct, sp, cp = np.sin(theta), np.cos(theta), np.sin(phi), np.cos(phi)
    e_r = np.stack([st * cp, st * sp, ct])
    e_theta = np.stack([ct * cp, ct * sp, -st])
    e_phi = np.stack([-sp, cp, np.zeros_like(st)])
    return (spherical[0] * e_r + spherical[1] * e_theta + spherical[2] * e_phi).T


def polar_of(vector):
    """(r, theta, phi) of a real Cartesian vector."""
    vector = np.asarray(vector, float)
    r = np.linalg.norm(vector)
    return r, np.arccos(vector[2] / r), np.arctan2(vector[1], vector[0])
