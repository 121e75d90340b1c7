"""Reference fields for the channel tests, from scipy.special.

Regular and outgoing vector waves as the field code defines them:
  spherical   M = curl(r psi), N = curl(M) / k, psi = z_l(k r) P_l^m(cos t) e^{i m p},
              times i sqrt((2l+1)/(4 pi l(l+1))) sqrt((l-m)!/(l+m)!);
  cylindrical M = curl(psi z) / krho, N = curl(M) / k, psi = Z_m(krho rho) e^{i m p} e^{i kz z}.
Helicity waves are (N + (2p-1) M)/sqrt(2); parity label 0 is M, label 1 is N.
Plane-wave polarizations: T = -theta_hat and F = -i phi_hat of the wavevector;
helicity p is (T + (2p-1) F)/sqrt(2), parity 1 is T, parity 0 is F.

Tables:
  expansion: regular waves at points around one multipole position and the
    plane waves T e^{ik.r}, F e^{ik.r} of a few channels;
  radiation: brute-force lattice sums (Bloch phases, absorbing k) of outgoing
    waves at points above and below the array, and the plane waves of the
    diffraction orders there.
Run: python3 gen_channel_table.py > channel_table.inc
"""
import math

import numpy as np
from scipy import special as sp


def lpm(l, m, x):
    """Ferrers P_l^m (Condon-Shortley) for any integer m; 0 for |m| > l."""
    if abs(m) > l or l < 0:
        return np.zeros_like(x)
    if m >= 0:
        return sp.lpmv(m, l, x)
    e = -m
    f = (-1) ** e * math.exp(math.lgamma(l - e + 1) - math.lgamma(l + e + 1))
    return f * sp.lpmv(e, l, x)


def sph_frame(d):
    """r, unit vectors (r, theta, phi) and cos/sin theta, phi of real points d (..., 3)."""
    x, y, z = d[..., 0], d[..., 1], d[..., 2]
    rho = np.hypot(x, y)
    r = np.sqrt(rho * rho + z * z)
    ct, st = z / r, rho / r
    cp, spp = x / rho, y / rho
    er = np.stack([st * cp, st * spp, ct], -1)
    et = np.stack([ct * cp, ct * spp, -st], -1)
    ep = np.stack([-spp, cp, np.zeros_like(x)], -1)
    return r, ct, st, np.arctan2(y, x), er, et, ep


def sph_waves(l, m, k, d, outgoing):
    """(M, N) of degree l, order m at points d (..., 3), complex k."""
    r, ct, st, phi, er, et, ep = sph_frame(d)
    kr = k * r
    if outgoing:
        # h_l from the Hankel function itself: j_l + i y_l cancels where Im kr is large.
        z = np.sqrt(np.pi / (2 * kr)) * sp.hankel1(l + 0.5, kr)
        dz = np.sqrt(np.pi / (2 * kr)) * sp.hankel1(l - 0.5, kr) - (l + 1) / kr * z
    else:
        z = sp.spherical_jn(l, kr)
        dz = sp.spherical_jn(l, kr, True)
    p = lpm(l, m, ct)
    pi = m * p / st
    tau = (l * ct * p - (l + m) * lpm(l - 1, m, ct)) / st
    em = np.exp(1j * m * phi)
    c = 1j * math.sqrt((2 * l + 1) / (4 * math.pi * l * (l + 1))) * math.exp(
        0.5 * (math.lgamma(l - m + 1) - math.lgamma(l + m + 1)))
    M = c * (z * em)[..., None] * (1j * pi[..., None] * et - tau[..., None] * ep)
    radial = (z + kr * dz) / kr
    N = c * em[..., None] * ((l * (l + 1) * z / kr * p)[..., None] * er
                             + radial[..., None] * (tau[..., None] * et + 1j * pi[..., None] * ep))
    return M, N


def cyl_waves(m, kz, k, d, outgoing):
    """(M, N) of order m and axial wavenumber kz at points d (..., 3)."""
    x, y, z = d[..., 0], d[..., 1], d[..., 2]
    krho = np.sqrt(k * k - kz * kz + 0j)
    if krho.imag < 0:
        krho = -krho
    rho = np.hypot(x, y)
    phi = np.arctan2(y, x)
    cp, spp = x / rho, y / rho
    if outgoing:
        Z, dZ = sp.hankel1(m, krho * rho), sp.h1vp(m, krho * rho)
    else:
        Z, dZ = sp.jv(m, krho * rho), sp.jvp(m, krho * rho)
    ph = np.exp(1j * m * phi + 1j * kz * z)
    erho = np.stack([cp, spp, np.zeros_like(x)], -1)
    ephi = np.stack([-spp, cp, np.zeros_like(x)], -1)
    ez = np.stack([np.zeros_like(x)] * 2 + [np.ones_like(x)], -1)
    psi = Z * ph
    dpsi_rho = krho * dZ * ph
    # grad psi = rho_hat dpsi/drho + phi_hat (i m / rho) psi + z_hat i kz psi
    grad = dpsi_rho[..., None] * erho + (1j * m / rho * psi)[..., None] * ephi + (1j * kz * psi)[..., None] * ez
    M = ((1j * m / rho * psi)[..., None] * erho - dpsi_rho[..., None] * ephi) / krho
    N = (1j * kz * grad + (k * k * psi)[..., None] * ez) / (k * krho)
    return M, N


def plane(kvec, points, transverse):
    """T e^{ik.r} and F e^{ik.r} of wavevector kvec = (k1, k2, k3) at points;
    `transverse` gives the magnitude of the part normal to the z axis, whose
    sign convention (Re >= 0) the channel code uses."""
    kx, ky, kz = kvec
    k = np.sqrt(kx * kx + ky * ky + kz * kz + 0j)
    kt = transverse
    ct, st = kz / k, kt / k
    if st.real < 0:
        st = -st
    cp, spp = kx / kt, ky / kt
    et = np.array([ct * cp, ct * spp, -st])
    ep = np.array([-spp, cp, 0.0])
    ph = np.exp(1j * (points @ np.array([kx, ky, kz])))
    return -et[None, :] * ph[:, None], -1j * ep[None, :] * ph[:, None]


def emit(name, values):
    a = np.asarray(values, dtype=complex).ravel()
    print(f"inline constexpr double {name}[] = {{")
    for v in a:
        print(f"    {float(v.real)!r}, {float(v.imag)!r},")
    print("};")


def sphere_expansion():
    k = 1.7
    r0 = np.array([0.1, -0.2, 0.3])
    pts = np.array([[0.6, 0.3, 0.2], [-0.4, 0.5, 0.9], [0.2, -0.7, -0.5]])
    lmax = 14
    Ms, Ns = [], []
    for l in range(1, lmax + 1):
        for m in range(-l, l + 1):
            M, N = sph_waves(l, m, k, pts - r0, False)
            Ms.append(M)
            Ns.append(N)
    emit("sphere_expansion_m", Ms)
    emit("sphere_expansion_n", Ns)
    planes = []
    for q in ([0.5, -0.8], [1.5, 1.2]):
        qt = math.hypot(*q)
        kz = np.sqrt(k * k - qt * qt + 0j)
        if kz.imag < 0 or (kz.imag == 0 and kz.real < 0):
            kz = -kz
        for s in (0, 1):
            T, F = plane((q[0], q[1], kz if s == 0 else -kz), pts, qt)
            planes += [T, F]
    emit("sphere_expansion_plane", planes)


def cylinder_expansion():
    k, kz = 1.7, 0.4
    r0 = np.array([0.1, -0.2, 0.3])
    pts = np.array([[0.6, 0.3, 0.2], [-0.4, 0.5, 0.9], [0.2, -0.7, -0.5]])
    Ms, Ns = [], []
    for m in range(-30, 31):
        M, N = cyl_waves(m, kz, k, pts - r0, False)
        Ms.append(M)
        Ns.append(N)
    emit("cylinder_expansion_m", Ms)
    emit("cylinder_expansion_n", Ns)
    krho = math.sqrt(k * k - kz * kz)
    planes = []
    for kx in (0.6, 2.0):
        ky = np.sqrt(krho * krho - kx * kx + 0j)
        if ky.imag < 0 or (ky.imag == 0 and ky.real < 0):
            ky = -ky
        for s in (0, 1):
            T, F = plane((kx, ky if s == 0 else -ky, kz), pts, krho)
            planes += [T, F]
    emit("cylinder_expansion_plane", planes)


SPHERE_K = 1.5 + 0.5j
SPHERE_A1 = np.array([1.0, 0.0])
SPHERE_A2 = np.array([0.3, 1.1])
SPHERE_BLOCH = np.array([0.4, 0.2])
SPHERE_R0 = np.array([0.1, 0.2, 0.1])
SPHERE_POINTS = np.array([[0.3, -0.2, 1.5], [-0.1, 0.4, 1.8], [0.2, 0.1, -1.5], [-0.3, -0.4, -1.7]])
SPHERE_ORDERS = 5


def sphere_radiation():
    n = 70
    i1, i2 = np.meshgrid(np.arange(-n, n + 1), np.arange(-n, n + 1), indexing="ij")
    R = i1.ravel()[:, None] * SPHERE_A1 + i2.ravel()[:, None] * SPHERE_A2
    R = R[np.hypot(R[:, 0], R[:, 1]) < 66.0]
    bloch = np.exp(1j * (R @ SPHERE_BLOCH))
    sites = np.concatenate([R, np.zeros((len(R), 1))], 1) + SPHERE_R0
    Ms, Ns = [], []
    for l in range(1, 4):
        for m in range(-l, l + 1):
            d = SPHERE_POINTS[:, None, :] - sites[None, :, :]
            M, N = sph_waves(l, m, SPHERE_K, d, True)
            Ms.append(np.einsum("j,pjc->pc", bloch, M))
            Ns.append(np.einsum("j,pjc->pc", bloch, N))
    emit("sphere_radiation_m", Ms)
    emit("sphere_radiation_n", Ns)
    area = SPHERE_A1[0] * SPHERE_A2[1] - SPHERE_A1[1] * SPHERE_A2[0]
    b1 = 2 * math.pi * np.array([SPHERE_A2[1], -SPHERE_A2[0]]) / area
    b2 = 2 * math.pi * np.array([-SPHERE_A1[1], SPHERE_A1[0]]) / area
    qs, planes = [], []
    for g1 in range(-SPHERE_ORDERS, SPHERE_ORDERS + 1):
        for g2 in range(-SPHERE_ORDERS, SPHERE_ORDERS + 1):
            q = SPHERE_BLOCH + g1 * b1 + g2 * b2
            qs.append(q)
            qt = math.hypot(*q)
            kz = np.sqrt(SPHERE_K ** 2 - qt * qt)
            if kz.imag < 0 or (kz.imag == 0 and kz.real < 0):
                kz = -kz
            T0, F0 = plane((q[0], q[1], kz), SPHERE_POINTS, qt)
            T1, F1 = plane((q[0], q[1], -kz), SPHERE_POINTS, qt)
            up = SPHERE_POINTS[:, 2] > 0
            planes += [np.where(up[:, None], T0, T1), np.where(up[:, None], F0, F1)]
    print(f"inline constexpr double sphere_orders[] = {{")
    for q in qs:
        print(f"    {float(q[0])!r}, {float(q[1])!r},")
    print("};")
    emit("sphere_radiation_plane", planes)


CYL_K = 1.5 + 0.5j
CYL_KZ = 0.3
CYL_PERIOD = 1.2
CYL_BLOCH = 0.45
CYL_R0 = np.array([0.1, 0.15, 0.2])
CYL_POINTS = np.array([[0.3, 1.5, 0.2], [-0.2, 1.8, -0.4], [0.25, -1.5, 0.1], [-0.35, -1.7, 0.3]])
CYL_ORDERS = 8


def cylinder_radiation():
    n = 400
    xs = np.arange(-n, n + 1) * CYL_PERIOD
    bloch = np.exp(1j * CYL_BLOCH * xs)
    sites = np.stack([xs, np.zeros_like(xs), np.zeros_like(xs)], 1) + CYL_R0
    Ms, Ns = [], []
    for m in range(-4, 5):
        d = CYL_POINTS[:, None, :] - sites[None, :, :]
        M, N = cyl_waves(m, CYL_KZ, CYL_K, d, True)
        Ms.append(np.einsum("j,pjc->pc", bloch, M))
        Ns.append(np.einsum("j,pjc->pc", bloch, N))
    emit("cylinder_radiation_m", Ms)
    emit("cylinder_radiation_n", Ns)
    krho = np.sqrt(CYL_K ** 2 - CYL_KZ ** 2)
    if krho.imag < 0:
        krho = -krho
    kxs, planes = [], []
    for g in range(-CYL_ORDERS, CYL_ORDERS + 1):
        kx = CYL_BLOCH + 2 * math.pi * g / CYL_PERIOD
        kxs.append(kx)
        ky = np.sqrt(krho * krho - kx * kx)
        if ky.imag < 0 or (ky.imag == 0 and ky.real < 0):
            ky = -ky
        # The transverse part (kx, ky) has magnitude krho; its azimuth follows
        # cos phi = kx / krho, sin phi = ky / krho.
        T0, F0 = plane((kx, ky, CYL_KZ), CYL_POINTS, krho)
        T1, F1 = plane((kx, -ky, CYL_KZ), CYL_POINTS, krho)
        up = CYL_POINTS[:, 1] > 0
        planes += [np.where(up[:, None], T0, T1), np.where(up[:, None], F0, F1)]
    print("inline constexpr double cylinder_orders[] = {")
    for kx in kxs:
        print(f"    {float(kx)!r},")
    print("};")
    emit("cylinder_radiation_plane", planes)


if __name__ == "__main__":
    print("// Generated by gen_channel_table.py; do not edit.")
    print("#pragma once")
    print("namespace channel_table {")
    sphere_expansion()
    cylinder_expansion()
    sphere_radiation()
    cylinder_radiation()
    print("}  // namespace channel_table")
