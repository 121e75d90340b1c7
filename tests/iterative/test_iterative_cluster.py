"""`IterativeSphereCluster`: matrix-free sphere clusters solved by GMRES.

Oracles: the dense cluster T-matrix of `sphere_cluster` (and the factored
cluster where it is built) applied to the incident columns, the sphere
T-matrix binding for one sphere and for the right-hand-side norms, and the
GMRES stopping rule residual <= max(atol, rtol norm).
"""
import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import check_thread_independence
from geometry import EPSILON, INPUTS, K0, LMAX, POSITIONS, RADII, incident, local_t, two_spheres

GMRES_OPTIONS = "GMRES needs finite nonnegative tolerances, a positive tolerance, restart and iteration limit"
INCIDENT_SHAPE = ("incident coefficients must be finite, with one row per local multipole and at least one "
                  "column")
SPHERES = "require positive finite k0 and radii, and matching finite permittivities and positions"
SEPARATION = "spherical particles must have finite separation and must not touch or overlap"
LMAX_TEXT = "require 1 <= lmax <= 128"


def check_convergence(convergence, columns, rtol, atol=0.0):
    assert isinstance(convergence, list) and len(convergence) == columns
    for item in convergence:
        assert type(item) is tuple and [type(v) for v in item] == [int, float, float]
        iterations, residual, norm = item
        assert residual <= max(atol, rtol * norm)


# ---- Values ------------------------------------------------------------------------------------

@pytest.mark.parametrize("inputs, dimension", [
    ((1, 1.0, np.array([0.5]), np.array([2.0 + 0j]), np.zeros((1, 3))), 6),
    (INPUTS, 32),
])
def test_dimension(inputs, dimension):
    value = native.IterativeSphereCluster(*inputs).dimension
    assert type(value) is int and value == dimension


def test_solve_matches_the_dense_cluster_and_reports_each_column():
    rng = np.random.default_rng(5)
    b = incident(rng, 32, 3)
    x, convergence = two_spheres().solve(b, rtol=1e-12)
    dense, _ = native.sphere_cluster(*INPUTS)
    expected = dense @ b
    assert x.dtype == np.complex128 and x.shape == (32, 3) and x.flags.f_contiguous
    assert np.linalg.norm(x - expected) <= 1e-10 * np.linalg.norm(expected)
    check_convergence(convergence, 3, 1e-12)
    # The norm is that of the column's right-hand side T b.
    rhs = local_t(LMAX, K0, RADII, EPSILON) @ b
    np.testing.assert_allclose([norm for _, _, norm in convergence], np.linalg.norm(rhs, axis=0), rtol=1e-13)
    assert all(iterations > 1 for iterations, _, _ in convergence)


def test_solve_matches_the_factored_cluster():
    rng = np.random.default_rng(6)
    b = incident(rng, 32, 2)
    x, _ = two_spheres().solve(b, rtol=1e-12)
    expected = native.sphere_cluster_factor(*INPUTS).solve(b)
    assert np.linalg.norm(x - expected) <= 1e-10 * np.linalg.norm(expected)


def test_one_sphere_is_its_t_matrix_after_one_iteration_per_column():
    lmax, k0, r, eps = 3, 1.3, 0.7, 2.5 + 0.3j
    b = incident(np.random.default_rng(2), 30, 4)
    x, convergence = native.IterativeSphereCluster(lmax, k0, np.array([r]), np.array([eps]),
                                                   np.array([[2.0, -1.0, 0.5]])).solve(b)
    t = local_t(lmax, k0, [r], [eps])
    np.testing.assert_allclose(x, t @ b, rtol=0, atol=1e-14 * np.max(np.abs(t @ b)))
    assert [iterations for iterations, _, _ in convergence] == [1] * 4
    check_convergence(convergence, 4, 1e-10)


def test_record_gives_the_solve_values_in_c_order_with_a_context():
    rng = np.random.default_rng(8)
    b = incident(rng, 32, 2)
    cluster = two_spheres()
    x, convergence = cluster.solve(b, rtol=1e-11, atol=1e-13, restart=7, max_iterations=200)
    recorded = cluster.record(b, rtol=1e-11, atol=1e-13, restart=7, max_iterations=200)
    assert type(recorded) is tuple and len(recorded) == 3
    y, context, again = recorded
    assert type(context) is native.IterativeContext
    assert y.flags.c_contiguous and y.dtype == np.complex128
    assert np.array_equal(x, y) and again == convergence
    check_convergence(convergence, 2, 1e-11, 1e-13)


def test_zero_column_converges_at_once():
    b = incident(np.random.default_rng(9), 32, 3)
    b[:, 1] = 0
    for method in ("solve", "record"):
        result = getattr(two_spheres(), method)(b)
        x, convergence = result[0], result[-1]
        assert np.all(x[:, 1] == 0)
        assert convergence[1] == (0, 0.0, 0.0) and convergence[0][0] > 0


def test_concurrent_solves_on_one_cluster_agree_with_sequential_ones():
    rng = np.random.default_rng(11)
    cluster = two_spheres()
    columns = [incident(rng, 32, 2) for _ in range(8)]
    sequential = [cluster.solve(b) for b in columns]
    with ThreadPoolExecutor(4) as pool:
        concurrent = list(pool.map(lambda b: cluster.solve(b), columns))
    for (x, c), (y, d) in zip(sequential, concurrent):
        assert np.array_equal(x, y) and c == d


def test_results_do_not_depend_on_the_thread_count():
    b = incident(np.random.default_rng(12), 32, 9)  # more columns than one batch
    check_thread_independence(lambda: two_spheres().solve(b))


# ---- Errors ------------------------------------------------------------------------------------

ONE = (np.array([1.0]), np.array([2.0 + 0j]), np.zeros((1, 3)))
TOUCHING = (np.array([1.0, 1.0]), np.array([2.0, 2.0 + 0j]), np.array([[0.0, 0, 0], [2.0, 0, 0]]))


@pytest.mark.parametrize("lmax, k0, radii, epsilon, positions, message", [
    (1, 0.0, *TOUCHING[:2], np.zeros((2, 2)), "positions must have shape (N, 3)"),
    (1, 1.0, np.zeros(0), np.zeros(0, complex), np.zeros((0, 3)), SPHERES),
    (1, 0.0, *ONE, SPHERES),
    (1, 1.0, ONE[0], np.array([2.0, 2.0 + 0j]), ONE[2], SPHERES),
    (1, 1.0, np.array([np.nan]), *ONE[1:], SPHERES),
    (0, 1.0, *TOUCHING, SEPARATION),
    (0, 1.0, *ONE, LMAX_TEXT),
    (129, 1.0, *ONE, LMAX_TEXT),
    (1, 1.0, ONE[0], np.array([0j]), ONE[2], "require finite materials with nonzero epsilon and mu"),
])
def test_constructor_errors_in_order(lmax, k0, radii, epsilon, positions, message):
    with pytest.raises(ValueError) as error:
        native.IterativeSphereCluster(lmax, k0, radii, epsilon, positions)
    assert str(error.value) == message


@pytest.mark.parametrize("arguments", [
    (1, 1.0, [1.0], ONE[1], ONE[2]),
    (1, 1.0, ONE[0], np.array([2.0]), ONE[2]),
    (-1, 1.0, *ONE),
])
def test_constructor_argument_types(arguments):
    with pytest.raises((TypeError, OverflowError)):
        native.IterativeSphereCluster(*arguments)


B = np.ones((32, 2), complex)
NAN = np.where(np.eye(32, 2) == 1, np.nan, 1.0) + 0j


@pytest.mark.parametrize("method", ["solve", "record"])
@pytest.mark.parametrize("b, options, message", [
    (B, dict(rtol=0.0, atol=0.0), GMRES_OPTIONS),
    (B, dict(restart=0), GMRES_OPTIONS),
    (B, dict(max_iterations=0), GMRES_OPTIONS),
    (B, dict(rtol=-1e-3), GMRES_OPTIONS),
    (B, dict(atol=np.nan), GMRES_OPTIONS),
    (B, dict(rtol=np.inf), GMRES_OPTIONS),
    (np.ones((33, 2), complex), {}, INCIDENT_SHAPE),
    (np.ones((32, 0), complex), {}, INCIDENT_SHAPE),
    (np.ones((32, 0), complex), dict(restart=0), GMRES_OPTIONS),  # options before the shape
    (NAN, {}, "incident must be finite"),
    (NAN, dict(rtol=0.0, atol=0.0, restart=0), "incident must be finite"),  # finiteness first
])
def test_illumination_errors_in_order(method, b, options, message):
    with pytest.raises(ValueError) as error:
        getattr(two_spheres(), method)(b, **options)
    assert str(error.value) == message


def test_option_conversions():
    cluster = two_spheres()
    cluster.solve(B, atol=-0.0)
    with pytest.raises(OverflowError) as error:
        cluster.solve(B, restart=-1)
    assert "while processing 'restart'" in getattr(error.value, "__notes__", [])
    with pytest.raises(TypeError):
        cluster.solve(B, 1e-8)  # rtol is keyword-only
    with pytest.raises(TypeError):
        cluster.solve(B.real)  # a float64 array is not converted


def test_unconverged_column_reports_iterations_residual_and_tolerance():
    with pytest.raises(ValueError) as error:
        two_spheres().solve(B, max_iterations=1)
    text = str(error.value)
    number = r"(\d(?:\.\d+)?)e(-?\d+)"
    match = re.fullmatch(rf"GMRES did not converge after 1 iterations: residual {number}, tolerance {number}", text)
    assert match, text
    for mantissa, exponent in (match.group(1, 2), match.group(3, 4)):
        value = float(f"{mantissa}e{exponent}")
        shortest = np.format_float_scientific(value, unique=True, trim="-")
        assert shortest.split("e")[0] == mantissa and int(shortest.split("e")[1]) == int(exponent)


# ---- Texts -------------------------------------------------------------------------------------

def test_docstrings_and_signatures():
    cls = native.IterativeSphereCluster
    assert cls.__text_signature__ == "(lmax, k0, radii, epsilon, positions)"
    assert cls.__doc__ == "Matrix-free geometry shared across illumination calls and their residuals."
    assert cls.dimension.__doc__ == "The number of rows of `I - T C`."
    options = "($self, incident, *, rtol=1e-10, atol=0.0, restart=30, max_iterations=300)"
    assert cls.solve.__text_signature__ == options and cls.record.__text_signature__ == options
    assert cls.solve.__doc__ == ("The scattered coefficients of each incident column, solved with GMRES, and the\n"
                                 "convergence of each solve.")
    assert cls.record.__doc__ == "As `solve`, with the context between the coefficients and the convergence."
    assert sorted(name for name in vars(cls) if not name.startswith("__")) == ["dimension", "record", "solve"]
