"""`smatrix_periodic` and `SMatrixPeriodicContext`: the transfer matrix of one
period against its closed form and NumPy's block formula, the derivative
harness and the refused inputs."""
import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import (check_adjoint, check_pushforward, check_state, check_thread_independence,
                                random_like)

BLOCKS_TEXT = "S matrices require four finite, equally sized nonempty square blocks"
INVALID_STATE = "invalid native derivative state"


def random_smatrix(n, seed):
    rng = np.random.default_rng(seed)
    s = (rng.standard_normal((2, 2, n, n)) + 1j * rng.standard_normal((2, 2, n, n))) * (0.5 / np.sqrt(n))
    s[1, 1] += np.eye(n)  # a well-conditioned S[1][1]
    return s


def numpy_transfer(s):
    (s00, s01), (s10, s11) = s
    eye = np.eye(s00.shape[0])
    return np.block([[s00, s01], [np.linalg.solve(s11, -s10 @ s00), np.linalg.solve(s11, eye - s10 @ s01)]])


def test_one_mode_closed_form():
    t, r2, r, t2 = 0.8 + 0.1j, -0.3 + 0.2j, 0.25 - 0.05j, 0.7 - 0.4j
    transfer, context = native.smatrix_periodic(np.array([[[[t]], [[r2]]], [[[r]], [[t2]]]]))
    assert type(context).__name__ == "SMatrixPeriodicContext"
    assert native.smatrix_periodic.__text_signature__ == "(smats)"
    assert native.smatrix_periodic.__doc__ == (
        "Record the transfer matrix of one period of a stack: `smatrix::periodic`.")
    want = [[t, r2], [-r * t / t2, (1 - r * r2) / t2]]
    np.testing.assert_allclose(transfer, want, rtol=1e-15)


@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_three_modes_match_the_block_formula(layout):
    s = random_smatrix(3, 1)
    given = {"C": s, "F": np.asfortranarray(s), "strided": np.repeat(s, 2, axis=2)[:, :, ::2]}[layout]
    transfer, _ = native.smatrix_periodic(given)
    assert transfer.shape == (6, 6) and transfer.dtype == np.complex128 and transfer.flags.f_contiguous
    np.testing.assert_allclose(transfer, numpy_transfer(s), rtol=0, atol=1e-14)


def test_derivatives_state_and_threads():
    s = random_smatrix(3, 2)
    transfer, context = native.smatrix_periodic(s)
    rng = np.random.default_rng(3)
    tangent = random_like(s, rng=rng)
    cotangent = random_like(transfer, rng=rng)
    check_pushforward(lambda x: native.smatrix_periodic(x)[0], (s,), context, (tangent,))
    check_adjoint(context, tangent, cotangent)
    forward = context.pushforward(tangent)
    assert forward.shape == (6, 6) and forward.flags.f_contiguous
    gradient = context.pullback(cotangent)
    assert isinstance(gradient, np.ndarray) and gradient.shape == (2, 2, 3, 3)
    assert gradient.strides == (32 * 9, 16 * 9, 16, 48)
    check_state(context, (3,), derivatives=[("pushforward", (tangent,)), ("pullback", (cotangent,))])
    assert [native.SMatrixPeriodicContext._state_spec(n) for n in (1, 2, 3)] == [144, 456, 960]

    def run():
        t, ctx = native.smatrix_periodic(s)
        return t, ctx.pushforward(tangent), ctx.pullback(cotangent)

    check_thread_independence(run)


def test_refusals():
    s = random_smatrix(3, 4)
    _, context = native.smatrix_periodic(s)
    with_nan = s.copy()
    with_nan[1, 0, 2, 1] = np.nan
    singular = s.copy()
    singular[1, 1] = 0
    cases = [
        (lambda: native.smatrix_periodic(s[..., :2]), "smats must have shape (2, 2, n, n) with n > 0"),
        (lambda: native.smatrix_periodic(s[..., :0, :0]), "smats must have shape (2, 2, n, n) with n > 0"),
        (lambda: native.smatrix_periodic(with_nan), BLOCKS_TEXT),
        (lambda: native.smatrix_periodic(singular), "singular linear system"),
        (lambda: context.pushforward(s[:, :, :2, :2]), "tangent must be finite with shape [2, 2, 3, 3]"),
        (lambda: context.pushforward(with_nan), "tangent must be finite with shape [2, 2, 3, 3]"),
        (lambda: context.pullback(np.zeros((3, 3))), "cotangent must be finite with shape (6, 6)"),
        (lambda: context.pullback(np.full((6, 6), np.nan)), "cotangent must be finite with shape (6, 6)"),
        (lambda: native.SMatrixPeriodicContext._state_spec(0), INVALID_STATE),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == text
    with pytest.raises(TypeError) as caught:
        native.smatrix_periodic(s[0])
    assert "while processing 'smats'" in caught.value.__notes__


def test_parallel_block_copies_do_not_change_the_results():
    # n = 260: the block and tangent copies (from 65,536 entries) run in parallel chunks.
    s = random_smatrix(260, 5)
    rng = np.random.default_rng(6)
    tangent = random_like(s, rng=rng)
    cotangent = random_like(np.zeros((520, 520), complex), rng=rng)

    def run():
        t, ctx = native.smatrix_periodic(s)
        return t, ctx.pushforward(tangent), ctx.pullback(cotangent)

    check_thread_independence(run)
