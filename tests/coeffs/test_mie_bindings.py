"""Mie coefficient binding: `mie` and `MieContext`.

Oracles: the homogeneous-sphere coefficients a_l, b_l of miepython (or the
Bohren-Huffman formulas in scipy when it is missing), central differences and
the dot test of the shared derivative harness, byte-exact saved states.
"""
import numpy as np
import pytest
import scipy.special as sp

import quorix_rs._native as native
from derivative_harness import (INVALID_STATE, check_adjoint, check_pushforward, check_thread_independence,
                                random_like)

MIE_STATE = "invalid Mie derivative state"

# A chiral lossy core in a magnetic shell, in a dielectric medium.
SIZES = np.array([0.7, 1.3])
EPSILON = np.array([4.0 + 0.3j, 2.2 + 0.1j, 1.7 + 0j])
MU = np.array([1.2 + 0j, 1.0 + 0.05j, 1.0 + 0j])
KAPPA = np.array([0.15 + 0.01j, 0.0j, 0.0j])


def homogeneous(eps):
    return np.array([eps, 1.0 + 0j]), np.ones(2, complex), np.zeros(2, complex)


def bohren_huffman(m, x, lmax):
    """a_l, b_l of a sphere of index m in vacuum, l = 1..lmax (Riccati-Bessel form)."""
    l = np.arange(1, lmax + 1)
    mx = m * x

    def psi(z):
        return z * sp.spherical_jn(l, z), sp.spherical_jn(l, z) + z * sp.spherical_jn(l, z, derivative=True)

    def xi(z):
        h = sp.spherical_jn(l, z) + 1j * sp.spherical_yn(l, z)
        dh = sp.spherical_jn(l, z, derivative=True) + 1j * sp.spherical_yn(l, z, derivative=True)
        return z * h, h + z * dh

    px, dpx = psi(x)
    pm, dpm = psi(mx)
    xx, dxx = xi(x)
    a = (m * pm * dpx - px * dpm) / (m * pm * dxx - xx * dpm)
    b = (pm * dpx - m * px * dpm) / (pm * dxx - m * xx * dpm)
    return a, b


def reference_coefficients(m, x):
    try:
        import miepython
    except ImportError:
        return bohren_huffman(m, x, max(4, int(x + 4 * x ** (1 / 3) + 2)))
    return miepython.an_bn(m, x)


@pytest.mark.parametrize("eps, x", [(2.25 + 0j, 1.5), (4.0 + 0.4j, 2.7), (1.69 + 0.01j, 8.0), (12.0 + 1.0j, 0.6)])
def test_homogeneous_spheres_give_the_classical_coefficients(eps, x):
    m = np.sqrt(eps)
    a, b = reference_coefficients(m, x)
    assert len(a) >= 3
    for l in range(1, len(a) + 1):
        t, _ = native.mie(l, np.array([x]), *homogeneous(eps))
        assert t.shape == (2, 2) and t.dtype == np.complex128 and t.flags.c_contiguous
        for got, want in ((t[0, 0] + t[0, 1], -a[l - 1]), (t[0, 0] - t[0, 1], -b[l - 1])):
            assert abs(got - want) <= 1e-12 * abs(want), (l, got, want)
        # Achiral: both helicities scatter alike.
        assert t[0, 0] == t[1, 1] and t[0, 1] == t[1, 0]


def test_element_p_q_is_the_coefficient_p_q():
    # Chirality makes the two helicities differ; reversing kappa exchanges
    # them, so the array reversed on both axes is the mirrored sphere's.
    eps = np.array([4.0 + 0j, 1.0 + 0j])
    kappa = np.array([0.5 + 0j, 0j])
    t, _ = native.mie(1, np.array([1.0]), eps, np.ones(2, complex), kappa)
    t_swapped, _ = native.mie(1, np.array([1.0]), eps, np.ones(2, complex), -kappa)
    np.testing.assert_array_equal(t, t_swapped[::-1, ::-1])
    assert abs(t[0, 1]) > 1e-3 and abs(t[0, 0] - t[1, 1]) > 1e-3


def test_derivatives():
    rng = np.random.default_rng(7)
    inputs = (SIZES, EPSILON, MU, KAPPA)
    t, context = native.mie(3, *inputs)
    tangents = random_like(*inputs, rng=rng)
    check_pushforward(lambda *x: native.mie(3, *x)[0], inputs, context, tangents, rtol=1e-7)
    check_adjoint(context, tangents, random_like(t, rng=rng))
    forward = context.pushforward(*tangents)
    assert forward.shape == (2, 2) and forward.dtype == np.complex128 and forward.flags.c_contiguous
    gradients = context.pullback(np.ones((2, 2), complex))
    assert isinstance(gradients, tuple) and len(gradients) == 4
    assert gradients[0].dtype == np.float64 and gradients[0].shape == (2,)
    assert all(g.dtype == np.complex128 and g.shape == (3,) for g in gradients[1:])
    check_thread_independence(lambda: native.mie(3, *inputs)[1].pullback(t))


def test_zero_dimensional_size_tangent_with_one_boundary():
    inputs = (np.array([1.1]),) + homogeneous(3.0 + 0.2j)
    _, context = native.mie(2, *inputs)
    de = np.array([0.3 - 0.1j, 0j])
    zero = np.zeros(2, complex)
    np.testing.assert_array_equal(context.pushforward(0.25, de, zero, zero),
                                  context.pushforward(np.array([0.25]), de, zero, zero))
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[\]$"):
        context.pushforward(np.float64(np.nan), de, zero, zero)


def test_argument_and_value_errors():
    eps, mu, kappa = homogeneous(2.0 + 0j)
    x = np.array([1.0])
    with pytest.raises(TypeError) as info:
        native.mie(1, [1.0], eps, mu, kappa)
    assert "while processing 'sizes'" in getattr(info.value, "__notes__", [])
    with pytest.raises(TypeError):
        native.mie(1, x.astype(np.float32), eps, mu, kappa)
    with pytest.raises(OverflowError):
        native.mie(2 ** 32, x, eps, mu, kappa)
    cases = [
        ((0, x, eps[:1], mu, kappa), "epsilon, mu and kappa must have equal lengths"),  # before l
        ((0, x, eps, mu, kappa), "require 1 <= l <= 128"),
        ((129, x, eps, mu, kappa), "require 1 <= l <= 128"),
        ((1, np.array([]), eps[:0], mu[:0], kappa[:0]), "require one more material than radii"),
        ((1, x, eps[:1], mu[:1], kappa[:1]), "require one more material than radii"),
        ((1, np.array([1.0, 1.0]), *homogeneous3()), "radii and size parameters must be finite, positive and "
                                                     "strictly increasing"),
        ((1, np.array([2.0, 1.0]), *homogeneous3()), "radii and size parameters must be finite, positive and "
                                                     "strictly increasing"),
        ((1, np.array([0.0]), eps, mu, kappa), "radii and size parameters must be finite, positive and "
                                               "strictly increasing"),
        ((1, np.array([np.nan]), eps, mu, kappa), "radii and size parameters must be finite, positive and "
                                                  "strictly increasing"),
        ((1, x, np.array([0j, 1 + 0j]), mu, kappa), "require finite materials with nonzero epsilon and mu"),
    ]
    for arguments, text in cases:
        with pytest.raises(ValueError) as info:
            native.mie(*arguments)
        assert str(info.value) == text, arguments
    native.mie(128, np.array([80.0]), eps, mu, kappa)  # (at x = 1 the regular functions underflow)


# The reach of small spheres in degree that the README names: the last degree
# that works still gives finite coefficients, the next one the overflow text.
@pytest.mark.parametrize("x, first_failing", [(0.1, 105), (0.01, 80), (0.001, 64)])
def test_small_spheres_reach_the_degrees_the_readme_names(x, first_failing):
    inputs = (np.array([x]), *homogeneous(2.25 + 0j))
    value, _ = native.mie(first_failing - 1, *inputs)
    assert np.all(np.isfinite(value))
    with pytest.raises(ValueError, match="^special-function evaluation failed: radial function or derivative "
                                         "overflow$"):
        native.mie(first_failing, *inputs)


def homogeneous3():
    return np.array([2.0, 3.0, 1.0], complex), np.ones(3, complex), np.zeros(3, complex)


def test_derivative_argument_errors():
    t, context = native.mie(2, np.array([1.1]), *homogeneous(3.0 + 0.2j))
    zero = np.zeros(2, complex)
    cases = [
        ((np.zeros(2), zero, zero, zero), "tangent must be finite with shape [1]"),
        ((np.array([np.inf]), zero, zero, zero), "tangent must be finite with shape [1]"),
        ((0.0, np.zeros(3, complex), zero, zero), "tangent must be finite with shape [2]"),
        ((0.0, zero, zero, np.array([np.nan, 0j])), "tangent must be finite with shape [2]"),
        ((np.array([1j]), zero, zero, zero), "tangent of a real input must be real"),
    ]
    for tangents, text in cases:
        with pytest.raises(ValueError) as info:
            context.pushforward(*tangents)
        assert str(info.value) == text, tangents
    for cotangent in (np.zeros((2, 3), complex), np.zeros(4, complex), np.array([[np.nan, 0], [0, 0]])):
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 2\)$"):
            context.pullback(cotangent)


def test_state_spec():
    spec = native.MieContext._state_spec
    largest = (2 ** 64 - 1) // 1048
    assert (spec(1), spec(2), spec(largest)) == (1232, 2280, 2 ** 64 - 536)
    for bad in (0, largest + 1):
        with pytest.raises(ValueError, match=f"^{MIE_STATE}$"):
            spec(bad)


def test_states_round_trip():
    rng = np.random.default_rng(3)
    inputs = (SIZES, EPSILON, MU, KAPPA)
    t, context = native.mie(4, *inputs)
    state = context._state()
    assert state.dtype == np.uint8 and state.ndim == 1 and state.size == native.MieContext._state_spec(2)
    restored = native.MieContext._from_state(state)
    assert type(restored) is native.MieContext
    assert restored._state().tobytes() == state.tobytes()
    tangents = random_like(*inputs, rng=rng)
    np.testing.assert_array_equal(restored.pushforward(*tangents), context.pushforward(*tangents))
    for a, b in zip(restored.pullback(t), context.pullback(t)):
        np.testing.assert_array_equal(a, b)
    for bad, text in ((state[:-1], MIE_STATE), (np.concatenate([state, [0]]).astype(np.uint8), INVALID_STATE),
                      (state[:0], INVALID_STATE)):
        with pytest.raises(ValueError) as info:
            native.MieContext._from_state(bad)
        assert str(info.value) == text
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        native.MieContext._from_state(np.repeat(state, 2)[::2])
    with pytest.raises(TypeError):
        native.MieContext()
