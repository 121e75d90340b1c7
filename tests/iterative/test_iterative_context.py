"""`IterativeContext`: derivatives of `IterativeSphereCluster.record` by GMRES.

Oracles: central differences of `solve`, the dot test <c, J t> = <J^H c, t>,
the dense `SphereClusterContext` chained with the incident matrix (Y = X B),
`solve` itself for an incident-only tangent, and saved-state round trips.
"""
import gc
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import (INVALID_STATE, NOT_CONTIGUOUS, assert_bitwise_equal, check_adjoint,
                                check_pushforward, check_state, check_thread_independence, random_like)
from geometry import EPSILON, INPUTS, K0, LMAX, POSITIONS, RADII, incident, two_spheres

STRICT = dict(rtol=1e-12)


class WithoutConvergence:
    """The context as the harness sees one: derivatives without their convergence lists."""

    def __init__(self, context):
        self.context = context

    def pushforward(self, *tangents):
        return self.context.pushforward(*tangents)[0]

    def pullback(self, cotangent):
        return self.context.pullback(cotangent)[:5]


def tangents(rng, count=2, rows=32, columns=2):
    return (float(rng.standard_normal()), rng.standard_normal(count),
            rng.standard_normal(count) + 1j * rng.standard_normal(count), rng.standard_normal((count, 3)),
            incident(rng, rows, columns))


@pytest.fixture(scope="module")
def recorded():
    b = incident(np.random.default_rng(21), 32, 2)
    x, context, _ = two_spheres().record(b, **STRICT)
    return b, x, context


def test_pushforward_matches_central_differences_of_solve(recorded):
    b, _, context = recorded
    t = tangents(np.random.default_rng(22))

    def value(k0, radii, epsilon, positions, b):
        return native.IterativeSphereCluster(LMAX, k0, radii, epsilon, positions).solve(b, **STRICT)[0]
    check_pushforward(value, (K0, RADII, EPSILON, POSITIONS, b), WithoutConvergence(context), t, h=1e-4, rtol=1e-6)


def test_adjoint_identity(recorded):
    rng = np.random.default_rng(23)
    _, x, context = recorded
    check_adjoint(WithoutConvergence(context), tangents(rng), random_like(x, rng=rng), rtol=1e-8)


def test_agrees_with_the_dense_context_chained_with_the_incident(recorded):
    b, x, context = recorded
    rng = np.random.default_rng(24)
    dk0, dr, de, dp, db = tangents(rng)
    dense, dense_context = native.sphere_cluster(*INPUTS)
    dy, convergence = context.pushforward(dk0, dr, de, dp, db)
    expected = dense_context.pushforward(dk0, dr, de, dp) @ b + dense @ db
    assert dy.flags.f_contiguous and dy.shape == (32, 2) and len(convergence) == 2
    assert np.linalg.norm(dy - expected) <= 1e-8 * np.linalg.norm(expected)
    g = random_like(x, rng=rng)
    gradients = context.pullback(g)
    expected = (*dense_context.pullback(g @ b.conj().T), dense.conj().T @ g)
    for got, want in zip(gradients[:5], expected):
        assert np.linalg.norm(np.ravel(got) - np.ravel(want)) <= 1e-8 * np.linalg.norm(np.ravel(want))


def test_pullback_result_types(recorded):
    _, x, context = recorded
    result = context.pullback(random_like(x, rng=np.random.default_rng(25)))
    assert type(result) is tuple and len(result) == 6
    k0, radii, epsilon, positions, b, convergence = result
    assert type(k0) is float
    assert radii.dtype == np.float64 and radii.shape == (2,)
    assert epsilon.dtype == np.complex128 and epsilon.shape == (2,)
    assert positions.dtype == np.float64 and positions.shape == (2, 3) and positions.flags.c_contiguous
    assert b.dtype == np.complex128 and b.shape == (32, 2) and b.flags.f_contiguous
    assert isinstance(convergence, list) and len(convergence) == 2
    assert all([type(v) for v in item] == [int, float, float] for item in convergence)


def test_incident_only_tangent_is_the_solve_of_that_tangent(recorded):
    _, _, context = recorded
    db = incident(np.random.default_rng(26), 32, 2)
    dy, _ = context.pushforward(0.0, np.zeros(2), np.zeros(2, complex), np.zeros((2, 3)), db)
    x, _ = two_spheres().solve(db, **STRICT)
    assert np.linalg.norm(dy - x) <= 1e-10 * np.linalg.norm(x)


def test_zero_tangents_give_zeros_at_once(recorded):
    _, _, context = recorded
    dy, convergence = context.pushforward(0.0, np.zeros(2), np.zeros(2, complex), np.zeros((2, 3)),
                                          np.zeros((32, 2), complex))
    assert np.all(dy == 0) and convergence == [(0, 0.0, 0.0)] * 2


def test_derivative_solves_ignore_the_recorded_absolute_tolerance():
    rng = np.random.default_rng(27)
    _, context, forward = two_spheres().record(incident(rng, 32, 2), rtol=0.0, atol=1e-8)
    assert all(residual <= 1e-8 for _, residual, _ in forward)
    _, pushed = context.pushforward(*tangents(rng))
    pulled = context.pullback(incident(rng, 32, 2))[-1]
    for _, residual, norm in pushed + pulled:
        assert residual <= 1e-10 * norm


def test_context_outlives_its_cluster():
    rng = np.random.default_rng(28)
    cluster = two_spheres()
    b = incident(rng, 32, 1)
    _, context, _ = cluster.record(b)
    t = tangents(rng, columns=1)
    before = context.pushforward(*t)
    del cluster
    gc.collect()
    after = context.pushforward(*t)
    assert np.array_equal(before[0], after[0]) and before[1] == after[1]


def test_concurrent_derivatives_on_one_context_agree_with_sequential_ones(recorded):
    _, x, context = recorded
    rng = np.random.default_rng(31)
    work = [(tangents(rng), random_like(x, rng=rng)) for _ in range(6)]

    def run(item):
        t, g = item
        return context.pushforward(*t), context.pullback(g)
    sequential = [run(item) for item in work]
    with ThreadPoolExecutor(3) as pool:
        concurrent = list(pool.map(run, work))
    assert_bitwise_equal(sequential, concurrent, "concurrent derivatives")


def test_derivatives_do_not_depend_on_the_thread_count():
    rng = np.random.default_rng(29)
    b, t, g = incident(rng, 32, 9), tangents(rng, columns=9), incident(rng, 32, 9)

    def run():
        x, context, convergence = two_spheres().record(b)
        return x, convergence, context.pushforward(*t), context.pullback(g)
    check_thread_independence(run)


# ---- Tangent and cotangent checks ----------------------------------------------------------------

ZERO = (0.0, np.zeros(2), np.zeros(2, complex), np.zeros((2, 3)), np.zeros((32, 2), complex))


@pytest.mark.parametrize("replaced, message", [
    ({0: np.inf, 1: np.zeros(3), 4: np.zeros(3)}, "k0 tangent must be finite"),  # before any shape
    ({1: 0.5}, "tangent must be finite with shape [2]"),
    ({1: np.array([0.0, np.nan])}, "tangent must be finite with shape [2]"),
    ({1: np.array([0.5j, 0])}, "tangent of a real input must be real"),
    ({2: np.zeros(3, complex)}, "tangent must be finite with shape [2]"),
    ({3: np.zeros(6)}, "tangent must be finite with shape [2, 3]"),
    ({3: np.array([[0, 0, 1j], [0, 0, 0]])}, "tangent of a real input must be real"),
    ({4: np.zeros((32, 3))}, "tangent must be finite with shape [32, 2]"),
    ({4: np.full((32, 2), np.nan)}, "tangent must be finite with shape [32, 2]"),
])
def test_tangent_errors(recorded, replaced, message):
    _, _, context = recorded
    arguments = [replaced.get(i, value) for i, value in enumerate(ZERO)]
    with pytest.raises(ValueError) as error:
        context.pushforward(*arguments)
    assert str(error.value) == message


def test_one_sphere_accepts_zero_dimensional_tangents():
    cluster = native.IterativeSphereCluster(1, 1.0, np.array([0.5]), np.array([2.0 + 0j]), np.zeros((1, 3)))
    _, context, _ = cluster.record(np.ones((6, 1), complex))
    dy, _ = context.pushforward(0.0, np.float64(0.1), 0.2j, np.zeros((1, 3)), np.zeros((6, 1)))
    assert dy.shape == (6, 1) and np.any(dy != 0)


@pytest.mark.parametrize("cotangent", [np.ones((32, 3)), np.ones(64), np.full((32, 2), np.inf)])
def test_cotangent_errors(recorded, cotangent):
    _, _, context = recorded
    with pytest.raises(ValueError) as error:
        context.pullback(cotangent)
    assert str(error.value) == "cotangent must be finite with shape (32, 2)"


def test_docstrings_and_signatures():
    cls = native.IterativeContext
    assert cls.__doc__ == ("The context of `IterativeSphereCluster.record`, whose pullback solves the\n"
                           "adjoint systems with GMRES.")
    assert cls.pushforward.__text_signature__ == "($self, k0, radii, epsilon, positions, incident)"
    assert cls.pushforward.__doc__ == ("Directional derivative in `(k0, radii, epsilon, positions, incident)` "
                                       "order,\nfollowed by the independent convergence certificate of each "
                                       "tangent solve.")
    assert cls.pullback.__doc__ == ("Cotangents of `(k0, radii, epsilon, positions, incident)`, in the forward\n"
                                    "argument order, then the convergence of each adjoint solve.")
    assert cls._state_spec.__text_signature__ == "(lmax, particles, columns)"
    with pytest.raises(TypeError):
        cls()


# ---- Saved states -------------------------------------------------------------------------------

@pytest.mark.parametrize("sizes, expected", [((1, 1, 1), 1544), ((2, 2, 3), 8200)])
def test_state_lengths(sizes, expected):
    assert native.IterativeContext._state_spec(*sizes) == expected


@pytest.mark.parametrize("sizes", [(0, 1, 1), (129, 1, 1), (1, 0, 1), (1, 1, 0), (128, 2**62, 1)])
def test_state_length_errors(sizes):
    with pytest.raises(ValueError) as error:
        native.IterativeContext._state_spec(*sizes)
    assert str(error.value) == INVALID_STATE


def test_state_length_lmax_is_32_bit():
    with pytest.raises(OverflowError) as error:
        native.IterativeContext._state_spec(2**32, 1, 1)
    assert "while processing 'lmax'" in error.value.__notes__


def test_state_round_trip(recorded):
    b, x, context = recorded
    rng = np.random.default_rng(30)
    t, g = tangents(rng), random_like(x, rng=rng)
    restored = check_state(context, (LMAX, 2, 2), derivatives=[("pushforward", t), ("pullback", (g,))])
    with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
        native.IterativeContext._from_state(np.zeros(0, np.uint8))
    with pytest.raises(TypeError, match=f"^{NOT_CONTIGUOUS}$"):
        native.IterativeContext._from_state(np.repeat(restored._state(), 2)[::2])
