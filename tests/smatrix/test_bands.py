"""`bands` and `BandsContext`: Bloch multipliers against NumPy's eigenvalues of
the transfer matrix, the dispersion relation of a two-layer period built by
`layer_stack`, the derivative harness on a non-degenerate period, the repeated
multipliers of an achiral period and the refused inputs."""
import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import (check_adjoint, check_pushforward, check_state, check_thread_independence,
                                random_like)

PERIOD_TEXT = "band period must be finite and positive"
INVALID_STATE = "invalid native derivative state"


def random_smatrix(n, seed):
    rng = np.random.default_rng(seed)
    s = (rng.standard_normal((2, 2, n, n)) + 1j * rng.standard_normal((2, 2, n, n))) * (0.5 / np.sqrt(n))
    s[1, 1] += np.eye(n)
    return s


def one_mode(s00, s01, s10, s11):
    return np.array([[[[s00]], [[s01]]], [[[s10]], [[s11]]]], dtype=complex)


def test_multipliers_are_the_eigenvalues_of_the_transfer_matrix():
    s, period = random_smatrix(3, 1), 0.7
    wavenumbers, vectors, context = native.bands(s, period)
    assert type(context).__name__ == "BandsContext"
    assert native.bands.__text_signature__ == "(smats, period)"
    assert native.bands.__doc__ == (
        "Record the Bloch wavenumbers and eigenvectors of a periodic stack: `smatrix::bands`.")
    assert native.BandsContext.pullback.__text_signature__ == "($self, wavenumbers, eigenvectors)"
    assert wavenumbers.shape == (6,) and wavenumbers.dtype == np.complex128
    assert vectors.shape == (6, 6) and vectors.dtype == np.complex128 and vectors.flags.c_contiguous
    assert np.all(np.abs(wavenumbers.real) <= np.pi / period)
    transfer, _ = native.smatrix_periodic(s)
    multipliers = np.exp(1j * wavenumbers * period)
    expected = list(np.linalg.eigvals(transfer))
    for m in multipliers:  # equal as multisets
        at = int(np.argmin(np.abs(np.array(expected) - m)))
        assert abs(expected.pop(at) - m) <= 1e-12 * abs(m)
    for j in range(6):  # column j belongs to wavenumbers[j]
        np.testing.assert_allclose(transfer @ vectors[:, j], multipliers[j] * vectors[:, j], rtol=0, atol=1e-12)


@pytest.mark.parametrize("s, period, want", [
    (one_mode(np.exp(0.9j), 0, 0, np.exp(0.9j)), 2.0, [0.45, -0.45]),  # lossless propagation
    (one_mode(2.0, 0, 0, 2.0), 1.0, [-1j * np.log(2.0), 1j * np.log(2.0)]),  # |lambda| > 1: Im k < 0
])
def test_one_mode_wavenumbers(s, period, want):
    wavenumbers, _, _ = native.bands(s, period)
    assert sorted(wavenumbers, key=lambda k: (k.real, k.imag)) == pytest.approx(
        sorted(want, key=lambda k: (complex(k).real, complex(k).imag)), rel=1e-14, abs=1e-15)


def two_layer_period(k0, n1, n2, d1, d2, q):
    """The S-matrix of one period (medium 1 over d1, medium 2 over d2) from
    `layer_stack`, with wavenumbers n k0 and impedances 1 / n."""
    media = [n1, n2, n1, n1]  # the last interface joins identical media
    ks = [(n * k0, n * k0) for n in media]
    zs = [1 / n for n in media]
    per_channel, _ = native.layer_stack(ks, zs, [(q, 0.0)], [d2, d1], 2, False)
    return np.ascontiguousarray(per_channel[0])


@pytest.mark.parametrize("k0, n2", [(1.0, 2.0), (2.0, 2.0), (1.3, 2.0 + 0.1j)], ids=["pass", "gap", "lossy"])
def test_two_layer_dispersion_at_normal_incidence(k0, n2):
    n1, d1, d2 = 1.0, 0.5, 0.5
    wavenumbers, _, _ = native.bands(two_layer_period(k0, n1, n2, d1, d2, 0.0), d1 + d2)
    k1, k2, z1, z2 = n1 * k0, n2 * k0, 1 / n1, 1 / n2
    want = np.cos(k1 * d1) * np.cos(k2 * d2) - 0.5 * (z1 / z2 + z2 / z1) * np.sin(k1 * d1) * np.sin(k2 * d2)
    assert wavenumbers.shape == (4,)
    np.testing.assert_allclose(np.cos(wavenumbers * (d1 + d2)), np.full(4, want), rtol=0, atol=1e-10)


@pytest.mark.parametrize("k0, n2", [(1.0, 2.0), (2.0, 2.0), (1.3, 2.0 + 0.1j)], ids=["pass", "gap", "lossy"])
def test_two_layer_dispersion_at_oblique_incidence(k0, n2):
    n1, d1, d2, q = 1.0, 0.5, 0.5, 0.6
    wavenumbers, _, _ = native.bands(two_layer_period(k0, n1, n2, d1, d2, q), d1 + d2)
    kz1, kz2 = np.sqrt((n1 * k0) ** 2 - q**2 + 0j), np.sqrt((n2 * k0) ** 2 - q**2 + 0j)
    c, s = np.cos(kz1 * d1) * np.cos(kz2 * d2), np.sin(kz1 * d1) * np.sin(kz2 * d2)
    s_form = c - 0.5 * (kz1 / kz2 + kz2 / kz1) * s
    ratio = kz1 * n2**2 / (kz2 * n1**2)
    p_form = c - 0.5 * (ratio + 1 / ratio) * s
    assert abs(s_form - p_form) > 1e-3  # the two polarizations are told apart
    got = np.cos(wavenumbers * (d1 + d2))
    s_like, p_like = np.abs(got - s_form) <= 1e-10, np.abs(got - p_form) <= 1e-10
    assert s_like.sum() == 2 and p_like.sum() == 2 and np.all(s_like | p_like), (got, s_form, p_form)


def test_derivatives_state_and_threads():
    s, period = random_smatrix(2, 6), 0.8
    wavenumbers, vectors, context = native.bands(s, period)
    rng = np.random.default_rng(7)
    tangents = (random_like(s, rng=rng), 0.3)
    cotangents = random_like(wavenumbers, vectors, rng=rng)
    check_pushforward(lambda x, p: native.bands(x, p)[:2], (s, period), context, tangents)
    check_adjoint(context, tangents, cotangents)
    dk, dv = context.pushforward(*tangents)
    assert dk.shape == (4,) and dv.shape == (4, 4) and dv.flags.f_contiguous
    gradient, period_gradient = context.pullback(*cotangents)
    assert gradient.shape == (2, 2, 2, 2) and type(period_gradient) is float
    check_state(context, (2,), derivatives=[("pushforward", tangents), ("pullback", cotangents)])
    assert [native.BandsContext._state_spec(n) for n in (1, 2, 3)] == [433, 1257, 2529]

    def run():
        k, v, ctx = native.bands(s, period)
        return k, v, ctx.pushforward(*tangents), ctx.pullback(*cotangents)

    check_thread_independence(run)


def test_refusals():
    s = random_smatrix(2, 9)
    _, _, context = native.bands(s, 1.0)
    with_nan = s.copy()
    with_nan[0, 0, 1, 1] = np.nan
    # An achiral period at normal incidence: every multiplier twice (two helicities).
    _, _, degenerate = native.bands(two_layer_period(1.0, 1.0, 2.0, 0.5, 0.5, 0.0), 1.0)
    cases = [(lambda p=p: native.bands(with_nan, p), PERIOD_TEXT) for p in (0.0, -1.0, np.inf, np.nan)] + [
        (lambda: native.bands(s[..., :1], 0.0), "smats must have shape (2, 2, n, n) with n > 0"),
        (lambda: native.bands(with_nan, 1.0), "S matrices require four finite, equally sized nonempty square blocks"),
        (lambda: native.bands(one_mode(0, 0, 0.5, 1.0), 1.0), "zero or non-finite Bloch multiplier"),
        (lambda: native.bands(one_mode(1.0, 0.5, 0.5, 0), 1.0), "singular linear system"),
        (lambda: context.pushforward(s[:1], np.zeros(1)), "tangent must be finite with shape []"),  # period first
        (lambda: context.pushforward(s, 1j), "tangent of a real input must be real"),
        (lambda: context.pushforward(s, np.inf), "tangent must be finite with shape []"),
        (lambda: context.pushforward(s[:1], 0.0), "tangent must be finite with shape [2, 2, 2, 2]"),
        (lambda: context.pullback(np.zeros((4, 1)), np.zeros((4, 4))), "cotangent must be finite with shape (4,)"),
        (lambda: context.pullback(np.zeros(4), np.zeros((4, 3))), "cotangent must be finite with shape (4, 4)"),
        (lambda: degenerate.pushforward(np.ones((2, 2, 2, 2)), 0.0),
         "individual eigenmodes have no pushforward at repeated eigenvalues"),
        (lambda: degenerate.pullback(np.ones(4), np.ones((4, 4))),
         "individual eigenmodes have no pullback at repeated eigenvalues"),
        (lambda: native.BandsContext._state_spec(0), INVALID_STATE),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == text
    with pytest.raises(TypeError) as caught:
        native.bands(s, "one")
    assert "while processing 'period'" in caught.value.__notes__


def test_a_larger_period_gives_the_same_bands_on_any_thread_count():
    # n = 130: the transfer matrix of order 260 goes through the pooled products, solve and eigen-decomposition.
    s, period = random_smatrix(130, 10), 1.1
    rng = np.random.default_rng(11)
    wavenumbers, vectors, _ = native.bands(s, period)
    tangents = (random_like(s, rng=rng), -0.2)
    cotangents = random_like(wavenumbers, vectors, rng=rng)

    def run():
        k, v, ctx = native.bands(s, period)
        return k, v, ctx.pushforward(*tangents), ctx.pullback(*cotangents)

    check_thread_independence(run)
