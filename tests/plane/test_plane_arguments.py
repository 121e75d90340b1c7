"""Plane-wave bindings: argument conversion (types, notes, order of errors),
core validation texts, signatures and the group's names."""
import math

import numpy as np
import pytest

import quorix_rs._native as native

VECTORS = np.array([[0.3, -0.7, 0.5], [0.6 + 0.05j, 0.2 - 0.1j, -0.4 + 0.02j]])
POINTS = np.array([[0.1, -0.4, 0.9], [1.2, 0.3, -0.5]])
MODES = [(0, 1, m, q) for m in (-1, 0, 1) for q in (0, 1)]
ORIGIN = [(0.0, 0.0, 0.0)]


def field(**changes):
    arguments = dict(vectors=VECTORS, polarizations=[0, 1], points=POINTS, coefficients=None, helicity=True,
                     fixed_vectors=False)
    return native.plane_field(**{**arguments, **changes})


def phases(**changes):
    return native.plane_phases(**{**dict(points=POINTS, vectors=VECTORS), **changes})


def expansion(**changes):
    arguments = dict(modes=MODES, positions=ORIGIN, vectors=[(0.3, -0.7, 0.5)], polarizations=[1], helicity=True,
                     fixed_vectors=False)
    return native.plane_expansion(**{**arguments, **changes})


def cylindrical(**changes):
    arguments = dict(modes=[(0, 0.5, 0, 1)], positions=ORIGIN, vectors=[(0.3, -0.7, 0.5)], polarizations=[1],
                     helicity=True, fixed_vectors=False)
    return native.cylindrical_plane_expansion(**{**arguments, **changes})


def permutation(**changes):
    arguments = dict(vectors=VECTORS, polarizations=np.array([0.0, 1.0]), turns=1, helicity=True)
    return native.plane_permutation(**{**arguments, **changes})


def polarization(**changes):
    return native.plane_polarization(**{**dict(vector=(0.3, -0.7, 0.5), pol=1, helicity=True), **changes})


EXPANSION_ARGUMENTS = "require nonempty plane vectors and matching polarizations 0/1; cylindrical axial labels must be real"

CONVERSION_CASES = [
    # (call, changes, error, text or None, noted argument)
    (field, dict(vectors=VECTORS.real.copy()), TypeError,
     "'ndarray' object is not an instance of 'ndarray[complex128, ndim=2]'", "vectors"),
    (field, dict(points=POINTS + 0j), TypeError, None, "points"),
    (field, dict(vectors=VECTORS[0]), TypeError, None, "vectors"),
    (field, dict(polarizations="01"), TypeError, "'str' object is not an instance of 'Sequence'", "polarizations"),
    (field, dict(polarizations=[0, 256]), OverflowError, "out of range integral type conversion attempted",
     "polarizations"),
    (field, dict(coefficients=[1, 2]), TypeError, None, "coefficients"),
    (field, dict(helicity=1), TypeError, "'int' object is not an instance of 'bool'", "helicity"),
    # all arguments are extracted before any row is read
    (field, dict(vectors=VECTORS[:, :2].copy(), fixed_vectors=None), TypeError, None, "fixed_vectors"),
    (phases, dict(vectors=VECTORS.real.copy()), TypeError, None, "vectors"),
    (expansion, dict(modes=[list(m) for m in MODES]), TypeError, "'list' object is not an instance of 'tuple'",
     "modes"),
    (expansion, dict(modes=[(0, 1, 0)]), ValueError, "expected tuple of length 4, but got tuple of length 3",
     "modes"),
    (expansion, dict(modes="modes"), TypeError, "'str' object is not an instance of 'Sequence'", "modes"),
    (expansion, dict(positions=[(0.0, 0.0)]), ValueError, "expected a sequence of length 3 (got 2)", "positions"),
    (expansion, dict(vectors=[(0.3, 0.5)]), ValueError, "expected a sequence of length 3 (got 2)", "vectors"),
    (expansion, dict(vectors=[(0.3, "a", 0.5)]), TypeError, None, "vectors"),
    (expansion, dict(polarizations=[-1]), OverflowError, None, "polarizations"),
    (expansion, dict(modes=[(-1, 1, 0, 0)]), OverflowError, None, "modes"),
    (cylindrical, dict(modes=[(0, "kz", 0, 0)]), TypeError, None, "modes"),
    (permutation, dict(polarizations=np.array([0, 1])), TypeError,
     "'ndarray' object is not an instance of 'ndarray[float64, ndim=1]'", "polarizations"),
    (permutation, dict(turns=-1), OverflowError, None, "turns"),
    (permutation, dict(turns=2 ** 64), OverflowError, None, "turns"),
    (polarization, dict(vector=(1.0, 2.0)), ValueError, "expected a sequence of length 3 (got 2)", "vector"),
    (polarization, dict(pol=256), OverflowError, "out of range integral type conversion attempted", "pol"),
]


@pytest.mark.parametrize("call, changes, error, text, noted", CONVERSION_CASES)
def test_conversion_errors_name_their_argument(call, changes, error, text, noted):
    with pytest.raises(error) as info:
        call(**changes)
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{noted}'"]


VALUE_CASES = [
    (field, dict(vectors=VECTORS[:, :2].copy()), "vectors must have shape (N, 3)"),
    (field, dict(points=np.zeros((2, 4))), "points must have shape (N, 3)"),
    (field, dict(vectors=np.zeros((0, 3), complex), polarizations=[]),
     "require nonempty plane modes, finite points, matching finite amplitudes and polarizations"),
    (field, dict(polarizations=[0]),
     "require nonempty plane modes, finite points, matching finite amplitudes and polarizations"),
    (field, dict(coefficients=np.array([1, np.nan], complex)),
     "require nonempty plane modes, finite points, matching finite amplitudes and polarizations"),
    (field, dict(points=np.array([[0.0, np.inf, 0.0]])),
     "require nonempty plane modes, finite points, matching finite amplitudes and polarizations"),
    (field, dict(polarizations=[0, 2]), "polarization must be 0 or 1"),
    (field, dict(vectors=np.array([[1, 0, 1j]]), polarizations=[0]), "wavevector must have nonzero algebraic norm"),
    (field, dict(vectors=np.array([[1, 1j, 0]]), polarizations=[0]), "undefined polarization for a null transverse vector"),
    (phases, dict(vectors=np.zeros((0, 3), complex)), "require finite displacements and nonempty finite wavevectors"),
    (phases, dict(points=np.array([[np.nan, 0.0, 0.0]])),
     "require finite displacements and nonempty finite wavevectors"),
    (phases, dict(vectors=VECTORS[:, :1].copy()), "vectors must have shape (N, 3)"),
    (expansion, dict(modes=[]), "basis must be nonempty with finite positions"),
    (expansion, dict(modes=[(1, 1, 0, 0)]), "basis position index outside positions"),
    (expansion, dict(modes=[(0, -1, 0, 0)]), "invalid spherical mode"),
    (expansion, dict(vectors=[]), EXPANSION_ARGUMENTS),
    (expansion, dict(polarizations=[2]), EXPANSION_ARGUMENTS),
    (expansion, dict(polarizations=[0, 1]), EXPANSION_ARGUMENTS),
    (cylindrical, dict(vectors=[(0.3, -0.7, 0.5 + 1e-300j)]), EXPANSION_ARGUMENTS),
    (cylindrical, dict(polarizations=[2]), EXPANSION_ARGUMENTS),
    (cylindrical, dict(modes=[(0, 0.5, 129, 0)]), "require finite kz, |m| <= 128 and polarization 0 or 1"),
    (permutation, dict(polarizations=np.array([0.0, 0.5])), "polarizations must be 0 or 1"),
    (permutation, dict(polarizations=np.array([1.0, math.nan])), "polarizations must be 0 or 1"),
    (permutation, dict(polarizations=np.array([1.0])), "require matching nonempty vectors and polarizations"),
    (permutation, dict(vectors=np.zeros((0, 3), complex), polarizations=np.zeros(0)),
     "require matching nonempty vectors and polarizations"),
    (permutation, dict(vectors=VECTORS[:, :2].copy()), "vectors must have shape (N, 3)"),
    (polarization, dict(pol=2), "polarization must be 0 or 1"),
    (polarization, dict(vector=(1.0, math.inf, 0.0)), "wavevector must be finite"),
    (polarization, dict(vector=(1.0, 0.0, 1j)), "wavevector must have nonzero algebraic norm"),
]


@pytest.mark.parametrize("call, changes, text", VALUE_CASES)
def test_invalid_values_raise_their_texts(call, changes, text):
    with pytest.raises(ValueError) as info:
        call(**changes)
    assert str(info.value) == text
    assert not getattr(info.value, "__notes__", None)


def test_accepted_edges():
    cylindrical(vectors=[(0.3, -0.7, 0.5 + 0j)])
    value, _ = permutation(polarizations=np.array([-0.0, 1.0]))
    np.testing.assert_array_equal(value, permutation(polarizations=np.array([0.0, 1.0]))[0])
    strided = np.array([0.0, 9.0, 1.0])[::2]
    np.testing.assert_array_equal(permutation(polarizations=strided)[0], value)
    expansion(modes=tuple(MODES), polarizations=(np.int64(1),))


def test_signatures_docstrings_and_method_tables():
    assert native.plane_field.__text_signature__ == (
        "(vectors, polarizations, points, coefficients, helicity, fixed_vectors)")
    assert native.plane_field.__doc__ == "Record weighted plane-wave fields at points, or their operator: `pw::field`."
    assert native.plane_phases.__doc__ == "Record the phases `exp(i k.r)` of plane waves at points: `pw::phases`."
    assert native.plane_expansion.__doc__ == (
        "Record the expansion of plane waves in a spherical basis: `pw::expansion`.")
    assert native.cylindrical_plane_expansion.__doc__ == (
        "Record the expansion of plane waves in a cylindrical basis: `pw::expansion`.")
    assert native.plane_permutation.__doc__ == (
        "Record the coefficients of plane waves under a cyclic change of the axes: `pw::permutation`.")
    assert native.plane_polarization.__text_signature__ == "(vector, pol, helicity)"
    assert native.plane_polarization.__doc__ == "The polarization vector of one plane wave: `pw::polarization`."
    assert native.PlaneExpansionContext._state_spec.__text_signature__ == (
        "(multipoles, positions, modes, cylindrical=False)")
    assert native.PlaneFieldContext.pushforward.__text_signature__ == "($self, coefficients, points, vectors)"
    for cls in (native.PlaneExpansionContext, native.PlaneFieldContext, native.PlanePermutationContext,
                native.PlanePhasesContext):
        methods = [name for name in vars(cls) if not name.startswith("__")]
        assert methods == ["_state_spec", "_state", "_from_state", "pushforward", "pullback"], cls
