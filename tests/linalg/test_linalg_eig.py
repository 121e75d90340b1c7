"""Eigen-decompositions from Python: eigenvalues against numpy.linalg, the
normalised eigenvectors, derivatives against NumPy and central differences
with the dot test, the one state format of both contexts, the exact texts,
and one context shared by several Python threads."""
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import quorix_rs._native as native

from derivative_harness import (INVALID_STATE, assert_bitwise_equal, check_adjoint, check_pushforward,
                                check_state, check_thread_independence, random_like)

RNG = np.random.default_rng(113)
BAD_MATRIX = "eigensystem requires a finite nonempty square matrix"
REPEATED_PUSHFORWARD = "individual eigenmodes have no pushforward at repeated eigenvalues"
REPEATED_PULLBACK = "individual eigenmodes have no pullback at repeated eigenvalues"
TIED_PIVOT = "eigenvector pushforward requires a unique largest component; use eigvals for eigenvalues alone"
TIED_PHASE = "phase-dependent eigenvector pullback requires a unique largest component"
ORDERING_TIE = "ordered eigenvalue derivatives require distinct real parts or equal loss weights at ordering ties"


def random_complex(*shape):
    return RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape)


def matched(values, reference):
    """The permutation that puts `values` nearest to `reference`, entry by entry."""
    order = [int(np.argmin(np.abs(values - r))) for r in reference]
    assert sorted(order) == list(range(len(values)))
    return order


def eig_value(reference):
    """eig as a function of the operator, its eigenpairs kept in the order of `reference`."""
    def value(a):
        values, vectors, _ = native.eig(a)
        order = matched(values, reference)
        return values[order], vectors[:, order]
    return value


@pytest.mark.parametrize("n", [1, 2, 5, 30])
def test_eig_gives_unit_eigenvectors_with_a_real_positive_largest_component(n):
    a = random_complex(n, n)
    values, vectors, context = native.eig(a)
    assert isinstance(context, native.EigContext)
    assert values.shape == (n,) and values.dtype == np.complex128
    assert vectors.shape == (n, n) and vectors.dtype == np.complex128 and vectors.flags.c_contiguous
    assert not np.shares_memory(vectors, a)
    np.testing.assert_allclose(a @ vectors, vectors * values, atol=1e-12 * n * np.abs(a).max())
    np.testing.assert_allclose(np.linalg.norm(vectors, axis=0), 1, rtol=1e-14)
    for j in range(n):
        pivot = np.flatnonzero(np.abs(vectors[:, j]) == np.abs(vectors[:, j]).max())[-1]
        assert vectors[pivot, j].real > 0 and abs(vectors[pivot, j].imag) <= 1e-15 * vectors[pivot, j].real
    np.testing.assert_allclose(np.sort_complex(values), np.sort_complex(np.linalg.eigvals(a)), atol=1e-12 * n)


@pytest.mark.parametrize("n", [1, 3, 8, 30])
def test_eigvals_are_numpy_eigenvalues_sorted_by_real_then_imaginary_part(n):
    a = random_complex(n, n)
    values, context = native.eigvals(a)
    assert isinstance(context, native.EigvalsContext)
    assert values.shape == (n,) and values.dtype == np.complex128
    np.testing.assert_allclose(values, np.sort_complex(np.linalg.eigvals(a)), atol=1e-12 * n)
    assert np.all(np.diff(values.real) >= 0)


@pytest.mark.parametrize(
    "matrix, expected",
    [
        ([[3, 0], [0, 1]], [1, 3]),
        ([[1 + 2j, 0], [0, 1 - 2j]], [1 - 2j, 1 + 2j]),
        ([[0, 0], [0, 0]], [0, 0]),
    ],
)
def test_eigvals_order_of_simple_matrices(matrix, expected):
    values, _ = native.eigvals(np.array(matrix, complex))
    np.testing.assert_array_equal(values, expected)


def test_one_by_one_matrix():
    a = np.array([[2.0 - 3.5j]])
    values, vectors, _ = native.eig(a)
    assert values[0] == pytest.approx(a[0, 0], rel=1e-15)
    np.testing.assert_array_equal(vectors, [[1]])
    sorted_values, _ = native.eigvals(a)
    np.testing.assert_array_equal(sorted_values, values)


@pytest.mark.parametrize(
    "operator, text",
    [
        (np.zeros((2, 3), complex), BAD_MATRIX),
        (np.zeros((0, 0), complex), BAD_MATRIX),
        (np.zeros((3, 0), complex), BAD_MATRIX),
        (np.array([[1, np.nan]], complex), "operator must be finite"),
        (np.array([[1, 0], [0, complex(0, -np.inf)]]), "operator must be finite"),
        # The eigenvalue 2e308 of A / h times h overflows.
        (np.full((2, 2), 1e308, complex), "non-finite eigensystem"),
    ],
)
def test_eig_and_eigvals_errors(operator, text):
    for function in (native.eig, native.eigvals):
        with pytest.raises(ValueError) as info:
            function(operator)
        assert str(info.value) == text


# ---- Derivatives -----------------------------------------------------------------------------------


def test_eigvals_pullback_is_v_inverse_hermitian_diag_w_v_hermitian():
    n = 6
    a = random_complex(n, n)
    values, context = native.eigvals(a)
    w = random_complex(n)
    gradient = context.pullback(w)
    assert gradient.shape == (n, n) and gradient.dtype == np.complex128 and gradient.flags.f_contiguous
    numpy_values, v = np.linalg.eig(a)
    v = v[:, matched(numpy_values, values)]  # any column scaling of V gives the same product
    expected = np.linalg.inv(v).conj().T @ np.diag(w) @ v.conj().T
    np.testing.assert_allclose(gradient, expected, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("n", [1, 2, 6])
def test_eig_derivatives_against_central_differences_and_the_dot_test(n):
    a = random_complex(n, n)
    values, vectors, context = native.eig(a)
    t = random_like(a, rng=RNG)
    result = context.pushforward(t)
    assert isinstance(result, tuple) and len(result) == 2
    d_values, d_vectors = result
    assert d_values.shape == (n,) and d_vectors.shape == (n, n) and d_vectors.flags.f_contiguous
    assert type(d_vectors.base).__name__ == "PyCapsule"  # the core's buffer, taken over
    # dλ_j = (V^-1 dA V)_jj.
    np.testing.assert_allclose(d_values, np.diag(np.linalg.solve(vectors, t @ vectors)), rtol=1e-10, atol=1e-12)
    check_pushforward(eig_value(values), (a,), context, (t,))
    check_adjoint(context, (t,), random_like(values, vectors, rng=RNG))


@pytest.mark.parametrize("n", [1, 3, 7])
def test_eigvals_derivatives_against_central_differences_and_the_dot_test(n):
    a = random_complex(n, n)
    values, context = native.eigvals(a)
    t = random_like(a, rng=RNG)
    forward = context.pushforward(t)
    assert isinstance(forward, np.ndarray) and forward.shape == (n,)
    check_pushforward(lambda a: native.eigvals(a)[0], (a,), context, (t,))
    check_adjoint(context, (t,), random_like(values, rng=RNG))


def test_zero_matrix_has_a_repeated_eigenvalue():
    zero = np.zeros((2, 2), complex)
    values, vectors, context = native.eig(zero)
    np.testing.assert_array_equal(values, [0, 0])
    for method, args in [("pushforward", (np.ones((2, 2)),)), ("pullback", (np.array([1, 2]), np.zeros((2, 2))))]:
        with pytest.raises(ValueError) as info:
            getattr(context, method)(*args)
        assert str(info.value) == (REPEATED_PUSHFORWARD if method == "pushforward" else REPEATED_PULLBACK)
    # Equal eigenvalue cotangents without eigenvector cotangent: c times the identity.
    np.testing.assert_array_equal(context.pullback(np.array([2j, 2j]), np.zeros((2, 2))), 2j * np.eye(2))
    _, sorted_context = native.eigvals(zero)
    np.testing.assert_array_equal(sorted_context.pullback(np.ones(2)), np.eye(2))
    with pytest.raises(ValueError, match=f"^{REPEATED_PUSHFORWARD}$"):
        sorted_context.pushforward(np.ones((2, 2)))


def test_complex_pair_with_equal_real_parts_is_an_ordering_tie():
    a = np.diag([1 + 2j, 1 - 2j])
    _, context = native.eigvals(a)
    with pytest.raises(ValueError, match=f"^{ORDERING_TIE}$"):
        context.pushforward(np.ones((2, 2)))
    np.testing.assert_array_equal(context.pullback(np.array([3.0, 3.0])), 3 * np.eye(2))
    with pytest.raises(ValueError, match=f"^{ORDERING_TIE}$"):
        context.pullback(np.array([1.0, 2.0]))
    # eig keeps its own order and has no ordering to respect.
    _, _, unordered = native.eig(a)
    d_values, _ = unordered.pushforward(np.diag([1.0, 2.0]))
    np.testing.assert_allclose(np.sort_complex(d_values), [1, 2])


def test_eigenvectors_with_two_largest_components():
    a = np.array([[0, 1], [1, 0]], complex)
    values, vectors, context = native.eig(a)
    np.testing.assert_allclose(np.abs(vectors), np.full((2, 2), np.sqrt(0.5)), rtol=1e-15)
    with pytest.raises(ValueError, match=f"^{TIED_PIVOT}$"):
        context.pushforward(np.ones((2, 2)))
    # Without eigenvector cotangent the pullback is that of the values.
    gradient = context.pullback(np.array([1.0, -1.0]), np.zeros((2, 2)))
    expected = vectors @ np.diag([1.0, -1.0]) @ vectors.conj().T  # V is unitary here
    np.testing.assert_allclose(gradient, expected, atol=1e-15)
    # A cotangent that rotates the phase of a tied vector has no answer.
    with pytest.raises(ValueError, match=f"^{TIED_PHASE}$"):
        context.pullback(np.zeros(2), 1j * vectors)
    # The eigenvalues alone are fine.
    _, sorted_context = native.eigvals(a)
    np.testing.assert_allclose(sorted_context.pushforward(np.diag([1.0, 3.0])), [2, 2])


@pytest.mark.parametrize(
    "method, args, text",
    [
        ("pushforward", (np.ones((3, 2)),), "tangent must be finite with shape [3, 3]"),
        ("pushforward", (np.ones(9),), "tangent must be finite with shape [3, 3]"),
        ("pushforward", (np.full((3, 3), np.inf),), "tangent must be finite with shape [3, 3]"),
        ("pullback", (np.ones(2), np.ones((2, 2))), "cotangent must be finite with shape (3,)"),
        ("pullback", (np.array([1, np.nan, 1]), np.ones((3, 3))), "cotangent must be finite with shape (3,)"),
        ("pullback", (np.ones(3), np.ones((3, 2))), "cotangent must be finite with shape (3, 3)"),
        ("pullback", (np.ones(3), np.full((3, 3), np.nan)), "cotangent must be finite with shape (3, 3)"),
    ],
)
def test_eig_derivative_shape_errors(method, args, text):
    _, _, context = native.eig(random_complex(3, 3))
    with pytest.raises(ValueError) as info:
        getattr(context, method)(*args)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "method, arg, text",
    [
        ("pushforward", np.ones((2, 2)), "tangent must be finite with shape [3, 3]"),
        ("pullback", np.ones((3, 1)), "cotangent must be finite with shape (3,)"),
        ("pullback", [1, 2, complex(np.inf, 0)], "cotangent must be finite with shape (3,)"),
    ],
)
def test_eigvals_derivative_shape_errors(method, arg, text):
    _, context = native.eigvals(random_complex(3, 3))
    with pytest.raises(ValueError) as info:
        getattr(context, method)(arg)
    assert str(info.value) == text


# ---- Saved state --------------------------------------------------------------------------------------


def eig_contexts(n):
    a = random_complex(n, n)
    values, vectors, eig_context = native.eig(a)
    sorted_values, eigvals_context = native.eigvals(a)
    return a, (values, vectors, eig_context), (sorted_values, eigvals_context)


@pytest.mark.parametrize("n", [1, 2, 5])
def test_state_protocol_of_both_contexts(n):
    a, (values, vectors, eig_context), (sorted_values, eigvals_context) = eig_contexts(n)
    t = random_like(a, rng=RNG)
    check_state(eig_context, (n,), derivatives=[
        ("pushforward", (t,)), ("pullback", random_like(values, vectors, rng=RNG))])
    check_state(eigvals_context, (n,), derivatives=[("pushforward", (t,)), ("pullback", (values,))])


def test_states_cross_restore_between_the_two_classes():
    a, (values, vectors, eig_context), (sorted_values, eigvals_context) = eig_contexts(4)
    t = random_like(a, rng=RNG)
    # The sorted eigensystem as an EigContext: its eigenvalue tangents are eigvals'.
    as_eig = native.EigContext._from_state(eigvals_context._state())
    assert type(as_eig) is native.EigContext
    assert as_eig._state().tobytes() == eigvals_context._state().tobytes()
    np.testing.assert_array_equal(as_eig.pushforward(t)[0], eigvals_context.pushforward(t))
    np.testing.assert_array_equal(as_eig.pullback(sorted_values, np.zeros((4, 4))),
                                  eigvals_context.pullback(sorted_values))
    as_eigvals = native.EigvalsContext._from_state(eig_context._state())
    assert type(as_eigvals) is native.EigvalsContext
    np.testing.assert_array_equal(as_eigvals.pushforward(t), eig_context.pushforward(t)[0])


def test_state_spec_sizes():
    for cls in (native.EigContext, native.EigvalsContext):
        assert cls._state_spec(1) == 97 and cls._state_spec(2) == 241 and cls._state_spec(n=3) == 32 * 9 + 48 * 3 + 17
        for n in (0, 2**30, 2**64 - 1):
            with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
                cls._state_spec(n)


def factor_flag_offset(n):
    """n, the eigenvalues, V, the pivots and h come before the factor-kind byte."""
    return 8 + 16 * n + 16 * n * n + 8 * n + 8


def singular_placeholder(state, n):
    """The state with the factor kind set to singular and the identity placeholder."""
    at = factor_flag_offset(n)
    factor = np.concatenate([np.eye(n, dtype="<c16").ravel(order="F").view(np.uint8),
                             np.arange(n, dtype="<u8").view(np.uint8), np.ones(2 * n, "<f8").view(np.uint8)])
    return np.concatenate([state[:at], np.ones(1, np.uint8), factor])


def test_restored_singular_factor_is_kept_by_every_thread():
    # A state that says "V singular" for invertible vectors: the stored kind is
    # used, never recomputed, even by eight threads at once.
    n = 3
    _, _, context = native.eig(random_complex(n, n))
    state = context._state()
    assert state[factor_flag_offset(n)] == 0
    restored = native.EigContext._from_state(singular_placeholder(state, n))
    assert restored._state().tobytes() == singular_placeholder(state, n).tobytes()
    g_values = random_complex(n)

    def pull(_):
        try:
            restored.pullback(g_values, np.zeros((n, n)))
        except ValueError as error:
            return str(error)
        return None

    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(pull, range(8))) == ["singular linear system"] * 8
    bad = singular_placeholder(state, n)
    bad[factor_flag_offset(n)] = 2
    with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
        native.EigContext._from_state(bad)


def test_one_context_used_by_eight_threads_gives_identical_pullbacks():
    n = 60
    a = random_complex(n, n)
    _, _, context = native.eig(a)  # V not yet factorised
    g_values, g_vectors = random_complex(n), random_complex(n, n)
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda _: context.pullback(g_values, g_vectors), range(8)))
    for result in results[1:]:
        assert_bitwise_equal(results[0], result, "pullback from another thread")
    # The same factor as a context that factorised alone.
    _, _, alone = native.eig(a)
    assert_bitwise_equal(alone.pullback(g_values, g_vectors), results[0], "pullback of a fresh context")
    assert context._state().tobytes() == alone._state().tobytes()


def test_results_do_not_depend_on_the_thread_count():
    n = 120
    a = random_complex(n, n)
    t, g_values, g_vectors = random_complex(n, n), random_complex(n), random_complex(n, n)

    def run():
        values, vectors, context = native.eig(a)
        sorted_values, sorted_context = native.eigvals(a)
        return (values, vectors, context.pushforward(t), context.pullback(g_values, g_vectors), context._state(),
                sorted_values, sorted_context.pullback(g_values))

    check_thread_independence(run)
