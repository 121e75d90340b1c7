"""Vector harmonics and vector waves built in NumPy from scipy.special, in the
components the bindings return: (r, theta, phi) for harmonics and spherical
waves at real angles, (rho, phi, z) for cylindrical and (x, y, z) for plane
waves. Labels are (l, m, pol); A = (N + (2 pol - 1) M) / sqrt 2."""
import numpy as np
import scipy.special as sc


def harmonic(l, m, theta, phi):
    """Y_lm (Condon-Shortley phase), zero for |m| > l."""
    l, m = np.broadcast_arrays(np.asarray(l), np.asarray(m))
    out = np.zeros(np.broadcast(l, theta).shape, complex)
    ok = np.abs(m) <= l
    y = sc.sph_harm_y(np.where(ok, l, 0), np.where(ok, m, 0), theta, phi)
    return np.where(ok, y, 0)


def harmonic_dtheta(l, m, theta, phi):
    """dY_lm/dtheta = m cot(theta) Y_lm + sqrt((l - m)(l + m + 1)) e^(-i phi) Y_l,m+1."""
    return (m / np.tan(theta) * harmonic(l, m, theta, phi)
            + np.sqrt(np.maximum((l - m) * (l + m + 1), 0)) * np.exp(-1j * phi) * harmonic(l, m + 1, theta, phi))


def _parts(l, m, theta, phi):
    root = np.sqrt(l * (l + 1.0))
    y = harmonic(l, m, theta, phi)
    pi_part = np.where(l > 0, m * y / (np.sin(theta) * np.where(l > 0, root, 1)), 0)
    tau = np.where(l > 0, harmonic_dtheta(l, m, theta, phi) / np.where(l > 0, root, 1), 0)
    return y, pi_part, tau


def vsh(kind, l, m, theta, phi):
    y, pi_part, tau = _parts(l, m, theta, phi)
    zero = np.zeros_like(y)
    return {"X": np.stack([zero, -pi_part, -1j * tau]),
            "Y": np.stack([zero, 1j * tau, -pi_part]),
            "Z": np.stack([1j * y, zero, zero])}[kind].T


def _polarized(m_wave, n_wave, pol, wave):
    if wave == "M":
        return m_wave
    if wave == "N":
        return n_wave
    return (n_wave + (2 * pol - 1) * m_wave) / np.sqrt(2)


def vsw(wave, singular, l, m, pol, x, theta, phi):
    """Spherical waves; l = 0 and |m| > l give zeros."""
    jn, djn = sc.spherical_jn(l, x), sc.spherical_jn(l, x, derivative=True)
    if singular:
        z = jn + 1j * sc.spherical_yn(l, x)
        dz = djn + 1j * sc.spherical_yn(l, x, derivative=True)
    else:
        z, dz = jn, djn
    y, pi_part, tau = _parts(l, m, theta, phi)
    root = np.sqrt(l * (l + 1.0))
    q = z / x
    d = dz + q
    zero = np.zeros_like(y)
    m_wave = np.stack([zero, -pi_part, -1j * tau]) * z
    n_wave = np.stack([1j * root * q * y, 1j * d * tau, -d * pi_part])
    out = _polarized(m_wave, n_wave, pol, wave)
    return np.where(l > 0, out, 0).T


def vcw(wave, singular, m, pol, kz, xrho, phi, z, k=None):
    if singular:
        radial, slope = sc.hankel1(m, xrho), sc.h1vp(m, xrho)
    else:
        radial, slope = sc.jv(m, xrho), sc.jvp(m, xrho)
    e = np.exp(1j * (kz * z + m * phi))
    t = m * radial / xrho
    m_wave = np.stack([1j * t * e, -slope * e, np.zeros_like(e)])
    if wave == "M":
        return m_wave.T
    krho = np.sqrt(k * k - kz * kz)
    n_wave = np.stack([1j * kz * slope, -kz * t, krho * radial]) * e / k
    return _polarized(m_wave, n_wave, pol, wave).T


def vpw(wave, pol, kx, ky, kz, x, y, z):
    kt = np.sqrt(kx * kx + ky * ky)
    k = np.sqrt(kx * kx + ky * ky + kz * kz)
    cphi, sphi = kx / kt, ky / kt
    ctheta, stheta = kz / k, kt / k
    m_wave = np.stack([1j * sphi, -1j * cphi, np.zeros_like(cphi)])
    n_wave = np.stack([-ctheta * cphi, -ctheta * sphi, stheta])
    e = _polarized(m_wave, n_wave, pol, wave)
    return (e * np.exp(1j * (kx * x + ky * y + kz * z))).T
