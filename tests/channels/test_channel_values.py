"""Channel arrays from Python: the layout over the core's buffer, the expansion
rows rebuilding unit plane waves, the radiation rows rebuilding brute-force
lattice and chain sums at an absorbing wavenumber, and the argument errors."""
import math

import numpy as np
import pytest

import quorix_rs._native as native

from channel_waves import (cylinder_modes, cylindrical_waves, physical, plane_waves, polarized, sphere_modes,
                           spherical_waves)

R0 = (0.1, -0.2, 0.3)
POINTS = np.array([[0.6, 0.3, 0.2], [-0.4, 0.5, 0.9], [0.2, -0.7, -0.5]])


def close(a, b, tol):
    """|a - b| <= tol max(1, |b|) entrywise."""
    return np.all(np.abs(a - b) <= tol * np.maximum(1.0, np.abs(b)))


def rebuilt(coefficients, waves):
    """sum_k c_k w_k over the modes: coefficients (n,), waves (n, P, 3)."""
    return np.einsum("k,kpc->pc", coefficients, waves)


def test_array_is_a_strided_view_of_the_core_matrix():
    modes = sphere_modes(2)  # n = 16
    q = [[0.3, -0.2], [0.5, 0.4], [-0.1, 0.9]]
    array, _ = native.spherical_channels(modes, [R0], [1.7, 1.7], q, [0, 1, 1], 0.9, True, False)
    n, c = len(modes), len(q)
    assert array.shape == (2, 2, n, c) and array.dtype == np.complex128
    assert array.strides == (32 * n, 16 * n, 16, 64 * n)
    assert not array.flags.c_contiguous and array.flags.writeable
    # The memory is the column-major 4n x C matrix: channel-major, then the four blocks.
    memory = np.lib.stride_tricks.as_strided(array, (c, 4 * n), (64 * n, 16))
    assert np.array_equal(memory.T.reshape(2, 2, n, c), array)
    copy = np.ascontiguousarray(array)
    assert copy.flags.c_contiguous and np.array_equal(copy, array)


@pytest.mark.parametrize("helicity", [True, False])
def test_sphere_expansion_rows_rebuild_the_unit_plane_wave(helicity):
    k, lmax = 1.7, 14
    modes = sphere_modes(lmax)
    waves = {(l, m): spherical_waves(l, m, k, POINTS - np.array(R0), False)
             for l in range(1, lmax + 1) for m in range(-l, l + 1)}
    mode_waves = np.array([polarized(*waves[(l, m)], s, helicity) for _, l, m, s in modes])
    q = [[0.5, -0.8], [1.5, 1.2]]  # propagating, evanescent
    array, _ = native.spherical_channels(modes, [R0], [k, k], q * 2, [0, 0, 1, 1], 0.9, helicity, False)
    for j, (qx, qy) in enumerate(q * 2):
        qt = math.hypot(qx, qy)
        kz = physical(np.sqrt(k * k - qt * qt + 0j))
        for s in (0, 1):
            target = polarized(*plane_waves((qx, qy, kz if s == 0 else -kz), POINTS, qt), j // 2, helicity)
            assert close(rebuilt(array[0, s, :, j], mode_waves), target, 1e-9), (helicity, j, s)


@pytest.mark.parametrize("helicity", [True, False])
def test_cylinder_expansion_rows_rebuild_the_unit_plane_wave(helicity):
    k, kz, mmax = 1.7, 0.4, 30
    modes = cylinder_modes(kz, mmax)
    waves = {m: cylindrical_waves(m, kz, k, POINTS - np.array(R0), False) for m in range(-mmax, mmax + 1)}
    mode_waves = np.array([polarized(*waves[m], s, helicity) for _, _, m, s in modes])
    krho = math.sqrt(k * k - kz * kz)
    kxs = [0.6, 2.0]  # propagating, evanescent
    q = [[kz, kx] for kx in kxs] * 2
    array, _ = native.cylindrical_channels(modes, [R0], [k, k], q, [0, 0, 1, 1], 1.3, helicity, False)
    for j, (_, kx) in enumerate(q):
        ky = physical(np.sqrt(krho * krho - kx * kx + 0j))
        for s in (0, 1):
            target = polarized(*plane_waves((kx, ky if s == 0 else -ky, kz), POINTS, krho), j // 2, helicity)
            assert close(rebuilt(array[0, s, :, j], mode_waves), target, 1e-12), (helicity, j, s)


def lattice_sum(waves_at, sites, bloch, points):
    """sum_R e^{i b.R} w(points - R - r0) for the (M, N) pair of one mode."""
    d = points[:, None, :] - sites[None, :, :]
    return tuple(np.einsum("j,pjc->pc", bloch, w) for w in waves_at(d))


@pytest.mark.parametrize("helicity", [True, False])
def test_sphere_radiation_rows_rebuild_the_lattice_sum(helicity):
    # A sheared lattice at k = 1.5 + 0.5i, where the direct sum converges
    # (sites within 66 of the origin), against the diffraction orders |g| <= 5.
    k, a1, a2, bloch = 1.5 + 0.5j, np.array([1.0, 0.0]), np.array([0.3, 1.1]), np.array([0.4, 0.2])
    r0 = np.array([0.1, 0.2, 0.1])
    points = np.array([[0.3, -0.2, 1.5], [-0.1, 0.4, 1.8], [0.2, 0.1, -1.5], [-0.3, -0.4, -1.7]])
    i1, i2 = np.meshgrid(np.arange(-70, 71), np.arange(-70, 71), indexing="ij")
    lattice = i1.ravel()[:, None] * a1 + i2.ravel()[:, None] * a2
    lattice = lattice[np.hypot(lattice[:, 0], lattice[:, 1]) < 66.0]
    sites = np.concatenate([lattice, np.zeros((len(lattice), 1))], 1) + r0
    phases = np.exp(1j * (lattice @ bloch))
    area = a1[0] * a2[1] - a1[1] * a2[0]
    b1 = 2 * math.pi * np.array([a2[1], -a2[0]]) / area
    b2 = 2 * math.pi * np.array([-a1[1], a1[0]]) / area
    orders = [bloch + g1 * b1 + g2 * b2 for g1 in range(-5, 6) for g2 in range(-5, 6)]
    modes = sphere_modes(3)
    q = [list(o) for o in orders] * 2
    pols = [0] * len(orders) + [1] * len(orders)
    array, _ = native.spherical_channels(modes, [tuple(r0)], [k, k], q, pols, area, helicity, False)
    up = points[:, 2:] > 0
    plane = []
    for j, (qx, qy) in enumerate(q):
        qt = math.hypot(qx, qy)
        kz = physical(np.sqrt(k * k - qt * qt))
        upward = plane_waves((qx, qy, kz), points, qt)
        downward = plane_waves((qx, qy, -kz), points, qt)
        plane.append(np.where(up, polarized(*upward, pols[j], helicity), polarized(*downward, pols[j], helicity)))
    plane = np.array(plane)  # (C, P, 3)
    for row, (_, l, m, s) in enumerate(modes):
        field = polarized(*lattice_sum(lambda d: spherical_waves(l, m, k, d, True), sites, phases, points),
                          s, helicity)
        radiation = np.where(up, array[1, 0, row][None, :], array[1, 1, row][None, :])  # (P, C)
        assert close(np.einsum("pj,jpc->pc", radiation, plane), field, 1e-9), (helicity, l, m, s)


@pytest.mark.parametrize("helicity", [True, False])
def test_cylinder_radiation_rows_rebuild_the_chain_sum(helicity):
    k, kz, period, bloch = 1.5 + 0.5j, 0.3, 1.2, 0.45
    r0 = np.array([0.1, 0.15, 0.2])
    points = np.array([[0.3, 1.5, 0.2], [-0.2, 1.8, -0.4], [0.25, -1.5, 0.1], [-0.35, -1.7, 0.3]])
    xs = np.arange(-400, 401) * period
    sites = np.stack([xs, 0 * xs, 0 * xs], 1) + r0
    phases = np.exp(1j * bloch * xs)
    orders = [bloch + 2 * math.pi * g / period for g in range(-8, 9)]
    modes = cylinder_modes(kz, 4)
    q = [[kz, kx] for kx in orders] * 2
    pols = [0] * len(orders) + [1] * len(orders)
    array, _ = native.cylindrical_channels(modes, [tuple(r0)], [k, k], q, pols, period, helicity, False)
    krho = physical(np.sqrt(k * k - kz * kz))
    up = points[:, 1:2] > 0
    plane = []
    for j, (_, kx) in enumerate(q):
        ky = physical(np.sqrt(krho * krho - kx * kx))
        upward = plane_waves((kx, ky, kz), points, krho)
        downward = plane_waves((kx, -ky, kz), points, krho)
        plane.append(np.where(up, polarized(*upward, pols[j], helicity), polarized(*downward, pols[j], helicity)))
    plane = np.array(plane)
    for row, (_, _, m, s) in enumerate(modes):
        field = polarized(*lattice_sum(lambda d: cylindrical_waves(m, kz, k, d, True), sites, phases, points),
                          s, helicity)
        radiation = np.where(up, array[1, 0, row][None, :], array[1, 1, row][None, :])
        assert close(np.einsum("pj,jpc->pc", radiation, plane), field, 1e-9), (helicity, m, s)


SPHERE = dict(modes=[(0, 1, 0, 0)], positions=[(0.0, 0.0, 0.0)], ks=[1.5, 1.5], q=[[0.2, 0.1]],
              polarizations=[0], area=1.0, helicity=True, fixed_q=False)


def note_of(error):
    return getattr(error, "__notes__", [])


@pytest.mark.parametrize("argument, value, kind, text", [
    ("modes", "abc", TypeError, None),
    ("modes", [(0, 1, 0)], ValueError, "expected tuple of length 4, but got tuple of length 3"),
    ("positions", [(0.0, 0.0)], ValueError, "expected a sequence of length 3 (got 2)"),
    ("ks", [1.5, 1.5, 1.5], ValueError, "expected a sequence of length 2 (got 3)"),
    ("q", [[0.2, 0.1, 0.0]], ValueError, "expected a sequence of length 2 (got 3)"),
    ("polarizations", [256], OverflowError, "out of range integral type conversion attempted"),
    ("polarizations", "\x00", TypeError, None),
    ("area", "1", TypeError, None),
])
def test_arguments_are_refused_with_their_names_before_any_core_work(argument, value, kind, text):
    # Every mode is invalid for the core: a conversion error must come first.
    arguments = dict(SPHERE, modes=[(0, 0, 0, 0)])
    arguments[argument] = value
    with pytest.raises(kind) as error:
        native.spherical_channels(**arguments)
    if text is not None:
        assert str(error.value) == text
    assert f"while processing '{argument}'" in note_of(error.value)


def test_polarizations_may_be_bytes_and_core_errors_are_value_errors():
    by_list, _ = native.spherical_channels(**SPHERE)
    by_bytes, _ = native.spherical_channels(**dict(SPHERE, polarizations=b"\x00"))
    assert np.array_equal(by_list, by_bytes)
    with pytest.raises(ValueError, match="^invalid spherical mode$"):
        native.spherical_channels(**dict(SPHERE, modes=[(0, 0, 0, 0)]))
    with pytest.raises(ValueError, match="^parity channels require an achiral medium$"):
        native.spherical_channels(**dict(SPHERE, ks=[1.5, 1.6], helicity=False))
    with pytest.raises(ValueError, match="^plane channel is at a diffraction threshold$"):
        native.cylindrical_channels([(0, 0.0, 0, 0)], [(0.0, 0.0, 0.0)], [1.0, 1.0], [[0.0, 1.0]], [0], 2.0, True,
                                    False)
