"""`smatrix_add` and `SMatrixAddContext`: the star product against NumPy, its
identity and associativity, the derivative harness and the refused inputs."""
import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import (check_adjoint, check_pushforward, check_state, check_thread_independence,
                                random_like)

BLOCKS_TEXT = "S matrices require four finite, equally sized nonempty square blocks"


def random_smatrix(n, rng, scale=0.3):
    """A contractive (2, 2, n, n) S-matrix (spectral norm below 1 for scale 0.3 / sqrt(n))."""
    s = rng.standard_normal((2, 2, n, n)) + 1j * rng.standard_normal((2, 2, n, n))
    return s * (scale / (2 * np.sqrt(n)))


def identity_stack(n):
    s = np.zeros((2, 2, n, n), dtype=complex)
    s[0, 0] = s[1, 1] = np.eye(n)
    return s


def star(lower, upper):
    """The stack's S-matrix summing the multiple reflections between the two:
    the upward wave between them is (I - L01 U10)^-1 times what enters it."""
    (l00, l01), (l10, l11) = lower
    (u00, u01), (u10, u11) = upper
    n = l00.shape[0]
    up = np.linalg.inv(np.eye(n) - l01 @ u10)  # upward amplitude per unit source at the junction
    down = np.linalg.inv(np.eye(n) - u10 @ l01)
    s = np.empty((2, 2, n, n), dtype=complex)
    s[0, 0] = u00 @ up @ l00
    s[0, 1] = u01 + u00 @ up @ l01 @ u11
    s[1, 0] = l10 + l11 @ down @ u10 @ l00
    s[1, 1] = l11 @ down @ u11
    return s


def test_stack_matches_numpy_and_is_laid_out_blockwise():
    rng = np.random.default_rng(7)
    for n in (1, 3, 6):
        lower, upper = random_smatrix(n, rng, 1.5), random_smatrix(n, rng, 1.5)
        value, context = native.smatrix_add(np.asfortranarray(lower), upper[..., ::1])
        assert type(context).__name__ == "SMatrixAddContext"
        assert value.shape == (2, 2, n, n) and value.dtype == np.complex128
        assert value.strides == (32 * n * n, 16 * n * n, 16, 16 * n)
        np.testing.assert_allclose(value, star(lower, upper), rtol=1e-13, atol=1e-13)


def test_identity_is_neutral_and_contractive_stacks_associate():
    rng = np.random.default_rng(3)
    a, b, c = (random_smatrix(4, rng) for _ in range(3))
    eye = identity_stack(4)
    np.testing.assert_allclose(native.smatrix_add(a, eye)[0], a, rtol=0, atol=1e-15)
    np.testing.assert_allclose(native.smatrix_add(eye, a)[0], a, rtol=0, atol=1e-15)
    ab_c = native.smatrix_add(np.array(native.smatrix_add(a, b)[0]), c)[0]
    a_bc = native.smatrix_add(a, np.array(native.smatrix_add(b, c)[0]))[0]
    np.testing.assert_allclose(ab_c, a_bc, rtol=1e-12, atol=1e-12)


def test_derivatives_state_and_threads():
    rng = np.random.default_rng(11)
    n = 3
    lower, upper = random_smatrix(n, rng, 1.2), random_smatrix(n, rng, 1.2)
    value, context = native.smatrix_add(lower, upper)
    tangents = random_like(lower, upper, rng=rng)
    cotangent = random_like(value, rng=rng)
    check_pushforward(lambda lo, up: native.smatrix_add(lo, up)[0], (lower, upper), context, tangents)
    check_adjoint(context, tangents, cotangent)
    grad_lower, grad_upper = context.pullback(cotangent)
    # S[1][0] = L[1][0] + ..., S[0][1] = U[0][1] + ...: these enter once, with unit weight.
    np.testing.assert_array_equal(grad_lower[1, 0], cotangent[1, 0])
    np.testing.assert_array_equal(grad_upper[0, 1], cotangent[0, 1])
    for gradient in (grad_lower, grad_upper):
        assert gradient.strides == (32 * n * n, 16 * n * n, 16, 16 * n)
    check_state(context, (n,), derivatives=[("pushforward", tangents), ("pullback", (cotangent,))])
    assert native.SMatrixAddContext._state_spec(1) == 193
    assert context._state().size == 1393

    def run():
        s, ctx = native.smatrix_add(lower, upper)
        return s, ctx.pushforward(*tangents), ctx.pullback(cotangent)

    check_thread_independence(run)


def test_refused_inputs():
    rng = np.random.default_rng(5)
    good = random_smatrix(3, rng)
    nan = good.copy()
    nan[1, 1, 2, 0] = np.nan
    cases = [
        ((np.zeros((2, 2, 0, 0), complex), good), ValueError, "lower must have shape (2, 2, n, n) with n > 0"),
        ((np.zeros((2, 2, 3, 4), complex), good), ValueError, "lower must have shape (2, 2, n, n) with n > 0"),
        ((good, np.zeros((3, 2, 3, 3), complex)), ValueError, "upper must have shape (2, 2, n, n) with n > 0"),
        ((good, random_smatrix(4, rng)), ValueError, "S matrix dimensions must match"),
        ((good, nan), ValueError, BLOCKS_TEXT),
        ((nan, random_smatrix(4, rng)), ValueError, BLOCKS_TEXT),
        ((identity_stack(3)[::-1], identity_stack(3)[::-1]), ValueError, "singular linear system"),
    ]
    for arguments, kind, text in cases:
        with pytest.raises(kind) as caught:
            native.smatrix_add(*arguments)
        assert str(caught.value) == text
    for bad in (good.tolist(), good.real.copy(), good[0]):
        with pytest.raises(TypeError) as caught:
            native.smatrix_add(bad, good)
        assert "while processing 'lower'" in getattr(caught.value, "__notes__", [])
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        native.SMatrixAddContext._state_spec(0)

    _, context = native.smatrix_add(good, good)
    with pytest.raises(ValueError) as caught:
        context.pushforward(np.zeros((2, 2, 3, 4)), np.zeros((2, 2, 3, 3)))
    assert str(caught.value) == "tangent must be finite with shape [2, 2, 3, 3]"
    with pytest.raises(ValueError) as caught:
        context.pullback(nan)
    assert str(caught.value) == "cotangent must be finite with shape (2, 2, 3, 3)"
