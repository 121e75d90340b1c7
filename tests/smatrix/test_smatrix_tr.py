"""`smatrix_tr`, `smatrix_tr_value` and `SMatrixTrContext`: layouts of the
S-matrix arrays and powers, lent blocks, the derivative harness, saved
states and the texts of refused inputs. The powers themselves are checked
against the thin-film reference in test_layer_stack_binding.py."""
import re

import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import (assert_bitwise_equal, check_adjoint, check_pushforward, check_state,
                                check_thread_independence, random_like)

INPUT_TEXT = "require matching finite square S blocks, illumination columns, port media and valid plane modes"
TR_BLOCKS_TEXT = "require square (2,2,n,n) scattering blocks and direction 0/1"

# Two transverse groups of two helicities: n = 4 modes.
Q = np.array([[0.3, 0.1], [0.0, -0.4]])
MODES = [(0, 0), (0, 1), (1, 0), (1, 1)]
# Port 0 (the top medium) and port 1 (the bottom); lossy, off the cut of kz.
KS = np.array([[1.5 + 0.02j, 1.5 + 0.02j], [1.0 + 0.01j, 1.0 + 0.01j]])
ZS = np.array([0.66 + 0.01j, 1.0 + 0.0j])


def stack_smatrix():
    """A (2, 2, 4, 4) S-matrix: block diagonal over the groups, each a stack's."""
    media_ks = [KS[1], (2.0 + 0.1j, 2.1 + 0.1j), KS[0]]
    media_zs = [ZS[1], 0.5, ZS[0]]
    per_channel, _ = native.layer_stack(media_ks, media_zs, Q, [0.6], 2, False)
    s = np.zeros((2, 2, 4, 4), dtype=complex)
    for g in range(2):
        s[:, :, 2 * g:2 * g + 2, 2 * g:2 * g + 2] = per_channel[g]
    return s


S = stack_smatrix()
INCIDENT = np.array([[1.0, 0.2j, 0.0], [0.5, -1.0, 0.3], [0.0, 0.4, 1.0 + 1j], [0.2j, 0.0, -0.7]])


def powers(matrices, incident, ks=KS, zs=ZS, q=Q, direction=0, helicity=True, fixed_q=None):
    arguments = (matrices, incident, [list(k) for k in ks], list(zs), [list(x) for x in q], MODES, 2, helicity,
                 direction)
    if fixed_q is None:
        return native.smatrix_tr_value(*arguments)
    return native.smatrix_tr(*arguments, fixed_q)


def test_powers_are_fortran_ordered_and_equal_for_both_functions():
    value, context = powers(S, INCIDENT, fixed_q=False)
    alone = powers(S, INCIDENT)
    for array in (value, alone):
        assert array.shape == (2, 3) and array.dtype == np.float64
        assert array.strides == (8, 16) and array.flags.f_contiguous
    assert np.array_equal(value, alone)
    assert type(context).__name__ == "SMatrixTrContext"


def test_blocks_are_lent_in_any_layout_and_unused_blocks_are_not_read():
    reference = powers(S, INCIDENT)
    fortran = np.asfortranarray(S)  # every block row-major contiguous? no: column-major
    row_major = np.ascontiguousarray(S)
    strided = np.zeros((2, 2, 8, 8), dtype=complex)
    strided[:, :, ::2, ::2] = S
    transposed_blocks = np.ascontiguousarray(S.transpose(0, 1, 3, 2)).transpose(0, 1, 3, 2)
    for layout in (fortran, row_major, strided[:, :, ::2, ::2], transposed_blocks):
        assert np.array_equal(powers(layout, INCIDENT), reference)
    for direction, unused in ((0, [(0, 1), (1, 1)]), (1, [(0, 0), (1, 0)])):
        poisoned = S.copy()
        for i, j in unused:
            poisoned[i, j] = np.nan
        assert np.array_equal(powers(poisoned, INCIDENT, direction=direction),
                              powers(S, INCIDENT, direction=direction))


def test_direction_one_reads_the_upper_blocks():
    # Swapping the ports turns direction 1 into direction 0.
    swapped = S[::-1, ::-1]
    np.testing.assert_allclose(powers(S, INCIDENT, direction=1),
                               powers(np.ascontiguousarray(swapped), INCIDENT, ks=KS[::-1], zs=ZS[::-1]),
                               rtol=1e-13)


# ---- Derivatives --------------------------------------------------------------------------------


@pytest.mark.parametrize("direction", [0, 1])
def test_derivatives_match_central_differences_and_the_dot_test(direction):
    rng = np.random.default_rng(5)
    inputs = (S, INCIDENT, KS, ZS, Q)
    value, context = powers(*inputs, direction=direction, fixed_q=False)
    tangents = random_like(*inputs, rng=rng)
    check_adjoint(context, tangents, random_like(value, rng=rng))
    check_pushforward(lambda s, i, k, z, q: powers(s, i, k, z, q, direction=direction), inputs, context, tangents,
                      rtol=1e-7)


def test_gradient_layouts_and_the_real_part_of_a_complex_cotangent():
    value, context = powers(S, INCIDENT, fixed_q=True)
    rng = np.random.default_rng(9)
    cotangent = random_like(value, rng=rng)
    matrices, incident, ks, zs, q = context.pullback(cotangent + 1j * random_like(value, rng=rng))
    assert_bitwise_equal((matrices, incident, ks, zs, q), context.pullback(cotangent), "complex cotangent")
    assert matrices.shape == (2, 2, 4, 4) and matrices.strides == (32 * 16, 16 * 16, 16, 16 * 4)
    assert not matrices.flags.c_contiguous and not matrices.flags.f_contiguous
    assert np.all(matrices[:, 1] == 0)  # direction 0 uses S[0][0] and S[1][0] alone
    assert incident.shape == (4, 3) and incident.flags.f_contiguous
    assert ks.shape == (2, 2) and ks.flags.c_contiguous and zs.shape == (2,)
    assert q.shape == (2, 2) and q.dtype == np.float64 and q.flags.c_contiguous
    # One-by-one blocks: a (2, 2, 1, 1) gradient.
    one, one_context = native.smatrix_tr(S[:, :, :1, :1].copy(), INCIDENT[:1, :1].copy(), KS.tolist(), ZS.tolist(),
                                        Q[:1].tolist(), [(0, 0)], 2, True, 0, False)
    assert one_context.pullback(np.ones((2, 1)))[0].shape == (2, 2, 1, 1)


def test_saved_state_round_trip_and_sizes():
    value, context = powers(S, INCIDENT, fixed_q=False)
    rng = np.random.default_rng(2)
    tangents = random_like(S, INCIDENT, KS, ZS, Q, rng=rng)
    check_state(context, (4, 3, 2), derivatives=[("pullback", (random_like(value, rng=rng),)),
                                                  ("pushforward", tangents)])
    cls = type(context)
    assert cls._state_spec(1, 1, 1) == 781
    for sizes in [(0, 1, 1), (1, 0, 1), (1, 1, 0)]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            cls._state_spec(*sizes)
    _, small = native.smatrix_tr(S[:, :, :1, :1].copy(), INCIDENT[:1, :1].copy(), KS.tolist(), ZS.tolist(),
                                 Q[:1].tolist(), [(0, 0)], 2, True, 0, False)
    assert small._state().size == 781


def test_results_do_not_depend_on_the_thread_count():
    rng = np.random.default_rng(4)
    incident = random_like(np.zeros((4, 40), complex), rng=rng)
    tangents = random_like(S, incident, KS, ZS, Q, rng=rng)
    cotangent = random_like(np.zeros((2, 40)), rng=rng)

    def run():
        value, context = powers(S, incident, fixed_q=False)
        return value, context.pushforward(*tangents), context.pullback(cotangent)

    check_thread_independence(run)


# ---- Texts ---------------------------------------------------------------------------------------


def test_refused_inputs_give_their_texts():
    nan_incident = INCIDENT.copy()
    nan_incident[1, 1] = np.nan
    nan_block = S.copy()
    nan_block[1, 0, 2, 3] = np.nan
    zero_column = INCIDENT.copy()
    zero_column[:, 2] = 0
    chiral = KS.copy()
    chiral[1, 1] = 1.2
    cases = [
        # The direction is checked before the entries of `incident`.
        (dict(incident=nan_incident, direction=2), TR_BLOCKS_TEXT),
        (dict(matrices=np.zeros((2, 2, 3, 4), complex)), TR_BLOCKS_TEXT),
        (dict(matrices=np.zeros((3, 2, 3, 3), complex)), TR_BLOCKS_TEXT),
        (dict(matrices=np.zeros((2, 2, 0, 0), complex)), INPUT_TEXT),
        (dict(incident=nan_incident), "incident must be finite"),
        (dict(matrices=nan_block), INPUT_TEXT),
        (dict(ks=chiral, helicity=False), "parity power requires achiral port media"),
        (dict(q=np.array([[0.0, 1.0], [-0.0, 1.0]])),
         "transverse groups must be distinct; place coherent modes in the same group"),
        (dict(incident=zero_column), "transmittance requires positive finite incident power flux"),
    ]
    for changes, text in cases:
        arguments = dict(matrices=S, incident=INCIDENT, ks=KS, zs=ZS, q=Q, direction=0, helicity=True) | changes
        with pytest.raises(ValueError) as caught:
            powers(**arguments)
        assert str(caught.value) == text, changes
    with pytest.raises(ValueError, match="^plane modes must be distinct$"):
        native.smatrix_tr_value(S, INCIDENT, KS.tolist(), ZS.tolist(), Q.tolist(), [(0, 0), (0, 1), (0, 1), (1, 1)],
                                2, True, 0)


def test_argument_conversions_are_strict():
    good = [S, INCIDENT, KS.tolist(), ZS.tolist(), Q.tolist(), MODES, 2, True, 0]
    cases = [
        (0, S.real.copy(), TypeError, "matrices"),
        (0, S.tolist(), TypeError, "matrices"),
        (5, [list(m) for m in MODES], TypeError, "modes"),
        (5, [(0, 0, 1)] * 4, ValueError, "modes"),
        (5, [(0, 256)] * 4, OverflowError, "modes"),
        (2, [[1.0, 1.0]], ValueError, "ks"),
        (4, "ab", TypeError, "q"),
    ]
    for position, bad, kind, name in cases:
        arguments = list(good)
        arguments[position] = bad
        with pytest.raises(kind) as caught:
            native.smatrix_tr_value(*arguments)
        assert caught.value.__notes__ == [f"while processing '{name}'"]


def test_tangent_and_cotangent_checks():
    value, context = powers(S, INCIDENT, fixed_q=False)
    good = [np.zeros_like(S), np.zeros_like(INCIDENT), np.zeros((2, 2), complex), np.zeros(2, complex),
            np.zeros((2, 2))]
    bad = [
        (4, np.zeros((3, 2)), "[2, 2]"),
        (0, np.zeros((2, 2, 4)), "[2, 2, 4, 4]"),
        (1, np.zeros((4, 2), complex), "[4, 3]"),
        (2, np.full((2, 2), np.inf, complex), "[2, 2]"),
        (3, np.zeros(3, complex), "[2]"),
    ]
    for position, tangent, shape in bad:
        arguments = list(good)
        arguments[position] = tangent
        with pytest.raises(ValueError, match=f"^tangent must be finite with shape {re.escape(shape)}$"):
            context.pushforward(*arguments)
    # A wrong q tangent is reported before a wrong matrices tangent.
    with pytest.raises(ValueError, match=r"shape \[2, 2\]$"):
        context.pushforward(np.zeros((2, 2, 3, 3), complex), good[1], good[2], good[3], np.zeros(5))
    with pytest.raises(ValueError, match="^tangent of a real input must be real"):
        context.pushforward(*good[:4], np.full((2, 2), 1j))
    nan = np.zeros((2, 3))
    nan[1, 2] = np.nan
    for cotangent in [np.zeros((3, 2)), np.zeros((2, 3, 1)), nan]:
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 3\)$"):
            context.pullback(cotangent)
