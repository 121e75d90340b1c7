"""Field bindings: argument conversion, the failure texts in their order,
tangent and cotangent checks, saved-state sizes and malformed states, and the
classes' method tables, signatures and docstrings."""
import math

import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import INVALID_STATE, NOT_CONTIGUOUS

MODES = [(0, 1, 0, 0), (0, 1, 1, 1)]
CW_MODES = [(0, 0.5, 0, 0), (0, -0.3, 1, 1)]
POSITIONS = [[0.0, 0.0, 0.0]]
POINTS = np.array([[1.0, 0.5, -0.3], [0.2, -1.1, 0.7], [-0.6, 0.4, 1.2], [0.9, 0.9, 0.9]])
COEFFICIENTS = np.array([1.0 + 0.5j, -0.3j])
KS = [1.2, 1.2]


ARGUMENTS = dict(modes=MODES, positions=POSITIONS, coefficients=COEFFICIENTS, points=POINTS, ks=KS, helicity=False,
                 singular=True)


def field(**changes):
    return native.field(**{**ARGUMENTS, **changes})


def operator(**changes):
    arguments = dict(modes=MODES, positions=POSITIONS, points=POINTS, ks=KS, helicity=False, singular=True)
    arguments.update(changes)
    return native.field_operator(**arguments)


def cylindrical(**changes):
    return native.cylindrical_field(**{**ARGUMENTS, "modes": CW_MODES, **changes})


CONVERSION_CASES = [
    (field, dict(coefficients=[1.0, 2.0]), TypeError, "coefficients"),
    (field, dict(coefficients=COEFFICIENTS.real.copy()), TypeError, "coefficients"),
    (field, dict(coefficients=COEFFICIENTS[None, :]), TypeError, "coefficients"),
    (field, dict(points=POINTS.tolist()), TypeError, "points"),
    (field, dict(points=POINTS.astype(np.float32)), TypeError, "points"),
    (operator, dict(points=POINTS[0]), TypeError, "points"),
    (operator, dict(modes="modes"), TypeError, "modes"),
    (operator, dict(modes=[[0, 1, 0, 0]]), TypeError, "modes"),
    (operator, dict(modes=[(0, 1, 0)]), ValueError, "modes"),
    (operator, dict(modes=[(0, 1, 0, 256)]), OverflowError, "modes"),
    (operator, dict(positions=[[0.0, 0.0]]), ValueError, "positions"),
    (operator, dict(ks=[1.0]), ValueError, "ks"),
    (operator, dict(helicity=1), TypeError, "helicity"),
    (cylindrical, dict(modes=[(0, "kz", 0, 0)]), TypeError, "modes"),
]


@pytest.mark.parametrize("call, changes, error, noted", CONVERSION_CASES)
def test_conversion_errors_name_their_argument(call, changes, error, noted):
    with pytest.raises(error) as info:
        call(**changes)
    assert info.value.__notes__ == [f"while processing '{noted}'"]


VALUE_CASES = [
    # The points' width first, before the coefficients or the basis.
    (field, dict(points=np.zeros((2, 2)), coefficients=COEFFICIENTS[:1]), "points must have shape (N, 3)"),
    (operator, dict(points=np.zeros((2, 4)), modes=[]), "points must have shape (N, 3)"),
    # The coefficients before the basis, against the unvalidated mode list.
    (field, dict(coefficients=COEFFICIENTS[:1], modes=[(5, 1, 0, 0), (0, 0, 0, 0)]),
     "require one finite field coefficient per mode"),
    (field, dict(coefficients=np.array([1.0, complex(0, math.nan)])), "require one finite field coefficient per mode"),
    (field, dict(coefficients=np.array([math.inf, 0j]), ks=[0, 0]), "require one finite field coefficient per mode"),
    (field, dict(modes=[], coefficients=np.zeros(0, complex)), "basis must be nonempty with finite positions"),
    (operator, dict(positions=[[0.0, math.nan, 0.0]]), "basis must be nonempty with finite positions"),
    (operator, dict(modes=[(0, 0, 0, 0)]), "invalid spherical mode"),
    (operator, dict(modes=[(0, 1, 2, 0)]), "invalid spherical mode"),
    (operator, dict(modes=[(0, 1, 0, 2)]), "invalid spherical mode"),
    (operator, dict(modes=[(1, 1, 0, 0)]), "basis position index outside positions"),
    (cylindrical, dict(modes=[(0, 0.5, 129, 0), (0, 0.5, 0, 0)]),
     "require finite kz, |m| <= 128 and polarization 0 or 1"),
    # The basis before the points, the points before the wavenumbers.
    (operator, dict(modes=[(1, 1, 0, 0)], points=np.array([[math.nan, 0.0, 0.0]])),
     "basis position index outside positions"),
    (operator, dict(points=np.array([[0.0, math.inf, 0.0]]), ks=[0, 0]), "field points must be finite"),
    (operator, dict(ks=[0, 0]), "medium wavenumbers must be finite and nonzero"),
    (operator, dict(ks=[1.2, complex(math.nan, 0)], helicity=True), "medium wavenumbers must be finite and nonzero"),
    (operator, dict(ks=[1.2, 1.3]), "parity polarization requires equal wavenumbers (an achiral medium)"),
    # A wave that cannot be evaluated.
    (operator, dict(points=np.zeros((1, 3))), "outgoing spherical waves are singular at zero"),
    (cylindrical, dict(points=np.array([[0.0, 0.0, 1.0]])), "outgoing cylindrical wave is singular on the axis"),
]


@pytest.mark.parametrize("call, changes, text", VALUE_CASES)
def test_invalid_values_raise_their_texts_in_order(call, changes, text):
    with pytest.raises(ValueError) as info:
        call(**changes)
    assert str(info.value) == text
    assert not getattr(info.value, "__notes__", None)


def test_accepted_argument_forms():
    reference, _ = field()
    for changes in [dict(points=np.asfortranarray(POINTS)), dict(points=np.repeat(POINTS, 2, axis=0)[::2]),
                    dict(coefficients=np.repeat(COEFFICIENTS, 2)[::2]), dict(modes=tuple(MODES)),
                    dict(positions=((0.0, 0.0, 0.0),)), dict(ks=(1.2 + 0j, 1.2))]:
        np.testing.assert_array_equal(field(**changes)[0], reference)


@pytest.fixture(scope="module")
def contexts():
    _, fc = field()
    _, gc = operator()
    _, cc = cylindrical()
    return fc, gc, cc


def tangent_cases(contexts):
    fc, gc, _ = contexts
    good_f = (np.zeros(2, complex), np.zeros((4, 3)), np.zeros((1, 3)), np.zeros(2, complex))
    good_g = good_f[1:]
    rows = [
        (fc.pushforward, good_f, 0, np.zeros(3, complex), "tangent must be finite with shape [2]"),
        (fc.pushforward, good_f, 0, np.array([1, np.nan]), "tangent must be finite with shape [2]"),
        (fc.pushforward, good_f, 0, np.array(1j), "tangent must be finite with shape [2]"),
        (fc.pushforward, good_f, 1, np.zeros((3, 3)), "tangent must be finite with shape [4, 3]"),
        (fc.pushforward, good_f, 1, np.full((4, 3), np.inf), "tangent must be finite with shape [4, 3]"),
        (fc.pushforward, good_f, 1, np.zeros((4, 3)) + 1j, "tangent of a real input must be real"),
        (fc.pushforward, good_f, 2, np.zeros(3), "tangent must be finite with shape [1, 3]"),
        (fc.pushforward, good_f, 3, np.zeros(3, complex), "tangent must be finite with shape [2]"),
        (fc.pushforward, good_f, 3, [1, np.nan], "tangent must be finite with shape [2]"),
        (gc.pushforward, good_g, 0, np.zeros((4, 2)), "tangent must be finite with shape [4, 3]"),
        (gc.pushforward, good_g, 2, np.zeros((1, 2)), "tangent must be finite with shape [2]"),
    ]
    return rows


def test_tangent_checks_in_argument_order(contexts):
    for method, good, at, bad, text in tangent_cases(contexts):
        arguments = list(good)
        arguments[at] = bad
        # A later bad tangent does not mask an earlier one.
        if at + 1 < len(arguments):
            arguments[at + 1] = np.full(7, np.nan)
        with pytest.raises(ValueError) as info:
            method(*arguments)
        assert str(info.value) == text, (method, at)


def test_kz_tangent_checks(contexts):
    _, _, cc = contexts
    good = (np.zeros(2, complex), np.zeros((4, 3)), np.zeros((1, 3)), np.zeros(2, complex))
    for bad in [np.zeros(3), np.array([0.0, np.nan]), np.array(0.0)]:
        with pytest.raises(ValueError) as info:
            cc.pushforward_axial(*good, bad)
        assert str(info.value) == "tangent must be finite with shape [2]"
    with pytest.raises(ValueError) as info:
        cc.pushforward_axial(*good, [1j, 0])
    assert str(info.value) == "tangent of a real input must be real"
    assert info.value.__notes__ == ["while processing 'kz'"]


def test_cotangent_checks(contexts):
    fc, gc, _ = contexts
    g, _ = operator()
    for bad in [g, np.zeros((3, 3)), np.full((4, 3), np.nan), np.zeros(12)]:
        with pytest.raises(ValueError) as info:
            fc.pullback(bad)
        assert str(info.value) == "cotangent must be finite with shape (4, 3)"
    for bad in [np.zeros((4, 3)), np.zeros((4, 3, 3)), np.where(np.arange(24).reshape(4, 3, 2) == 7, np.inf, g)]:
        with pytest.raises(ValueError) as info:
            gc.pullback(bad)
        assert str(info.value) == "cotangent must be finite with shape (4, 3, 2)"
    with pytest.raises(TypeError) as info:
        fc.pullback(object())
    assert info.value.__notes__ == ["while processing 'cotangent'"]


@pytest.mark.parametrize("cls, cylindrical, size", [
    (native.FieldContext, False, 221), (native.FieldContext, True, 229),
    (native.FieldOperatorContext, False, 189), (native.FieldOperatorContext, True, 197),
])
def test_state_sizes(cls, cylindrical, size):
    assert cls._state_spec(2, 1, 3, cylindrical) == size
    modes = CW_MODES if cylindrical else MODES
    if cls is native.FieldContext:
        function = native.cylindrical_field if cylindrical else native.field
        _, context = function(modes, POSITIONS, COEFFICIENTS, POINTS[:3], KS, False, True)
    else:
        function = native.cylindrical_field_operator if cylindrical else native.field_operator
        _, context = function(modes, POSITIONS, POINTS[:3], KS, False, True)
    assert len(context._state()) == size


def test_state_spec_overflow_and_argument_types():
    for cls in (native.FieldContext, native.FieldOperatorContext):
        with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
            cls._state_spec(2 ** 60, 0, 0, False)
        with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
            cls._state_spec(0, 0, 2 ** 64 - 1, True)
        with pytest.raises(OverflowError):
            cls._state_spec(-1, 0, 0, False)
    # 2^59 spherical modes fit the operator state but not the coefficients.
    assert native.FieldOperatorContext._state_spec(2 ** 59, 0, 0, False) == 59 + 17 * 2 ** 59
    with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
        native.FieldContext._state_spec(2 ** 59, 0, 0, False)


def test_malformed_states(contexts):
    for context in contexts:
        cls = type(context)
        state = context._state()
        for bad in [state[:0], state[:-1], np.concatenate([state, [0]]).astype(np.uint8)]:
            with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
                cls._from_state(bad)
        for bad in [state.astype(np.int8), state[None, :]]:
            with pytest.raises(TypeError) as info:
                cls._from_state(bad)
            assert info.value.__notes__ == ["while processing 'state'"]
        with pytest.raises(TypeError, match=f"^{NOT_CONTIGUOUS}$"):
            cls._from_state(np.repeat(state, 2)[::2])
    # A non-finite coefficient in a field state.
    fc = contexts[0]
    state = fc._state()
    state[-8:] = np.frombuffer(np.array([np.nan]).tobytes(), np.uint8)
    with pytest.raises(ValueError, match="^require one finite field coefficient per mode$"):
        native.FieldContext._from_state(state)


def test_classes_functions_signatures_and_docstrings():
    assert native.field.__text_signature__ == "(modes, positions, coefficients, points, ks, helicity, singular)"
    assert native.field.__doc__ == (
        "Record the electric field of spherical-wave coefficients at points: `fields::field`.")
    assert native.cylindrical_field.__text_signature__ == native.field.__text_signature__
    assert native.cylindrical_field.__doc__ == (
        "Record the electric field of cylindrical-wave coefficients at points: `fields::field`.")
    assert native.field_operator.__text_signature__ == "(modes, positions, points, ks, helicity, singular)"
    assert native.field_operator.__doc__ == (
        "Record the matrix from spherical-wave coefficients to field samples: `fields::operator`.")
    assert native.cylindrical_field_operator.__text_signature__ == native.field_operator.__text_signature__
    assert native.cylindrical_field_operator.__doc__ == (
        "Record the matrix from cylindrical-wave coefficients to field samples: `fields::operator`.")
    names = ["_state_spec", "_state", "_from_state", "pushforward", "pushforward_axial", "pullback",
             "pullback_axial"]
    for cls in (native.FieldContext, native.FieldOperatorContext):
        assert cls.__module__ == "quorix_rs._native" and cls.__doc__ is None
        assert [name for name in vars(cls) if not name.startswith("__")] == names
        assert cls._state_spec.__text_signature__ == "(modes, positions, points, cylindrical)"
        with pytest.raises(TypeError):
            cls()
    assert native.FieldContext.pushforward.__text_signature__ == "($self, coefficients, points, positions, ks)"
    assert native.FieldOperatorContext.pushforward_axial.__text_signature__ == (
        "($self, points, positions, ks, kz)")
    names = list(native.__all__)
    at = names.index("FieldContext")
    assert names[at:at + 6] == ["FieldContext", "FieldOperatorContext", "cylindrical_field",
                                "cylindrical_field_operator", "field", "field_operator"]
