"""Mie coefficient binding of layered cylinders: `mie_cyl` and `MieCylContext`.

Oracles: the classical normal-incidence cylinder from scipy (jv, jvp, hankel1,
h1vp), an independent parity-basis matching of the tangential fields at
oblique incidence, unitarity of a lossless chiral cylinder, the two mirror
identities, central differences and the dot test of the shared harness, and
byte-exact saved states.
"""
import numpy as np
import pytest
from scipy.special import h1vp, hankel1, jv, jvp

import quorix_rs._native as native
from derivative_harness import (INVALID_STATE, check_adjoint, check_pushforward, check_thread_independence,
                                random_like)

CYL_STATE = "invalid cylindrical Mie derivative state"
LAYERS_TEXT = "radii and size parameters must be finite, positive and strictly increasing"
ARGUMENTS_TEXT = "require finite kz, positive k0 and |m| <= 128"

# A chiral magnetic core in a shell, in a lossy host (krho away from its cut).
RADII = np.array([0.5, 1.1])
EPSILON = np.array([3.0 + 0.4j, 1.8 + 0.05j, 1.4 + 0.1j])
MU = np.array([1.1 + 0.02j, 1.2 + 0j, 1.05 + 0.01j])
KAPPA = np.array([0.15 + 0.01j, -0.1 + 0j, 0.05 + 0j])


def homogeneous(eps, mu=1.0):
    return np.array([eps, 1.0 + 0j]), np.array([mu, 1.0 + 0j]), np.zeros(2, complex)


def classical(m, k0, radius, eps):
    """-b_m (TM, E along the axis) and -a_m (TE) of a cylinder in vacuum at kz = 0."""
    x = k0 * radius
    n = np.sqrt(eps)
    jn, djn = jv(m, n * x), jvp(m, n * x)
    b = (jn * jvp(m, x) - n * djn * jv(m, x)) / (jn * h1vp(m, x) - n * djn * hankel1(m, x))
    a = (n * jn * jvp(m, x) - djn * jv(m, x)) / (n * jn * h1vp(m, x) - djn * hankel1(m, x))
    return -b, -a


@pytest.mark.parametrize("k0, radius, eps", [(1.0, 1.0, 2.25 + 0j), (1.0, 1.0, 2.25 + 1j), (2.0, 1.5, 4.0 + 0.3j),
                                             (1.3, 0.4, 12.0 + 0j)])
def test_normal_incidence_gives_the_classical_coefficients(k0, radius, eps):
    for m in range(-3, 4):
        t, _ = native.mie_cyl(0.0, m, k0, np.array([radius]), *homogeneous(eps))
        assert t.shape == (2, 2) and t.dtype == np.complex128 and t.flags.c_contiguous
        minus_b, minus_a = classical(m, k0, radius, eps)
        scale = max(abs(minus_b), abs(minus_a))
        assert abs(t[0, 0] + t[0, 1] - minus_b) <= 1e-12 * scale, (m, t, minus_b)
        assert abs(t[0, 0] - t[0, 1] - minus_a) <= 1e-12 * scale, (m, t, minus_a)
        assert abs(t[0, 0] - t[1, 1]) <= 1e-13 * scale and abs(t[0, 1] - t[1, 0]) <= 1e-13 * scale


def field_matrix(m, kz, k0, r, eps, mu):
    """Tangential fields (E_phi, E_z, H_phi, H_z) of the waves [regular M, N,
    outgoing M, N] of an achiral material at radius r, common factors dropped:
    M = curl(psi z) / krho, N = curl M / k, psi = Z_m(krho rho) e^(i m phi + i kz z)."""
    k = k0 * np.sqrt(eps * mu)
    z = np.sqrt(mu / eps)
    krho = np.sqrt(k * k - kz * kz)
    x = krho * r
    w = np.zeros((4, 4), complex)
    for kind, (f, df) in enumerate(((jv(m, x), jvp(m, x)), (hankel1(m, x), h1vp(m, x)))):
        m_field = (-df, 0.0)
        n_field = (-kz * m * f / (k * x), krho * f / k)
        for col, (e, h) in ((2 * kind, (m_field, n_field)), (2 * kind + 1, (n_field, m_field))):
            w[:, col] = [e[0], e[1], -1j / z * h[0], -1j / z * h[1]]
    return w


def parity_block(m, kz, k0, radii, eps, mu):
    c = np.eye(4, 2, dtype=complex)
    for i, r in enumerate(radii):
        c = np.linalg.solve(field_matrix(m, kz, k0, r, eps[i + 1], mu[i + 1]),
                            field_matrix(m, kz, k0, r, eps[i], mu[i]) @ c)
    return c[2:] @ np.linalg.inv(c[:2])


@pytest.mark.parametrize("m, kz, k0, radii, eps, mu", [
    (1, 0.6, 1.0, [1.0], [2.25, 1.0], [1.0, 1.0]),
    (-2, -0.8, 1.5, [1.2], [3.0 + 0.4j, 1.0], [1.0, 1.0]),
    (0, 0.5, 2.0, [0.5, 1.1], [6.0 + 0.8j, 2.1, 1.0], [1.0, 1.2, 1.0]),
    (2, 1.4, 1.0, [1.0], [4.0, 1.0], [1.0, 1.0]),  # evanescent outside: imaginary krho
    (-1, 1.1, 1.0, [0.4, 0.8, 1.5], [3.0 + 0.2j, 1.7 + 0.01j, 2.5, 1.44], [1.1, 1.0, 0.9 + 0.05j, 1.0]),
])
def test_oblique_incidence_matches_the_parity_basis(m, kz, k0, radii, eps, mu):
    eps, mu = np.array(eps, complex), np.array(mu, complex)
    t, _ = native.mie_cyl(kz, m, k0, np.array(radii, float), eps, mu, np.zeros(len(eps), complex))
    # Helicity to parity: U T U with U = [[-1, 1], [1, 1]] / sqrt 2 (columns M, N).
    u = np.array([[-1.0, 1.0], [1.0, 1.0]]) / np.sqrt(2.0)
    expected = parity_block(m, kz, k0, radii, eps, mu)
    np.testing.assert_allclose(u @ t @ u, expected, rtol=0, atol=1e-11 * np.max(np.abs(expected)))


def test_chiral_identities():
    # Lossless chiral layers in vacuum, |kz| < k0: S = I + 2T is unitary.
    eps, mu, kappa = np.array([3.0, 2.0, 1.0], complex), np.array([1.2, 1.0, 1.0], complex), np.array(
        [0.3, -0.2, 0.0], complex)
    for m in (-4, 0, 2, 7):
        for kz in (0.0, 0.45, -0.9):
            t, _ = native.mie_cyl(kz, m, 1.3, np.array([0.6, 1.3]), eps, mu, kappa)
            s = np.eye(2) + 2 * t
            np.testing.assert_allclose(s.conj().T @ s, np.eye(2), rtol=0, atol=1e-13)
    # Mirrored chirality swaps the helicities of order -m; (kz, m) -> (-kz, -m) is exact.
    for m in (-3, 0, 1, 5):
        for kz in (0.0, 0.7, -1.9):
            t, _ = native.mie_cyl(kz, m, 1.2, RADII, EPSILON, MU, KAPPA)
            swapped, _ = native.mie_cyl(kz, -m, 1.2, RADII, EPSILON, MU, -KAPPA)
            np.testing.assert_allclose(swapped[::-1, ::-1], t, rtol=0, atol=1e-13 * np.max(np.abs(t)))
            opposite, _ = native.mie_cyl(-kz, -m, 1.2, RADII, EPSILON, MU, KAPPA)
            np.testing.assert_allclose(opposite, t, rtol=0, atol=1e-13 * np.max(np.abs(t)))


def test_derivatives():
    rng = np.random.default_rng(11)
    inputs = (0.7, 1.2, RADII, EPSILON, MU, KAPPA)
    value = lambda kz, k0, *rest: native.mie_cyl(kz, 3, k0, *rest)[0]  # noqa: E731
    t, context = native.mie_cyl(0.7, 3, 1.2, RADII, EPSILON, MU, KAPPA)
    for _ in range(2):
        tangents = random_like(*inputs, rng=rng)
        check_pushforward(value, inputs, context, tangents, rtol=1e-7)
        check_adjoint(context, tangents, random_like(t, rng=rng))
    # One input at a time, so that no term hides behind another.
    for i in range(len(inputs)):
        tangents = tuple(np.zeros_like(x) if not isinstance(x, float) else 0.0 for x in inputs)
        tangents = tangents[:i] + (random_like(inputs[i], rng=rng),) + tangents[i + 1:]
        check_pushforward(value, inputs, context, tangents, rtol=1e-7)
    forward = context.pushforward(*random_like(*inputs, rng=rng))
    assert forward.shape == (2, 2) and forward.dtype == np.complex128 and forward.flags.c_contiguous
    gradients = context.pullback(np.ones((2, 2), complex))
    assert isinstance(gradients, tuple) and len(gradients) == 6
    assert type(gradients[0]) is float and type(gradients[1]) is float
    assert gradients[2].dtype == np.float64 and gradients[2].shape == (2,)
    assert all(g.dtype == np.complex128 and g.shape == (3,) for g in gradients[3:])
    # Element [p, q] of the cotangent meets M(p, q).
    c = np.zeros((2, 2), complex)
    c[0, 1] = 1.0
    tangents = random_like(*inputs, rng=rng)
    forward = context.pushforward(*tangents)
    gradients = context.pullback(c)
    assert abs(sum(float(np.real(np.vdot(g, x))) for g, x in zip(gradients, tangents)) - forward[0, 1].real) <= 1e-12
    check_thread_independence(lambda: native.mie_cyl(0.7, 3, 1.2, RADII, EPSILON, MU, KAPPA)[1].pullback(t))


def test_scalar_and_zero_dimensional_tangents():
    _, context = native.mie_cyl(0.3, 1, 1.0, np.array([1.1]), *homogeneous(3.0 + 0.2j))
    de, zero = np.array([0.3 - 0.1j, 0j]), np.zeros(2, complex)
    reference = context.pushforward(0.5, 0.25, np.array([0.1]), de, zero, zero)
    np.testing.assert_array_equal(context.pushforward(np.float64(0.5), np.array(0.25), 0.1, de, zero, zero),
                                  reference)


# The reach of thin cylinders in order that the README names (normal incidence):
# the last order that works gives finite coefficients, the next one a singular system.
@pytest.mark.parametrize("radius, first_failing", [(0.1, 59), (0.96, 85), (3.0, 109)])
def test_thin_cylinders_reach_the_orders_the_readme_names(radius, first_failing):
    inputs = (1.0, np.array([radius]), *homogeneous(2.25 + 0j))
    for m in (first_failing - 1, -(first_failing - 1)):
        value, _ = native.mie_cyl(0.0, m, *inputs)
        assert np.all(np.isfinite(value))
    with pytest.raises(ValueError, match="^singular linear system$"):
        native.mie_cyl(0.0, first_failing, *inputs)


def test_argument_and_value_errors():
    eps, mu, kappa = homogeneous(2.0 + 0j)
    r = np.array([1.0])
    for arguments, kind, name in (((0.0, 2 ** 31, 1.0, r, eps, mu, kappa), OverflowError, "m"),
                                  ((0.0, -2 ** 31 - 1, 1.0, r, eps, mu, kappa), OverflowError, "m"),
                                  ((0.0, 0, 1.0, [1.0], eps, mu, kappa), TypeError, "radii"),
                                  (("x", 0, 1.0, r, eps, mu, kappa), TypeError, "kz"),
                                  ((0.0, 0, 1.0, r, eps.astype(np.complex64), mu, kappa), TypeError, "epsilon")):
        with pytest.raises(kind) as info:
            native.mie_cyl(*arguments)
        assert f"while processing '{name}'" in getattr(info.value, "__notes__", []), arguments
    two = np.array([1.0, 2.0])
    cases = [
        ((0.0, 0, 0.0, r, eps[:1], mu, kappa), "epsilon, mu and kappa must have equal lengths"),
        ((0.0, 0, 0.0, two, eps, mu, kappa), "require one more material than radii"),  # before k0
        ((0.0, 0, 1.0, np.array([]), eps[:0], mu[:0], kappa[:0]), "require one more material than radii"),
        ((0.0, 0, 0.0, np.array([-1.0]), eps, mu, kappa), LAYERS_TEXT),
        ((0.0, 0, 1.0, np.array([2.0, 1.0]), *(np.ones(3, complex),) * 2, np.zeros(3, complex)), LAYERS_TEXT),
        ((np.nan, 0, 1.0, r, np.array([0j, 1 + 0j]), mu, kappa), "require finite materials with nonzero epsilon "
                                                                  "and mu"),
        ((np.nan, 0, 1.0, r, eps, mu, kappa), ARGUMENTS_TEXT),
        ((np.inf, 0, 1.0, r, eps, mu, kappa), ARGUMENTS_TEXT),
        ((0.0, 0, 0.0, r, eps, mu, kappa), ARGUMENTS_TEXT),
        ((0.0, 0, -1.0, r, eps, mu, kappa), ARGUMENTS_TEXT),
        ((0.0, 129, 1.0, r, eps, mu, kappa), ARGUMENTS_TEXT),
        ((0.0, -129, 1.0, r, eps, mu, kappa), ARGUMENTS_TEXT),
        ((1.0, 0, 1.0, r, eps, mu, kappa), "cylindrical cutoff k_rho=0 is not supported"),  # kz = k0 in vacuum
    ]
    for arguments, text in cases:
        with pytest.raises(ValueError) as info:
            native.mie_cyl(*arguments)
        assert str(info.value) == text, arguments
    for m in (128, -128):
        t, _ = native.mie_cyl(0.0, m, 1.0, np.array([80.0]), eps, mu, kappa)
        assert np.all(np.isfinite(t))
    # Anything with a float conversion is a wavenumber.
    np.testing.assert_array_equal(native.mie_cyl(np.float32(0.5), 1, 1, r, eps, mu, kappa)[0],
                                  native.mie_cyl(0.5, 1, 1.0, r, eps, mu, kappa)[0])


def test_derivative_argument_errors():
    _, context = native.mie_cyl(0.3, 2, 1.0, np.array([1.1]), *homogeneous(3.0 + 0.2j))
    zero = np.zeros(2, complex)
    cases = [
        ((np.array([0.5]), 0.0, 0.0, zero, zero, zero), "tangent must be finite with shape []"),
        ((np.nan, 0.0, 0.0, zero, zero, zero), "tangent must be finite with shape []"),
        ((0.0, np.zeros(1), 0.0, zero, zero, zero), "tangent must be finite with shape []"),
        ((0.0, np.inf, 0.0, zero, zero, zero), "tangent must be finite with shape []"),
        ((np.nan, 0.0, np.zeros(2), zero, zero, zero), "tangent must be finite with shape []"),  # kz first
        ((0.0, 0.0, np.zeros(2), zero, zero, zero), "tangent must be finite with shape [1]"),
        ((0.0, 0.0, 0.0, np.zeros(3, complex), zero, zero), "tangent must be finite with shape [2]"),
        ((0.0, 0.0, 0.0, zero, zero, np.array([np.nan, 0j])), "tangent must be finite with shape [2]"),
        ((1j, 0.0, 0.0, zero, zero, zero), "tangent of a real input must be real"),
        ((0.0, 0.0, np.array([1j]), zero, zero, zero), "tangent of a real input must be real"),
    ]
    for tangents, text in cases:
        with pytest.raises(ValueError) as info:
            context.pushforward(*tangents)
        assert str(info.value) == text, tangents
    for cotangent in (np.zeros((2, 3), complex), np.zeros(4, complex), np.array([[np.nan, 0], [0, 0]])):
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 2\)$"):
            context.pullback(cotangent)


def test_state_spec():
    spec = native.MieCylContext._state_spec
    largest = (2 ** 64 - 1) // 1304
    assert (spec(1), spec(2), spec(largest)) == (1416, 2720, 112 + 1304 * largest)
    for bad in (0, largest + 1):
        with pytest.raises(ValueError, match=f"^{CYL_STATE}$"):
            spec(bad)


def test_states_round_trip():
    rng = np.random.default_rng(5)
    inputs = (-0.4, 1.2, RADII, EPSILON, MU, KAPPA)
    t, context = native.mie_cyl(-0.4, -2, 1.2, RADII, EPSILON, MU, KAPPA)
    state = context._state()
    assert state.dtype == np.uint8 and state.ndim == 1 and state.flags.writeable
    assert state.size == native.MieCylContext._state_spec(2)
    restored = native.MieCylContext._from_state(state)
    assert type(restored) is native.MieCylContext
    assert restored._state().tobytes() == state.tobytes()
    tangents = random_like(*inputs, rng=rng)
    np.testing.assert_array_equal(restored.pushforward(*tangents), context.pushforward(*tangents))
    for a, b in zip(restored.pullback(t), context.pullback(t)):
        np.testing.assert_array_equal(a, b)
    for bad, text in ((state[:-1], CYL_STATE), (np.concatenate([state, [0]]).astype(np.uint8), INVALID_STATE)):
        with pytest.raises(ValueError) as info:
            native.MieCylContext._from_state(bad)
        assert str(info.value) == text
    with pytest.raises(ValueError):
        native.MieCylContext._from_state(state[:0])
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        native.MieCylContext._from_state(np.repeat(state, 2)[::2])
    with pytest.raises(TypeError):
        native.MieCylContext()
