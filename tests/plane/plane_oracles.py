"""Closed forms the plane-wave binding tests compare against, written from the
mathematics with NumPy and SciPy only."""
import numpy as np
from scipy.special import gammaln, lpmv


def polarization(k, p, helicity):
    """The polarization vector of the plane wave (k, p): with the algebraic norms
    k = sqrt(k.k), k_t = sqrt(kx^2 + ky^2), the parity vectors
    M = (i sin phi, -i cos phi, 0) (p = 0) and N = (-cos t cos phi, -cos t sin phi, sin t)
    (p = 1); on the z axis phi = 0. Helicity: (N + (2p - 1) M) / sqrt 2."""
    kx, ky, kz = (complex(c) for c in k)
    kk = np.sqrt(kx * kx + ky * ky + kz * kz)
    kt = np.sqrt(kx * kx + ky * ky)
    cos_t, sin_t = kz / kk, kt / kk
    cos_phi, sin_phi = (kx / kt, ky / kt) if kt != 0 else (1.0, 0.0)
    n = np.array([-cos_t * cos_phi, -cos_t * sin_phi, sin_t])
    m = np.array([1j * sin_phi, -1j * cos_phi, 0.0])
    if helicity:
        return (n + (2 * p - 1) * m) / np.sqrt(2)
    return n if p == 1 else m


def field(vectors, polarizations, points, coefficients, helicity):
    """(P, 3, M) of e_j exp(i k_j.r_p), or (P, 3) of its sum weighted by c_j."""
    e = np.array([polarization(k, p, helicity) for k, p in zip(vectors, polarizations)])  # (M, 3)
    phases = np.exp(1j * (points @ vectors.T))  # (P, M)
    operator = phases[:, None, :] * e.T[None, :, :]
    return operator if coefficients is None else operator @ coefficients


def spherical_amplitude(k, l, m, q, p, helicity):
    """The amplitude of the regular spherical wave (l, m, q) in the plane wave (k, p)
    at a real wavevector off the z axis, from scipy's lpmv (Condon-Shortley phase):
    2 i^l sqrt(pi (2l + 1) / (l (l + 1))) sqrt((l - m)! / (l + m)!) e^{-i m phi} F,
    F = tau + (2p - 1) pi (helicity, 0 unless q = p), tau (q = p) or pi (parity),
    pi = m P_l^m / sin t, tau = dP_l^m / dt = (l x P_l^m - (l + m) P_{l-1}^m) / sin t."""
    if helicity and q != p:
        return 0.0
    kx, ky, kz = (float(np.real(c)) for c in k)
    kk, kt = np.sqrt(kx * kx + ky * ky + kz * kz), np.hypot(kx, ky)
    x, s = kz / kk, kt / kk
    phi = np.arctan2(ky, kx)
    p_lm = lpmv(m, l, x)
    p_below = lpmv(m, l - 1, x) if abs(m) <= l - 1 else 0.0
    pi_lm = m * p_lm / s
    tau_lm = (l * x * p_lm - (l + m) * p_below) / s
    if helicity:
        f = tau_lm + (2 * p - 1) * pi_lm
    else:
        f = tau_lm if q == p else pi_lm
    norm = 2 * np.sqrt(np.pi * (2 * l + 1) / (l * (l + 1))) * np.exp(0.5 * (gammaln(l - m + 1) - gammaln(l + m + 1)))
    return norm * 1j ** l * np.exp(-1j * m * phi) * f


def permutation_pair(k, turns, polarization_of):
    """(a, b) by projection: the permuted M wave of k is a M(k') + b N(k'), so
    a = -(M(k') . M~), b = N(k') . M~ (bilinear), where k' and M~ are k and M(k)
    with the axes turned (x, y, z) -> (z, x, y) `turns` times. `polarization_of(k, p)`
    gives the parity vectors (p = 0: M, p = 1: N)."""
    order = [(0, 1, 2), (2, 0, 1), (1, 2, 0)][turns % 3]
    k_turned = [k[a] for a in order]
    m_turned = np.asarray(polarization_of(k, 0))[list(order)]
    a = -np.dot(np.asarray(polarization_of(k_turned, 0)), m_turned)
    b = np.dot(np.asarray(polarization_of(k_turned, 1)), m_turned)
    return a, b
