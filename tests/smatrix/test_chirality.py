"""`chirality_density`, `oriented_chirality` and their contexts: the forms
against high-precision closed forms and helicity vectors built here, the
derivative harness on both contexts, the state lengths, thread independence
and the refused inputs."""
import mpmath
import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import (check_adjoint, check_pushforward, check_state, check_thread_independence,
                                random_like)

DENSITY_TEXT = "chirality requires matching finite wavenumbers, nonzero full k and finite interval"
ORIENTED_TEXT = "chirality requires matching finite geometry, polarization 0/1 and axis 0/1/2"
INVALID_STATE = "invalid native derivative state"

mpmath.mp.dps = 40


def mean_exp(w, z0, z1):
    """The mean of exp(w z) over [z0, z1] at 40 digits (exp(w z0) for z0 = z1)."""
    w, z0, z1 = mpmath.mpc(w), mpmath.mpf(z0), mpmath.mpf(z1)
    if z0 == z1 or w == 0:
        return mpmath.exp(w * z0)
    return (mpmath.exp(w * z1) - mpmath.exp(w * z0)) / (w * (z1 - z0))


def means(kz, z0, z1):
    """(A, B, C) at the rates -2 Im kz, 2 Im kz and 2i Re kz."""
    kz = complex(kz)
    return [mean_exp(-2 * kz.imag, z0, z1), mean_exp(2 * kz.imag, z0, z1), mean_exp(2j * kz.real, z0, z1)]


def density_reference(k, kz, z0, z1):
    """(a A, a B, b C) with a = 2((Re k)^2 + (Im kz)^2)/|k|^2, b = 4((Re k)^2 - (Re kz)^2)/|k|^2."""
    k, kz = complex(k), complex(kz)
    kr, ki = mpmath.mpf(k.real), mpmath.mpf(k.imag)
    k2 = kr**2 + ki**2
    a = 2 * (kr**2 + mpmath.mpf(kz.imag) ** 2) / k2
    b = 4 * (kr**2 - mpmath.mpf(kz.real) ** 2) / k2
    big_a, big_b, big_c = means(kz, z0, z1)
    return np.array([complex(a * big_a), complex(a * big_b), complex(b * big_c)])


def helicity_vector(kappa, s):
    """(N + s M)/sqrt(2) of a real wavevector; on the z axis N = (-cos theta, 0, 0), M = (0, -i, 0)."""
    kx, ky, kz = (float(c) for c in kappa)
    k = np.sqrt(kx * kx + ky * ky + kz * kz)
    k_t = np.hypot(kx, ky)
    cos_t, sin_t = kz / k, k_t / k
    if k_t == 0:
        n, m = np.array([-cos_t, 0, 0]), np.array([0, -1j, 0])
    else:
        cos_p, sin_p = kx / k_t, ky / k_t
        n = np.array([-cos_t * cos_p, -cos_t * sin_p, sin_t])
        m = np.array([1j * sin_p, -1j * cos_p, 0])
    return (n + s * m) / np.sqrt(2)


def wavevector(t0, t1, kz, axis):
    kappa = [0.0, 0.0, 0.0]
    kappa[axis], kappa[(axis + 1) % 3], kappa[(axis + 2) % 3] = kz, t0, t1
    return kappa


def assert_forms_close(value, expected, rtol):
    scale = np.maximum(np.abs(expected), 1e-300)
    error = np.abs(value - expected) / scale
    assert np.all(error <= rtol), f"{value} against {expected}: relative error {error.max():.3e}"


# ---- Values -----------------------------------------------------------------------------------

# (k, kz, z0, z1): lossless propagating, evanescent, lossy, points, swapped and reversed intervals.
DENSITY_CASES = [
    (1.0, 0.6, 0.0, 2.5),
    (2.3, -1.7, -1.0, 0.4),
    (1.0, 0.0, 0.3, 1.3),
    (1.2, 0.8j, 0.0, 1.5),
    (0.7, 2.5j, -0.4, 0.9),
    (1.3 + 0.2j, 0.9 + 0.15j, 0.0, 2.0),
    (0.4 - 0.9j, -0.3 + 1.1j, 1.0, -2.0),
    (1.3 + 0.2j, 0.9 + 0.15j, 0.7, 0.7),
    (2.0, 1.2, -3.0, -3.0),
    (1e5, 3e4 + 2e-3j, 0.0, 1e-3),
]


def test_density_forms_match_the_closed_forms():
    ks = np.array([c[0] for c in DENSITY_CASES], complex)
    kzs = np.array([c[1] for c in DENSITY_CASES], complex)
    for (k, kz, z0, z1) in DENSITY_CASES:
        value, _ = native.chirality_density(np.array([k], complex), np.array([kz], complex), (z0, z1))
        assert_forms_close(value[:, 0], density_reference(k, kz, z0, z1), 1e-13)
        swapped, _ = native.chirality_density(np.array([k], complex), np.array([kz], complex), (z1, z0))
        np.testing.assert_allclose(swapped, value, rtol=1e-15, atol=0)
    # Lossless propagating modes: A = B = 1, a = 2, b = 4 (k^2 - kz^2) / k^2.
    value, _ = native.chirality_density(ks[:3], kzs[:3], (0.2, 1.7))
    np.testing.assert_allclose(value[:2], 2.0, rtol=1e-15, atol=0)
    b = 4 * (ks[:3].real ** 2 - kzs[:3].real ** 2) / ks[:3].real ** 2
    np.testing.assert_allclose(value[2] / b, [complex(mean_exp(2j * kz.real, 0.2, 1.7)) for kz in kzs[:3]],
                               rtol=1e-13)
    # Evanescent kz = i r: form 0 is 2 (k^2 + r^2) / k^2 times the mean of exp(-2 r z).
    k, r = 1.2, 0.8
    value, _ = native.chirality_density(np.array([k], complex), np.array([1j * r]), (0.0, 1.5))
    expected = 2 * (k * k + r * r) / (k * k) * (np.exp(-2 * r * 1.5) - 1.0) / (-2 * r * 1.5)
    assert abs(value[0, 0] - expected) <= 1e-13 * abs(expected)
    # One array of all modes: (3, n), Fortran order over the core's buffer; strided inputs read alike.
    value, _ = native.chirality_density(ks, kzs, (0.0, 1.0))
    assert value.shape == (3, len(ks)) and value.dtype == np.complex128
    assert value.flags.f_contiguous and not value.flags.c_contiguous and not value.flags.owndata
    strided, _ = native.chirality_density(np.repeat(ks, 2)[::2], np.repeat(kzs, 3)[::3], np.array([0.0, 1.0]))
    np.testing.assert_array_equal(strided, value)


@pytest.mark.parametrize("rate_of_kz", ["up", "cross"])
def test_series_and_quotient_agree_at_the_switch(rate_of_kz):
    # |w (z1 - z0)| just below 0.1 takes the series, just above the quotient.
    kz = 0.35 + 0.4j
    w = abs(-2 * kz.imag) if rate_of_kz == "up" else abs(2 * kz.real)
    row = 0 if rate_of_kz == "up" else 2
    for factor in (1 - 1e-9, 1 + 1e-9, 1 - 1e-3, 1 + 1e-3):
        z0, z1 = 0.3, 0.3 + 0.1 * factor / w
        value, _ = native.chirality_density(np.array([1.1 + 0.1j]), np.array([kz]), (z0, z1))
        expected = density_reference(1.1 + 0.1j, kz, z0, z1)
        assert abs(value[row, 0] - expected[row]) <= 1e-14 * abs(expected[row]), factor


# Real wavevectors (t0, t1, kz) for the helicity-vector oracle, at every axis and direction.
REAL_MODES = [(0.3, -0.4, 0.8), (-0.6, 0.1, -0.5), (0.0, 0.7, 0.2), (0.5, 0.0, -1.1), (0.2, 0.3, 0.0)]


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_oriented_forms_of_circular_plane_waves(axis):
    z0, z1 = -0.3, 1.4
    transverse = np.array([m[:2] for m in REAL_MODES] * 2)
    normal = np.array([m[2] for m in REAL_MODES] * 2, complex)
    polarizations = [0] * len(REAL_MODES) + [1] * len(REAL_MODES)
    value, context = native.oriented_chirality(transverse, normal, polarizations, axis, (z0, z1))
    assert type(context).__name__ == "OrientedChiralityContext"
    assert value.shape == (3, len(normal)) and value.flags.f_contiguous
    for i, ((t0, t1), kz, p) in enumerate(zip(transverse, normal.real, polarizations)):
        s = 2 * p - 1
        up = helicity_vector(wavevector(t0, t1, kz, axis), s)
        down = helicity_vector(wavevector(t0, t1, -kz, axis), s)
        c = complex(mean_exp(2j * kz, z0, z1))
        expected = [2 * s, 2 * s, 4 * s * np.vdot(down, up) * c]
        np.testing.assert_allclose(value[:, i], expected, rtol=1e-13, atol=1e-15)
    # Polarization 1 is the mirror of polarization 0 at normal incidence: opposite forms (2s A, 2s B, 0).
    kz = np.array([0.7 + 0.2j, -0.4 + 0.9j])
    normal_incidence, _ = native.oriented_chirality(np.zeros((4, 2)), np.tile(kz, 2), b"\x00\x00\x01\x01", axis,
                                                    (z0, z1))
    np.testing.assert_array_equal(normal_incidence[:, :2], -normal_incidence[:, 2:])
    for i, q in enumerate(kz):
        a, b, _ = means(q, z0, z1)
        np.testing.assert_allclose(normal_incidence[:, i + 2], [2 * complex(a), 2 * complex(b), 0], rtol=1e-13)


def test_oriented_at_axis_2_is_signed_density():
    # With the normal along z the helicity forms are s times the density of k = sqrt(t0^2 + t1^2 + kz^2),
    # evanescent and lossy kz included.
    transverse = np.array([[0.3, -0.4], [0.9, 0.5], [-0.2, 0.1], [0.6, 0.6], [0.0, 0.45]])
    normal = np.array([0.8, 0.7j, 0.5 + 0.3j, -0.2 + 1.5j, 1.1 - 0.05j])
    ks = np.sqrt(np.sum(transverse**2, axis=1) + normal**2)
    density, _ = native.chirality_density(ks, normal, (0.1, 0.9))
    for p in (0, 1):
        oriented, _ = native.oriented_chirality(transverse, normal, [p] * len(normal), 2, (0.1, 0.9))
        np.testing.assert_allclose(oriented, (2 * p - 1) * density, rtol=1e-13, atol=1e-15)


# ---- Derivatives, states and threads --------------------------------------------------------------

def density_inputs(n, rng):
    ks = rng.uniform(0.5, 2.0, n) + 1j * rng.uniform(0.0, 0.3, n)
    normal = rng.uniform(-1.5, 1.5, n) + 1j * rng.uniform(0.0, 0.8, n)
    return ks, normal, np.array([-0.4, 1.3])


def oriented_inputs(n, rng):
    transverse = rng.uniform(-1.0, 1.0, (n, 2))
    normal = rng.uniform(-1.5, 1.5, n) + 1j * rng.uniform(0.0, 0.8, n)
    return transverse, normal, list(rng.integers(0, 2, n))


def test_density_derivatives_and_state():
    rng = np.random.default_rng(7)
    ks, normal, interval = density_inputs(5, rng)
    ks[4], normal[4] = 1.5, 0.9  # lossless: the up and down rates are signed zeros
    value, context = native.chirality_density(ks, normal, interval)
    assert type(context).__name__ == "ChiralityDensityContext"
    tangents = (random_like(ks, rng=rng), random_like(normal, rng=rng), rng.standard_normal(2))
    cotangent = random_like(value, rng=rng)
    check_pushforward(lambda k, q, z: native.chirality_density(k, q, z)[0], (ks, normal, interval), context, tangents)
    for single in range(3):  # each input alone
        alone = tuple(t if j == single else np.zeros_like(t) for j, t in enumerate(tangents))
        check_pushforward(lambda k, q, z: native.chirality_density(k, q, z)[0], (ks, normal, interval), context,
                          alone)
    check_adjoint(context, tangents, cotangent)
    assert context.pushforward(*tangents).flags.f_contiguous
    check_state(context, (5,), derivatives=[("pushforward", tangents), ("pullback", (cotangent,))])
    # One mode takes zero-dimensional tangents.
    _, one = native.chirality_density(ks[:1], normal[:1], interval)
    np.testing.assert_array_equal(one.pushforward(tangents[0][0], tangents[1][0], tangents[2]),
                                  one.pushforward(tangents[0][:1], tangents[1][:1], tangents[2]))


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_oriented_derivatives_and_state(axis):
    rng = np.random.default_rng(11 + axis)
    transverse, normal, polarizations = oriented_inputs(5, rng)
    if axis == 2:
        transverse[4] = 0.0  # normal incidence: only the means vary
    interval = np.array([0.2, -1.1])
    value, context = native.oriented_chirality(transverse, normal, polarizations, axis, interval)
    tangents = (rng.standard_normal((5, 2)), random_like(normal, rng=rng), rng.standard_normal(2))
    if axis == 2:
        tangents[0][4] = 0.0
    cotangent = random_like(value, rng=rng)

    def forms(t, q, z):
        return native.oriented_chirality(t, q, polarizations, axis, z)[0]

    check_pushforward(forms, (transverse, normal, interval), context, tangents)
    for single in range(3):
        alone = tuple(t if j == single else np.zeros_like(t) for j, t in enumerate(tangents))
        check_pushforward(forms, (transverse, normal, interval), context, alone)
    check_adjoint(context, tangents, cotangent)
    gradient = context.pullback(cotangent)
    assert gradient[0].shape == (5, 2) and gradient[0].flags.c_contiguous and gradient[0].dtype == np.float64
    assert gradient[1].dtype == np.complex128 and gradient[2].shape == (2,)
    if axis == 2:
        assert not gradient[0][4].any()
    check_state(context, (5,), derivatives=[("pushforward", tangents), ("pullback", (cotangent,))])


def test_state_lengths():
    assert [native.ChiralityDensityContext._state_spec(n) for n in (1, 4)] == [56, 152]
    assert [native.OrientedChiralityContext._state_spec(n) for n in (1, 4)] == [65, 164]
    rng = np.random.default_rng(3)
    _, density = native.chirality_density(*density_inputs(4, rng))
    transverse, normal, polarizations = oriented_inputs(4, rng)
    _, oriented = native.oriented_chirality(transverse, normal, polarizations, 1, (0.0, 1.0))
    assert density._state().size == 152 and oriented._state().size == 164
    for cls, too_large in [(native.ChiralityDensityContext, 2**59), (native.OrientedChiralityContext, 2**64 // 33)]:
        for n in (0, too_large):
            with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
                cls._state_spec(n)
    assert native.ChiralityDensityContext._state_spec(2**59 - 1) == 32 * (2**59 - 1) + 24


def test_malformed_states_are_refused_and_zero_k_is_restored():
    rng = np.random.default_rng(5)
    _, density = native.chirality_density(*density_inputs(2, rng))
    transverse, normal, _ = oriented_inputs(2, rng)
    _, oriented = native.oriented_chirality(transverse, normal, [0, 1], 2, (0.0, 1.0))
    d, o = density._state(), oriented._state()

    def patched(state, at, raw):
        out = state.copy()
        out[at:at + len(raw)] = np.frombuffer(raw, np.uint8)
        return out

    nan, inf = np.float64(np.nan).tobytes(), np.float64(np.inf).tobytes()
    bad = [
        (native.ChiralityDensityContext, patched(d, 0, np.uint64(0).tobytes())),
        (native.ChiralityDensityContext, patched(d, 0, np.uint64(3).tobytes())),
        (native.ChiralityDensityContext, patched(d, 0, np.uint64(2**59).tobytes())),
        (native.ChiralityDensityContext, patched(d, 8 + 8, nan)),      # Im ks[0]
        (native.ChiralityDensityContext, patched(d, 8 + 48, inf)),     # Re normal[1]
        (native.ChiralityDensityContext, patched(d, d.size - 8, nan)),  # z1
        (native.OrientedChiralityContext, patched(o, 8, np.uint64(3).tobytes())),  # axis
        (native.OrientedChiralityContext, patched(o, 16 + 8, inf)),    # t1 of mode 0
        (native.OrientedChiralityContext, patched(o, 16 + 32 + 16, nan)),  # Re normal[1]
        (native.OrientedChiralityContext, patched(o, 16 + 64 + 1, b"\x02")),  # polarization of mode 1
        (native.OrientedChiralityContext, patched(o, o.size - 16, inf)),  # z0
        (native.OrientedChiralityContext, o[:15]),
    ]
    for cls, state in bad:
        with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
            cls._from_state(state)
    # k = 0 is not tested on reading; its forms then overflow.
    zero_k = native.ChiralityDensityContext._from_state(patched(d, 8, bytes(16)))
    with pytest.raises(ValueError, match="^chirality density overflow$"):
        zero_k.pushforward(np.zeros(2), np.zeros(2), np.zeros(2))
    with pytest.raises(ValueError, match="^chirality derivative overflow$"):
        zero_k.pullback(np.ones((3, 2)))
    # A zero transverse pair with kz = 0 restores, and its derivatives are refused.
    zero_wave = native.OrientedChiralityContext._from_state(patched(o, 16, bytes(48)))  # both pairs, normal[0]
    for call in (lambda: zero_wave.pushforward(np.zeros((2, 2)), np.zeros(2), np.zeros(2)),
                 lambda: zero_wave.pullback(np.ones((3, 2)))):
        with pytest.raises(ValueError, match="^wavevector must be nonzero$"):
            call()


def test_interval_gradient_is_the_mode_sum_in_order():
    rng = np.random.default_rng(9)
    ks, normal, interval = density_inputs(6, rng)
    value, context = native.chirality_density(ks, normal, interval)
    cotangent = random_like(value, rng=rng)
    _, _, total = context.pullback(cotangent)
    expected = np.zeros(2)
    for i in range(6):
        _, single = native.chirality_density(ks[i:i + 1], normal[i:i + 1], interval)
        expected = expected + single.pullback(cotangent[:, i:i + 1])[2]
    assert total.tobytes() == expected.tobytes()


@pytest.mark.parametrize("n", [1023, 1024])
def test_thread_independence(n):
    rng = np.random.default_rng(n)
    ks, normal, interval = density_inputs(n, rng)
    transverse, oriented_normal, polarizations = oriented_inputs(n, rng)
    transverse[::97] = 0.0
    density_tangents = (random_like(ks, rng=rng), random_like(normal, rng=rng), rng.standard_normal(2))
    oriented_tangents = (rng.standard_normal((n, 2)), random_like(normal, rng=rng), rng.standard_normal(2))
    cotangent = random_like(np.zeros((3, n), complex), rng=rng)

    def run():
        value, density = native.chirality_density(ks, normal, interval)
        forms, oriented = native.oriented_chirality(transverse, oriented_normal, polarizations, 0, interval)
        return (value, density.pushforward(*density_tangents), density.pullback(cotangent),
                forms, oriented.pushforward(*oriented_tangents), oriented.pullback(cotangent))

    check_thread_independence(run)


def test_records_keep_their_own_inputs_and_any_layout_reads_alike():
    # 2048 modes (the pool's path): inputs are read in place and copied into the
    # record, cotangents read in place; strides and order change no bit, and
    # overwriting the inputs afterwards changes nothing the record gives.
    rng = np.random.default_rng(11)
    ks, normal, interval = density_inputs(2048, rng)
    cotangent = random_like(np.zeros((3, 2048), complex), rng=rng)
    value, context = native.chirality_density(ks, normal, interval)
    gradient, state = context.pullback(cotangent), context._state()
    for layout in (lambda a: np.repeat(a, 3)[::3], lambda a: a[::-1].copy()[::-1]):
        strided_ks, strided_normal = layout(ks), layout(normal)
        again, strided_context = native.chirality_density(strided_ks, strided_normal, interval)
        strided_ks[:], strided_normal[:] = 0.0, np.nan
        assert again.tobytes() == value.tobytes()
        assert strided_context._state().tobytes() == state.tobytes()
        for other in (np.asfortranarray(cotangent), np.repeat(cotangent, 2, axis=1)[:, ::2]):
            for got, expected in zip(strided_context.pullback(other), gradient):
                assert got.tobytes() == expected.tobytes()
    # One non-finite cotangent entry anywhere is refused, also where the mode's
    # forms do not depend on it (form 2 of a zero transverse pair).
    transverse, oriented_normal, polarizations = oriented_inputs(2048, rng)
    transverse[97] = 0.0
    _, oriented = native.oriented_chirality(transverse, oriented_normal, polarizations, 2, interval)
    for record, (form, mode, bad) in [(context, (0, 2047, np.nan)), (context, (2, 5, 1j * np.inf)),
                                      (oriented, (2, 97, np.inf)), (oriented, (1, 2047, np.nan))]:
        other = cotangent.copy()
        other[form, mode] = bad
        with pytest.raises(ValueError) as caught:
            record.pullback(other)
        assert str(caught.value) == "cotangent must be finite with shape (3, 2048)"


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("n", [8, 2048])
def test_an_invalid_mode_decides_the_error_over_any_failing_mode(n, threads):
    # Modes are checked where they are evaluated, in parallel from 1024 on: a
    # mode that fails early must not hide an invalid one further on.
    ks, normal = np.ones(n, complex), np.full(n, 0.5 + 0j)
    ks[3], normal[3] = 1e-300, 1e300  # overflows
    rows, kz, labels = np.full((n, 2), 0.5), np.full(n, 0.5 + 0j), np.zeros(n, np.uint8)
    rows[3], kz[3] = 0.0, 0.0  # no wavevector
    invalid_density = [(ks.copy(), normal.copy()) for _ in range(2)]
    invalid_density[0][0][n - 2] = 0.0
    invalid_density[1][1][n - 1] = np.nan
    invalid_oriented = [(rows.copy(), kz.copy(), labels.copy()) for _ in range(3)]
    invalid_oriented[0][0][n - 1, 1] = np.inf
    invalid_oriented[1][1][n - 2] = np.nan
    invalid_oriented[2][2][n - 1] = 2
    cases = [(lambda: native.chirality_density(ks, normal, (0, 1)), "chirality density overflow"),
             (lambda: native.oriented_chirality(rows, kz, labels, 2, (0, 1)), "wavevector must be nonzero")]
    cases += [(lambda a=a: native.chirality_density(*a, (0, 1)), DENSITY_TEXT) for a in invalid_density]
    cases += [(lambda a=a: native.oriented_chirality(a[0], a[1], a[2], 2, (0, 1)), ORIENTED_TEXT)
              for a in invalid_oriented]
    native.set_num_threads(threads)
    try:
        for call, text in cases:
            with pytest.raises(ValueError) as caught:
                call()
            assert str(caught.value) == text
    finally:
        native.set_num_threads(None)


# ---- Refused inputs ---------------------------------------------------------------------------------

def test_refusals():
    one, four = np.ones(1, complex), np.ones(4, complex)
    rows = np.full((4, 2), 0.5)
    _, density = native.chirality_density(np.ones(2, complex), np.full(2, 0.5 + 0j), (0, 1))
    _, oriented = native.oriented_chirality(rows, four, [0, 1, 0, 1], 2, (0, 1))
    _, single = native.chirality_density(one, 0.5 * one, (0, 1))
    cases = [
        (lambda: native.chirality_density(np.ones(0, complex), np.ones(0, complex), (0, 1)), ValueError,
         DENSITY_TEXT, None),
        (lambda: native.chirality_density(one, four, (0, 1)), ValueError, DENSITY_TEXT, None),
        (lambda: native.chirality_density(np.zeros(1, complex), one, (0, 1)), ValueError, DENSITY_TEXT, None),
        (lambda: native.chirality_density(one, np.array([np.nan + 0j]), (0, 1)), ValueError, DENSITY_TEXT, None),
        (lambda: native.chirality_density(one, one, (0, np.inf)), ValueError, DENSITY_TEXT, None),
        (lambda: native.chirality_density(np.array([1e-300 + 0j]), np.array([1e300 + 0j]), (0, 1)), ValueError,
         "chirality density overflow", None),
        (lambda: native.chirality_density([1.0], one, (0, 1)), TypeError, None, "ks"),
        (lambda: native.chirality_density(one, one, (0, 1, 2)), ValueError, "expected a sequence of length 2 (got 3)",
         "interval"),
        (lambda: native.oriented_chirality(rows, four, [0, 1, 0, 1], 3, (0, 1)), ValueError, ORIENTED_TEXT, None),
        (lambda: native.oriented_chirality(rows, four, [0, 1, 2, 1], 2, (0, 1)), ValueError, ORIENTED_TEXT, None),
        (lambda: native.oriented_chirality(rows, four[:3], [0, 1, 0, 1], 2, (0, 1)), ValueError, ORIENTED_TEXT,
         None),
        (lambda: native.oriented_chirality(rows, four, [0, 1, 0], 2, (0, 1)), ValueError, ORIENTED_TEXT, None),
        (lambda: native.oriented_chirality(np.zeros((1, 2)), np.zeros(1, complex), [0], 2, (0, 1)), ValueError,
         "wavevector must be nonzero", None),
        (lambda: native.oriented_chirality(np.full((4, 3), 0.5), four, [0] * 4, 2, (0, 1)), ValueError,
         "transverse must have shape (N, 2)", None),
        (lambda: native.oriented_chirality(rows, four, "01", 2, (0, 1)), TypeError, "Can't extract `str` to `Vec`",
         "polarizations"),
        (lambda: native.oriented_chirality(rows, four, [0, 256], 2, (0, 1)), OverflowError,
         "out of range integral type conversion attempted", "polarizations"),
        (lambda: native.oriented_chirality(rows, four, [0] * 4, -1, (0, 1)), OverflowError, None, "axis"),
        (lambda: density.pushforward(np.zeros(3), np.zeros(2), np.zeros(2)), ValueError,
         "tangent must be finite with shape [2]", None),
        (lambda: density.pushforward(np.zeros(2), np.zeros(2), (0.0, 1j)), ValueError,
         "tangent of a real input must be real", "interval"),
        (lambda: density.pushforward(np.zeros(2), np.zeros(2), np.zeros(3)), ValueError,
         "tangent must be finite with shape [2]", None),
        (lambda: single.pushforward(0.0, 0.0, np.zeros(1)), ValueError, "tangent must be finite with shape [2]", None),
        (lambda: oriented.pushforward(np.zeros((4, 3)), four, np.zeros(2)), ValueError,
         "tangent must be finite with shape [4, 2]", None),
        (lambda: oriented.pushforward(np.zeros((4, 2)), np.array([0, np.nan, 0, 0]), np.zeros(2)), ValueError,
         "tangent must be finite with shape [4]", None),
        (lambda: density.pullback(np.zeros((3, 3))), ValueError, "cotangent must be finite with shape (3, 2)", None),
        (lambda: density.pullback(np.zeros((2, 2))), ValueError, "cotangent must be finite with shape (3, 2)", None),
        (lambda: oriented.pullback(np.zeros((4, 3))), ValueError, "cotangent must be finite with shape (3, 4)", None),
        (lambda: oriented.pullback(np.full((3, 4), np.inf)), ValueError, "cotangent must be finite with shape (3, 4)",
         None),
    ]
    for call, kind, text, note in cases:
        with pytest.raises(kind) as caught:
            call()
        if text is not None:
            assert str(caught.value) == text
        if note is not None:
            assert f"while processing '{note}'" in getattr(caught.value, "__notes__", [])
    # bytes, bytearray and integer arrays are polarization sequences alike; rows of any strides.
    rows = np.array([[0.5, -0.2], [0.1, 0.3], [-0.4, 0.6], [0.0, 0.7]])
    by_list, _ = native.oriented_chirality(rows, four, [0, 1, 1, 0], 0, (0, 1))
    for labels in (b"\x00\x01\x01\x00", bytearray(b"\x00\x01\x01\x00"), np.array([0, 1, 1, 0])):
        np.testing.assert_array_equal(native.oriented_chirality(rows, four, labels, 0, (0, 1))[0], by_list)
    np.testing.assert_array_equal(
        native.oriented_chirality(np.asfortranarray(rows), four, [0, 1, 1, 0], 0, (0, 1))[0], by_list)
    np.testing.assert_array_equal(
        native.oriented_chirality(np.repeat(rows, 2, axis=0)[::2], four, [0, 1, 1, 0], 0, (0, 1))[0], by_list)
