"""Plane-wave contexts: the shared derivative harness on all four (central
differences, dot test, saved-state round trip, `_state_spec`, 1 vs 4 threads),
the fixed-wave-vector records, and the shapes derivative methods take and give."""
import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import (INVALID_STATE, NOT_CONTIGUOUS, assert_bitwise_equal, check_adjoint,
                                check_pushforward, check_state, check_thread_independence, random_like)

VECTORS = np.array([
    [0.3, -0.7, 0.5],
    [0.6 + 0.05j, 0.2 - 0.1j, -0.4 + 0.02j],
    [0.0, 0.9 + 0.3j, 0.5 - 0.2j],
    [1.2, 0.4 + 0.1j, 0.8j],  # off the branch cuts of k_t after either turn
])
POLARIZATIONS = [0, 1, 1, 0]
POINTS = np.array([[0.1, -0.4, 0.9], [1.2, 0.3, -0.5], [-0.8, 0.7, 0.2]])
SW_MODES = [(i, l, m, q) for i in (0, 1) for l in (1, 2, 3) for m in range(-l, l + 1) for q in (0, 1)]
CW_MODES = [(i, kz, m, q) for i in (0, 1) for kz in (0.5, -0.3) for m in range(-3, 4) for q in (0, 1)]
POSITIONS = np.array([[0.0, 0.1, -0.2], [0.5, -0.3, 0.4]])
# Off the z axis (the direction derivatives are undefined on it); real kz for the cylindrical basis.
CW_VECTORS = np.array([[0.4, -0.3 + 0.1j, 0.5], [0.2 + 0.05j, 0.7, -0.3], [-0.6, 0.1, 0.5]])


def field_case(weighted, helicity=True):
    coefficients = np.array([1.0 - 0.5j, 0.3j, -0.7, 0.2 + 0.1j]) if weighted else None
    value = lambda c, r, k: native.plane_field(k, POLARIZATIONS, r, c if weighted else None, helicity, False)[0]
    inputs = (coefficients if weighted else np.zeros(0, complex), POINTS, VECTORS)
    return value, inputs


def expansion_case(cylindrical, helicity):
    if cylindrical:
        value = lambda r, k: native.cylindrical_plane_expansion(CW_MODES, r, k, [0, 1, 1], helicity, False)[0]
        return value, (POSITIONS, CW_VECTORS)
    value = lambda r, k: native.plane_expansion(SW_MODES, r, k, POLARIZATIONS, helicity, False)[0]
    return value, (POSITIONS, VECTORS)


def cylindrical_tangents(rng):
    """Position and wave-vector tangents that keep kz (a label) fixed."""
    positions, vectors = random_like(POSITIONS, CW_VECTORS, rng=rng)
    vectors[:, 2] = 0
    return positions, vectors


# ---- The harness on every context -------------------------------------------------------------

@pytest.mark.parametrize("weighted", [True, False])
@pytest.mark.parametrize("helicity", [True, False])
def test_field_context_passes_the_harness(weighted, helicity):
    rng = np.random.default_rng(1)
    value, inputs = field_case(weighted, helicity)
    y, context = native.plane_field(inputs[2], POLARIZATIONS, inputs[1], inputs[0] if weighted else None,
                                    helicity, False)
    tangents = random_like(*inputs, rng=rng)
    check_pushforward(value, inputs, context, tangents)
    check_adjoint(context, tangents, random_like(y, rng=rng))
    sizes = (len(POINTS), len(VECTORS), weighted)
    check_state(context, sizes, derivatives=[("pullback", (y,)), ("pushforward", tangents)])


def test_phases_context_passes_the_harness():
    rng = np.random.default_rng(2)
    y, context = native.plane_phases(POINTS, VECTORS)
    inputs = (POINTS, VECTORS)
    tangents = random_like(*inputs, rng=rng)
    check_pushforward(lambda r, k: native.plane_phases(r, k)[0], inputs, context, tangents)
    check_adjoint(context, tangents, random_like(y, rng=rng))
    check_state(context, (len(POINTS), len(VECTORS)), derivatives=[("pullback", (y,)), ("pushforward", tangents)])


@pytest.mark.parametrize("cylindrical", [False, True])
@pytest.mark.parametrize("helicity", [True, False])
def test_expansion_context_passes_the_harness(cylindrical, helicity):
    rng = np.random.default_rng(3)
    value, inputs = expansion_case(cylindrical, helicity)
    if cylindrical:
        y, context = native.cylindrical_plane_expansion(CW_MODES, POSITIONS, CW_VECTORS, [0, 1, 1], helicity, False)
        tangents = cylindrical_tangents(rng)
    else:
        y, context = native.plane_expansion(SW_MODES, POSITIONS, VECTORS, POLARIZATIONS, helicity, False)
        tangents = random_like(*inputs, rng=rng)
    check_pushforward(value, inputs, context, tangents)
    check_adjoint(context, tangents, random_like(y, rng=rng))
    modes = CW_MODES if cylindrical else SW_MODES
    sizes = (len(modes), len(POSITIONS), len(inputs[1]), cylindrical)
    restored = check_state(context, sizes, derivatives=[("pullback", (y,)), ("pushforward", tangents)])
    assert isinstance(restored, native.PlaneExpansionContext)


@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("turns", [1, 2])
def test_permutation_context_passes_the_harness(turns, helicity):
    rng = np.random.default_rng(4)
    polarizations = np.array([0.0, 1.0, 1.0, 0.0])
    y, context = native.plane_permutation(VECTORS, polarizations, turns, helicity)
    tangent = random_like(VECTORS, rng=rng)
    check_pushforward(lambda k: native.plane_permutation(k, polarizations, turns, helicity)[0], (VECTORS,), context,
                      tangent)
    check_adjoint(context, tangent, random_like(y, rng=rng))
    check_state(context, (len(VECTORS),), derivatives=[("pullback", (y,)), ("pushforward", (tangent,))])
    gradient = context.pullback(y)
    assert isinstance(gradient, np.ndarray) and gradient.shape == (4, 3) and gradient.flags.c_contiguous


def test_results_do_not_depend_on_the_thread_count():
    rng = np.random.default_rng(5)
    points = rng.uniform(-1, 1, (90, 3))
    vectors = rng.standard_normal((60, 3)) + 0.1j * rng.standard_normal((60, 3))
    polarizations = rng.integers(0, 2, 60)
    modes = [(0, l, m, q) for l in range(1, 5) for m in range(-l, l + 1) for q in (0, 1)]
    cotangents = {}

    def run():
        out = []
        value, context = native.plane_field(vectors, polarizations, points, None, True, False)
        c = cotangents.setdefault("field", random_like(value, rng=rng))
        out += [value, context.pullback(c), context.pushforward(np.zeros(0), points, vectors)]
        value, context = native.plane_phases(points, vectors)
        c = cotangents.setdefault("phases", random_like(value, rng=rng))
        out += [value, context.pullback(c), context.pushforward(points, vectors)]
        value, context = native.plane_expansion(modes, [(0.1, 0.2, 0.3)], vectors, polarizations, False, False)
        c = cotangents.setdefault("expansion", random_like(value, rng=rng))
        out += [value, context.pullback(c), context.pushforward(np.ones((1, 3)), vectors)]
        many = np.tile(vectors, (20, 1))
        value, context = native.plane_permutation(many, np.tile(polarizations, 20).astype(float), 1, True)
        c = cotangents.setdefault("permutation", random_like(value, rng=rng))
        out += [value, context.pullback(c), context.pushforward(many)]
        return out

    check_thread_independence(run)


# ---- Fixed wave vectors: constants of the record --------------------------------------------------

def test_fixed_vectors_ignore_wavevector_tangents_and_give_zero_gradients():
    rng = np.random.default_rng(6)
    cases = [
        (lambda fixed: native.plane_field(VECTORS, POLARIZATIONS, POINTS, None, True, fixed),
         lambda t, k: (np.zeros(0), t, k), 2),
        (lambda fixed: native.plane_expansion(SW_MODES, POSITIONS, VECTORS, POLARIZATIONS, True, fixed),
         lambda t, k: (t, k), 1),
    ]
    for record, arguments, vector_slot in cases:
        y, fixed = record(True)
        _, free = record(False)
        position_tangent = random_like(POINTS if vector_slot == 2 else POSITIONS, rng=rng)
        wave_tangent = random_like(VECTORS, rng=rng)
        moved = fixed.pushforward(*arguments(position_tangent, wave_tangent))
        np.testing.assert_array_equal(moved, fixed.pushforward(*arguments(position_tangent, 0 * wave_tangent)))
        np.testing.assert_allclose(moved, free.pushforward(*arguments(position_tangent, 0 * wave_tangent)),
                                   rtol=1e-13, atol=1e-13 * np.max(np.abs(moved)))
        cotangent = random_like(y, rng=rng)
        gradients, free_gradients = fixed.pullback(cotangent), free.pullback(cotangent)
        np.testing.assert_array_equal(gradients[vector_slot], np.zeros((4, 3), complex))
        np.testing.assert_allclose(gradients[vector_slot - 1], free_gradients[vector_slot - 1], rtol=1e-13)


# ---- Shapes of tangents and cotangents ------------------------------------------------------------

def raises(error, text, call, *args):
    with pytest.raises(error) as info:
        call(*args)
    assert str(info.value) == text
    return info


def test_field_coefficient_tangent_shapes():
    _, operator = native.plane_field(VECTORS, POLARIZATIONS, POINTS, None, True, False)
    zero_points, zero_vectors = np.zeros((3, 3)), np.zeros((4, 3), complex)
    assert operator.pushforward(np.zeros(0), zero_points, zero_vectors).shape == (3, 3, 4)
    for bad in (np.zeros(1), np.zeros(4), np.array(0j)):
        raises(ValueError, "tangent must be finite with shape [0]", operator.pushforward, bad, zero_points,
               zero_vectors)
    _, one = native.plane_field(VECTORS[:1], [1], POINTS, np.array([2.0 + 1j]), True, False)
    np.testing.assert_array_equal(one.pushforward(np.array(1j), zero_points, zero_vectors[:1]),
                                  one.pushforward(np.array([1j]), zero_points, zero_vectors[:1]))
    _, weighted = native.plane_field(VECTORS, POLARIZATIONS, POINTS, np.ones(4, complex), True, False)
    raises(ValueError, "tangent must be finite with shape [4]", weighted.pushforward, np.array([0, 0, np.nan, 0]),
           zero_points, zero_vectors)
    raises(ValueError, "point tangent must have shape (N, 3)", weighted.pushforward, np.zeros(4), np.zeros((3, 2)),
           zero_vectors)
    raises(ValueError, "wavevector tangent must have shape (N, 3)", weighted.pushforward, np.zeros(4), zero_points,
           np.zeros((4, 4), complex))
    raises(ValueError, "ShapeError/IncompatibleShape: incompatible shapes", weighted.pushforward, np.zeros(4),
           np.zeros(9), zero_vectors)
    raises(ValueError, "invalid plane-field tangents", weighted.pushforward, np.zeros(4), np.zeros((2, 3)),
           zero_vectors)
    raises(ValueError, "tangent of a real input must be real", weighted.pushforward, np.zeros(4),
           zero_points + 1j, zero_vectors)


def test_field_cotangent_layouts():
    rng = np.random.default_rng(7)
    points = POINTS[:2]
    y, context = native.plane_field(VECTORS, POLARIZATIONS, points, None, True, False)
    assert y.shape == (2, 3, 4)
    raises(ValueError, "cotangent must be finite with shape (2, 3, 4)", context.pullback, np.zeros((4, 3, 2)))
    bad = np.zeros((2, 3, 4), complex)
    bad[1, 2, 3] = np.inf
    raises(ValueError, "cotangent must be finite with shape (2, 3, 4)", context.pullback, bad)
    wide = random_like(np.zeros((2, 3, 8), complex), rng=rng)
    step = wide[:, :, ::2]
    assert_bitwise_equal(context.pullback(step), context.pullback(step.copy()), "step-2 cotangent")
    swapped = np.asfortranarray(wide[:, :, :4])
    assert_bitwise_equal(context.pullback(swapped), context.pullback(wide[:, :, :4].copy()), "Fortran cotangent")
    _, weighted = native.plane_field(VECTORS, POLARIZATIONS, points, np.ones(4, complex), True, False)
    raises(ValueError, "cotangent must be finite with shape (2, 3)", weighted.pullback, np.zeros((3, 2)))
    gradients = weighted.pullback(np.ones((2, 3)))
    assert [g.shape for g in gradients] == [(4,), (2, 3), (4, 3)]
    assert [g.dtype for g in gradients] == [np.complex128, np.float64, np.complex128]
    assert context.pullback(y)[0].shape == (0,)


def test_phase_permutation_and_expansion_cotangent_shapes():
    _, phases = native.plane_phases(POINTS, VECTORS)
    raises(ValueError, "cotangent must be finite with shape (3, 4)", phases.pullback, np.zeros((4, 3)))
    raises(ValueError, "invalid plane-phase tangents", phases.pushforward, np.zeros((2, 3)), np.zeros((4, 3)))
    _, permutation = native.plane_permutation(VECTORS[:3], np.array([0.0, 1.0, 0.0]), 1, True)
    raises(ValueError, "cotangent must be finite with shape (2, 3)", permutation.pullback, np.zeros((3, 2)))
    raises(ValueError, "invalid plane-permutation tangent", permutation.pushforward, np.zeros((2, 3)))
    raises(ValueError, "wavevector tangent must have shape (N, 3)", permutation.pushforward, np.zeros((3, 2)))
    _, expansion = native.plane_expansion(SW_MODES, POSITIONS, VECTORS, POLARIZATIONS, True, False)
    raises(ValueError, f"cotangent must be finite with shape ({len(SW_MODES)}, 4)", expansion.pullback,
           np.zeros((4, len(SW_MODES))))
    raises(ValueError, "position tangent must have shape (N, 3)", expansion.pushforward, np.zeros((2, 2)),
           np.zeros((4, 3)))
    raises(ValueError, "invalid plane-expansion tangents", expansion.pushforward, np.zeros((2, 3)),
           np.full((4, 3), np.nan))


# ---- Saved states -------------------------------------------------------------------------------

def test_state_specs():
    assert native.PlaneFieldContext._state_spec(0, 1, True) == 84
    assert native.PlaneFieldContext._state_spec(2, 3, False) == 19 + 48 + 147
    assert native.PlanePhasesContext._state_spec(0, 1) == 64
    assert native.PlaneExpansionContext._state_spec(6, 1, 2) == 251
    assert native.PlaneExpansionContext._state_spec(6, 1, 2, cylindrical=True) == 275
    assert native.PlanePermutationContext._state_spec(1) == 66
    assert native.PlanePermutationContext._state_spec(0) == 17
    largest = 376_464_164_769_582_685
    assert native.PlanePermutationContext._state_spec(largest) == 17 + 49 * largest
    for call in (lambda: native.PlaneFieldContext._state_spec(0, 2 ** 60, False),
                 lambda: native.PlanePhasesContext._state_spec(2 ** 62, 0),
                 lambda: native.PlaneExpansionContext._state_spec(2 ** 61, 0, 0),
                 lambda: native.PlanePermutationContext._state_spec(largest + 1)):
        raises(ValueError, INVALID_STATE, call)
    with pytest.raises(TypeError):
        native.PlaneExpansionContext._state_spec(6, 1, 2, 1)
    with pytest.raises(OverflowError):
        native.PlanePermutationContext._state_spec(-1)


@pytest.mark.parametrize("cls", [native.PlaneExpansionContext, native.PlaneFieldContext,
                                 native.PlanePermutationContext, native.PlanePhasesContext])
def test_from_state_refuses_empty_and_strided_arrays(cls):
    raises(ValueError, INVALID_STATE, cls._from_state, np.zeros(0, np.uint8))
    raises(TypeError, NOT_CONTIGUOUS, cls._from_state, np.zeros(200, np.uint8)[::2])
    info = raises(TypeError, "'ndarray' object is not an instance of 'ndarray[uint8, ndim=1]'", cls._from_state,
                  np.zeros(10, np.int8))
    assert info.value.__notes__ == ["while processing 'state'"]


def test_forged_counts_are_refused_before_anything_is_sized():
    _, field_context = native.plane_field(VECTORS, POLARIZATIONS, POINTS, None, True, False)
    _, permutation_context = native.plane_permutation(VECTORS, np.zeros(4), 1, True)
    _, phases_context = native.plane_phases(POINTS, VECTORS)
    for context in (field_context, permutation_context, phases_context):
        for count in (2 ** 62, 2 ** 64 - 1, 5):
            state = context._state().copy()
            state[:8] = np.frombuffer(np.uint64(count).tobytes(), np.uint8)  # the leading u64 count
            raises(ValueError, INVALID_STATE, type(context)._from_state, state)


def test_restored_contexts_keep_their_kind_and_shape():
    _, context = native.cylindrical_plane_expansion(CW_MODES, POSITIONS, CW_VECTORS, [0, 1, 1], True, False)
    restored = native.PlaneExpansionContext._from_state(context._state())
    cotangent = np.ones((len(CW_MODES), 3), complex)
    assert_bitwise_equal(restored.pullback(cotangent), context.pullback(cotangent), "cylindrical restore")
    _, field_context = native.plane_field(VECTORS, POLARIZATIONS, POINTS[:2], None, True, True)
    again = native.PlaneFieldContext._from_state(field_context._state())
    assert again.pushforward(np.zeros(0), np.ones((2, 3)), np.zeros((4, 3))).shape == (2, 3, 4)
