"""`smatrix_illuminate`, `smatrix_illuminate_value` and `SMatrixIlluminateContext`:
the fields against NumPy's solve for every block layout, the value function
bitwise equal to the recording one, the derivative harness and the refused
inputs."""
import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import (check_adjoint, check_pushforward, check_state, check_thread_independence,
                                random_like)

INPUT_TEXT = "require matching finite S matrices and mode-by-illumination inputs"
INVALID_STATE = "invalid native derivative state"


def cplx(rng, *shape):
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


def problem(n=3, columns=2, seed=5):
    rng = np.random.default_rng(seed)
    lower, upper = (cplx(rng, 2, 2, n, n) * (0.4 / np.sqrt(n)) for _ in range(2))
    return lower, upper, cplx(rng, n, columns), cplx(rng, n, columns)


def numpy_fields(lower, upper, up, down):
    (l00, l01), (l10, l11) = lower
    (u00, u01), (u10, u11) = upper
    eye = np.eye(up.shape[0])
    x = np.linalg.solve(eye - l01 @ u10, l00 @ up + l01 @ u11 @ down)
    d = u10 @ x + u11 @ down
    return np.stack([u00 @ x + u01 @ down, l10 @ up + l11 @ d, x, d])


def layouts(s):
    """The same S-matrix C-ordered, with Fortran-ordered blocks and with strided blocks."""
    by_columns = np.ascontiguousarray(s.transpose(0, 1, 3, 2)).transpose(0, 1, 3, 2)
    strided = np.repeat(s, 2, axis=3)[..., ::2]
    return {"C": s, "F": by_columns, "strided": strided}


def test_identity_pair_passes_the_illuminations_through():
    n, columns = 3, 2
    identity = np.zeros((2, 2, n, n), complex)
    identity[0, 0] = identity[1, 1] = np.eye(n)
    _, _, up, down = problem(n, columns)
    fields, context = native.smatrix_illuminate(identity, identity, up, down)
    assert type(context).__name__ == "SMatrixIlluminateContext"
    assert native.smatrix_illuminate.__text_signature__ == "(lower, upper, up, down)"
    assert native.smatrix_illuminate.__doc__ == (
        "Record the outgoing and internal fields of two stacked S-matrices: `smatrix::illuminate`.")
    assert native.smatrix_illuminate_value.__text_signature__ == "(lower, upper, up, down)"
    assert native.smatrix_illuminate_value.__doc__ == (
        "The fields of `smatrix_illuminate` without a context: `smatrix::illuminate_value`.")
    assert fields.shape == (4, n, columns) and fields.dtype == np.complex128
    assert fields.strides == (16 * n * columns, 16, 16 * n) and not fields.flags.c_contiguous
    np.testing.assert_array_equal(fields, np.stack([up, down, up, down]))


@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_fields_match_numpy_and_the_value_is_bitwise_the_recorded_one(layout):
    lower, upper, up, down = problem(4, 3)
    want = numpy_fields(lower, upper, up, down)
    lower_l, upper_l = layouts(lower)[layout], layouts(upper)[layout]
    given = {"C": lambda a: a, "F": np.asfortranarray, "strided": lambda a: np.repeat(a, 2, axis=1)[:, ::2]}[layout]
    up_l, down_l = given(up), given(down)
    fields, _ = native.smatrix_illuminate(lower_l, upper_l, up_l, down_l)
    np.testing.assert_allclose(fields, want, rtol=0, atol=1e-13 * np.abs(want).max())
    value = native.smatrix_illuminate_value(lower_l, upper_l, up_l, down_l)
    assert value.strides == fields.strides
    assert value.tobytes() == fields.tobytes()


def test_derivatives_state_and_threads():
    lower, upper, up, down = problem(3, 2, seed=8)
    fields, context = native.smatrix_illuminate(lower, upper, up, down)
    rng = np.random.default_rng(9)
    tangents = random_like(lower, upper, up, down, rng=rng)
    cotangent = random_like(fields, rng=rng)
    check_pushforward(lambda *x: native.smatrix_illuminate_value(*x), (lower, upper, up, down), context, tangents)
    check_adjoint(context, tangents, cotangent)
    gradients = context.pullback(cotangent)
    assert [g.shape for g in gradients] == [(2, 2, 3, 3), (2, 2, 3, 3), (3, 2), (3, 2)]
    assert gradients[2].flags.f_contiguous and gradients[3].flags.f_contiguous
    forward = context.pushforward(*tangents)
    assert forward.shape == (4, 3, 2) and forward.strides == fields.strides
    check_state(context, (3, 2), derivatives=[("pushforward", tangents), ("pullback", (cotangent,))])
    spec = native.SMatrixIlluminateContext._state_spec
    assert (spec(1, 1), spec(2, 3)) == (273, 1049)

    def run():
        value, ctx = native.smatrix_illuminate(lower, upper, up, down)
        return value, ctx.pushforward(*tangents), ctx.pullback(cotangent)

    check_thread_independence(run)


def test_refusals():
    lower, upper, up, down = problem(3, 2)
    _, context = native.smatrix_illuminate(lower, upper, up, down)
    nan_up = up.copy()
    nan_up[1, 0] = np.nan
    nan_lower = lower.copy()
    nan_lower[1, 1, 2, 2] = np.nan
    singular = np.zeros((2, 2, 3, 3), complex)
    singular[0, 1] = singular[1, 0] = np.eye(3)  # I - L01 U10 = 0
    record, value = native.smatrix_illuminate, native.smatrix_illuminate_value
    both = (record, value)
    cases = [(f, args, ValueError, INPUT_TEXT) for f in both for args in [
        (lower, cplx(np.random.default_rng(1), 2, 2, 4, 4), up, down),
        (lower, upper, up, down[:, :1]),
        (lower, upper, cplx(np.random.default_rng(1), 4, 2), down),
        (lower, upper, up[:, :0], down[:, :0]),
        (nan_lower, upper, up, down),
    ]] + [(f, args, ValueError, text) for f in both for args, text in [
        ((lower[:, :, :0, :0], upper[:, :, :0, :0], up, down), "lower must have shape (2, 2, n, n) with n > 0"),
        ((lower[..., :2], upper, up, down), "lower must have shape (2, 2, n, n) with n > 0"),
        ((lower, upper[:, :1], up, down), "upper must have shape (2, 2, n, n) with n > 0"),
        ((singular, singular, up, down), "singular linear system"),
    ]] + [
        (record, (lower, upper, nan_up, down), ValueError, "up must be finite"),
        (record, (lower, upper, up, nan_up), ValueError, "down must be finite"),
        (value, (lower, upper, nan_up, down), ValueError, INPUT_TEXT),
    ]
    for function, args, kind, text in cases:
        with pytest.raises(kind) as caught:
            function(*args)
        assert str(caught.value) == text, (function.__name__, text)
    for function in both:
        for bad in (lower.tolist(), lower.real.copy()):
            with pytest.raises(TypeError) as caught:
                function(bad, upper, up, down)
            assert "while processing 'lower'" in caught.value.__notes__
    derivative_cases = [
        (lambda: context.pushforward(lower, upper[..., :2], up, down),
         "tangent must be finite with shape [2, 2, 3, 3]"),
        (lambda: context.pushforward(lower, upper, np.zeros((3, 3)), down), "tangent must be finite with shape [3, 2]"),
        (lambda: context.pushforward(lower, upper, up, nan_up), "tangent must be finite with shape [3, 2]"),
        (lambda: context.pullback(np.zeros((4, 3, 2, 1))), "cotangent must be finite with shape (4, 3, 2)"),
        (lambda: context.pullback(np.stack([up, up, nan_up, up])), "cotangent must be finite with shape (4, 3, 2)"),
        (lambda: native.SMatrixIlluminateContext._state_spec(0, 1), INVALID_STATE),
        (lambda: native.SMatrixIlluminateContext._state_spec(1, 0), INVALID_STATE),
    ]
    for call, text in derivative_cases:
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == text


def test_parallel_copies_and_scans_do_not_change_the_results():
    # n = 260: the tangent copies (from 65,536 entries), the record's block
    # copies and the finiteness scan take their parallel paths.
    lower, upper, up, down = problem(260, 3, seed=12)
    rng = np.random.default_rng(13)
    tangents = random_like(lower, upper, up, down, rng=rng)
    fields = native.smatrix_illuminate_value(lower, upper, up, down)
    cotangent = random_like(fields, rng=rng)

    def run():
        value, ctx = native.smatrix_illuminate(lower, upper, up, down)
        return (value, native.smatrix_illuminate_value(lower, upper, up, down), ctx.pushforward(*tangents),
                ctx.pullback(cotangent))

    check_thread_independence(run)
