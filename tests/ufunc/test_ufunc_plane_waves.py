"""The plane-wave ufuncs: the permutation amplitudes against the projections
of the turned polarization vectors and the core's permutation record, their
identities and texts; the fallback ufuncs (made from their loop records by the
test hooks) of the translation phase and the vector plane waves against NumPy,
their closed values, texts, shared polarization vector and floating-point
flags."""
import numpy as np
import pytest

import quorix_rs._native as native

PLANE_POLARIZATION = "polarization must be 0 or 1"
PLANE_ARGUMENTS = "plane translation requires finite arguments"
PLANE_OVERFLOW = "non-finite plane translation"


def message_of(call):
    with pytest.raises(ValueError) as error:
        call()
    return str(error.value)


@pytest.fixture(scope="module")
def fallback(hooks):
    made = {}

    def get(name):
        if name not in made:
            made[name] = hooks["fallback_ufunc"](name)
        return made[name]

    return get


def test_translate_loops_in_order(fallback):
    translate = fallback("translate")
    assert translate.types == ["dddddd->D", "DDDddd->D"] and translate.signature is None
    assert translate.nin == 6 and translate.nout == 1


def test_translate_equals_the_exponential_of_the_phase(fallback):
    rng = np.random.default_rng(7)
    translate = fallback("translate")
    k = rng.uniform(-3.0, 3.0, (3, 500)) + 1j * rng.uniform(0.0, 0.5, (3, 500))
    r = rng.uniform(-5.0, 5.0, (3, 500))
    want = np.exp(1j * np.sum(k * r, axis=0))
    np.testing.assert_allclose(translate(*k, *r), want, rtol=1e-13)
    np.testing.assert_allclose(translate(*k.real, *r), np.exp(1j * np.sum(k.real * r, axis=0)), rtol=1e-13)


def test_translate_closed_values_and_texts(fallback):
    translate = fallback("translate")
    assert translate(1.0, 0.0, 0.0, np.pi, 0.0, 0.0) == pytest.approx(-1.0, abs=1e-15)
    assert translate(1j, 0.0, 0.0, 1.0, 0.0, 0.0) == pytest.approx(np.exp(-1.0), rel=1e-15)
    assert message_of(lambda: translate(1j, 0.0, 0.0, -1000.0, 0.0, 0.0)) == PLANE_OVERFLOW
    assert message_of(lambda: translate(1.0, 0.0, 0.0, np.inf, 0.0, 0.0)) == PLANE_ARGUMENTS
    assert message_of(lambda: translate(complex(0.0, np.nan), 0.0, 0.0, 1.0, 0.0, 0.0)) == PLANE_ARGUMENTS


# ---- Permutations of the Cartesian axes ------------------------------------------------------

PERMUTATIONS = ["pw_permute_xyz_h", "pw_permute_xyz_p", "pw_permute_xyz_inverse_h", "pw_permute_xyz_inverse_p"]


def parity_vectors(k):
    """M = -i phi_hat and N = -theta_hat of wavevectors k (3, n), algebraic norms, phi = 0 on the z axis."""
    kx, ky, kz = (np.asarray(c, dtype=complex) for c in k)
    kt = np.sqrt(kx * kx + ky * ky)
    norm = np.sqrt(kx * kx + ky * ky + kz * kz)
    axis = kt == 0
    c = np.where(axis, 1.0, kx / np.where(axis, 1.0, kt))
    s = np.where(axis, 0.0, ky / np.where(axis, 1.0, kt))
    cos_theta, sin_theta = kz / norm, kt / norm
    m = np.array([1j * s, -1j * c, np.zeros_like(c)])
    n = np.array([-cos_theta * c, -cos_theta * s, sin_theta])
    return m, n


def basis_vectors(k, helicity):
    m, n = parity_vectors(k)
    return [(n - m) / np.sqrt(2), (n + m) / np.sqrt(2)] if helicity else [m, n]


def turned(v, turns):
    """The axes turned: one turn maps (x, y, z) to (z, x, y)."""
    for _ in range(turns):
        v = np.array([v[2], v[0], v[1]])
    return v


def projected_amplitudes(k, turns, helicity):
    """T[p][q]: the turned wave of polarization q expanded in the polarizations
    p at the turned wavevector, through the bilinear duals (M.M = -1, N.N = 1;
    A_p . A_(1-p) = 1)."""
    e = basis_vectors(k, helicity)
    e_turned = basis_vectors(turned(k, turns), helicity)
    if helicity:
        duals = [e_turned[1], e_turned[0]]
    else:
        duals = [-e_turned[0], e_turned[1]]
    return np.array([[np.sum(duals[p] * turned(e[q], turns), axis=0) for q in range(2)] for p in range(2)])


def wavevectors(count, complex_part, seed=64):
    rng = np.random.default_rng(seed)
    k = rng.uniform(-2.0, 2.0, (3, count))
    return k + 1j * rng.uniform(-0.5, 0.5, (3, count)) if complex_part else k


def amplitudes(name, k):
    p, q = np.meshgrid([0, 1], [0, 1], indexing="ij")
    return getattr(native, name)(*(c[None, None, :] for c in k), p[:, :, None], q[:, :, None])


@pytest.mark.parametrize("name", PERMUTATIONS)
@pytest.mark.parametrize("complex_part", [False, True])
def test_permutations_are_the_projections_of_the_turned_waves(name, complex_part):
    k = wavevectors(300, complex_part)
    turns = 2 if "inverse" in name else 1
    values = amplitudes(name, k)
    np.testing.assert_allclose(values, projected_amplitudes(k, turns, name.endswith("_h")), rtol=1e-13, atol=1e-14)


@pytest.mark.parametrize("complex_part", [False, True])
def test_permutation_identities(complex_part):
    k = wavevectors(200, complex_part, seed=65)
    for turns, (helicity_name, parity_name) in [(1, PERMUTATIONS[:2]), (2, PERMUTATIONS[2:])]:
        h = amplitudes(helicity_name, k)
        assert np.all(h[0, 1] == 0) and np.all(h[1, 0] == 0)  # helicity is conserved
        np.testing.assert_allclose(h[0, 0] * h[1, 1], 1.0, rtol=1e-13)
        p = amplitudes(parity_name, k)
        assert np.array_equal(p[0, 0], p[1, 1]) and np.array_equal(p[0, 1], p[1, 0])
        if not complex_part:
            np.testing.assert_allclose(np.abs(p[0]) ** 2 + np.abs(p[1]) ** 2, 1.0, rtol=1e-13)
    for forward, inverse in [(PERMUTATIONS[0], PERMUTATIONS[2]), (PERMUTATIONS[1], PERMUTATIONS[3])]:
        there = amplitudes(forward, k)
        back = amplitudes(inverse, turned(k, 1))
        product = np.einsum("pri,rqi->pqi", back, there)
        np.testing.assert_allclose(product, np.broadcast_to(np.eye(2)[:, :, None], product.shape), atol=1e-14)


@pytest.mark.parametrize("name", PERMUTATIONS)
@pytest.mark.parametrize("complex_part", [False, True])
def test_permutations_equal_the_columns_of_the_permutation_record_bit_for_bit(name, complex_part):
    k = wavevectors(64, complex_part, seed=66)
    q = np.arange(64) % 2
    turns = 2 if "inverse" in name else 1
    columns, _ = native.plane_permutation(k.T.astype(complex), q.astype(float), turns, name.endswith("_h"))
    values = getattr(native, name)(*k, np.array([[0], [1]]), q)
    assert values.tobytes() == np.asarray(columns, dtype=np.complex128).tobytes()


def test_permutation_real_input_takes_the_first_loop_and_complex_the_second():
    k = wavevectors(5, False)
    real = native.pw_permute_xyz_p(*k, 0, 1)
    assert real.dtype == np.complex128
    assert real.tobytes() == native.pw_permute_xyz_p(*k.astype(complex), 0, 1).tobytes()


@pytest.mark.parametrize("name", PERMUTATIONS)
@pytest.mark.parametrize(
    "k, p, q, text",
    [
        ((1.0, 0.5, 0.2), 2, 0, PLANE_POLARIZATION),
        ((1.0, 0.5, 0.2), 0, -1, PLANE_POLARIZATION),
        ((np.nan, 0.5, 0.2), 2, -1, PLANE_POLARIZATION),  # labels before the wavevector
        ((np.nan, 0.5, 0.2), 0, 1, "wavevector must be finite"),
        ((1.0, complex(0.0, np.inf), 0.2), 1, 1, "wavevector must be finite"),
        ((0.0, 0.0, 0.0), 0, 0, "wavevector must have nonzero algebraic norm"),
        ((1.0, 0.0, 1j), 0, 0, "wavevector must have nonzero algebraic norm"),
    ],
)  # fmt: skip
def test_permutation_error_texts(name, k, p, q, text):
    assert message_of(lambda: getattr(native, name)(*k, p, q)) == text


def test_overflowing_permutation_amplitude_has_its_own_text():
    k = (1e-160, 1e300 + 1e300j, 0.0)
    assert message_of(lambda: native.pw_permute_xyz_h(*k, 1, 1)) == "non-finite plane permutation"
    assert message_of(lambda: native.pw_permute_xyz_p(*k, 0, 1)) == "non-finite plane permutation"
    assert native.pw_permute_xyz_h(*k, 0, 1) == 0  # unlike helicities give 0 without the pair's sum


def test_permutations_raise_no_floating_point_warning(fallback):
    # These wavevectors underflow in the wavenumbers, as vpw_M, which keeps the
    # flags of a successful run, shows.
    vectors = [(1e-300, 1e-300, 1.0), (1e300, 1e-300, 1e300), (1e-200 + 1e-200j, 1e-310, 1.0)]
    with np.errstate(all="raise"):
        for k in vectors:
            with pytest.raises(FloatingPointError):
                fallback("vpw_M")(*k, 0.0, 0.0, 0.0)
            for name in PERMUTATIONS:
                for count in (1, 2000):
                    getattr(native, name)(*(np.full(count, c) for c in k), 0, 1)


# ---- Vector plane waves ----------------------------------------------------------------------

VECTOR_WAVES = ["vpw_M", "vpw_N", "vpw_A"]


def closed_field(name, k, r, p=None):
    m, n = parity_vectors(k)
    e = {"vpw_M": m, "vpw_N": n}.get(name)
    if e is None:
        e = (n + (2 * np.asarray(p) - 1) * m) / np.sqrt(2)
    return (e * np.exp(1j * np.sum(np.asarray(k) * r, axis=0))).T


@pytest.mark.parametrize("name", VECTOR_WAVES)
@pytest.mark.parametrize("complex_part", [False, True])
def test_vector_waves_are_the_polarization_vectors_times_the_phase(fallback, name, complex_part):
    ufunc = fallback(name)
    k = wavevectors(400, complex_part, seed=105)
    r = np.random.default_rng(5).uniform(-3.0, 3.0, (3, 400))
    extra = [np.arange(400) % 2] if name == "vpw_A" else []
    values = ufunc(*k, *r, *extra)
    assert values.shape == (400, 3) and values.dtype == np.complex128
    np.testing.assert_allclose(values, closed_field(name, k, r, *extra), rtol=1e-13, atol=1e-14)
    if not complex_part:
        e = ufunc(*k, 0.0, 0.0, 0.0, *extra)
        np.testing.assert_allclose(np.abs(values), np.abs(e), rtol=1e-14)
        np.testing.assert_allclose(np.sum(k.T * values, axis=1), 0.0, atol=1e-14)  # transverse


def test_vector_wave_closed_values(fallback):
    m, n, a = (fallback(name) for name in VECTOR_WAVES)
    s = np.sqrt(0.5)
    cases = [
        (m(0.0, 0.0, 1.0, 0.0, 0.0, 0.0), [0, -1j, 0]),
        (n(0.0, 0.0, 1.0, 0.0, 0.0, 0.0), [-1, 0, 0]),
        (m(1.0, 0.0, 0.0, 0.0, 0.0, 0.0), [0, -1j, 0]),
        (n(1.0, 0.0, 0.0, 0.0, 0.0, 0.0), [0, 0, 1]),
        (a(1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1), [0, -1j * s, s]),
        (a(1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0), [0, 1j * s, s]),
        (m(0.0, 1.0, 0.0, 0.0, 0.0, 0.0), [1j, 0, 0]),
        (m(0.0, 0.0, 1.0, 0.0, 0.0, 2.5), [0, -1j * np.exp(2.5j), 0]),
    ]
    for value, want in cases:
        np.testing.assert_allclose(value, want, rtol=1e-15, atol=1e-16)


def test_shared_polarization_vector_equals_the_one_per_element(fallback):
    ufunc = fallback("vpw_M")
    k = wavevectors(50, True, seed=9)
    r = np.zeros((3, 50))
    each = ufunc(*k, *r)
    for i in (0, 17, 49):
        shared = ufunc(*(np.full(3, c) for c in k[:, i]), np.arange(3.0), 0.0, 0.0)
        assert shared[0].tobytes() == each[i].tobytes()


@pytest.mark.parametrize(
    "name, k, r, extra, text",
    [
        ("vpw_M", (0.0, 0.0, 0.0), (0.0, 0.0, 0.0), [], "wavevector must have nonzero algebraic norm"),
        ("vpw_N", (1.0, 0.0, 1j), (0.0, 0.0, 0.0), [], "wavevector must have nonzero algebraic norm"),
        ("vpw_M", (1.0, 1j, 0.0), (0.0, 0.0, 0.0), [], "undefined polarization for a null transverse vector"),
        ("vpw_A", (1.0, 1j, 0.0), (0.0, 0.0, 0.0), [1], "undefined polarization for a null transverse vector"),
        ("vpw_N", (np.nan, 0.0, 1.0), (0.0, 0.0, 0.0), [], "wavevector must be finite"),
        ("vpw_M", (1.0, 0.0, 0.0), (0.0, np.nan, 0.0), [], "field position must be finite"),
        ("vpw_A", (1.0, 0.0, 0.0), (np.inf, 0.0, 0.0), [0], "field position must be finite"),
        ("vpw_A", (np.nan, 0.0, 0.0), (np.nan, 0.0, 0.0), [2], PLANE_POLARIZATION),
        ("vpw_A", (0.0, 0.0, 0.0), (0.0, 0.0, 0.0), [-1], PLANE_POLARIZATION),
        ("vpw_N", (1.0 + 1j, 0.0, 0.0), (-1000.0, 0.0, 0.0), [], "non-finite plane-wave field"),
    ],
)  # fmt: skip
def test_vector_wave_error_texts(fallback, name, k, r, extra, text):
    ufunc = fallback(name)
    assert message_of(lambda: ufunc(*k, *r, *extra)) == text
    # The same with the wavevector broadcast over several points.
    assert message_of(lambda: ufunc(*k, np.full(4, r[0]), r[1], r[2], *extra)) == text


# One lossy wavevector over 2000 points: Im k = (0, 0, 1), so the exponent is -z.
# |z| <= 690 lets the call prove that no point fails; one point at z = -702 is
# past that bound yet finite; z = -720 overflows.
SHARED_LOSSY_K = (0.6, 0.0, 0.8 + 1.0j)
POSITION_TEXT = "field position must be finite"


@pytest.mark.parametrize("name", VECTOR_WAVES)
@pytest.mark.parametrize(
    "spoilers, text",
    [
        ({}, None),
        ({1500: -702.0}, None),
        ({1500: np.nan}, POSITION_TEXT),
        ({1999: -np.inf}, POSITION_TEXT),
        ({400: -720.0, 700: np.nan}, "non-finite plane-wave field"),
        ({400: np.nan, 700: -720.0}, POSITION_TEXT),
    ],
)  # fmt: skip
def test_one_wavevector_over_many_points_either_side_of_the_overflow_bound(fallback, threads, sentinel, name,
                                                                            spoilers, text):
    ufunc = fallback(name)
    rng = np.random.default_rng(12)
    x, y = rng.uniform(-3.0, 3.0, (2, 2000))
    z = rng.uniform(-690.0, 690.0, 2000)
    for i, value in spoilers.items():
        z[i] = value
    extra = [1] if name == "vpw_A" else []
    # Per-point copies of the wavevector: no shared vector, element by element.
    per_point = [np.full(2000, c) for c in SHARED_LOSSY_K]
    first = min(spoilers) if text else 2000
    threads(1)
    want = ufunc(*(c[:first] for c in per_point), x[:first], y[:first], z[:first], *extra)
    for budget in (1, 4):
        threads(budget)
        out = np.full((4000, 3), sentinel)
        view = out[::-2]  # reversed, every other row
        if text is None:
            ufunc(*SHARED_LOSSY_K, x, y, z, *extra, out=view)
            assert view.tobytes() == want.tobytes() and np.all(out[::2] == sentinel)
            continue
        assert message_of(lambda: ufunc(*SHARED_LOSSY_K, x, y, z, *extra, out=view)) == text
        # In parallel nothing is written; sequentially the points before the failure are.
        written = 0 if budget == 4 else first
        assert view[:written].tobytes() == want[:written].tobytes()
        assert np.all(view[written:] == sentinel) and np.all(out[::2] == sentinel)


def test_helicity_label_is_checked_per_element_when_it_varies(fallback, sentinel):
    ufunc = fallback("vpw_A")
    p = np.array([1, 0, 1, 2, 0, -1])
    out = np.full((6, 3), sentinel)
    # No shared vector: elements 0..2 are written before element 3 fails.
    assert message_of(lambda: ufunc(1.0, 0.5, 0.2, np.arange(6.0), 0.0, 0.0, p, out=out)) == PLANE_POLARIZATION
    assert np.array_equal(out[:3], ufunc(1.0, 0.5, 0.2, np.arange(3.0), 0.0, 0.0, p[:3]))
    assert np.all(out[3:] == sentinel)
    # A broadcast failing wavevector is reported before anything is written.
    out = np.full((6, 3), sentinel)
    assert message_of(lambda: ufunc(0.0, 0.0, 0.0, np.arange(6.0), 0.0, 0.0, 1, out=out)) == (
        "wavevector must have nonzero algebraic norm")
    assert np.all(out == sentinel)


def test_vector_waves_write_along_the_output_core_step(fallback, sentinel):
    ufunc = fallback("vpw_N")
    k = wavevectors(7, True, seed=3)
    want = ufunc(*k, 0.5, -1.0, 2.0)
    out = np.full((3, 14), sentinel)
    ufunc(*k, 0.5, -1.0, 2.0, out=out[::-1, ::2].T)  # negative core step, strided elements
    assert np.array_equal(out[::-1, ::2].T, want) and np.all(out[:, 1::2] == sentinel)


def test_vector_waves_leave_floating_point_flags_of_a_successful_run(fallback):
    ufunc = fallback("vpw_M")
    with np.errstate(under="raise"):
        with pytest.raises(FloatingPointError):
            ufunc(1.0 + 1.0j, 0.0, 0.0, 1000.0, 0.0, 0.0)
        # A failing call clears them before raising its own error.
        with pytest.raises(ValueError):
            ufunc(1.0 + 1.0j, 0.0, 0.0, np.array([1000.0, np.nan]), 0.0, 0.0)
