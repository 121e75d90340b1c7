"""The linear solve from Python: X against numpy.linalg.solve, derivatives
against NumPy, central differences and the dot test, the saved state, the
exact texts in their order, and results independent of the thread count."""
import numpy as np
import pytest

import quorix_rs._native as native

from derivative_harness import (INVALID_STATE, check_adjoint, check_pushforward, check_state,
                                check_thread_independence, random_like)

RNG = np.random.default_rng(19)
BAD_SYSTEM = "require a finite nonempty square operator and matching right-hand sides"


def random_complex(*shape):
    return RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape)


def system(n, m):
    """A well-conditioned operator and right-hand sides."""
    return random_complex(n, n) + n * np.eye(n), random_complex(n, m)


@pytest.mark.parametrize("n, m", [(1, 1), (2, 3), (7, 1), (40, 5)])
def test_solution_matches_numpy_and_is_a_new_c_ordered_array(n, m):
    a, b = system(n, m)
    x, context = native.solve(a, b)
    assert isinstance(context, native.SolveContext)
    assert x.dtype == np.complex128 and x.shape == (n, m) and x.flags.c_contiguous and x.flags.writeable
    assert not np.shares_memory(x, a) and not np.shares_memory(x, b)
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-12, atol=1e-14)


def test_layout_of_the_arguments_does_not_change_the_bits():
    a, b = system(6, 3)
    x, context = native.solve(a, b)
    wide = np.zeros((12, 6), complex)
    wide[::2] = a
    for operator, rhs in [(np.asfortranarray(a), np.asfortranarray(b)), (wide[::2], b[::-1][::-1]),
                          (a.T.copy().T, np.ascontiguousarray(b))]:
        other_x, other = native.solve(operator=operator, rhs=rhs)
        np.testing.assert_array_equal(other_x, x)
        assert other._state().tobytes() == context._state().tobytes()


def test_one_dimensional_rhs_is_refused_and_the_column_solved():
    a, b = system(4, 1)
    with pytest.raises(TypeError) as info:
        native.solve(a, b[:, 0])
    assert str(info.value) == "'ndarray' object is not an instance of 'ndarray[complex128, ndim=2]'"
    assert info.value.__notes__ == ["while processing 'rhs'"]
    x, _ = native.solve(a, b)
    np.testing.assert_allclose(x[:, 0], np.linalg.solve(a, b[:, 0]), rtol=1e-13)


@pytest.mark.parametrize(
    "operator, rhs, text",
    [
        (np.zeros((0, 0), complex), np.zeros((0, 1), complex), BAD_SYSTEM),
        (np.ones((2, 3), complex), np.ones((2, 1), complex), BAD_SYSTEM),
        (np.eye(2, dtype=complex), np.ones((3, 1), complex), BAD_SYSTEM),
        (np.eye(2, dtype=complex), np.ones((2, 0), complex), BAD_SYSTEM),
        # Finiteness comes first, operator before rhs, whatever the shapes.
        (np.full((2, 3), np.nan, complex), np.ones((5, 1), complex), "operator must be finite"),
        (np.array([[1, complex(0, np.inf)]]), np.full((1, 1), np.nan, complex), "operator must be finite"),
        (np.eye(2, dtype=complex), np.array([[1], [complex(np.nan, 0)]]), "rhs must be finite"),
        (np.ones((3, 3), complex), np.full((2, 1), np.inf, complex), "rhs must be finite"),
        (np.zeros((2, 2), complex), np.ones((2, 1), complex), "singular linear system"),
        (np.array([[1, 2], [1, 2]], complex), np.ones((2, 1), complex), "singular linear system"),
    ],
)
def test_solve_errors_in_their_order(operator, rhs, text):
    with pytest.raises(ValueError) as info:
        native.solve(operator, rhs)
    assert str(info.value) == text


# ---- Derivatives -----------------------------------------------------------------------------------


def test_pullback_is_minus_rhs_gradient_times_x_hermitian_and_the_adjoint_solve():
    a, b = system(5, 3)
    x, context = native.solve(a, b)
    g = random_complex(5, 3)
    result = context.pullback(g)
    assert isinstance(result, tuple) and len(result) == 2
    ga, gb = result
    for gradient, shape in ((ga, (5, 5)), (gb, (5, 3))):
        assert gradient.shape == shape and gradient.dtype == np.complex128
        assert gradient.flags.f_contiguous and gradient.flags.writeable
        assert type(gradient.base).__name__ == "PyCapsule"  # the core's buffer, taken over
    expected_gb = np.linalg.solve(a.conj().T, g)
    np.testing.assert_allclose(gb, expected_gb, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(ga, -expected_gb @ x.conj().T, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(ga, -gb @ x.conj().T, rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("n, m", [(1, 1), (4, 2), (9, 3)])
def test_derivatives_against_central_differences_and_the_dot_test(n, m):
    a, b = system(n, m)
    x, context = native.solve(a, b)
    ta, tb = random_like(a, b, rng=RNG)
    forward = context.pushforward(ta, tb)
    assert isinstance(forward, np.ndarray) and forward.shape == (n, m) and forward.flags.f_contiguous
    np.testing.assert_allclose(forward, np.linalg.solve(a, tb - ta @ x), rtol=1e-12, atol=1e-14)
    check_pushforward(lambda a, b: native.solve(a, b)[0], (a, b), context, (ta, tb))
    check_adjoint(context, (ta, tb), random_like(x, rng=RNG))


def test_tangents_and_cotangents_take_any_array_like():
    a, b = system(3, 2)
    _, context = native.solve(a, b)
    ta, tb, g = random_like(a, b, b, rng=RNG)
    np.testing.assert_array_equal(context.pushforward(ta.tolist(), np.asfortranarray(tb)), context.pushforward(ta, tb))
    real = RNG.standard_normal((3, 2))
    for left, right in zip(context.pullback(real.tolist()), context.pullback(real + 0j)):
        np.testing.assert_array_equal(left, right)
    for left, right in zip(context.pullback(g[::-1][::-1]), context.pullback(g.copy())):
        np.testing.assert_array_equal(left, right)


@pytest.mark.parametrize(
    "ta, tb, text",
    [
        (np.ones((3, 2)), np.ones((2, 2)), "tangent must be finite with shape [3, 3]"),  # operator first
        (np.ones(9), np.ones((3, 2)), "tangent must be finite with shape [3, 3]"),
        (np.full((3, 3), np.nan), np.ones((3, 2)), "tangent must be finite with shape [3, 3]"),
        (np.ones((3, 3)), np.ones((2, 3)), "tangent must be finite with shape [3, 2]"),
        (np.ones((3, 3)), np.array([[1, 1], [1, 1], [1, complex(0, np.inf)]]),
         "tangent must be finite with shape [3, 2]"),
    ],
)
def test_pushforward_errors(ta, tb, text):
    _, context = native.solve(*system(3, 2))
    with pytest.raises(ValueError) as info:
        context.pushforward(ta, tb)
    assert str(info.value) == text


@pytest.mark.parametrize("g", [np.ones((2, 3)), np.ones(6), np.ones((3, 2, 1)), np.full((3, 2), np.nan)])
def test_pullback_errors_leave_the_context_as_it_was(g):
    a, b = system(3, 2)
    x, context = native.solve(a, b)
    before = context._state()
    with pytest.raises(ValueError) as info:
        context.pullback(g)
    assert str(info.value) == "cotangent must be finite with shape (3, 2)"
    assert context._state().tobytes() == before.tobytes()
    np.testing.assert_allclose(context.pullback(np.ones((3, 2)))[1], np.linalg.solve(a.conj().T, np.ones((3, 2))))


# ---- Saved state ------------------------------------------------------------------------------------


@pytest.mark.parametrize("n, m", [(1, 1), (2, 3), (6, 2)])
def test_state_protocol(n, m):
    a, b = system(n, m)
    x, context = native.solve(a, b)
    ta, tb, g = random_like(a, b, x, rng=RNG)
    check_state(context, (n, m), derivatives=[("pushforward", (ta, tb)), ("pullback", (g,))])


def test_state_spec_sizes():
    spec = native.SolveContext._state_spec
    assert spec(1, 1) == 72 and spec(2, 3) == 224 and spec(n=3, rhs=2) == 16 * 9 + 24 * 3 + 16 + 16 * 6
    for sizes in [(0, 1), (1, 0), (2**30, 1), (1, 2**60), (2**64 - 1, 2**64 - 1)]:
        with pytest.raises(ValueError) as info:
            spec(*sizes)
        assert str(info.value) == INVALID_STATE
    with pytest.raises(OverflowError):
        spec(-1, 1)


def test_state_layout_and_a_permutation_that_is_none():
    a, b = system(2, 1)
    x, context = native.solve(a, b)
    state = context._state()
    header = np.frombuffer(state[:16].tobytes(), "<u8")
    assert header.tolist() == [2, 1]
    # X closes the state, column-major.
    np.testing.assert_array_equal(np.frombuffer(state[-32:].tobytes(), "<c16"), x[:, 0])
    permutation_at = 16 + 16 * 4
    bad = state.copy()
    bad[permutation_at:permutation_at + 16] = np.frombuffer(np.array([1, 1], "<u8").tobytes(), np.uint8)
    with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
        native.SolveContext._from_state(bad)


def test_results_do_not_depend_on_the_thread_count():
    # Large enough for the parallel copies and the blocked factorisation.
    a, b = system(300, 4)
    ta, tb, g = random_like(a, b, b, rng=RNG)

    def run():
        x, context = native.solve(a, b)
        return x, context.pushforward(ta, tb), context.pullback(g), context._state()

    check_thread_independence(run)
