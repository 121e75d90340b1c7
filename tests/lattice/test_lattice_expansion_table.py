"""The spherical lattice expansion from tabulated lattice sums: equal to the
expansion that evaluates its own sums, linear in the table (pushforward and
pullback exact), saved states and the exact error texts."""
import re

import numpy as np
import pytest

import quorix_rs._native as native

from derivative_harness import NOT_CONTIGUOUS, assert_bitwise_equal, check_adjoint, check_state, random_like

INVALID_STATE = "invalid native derivative state"
Context = native.LatticeExpansionFromTableContext


def raises(kind, text):
    return pytest.raises(kind, match=f"^{re.escape(text)}$")


def sw_modes(lmax, positions):
    return [(q, l, m, p) for q in range(positions) for l in range(1, lmax + 1) for m in range(-l, l + 1)
            for p in (1, 0)]


A = np.array([[1.0, 0.15], [-0.25, 1.1]])
KPAR = np.array([0.3, -0.45])
DP = np.array([[0.0, 0.0, 0.0], [0.2, -0.3, 0.35]])
SP = np.array([[0.0, 0.0, 0.0]])
D, S = sw_modes(2, 2), sw_modes(1, 1)


def table(ks, channels, dp=DP, sp=SP, lmax=3, eta=0j):
    """S(l, q) from the lattice-sum ufunc at source minus destination, slot l(l + 1) + q."""
    l = np.array([l for l in range(lmax + 1) for q in range(-l, l + 1)], float)
    q = np.array([q for l in range(lmax + 1) for q in range(-l, l + 1)], float)
    out = np.empty((len(dp), len(sp), channels, len(l)), complex)
    for i, d in enumerate(dp):
        for j, s in enumerate(sp):
            for c in range(channels):
                out[i, j, c] = native.lsumsw2d_shift(l, q, ks[c], KPAR, A, s - d, eta)
    return out


def from_table(values, helicity=True, d=D, s=S, dp=DP, sp=SP):
    return native.lattice_expansion_from_table(d, s, dp.tolist(), sp.tolist(), helicity, values)


@pytest.mark.parametrize("helicity, ks, channels", [
    (True, (1.2 + 0.5j, 1.5 + 0.4j), 2),
    (True, (1.3 + 0.1j,) * 2, 1),
    (False, (1.3 + 0.1j,) * 2, 1),
    (True, (1.7 + 0j, 2.1 + 0j), 2),
    (False, (2.3 + 0j,) * 2, 1),
])
def test_matrix_equals_the_lattice_expansion(helicity, ks, channels):
    values = table(ks, channels)
    value, context = from_table(values, helicity)
    assert value.flags.f_contiguous and value.dtype == np.complex128 and value.shape == (len(D), len(S))
    assert type(context) is Context
    expected, _ = native.lattice_expansion(D, S, DP.tolist(), SP.tolist(), list(ks), helicity, KPAR.tolist(),
                                           A.tolist(), 0j)
    error = np.max(np.abs(value - expected))
    assert error <= 1e-10 * np.max(np.abs(expected)), error
    # Any layout of the same values gives the identical matrix.
    fortran = np.asfortranarray(values)
    assert not fortran.flags.c_contiguous
    assert_bitwise_equal(from_table(fortran, helicity)[0], value, "Fortran-ordered table")
    strided = np.repeat(values, 2, axis=3)[..., ::2]
    assert_bitwise_equal(from_table(strided, helicity)[0], value, "strided table")


def test_derivatives_are_the_map_itself_and_its_adjoint():
    rng = np.random.default_rng(115)
    values = table((1.2 + 0.5j, 1.5 + 0.4j), 2)
    value, context = from_table(values)
    tangent = random_like(values, rng=rng)
    forward = context.pushforward(tangent)
    assert forward.flags.f_contiguous
    assert_bitwise_equal(forward, from_table(tangent)[0], "pushforward of a table")
    assert_bitwise_equal(context.pushforward(np.asfortranarray(tangent)), forward, "Fortran-ordered tangent")
    gradient = context.pullback(random_like(value, rng=rng))
    assert isinstance(gradient, np.ndarray) and gradient.shape == values.shape and gradient.flags.c_contiguous
    check_adjoint(context, tangent, random_like(value, rng=rng), rtol=1e-13)


def test_state():
    value, context = from_table(table((1.2 + 0.5j, 1.5 + 0.4j), 2))
    assert Context._state_spec(2, 2, 1, 1) == 181
    restored = check_state(context, (len(D), len(S), 2, 1),
                           derivatives=[("pullback", (value,)), ("pushforward", (np.ones((2, 1, 2, 16)),))])
    # The state holds no table values: another table of the same shape saves the same bytes.
    other = from_table(2 * table((1.2 + 0.5j, 1.5 + 0.4j), 2))[1]
    assert other._state().tobytes() == restored._state().tobytes()
    with raises(ValueError, INVALID_STATE):
        Context._state_spec(2**64 - 1, 2**64 - 1, 0, 0)


def test_texts():
    values = table((1.2 + 0.5j, 1.5 + 0.4j), 2)
    _, context = from_table(values)
    cases = [
        (lambda: from_table(np.zeros((3, 1, 1, 16), complex)), "table position axes do not match the bases"),
        (lambda: from_table(values, helicity=False), "lattice table needs one or two channels; parity needs one"),
        (lambda: from_table(np.zeros((2, 1, 3, 16), complex)),
         "lattice table needs one or two channels; parity needs one"),
        (lambda: from_table(values[..., :9]), "lattice table requires matching finite harmonic values"),
        (lambda: from_table(np.where(np.arange(16) == 3, np.nan, values))
         , "lattice table requires matching finite harmonic values"),
        (lambda: context.pushforward(np.zeros((2, 1, 1, 16))), "tangent must have shape [2, 1, 2, 16]"),
        (lambda: context.pushforward(np.full((2, 1, 2, 16), np.nan)), "tangent must be finite with shape [2, 1, 2, 16]"),
        (lambda: context.pullback(np.zeros((3, 6))), "cotangent must be finite with shape (32, 6)"),
        (lambda: Context._from_state(np.zeros(0, np.uint8)), INVALID_STATE),
    ]
    for call, text in cases:
        with raises(ValueError, text):
            call()
    with pytest.raises(TypeError):
        from_table(values[0])
    state = context._state()
    with raises(TypeError, NOT_CONTIGUOUS):
        Context._from_state(np.repeat(state, 2)[::2])
    assert native.lattice_expansion_from_table.__text_signature__ == (
        "(destination, source, destination_positions, source_positions, helicity, table)")
    assert native.lattice_expansion_from_table.__doc__.endswith(
        "Record a spherical lattice expansion from tabulated sums: `sw::lattice_expansion_from_table`.")
    assert Context.__module__ == "quorix_rs._native" and Context.__doc__ is None
