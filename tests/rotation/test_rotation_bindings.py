"""Rotation bindings: `rotation`, `cylindrical_rotation` and `RotationContext`.

Oracles: sympy's Wigner D matrix, Wigner's explicit sum in mpmath, unitarity
and inverse rotations, central differences and the dot test of the shared
derivative harness, byte-exact saved states.
"""
import math

import mpmath as mp
import numpy as np
import pytest
from sympy.physics.wigner import wigner_d

import quorix_rs._native as native
from derivative_harness import (INVALID_STATE, check_adjoint, check_pushforward, check_state,
                                check_thread_independence, random_like)

ORIGIN = [(0.0, 0.0, 0.0)]


def modes(lmax, polarizations=(0, 1), index=0, lmin=1):
    """Every (index, l, m, p), polarization outer, then degree, then order."""
    return [(index, l, m, p) for p in polarizations for l in range(lmin, lmax + 1) for m in range(-l, l + 1)]


def explicit_small_d(l, mp_, m, beta):
    """d^l_{m'm}(beta) by Wigner's explicit sum at high precision."""
    c, s = mp.cos(mp.mpf(beta) / 2), mp.sin(mp.mpf(beta) / 2)
    root = mp.sqrt(mp.factorial(l + mp_) * mp.factorial(l - mp_) * mp.factorial(l + m) * mp.factorial(l - m))
    total = mp.mpf(0)
    for t in range(max(0, m - mp_), min(l + m, l - mp_) + 1):
        den = mp.factorial(l + m - t) * mp.factorial(t) * mp.factorial(mp_ - m + t) * mp.factorial(l - mp_ - t)
        total += (-1) ** (mp_ - m + t) * root / den * c ** (2 * l + m - mp_ - 2 * t) * s ** (mp_ - m + 2 * t)
    return total


# ---- Values ------------------------------------------------------------------------------------

@pytest.mark.parametrize("l, angles", [(1, (0.3, 0.7, -0.2)), (2, (-1.1, 2.6, 0.4)), (3, (2.0, -0.9, 5.1))])
def test_entries_equal_sympys_wigner_d(l, angles):
    basis = modes(l, (0,), lmin=l)
    matrix, _ = native.rotation(basis, basis, ORIGIN, ORIGIN, angles)
    want = np.array(wigner_d(l, *angles).evalf(30), dtype=complex)  # rows and columns from m = -l
    np.testing.assert_allclose(matrix, want, rtol=0, atol=1e-14)


def test_entries_match_wigners_explicit_sum():
    mp.mp.dps = 60
    phi, theta, psi = 0.35, 1.45, -0.8
    for l, atol in ((20, 1e-13), (128, None)):
        basis = [(0, l, m, 0) for m in range(-l, l + 1)]
        rows = [-l, -7, 0, l] if l == 20 else [0, 77, -128]
        destination = [(0, l, m, 0) for m in rows]
        matrix, _ = native.rotation(destination, basis, ORIGIN, ORIGIN, (phi, theta, psi))
        for row, m_out in zip(matrix, rows):
            want = np.array([complex(mp.exp(-1j * m_out * phi) * explicit_small_d(l, m_out, m, theta)
                                     * mp.exp(-1j * m * psi)) for m in range(-l, l + 1)])
            bound = atol if atol is not None else 1e-12 * math.sqrt(np.mean(np.abs(want) ** 2))
            assert np.max(np.abs(row - want)) <= bound, (l, m_out)


def test_unitary_blocks_and_inverse_rotation():
    basis = modes(5)
    angles = (0.4, 2.2, 1.3)
    forward, _ = native.rotation(basis, basis, ORIGIN, ORIGIN, angles)
    back, _ = native.rotation(basis, basis, ORIGIN, ORIGIN, tuple(-a for a in reversed(angles)))
    identity = np.eye(len(basis))
    np.testing.assert_allclose(forward @ back, identity, atol=1e-13)
    np.testing.assert_allclose(forward @ forward.conj().T, identity, atol=1e-13)
    assert forward.flags.c_contiguous and forward.dtype == np.complex128


def test_identity_and_theta_zero_tables():
    basis = modes(3)
    still, _ = native.rotation(basis, basis, ORIGIN, ORIGIN, (0.0, 0.0, 0.0))
    np.testing.assert_array_equal(still, np.eye(len(basis)))
    orders = np.array([m for _, _, m, _ in basis])
    for zero in (0.0, -0.0):
        matrix, _ = native.rotation(basis, basis, ORIGIN, ORIGIN, (0.9, zero, -0.35))
        np.testing.assert_allclose(matrix, np.diag(np.exp(-1j * orders * (0.9 - 0.35))), atol=1e-15)
    # theta = pi: d^l_{m'm}(pi) = (-1)^(l+m) where m' = -m.
    flipped, _ = native.rotation(basis, basis, ORIGIN, ORIGIN, (0.0, math.pi, 0.0))
    want = np.zeros_like(flipped)
    for i, (_, l, m_out, p) in enumerate(basis):
        for j, (_, k, m, q) in enumerate(basis):
            if (l, p) == (k, q) and m_out == -m:
                want[i, j] = (-1) ** (l + m)
    np.testing.assert_allclose(flipped, want, atol=1e-14)


def test_position_indices_couple_and_equal_vectors_do_not():
    positions = [(1.0, 2.0, 3.0), (1.0, 2.0, 3.0)]
    destination = [(0, 1, 0, 0), (0, 1, 0, 0), (1, 1, 1, 0)]
    source = [(0, 1, 1, 0), (1, 1, -1, 0), (0, 1, 0, 1)]
    matrix, _ = native.rotation(destination, source, positions, positions, (0.3, 0.8, 0.1))
    assert matrix[0, 0] == matrix[1, 0] != 0 and matrix[2, 0] == 0
    assert matrix[2, 1] != 0 and not matrix[:2, 1].any() and not matrix[:, 2].any()


def test_cylindrical_rotation_couples_identical_modes_with_signed_zero_kz():
    destination = [(0, -0.0, 2, 0), (0, 0.5, 2, 0), (0, 0.0, -1, 1)]
    source = [(0, 0.0, 2, 0), (0, 0.0, -1, 1)]
    matrix, context = native.cylindrical_rotation(destination, source, ORIGIN, ORIGIN, (0.3, 0.0, 0.2))
    want = np.zeros((3, 2), complex)
    want[0, 0], want[2, 1] = np.exp(-2j * 0.5), np.exp(1j * 0.5)
    np.testing.assert_allclose(matrix, want, atol=1e-15)
    assert type(context) is native.RotationContext


# ---- Derivatives -------------------------------------------------------------------------------

def test_spherical_derivatives_by_the_harness():
    rng = np.random.default_rng(41)
    destination, source = modes(3), modes(2) + [(0, 3, -2, 1)]
    angles = np.array([0.7, 1.1, -0.4])
    value = lambda a: native.rotation(destination, source, ORIGIN, ORIGIN, tuple(a))[0]
    matrix, context = native.rotation(destination, source, ORIGIN, ORIGIN, tuple(angles))
    for axis in range(3):
        check_pushforward(value, (angles,), context, (np.eye(3)[axis],), rtol=1e-7)
    check_adjoint(context, random_like(angles, rng=rng), random_like(matrix, rng=rng))
    forward = context.pushforward(np.array([0.2, -0.3, 0.5]))
    assert forward.flags.f_contiguous and type(forward.base).__name__ == "PyCapsule"
    gradient = context.pullback(matrix)
    assert type(gradient) is list and len(gradient) == 3 and all(type(g) is float for g in gradient)


def test_theta_slope_at_zero_and_cylindrical_records_ignore_theta():
    basis = modes(1, (0,))
    _, context = native.rotation(basis, basis, ORIGIN, ORIGIN, (0.0, 0.0, 0.0))
    slope = context.pushforward(np.array([0.0, 1.0, 0.0]))
    assert abs(slope[1, 2] - 1 / math.sqrt(2)) < 2e-16  # d^1_{0,1} = sin(theta)/sqrt(2)
    np.testing.assert_array_equal(context.pushforward([0.0, 0.0, 0.0]), np.zeros((3, 3)))
    cylinder = [(0, 0.25, 3, 1), (0, -1.0, -2, 0)]
    matrix, cyl = native.cylindrical_rotation(cylinder, cylinder, ORIGIN, ORIGIN, (0.3, 0.0, 0.5))
    np.testing.assert_array_equal(cyl.pushforward([0.2, 7.0, -0.1]), cyl.pushforward([0.2, 0.0, -0.1]))
    assert cyl.pullback(matrix)[1] == 0.0
    check_adjoint(cyl, np.array([0.3, 0.0, -1.2]), random_like(matrix, rng=np.random.default_rng(3)))


def test_results_do_not_depend_on_the_thread_count():
    basis = modes(4) + [(0, 128, m, 0) for m in range(-128, 129)]  # a small-d product large enough to split

    def run():
        matrix, context = native.rotation(basis, basis, ORIGIN, ORIGIN, (0.2, 1.3, -0.6))
        return matrix, context.pushforward(np.array([0.1, 0.2, 0.3])), context.pullback(matrix)

    check_thread_independence(run)


# ---- Saved state -------------------------------------------------------------------------------

def test_state_sizes_of_the_examples_and_the_layout():
    one = [(0, 0.25, 3, 1)]
    _, cyl = native.cylindrical_rotation(one, one, ORIGIN, ORIGIN, (0.3, 0.0, 0.5))
    assert native.RotationContext._state_spec(one, one, cylindrical=True) == 65 == len(cyl._state())
    basis = modes(1, (0,))
    matrix, context = native.rotation(basis, basis, ORIGIN, ORIGIN, (0.4, 0.9, -0.2))
    state = context._state()
    assert native.RotationContext._state_spec(basis, basis) == 529 == len(state)
    assert state[0] == 1 and state[1:25].view("<u8").tolist() == [3, 3, 9]
    assert state[25:49].view("<i4").tolist() == [-1, 0, 1, -1, 0, 1]
    stored = state[193:193 + 144].view("<c16").reshape(3, 3, order="F")
    np.testing.assert_array_equal(stored, matrix)  # the value itself, column-major


@pytest.mark.parametrize("cylindrical", [False, True])
def test_state_round_trips_with_bitwise_equal_derivatives(cylindrical):
    rng = np.random.default_rng(7)
    if cylindrical:
        destination = [(0, 0.5, m, p) for p in (0, 1) for m in range(-2, 3)] + [(1, -0.0, 1, 0)]
        source = [(0, 0.5, m, 1) for m in range(-3, 2)] + [(1, 0.0, 1, 0)]
        positions = ORIGIN + [(0.0, 0.0, 1.0)]
        matrix, context = native.cylindrical_rotation(destination, source, positions, positions, (0.3, 0.0, 1.2))
    else:
        destination, source = modes(3) + [(1, 5, -4, 0)], modes(2, (1,))
        positions = ORIGIN + [(0.0, 0.0, 1.0)]
        matrix, context = native.rotation(destination, source, positions, positions, (0.3, -2.0, 1.2))
    tangent, cotangent = random_like(np.zeros(3), rng=rng), random_like(matrix, rng=rng)
    check_state(context, (destination, source, cylindrical),
                derivatives=[("pushforward", (tangent,)), ("pullback", (cotangent,))])


def test_malformed_states_and_the_empty_record():
    huge = np.zeros(25, np.uint8)
    huge[17:25] = np.frombuffer((10 ** 18).to_bytes(8, "little"), np.uint8)
    for bad in (np.zeros(24, np.uint8), np.array([2] + [0] * 24, np.uint8), huge):
        with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
            native.RotationContext._from_state(bad)
    empty = native.RotationContext._from_state(np.zeros(25, np.uint8))
    assert empty.pushforward([1.0, 2.0, 3.0]).shape == (0, 0)
    assert empty.pullback(np.zeros((0, 0))) == [0.0, 0.0, 0.0]
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        native.RotationContext._from_state(np.zeros(50, np.uint8)[::2])


def test_state_spec_conversions_carry_no_note():
    with pytest.raises(TypeError) as caught:
        native.RotationContext._state_spec([[0, 1, 0, 0]], [])
    assert not getattr(caught.value, "__notes__", None)
    with pytest.raises(TypeError):
        native.RotationContext._state_spec([(0, 0.5, 0, 0)], [])  # a float where the degree goes
    with pytest.raises(TypeError, match="bool") as caught:
        native.RotationContext._state_spec([], [], cylindrical=1)
    assert caught.value.__notes__ == ["while processing 'cylindrical'"]
    with pytest.raises(ValueError, match="^invalid spherical mode$"):
        native.RotationContext._state_spec([(0, 1, 2, 0)], [])
    with pytest.raises(ValueError, match=r"^require finite kz, \|m\| <= 128 and polarization 0 or 1$"):
        native.RotationContext._state_spec([], [(0, math.nan, 0, 0)], True)
    assert native.RotationContext._state_spec([], []) == 25 + 8


# ---- Texts -------------------------------------------------------------------------------------

BASIS = modes(1, (0,))


def rotate(**changes):
    arguments = dict(destination=BASIS, source=BASIS, destination_positions=ORIGIN, source_positions=ORIGIN,
                     angles=(0.1, 0.2, 0.3))
    arguments.update(changes)
    return native.rotation(**arguments)


@pytest.mark.parametrize("changes, error, text, note", [
    (dict(angles=(0.1, math.nan, 0.3)), ValueError, "rotation angles must be finite", None),
    (dict(angles=(0.1, 0.2)), ValueError, "expected a sequence of length 3 (got 2)", "angles"),
    (dict(source=[(0, 1, 2, 0)]), ValueError, "invalid spherical mode", None),
    (dict(destination=[]), ValueError, "basis must be nonempty with finite positions", None),
    (dict(source_positions=[(0.0, math.inf, 0.0)]), ValueError, "basis must be nonempty with finite positions",
     None),
    (dict(source=[(1, 1, 0, 0)]), ValueError, "basis position index outside positions", None),
    (dict(destination=[[0, 1, 0, 0]]), TypeError, "'list' object is not an instance of 'tuple'", "destination"),
    (dict(destination=[(0, 1, 0)]), ValueError, "expected tuple of length 4, but got tuple of length 3",
     "destination"),
    (dict(destination="modes"), TypeError, "'str' object is not an instance of 'Sequence'", "destination"),
    (dict(destination_positions=[(0.0, 0.0)]), ValueError, "expected a sequence of length 3 (got 2)",
     "destination_positions"),
])
def test_rotation_error_texts(changes, error, text, note):
    with pytest.raises(error) as caught:
        rotate(**changes)
    assert str(caught.value) == text
    assert getattr(caught.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


def test_cylindrical_error_texts():
    one = [(0, 0.25, 3, 1)]
    native.cylindrical_rotation(one, one, ORIGIN, ORIGIN, (0.3, 0.0, 0.2))
    for angles in ((0.3, 0.1, 0.2), (0.0, 1e-300, 0.0), (math.inf, 0.0, 0.0)):
        with pytest.raises(ValueError, match="^cylindrical rotation requires finite angles and theta=0$"):
            native.cylindrical_rotation(one, one, ORIGIN, ORIGIN, angles)
    with pytest.raises(ValueError, match=r"^require finite kz, \|m\| <= 128 and polarization 0 or 1$"):
        native.cylindrical_rotation([(0, 0.25, 129, 1)], one, ORIGIN, ORIGIN, (0.0, 0.0, 0.0))


def test_derivative_method_texts():
    destination, source = modes(1, (0,)), modes(1, (0,)) + [(0, 2, 0, 0), (0, 2, 1, 0)]
    matrix, context = native.rotation(destination, source, ORIGIN, ORIGIN, (0.1, 0.2, 0.3))
    assert matrix.shape == (3, 5)
    cases = [
        (np.zeros(2), "tangent must have shape [3]"),
        (np.zeros((1, 3)), "tangent must have shape [3]"),
        (np.array([0.0, math.nan, 0.0]), "tangent must be finite with shape [3]"),
        (np.array([0.0, 1j, 0.0]), "tangent of a real input must be real"),
    ]
    for tangent, text in cases:
        with pytest.raises(ValueError) as caught:
            context.pushforward(tangent)
        assert str(caught.value) == text
    np.testing.assert_array_equal(context.pushforward(np.array([0.1, 0.2, 0.3], complex)),
                                  context.pushforward(np.array([0.1, 0.2, 0.3])))
    for cotangent in (np.zeros((5, 3)), np.full((3, 5), math.nan)):
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(3, 5\)$"):
            context.pullback(cotangent)
    outside = np.zeros((3, 5), complex)
    outside[0, 4] = 5.0  # a degree-2 column: no pair
    assert context.pullback(outside) == [0.0, 0.0, 0.0]
    # Every entry is checked, outside the pairs too, in any memory layout.
    outside[0, 4] = math.inf
    for layout in (np.ascontiguousarray, np.asfortranarray, lambda a: np.repeat(a, 2, axis=1)[:, ::2]):
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(3, 5\)$"):
            context.pullback(layout(outside))


def test_signatures_and_docstrings():
    assert native.rotation.__doc__ == "Record the rotation matrix of a spherical basis: `rotation::sw_rotation`."
    assert native.rotation.__text_signature__ == (
        "(destination, source, destination_positions, source_positions, angles)")
    assert native.cylindrical_rotation.__doc__ == (
        "Record the rotation matrix of a cylindrical basis: `rotation::cw_rotation`.")
    cls = native.RotationContext
    assert cls.__module__ == "quorix_rs._native" and cls.__doc__ is None
    assert [name for name in vars(cls) if not name.startswith("__")] == [
        "_state_spec", "_state", "_from_state", "pushforward", "pullback"]
    assert cls._state_spec.__text_signature__ == "(destination, source, cylindrical=False)"
    with pytest.raises(TypeError):
        cls()
