"""What the four linear-algebra bindings share: the module functions and
classes with their text signatures, docstrings and method tables, the
conversion of `operator` and `rhs`, and the floating-point guard."""
import numpy as np
import pytest

import quorix_rs._native as native

CLASSES = ["EigContext", "EigvalsContext", "SolveContext", "SvdvalsContext"]
FUNCTIONS = {
    "eig": ("(operator)", "Record the eigenvalues and unit right eigenvectors of a matrix: `linalg::eig`."),
    "eigvals": ("(operator)", "Record only the eigenvalues, retaining the eigensystem for their derivatives."),
    "solve": ("(operator, rhs)", "Record the solution X of `operator X = rhs`: `linalg::solve_owned`."),
    "svdvals": ("(operator)", "Record the singular values of a matrix: `linalg::svdvals`."),
}
METHODS = {
    "EigContext": ("(n)", "($self, operator)", "($self, eigenvalues, eigenvectors)"),
    "EigvalsContext": ("(n)", "($self, operator)", "($self, eigenvalues)"),
    "SolveContext": ("(n, rhs)", "($self, operator, rhs)", "($self, cotangent)"),
    "SvdvalsContext": ("(m, n)", "($self, operator)", "($self, cotangent)"),
}


def test_the_group_comes_first_classes_then_functions():
    assert native.__all__[:8] == CLASSES + sorted(FUNCTIONS)


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_module_functions(name):
    function = getattr(native, name)
    signature, doc = FUNCTIONS[name]
    assert function.__text_signature__ == signature and function.__doc__ == doc
    assert function.__module__ == "quorix_rs._native"


@pytest.mark.parametrize("name", CLASSES)
def test_context_classes_and_their_method_tables(name):
    cls = getattr(native, name)
    assert cls.__module__ == "quorix_rs._native" and cls.__qualname__ == name and cls.__doc__ is None
    methods = [key for key in vars(cls) if not key.startswith("__")]
    assert methods == ["_state_spec", "_state", "_from_state", "pushforward", "pullback"]
    spec, pushforward, pullback = METHODS[name]
    assert cls._state_spec.__text_signature__ == spec
    assert cls._state.__text_signature__ == "($self)"
    assert cls._from_state.__text_signature__ == "(state)"
    assert cls.pushforward.__text_signature__ == pushforward
    assert cls.pullback.__text_signature__ == pullback
    expected_doc = ("The singular values are real, so only the real part of a complex\n"
                    "cotangent enters the real pairing.") if name == "SvdvalsContext" else None
    assert cls.pullback.__doc__ == expected_doc
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        native.SolveContext._state()


def test_contexts_take_no_attributes():
    _, context = native.svdvals(np.eye(2, dtype=complex))
    with pytest.raises(AttributeError):
        context.extra = 1


MATRIX_TYPE = "'{}' object is not an instance of 'ndarray[complex128, ndim=2]'"
SQUARE = np.eye(2, dtype=complex)


@pytest.mark.parametrize(
    "value, kind",
    [
        ([[1, 0], [0, 1]], "list"),
        (np.eye(2), "ndarray"),                      # float64 is not converted
        (np.eye(2, dtype=np.complex64), "ndarray"),
        (np.ones(2, complex), "ndarray"),            # one axis
        (np.ones((1, 2, 2), complex), "ndarray"),
        (None, "NoneType"),
    ],
)
def test_matrix_arguments_are_exactly_two_dimensional_complex128_arrays(value, kind):
    text = MATRIX_TYPE.format(kind) if value is not None else "'None' is not an instance of 'ndarray[complex128, ndim=2]'"
    calls = [(native.eig, (value,), "operator"), (native.eigvals, (value,), "operator"),
             (native.svdvals, (value,), "operator"), (native.solve, (value, SQUARE), "operator"),
             (native.solve, (SQUARE, value), "rhs"), (native.solve, (value, value), "operator")]
    for function, args, parameter in calls:
        with pytest.raises(TypeError) as info:
            function(*args)
        assert str(info.value) == text
        assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_conversion_comes_before_the_finiteness_test():
    with pytest.raises(TypeError) as info:
        native.solve(np.full((2, 2), np.nan, complex), [[1], [1]])
    assert info.value.__notes__ == ["while processing 'rhs'"]


def test_subnormal_numbers_survive_a_caller_that_flushes_them(hooks):
    with_flush, flush_bits = hooks["with_flush_modes"], hooks["flush_bits"]
    tiny = 2.0**-1060  # subnormal
    operator, rhs = np.array([[2.0 + 0j]]), np.array([[tiny + 0j]])  # made before the modes are set
    (x, context), exception, after = with_flush(lambda: native.solve(operator, rhs))
    assert exception is None and after != 0  # the caller's modes are back
    assert x[0, 0] == tiny / 2
    (gradient, exception, _) = with_flush(lambda: context.pullback(rhs))
    assert gradient[1][0, 0] == tiny / 2
    (values, _), _, _ = with_flush(lambda: native.svdvals(rhs))
    assert values[0] == tiny
    assert flush_bits() == 0
