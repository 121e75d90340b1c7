"""Singular values from Python: values against numpy.linalg.svd, the real
derivatives against NumPy and central differences with the dot test, the
saved state, the exact texts, and results independent of the thread count."""
import numpy as np
import pytest

import quorix_rs._native as native

from derivative_harness import (INVALID_STATE, check_adjoint, check_pushforward, check_state,
                                check_thread_independence, random_like)

RNG = np.random.default_rng(114)
UNRESOLVED_TANGENT = "singular values at zero or below numerical resolution have no pushforward"
REPEATED_TANGENT = "individual repeated singular values have no pushforward"
UNRESOLVED_WEIGHT = "nonzero singular-value weight at zero or below numerical resolution is not supported"
REPEATED_WEIGHTS = "repeated singular values require equal cotangent weights"


def random_complex(*shape):
    return RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape)


SHAPES = [(1, 1), (3, 2), (2, 3), (5, 5), (40, 7)]


@pytest.mark.parametrize("m, n", SHAPES)
def test_values_match_numpy_in_non_increasing_order(m, n):
    a = random_complex(m, n)
    values, context = native.svdvals(a)
    assert isinstance(context, native.SvdvalsContext)
    assert values.dtype == np.float64 and values.shape == (min(m, n),) and values.flags.writeable
    np.testing.assert_allclose(values, np.linalg.svd(a, compute_uv=False), rtol=1e-13)
    assert np.all(np.diff(values) <= 0)


@pytest.mark.parametrize("m, n", SHAPES)
def test_pullback_is_u_diag_w_v_hermitian(m, n):
    a = random_complex(m, n)
    values, context = native.svdvals(a)
    w = RNG.standard_normal(values.shape)
    gradient = context.pullback(w)
    assert isinstance(gradient, np.ndarray) and gradient.shape == (m, n) and gradient.dtype == np.complex128
    assert gradient.flags.f_contiguous and type(gradient.base).__name__ == "PyCapsule"  # taken over
    u, _, vh = np.linalg.svd(a, full_matrices=False)
    np.testing.assert_allclose(gradient, (u * w) @ vh, rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize("m, n", SHAPES)
def test_derivatives_against_central_differences_and_the_dot_test(m, n):
    a = random_complex(m, n)
    values, context = native.svdvals(a)
    t = random_like(a, rng=RNG)
    forward = context.pushforward(t)
    assert isinstance(forward, np.ndarray) and forward.dtype == np.float64 and forward.shape == values.shape
    check_pushforward(lambda a: native.svdvals(a)[0], (a,), context, (t,))
    check_adjoint(context, (t,), random_like(values, rng=RNG))


def test_complex_cotangent_gives_the_gradient_of_its_real_part():
    _, context = native.svdvals(random_complex(3, 2))
    real = context.pullback(np.array([1.0, 2.0]))
    for cotangent in (np.array([1 + 5j, 2]), [1 + 5j, 2], [1, 2], np.array([1, 2], np.int32),
                      np.array([1, 2], np.float32)):
        np.testing.assert_array_equal(context.pullback(cotangent), real)


def test_zero_matrix_has_unresolved_singular_values():
    values, context = native.svdvals(np.zeros((2, 3), complex))
    np.testing.assert_array_equal(values, [0, 0])
    with pytest.raises(ValueError, match=f"^{UNRESOLVED_TANGENT}$"):
        context.pushforward(np.ones((2, 3)))
    np.testing.assert_array_equal(context.pullback(np.zeros(2)), np.zeros((2, 3)))
    with pytest.raises(ValueError, match=f"^{UNRESOLVED_WEIGHT}$"):
        context.pullback(np.array([0.0, 1.0]))


def test_identity_has_a_repeated_singular_value():
    values, context = native.svdvals(np.eye(2, dtype=complex))
    np.testing.assert_allclose(values, [1, 1], rtol=1e-15)
    with pytest.raises(ValueError, match=f"^{REPEATED_TANGENT}$"):
        context.pushforward(np.ones((2, 2)))
    np.testing.assert_allclose(context.pullback(np.ones(2)), np.eye(2), atol=1e-15)
    with pytest.raises(ValueError, match=f"^{REPEATED_WEIGHTS}$"):
        context.pullback(np.array([1.0, 2.0]))


def test_rank_deficient_matrix_fails_only_where_a_weight_sits_on_zero():
    a = np.outer(random_complex(3), random_complex(3))  # rank 1
    values, context = native.svdvals(a)
    with pytest.raises(ValueError, match=f"^{UNRESOLVED_TANGENT}$"):
        context.pushforward(np.ones((3, 3)))
    gradient = context.pullback(np.array([1.0, 0.0, 0.0]))
    u, _, vh = np.linalg.svd(a)
    np.testing.assert_allclose(gradient, np.outer(u[:, 0], vh[0]), atol=1e-14)


@pytest.mark.parametrize(
    "operator, text",
    [
        (np.zeros((0, 5), complex), "SVD requires a finite nonempty matrix"),
        (np.zeros((3, 0), complex), "SVD requires a finite nonempty matrix"),
        (np.array([[1, complex(np.nan, 1)]]), "operator must be finite"),
        (np.full((2, 2), 1e308, complex), "non-finite singular values"),
    ],
)
def test_svdvals_errors(operator, text):
    with pytest.raises(ValueError) as info:
        native.svdvals(operator)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "method, arg, text",
    [
        ("pushforward", np.ones((2, 3)), "tangent must be finite with shape [3, 2]"),
        ("pushforward", np.ones(6), "tangent must be finite with shape [3, 2]"),
        ("pushforward", np.array([[1, 1], [1, np.nan], [1, 1]]), "tangent must be finite with shape [3, 2]"),
        ("pullback", np.ones((2, 1)), "cotangent must be finite with shape (2,)"),
        ("pullback", np.ones(3), "cotangent must be finite with shape (2,)"),
        ("pullback", np.array([1.0, np.nan]), "cotangent must be finite with shape (2,)"),
        ("pullback", np.array([complex(np.inf, 0), 1]), "cotangent must be finite with shape (2,)"),
        ("pullback", 1.0, "cotangent must be finite with shape (2,)"),
    ],
)
def test_derivative_errors(method, arg, text):
    _, context = native.svdvals(random_complex(3, 2))
    with pytest.raises(ValueError) as info:
        getattr(context, method)(arg)
    assert str(info.value) == text


def test_cotangent_that_does_not_convert_is_named():
    _, context = native.svdvals(random_complex(3, 2))
    with pytest.raises((TypeError, ValueError)) as info:
        context.pullback("x")
    assert info.value.__notes__ == ["while processing 'cotangent'"]


# ---- Saved state --------------------------------------------------------------------------------------


@pytest.mark.parametrize("m, n", [(1, 1), (3, 2), (2, 3), (4, 4)])
def test_state_protocol(m, n):
    a = random_complex(m, n)
    values, context = native.svdvals(a)
    t = random_like(a, rng=RNG)
    check_state(context, (m, n), derivatives=[("pushforward", (t,)), ("pullback", (values,))])


def test_state_spec_sizes():
    spec = native.SvdvalsContext._state_spec
    assert spec(3, 2) == spec(2, 3) == 192 and spec(1, 1) == 56 and spec(m=4, n=1) == 16 + 64 + 16 + 8
    for sizes in [(0, 5), (5, 0), (2**31, 2**31), (2**64 - 1, 2**64 - 1)]:
        with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
            spec(*sizes)


def test_results_do_not_depend_on_the_thread_count():
    a = random_complex(300, 240)  # large enough for the parallel copies
    t = random_like(a, rng=RNG)
    w = RNG.standard_normal(240)

    def run():
        values, context = native.svdvals(a)
        return values, context.pushforward(t), context.pullback(w), context._state()

    check_thread_independence(run)
