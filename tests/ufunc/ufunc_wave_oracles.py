"""NumPy formulations of the vector harmonics and waves from scipy.special,
the oracles of the vector-wave and expansion tests: spherical components
(r, theta, phi), cylindrical components (rho, phi, z), and the unit vectors
that turn them into Cartesian ones."""
import numpy as np
from scipy.special import h1vp, hankel1, jv, jvp, spherical_jn, sph_harm_y


def harmonic(l, m, theta, phi):
    return np.where(np.abs(m) <= l, sph_harm_y(l, np.clip(m, -l, l), theta, phi), 0.0)


def angular_parts(l, m, theta, phi):
    """Y_lm, pi = m Y_lm / (sin theta sqrt(l(l+1))) and tau = (dY_lm/dtheta) / sqrt(l(l+1))."""
    y = harmonic(l, m, theta, phi)
    dy = m / np.tan(theta) * y + np.sqrt(np.maximum((l - m) * (l + m + 1), 0)) * np.exp(-1j * phi) * harmonic(
        l, m + 1, theta, phi)
    root = np.sqrt(l * (l + 1.0))
    with np.errstate(invalid="ignore", divide="ignore"):
        return y, np.where(l > 0, m * y / (np.sin(theta) * root), 0), np.where(l > 0, dy / root, 0)


def vsh(kind, l, m, theta, phi):
    y, pi, tau = angular_parts(l, m, theta, phi)
    zero = np.zeros_like(y)
    return np.stack({"X": (zero, -pi, -1j * tau), "Y": (zero, 1j * tau, -pi), "Z": (1j * y, zero, zero)}[kind], -1)


def radial(l, x, singular):
    """z_l(x) and z_l'(x); h_l as sqrt(pi / 2x) H_(l+1/2)(x), avoiding the cancellation of j_l + i y_l."""
    if not singular:
        return spherical_jn(l, x), spherical_jn(l, x, derivative=True)
    h = lambda n: np.sqrt(np.pi / (2 * x)) * hankel1(n + 0.5, x)
    return h(l), h(l - 1) - (l + 1) / x * h(l)


def vsw(kind, l, m, x, theta, phi, singular):
    z, dz = radial(l, x, singular)
    y, pi, tau = angular_parts(l, m, theta, phi)
    d = dz + z / x
    wave_m = np.stack((np.zeros_like(y), -z * pi, -1j * z * tau), -1)
    wave_n = np.stack((1j * np.sqrt(l * (l + 1.0)) * z / x * y, 1j * d * tau, -d * pi), -1)
    return {"M": wave_m, "N": wave_n}[kind]


def vcw(kind, kz, m, xrho, phi, z, k, singular):
    big_z = (hankel1 if singular else jv)(m, xrho)
    dz = (h1vp if singular else jvp)(m, xrho)
    t = m * big_z / xrho
    e = np.exp(1j * (kz * z + m * phi))
    f = e / k
    krho = np.sqrt(k * k - kz * kz + 0j)
    if kind == "M":
        return np.stack((1j * t * e, -dz * e, np.zeros_like(e)), -1)
    return np.stack((1j * kz * dz * f, -kz * t * f, krho * big_z * f), -1)


def spherical_frame(theta, phi):
    """The unit vectors r_hat, theta_hat, phi_hat in Cartesian components, stacked on axis -2."""
    st, ct, sp, cp = np.sin(theta), np.cos(theta), np.sin(phi), np.cos(phi)
    return np.stack([np.stack([st * cp, st * sp, ct], -1), np.stack([ct * cp, ct * sp, -st], -1),
                     np.stack([-sp, cp, np.zeros_like(sp)], -1)], -2)  # fmt: skip


def cylindrical_frame(phi):
    """The unit vectors rho_hat, phi_hat, z_hat in Cartesian components, stacked on axis -2."""
    sp, cp, zero = np.sin(phi), np.cos(phi), np.zeros_like(phi)
    return np.stack([np.stack([cp, sp, zero], -1), np.stack([-sp, cp, zero], -1),
                     np.stack([zero, zero, zero + 1], -1)], -2)  # fmt: skip


def to_cartesian(components, frame):
    """Components along the frame's unit vectors as Cartesian components."""
    return np.einsum("...j,...jc->...c", components, frame)
