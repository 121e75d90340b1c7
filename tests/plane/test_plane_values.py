"""Plane-wave bindings: values of `plane_polarization`, `plane_field`,
`plane_phases`, `plane_expansion`, `cylindrical_plane_expansion` and
`plane_permutation` against closed forms (plane_oracles.py), Jacobi-Anger and
the projection pair, and the layouts of the arrays they return."""
import numpy as np
import pytest
from scipy.special import jv

import quorix_rs._native as native
from plane_oracles import field, permutation_pair, polarization, spherical_amplitude

RNG = np.random.default_rng(43)

# Real, lossy, evanescent and on-axis wave vectors.
VECTORS = np.array([
    [0.3, -0.7, 0.5],
    [0.6 + 0.05j, 0.2 - 0.1j, -0.4 + 0.02j],
    [0.0, 0.9 + 0.3j, 0.5 - 0.2j],
    [1.2, 0.4, 0.8j],
    [0.0, 0.0, -0.8],
    [0.0, 0.0, 0.6 + 0.1j],
])


def random_points(n):
    return RNG.uniform(-2.0, 2.0, (n, 3))


# ---- One polarization ----------------------------------------------------------------------

@pytest.mark.parametrize("helicity", [True, False])
def test_polarization_is_the_closed_form_as_a_list_of_complex(helicity):
    for k in VECTORS:
        for p in (0, 1):
            e = native.plane_polarization(list(k), p, helicity)
            assert type(e) is list and [type(c) for c in e] == [complex] * 3
            np.testing.assert_allclose(e, polarization(k, p, helicity), rtol=0, atol=1e-15)
    # ints and floats are complex numbers; an array is read item by item
    assert native.plane_polarization((0, 1.0, 0), 1, False) == native.plane_polarization(np.array([0, 1, 0j]), 1, False)


# ---- Fields and phases ----------------------------------------------------------------------

@pytest.mark.parametrize("helicity", [True, False])
def test_field_and_its_operator_equal_the_plane_wave_sums(helicity):
    polarizations = [0, 1, 1, 0, 1, 0]
    points = random_points(7)
    coefficients = RNG.standard_normal(6) + 1j * RNG.standard_normal(6)
    operator, _ = native.plane_field(VECTORS, polarizations, points, None, helicity, False)
    assert operator.shape == (7, 3, 6) and operator.strides == (48, 16, 48 * 7)
    np.testing.assert_allclose(operator, field(VECTORS, polarizations, points, None, helicity), rtol=0, atol=1e-13)
    weighted, _ = native.plane_field(VECTORS, np.array(polarizations), points, coefficients, helicity, False)
    assert weighted.shape == (7, 3) and weighted.flags.c_contiguous
    np.testing.assert_allclose(weighted, field(VECTORS, polarizations, points, coefficients, helicity),
                               rtol=0, atol=1e-13)


def test_field_arrays_adopt_the_core_buffer():
    points = random_points(4)
    operator, _ = native.plane_field(VECTORS[:1], [1], points, None, True, False)
    assert operator.shape == (4, 3, 1) and not operator.flags.owndata and operator.base is not None
    weighted, _ = native.plane_field(VECTORS[:1], [1], points, np.array([2.0 + 0j]), True, False)
    assert weighted.shape == (4, 3) and not weighted.flags.owndata


def test_phases_equal_numpy_and_are_fortran_ordered():
    points = random_points(9)
    phases, _ = native.plane_phases(points, VECTORS)
    assert phases.shape == (9, 6) and phases.flags.f_contiguous and not phases.flags.owndata
    np.testing.assert_allclose(phases, np.exp(1j * points @ VECTORS.T), rtol=1e-13, atol=0)


def test_empty_points_pass():
    empty = np.zeros((0, 3))
    assert native.plane_field(VECTORS, [0] * 6, empty, None, True, False)[0].shape == (0, 3, 6)
    assert native.plane_field(VECTORS, [0] * 6, empty, np.ones(6, complex), True, False)[0].shape == (0, 3)
    assert native.plane_phases(empty, VECTORS)[0].shape == (0, 6)


# ---- Expansions -------------------------------------------------------------------------------

def spherical_modes(lmax, index=0):
    return [(index, l, m, q) for l in range(1, lmax + 1) for m in range(-l, l + 1) for q in (0, 1)]


@pytest.mark.parametrize("helicity", [True, False])
def test_spherical_expansion_is_the_lpmv_amplitude_times_the_position_phase(helicity):
    vectors = np.array([[0.3, -0.7, 0.5], [1.1, 0.4, -0.2], [-0.5, 0.1, 0.9]])
    polarizations = [0, 1, 1]
    positions = [(0.0, 0.0, 0.0), (0.4, -1.0, 0.3)]
    modes = spherical_modes(6) + spherical_modes(3, index=1)
    value, _ = native.plane_expansion(modes, positions, vectors, polarizations, helicity, False)
    assert value.shape == (len(modes), 3) and value.flags.f_contiguous and not value.flags.owndata
    want = np.array([[spherical_amplitude(k, l, m, q, p, helicity) * np.exp(1j * np.dot(k, positions[i]))
                      for k, p in zip(vectors, polarizations)] for i, l, m, q in modes])
    np.testing.assert_allclose(value, want, rtol=0, atol=1e-12 * np.max(np.abs(want)))


def test_cylindrical_expansion_rebuilds_the_scalar_wave_by_jacobi_anger():
    # exp(i k.r) = exp(i kz z) sum_m a_m J_m(k_t rho) e^{i m phi_r} with a_m = i^m e^{-i m phi_k}:
    # the coefficients of the modes of the wave's polarization and axial wavenumber.
    k = np.array([0.8, -0.5, 0.3])
    orders = range(-40, 41)
    for p in (0, 1):
        modes = [(0, 0.3, m, q) for m in orders for q in (0, 1)]
        value, _ = native.cylindrical_plane_expansion(modes, [(0.0, 0.0, 0.0)], [list(k)], [p], True, False)
        coupled = value[:, 0].reshape(len(orders), 2)
        assert np.all(coupled[:, 1 - p] == 0)
        r = np.array([1.3, 2.1, -0.7])
        rho, phi_r = np.hypot(r[0], r[1]), np.arctan2(r[1], r[0])
        k_t = np.hypot(k[0], k[1])
        rebuilt = np.exp(1j * k[2] * r[2]) * sum(a * jv(m, k_t * rho) * np.exp(1j * m * phi_r)
                                                 for a, m in zip(coupled[:, p], orders))
        assert abs(rebuilt - np.exp(1j * k @ r)) < 1e-13


def test_cylindrical_expansion_couples_only_the_matching_axial_wavenumber():
    modes = [(0, 0.5, 1, 0), (0, 0.25, 1, 0), (0, 0.5, 1, 1)]
    value, _ = native.cylindrical_plane_expansion(modes, [(0.0, 0.0, 0.0)], [(0.3, 0.4, 0.5 + 0j)], [0], False,
                                                  False)
    phi = np.arctan2(0.4, 0.3)
    np.testing.assert_allclose(value[:, 0], [1j * np.exp(-1j * phi), 0, 0], atol=1e-15)


def test_one_wave_equals_its_column_of_a_larger_call():
    modes = spherical_modes(5)
    vectors = [(0.3, -0.7, 0.5), (0.2, 0.1j, 1.0), (1.0, 0.0, 0.0)]
    one, _ = native.plane_expansion(modes, [(0.1, 0.2, 0.3)], vectors[1:2], [1], True, False)
    many, _ = native.plane_expansion(modes, [(0.1, 0.2, 0.3)], vectors, [0, 1, 0], True, False)
    np.testing.assert_array_equal(one[:, 0], many[:, 1])


def test_expansion_takes_arrays_item_by_item():
    modes = spherical_modes(2)
    positions = np.array([[0.1, 0.2, 0.3]])
    vectors = np.array([[0.3, -0.7, 0.5j]])
    from_arrays, _ = native.plane_expansion(modes, positions, vectors, np.array([1]), True, False)
    from_lists, _ = native.plane_expansion(modes, positions.tolist(), vectors.tolist(), [1], True, False)
    np.testing.assert_array_equal(from_arrays, from_lists)


# ---- Permutations -------------------------------------------------------------------------------

@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("turns", [0, 1, 2, 5])
def test_permutation_is_the_projection_pair(turns, helicity):
    vectors = VECTORS[:4]
    polarizations = np.array([0.0, 1.0, 1.0, 0.0])
    value, _ = native.plane_permutation(vectors, polarizations, turns, helicity)
    assert value.shape == (2, 4) and value.flags.f_contiguous and not value.flags.owndata
    parity = lambda k, p: native.plane_polarization(list(k), p, False)
    for j, k in enumerate(vectors):
        a, b = permutation_pair(k, turns, parity)
        assert abs(a * a - b * b - 1) < 1e-13
        table = np.array([[a - b, 0], [0, a + b]]) if helicity else np.array([[a, b], [b, a]])
        np.testing.assert_allclose(value[:, j], table[:, int(polarizations[j])], rtol=0, atol=1e-13)


def test_turns_are_taken_modulo_three():
    vectors, polarizations = VECTORS[:3], np.array([0.0, 1.0, -0.0])
    runs = {t: native.plane_permutation(vectors, polarizations, t, True) for t in (0, 1, 3, 4, 6)}
    for t in (3, 6):
        np.testing.assert_array_equal(runs[t][0], runs[0][0])
        np.testing.assert_array_equal(runs[t][1]._state(), runs[0][1]._state())
    np.testing.assert_array_equal(runs[4][1]._state(), runs[1][1]._state())
    np.testing.assert_array_equal(runs[0][0], np.eye(2)[:, [0, 1, 0]])
