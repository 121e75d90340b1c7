"""Field and field-operator contexts through the shared derivative harness:
central differences along coefficients, points, positions, ks and kz, the dot
test, saved-state round trips, thread independence, and the shapes the
derivative methods take and give."""
import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import (assert_bitwise_equal, check_adjoint, check_pushforward, check_state,
                                check_thread_independence, random_like)

POSITIONS = np.array([[0.0, 0.1, -0.2], [0.5, -0.3, 0.4]])
POINTS = np.array([[1.1, 0.7, -0.9], [-1.5, 1.2, 1.1], [0.3, -2.0, 0.8]])
SW_MODES = [(i, l, m, p) for i in (0, 1) for l in (1, 2) for m in range(-l, l + 1) for p in (1, 0)]
CW_MODES = [(i, kz, m, p) for i in (0, 1) for kz in (0.6, -0.4) for m in range(-2, 3) for p in (1, 0)]
SPLIT_KS = np.array([1.3 + 0.02j, 1.7 + 0.01j])
EQUAL_KS = np.array([1.5 + 0.01j, 1.5 + 0.01j])

CASES = [
    # (cylindrical, helicity, singular, ks)
    (False, True, True, SPLIT_KS),
    (False, False, False, EQUAL_KS),
    (True, True, True, SPLIT_KS),
    (True, False, False, EQUAL_KS),
]


class Axial:
    """A context whose pushforward and pullback are the axial ones (for the harness)."""

    def __init__(self, context):
        self.context = context

    def pushforward(self, *tangents):
        return self.context.pushforward_axial(*tangents)

    def pullback(self, *cotangents):
        return self.context.pullback_axial(*cotangents)


def modes_with(modes, kz):
    return modes if kz is None else [(i, float(z), m, p) for (i, _, m, p), z in zip(modes, kz)]


def record(cylindrical, helicity, singular, operator):
    """value(inputs...) of the field (coefficients first) or of the operator."""
    modes = CW_MODES if cylindrical else SW_MODES
    if operator:
        function = native.cylindrical_field_operator if cylindrical else native.field_operator

        def value(r, q, ks, kz=None):
            return function(modes_with(modes, kz), np.asarray(q).tolist(), r, list(ks), helicity, singular)
    else:
        function = native.cylindrical_field if cylindrical else native.field

        def value(c, r, q, ks, kz=None):
            return function(modes_with(modes, kz), np.asarray(q).tolist(), c, r, list(ks), helicity, singular)
    return modes, value


def inputs_for(modes, ks, operator, rng):
    c = rng.standard_normal(len(modes)) + 1j * rng.standard_normal(len(modes))
    return ((POINTS, POSITIONS, ks) if operator else (c, POINTS, POSITIONS, ks))


def tangents_for(inputs, helicity, rng):
    tangents = list(random_like(*inputs, rng=rng))
    if not helicity:  # the parity basis keeps both wavenumbers equal
        tangents[-1] = np.full(2, tangents[-1][0])
    return tuple(tangents)


@pytest.mark.parametrize("operator", [False, True], ids=["field", "operator"])
@pytest.mark.parametrize("cylindrical, helicity, singular, ks", CASES)
def test_pushforward_matches_central_differences_and_pullback_is_its_adjoint(cylindrical, helicity, singular, ks,
                                                                             operator):
    rng = np.random.default_rng(11)
    modes, value = record(cylindrical, helicity, singular, operator)
    inputs = inputs_for(modes, ks, operator, rng)
    result, context = value(*inputs)
    tangents = tangents_for(inputs, helicity, rng)
    check_pushforward(lambda *x: value(*x)[0], inputs, context, tangents, rtol=1e-6)
    check_adjoint(context, tangents, random_like(result, rng=rng))
    if cylindrical:
        kz = np.array([mode[1] for mode in modes])
        axial_tangents = tangents + (rng.standard_normal(len(modes)),)
        check_pushforward(lambda *x: value(*x)[0], inputs + (kz,), Axial(context), axial_tangents, rtol=1e-6)
        check_adjoint(Axial(context), axial_tangents, random_like(result, rng=rng))


@pytest.mark.parametrize("operator", [False, True], ids=["field", "operator"])
@pytest.mark.parametrize("cylindrical", [False, True])
def test_state_round_trip_gives_equal_derivatives(cylindrical, operator):
    rng = np.random.default_rng(12)
    modes, value = record(cylindrical, True, True, operator)
    inputs = inputs_for(modes, SPLIT_KS, operator, rng)
    result, context = value(*inputs)
    tangents = tangents_for(inputs, True, rng)
    derivatives = [("pushforward", tangents), ("pullback", (random_like(result, rng=rng),))]
    if cylindrical:
        derivatives += [("pushforward_axial", tangents + (rng.standard_normal(len(modes)),)),
                        ("pullback_axial", (random_like(result, rng=rng),))]
    check_state(context, (len(modes), len(POSITIONS), len(POINTS), cylindrical), derivatives=derivatives)


@pytest.mark.parametrize("points", [64, 65, 130])
def test_values_and_derivatives_are_bitwise_equal_on_1_and_8_threads(points):
    rng = np.random.default_rng(points)
    at = rng.uniform(-2.0, 2.0, (points, 3)) + [0.0, 0.0, 3.0]
    c = rng.standard_normal(len(CW_MODES)) + 0j
    cotangent_f = random_like(np.zeros((points, 3), complex), rng=rng)
    cotangent_g = random_like(np.zeros((points, 3, len(CW_MODES)), complex), rng=rng)
    tangents = (at * 0.5, POSITIONS[::-1].copy(), np.array([0.3j, -0.2]))

    def run():
        f, fc = native.cylindrical_field(CW_MODES, POSITIONS.tolist(), c, at, list(SPLIT_KS), True, True)
        g, gc = native.cylindrical_field_operator(CW_MODES, POSITIONS.tolist(), at, list(SPLIT_KS), True, True)
        h, hc = native.field(SW_MODES, POSITIONS.tolist(), c[:len(SW_MODES)], at, list(SPLIT_KS), True, True)
        return (f, g, h, fc.pushforward(c, *tangents), gc.pushforward_axial(*tangents, np.ones(len(CW_MODES))),
                hc.pushforward(c[:len(SW_MODES)], *tangents), fc.pullback_axial(cotangent_f),
                gc.pullback(cotangent_g), hc.pullback(cotangent_f))

    check_thread_independence(run, counts=(1, 8))


def test_gradient_shapes_and_dtypes():
    rng = np.random.default_rng(13)
    m, q, p = len(CW_MODES), len(POSITIONS), len(POINTS)
    c = rng.standard_normal(m) + 1j * rng.standard_normal(m)
    f, fc = native.cylindrical_field(CW_MODES, POSITIONS.tolist(), c, POINTS, list(SPLIT_KS), True, True)
    g, gc = native.cylindrical_field_operator(CW_MODES, POSITIONS.tolist(), POINTS, list(SPLIT_KS), True, True)
    expected_f = [((m,), np.complex128), ((p, 3), np.float64), ((q, 3), np.float64), ((2,), np.complex128)]
    expected_g = expected_f[1:]
    for gradients, expected in [(fc.pullback(f), expected_f), (gc.pullback(g), expected_g),
                                (fc.pullback_axial(f), expected_f + [((m,), np.float64)]),
                                (gc.pullback_axial(g), expected_g + [((m,), np.float64)])]:
        assert isinstance(gradients, tuple)
        assert [(x.shape, x.dtype) for x in gradients] == expected
        assert all(x.flags.c_contiguous for x in gradients)
    tangent = fc.pushforward(c, POINTS, POSITIONS, [1, 1j])
    assert tangent.shape == (p, 3) and tangent.dtype == np.complex128 and tangent.flags.c_contiguous
    operator_tangent = gc.pushforward(POINTS, POSITIONS, [1, 1j])
    assert operator_tangent.shape == (p, 3, m) and operator_tangent.strides == (48, 16, 48 * p)


def test_zero_tangents_and_cotangents_give_zeros():
    f, fc = native.cylindrical_field(CW_MODES, POSITIONS.tolist(), np.ones(len(CW_MODES), complex), POINTS,
                                     list(SPLIT_KS), True, True)
    g, gc = native.cylindrical_field_operator(CW_MODES, POSITIONS.tolist(), POINTS, list(SPLIT_KS), True, True)
    zeros = (np.zeros((3, 3)), np.zeros((2, 3)), np.zeros(2))
    kz = np.zeros(len(CW_MODES))
    assert not np.any(fc.pushforward_axial(kz + 0j, *zeros, kz))
    assert not np.any(gc.pushforward_axial(*zeros, kz))
    for gradient in fc.pullback_axial(np.zeros_like(f)) + gc.pullback_axial(np.zeros_like(g)):
        assert not np.any(gradient)


def test_one_mode_takes_zero_dimensional_tangents():
    modes = [(0, 0.5, 1, 0)]
    f, fc = native.cylindrical_field(modes, [[0, 0, 0]], np.array([0.7 - 0.2j]), POINTS, [1.5, 1.5], False, True)
    g, gc = native.cylindrical_field_operator(modes, [[0, 0, 0]], POINTS, [1.5, 1.5], False, True)
    geometry = (np.ones((3, 3)), np.ones((1, 3)), [0.1, 0.1])
    assert_bitwise_equal(fc.pushforward_axial(np.array(0.3j), *geometry, np.array(0.4)),
                         fc.pushforward_axial(np.array([0.3j]), *geometry, np.array([0.4])), "zero-dimensional")
    assert_bitwise_equal(gc.pushforward_axial(*geometry, 0.4), gc.pushforward_axial(*geometry, [0.4]),
                         "zero-dimensional kz")


def test_operator_cotangent_of_any_strides():
    rng = np.random.default_rng(14)
    m = len(SW_MODES)
    g, gc = native.field_operator(SW_MODES, POSITIONS.tolist(), POINTS, list(SPLIT_KS), True, True)
    base = random_like(np.zeros((3, 3, m), complex), rng=rng)
    expected = gc.pullback(np.ascontiguousarray(base))
    wide = np.zeros((6, 3, 2 * m), complex)
    wide[::2, :, ::2] = base
    for cotangent in [g * 0 + base, np.asfortranarray(base), wide[::2, :, ::2], base.transpose(1, 0, 2).copy()
                      .transpose(1, 0, 2), base.tolist()]:
        assert_bitwise_equal(gc.pullback(cotangent), expected, "strided cotangent")


def test_axial_derivatives_require_a_cylindrical_basis():
    f, fc = native.field(SW_MODES, POSITIONS.tolist(), np.ones(len(SW_MODES), complex), POINTS, list(SPLIT_KS),
                         True, True)
    g, gc = native.field_operator(SW_MODES, POSITIONS.tolist(), POINTS, list(SPLIT_KS), True, True)
    text = "^axial field derivatives require a cylindrical basis$"
    geometry = (np.zeros((3, 3)), np.zeros((2, 3)), np.zeros(2))
    kz = np.zeros(len(SW_MODES))
    for call in [lambda: fc.pullback_axial(f), lambda: gc.pullback_axial(g),
                 lambda: fc.pushforward_axial(kz + 0j, *geometry, kz), lambda: gc.pushforward_axial(*geometry, kz)]:
        with pytest.raises(ValueError, match=text):
            call()
    # The cotangent is checked first.
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(3, 3\)$"):
        fc.pullback_axial(g)
