"""Thin-film reference: reflection and transmission of a planar stack of
isotropic media by matching tangential fields across every interface (the
characteristic-matrix method), in NumPy alone.

Medium j has wavenumber k_j and relative impedance Z_j (k Z = omega mu); the
light comes from medium 0 with transverse wavenumber |q| and leaves through
the last medium; time dependence exp(-i omega t), so a wave travelling up
in a medium varies as exp(i kz z) with kz = sqrt(k^2 - q^2), Im kz >= 0.
Reference planes are the first and the last interface.

Per polarization the tangential fields of an up wave of amplitude a are
(E_t, H_t) = (a, eta a), of a down wave (a, -eta a), with
    s (TE):  E_t = E,             eta = kz / (k Z)
    p (TM):  E_t = (kz / k) E,    eta = k / (kz Z)
where E is the amplitude of the electric field. The r and t returned are
ratios of E amplitudes; for p the reflected amplitude is taken on the
polarization vector mirrored in the interface plane, so that r_p = -r_tan.
"""
import numpy as np


def normal_wavenumber(k, q):
    kz = np.sqrt(complex(k) ** 2 - q**2)
    return -kz if kz.imag < 0 or (kz.imag == 0 and kz.real < 0) else kz


def _admittance(k, z, kz, polarization):
    return kz / (k * z) if polarization == "s" else k / (kz * z)


def tangential_coefficients(ks, zs, thickness, q, polarization):
    """(r, t) of the tangential electric field for light from medium 0."""
    kz = [normal_wavenumber(k, q) for k in ks]
    eta = [_admittance(k, z, w, polarization) for k, z, w in zip(ks, zs, kz)]

    def fields(j):  # (a_up, a_down) -> (E_t, H_t) in medium j
        return np.array([[1.0, 1.0], [eta[j], -eta[j]]], dtype=complex)

    # Only the transmitted wave, of unit amplitude, above the last interface.
    v = fields(len(ks) - 1) @ np.array([1.0, 0.0], dtype=complex)
    for j in range(len(ks) - 2, 0, -1):
        top = np.linalg.solve(fields(j), v)
        phase = np.exp(1j * kz[j] * thickness[j - 1])
        bottom = np.array([top[0] / phase, top[1] * phase])
        v = fields(j) @ bottom
    up, down = np.linalg.solve(fields(0), v)
    return down / up, 1.0 / up


def coefficients(ks, zs, thickness, q, polarization):
    """(r, t) of the electric field amplitudes (see the module docstring)."""
    r, t = tangential_coefficients(ks, zs, thickness, q, polarization)
    if polarization == "s":
        return r, t
    k_in, k_out = complex(ks[0]), complex(ks[-1])
    kz_in, kz_out = normal_wavenumber(k_in, q), normal_wavenumber(k_out, q)
    return -r, t * (kz_in / k_in) / (kz_out / k_out)


def powers(ks, zs, thickness, q, polarization):
    """(R, T): reflected and transmitted fractions of the incident axial flux."""
    r, t = tangential_coefficients(ks, zs, thickness, q, polarization)
    kz_in = normal_wavenumber(ks[0], q)
    kz_out = normal_wavenumber(ks[-1], q)
    eta_in = _admittance(ks[0], zs[0], kz_in, polarization)
    eta_out = _admittance(ks[-1], zs[-1], kz_out, polarization)
    # Axial flux of a tangential field pair: Re(E conj(H)) / 2.
    return abs(r) ** 2, abs(t) ** 2 * np.real(np.conj(eta_out)) / np.real(np.conj(eta_in))
