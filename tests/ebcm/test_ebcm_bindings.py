"""EBCM Q matrix from Python: `ebcm_qmat` and `EbcmQmatContext`.

Oracles: the surface sum written independently with SciPy's Bessel and Legendre
functions (ebcm_oracles.py), the Mie coefficients of a sphere from Riccati-Bessel
functions, the sphere T-matrix of `sphere`, reciprocity and unitarity of a
lossless spheroid, central differences and the dot test of the shared harness,
byte-exact saved states.
"""
import struct

import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import (INVALID_STATE, check_adjoint, check_pushforward, check_state,
                                check_thread_independence, random_like)
from ebcm_oracles import default_modes, gauss_profile, mie_ab, qmat, spheroid

VALIDATION = "require nonempty modes, finite matching surface samples, positive radii and polar angles in [0, pi]"
SHAPES = "EBCM requires (N, 4) surface samples and (2, 2) wavenumbers"

# Chiral media: helicity wavenumbers differ in both media.
KS = np.array([[1.9 + 0.05j, 2.3 + 0.02j], [1.1, 1.25]])
ZS = (0.7 + 0.02j, 1.0 + 0j)
MODES = [(1, 0, 0), (1, 1, 1), (2, -1, 0), (2, 1, 1), (2, 0, 1), (1, -1, 1), (2, 2, 0)]


def small_surface(nodes=16):
    return spheroid(nodes, 0.6, 1.0)


def solve(a, b):
    """a^-1 b by the library's own LU (its threads, not the BLAS pool's)."""
    return native.solve(a, b)[0]


def q_of(samples, destination=MODES, source=MODES, ks=KS, zs=ZS, singular=True, factor=True):
    return native.ebcm_qmat(samples, destination, source, ks, zs, singular, factor)


# ---- Values ----------------------------------------------------------------------------------

@pytest.mark.parametrize("singular, factor", [(False, False), (False, True), (True, False), (True, True)])
def test_q_matches_the_surface_sum(singular, factor):
    samples = small_surface()
    destination = [(l, m, p) for l in (1, 2) for m in range(-l, l + 1) for p in (0, 1)]
    source = destination[::-1]
    q, _ = native.ebcm_qmat(samples, destination, source, KS, ZS, singular, factor)
    expected = qmat(samples, destination, source, KS, ZS, singular, factor)
    assert q.shape == (len(destination), len(source)) and q.dtype == np.complex128 and q.flags.f_contiguous
    np.testing.assert_allclose(q, expected, rtol=0, atol=1e-12 * np.abs(expected).max())


def test_sphere_gives_the_mie_coefficients():
    lmax, k0, n = 3, 1.3, 1.5
    samples = gauss_profile(48, np.ones_like)
    modes = default_modes(lmax)
    ks = np.array([[k0 * n, k0 * n], [k0, k0]], complex)
    zs = (1 / n, 1.0)
    q_singular, _ = native.ebcm_qmat(samples, modes, modes, ks, zs, True, True)
    q_regular, _ = native.ebcm_qmat(samples, modes, modes, ks, zs, False, True)
    t = -solve(q_singular, q_regular)
    expected = np.zeros_like(t)
    for row, (l, m, p) in enumerate(modes):
        a, b = mie_ab(l, k0, n)
        for col, (l2, m2, q) in enumerate(modes):
            if (l2, m2) == (l, m):
                expected[row, col] = -(a + b) / 2 if p == q else -(a - b) / 2
    np.testing.assert_allclose(t, expected, rtol=0, atol=1e-10)


def test_lossy_chiral_sphere_equals_the_sphere_t_matrix():
    lmax, k0, n, kappa = 3, 1.3, 1.5 + 0.1j, 0.12 + 0.01j
    samples = gauss_profile(48, np.ones_like)
    modes = default_modes(lmax)
    ks = np.array([[k0 * (n - kappa), k0 * (n + kappa)], [k0, k0]])
    zs = (1 / n, 1.0)
    q_singular, _ = native.ebcm_qmat(samples, modes, modes, ks, zs, True, True)
    q_regular, _ = native.ebcm_qmat(samples, modes, modes, ks, zs, False, True)
    t = -solve(q_singular, q_regular)
    expected, _ = native.sphere(lmax, k0, np.array([1.0]), np.array([n * n, 1.0]), np.ones(2, complex),
                                np.array([kappa, 0.0]))
    np.testing.assert_allclose(t, expected, rtol=0, atol=1e-10)


def spheroid_t(lmax, nodes=60, a=0.6, c=1.0, k0=1.0, n=1.5):
    samples = spheroid(nodes, a, c)
    modes = default_modes(lmax)
    ks = np.array([[k0 * n, k0 * n], [k0, k0]], complex)
    zs = (1 / n, 1.0)
    q_singular, _ = native.ebcm_qmat(samples, modes, modes, ks, zs, True, True)
    q_regular, _ = native.ebcm_qmat(samples, modes, modes, ks, zs, False, True)
    return -solve(q_singular, q_regular), modes


def test_lossless_spheroid_is_reciprocal_unitary_and_converged():
    t, modes = spheroid_t(9)
    where = {mode: i for i, mode in enumerate(modes)}
    mirrored = np.array([[t[where[(l2, -m2, q)], where[(l, -m, p)]] for (l2, m2, q) in modes]
                         for (l, m, p) in modes])
    np.testing.assert_allclose(t, mirrored, rtol=0, atol=1e-10)
    s = np.eye(len(modes)) + 2 * t
    np.testing.assert_allclose(s.conj().T @ s, np.eye(len(modes)), rtol=0, atol=1e-10)
    smaller, small_modes = spheroid_t(7)
    low = [i for i, (l, _, _) in enumerate(small_modes) if l <= 3]
    at = [where[small_modes[i]] for i in low]
    assert np.max(np.abs(smaller[np.ix_(low, low)] - t[np.ix_(at, at)])) < 1e-9


def test_unmatched_orders_give_zero_rows_and_columns():
    destination = [(1, 0, 0), (2, 2, 1), (1, 1, 0)]
    source = [(2, 1, 1), (3, -3, 0), (1, 0, 1)]
    q, _ = q_of(small_surface(), destination, source)
    assert np.all(q[1] == 0) and np.all(q[:, 1] == 0)
    assert np.all(q[0, 2] != 0) and np.all(q[2, 0] != 0) and q[0, 0] == 0


def test_equal_impedances_decouple_the_helicities():
    q, _ = q_of(small_surface(), zs=(1.3 - 0.1j, 1.3 - 0.1j))
    for i, (_, mi, p) in enumerate(MODES):
        for j, (_, mj, q_) in enumerate(MODES):
            if p != q_:
                assert q[i, j] == 0, (i, j)
            elif mi == mj:
                assert q[i, j] != 0, (i, j)


def test_a_first_sample_at_negative_zero_changes_nothing():
    samples = small_surface()
    padded = np.vstack([[-0.0, 0.7, 1.0, 0.3], samples])
    q, _ = q_of(samples)
    q_padded, _ = q_of(padded)
    assert q.tobytes() == q_padded.tobytes()


def test_polar_angle_range_ends_at_pi():
    samples = small_surface()
    at_pi = np.vstack([samples, [np.pi, 0.1, 1.0, 0.0]])
    q, _ = q_of(at_pi)
    assert np.all(np.isfinite(q))
    beyond = np.vstack([samples, [np.nextafter(np.pi, 4.0), 0.1, 1.0, 0.0]])
    with pytest.raises(ValueError) as error:
        q_of(beyond)
    assert str(error.value) == VALIDATION


def test_zero_wavenumbers_only_where_used():
    only_one = [(1, 0, 1), (2, 1, 1)]
    ks = np.array([[0.0, 2.0], [1.0, 0.0]], complex)
    source = [(1, 0, 0), (2, 1, 0)]
    q, _ = native.ebcm_qmat(small_surface(), only_one, source, ks, ZS, True, True)
    assert np.all(np.isfinite(q))
    with pytest.raises(ValueError) as error:
        native.ebcm_qmat(small_surface(), only_one, only_one, ks, ZS, True, True)
    assert str(error.value) == "medium wavenumbers must be finite and nonzero"


# ---- Errors ----------------------------------------------------------------------------------

GOOD = dict(samples=small_surface(), destination=MODES, source=MODES, ks=KS, zs=ZS, singular=True,
            radial_area_factor=True)


def with_(**changes):
    arguments = dict(GOOD)
    arguments.update(changes)
    return arguments


def samples_with(row, column, value):
    samples = small_surface().copy()
    samples[row, column] = value
    return samples


@pytest.mark.parametrize("arguments, kind, text", [
    (with_(samples=np.zeros((10, 3)), destination=[(0, 5, 7)]), ValueError, SHAPES),
    (with_(ks=np.zeros((2, 1), complex)), ValueError, SHAPES),
    (with_(samples=np.zeros((0, 4)), destination=[(1, 2, 0)]), ValueError, VALIDATION),
    (with_(destination=[]), ValueError, VALIDATION),
    (with_(source=()), ValueError, VALIDATION),
    (with_(samples=samples_with(3, 0, 3.2), destination=[(1, 2, 0)]), ValueError, VALIDATION),
    (with_(samples=samples_with(2, 2, 0.0)), ValueError, VALIDATION),
    (with_(samples=samples_with(2, 1, np.nan)), ValueError, VALIDATION),
    (with_(samples=samples_with(2, 3, np.inf)), ValueError, VALIDATION),
    (with_(ks=np.array([[1, np.nan], [1, 1]], complex)), ValueError, VALIDATION),
    (with_(destination=[(1, 2, 0)]), ValueError, "invalid spherical mode"),
    (with_(source=[(-1, 0, 0)]), ValueError, "invalid spherical mode"),
    (with_(source=[(129, 0, 0)]), ValueError, "invalid spherical mode"),
    (with_(destination=[(1, 0, 2)]), ValueError, "invalid spherical mode"),
    (with_(zs=(1.0, 2.0, 3.0)), ValueError, "expected a sequence of length 2 (got 3)"),
    (with_(destination=[[1, 0, 1]]), TypeError, None),
    (with_(destination=[(1, 0)]), ValueError, "expected tuple of length 3, but got tuple of length 2"),
    (with_(source="abc"), TypeError, "Can't extract `str` to `Vec`"),
    (with_(destination=[(1, 0, 256)]), OverflowError, "out of range integral type conversion attempted"),
    (with_(samples=[[0.5, 1.0, 1.0, 0.0]]), TypeError, None),
    (with_(ks=KS.astype(np.complex64)), TypeError, None),
    (with_(singular=1), TypeError, None),
    (with_(source=[(2 ** 31, 0, 0)]), OverflowError, None),
])
def test_argument_errors(arguments, kind, text):
    with pytest.raises(kind) as error:
        native.ebcm_qmat(**arguments)
    if text is not None:
        assert str(error.value) == text


@pytest.mark.parametrize("name, value", [("destination", [[1, 0, 1]]), ("source", [(1, 0)]), ("zs", (1.0,)),
                                         ("radial_area_factor", 1)])
def test_conversion_errors_name_their_argument(name, value):
    with pytest.raises((TypeError, ValueError)) as error:
        native.ebcm_qmat(**with_(**{name: value}))
    assert error.value.__notes__ == [f"while processing '{name}'"]


def test_numpy_bools_and_strided_samples_are_accepted():
    samples = np.repeat(small_surface(), 2, axis=0)[::2]
    assert not samples.flags.c_contiguous
    q, _ = native.ebcm_qmat(samples, MODES, MODES, KS.T.copy().T, list(ZS), np.bool_(True), np.True_)
    expected, _ = q_of(small_surface())
    assert q.tobytes() == expected.tobytes()


def test_non_finite_integral():
    # A huge weight times a huge normal overflows the sum.
    samples = samples_with(4, 1, 1e100)
    samples[4, 3] = 1e300
    with pytest.raises(ValueError) as error:
        q_of(samples)
    assert str(error.value) == "non-finite EBCM integral"


# ---- Derivatives ----------------------------------------------------------------------------

def split(samples):
    return samples[:, 2].copy(), samples[:, 3].copy()


def value_along(samples, **fixed):
    def value(radii, slopes, ks, zs):
        moved = samples.copy()
        moved[:, 2], moved[:, 3] = radii, slopes
        return native.ebcm_qmat(moved, MODES, MODES, ks, tuple(zs), **fixed)[0]
    return value


@pytest.mark.parametrize("singular, factor", [(True, True), (False, False)])
def test_pushforward_matches_central_differences(singular, factor):
    samples = small_surface(12)
    radii, slopes = split(samples)
    inputs = (radii, slopes, KS.astype(complex), np.array(ZS))
    _, context = native.ebcm_qmat(samples, MODES, MODES, KS, ZS, singular, factor)
    rng = np.random.default_rng(3)
    for axis in range(4):  # one input at a time, then all at once
        tangents = [np.zeros_like(x) for x in inputs]
        tangents[axis] = random_like(inputs[axis], rng=rng)
        check_pushforward(value_along(samples, singular=singular, radial_area_factor=factor), inputs, context,
                          tuple(tangents), rtol=1e-6)
    check_pushforward(value_along(samples, singular=singular, radial_area_factor=factor), inputs, context,
                      random_like(*inputs, rng=rng), rtol=1e-6)


@pytest.mark.parametrize("singular, factor", [(True, True), (False, False), (True, False)])
def test_dot_test(singular, factor):
    samples = small_surface(12)
    radii, slopes = split(samples)
    q, context = native.ebcm_qmat(samples, MODES, MODES, KS, ZS, singular, factor)
    rng = np.random.default_rng(4)
    tangents = random_like(radii, slopes, KS.astype(complex), np.array(ZS), rng=rng)
    check_adjoint(context, tangents, random_like(q, rng=rng))


def test_pullback_shapes_and_zero_cotangent():
    samples = small_surface(12)
    destination, source = MODES[:2], MODES[2:]
    q, context = native.ebcm_qmat(samples, destination, source, KS, ZS, True, True)
    radii, slopes, ks, zs = context.pullback(np.zeros(q.shape))
    assert radii.shape == (12,) and radii.dtype == np.float64 and slopes.shape == (12,)
    assert ks.shape == (2, 2) and ks.dtype == np.complex128 and ks.flags.c_contiguous
    assert zs.shape == (2,) and zs.dtype == np.complex128
    for part in (radii, slopes, ks, zs):
        assert np.all(part == 0)
    dq = context.pushforward(np.zeros(12), np.zeros(12), np.zeros((2, 2)), np.zeros(2))
    assert dq.shape == q.shape and dq.flags.f_contiguous and np.all(dq == 0)


def test_pullback_gradient_of_each_input_in_order():
    # Re<G, dQ> along each input alone is that input's gradient paired with its tangent.
    samples = small_surface(12)
    q, context = native.ebcm_qmat(samples, MODES, MODES, KS, ZS, True, True)
    rng = np.random.default_rng(5)
    cotangent = random_like(q, rng=rng)
    gradients = context.pullback(cotangent)
    shapes = [(12,), (12,), (2, 2), (2,)]
    for axis, shape in enumerate(shapes):
        for unit in (1.0, 1j) if axis >= 2 else (1.0,):
            tangents = [np.zeros(s, complex if k >= 2 else float) for k, s in enumerate(shapes)]
            index = (1,) * len(shape)
            tangents[axis][index] = unit
            forward = context.pushforward(*tangents)
            expected = np.real(np.vdot(cotangent, forward))
            got = np.real(np.conj(gradients[axis][index]) * unit)
            assert abs(got - expected) <= 1e-12 * max(1.0, abs(expected)), (axis, unit)


def test_derivatives_do_not_depend_on_threads():
    samples = small_surface(40)
    radii, slopes = split(samples)
    rng = np.random.default_rng(6)
    tangents = random_like(radii, slopes, KS.astype(complex), np.array(ZS), rng=rng)
    cotangent = random_like(np.zeros((len(MODES), len(MODES)), complex), rng=rng)

    def run():
        q, context = q_of(samples)
        return q, context.pushforward(*tangents), context.pullback(cotangent)

    check_thread_independence(run)


@pytest.mark.parametrize("call, text", [
    (lambda c: c.pushforward(np.zeros(11), np.zeros(12), np.zeros((2, 2)), np.zeros(2)),
     "tangent must be finite with shape [12]"),
    (lambda c: c.pushforward(np.zeros(12), np.full(12, np.nan), np.zeros((2, 2)), np.zeros(2)),
     "tangent must be finite with shape [12]"),
    (lambda c: c.pushforward(np.zeros(12), np.zeros(12), np.zeros(4), np.zeros(2)),
     "tangent must be finite with shape [2, 2]"),
    (lambda c: c.pushforward(np.zeros(12), np.zeros(12), np.array([[0, 1j * np.inf], [0, 0]]), np.zeros(2)),
     "tangent must be finite with shape [2, 2]"),
    (lambda c: c.pushforward(np.zeros(12), np.zeros(12), np.zeros((2, 2)), np.zeros(3)),
     "tangent must be finite with shape [2]"),
    (lambda c: c.pushforward(np.zeros(12) + 1j, np.zeros(12), np.zeros((2, 2)), np.zeros(2)),
     "tangent of a real input must be real"),
    (lambda c: c.pullback(np.zeros((7, 6))), f"cotangent must be finite with shape ({len(MODES)}, {len(MODES)})"),
    (lambda c: c.pullback(np.full((7, 7), np.nan)), f"cotangent must be finite with shape ({len(MODES)}, {len(MODES)})"),
])
def test_derivative_argument_errors(call, text):
    _, context = q_of(small_surface(12))
    with pytest.raises(ValueError) as error:
        call(context)
    assert str(error.value) == text


def test_single_sample_takes_scalar_tangents():
    samples = small_surface(1)
    q, context = q_of(samples)
    dq = context.pushforward(np.array(0.5), np.array(-0.2), np.zeros((2, 2)), np.zeros(2))
    assert np.array_equal(dq, context.pushforward(np.array([0.5]), np.array([-0.2]), np.zeros((2, 2)), np.zeros(2)))


# ---- State -----------------------------------------------------------------------------------

def test_state_round_trip_and_size():
    samples = small_surface(12)
    destination, source = MODES[:3], MODES[1:]
    q, context = native.ebcm_qmat(samples, destination, source, KS, ZS, True, False)
    rng = np.random.default_rng(7)
    tangents = random_like(*split(samples), KS.astype(complex), np.array(ZS), rng=rng)
    check_state(context, (12, 3, 6), derivatives=[("pullback", (random_like(q, rng=rng),)),
                                                   ("pushforward", tangents)])
    assert context._state().size == 122 + 32 * 12 + 9 * 9
    assert native.EbcmQmatContext._state_spec(1, 1, 1) == 172


def test_state_layout_starts_with_counts_flags_and_modes():
    samples = small_surface(2)
    _, context = native.ebcm_qmat(samples, [(2, -1, 1)], [(1, 1, 0)], KS, ZS, False, True)
    state = context._state().tobytes()
    assert struct.unpack_from("<QQQBB", state) == (2, 1, 1, 0, 1)
    assert struct.unpack_from("<IiB", state, 26) == (2, -1, 1)
    assert struct.unpack_from("<IiB", state, 35) == (1, 1, 0)
    assert struct.unpack_from("<2d", state, 44) == tuple(samples[:, 0])
    assert struct.unpack_from("<4d", state, len(state) - 32) == (0.7, 0.02, 1.0, 0.0)


def malformed(state, offset, value):
    bad = state.copy()
    bad[offset:offset + len(value)] = np.frombuffer(value, np.uint8)
    return bad


def test_malformed_states():
    _, context = q_of(small_surface(3), MODES[:1], MODES[:2])
    state = context._state()
    radii_at = 26 + 9 * 3 + 2 * 8 * 3
    cases = [
        (state[:23], INVALID_STATE),
        (malformed(state, 0, struct.pack("<Q", 0)), INVALID_STATE),
        (malformed(state, 24, b"\x02"), INVALID_STATE),
        (malformed(state, 25, b"\x02"), INVALID_STATE),
        (np.concatenate([state, np.zeros(1, np.uint8)]), INVALID_STATE),
        (malformed(state, radii_at + 8, struct.pack("<d", 0.0)), VALIDATION),
        (malformed(state, 26, struct.pack("<I", 0)), "invalid spherical mode"),
    ]
    for bad, text in cases:
        with pytest.raises(ValueError) as error:
            native.EbcmQmatContext._from_state(bad)
        assert str(error.value) == text


@pytest.mark.parametrize("sizes", [(0, 1, 1), (1, 0, 1), (1, 1, 0), (2 ** 59, 1, 1), (1, 2 ** 63, 2 ** 63),
                                   (1, 2 ** 61, 1)])
def test_state_spec_refuses_sizes_no_record_has(sizes):
    with pytest.raises(ValueError) as error:
        native.EbcmQmatContext._state_spec(*sizes)
    assert str(error.value) == INVALID_STATE
