"""The channel contexts: central differences along positions, ks, q and the
unit-cell measure, the dot test, the saved state, thread independence and the
texts of malformed tangents, cotangents and states."""
import numpy as np
import pytest

import quorix_rs._native as native

from channel_waves import cylinder_modes, sphere_modes
from derivative_harness import (INVALID_STATE, NOT_CONTIGUOUS, check_adjoint, check_pushforward, check_state,
                                check_thread_independence, random_like)

POSITIONS = np.array([[0.1, -0.2, 0.05], [-0.3, 0.25, -0.1]])


def sphere_record(helicity, channels=3, lmax=2):
    """(record(positions, ks, q, area), inputs) of a two-site sphere array."""
    modes = sphere_modes(lmax, 0) + sphere_modes(lmax, 1)
    rng = np.random.default_rng(channels)
    q = rng.uniform(-1.2, 1.2, (channels, 2))
    pols = [j % 2 for j in range(channels)]
    ks = np.array([1.7 + 0.05j, 1.9 + 0.02j]) if helicity else np.array([1.7 + 0.05j] * 2)

    def record(positions, ks, q, area):
        return native.spherical_channels(modes, positions.tolist(), ks.tolist(), q.tolist(), pols, area, helicity,
                                         False)

    return record, (POSITIONS.copy(), ks, q, 0.9), len(modes)


def cylinder_record(channels=3):
    kz = 0.4
    modes = cylinder_modes(kz, 2, 0) + cylinder_modes(kz, 2, 1)
    rng = np.random.default_rng(channels)
    q = np.stack([np.full(channels, kz), rng.uniform(-1.5, 1.5, channels)], 1)
    pols = [j % 2 for j in range(channels)]

    def record(positions, ks, q, period):
        return native.cylindrical_channels(modes, positions.tolist(), ks.tolist(), q.tolist(), pols, period, True,
                                           False)

    return record, (POSITIONS.copy(), np.array([1.7 + 0.05j, 1.9 + 0.02j]), q, 1.3), len(modes)


CASES = {
    "sphere-helicity": lambda: sphere_record(True),
    "sphere-parity": lambda: sphere_record(False),
    "cylinder": cylinder_record,
}


def tangents_of(case, inputs, rng):
    positions, ks, q, measure = random_like(*inputs, rng=rng)
    if case == "sphere-parity":
        ks = np.full(2, ks[0])  # an achiral medium stays achiral
    if case == "cylinder":
        q[:, 0] = 0.0  # the axial wavenumber is a label
    return positions, ks, q, measure


@pytest.mark.parametrize("case", CASES)
def test_pushforward_matches_central_differences_and_pullback_is_its_adjoint(case):
    record, inputs, _ = CASES[case]()
    array, context = record(*inputs)
    rng = np.random.default_rng(7)
    tangents = tangents_of(case, inputs, rng)
    check_pushforward(lambda *x: record(*x)[0], inputs, context, tangents, rtol=1e-6)
    check_adjoint(context, tangents, random_like(array, rng=rng))
    positions, ks, q, measure = context.pullback(random_like(array, rng=rng))
    assert (positions.shape, positions.dtype, ks.shape, ks.dtype) == ((2, 3), np.float64, (2,), np.complex128)
    assert (q.shape, q.dtype, type(measure)) == ((3, 2), np.float64, float)
    assert context.pushforward(*tangents).strides == array.strides


@pytest.mark.parametrize("case", CASES)
def test_state_round_trips_and_its_length_is_the_spec(case):
    record, inputs, multipoles = CASES[case]()
    array, context = record(*inputs)
    rng = np.random.default_rng(3)
    tangents = tangents_of(case, inputs, rng)
    restored = check_state(context, (multipoles, 2, 3), derivatives=[
        ("pushforward", tangents), ("pullback", (random_like(array, rng=rng),))])
    # Any shape whose memory holds the bytes: C-ordered blocks and a Fortran-ordered view.
    state = context._state()
    rows = next(d for d in (2, 3, 5, 7) if state.size % d == 0)
    for shaped in (state.reshape(rows, -1), state.reshape(-1, rows).T, state.reshape(rows, 1, -1)):
        assert type(context)._from_state(shaped)._state().tobytes() == state.tobytes()
    with pytest.raises(TypeError, match=f"^{NOT_CONTIGUOUS}$"):
        type(context)._from_state(state[::2])
    assert type(restored) is type(context)


def test_state_spec_counts_and_overflow():
    assert native.SphericalChannelsContext._state_spec(5, 2, 7) == 17 * 5 + 24 * 2 + 17 * 7 + 65
    assert native.CylindricalChannelsContext._state_spec(5, 2, 7) == 21 * 5 + 24 * 2 + 17 * 7 + 65
    for cls in (native.SphericalChannelsContext, native.CylindricalChannelsContext):
        with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
            cls._state_spec(2**62, 1, 1)


@pytest.mark.parametrize("case", ["sphere-helicity", "cylinder"])
def test_results_do_not_depend_on_the_thread_count(case):
    def run():
        record, inputs, _ = (sphere_record(True, 130) if case != "cylinder" else cylinder_record(130))
        array, context = record(*inputs)
        rng = np.random.default_rng(5)
        tangents = tangents_of(case, inputs, rng)
        return array, context.pushforward(*tangents), context.pullback(random_like(array, rng=rng)), \
            context._state()

    check_thread_independence(run)


def message(call, kind=ValueError):
    with pytest.raises(kind) as error:
        call()
    return str(error.value), getattr(error.value, "__notes__", [])


def test_malformed_tangents_and_cotangents_are_refused():
    # Four multipoles and three channels: the cotangent shape (2, 2, 4, 3).
    modes = [(0, 1, -1, 0), (0, 1, 0, 1), (0, 1, 1, 0), (0, 2, 0, 1)]
    array, context = native.spherical_channels(modes, [(0.1, 0.0, 0.2)], [1.5, 1.6], [[0.2, 0.1], [0.3, -0.4],
                                               [0.0, 0.5]], [0, 1, 0], 1.0, True, False)
    assert array.shape == (2, 2, 4, 3)
    p, k, q = np.zeros((1, 3)), np.zeros(2, complex), np.zeros((3, 2))
    cases = [
        ((np.zeros((1, 2)), k, q, 0.0), "position tangent must have shape (N, 3)", None),
        ((np.zeros(3), k, q, 0.0), "ShapeError/IncompatibleShape: incompatible shapes", None),
        ((p, k, np.zeros((3, 3)), 0.0), "wavevector tangent must have shape (N, 2)", None),
        ((p, np.zeros(3), q, 0.0), "tangent must be finite with shape [2]", None),
        ((p, np.array([np.nan, 0]), q, 0.0), "tangent must be finite with shape [2]", None),
        ((p + 1j, k, q, 0.0), "tangent of a real input must be real", "positions"),
        ((p, k, np.zeros((2, 2)), 0.0), "channel tangents must be finite and match the input shapes", None),
        ((np.zeros((2, 3)), k, q, 0.0), "channel tangents must be finite and match the input shapes", None),
        ((np.full((1, 3), np.inf), k, q, 0.0), "channel tangents must be finite and match the input shapes", None),
        ((p, k, q, np.nan), "channel tangents must be finite and match the input shapes", None),
    ]
    for arguments, text, note in cases:
        got, notes = message(lambda: context.pushforward(*arguments))
        assert got == text, arguments
        if note is not None:
            assert f"while processing '{note}'" in notes
    cotangent = np.zeros((2, 2, 4, 3), complex)
    for bad in (cotangent[..., :2], cotangent.reshape(4, 4, 3), np.where(cotangent == 0, np.nan, 0)):
        assert message(lambda: context.pullback(bad))[0] == "cotangent must be finite with shape (2, 2, 4, 3)"
    # A strided cotangent is read like its C-ordered copy.
    wide = np.random.default_rng(1).standard_normal((2, 2, 4, 6)) + 0j
    for a, b in zip(context.pullback(wide[..., ::2]), context.pullback(np.ascontiguousarray(wide[..., ::2]))):
        assert np.array_equal(a, b)


def test_normal_incidence_is_differentiable_only_with_fixed_q():
    def record(fixed_q):
        return native.spherical_channels([(0, 1, 1, 0)], [(0.1, 0.0, 0.0)], [1.5, 1.5], [[0.0, 0.0]], [0], 1.0, True,
                                         fixed_q)

    array, context = record(False)
    tangents = (np.ones((1, 3)), np.ones(2), np.zeros((1, 2)), 1.0)
    assert np.all(np.isfinite(context.pushforward(*tangents)))
    for call in (lambda: context.pushforward(np.ones((1, 3)), np.ones(2), np.ones((1, 2)), 1.0),
                 lambda: context.pullback(np.ones_like(array))):
        assert message(call)[0].startswith("normal-incidence azimuth is undefined; hold the transverse wavevector")
    _, fixed = record(True)
    assert fixed.pushforward(*tangents).tobytes() == context.pushforward(*tangents).tobytes()
    assert type(fixed.pullback(np.ones_like(array))[3]) is float
