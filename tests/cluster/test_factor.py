"""The factored cluster interaction: `InteractionFactor` and `sphere_cluster_factor`.

Oracles: numpy.linalg.solve of (I - T C) Y = T B with T dense or block
diagonal (scipy.linalg.block_diag), `sphere_cluster` for the sphere factor,
and the adjoint solve T^H (I - T C)^-H G for the incident cotangent.
"""
import gc
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
import scipy.linalg

import quorix_rs._native as native

NAN = np.nan


def random_matrix(rng, rows, cols=None, scale=1.0):
    cols = rows if cols is None else cols
    return scale * (rng.standard_normal((rows, cols)) + 1j * rng.standard_normal((rows, cols)))


def assert_close(actual, expected, tol):
    np.testing.assert_allclose(actual, expected, rtol=0, atol=tol * np.max(np.abs(expected)))


def two_spheres(lmax=1):
    return (lmax, 1.0, np.array([0.3, 0.4]), np.array([2.25 + 0.1j, 3.0 + 0j]),
            np.array([[0.0, 0.0, 0.0], [0.5, 0.6, 0.7]]))


def test_dense_factor_solves_against_numpy():
    rng = np.random.default_rng(3)
    t, c, b = random_matrix(rng, 7, scale=0.3), random_matrix(rng, 7, scale=0.3), random_matrix(rng, 7, 3)
    factor = native.InteractionFactor(t, c)
    assert factor.dimension == 7
    expected = np.linalg.solve(np.eye(7) - t @ c, t @ b)
    y = factor.solve(b)
    assert y.dtype == np.complex128 and y.shape == (7, 3) and y.flags.f_contiguous and not y.flags.c_contiguous
    assert_close(y, expected, 1e-13)
    # record: the same values, C-ordered; strided inputs read through their strides
    recorded, context = factor.record(np.asfortranarray(b))
    assert type(context) is native.IlluminateContext
    assert recorded.flags.c_contiguous and not recorded.flags.f_contiguous
    np.testing.assert_array_equal(recorded, y)
    wide = np.zeros((7, 6), complex)
    wide[:, ::2] = b
    np.testing.assert_array_equal(factor.solve(wide[:, ::2]), y)
    # a zero coupling leaves T B
    assert_close(native.InteractionFactor(t, np.zeros((7, 7), complex)).solve(b), t @ b, 1e-15)


def test_block_factor_solves_against_numpy():
    rng = np.random.default_rng(4)
    blocks = [random_matrix(rng, 2, scale=0.4), random_matrix(rng, 3, scale=0.4)]
    c = random_matrix(rng, 5, scale=0.4)
    b = random_matrix(rng, 5, 2)
    factor = native.InteractionFactor.from_blocks(blocks, c)
    assert factor.dimension == 5
    t = scipy.linalg.block_diag(*blocks)
    assert_close(factor.solve(b), np.linalg.solve(np.eye(5) - t @ c, t @ b), 1e-13)
    # a tuple of blocks is the same sequence
    np.testing.assert_array_equal(native.InteractionFactor.from_blocks(tuple(blocks), c).solve(b), factor.solve(b))


def test_sphere_factor_reproduces_sphere_cluster():
    arguments = two_spheres()
    factor = native.sphere_cluster_factor(*arguments)
    assert type(factor) is native.InteractionFactor and factor.dimension == 12
    x, _ = native.sphere_cluster(*arguments)
    assert_close(factor.solve(np.eye(12, dtype=complex)), x, 1e-12)
    recorded, context = factor.record(np.eye(12, dtype=complex))
    assert recorded.flags.c_contiguous
    assert_close(recorded, x, 1e-12)
    # the factor is block-local: one 6 x 6 local block per sphere
    with pytest.raises(ValueError, match="^use pullback_blocks for block-local factors$"):
        context.pullback(recorded)
    assert [g.shape for g in context.pullback_blocks(recorded)[0]] == [(6, 6), (6, 6)]


def test_pullback_incident_is_the_adjoint_solve():
    rng = np.random.default_rng(5)
    blocks = [random_matrix(rng, 3, scale=0.3), random_matrix(rng, 2, scale=0.3)]
    c = random_matrix(rng, 5, scale=0.3)
    b, g = random_matrix(rng, 5, 3), random_matrix(rng, 5, 3)
    factor = native.InteractionFactor.from_blocks(blocks, c)
    t = scipy.linalg.block_diag(*blocks)
    expected = t.conj().T @ np.linalg.solve((np.eye(5) - t @ c).conj().T, g)
    gradient = factor.pullback_incident(g)
    assert gradient.shape == (5, 3) and gradient.flags.f_contiguous
    assert_close(gradient, expected, 1e-13)
    # the incident gradient of any context of this factor, which does not depend on B
    _, context = factor.record(b)
    np.testing.assert_array_equal(context.pullback_blocks(g)[2], gradient)
    # any array-like cotangent
    assert_close(factor.pullback_incident(g.tolist()), expected, 1e-13)
    for bad, shape in ((g[:, 0], r"\(5, 0\)"), (g[:4], r"\(5, 3\)"), (np.full((5, 2), NAN), r"\(5, 2\)"),
                       (np.zeros((5, 3, 1)), r"\(5, 3\)")):
        with pytest.raises(ValueError, match=f"^cotangent must be finite with shape {shape}$"):
            factor.pullback_incident(bad)
    with pytest.raises(ValueError,
                       match="^require finite channel-by-illumination columns matching the factorization$"):
        factor.pullback_incident(np.zeros((5, 0), complex))


def eye(n):
    return np.eye(n, dtype=complex)


ERRORS = [
    # constructor
    (lambda: native.InteractionFactor(np.full((2, 3), NAN, complex), np.zeros((2, 2), complex)),
     "local must be finite"),
    (lambda: native.InteractionFactor(np.zeros((0, 0), complex), np.full((1, 1), NAN, complex)),
     "coupling must be finite"),
    (lambda: native.InteractionFactor(np.zeros((0, 0), complex), np.zeros((0, 0), complex)),
     "local matrix must be finite, square and nonempty"),
    (lambda: native.InteractionFactor(np.zeros((2, 3), complex), np.zeros((2, 3), complex)),
     "local matrix must be finite, square and nonempty"),
    (lambda: native.InteractionFactor(eye(2), np.zeros((3, 3), complex)), "invalid cluster coupling matrix"),
    (lambda: native.InteractionFactor(eye(1), eye(1)), "singular linear system"),
    # from_blocks: a non-finite later block is found before any shape check
    (lambda: native.InteractionFactor.from_blocks([np.zeros((2, 3), complex), np.full((1, 1), NAN, complex)],
                                                  np.zeros((2, 2), complex)), "local must be finite"),
    (lambda: native.InteractionFactor.from_blocks([], np.zeros((0, 0), complex)),
     "local blocks must be finite nonempty square matrices"),
    (lambda: native.InteractionFactor.from_blocks([eye(2), np.zeros((0, 0), complex)], eye(2)),
     "local blocks must be finite nonempty square matrices"),
    (lambda: native.InteractionFactor.from_blocks([eye(2), eye(3)], np.zeros((4, 4), complex)),
     "invalid cluster coupling matrix"),
    (lambda: native.InteractionFactor.from_blocks([eye(2), eye(3)], eye(5)), "singular linear system"),
    # sphere_cluster_factor
    (lambda: native.sphere_cluster_factor(1, 1.0, np.array([0.3]), np.array([2.0 + 0j]), np.zeros((1, 2))),
     "positions must have shape (N, 3)"),
    (lambda: native.sphere_cluster_factor(1, -1.0, np.array([0.3]), np.array([2.0 + 0j]), np.zeros((1, 3))),
     "require positive finite k0 and radii, and matching finite permittivities and positions"),
    (lambda: native.sphere_cluster_factor(1, 1.0, np.array([0.3, 0.3]), np.array([2.0 + 0j, 2.0 + 0j]),
                                          np.array([[0.0, 0, 0], [0.5, 0, 0]])),
     "spherical particles must have finite separation and must not touch or overlap"),
    (lambda: native.sphere_cluster_factor(0, 1.0, np.array([0.3]), np.array([2.0 + 0j]), np.zeros((1, 3))),
     "require 1 <= lmax <= 128"),
    (lambda: native.sphere_cluster_factor(129, 1.0, np.array([0.3]), np.array([2.0 + 0j]), np.zeros((1, 3))),
     "require 1 <= lmax <= 128"),
    (lambda: native.sphere_cluster_factor(1, 1.0, np.array([0.3]), np.array([0j]), np.zeros((1, 3))),
     "require finite materials with nonzero epsilon and mu"),
]


@pytest.mark.parametrize("make, message", ERRORS)
def test_construction_errors_in_order(make, message):
    with pytest.raises(ValueError) as error:
        make()
    assert str(error.value) == message


@pytest.mark.parametrize("method", ["solve", "record"])
def test_incident_errors_in_order(method):
    factor = native.InteractionFactor(eye(3) * 0.5, eye(3) * 0.1)
    call = getattr(factor, method)
    columns = "require finite channel-by-illumination columns matching the factorization"
    # finiteness comes first, before the shape is compared with the factor
    for incident, message in ((np.full((4, 1), NAN, complex), "incident must be finite"),
                              (np.zeros((3, 0), complex), columns), (np.zeros((4, 2), complex), columns)):
        with pytest.raises(ValueError) as error:
            call(incident)
        assert str(error.value) == message
    # the arrays are exactly complex128 and two-dimensional
    for incident in (np.zeros((3, 1)), np.zeros(3, complex), [[0j], [0j], [0j]]):
        with pytest.raises(TypeError):
            call(incident)


def test_a_singular_solution_is_reported():
    # I - T C = diag(1, 1e-10) is regular, but its solution for T B = (0, 1e300) overflows
    factor = native.InteractionFactor(np.diag([0.0, 1.0]).astype(complex), np.diag([0.0, 1.0 - 1e-10]) + 0j)
    with pytest.raises(ValueError, match="^singular linear system$"):
        factor.solve(np.array([[0j], [1e300]]))


def test_conversion_errors_are_type_errors():
    for make in (lambda: native.InteractionFactor.from_blocks("ab", eye(1)),
                 lambda: native.InteractionFactor.from_blocks([np.eye(1)], eye(1)),
                 lambda: native.InteractionFactor.from_blocks(eye(1), eye(1)[0]),
                 lambda: native.InteractionFactor([[1j]], eye(1)),
                 lambda: native.sphere_cluster_factor(1, 1.0, [0.3], np.array([2.0 + 0j]), np.zeros((1, 3)))):
        with pytest.raises(TypeError):
            make()
    with pytest.raises(OverflowError):
        native.sphere_cluster_factor(2 ** 32, 1.0, np.array([0.3]), np.array([2.0 + 0j]), np.zeros((1, 3)))


def test_class_interface():
    cls = native.InteractionFactor
    assert cls.__doc__ == ("A factor of `I - T C` that solves for requested illuminations:\n"
                           "`cluster::InteractionFactor`.")
    assert cls.__text_signature__ == "(local, coupling)"
    assert cls.from_blocks.__text_signature__ == "(local, coupling)"
    assert cls.solve.__text_signature__ == "($self, incident)"
    assert cls.record.__text_signature__ == "($self, incident)"
    assert cls.pullback_incident.__text_signature__ == "($self, cotangent)"
    assert cls.dimension.__doc__ == "The number of rows of `I - T C`."
    assert native.sphere_cluster_factor.__text_signature__ == "(lmax, k0, radii, epsilon, positions)"
    assert not hasattr(cls, "_state")
    context = native.IlluminateContext
    assert context.__doc__ is None
    assert context._state_spec.__text_signature__ == "(local_sizes, columns)"
    assert context.pushforward_blocks.__text_signature__ == "($self, local, coupling, incident)"
    assert context.pullback_blocks.__text_signature__ == "($self, cotangent)"
    factor = cls(local=eye(2) * 0.5, coupling=eye(2) * 0.5)
    with pytest.raises(AttributeError):
        factor.dimension = 3
    with pytest.raises(TypeError):
        native.IlluminateContext()


def test_contexts_keep_their_factor_alive():
    rng = np.random.default_rng(6)
    t, c, b, g = (random_matrix(rng, 4, scale=0.3) for _ in range(4))
    factor = native.InteractionFactor(t, c)
    expected = factor.record(b)[1].pullback(g)
    _, context = factor.record(b)
    del factor
    gc.collect()
    for got, want in zip(context.pullback(g), expected):
        np.testing.assert_array_equal(got, want)


def test_many_threads_solve_on_one_factor():
    rng = np.random.default_rng(7)
    n = 60
    t, c = random_matrix(rng, n, scale=0.05), random_matrix(rng, n, scale=0.05)
    factor = native.InteractionFactor(t, c)
    incidents = [random_matrix(rng, n, 3) for _ in range(16)]
    expected = [(factor.solve(b), factor.record(b)[0], factor.pullback_incident(b)) for b in incidents]
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda b: (factor.solve(b), factor.record(b)[0], factor.pullback_incident(b)),
                                incidents))
    for got, want in zip(results, expected):
        for a, e in zip(got, want):
            np.testing.assert_array_equal(a, e)
