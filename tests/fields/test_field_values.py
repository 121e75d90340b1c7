"""Field and field-operator values: waves against scipy.special oracles, the
layout of the operator array, F = G c, and end-to-end expansions of plane
waves (spherical closed form, cylindrical Jacobi-Anger) and curl M = k N."""
import os
import subprocess
import sys

import numpy as np
import pytest

import quorix_rs._native as native
from field_oracles import operator as oracle_operator
from field_oracles import vector_harmonic_x

POSITIONS = [[0.0, 0.0, 0.0], [0.4, -0.3, 0.5]]
POINTS = np.array([[1.1, 0.7, -0.9], [-2.5, 1.2, 3.1], [0.3, -4.0, 0.8], [1.6, 1.9, 0.4]])
SW_MODES = [(i, l, m, p) for i in (0, 1) for l in (1, 2, 3) for m in range(-l, l + 1) for p in (1, 0)]
CW_MODES = [(i, kz, m, p) for i in (0, 1) for kz in (0.6, -1.1) for m in range(-3, 4) for p in (1, 0)]
SPLIT_KS = [1.3 + 0.02j, 1.7 + 0.01j]
EQUAL_KS = [1.5 + 0.01j, 1.5 + 0.01j]

CASES = [
    # (cylindrical, helicity, singular, ks)
    (False, True, True, SPLIT_KS),
    (False, True, False, SPLIT_KS),
    (False, False, True, EQUAL_KS),
    (False, False, False, EQUAL_KS),
    (True, True, True, SPLIT_KS),
    (True, True, False, SPLIT_KS),
    (True, False, True, EQUAL_KS),
    (True, False, False, EQUAL_KS),
]


def functions(cylindrical):
    if cylindrical:
        return native.cylindrical_field, native.cylindrical_field_operator
    return native.field, native.field_operator


def coefficients_for(modes, seed=5):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(len(modes)) + 1j * rng.standard_normal(len(modes))


@pytest.mark.parametrize("cylindrical, helicity, singular, ks", CASES)
def test_waves_match_scipy_oracle_and_field_is_operator_times_coefficients(cylindrical, helicity, singular, ks):
    modes = CW_MODES if cylindrical else SW_MODES
    field, field_operator = functions(cylindrical)
    g, context = field_operator(modes, POSITIONS, POINTS, ks, helicity, singular)
    assert type(context) is native.FieldOperatorContext
    expected = oracle_operator(modes, POSITIONS, POINTS, ks, helicity, singular, cylindrical)
    assert g.shape == expected.shape == (len(POINTS), 3, len(modes))
    scale = np.max(np.abs(expected), axis=(0, 1))
    assert np.all(np.abs(g - expected) <= 1e-12 * scale), np.max(np.abs(g - expected) / scale)

    c = coefficients_for(modes)
    f, field_context = field(modes, POSITIONS, c, POINTS, ks, helicity, singular)
    assert type(field_context) is native.FieldContext
    assert f.shape == (len(POINTS), 3) and f.dtype == np.complex128 and f.flags.c_contiguous
    np.testing.assert_allclose(f, g @ c, rtol=1e-13, atol=1e-13 * np.max(np.abs(f)))


def test_operator_adopts_the_column_major_buffer_with_permuted_axes():
    points = np.vstack([POINTS, POINTS + 0.25])
    g, _ = native.field_operator(SW_MODES, POSITIONS, points, SPLIT_KS, True, True)
    p, m = len(points), len(SW_MODES)
    assert g.shape == (p, 3, m) and g.dtype == np.complex128
    assert g.strides == (48, 16, 48 * p)
    assert g.flags.owndata or g.base is not None
    assert not g.flags.c_contiguous and not g.flags.f_contiguous
    # Column j holds 3P rows in order: the Fortran-ordered (3P, M) matrix.
    flat = np.asarray(g).transpose(2, 0, 1).reshape(m, 3 * p).T
    np.testing.assert_array_equal(flat, np.ascontiguousarray(g).reshape(p * 3, m))
    np.testing.assert_array_equal(np.ascontiguousarray(g), g.copy())


@pytest.mark.parametrize("cylindrical", [False, True])
def test_no_points_give_empty_arrays_after_every_check(cylindrical):
    modes = CW_MODES if cylindrical else SW_MODES
    field, field_operator = functions(cylindrical)
    empty = np.zeros((0, 3))
    f, fc = field(modes, POSITIONS, coefficients_for(modes), empty, SPLIT_KS, True, True)
    g, gc = field_operator(modes, POSITIONS, empty, SPLIT_KS, True, True)
    assert f.shape == (0, 3) and g.shape == (0, 3, len(modes))
    assert f.dtype == g.dtype == np.complex128
    assert gc.pushforward(empty, np.zeros((2, 3)), np.zeros(2, complex)).shape == (0, 3, len(modes))
    assert fc.pullback(np.zeros((0, 3)))[1].shape == (0, 3)
    # The basis, the wavenumbers and the coefficients are still checked.
    with pytest.raises(ValueError, match="^medium wavenumbers must be finite and nonzero$"):
        field_operator(modes, POSITIONS, empty, [0, 1], True, True)
    with pytest.raises(ValueError, match="^require one finite field coefficient per mode$"):
        field(modes, POSITIONS, coefficients_for(modes)[1:], empty, SPLIT_KS, True, True)
    with pytest.raises(ValueError, match="^basis position index outside positions$"):
        field_operator(modes, POSITIONS[:1], empty, SPLIT_KS, True, True)


def plane_wave_coefficients(lmax, k_hat, e):
    """a_lm = 4 pi i^l X*_lm(k^).e on M, b_lm = -4 pi i^(l+1) (k^ x X*_lm(k^)).e on N."""
    labels, a, b = [], [], []
    for l in range(1, lmax + 1):
        for m in range(-l, l + 1):
            x_conj = np.conj(vector_harmonic_x(l, m, k_hat))
            labels.append((l, m))
            a.append(4 * np.pi * 1j ** l * np.dot(x_conj, e))
            b.append(-4 * np.pi * 1j ** (l + 1) * np.dot(np.cross(k_hat, x_conj), e))
    return labels, np.array(a), np.array(b)


@pytest.mark.parametrize("helicity", [False, True])
def test_plane_wave_rebuilt_from_its_spherical_expansion(helicity):
    k = 2.0
    k_hat = np.array([0.3, -0.5, 0.8])
    k_hat /= np.linalg.norm(k_hat)
    e = np.cross(k_hat, [0.0, 0.0, 1.0]) + 0.4j * np.cross(k_hat, np.cross(k_hat, [1.0, 0.2, 0.0]))
    labels, a, b = plane_wave_coefficients(25, k_hat, e)
    position = np.array([0.2, -0.1, 0.3])
    modes, coefficients = [], []
    for (l, m), am, bm in zip(labels, a, b):
        if helicity:  # c1 A1 + c0 A0 = a M + b N with A_p = (N + (2p - 1) M)/sqrt 2
            modes += [(0, l, m, 1), (0, l, m, 0)]
            coefficients += [(am + bm) / np.sqrt(2), (bm - am) / np.sqrt(2)]
        else:
            modes += [(0, l, m, 0), (0, l, m, 1)]
            coefficients += [am, bm]
    rng = np.random.default_rng(3)
    points = position + rng.uniform(-1.0, 1.0, (9, 3))
    f, _ = native.field(modes, [position.tolist()], np.array(coefficients), points, [k, k], helicity, False)
    expected = e[None, :] * np.exp(1j * k * (points - position) @ k_hat)[:, None]
    np.testing.assert_allclose(f, expected, rtol=0, atol=1e-10)


def test_cylindrical_jacobi_anger_sums():
    k_rho, kz = 1.4, 0.7
    k = np.hypot(k_rho, kz)
    orders = range(-60, 61)
    modes_m = [(0, kz, m, 0) for m in orders]
    modes_n = [(0, kz, m, 1) for m in orders]
    weights = np.array([1j ** m for m in orders])
    rng = np.random.default_rng(4)
    points = rng.uniform(-2.0, 2.0, (7, 3))
    phase = np.exp(1j * (k_rho * points[:, 0] + kz * points[:, 2]))
    sum_m, _ = native.cylindrical_field(modes_m, [[0, 0, 0]], weights, points, [k, k], False, False)
    sum_n, _ = native.cylindrical_field(modes_n, [[0, 0, 0]], weights, points, [k, k], False, False)
    np.testing.assert_allclose(sum_m, np.outer(phase, [0, -1j, 0]), rtol=0, atol=1e-12)
    np.testing.assert_allclose(sum_n, np.outer(phase, [-kz / k, 0, k_rho / k]), rtol=0, atol=1e-12)


def test_curl_of_m_is_k_n_by_central_differences():
    k = 1.7
    labels = [(l, m) for l in (1, 2, 3) for m in range(-l, l + 1)]
    modes = [(0, l, m, 0) for l, m in labels] + [(0, l, m, 1) for l, m in labels]
    points = np.array([[0.9, -0.6, 1.3], [-1.5, 0.8, -0.4], [0.2, 1.7, 0.9]])
    h = 1e-5
    n = len(labels)
    derivative = []  # d/dx_i of the operator at the points
    for i in range(3):
        step = np.zeros(3)
        step[i] = h
        plus, _ = native.field_operator(modes, [[0, 0, 0]], points + step, [k, k], False, True)
        minus, _ = native.field_operator(modes, [[0, 0, 0]], points - step, [k, k], False, True)
        derivative.append((plus - minus) / (2 * h))
    d = np.stack(derivative)  # (i, P, c, mode): d component c / d x_i
    curl = np.stack([d[1, :, 2] - d[2, :, 1], d[2, :, 0] - d[0, :, 2], d[0, :, 1] - d[1, :, 0]], axis=1)
    g, _ = native.field_operator(modes, [[0, 0, 0]], points, [k, k], False, True)
    np.testing.assert_allclose(curl[:, :, :n], k * g[:, :, n:], rtol=0, atol=1e-8 * np.max(np.abs(g)))


@pytest.mark.parametrize("threads", [1, 8])
def test_subnormal_fields_survive_a_flushing_caller(threads):
    coefficients = np.full(len(SW_MODES), 1e-310 + 0j)
    points = np.vstack([POINTS] * 20)

    def run():
        f, fc = native.field(SW_MODES, POSITIONS, coefficients, points, SPLIT_KS, True, True)
        return f, fc.pullback(f * 1e-300)[0]

    try:
        native.set_num_threads(threads)
        direct = run()
        flushed = native._run_flushing_for_tests(run)
    finally:
        native.set_num_threads(None)
    assert np.count_nonzero(direct[0]) == direct[0].size and np.max(np.abs(direct[0])) < 1e-300
    for a, b in zip(direct, flushed):
        np.testing.assert_array_equal(a, b)


def test_global_pool_stays_unused():
    script = """
import os
import subprocess
import sys

import numpy as np
import quorix_rs._native as native
modes = [(0, l, m, p) for l in (1, 2, 3) for m in range(-l, l + 1) for p in (1, 0)]
points = np.random.default_rng(2).uniform(1.0, 3.0, (2000, 3))
f, fc = native.field(modes, [[0, 0, 0]], np.ones(len(modes), complex), points, [1.5, 1.5], True, True)
g, gc = native.field_operator(modes, [[0, 0, 0]], points, [1.5, 1.5], True, True)
gc.pushforward(points, np.ones((1, 3)), [1, 1])
gc.pullback(g)
fc.pullback(f)
type(gc)._from_state(gc._state())
print(native.global_pool_unused())
"""
    environment = dict(os.environ, QUORIX_RS_NUM_THREADS="8")
    out = subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True"]
