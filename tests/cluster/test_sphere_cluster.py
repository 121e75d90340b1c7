"""Sphere clusters: `sphere_cluster` and `SphereClusterContext`.

Oracles: the sphere T-matrix binding and scipy Mie coefficients for one sphere,
the particle-cluster binding for two spheres, energy conservation of the
cluster T-matrix moved to one centre, central differences, the dot test and
saved states of the shared harness.
"""
import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import (INVALID_STATE, check_adjoint, check_pushforward,
                                check_thread_independence, random_like)
from state_checks import check_cluster_state
from mie_oracle import index, mie_ab, sphere_modes

INPUTS = "require positive finite k0 and radii, and matching finite permittivities and positions"
SEPARATION = "spherical particles must have finite separation and must not touch or overlap"
LMAX = "require 1 <= lmax <= 128"
SPHERE_STATE = "invalid native sphere-cluster state"

RADII = np.array([0.3, 0.45])
EPSILON = np.array([3.0 + 0.2j, 2.2 + 0.05j])
POSITIONS = np.array([[0.1, -0.2, 0.3], [0.9, 0.4, -0.5]])
K0 = 1.3


def cluster(lmax, k0, radii, epsilon, positions):
    return native.sphere_cluster(lmax, k0, radii, epsilon, positions)


# ---- Values ------------------------------------------------------------------------------------

@pytest.mark.parametrize("position", [[0.0, 0.0, 0.0], [2.0, -1.5, 0.7]])
def test_one_sphere_is_the_sphere_t_matrix_and_mie(position):
    lmax, k0, r, eps = 3, 1.7, 0.8, 2.5 + 0.3j
    x, context = cluster(lmax, k0, np.array([r]), np.array([eps]), np.array([position]))
    t, _ = native.sphere(lmax, k0, np.array([r]), np.array([eps, 1]), np.ones(2, complex), np.zeros(2, complex))
    assert x.shape == t.shape and x.dtype == np.complex128 and x.flags.c_contiguous
    np.testing.assert_allclose(x, t, rtol=0, atol=1e-14)
    for l in range(1, lmax + 1):
        a, b = mie_ab(l, k0 * r, np.sqrt(eps))
        for m in range(-l, l + 1):
            t00, t01 = x[index(l, m, 0), index(l, m, 0)], x[index(l, m, 0), index(l, m, 1)]
            assert abs(t00 + t01 + a) <= 1e-12 * max(1, abs(a))
            assert abs(t00 - t01 + b) <= 1e-12 * max(1, abs(b))


def test_two_spheres_match_the_particle_cluster_and_swap_with_the_inputs():
    lmax = 1
    x, _ = cluster(lmax, K0, RADII, EPSILON, POSITIONS)
    assert x.shape == (12, 12)
    blocks = [native.sphere(lmax, K0, np.array([r]), np.array([e, 1]), np.ones(2, complex),
                            np.zeros(2, complex))[0] for r, e in zip(RADII, EPSILON)]
    modes = sphere_modes(0, lmax) + sphere_modes(1, lmax)
    y, _ = native.particle_cluster(blocks, modes, POSITIONS, (K0, K0), True)
    np.testing.assert_allclose(x, y, rtol=0, atol=1e-12 * np.max(np.abs(y)))
    swapped, _ = cluster(lmax, K0, RADII[::-1], EPSILON[::-1], POSITIONS[::-1])
    order = np.r_[6:12, 0:6]
    np.testing.assert_allclose(swapped, x[np.ix_(order, order)], rtol=0, atol=1e-13)


@pytest.mark.parametrize("lmax", [1, 3, 5])
def test_lossless_cluster_moved_to_one_centre_is_unitary(lmax):
    """S = I + 2 T_O with T_O = A X B (regular translations to and from the
    origin, centre degree 14) is unitary; its degree <= L corner less so."""
    radii = np.array([0.3, 0.35, 0.25])
    positions = np.array([[0.4, 0.1, -0.2], [-0.5, 0.3, 0.3], [0.0, -0.5, 0.2]])
    k0 = 1.1
    x, _ = cluster(lmax, k0, radii, np.array([2.5, 1.8, 3.2]) + 0j, positions)
    spheres = [mode for j in range(3) for mode in sphere_modes(j, lmax)]
    centre = sphere_modes(0, 14)
    origin = [[0.0, 0.0, 0.0]]
    a, _ = native.expansion(centre, spheres, origin, positions.tolist(), [k0, k0], True, False)
    b, _ = native.expansion(spheres, centre, positions.tolist(), origin, [k0, k0], True, False)
    t = a @ x @ b
    s = np.eye(len(centre)) + 2 * t
    assert np.max(np.abs(s.conj().T @ s - np.eye(len(centre)))) < 1e-10
    defects = []
    for degree in (1, 3, 5):
        k = 2 * degree * (degree + 2)
        corner = np.eye(k) + 2 * t[:k, :k]
        defects.append(np.max(np.abs(corner.conj().T @ corner - np.eye(k))))
    assert defects[0] > defects[1] > defects[2]


# ---- Errors ------------------------------------------------------------------------------------

ONE = (np.array([1.0]), np.array([2.0 + 0j]), np.zeros((1, 3)))
TWO_TOUCHING = (np.array([1.0, 1.0]), np.array([2.0, 2.0 + 0j]), np.array([[0.0, 0, 0], [2.0, 0, 0]]))


@pytest.mark.parametrize("lmax, k0, radii, epsilon, positions, message", [
    (1, 0.0, np.array([1.0, 1.0]), np.array([2.0, 2.0 + 0j]), np.zeros((2, 2)), "positions must have shape (N, 3)"),
    (1, 1.0, np.zeros(0), np.zeros(0, complex), np.zeros((0, 3)), INPUTS),
    (1, 0.0, *ONE, INPUTS),
    (1, 1.0, np.array([-1.0]), ONE[1], ONE[2], INPUTS),
    (1, 1.0, ONE[0], np.array([2.0, 2.0 + 0j]), ONE[2], INPUTS),
    (1, 1.0, *TWO_TOUCHING, SEPARATION),
    (0, 1.0, *TWO_TOUCHING, SEPARATION),
    (0, 1.0, *ONE, LMAX),
    (129, 1.0, *ONE, LMAX),
    (1, 1.0, ONE[0], np.array([0j]), ONE[2], "require finite materials with nonzero epsilon and mu"),
])
def test_errors_in_order(lmax, k0, radii, epsilon, positions, message):
    with pytest.raises(ValueError) as error:
        cluster(lmax, k0, radii, epsilon, positions)
    assert str(error.value) == message


def test_touching_is_refused_and_barely_apart_accepted():
    radii, epsilon, positions = TWO_TOUCHING
    cluster(1, 1.0, radii, epsilon, positions + np.array([[0, 0, 0], [1e-6, 0, 0]]))


@pytest.mark.parametrize("radii, epsilon", [([1.0], np.array([2.0 + 0j])), (np.array([1.0]), np.array([2.0]))])
def test_wrong_argument_types_are_type_errors(radii, epsilon):
    with pytest.raises(TypeError):
        cluster(1, 1.0, radii, epsilon, np.zeros((1, 3)))


# ---- Derivatives ---------------------------------------------------------------------------------

def tangents(rng, count=2):
    return (float(rng.standard_normal()), rng.standard_normal(count),
            rng.standard_normal(count) + 1j * rng.standard_normal(count), rng.standard_normal((count, 3)))


def test_derivatives_against_differences_adjoint_and_state():
    rng = np.random.default_rng(7)
    lmax = 2
    x, context = cluster(lmax, K0, RADII, EPSILON, POSITIONS)
    t = tangents(rng)
    check_pushforward(lambda k0, r, e, p: cluster(lmax, k0, r, e, p)[0], (K0, RADII, EPSILON, POSITIONS),
                      context, t, h=1e-6, rtol=1e-6)
    check_adjoint(context, t, random_like(x, rng=rng))
    out = context.pushforward(*t)
    assert out.flags.f_contiguous and out.shape == x.shape
    gradients = context.pullback(random_like(x, rng=rng))
    assert type(gradients[0]) is float
    assert gradients[1].dtype == np.float64 and gradients[1].shape == (2,)
    assert gradients[2].dtype == np.complex128 and gradients[2].shape == (2,)
    assert gradients[3].dtype == np.float64 and gradients[3].shape == (2, 3) and gradients[3].flags.c_contiguous
    check_cluster_state(context, (lmax, 2), [("pushforward", t), ("pullback", (x,))], SPHERE_STATE)


def test_tangent_and_cotangent_checks():
    x, context = cluster(1, 1.0, *ONE)
    context.pushforward(0.5, np.float64(0.2), 0.1j, np.ones((1, 3)))  # 0-D radii and epsilon when P is 1
    context.pushforward(0.5, [0.2], [0.1j], np.ones((1, 3)))
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[1, 3\]$"):
        context.pushforward(0.5, [0.2], [0.1j], np.ones(3))
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[\]$"):
        context.pushforward([0.5], [0.2], [0.1j], np.ones((1, 3)))
    with pytest.raises(ValueError) as error:
        context.pushforward(0.5, [0.2j], [0.1j], np.ones((1, 3)))
    assert str(error.value) == "tangent of a real input must be real"
    _, two = cluster(1, K0, RADII, EPSILON, POSITIONS)
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[2\]$"):
        two.pushforward(0.5, 0.2, [0.1j, 0.0], np.ones((2, 3)))
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(6, 6\)$"):
        context.pullback(np.ones((6, 5)))
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(6, 6\)$"):
        context.pullback(np.full((6, 6), np.nan))


def test_derivatives_do_not_depend_on_the_thread_count():
    rng = np.random.default_rng(3)
    t = tangents(rng)
    c = rng.standard_normal((16, 16)) + 1j * rng.standard_normal((16, 16))

    def run():
        x, context = cluster(1, K0, RADII, EPSILON, POSITIONS)
        return x, context.pushforward(*t), context.pullback(np.vstack([c[:12, :12]]))
    check_thread_independence(run)


@pytest.mark.parametrize("lmax, particles, expected", [(1, 1, 3776), (1, 2, 10976), (2, 3, 131648)])
def test_state_lengths(lmax, particles, expected):
    assert native.SphereClusterContext._state_spec(lmax, particles) == expected


@pytest.mark.parametrize("sizes, message", [((1, 0), SPHERE_STATE), ((0, 0), SPHERE_STATE),
                                            ((0, 1), INVALID_STATE), ((129, 1), INVALID_STATE)])
def test_state_length_errors(sizes, message):
    with pytest.raises(ValueError) as error:
        native.SphereClusterContext._state_spec(*sizes)
    assert str(error.value) == message


def test_one_sphere_state_has_the_specified_length():
    _, context = cluster(1, 1.0, *ONE)
    assert context._state().size == 3776
    with pytest.raises(ValueError):
        native.SphereClusterContext._from_state(context._state()[:-1])
