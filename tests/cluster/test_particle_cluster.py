"""Particle clusters: `particle_cluster`, `cylindrical_particle_cluster` and
`ParticleClusterContext`.

Oracles: the interaction solve with the coupling from `expansion`, central
differences, the dot test and saved states.
"""
import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import (INVALID_STATE, check_adjoint, check_pushforward,
                                check_thread_independence, random_like)
from state_checks import check_cluster_state
from mie_oracle import sphere_modes

PARTICLE_STATE = "invalid native particle-cluster state"
CLUSTER_STATE = "invalid cluster derivative state"
GROUPED = "particle modes must be grouped at distinct positions"
PER_POSITION = "one local matrix and mode block required per position"
PARITY = "parity polarization requires equal wavenumbers (an achiral medium)"

POSITIONS = [[0.0, 0.1, -0.2], [0.8, -0.3, 0.6]]
KS = (1.2 + 0j, 1.2 + 0j)
MODES = sphere_modes(0, 1) + sphere_modes(1, 1)
CW_MODES = [(j, kz, m, p) for j in range(2) for kz in (0.3,) for m in (-1, 0, 1) for p in (1, 0)]


def blocks(rng, size=6, count=2, scale=0.2):
    return [scale * (rng.standard_normal((size, size)) + 1j * rng.standard_normal((size, size)))
            for _ in range(count)]


def test_value_is_the_interaction_with_the_singular_coupling():
    rng = np.random.default_rng(4)
    local = blocks(rng)
    x, _ = native.particle_cluster(local, MODES, POSITIONS, KS, True)
    coupling, _ = native.expansion(MODES, MODES, POSITIONS, POSITIONS, list(KS), True, True)
    for i in (slice(0, 6), slice(6, 12)):
        coupling[i, i] = 0  # a particle does not couple to itself
    t = np.zeros((12, 12), complex)
    t[:6, :6], t[6:, 6:] = local
    expected = np.linalg.solve(np.eye(12) - t @ coupling, t)
    assert x.flags.c_contiguous
    np.testing.assert_allclose(x, expected, rtol=0, atol=1e-12 * np.max(np.abs(expected)))
    # a three-dimensional array is a sequence of blocks; a (P, 3) array a sequence of positions
    y, _ = native.particle_cluster(np.array(local), tuple(MODES), np.array(POSITIONS), list(KS), True)
    np.testing.assert_array_equal(x, y)


def valid(rng):
    return blocks(rng), MODES, POSITIONS, KS, True


@pytest.mark.parametrize("change, message", [
    (lambda a: {0: [np.full((6, 6), np.nan + 0j), a[0][1]]}, "local must be finite"),
    (lambda a: {1: []}, "basis must be nonempty with finite positions"),
    (lambda a: {1: [(0, 0, 0, 1)] + MODES[1:]}, "invalid spherical mode"),
    (lambda a: {1: MODES[:11] + [(2, 1, 0, 0)]}, "basis position index outside positions"),
    (lambda a: {0: a[0] + a[0][:1]}, PER_POSITION),
    (lambda a: {1: MODES[:11]}, PER_POSITION),
    (lambda a: {1: [m for pair in zip(MODES[:6], MODES[6:]) for m in pair]}, GROUPED),
    (lambda a: {2: [POSITIONS[0], POSITIONS[0]]}, GROUPED),
    (lambda a: {3: (1.0, np.nan)}, "medium wavenumbers must be finite"),
    (lambda a: {3: (1.0, 2.0), 4: False}, PARITY),
])
def test_spherical_errors_in_order(change, message):
    arguments = list(valid(np.random.default_rng(0)))
    for at, value in change(arguments).items():
        arguments[at] = value
    with pytest.raises(ValueError) as error:
        native.particle_cluster(*arguments)
    assert str(error.value) == message


def test_grouping_and_block_shape_edge_cases():
    local = [np.eye(2, dtype=complex) * 0.1] * 2
    modes = [(0, 1, 0, 0), (0, 1, 0, 1), (1, 1, 0, 0), (1, 1, 0, 1)]
    native.particle_cluster(local, modes, POSITIONS, KS, True)
    with pytest.raises(ValueError, match=f"^{GROUPED}$"):
        native.particle_cluster(local, [modes[0], modes[2], modes[1], modes[3]], POSITIONS, KS, True)
    with pytest.raises(ValueError, match="^local blocks must be finite nonempty square matrices$"):
        native.particle_cluster([np.zeros((2, 3), complex)], modes[:2], POSITIONS[:1], KS, True)
    # same x and y: fine for spheres, not for cylinders
    native.particle_cluster(local, modes, [[0, 0, 0], [0, 0, 1]], KS, True)


@pytest.mark.parametrize("ks, positions, helicity, message", [
    ((0.0, 0.0), POSITIONS, True, "medium wavenumbers must be finite and nonzero"),
    ((1.0, 2.0), POSITIONS, False, PARITY),
    (KS, [[0, 0, 0], [0, 0, 1]], True, "cylinders require distinct transverse positions"),
])
def test_cylindrical_errors(ks, positions, helicity, message):
    with pytest.raises(ValueError) as error:
        native.cylindrical_particle_cluster(blocks(np.random.default_rng(1)), CW_MODES, positions, ks, helicity)
    assert str(error.value) == message


@pytest.mark.parametrize("arguments, error, message", [
    (("local", "modes"), TypeError, "Can't extract `str` to `Vec`"),
    (("modes", "abc"), TypeError, "Can't extract `str` to `Vec`"),
    (("positions", "abc"), TypeError, "Can't extract `str` to `Vec`"),
    (("modes", [[0, 1, 0, 0]] + MODES[1:]), TypeError, None),
    (("modes", [(0, 1, 0)] + MODES[1:]), ValueError, "expected tuple of length 4, but got tuple of length 3"),
    (("positions", [[1.0, 2.0], POSITIONS[1]]), ValueError, "expected a sequence of length 3 (got 2)"),
    (("ks", (1.0, 1.0, 1.0)), ValueError, "expected a sequence of length 2 (got 3)"),
    (("local", [np.eye(6), np.eye(6)]), TypeError, None),
])
def test_argument_conversion(arguments, error, message):
    values = dict(zip(("local", "modes", "positions", "ks", "helicity"), valid(np.random.default_rng(0))))
    values[arguments[0]] = arguments[1]
    with pytest.raises(error) as raised:
        native.particle_cluster(**values)
    if message is not None:
        assert str(raised.value) == message


def value_of(modes, cylindrical):
    function = native.cylindrical_particle_cluster if cylindrical else native.particle_cluster
    return lambda *args: function(list(args[0]), modes, args[1], tuple(args[2]), True)[0]


@pytest.mark.parametrize("cylindrical", [False, True])
def test_derivatives(cylindrical):
    rng = np.random.default_rng(9)
    modes = CW_MODES if cylindrical else MODES
    function = native.cylindrical_particle_cluster if cylindrical else native.particle_cluster
    local = blocks(rng)
    positions, ks = np.array(POSITIONS), np.array([1.2 + 0.1j, 0.9 + 0.05j])
    x, context = function(local, modes, positions, ks, True)
    dlocal = random_like(*local, rng=rng)
    t = (np.array(dlocal), rng.standard_normal((2, 3)), random_like(ks, rng=rng))
    check_pushforward(lambda l, p, k: function(list(l), modes, p, k, True)[0], (np.array(local), positions, ks),
                      context, t)
    forward = context.pushforward(list(dlocal), t[1], t[2])
    assert forward.flags.f_contiguous
    c = random_like(x, rng=rng)
    grads = context.pullback(c)
    assert isinstance(grads[0], list) and len(grads[0]) == 2 and all(g.flags.f_contiguous for g in grads[0])
    assert grads[1].shape == (2, 3) and grads[1].dtype == np.float64 and grads[1].flags.c_contiguous
    assert grads[2].shape == (2,) and grads[2].dtype == np.complex128
    lhs = np.real(np.vdot(c, forward))
    rhs = sum(np.real(np.vdot(g, d)) for g, d in zip(grads[0], dlocal)) + np.dot(grads[1].ravel(), t[1].ravel()) \
        + np.real(np.vdot(grads[2], t[2]))
    assert abs(lhs - rhs) <= 1e-12 * np.linalg.norm(c) * np.linalg.norm(forward) * 10
    check_cluster_state(context, ([6, 6], cylindrical), [("pushforward", (dlocal, t[1], t[2])), ("pullback", (c,))],
                        PARTICLE_STATE)
    assert context._state()[0] == int(cylindrical)


def test_tangent_checks():
    rng = np.random.default_rng(6)
    _, context = native.particle_cluster(blocks(rng), MODES, POSITIONS, KS, True)
    with pytest.raises(ValueError, match="^require one tangent per recorded local block$"):
        context.pushforward([np.zeros((6, 6))], np.zeros((2, 3)), np.zeros(2))
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[6, 6\]$"):
        context.pushforward([np.zeros((6, 6)), np.zeros((6, 5))], np.zeros((2, 3)), np.zeros(2))
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[2, 3\]$"):
        context.pushforward([np.zeros((6, 6))] * 2, np.zeros((2, 2)), np.zeros(2))
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[2\]$"):
        context.pushforward([np.zeros((6, 6))] * 2, np.zeros((2, 3)), [np.nan, 0])
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(12, 12\)$"):
        context.pullback(np.zeros((12, 11)))
    with pytest.raises(TypeError) as error:
        context.pushforward("ab", np.zeros((2, 3)), np.zeros(2))
    assert str(error.value) == "Can't extract `str` to `Vec`"


def test_derivatives_do_not_depend_on_the_thread_count():
    rng = np.random.default_rng(12)
    local, dlocal = blocks(rng), blocks(rng)
    dp, c = rng.standard_normal((2, 3)), random_like(np.zeros((12, 12), complex), rng=rng)

    def run():
        x, context = native.particle_cluster(local, MODES, POSITIONS, KS, True)
        return x, context.pushforward(dlocal, dp, [0.1, 0.2j]), context.pullback(c)
    check_thread_independence(run)


@pytest.mark.parametrize("sizes, cylindrical, expected", [
    ([6], False, 2799), ([6], True, 2846), ([6, 6], False, 8963), ([2, 3], True, 1940)])
def test_state_lengths(sizes, cylindrical, expected):
    assert native.ParticleClusterContext._state_spec(sizes, cylindrical) == expected


@pytest.mark.parametrize("sizes", [[], [6, 0]])
def test_state_length_errors(sizes):
    with pytest.raises(ValueError, match=f"^{CLUSTER_STATE}$"):
        native.ParticleClusterContext._state_spec(sizes, False)


@pytest.mark.parametrize("cylindrical, modes, length", [
    (False, sphere_modes(0, 1), 2799),
    (True, [(0, 0.3, m, p) for m in (-1, 0, 1) for p in (1, 0)], 2846)])
def test_one_particle_state(cylindrical, modes, length):
    function = native.cylindrical_particle_cluster if cylindrical else native.particle_cluster
    _, context = function([np.eye(6, dtype=complex) * 0.1], modes, POSITIONS[:1], KS, True)
    state = context._state()
    assert state.size == length and state[0] == int(cylindrical)
    restored = native.ParticleClusterContext._from_state(state)
    assert restored._state()[0] == int(cylindrical)
    bad = state.copy()
    bad[0] = 2
    with pytest.raises(ValueError, match=f"^{PARTICLE_STATE}$"):
        native.ParticleClusterContext._from_state(bad)
