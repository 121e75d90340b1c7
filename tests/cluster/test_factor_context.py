"""`IlluminateContext`: derivatives of Y = (I - T C)^-1 T B recorded by an
`InteractionFactor`, in the dense-local and the block-local form, and its
saved state (the core record followed by one kind byte).

Oracles: central differences of `solve` on newly made factors, the dot test,
the closed form dY = solve(dB) for a fixed factor, and byte-exact round trips.
"""
import numpy as np
import pytest
import scipy.linalg

import quorix_rs._native as native
from derivative_harness import (NOT_CONTIGUOUS, assert_bitwise_equal, check_adjoint, check_pushforward,
                                check_thread_independence, random_like)

CLUSTER_STATE = "invalid cluster derivative state"


def random_matrix(rng, rows, cols=None, scale=1.0):
    cols = rows if cols is None else cols
    return scale * (rng.standard_normal((rows, cols)) + 1j * rng.standard_normal((rows, cols)))


class BlockForm:
    """The block-local methods as the harness's pushforward(*tangents) and
    pullback(cotangent), with the local blocks spread into separate arguments."""

    def __init__(self, context, blocks):
        self.context, self.blocks = context, blocks

    def pushforward(self, *tangents):
        return self.context.pushforward_blocks(list(tangents[:self.blocks]), *tangents[self.blocks:])

    def pullback(self, cotangent):
        local, coupling, incident = self.context.pullback_blocks(cotangent)
        return (*local, coupling, incident)


@pytest.fixture
def dense():
    rng = np.random.default_rng(21)
    t, c, b = random_matrix(rng, 5, scale=0.3), random_matrix(rng, 5, scale=0.3), random_matrix(rng, 5, 2)
    y, context = native.InteractionFactor(t, c).record(b)
    return t, c, b, y, context


@pytest.fixture
def blocked():
    rng = np.random.default_rng(22)
    blocks = [random_matrix(rng, 2, scale=0.4), random_matrix(rng, 3, scale=0.4)]
    c, b = random_matrix(rng, 5, scale=0.4), random_matrix(rng, 5, 4)
    y, context = native.InteractionFactor.from_blocks(blocks, c).record(b)
    return blocks, c, b, y, context


def test_dense_derivatives(dense):
    t, c, b, y, context = dense
    rng = np.random.default_rng(1)
    tangents = random_like(t, c, b, rng=rng)
    check_pushforward(lambda t, c, b: native.InteractionFactor(t, c).solve(b), (t, c, b), context, tangents)
    check_adjoint(context, tangents, random_like(y, rng=rng))
    forward = context.pushforward(*tangents)
    gradients = context.pullback(random_like(y, rng=rng))
    assert forward.flags.f_contiguous and all(g.flags.f_contiguous for g in gradients)
    # with T and C fixed, dY is the solve of dB
    db = tangents[2]
    fixed = context.pushforward(np.zeros_like(t), np.zeros_like(c), db)
    np.testing.assert_allclose(fixed, native.InteractionFactor(t, c).solve(db), rtol=0, atol=1e-14)


def test_block_derivatives(blocked):
    blocks, c, b, y, context = blocked
    rng = np.random.default_rng(2)
    tangents = random_like(*blocks, c, b, rng=rng)
    form = BlockForm(context, 2)

    def value(t0, t1, c, b):
        return native.InteractionFactor.from_blocks([t0, t1], c).solve(b)
    check_pushforward(value, (*blocks, c, b), form, tangents)
    check_adjoint(form, tangents, random_like(y, rng=rng))
    # the block gradients are the diagonal blocks of the dense form's local gradient
    g = random_like(y, rng=rng)
    t = scipy.linalg.block_diag(*blocks)
    _, dense_context = native.InteractionFactor(t, c).record(b)
    whole, coupling, incident = dense_context.pullback(g)
    local, coupling_blocks, incident_blocks = context.pullback_blocks(g)
    assert isinstance(local, list)
    np.testing.assert_allclose(local[0], whole[:2, :2], rtol=0, atol=1e-13)
    np.testing.assert_allclose(local[1], whole[2:, 2:], rtol=0, atol=1e-13)
    np.testing.assert_allclose(coupling_blocks, coupling, rtol=0, atol=1e-13)
    np.testing.assert_allclose(incident_blocks, incident, rtol=0, atol=1e-13)


def test_sphere_factor_context_derivatives():
    factor = native.sphere_cluster_factor(1, 1.0, np.array([0.3, 0.4]), np.array([2.25 + 0.1j, 3.0 + 0j]),
                                          np.array([[0.0, 0.0, 0.0], [0.5, 0.6, 0.7]]))
    rng = np.random.default_rng(3)
    y, context = factor.record(random_matrix(rng, 12, 2))
    tangents = (random_matrix(rng, 6), random_matrix(rng, 6), random_matrix(rng, 12), random_matrix(rng, 12, 2))
    check_adjoint(BlockForm(context, 2), tangents, random_like(y, rng=rng))


def test_kind_is_checked_before_any_tangent(dense, blocked):
    dense_context, block_context = dense[4], blocked[4]
    wrong = np.zeros((1, 1))
    for call, message in (
            (lambda: dense_context.pushforward_blocks([wrong], wrong, wrong), "use pushforward for dense-local factors"),
            (lambda: dense_context.pullback_blocks(wrong), "use pullback for dense-local factors"),
            (lambda: block_context.pushforward(wrong, wrong, wrong), "use pushforward_blocks for block-local factors"),
            (lambda: block_context.pullback(np.full(3, np.nan)), "use pullback_blocks for block-local factors")):
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == message


def test_tangent_and_cotangent_checks(dense, blocked):
    t, c, b, y, context = dense
    blocks, bc, bb, by, block_context = blocked
    nan_c = c.copy()
    nan_c[1, 2] = np.nan
    cases = [
        (lambda: context.pushforward(t[:4], c, b), "tangent must be finite with shape [5, 5]"),
        (lambda: context.pushforward(t, nan_c, b), "tangent must be finite with shape [5, 5]"),
        (lambda: context.pushforward(t, c, b[:, :1]), "tangent must be finite with shape [5, 2]"),
        (lambda: context.pullback(y.T), "cotangent must be finite with shape (5, 2)"),
        (lambda: block_context.pushforward_blocks(blocks[:1], bc, bb), "require one tangent per recorded local block"),
        (lambda: block_context.pushforward_blocks([blocks[1], blocks[0]], bc, bb),
         "tangent must be finite with shape [2, 2]"),
        (lambda: block_context.pushforward_blocks(blocks, bc, bb[:, :3]), "tangent must be finite with shape [5, 4]"),
        (lambda: block_context.pullback_blocks(np.full((5, 4), np.inf)), "cotangent must be finite with shape (5, 4)"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == message
    with pytest.raises(TypeError):
        block_context.pushforward_blocks("ab", bc, bb)
    # tangents are any array-likes
    np.testing.assert_array_equal(context.pushforward(t.tolist(), c, b.tolist()), context.pushforward(t, c, b))


def test_state_lengths():
    spec = native.IlluminateContext._state_spec
    assert spec([2, 3], 4) == 1801
    assert spec((2,), 1) == 329
    for sizes, columns in (([], 1), ([2], 0), ([2, 0], 1), ([2 ** 32], 1), ([2 ** 63, 2 ** 63], 1)):
        with pytest.raises(ValueError, match=f"^{CLUSTER_STATE}$"):
            spec(sizes, columns)
    with pytest.raises(TypeError):
        spec("ab", 1)
    with pytest.raises(OverflowError):
        spec([-1], 1)


def round_trip(context, sizes, columns, derivatives):
    """The state has `_state_spec` bytes ending in the kind byte; the restored
    context saves the same bytes and gives bitwise equal derivatives."""
    cls = native.IlluminateContext
    state = context._state()
    assert state.dtype == np.uint8 and state.ndim == 1 and state.flags.writeable
    assert state.size == cls._state_spec(sizes, columns)
    restored = cls._from_state(state)
    assert type(restored) is cls and restored._state().tobytes() == state.tobytes()
    for method, arguments in derivatives:
        assert_bitwise_equal(getattr(context, method)(*arguments), getattr(restored, method)(*arguments),
                             f"IlluminateContext.{method} of the restored context")
    return state


def test_states_round_trip_with_their_kind(dense, blocked):
    t, c, b, y, context = dense
    state = round_trip(context, [5], 2, [("pushforward", (t, c, b)), ("pullback", (y,))])
    assert state[-1] == 0
    blocks, bc, bb, by, block_context = blocked
    block_state = round_trip(block_context, [2, 3], 4, [("pushforward_blocks", (blocks, bc, bb)),
                                                        ("pullback_blocks", (by,))])
    assert block_state[-1] == 1
    # a dense state read as block-local: one block of the whole size
    relabelled = state.copy()
    relabelled[-1] = 1
    one_block = native.IlluminateContext._from_state(relabelled)
    with pytest.raises(ValueError, match="^use pullback_blocks for block-local factors$"):
        one_block.pullback(y)
    local, coupling, incident = one_block.pullback_blocks(y)
    assert_bitwise_equal((local[0], coupling, incident), context.pullback(y), "one-block pullback")


def test_malformed_states(dense, blocked):
    cls = native.IlluminateContext
    state, block_state = dense[4]._state(), blocked[4]._state()

    def with_last(s, byte):
        s = s.copy()
        s[-1] = byte
        return s
    cases = [
        (state[:0], "empty cluster derivative state"),
        (with_last(state, 2), CLUSTER_STATE),
        (with_last(block_state, 0), "dense factor requires one local matrix"),
        (np.concatenate([state[:-2], state[-1:]]), CLUSTER_STATE),  # the core record one byte short
        (np.concatenate([state[:-1], np.zeros(1, np.uint8), state[-1:]]), CLUSTER_STATE),
        (np.array([0], np.uint8), "invalid native derivative state"),
    ]
    for bad, message in cases:
        with pytest.raises(ValueError) as error:
            cls._from_state(bad)
        assert str(error.value) == message
    # emptiness is checked before contiguity
    with pytest.raises(ValueError, match="^empty cluster derivative state$"):
        cls._from_state(np.repeat(state, 2)[:0:2])
    with pytest.raises(TypeError, match=f"^{NOT_CONTIGUOUS}$"):
        cls._from_state(np.repeat(state, 2)[::2])
    with pytest.raises(TypeError):
        cls._from_state(state.reshape(1, -1))


def test_derivatives_do_not_depend_on_the_thread_count():
    rng = np.random.default_rng(8)
    n = 48
    t, c, b, dt, dc, g = (random_matrix(rng, n, scale=0.05) for _ in range(6))

    def run():
        factor = native.InteractionFactor(t, c)
        y, context = factor.record(b)
        return factor.solve(b), y, context.pushforward(dt, dc, b), context.pullback(g), factor.pullback_incident(g)
    check_thread_independence(run)
