"""`smatrix_from_array` and `SMatrixFromArrayContext`: the array S-matrix
against NumPy, layouts, the derivative harness and the order of refusals."""
import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import (check_adjoint, check_pushforward, check_state, check_thread_independence,
                                random_like)

CORE_TEXT = "require a finite square response and four matching multipole-by-plane channel arrays"


def random_inputs(m, p, rng):
    response = rng.standard_normal((m, m)) + 1j * rng.standard_normal((m, m))
    channels = rng.standard_normal((2, 2, m, p)) + 1j * rng.standard_normal((2, 2, m, p))
    return response, channels


def reference(response, channels):
    """S[o][k] = C[1][o]^T R C[0][k] + delta_ok I, the plain transpose."""
    p = channels.shape[3]
    s = np.empty((2, 2, p, p), dtype=complex)
    for o in range(2):
        for k in range(2):
            s[o, k] = channels[1, o].T @ response @ channels[0, k] + (np.eye(p) if o == k else 0)
    return s


def test_matches_numpy_with_any_strides():
    rng = np.random.default_rng(1)
    for m, p in ((1, 1), (2, 3), (5, 4)):
        response, channels = random_inputs(m, p, rng)
        value, context = native.smatrix_from_array(np.asfortranarray(response), channels[..., ::-1][..., ::-1])
        assert type(context).__name__ == "SMatrixFromArrayContext"
        assert value.shape == (2, 2, p, p) and value.strides == (32 * p * p, 16 * p * p, 16, 16 * p)
        np.testing.assert_allclose(value, reference(response, channels), rtol=1e-13, atol=1e-13)
    _, channels = random_inputs(3, 2, rng)
    value, _ = native.smatrix_from_array(np.zeros((3, 3), complex), channels)
    identity = np.zeros((2, 2, 2, 2), complex)
    identity[0, 0] = identity[1, 1] = np.eye(2)
    np.testing.assert_array_equal(value, identity)


def test_derivatives_state_and_threads():
    rng = np.random.default_rng(8)
    m, p = 2, 3
    response, channels = random_inputs(m, p, rng)
    value, context = native.smatrix_from_array(response, channels)
    tangents = random_like(response, channels, rng=rng)
    cotangent = random_like(value, rng=rng)
    check_pushforward(lambda r, c: native.smatrix_from_array(r, c)[0], (response, channels), context, tangents)
    check_adjoint(context, tangents, cotangent)
    grad_response, grad_channels = context.pullback(cotangent)
    assert grad_response.shape == (m, m) and grad_response.flags.f_contiguous and not grad_response.flags.c_contiguous
    assert grad_channels.shape == (2, 2, m, p) and grad_channels.strides == (32 * m * p, 16 * m * p, 16, 16 * m)
    check_state(context, (m, p), derivatives=[("pushforward", tangents), ("pullback", (cotangent,))])
    assert context._state().size == native.SMatrixFromArrayContext._state_spec(2, 3) == 656

    def run():
        s, ctx = native.smatrix_from_array(response, channels)
        return s, ctx.pushforward(*tangents), ctx.pullback(cotangent)

    check_thread_independence(run)


def test_refusals_in_order():
    rng = np.random.default_rng(3)
    response, channels = random_inputs(2, 3, rng)
    nan_response = response.copy()
    nan_response[1, 0] = np.nan
    nan_channels = channels.copy()
    nan_channels[1, 1, 0, 2] = complex(0, np.inf)
    bad_first = np.zeros((3, 2, 2, 3), complex)
    _, context = native.smatrix_from_array(response, channels)
    cases = [
        ((nan_response, bad_first), "response must be finite"),
        ((response, bad_first), "channels require shape (2, 2, multipoles, plane modes)"),
        ((response, np.zeros((2, 3, 2, 3), complex)), "channels require shape (2, 2, multipoles, plane modes)"),
        ((response, np.zeros((2, 2, 0, 0), complex)), CORE_TEXT),
        ((response, np.zeros((2, 2, 3, 3), complex)), CORE_TEXT),
        ((response[:, :1].copy(), channels), CORE_TEXT),
        ((response, nan_channels), CORE_TEXT),
        ((np.full((1, 1), 1e308, complex), np.full((2, 2, 1, 1), 10, complex)), "non-finite array scattering matrix"),
        (lambda: context.pullback(np.zeros((2, 2, 2, 2))), "cotangent must be finite with shape (2, 2, 3, 3)"),
        (lambda: context.pushforward(np.zeros((3, 3)), channels), "tangent must be finite with shape [2, 2]"),
        (lambda: context.pushforward(response, nan_channels), "tangent must be finite with shape [2, 2, 2, 3]"),
        (lambda: native.SMatrixFromArrayContext._state_spec(0, 3), "invalid native derivative state"),
        (lambda: native.SMatrixFromArrayContext._state_spec(2, 0), "invalid native derivative state"),
        (lambda: native.SMatrixFromArrayContext._state_spec(2**60, 1), "invalid native derivative state"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as caught:
            call() if callable(call) else native.smatrix_from_array(*call)
        assert str(caught.value) == text
    for arguments, name in (((response.tolist(), channels), "response"), ((response, channels[0]), "channels")):
        with pytest.raises(TypeError) as caught:
            native.smatrix_from_array(*arguments)
        assert f"while processing '{name}'" in getattr(caught.value, "__notes__", [])
