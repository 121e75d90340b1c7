"""The interaction solve: `interaction` and `InteractionContext`.

Oracles: numpy.linalg.solve of (I - T C) X = T, the closed form of the forward
derivative, central differences, the dot test and saved states.
"""
import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import (check_adjoint, check_pushforward, check_thread_independence,
                                random_like)
from state_checks import check_cluster_state

CLUSTER_STATE = "invalid cluster derivative state"


def random_matrix(rng, n, scale=1.0):
    return scale * (rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n)))


def test_values_against_a_dense_solve():
    rng = np.random.default_rng(11)
    t, c = random_matrix(rng, 6, 0.3), random_matrix(rng, 6, 0.3)
    x, _ = native.interaction(t, c)
    assert x.dtype == np.complex128 and x.flags.c_contiguous
    expected = np.linalg.solve(np.eye(6) - t @ c, t)
    np.testing.assert_allclose(x, expected, rtol=0, atol=1e-13 * np.max(np.abs(expected)))
    # strided inputs are read through their strides
    x2, _ = native.interaction(np.asfortranarray(t), c[::1, ::1].copy()[:, :])
    np.testing.assert_array_equal(x2, x)


def test_special_cases():
    rng = np.random.default_rng(2)
    t = random_matrix(rng, 4)
    x, _ = native.interaction(t, np.zeros((4, 4), complex))
    np.testing.assert_array_equal(x, t)
    x, _ = native.interaction(np.zeros((4, 4), complex), random_matrix(rng, 4))
    np.testing.assert_array_equal(x, 0)
    x, _ = native.interaction(np.array([[0.5 + 0j]]), np.array([[1.0 + 0j]]))
    np.testing.assert_allclose(x, [[1.0]], rtol=0, atol=1e-15)


NAN = np.nan
@pytest.mark.parametrize("local, coupling, message", [
    (np.full((2, 3), NAN, complex), np.zeros((2, 2), complex), "local must be finite"),
    (np.eye(2, dtype=complex), np.full((2, 2), np.inf, complex), "coupling must be finite"),
    (np.zeros((0, 0), complex), np.zeros((0, 0), complex), "local matrix must be finite, square and nonempty"),
    (np.zeros((2, 3), complex), np.zeros((3, 2), complex), "local matrix must be finite, square and nonempty"),
    (np.eye(2, dtype=complex), np.zeros((3, 3), complex), "invalid cluster coupling matrix"),
    (np.eye(2, dtype=complex), np.zeros((2, 3), complex), "invalid cluster coupling matrix"),
    (np.array([[1.0 + 0j]]), np.array([[1.0 + 0j]]), "singular linear system"),
])
def test_errors_in_order(local, coupling, message):
    with pytest.raises(ValueError) as error:
        native.interaction(local, coupling)
    assert str(error.value) == message


@pytest.mark.parametrize("local", [[[1.0 + 0j]], np.eye(1)])
def test_wrong_argument_types_are_type_errors(local):
    with pytest.raises(TypeError):
        native.interaction(local, np.zeros((1, 1), complex))


def test_derivatives():
    rng = np.random.default_rng(5)
    t, c = random_matrix(rng, 5, 0.3), random_matrix(rng, 5, 0.3)
    x, context = native.interaction(t, c)
    dt, dc = random_like(t, c, rng=rng)
    check_pushforward(lambda a, b: native.interaction(a, b)[0], (t, c), context, (dt, dc))
    check_adjoint(context, (dt, dc), random_like(x, rng=rng))
    only_local = context.pushforward(dt, np.zeros_like(c))
    assert only_local.flags.f_contiguous
    expected = np.linalg.solve(np.eye(5) - t @ c, dt @ (np.eye(5) + c @ x))
    np.testing.assert_allclose(only_local, expected, rtol=0, atol=1e-13 * np.max(np.abs(expected)))
    gt, gc = context.pullback(random_like(x, rng=rng))
    assert gt.flags.f_contiguous and gc.flags.f_contiguous and gt.shape == gc.shape == (5, 5)
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[5, 5\]$"):
        context.pushforward(dt, np.zeros((5, 4)))
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(5, 5\)$"):
        context.pullback(np.zeros(5))
    check_cluster_state(context, (5,), [("pushforward", (dt, dc)), ("pullback", (x,))], CLUSTER_STATE)


def test_derivatives_do_not_depend_on_the_thread_count():
    rng = np.random.default_rng(8)
    t, c, dt, dc, g = (random_matrix(rng, 40, 0.05) for _ in range(5))

    def run():
        x, context = native.interaction(t, c)
        return x, context.pushforward(dt, dc), context.pullback(g)
    check_thread_independence(run)


def test_state_lengths():
    assert native.InteractionContext._state_spec(1) == 104
    assert native.InteractionContext._state_spec(6) == 2464
    with pytest.raises(ValueError, match=f"^{CLUSTER_STATE}$"):
        native.InteractionContext._state_spec(0)
    _, context = native.interaction(np.eye(6, dtype=complex) * 0.1, np.zeros((6, 6), complex))
    assert context._state().size == 2464
