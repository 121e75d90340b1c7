"""Wigner D functions from Python: values against Wigner's explicit sum and
closed forms, derivatives against central differences and the adjoint
identity, broadcast shapes, argument conversion and the exact error texts."""
import cmath
import math

import numpy as np
import pytest
import scipy.special as sc

import quorix_rs._native as native

from broadcast_oracles import numpy_reduce
from derivative_harness import assert_bitwise_equal, check_adjoint, check_pushforward, random_like

RNG = np.random.default_rng(21)
DEGREE_TEXT = r"^require 0 <= l <= 128 and finite Wigner angle$"


def explicit_d(l, m, k, beta):
    """d^l_mk(beta) by Wigner's sum, in complex double arithmetic (small l)."""
    if abs(m) > l or abs(k) > l:
        return 0.0
    c, s = cmath.cos(beta / 2), cmath.sin(beta / 2)
    root = math.sqrt(math.factorial(l + m) * math.factorial(l - m) * math.factorial(l + k) * math.factorial(l - k))
    total = 0
    for t in range(max(0, k - m), min(l + k, l - m) + 1):
        den = math.factorial(l + k - t) * math.factorial(t) * math.factorial(m - k + t) * math.factorial(l - m - t)
        total += (-1) ** (m - k + t) * root / den * c ** (2 * l + k - m - 2 * t) * s ** (m - k + 2 * t)
    return total


def explicit_big_d(triple, phi, theta, psi):
    l, m, k = triple
    return cmath.exp(-1j * (m * phi + k * psi)) * explicit_d(l, m, k, theta)


def label_grid(lmax=6):
    return [(l, m, k) for l in range(lmax + 1) for m in range(-l - 1, l + 2) for k in range(-l, l + 1, 2)]


def record(labels, phi, theta, psi):
    """wignerd_record over flat inputs that are not broadcast."""
    n = max(len(labels), len(phi), len(theta), len(psi))
    return native.wignerd_record(labels, phi, theta, psi, [n], [[len(phi)], [len(theta)], [len(psi)]])


def angles(n, imaginary=0.3):
    return RNG.uniform(-3, 3, n) + 1j * imaginary * RNG.uniform(-1, 1, n)


def test_values_match_the_explicit_sum():
    labels = label_grid()
    n = len(labels)
    phi, theta, psi = angles(n), angles(n), angles(n)
    values, _ = record(labels, phi, theta, psi)
    want = np.array([explicit_big_d(*args) for args in zip(labels, phi, theta, psi)])
    assert values.dtype == np.complex128 and values.shape == (n,)
    np.testing.assert_allclose(values, want, rtol=1e-12, atol=1e-13)


def test_closed_forms_and_legendre_polynomials():
    beta = np.linspace(-3, 3, 7)
    zero = np.zeros(1, complex)
    cases = {(1, 1, 0): -np.sin(beta) / np.sqrt(2), (1, 0, 1): np.sin(beta) / np.sqrt(2),
             (1, 1, 1): (1 + np.cos(beta)) / 2, (1, -1, 1): (1 - np.cos(beta)) / 2, (0, 0, 0): np.ones_like(beta)}
    for triple, want in cases.items():
        values, _ = native.wignerd_record([triple], zero, beta.astype(complex), zero, [7], [[1], [7], [1]])
        np.testing.assert_allclose(values, want, rtol=1e-14, atol=1e-15)
    for l in (2, 17, 128):
        values, _ = native.wignerd_record([(l, 0, 0)], zero, beta.astype(complex), zero, [7], [[1], [7], [1]])
        np.testing.assert_allclose(values, sc.eval_legendre(l, np.cos(beta)), rtol=1e-12, atol=1e-13)


def test_orders_above_the_degree_give_zero():
    values, context = native.wignerd_record_scalar((1, 2, 0), (0.3 + 0.1j, 0.7, -0.2))
    assert values.shape == () and values[()] == 0
    assert all(g[()] == 0 for g in context.pullback(np.array(1.0 + 0j)))


def test_scalar_record_matches_the_array_record():
    triple, point = (5, -2, 3), (0.4 - 0.2j, 1.1 + 0.05j, -2.0 + 0.3j)
    value, _ = native.wignerd_record_scalar(triple, point)
    values, _ = record([triple], *(np.array([a]) for a in point))
    assert value.shape == () and value.dtype == np.complex128
    assert value[()] == values[0]
    # Angles are anything the interpreter turns into complex.
    assert native.wignerd_record_scalar(list(triple), [1, np.float64(0.5), 2.0 + 0j])[0][()] == pytest.approx(
        explicit_big_d(triple, 1, 0.5, 2.0), rel=1e-13)


def test_pushforward_matches_central_differences():
    labels = label_grid(4)
    n = len(labels)
    phi, theta, psi = angles(n), angles(n), angles(n)
    values, context = record(labels, phi, theta, psi)
    m = np.array([t[1] for t in labels])
    k = np.array([t[2] for t in labels])
    ones, zeros = np.ones(n, complex), np.zeros(n, complex)
    np.testing.assert_allclose(context.pushforward(ones, zeros, zeros), -1j * m * values, rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(context.pushforward(zeros, zeros, ones), -1j * k * values, rtol=1e-13, atol=1e-14)
    h = 1e-6
    t = [RNG.standard_normal(n) + 1j * RNG.standard_normal(n) for _ in range(3)]
    forward = context.pushforward(*t)
    plus, _ = record(labels, phi + h * t[0], theta + h * t[1], psi + h * t[2])
    minus, _ = record(labels, phi - h * t[0], theta - h * t[1], psi - h * t[2])
    np.testing.assert_allclose(forward, (plus - minus) / (2 * h), rtol=1e-6, atol=1e-8)


def test_pullback_is_the_adjoint_of_pushforward():
    labels = label_grid(5)
    n = len(labels)
    _, context = record(labels, angles(1), angles(n), angles(n))
    t = [RNG.standard_normal(s) + 1j * RNG.standard_normal(s) for s in (1, n, n)]
    c = RNG.standard_normal(n) + 1j * RNG.standard_normal(n)
    gradients = context.pullback(c)
    assert isinstance(gradients, tuple) and [g.shape for g in gradients] == [(1,), (n,), (n,)]
    np.testing.assert_allclose(np.vdot(c, context.pushforward(*t)), sum(np.vdot(g, x) for g, x in zip(gradients, t)),
                               rtol=1e-12)


def test_derivative_harness():
    # phi one value, theta along the last axis, psi everywhere: output (3, 4).
    labels = [(l, m, k) for l in (1, 3, 6) for m, k in ((0, 1), (-1, 1), (1, -1), (2, 0))][:12]
    phi, theta, psi = angles(1), angles(4), angles(12).reshape(3, 4)
    shapes = [[], [4], [3, 4]]

    def value(phi, theta, psi):
        return native.wignerd_record(labels, np.ravel(phi), np.broadcast_to(theta, (3, 4)).ravel(), np.ravel(psi),
                                     [3, 4], shapes)[0]

    values, context = native.wignerd_record(labels, phi, np.broadcast_to(theta, (3, 4)).ravel(), np.ravel(psi),
                                            [3, 4], shapes)
    t = random_like(phi.reshape(()), theta, psi, rng=RNG)
    check_adjoint(context, t, random_like(values, rng=RNG))
    check_pushforward(value, (phi.reshape(()), theta, psi), context, t)


@pytest.mark.parametrize(
    "shape, phi_shape, theta_shape, psi_shape",
    [((2, 3), (), (2, 3), (3,)), ((4,), (4,), (), (1,)), ((2, 1, 3), (1, 3), (2, 1, 1), ()), ((0, 3), (), (3,), ())],
)
def test_broadcast_shapes_of_values_tangents_and_gradients(shape, phi_shape, theta_shape, psi_shape):
    shapes = (phi_shape, theta_shape, psi_shape)
    base = [angles(int(np.prod(s))).reshape(s) for s in shapes]
    full = [np.broadcast_to(a, shape) for a in base]
    size = int(np.prod(shape))
    labels = [(l % 5, (l % 3) - 1, -(l % 2)) for l in range(size)]
    # A one-value angle travels as one value, any other broadcast one flat.
    flat = [a.ravel() if a.size == 1 else f.ravel() for a, f in zip(base, full)]
    values, context = native.wignerd_record(labels, *flat, list(shape), [list(s) for s in shapes])
    assert values.shape == shape
    want = np.array([explicit_big_d(t, *(f.ravel()[i] for f in full)) for i, t in enumerate(labels)]).reshape(shape)
    np.testing.assert_allclose(values, want, rtol=1e-12, atol=1e-13)
    c = RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape)
    gradients = context.pullback(c)
    assert [g.shape for g in gradients] == list(shapes)
    m = np.array([t[1] for t in labels], dtype=float).reshape(shape)
    np.testing.assert_allclose(gradients[0], numpy_reduce(np.conj(-1j * m * values) * c, phi_shape), rtol=1e-12,
                               atol=1e-13)
    tangents = [np.zeros(s, complex) for s in shapes]
    tangents[0] = np.ones(phi_shape, complex)
    np.testing.assert_allclose(context.pushforward(*tangents), -1j * m * values, rtol=1e-13, atol=1e-14)


def test_rebuilt_context_equals_the_recorded_one_and_evaluates_nothing():
    labels = label_grid(3)
    n = len(labels)
    args = (labels, angles(n), angles(n), angles(1), [n], [[n], [n], []])
    _, recorded = native.wignerd_record(*args)
    rebuilt = native.wignerd_context(*args)
    t = [RNG.standard_normal(s) for s in ((n,), (n,), ())]
    np.testing.assert_array_equal(rebuilt.pushforward(*t), recorded.pushforward(*t))
    c = RNG.standard_normal(n) + 0j
    for a, b in zip(rebuilt.pullback(c), recorded.pullback(c)):
        np.testing.assert_array_equal(a, b)
    # Degrees 129 and -1 rebuild; a derivative that reaches them refuses them.
    ones = np.ones(2, complex)
    context = native.wignerd_context([(129, 0, 0), (-1, 0, 0)], ones, ones, ones, [2], [[2], [2], [2]])
    zeros = np.zeros(2, complex)
    np.testing.assert_array_equal(context.pushforward(zeros, zeros, zeros), zeros)
    for seed in ([1, 0], [0, 1]):
        with pytest.raises(ValueError, match=DEGREE_TEXT):
            context.pushforward(np.array(seed, complex), zeros, zeros)
        with pytest.raises(ValueError, match=DEGREE_TEXT):
            context.pullback(np.array(seed, complex))


def test_scalar_context_takes_and_returns_zero_dimensional_arrays():
    value, context = native.wignerd_record_scalar((2, 1, -1), (0.3, 0.9, -0.4))
    forward = context.pushforward(1.0, 0.0, 0.0)
    assert forward.shape == () and forward[()] == pytest.approx(-1j * value[()], rel=1e-14)
    gradients = context.pullback(np.array(1j))
    assert isinstance(gradients, tuple) and len(gradients) == 3 and all(g.shape == () for g in gradients)
    with pytest.raises(ValueError, match=r"^expected 3 argument tangents$"):
        context.pushforward(1.0)


def test_results_do_not_depend_on_the_thread_count():
    n = 5000
    labels = [(l % 41, (l * 7) % 83 - 41, (l * 13) % 81 - 40) for l in range(n)]
    phi, psi = angles(1), angles(n)
    theta = angles(n)
    c = np.exp(1j * np.arange(n))
    runs = []
    try:
        for threads in (1, 4):
            native.set_num_threads(threads)
            values, context = native.wignerd_record(labels, phi, theta, psi, [n], [[], [n], [n]])
            runs.append((values, context.pushforward(np.array(0.5 + 0j), c, c), *context.pullback(c)))
    finally:
        native.set_num_threads(None)
    assert runs[0][2].shape == ()
    for one, four in zip(*runs):
        np.testing.assert_array_equal(one, four)
    assert_bitwise_equal(runs[0], runs[1], "results under 1 and 4 threads")


ONE = np.ones(1, complex)


@pytest.mark.parametrize(
    "labels, phi, theta, psi, shape, text",
    [
        ([(129, 0, 0)], ONE, ONE, ONE, [1], DEGREE_TEXT),
        ([(-1, 0, 0)], ONE, ONE, ONE, [1], DEGREE_TEXT),
        ([(2, 0, 0)], ONE, np.array([complex(0.5, math.inf)]), ONE, [1], r"^Wigner angles must be finite$"),
        ([(200, 0, 0)], np.array([complex(math.nan, 0.0)]), ONE, ONE, [1], r"^Wigner angles must be finite$"),
        ([(1, 0, 0)] * 2, np.ones(3, complex), ONE, ONE, [3], r"^Wigner arrays must have equal lengths or scalar inputs$"),
    ],
)
def test_record_errors(labels, phi, theta, psi, shape, text):
    args = (labels, phi, theta, psi, shape, [[len(phi)], [len(theta)], [len(psi)]])
    with pytest.raises(ValueError, match=text):
        native.wignerd_record(*args)
    point = (phi[0], theta[0], psi[0])
    if len(labels) == 1:
        with pytest.raises(ValueError, match=text):
            native.wignerd_record_scalar(labels[0], point)


def test_non_finite_results_and_derivatives():
    d = abs(explicit_d(8, 8, 0, math.pi / 2))
    lift = (math.log(1e308) - math.log(d) + math.log(10.0)) / 8
    with pytest.raises(ValueError, match=r"^special-function evaluation failed: non-finite Wigner result$"):
        native.wignerd_record_scalar((8, 8, 0), (complex(0.1, lift), math.pi / 2, 0.0))
    # |D| = 5e307: finite, while its phi derivative (a factor 8) is not.
    near = (math.log(5e307) - math.log(d)) / 8
    _, context = native.wignerd_record_scalar((8, 8, 0), (complex(0.1, near), math.pi / 2, 0.0))
    with pytest.raises(ValueError, match=r"^special-function evaluation failed: non-finite Wigner derivative$"):
        context.pullback(np.array(1.0 + 0j))


@pytest.mark.parametrize(
    "position, value, error, text",
    [
        (0, [(1, 0)], ValueError, "expected a sequence of length 3 (got 2)"),
        (0, [(1, 0, 2**31)], OverflowError, None),
        (0, [(1, -(2**31) - 1, 0)], OverflowError, None),
        (0, "abc", TypeError, "'str' object is not an instance of 'Sequence'"),
        (1, [1.0 + 0j], TypeError, None),
        (5, [[1], [1]], ValueError, "expected a sequence of length 3 (got 2)"),
    ],
)
def test_a_parameter_that_does_not_convert_is_named(position, value, error, text):
    names = ["labels", "phi", "theta", "psi", "shape", "argument_shapes"]
    args = [[(1, 0, 0)], ONE, ONE, ONE, [1], [[1], [1], [1]]]
    args[position] = value
    for function in (native.wignerd_record, native.wignerd_context):
        with pytest.raises(error) as info:
            function(*args)
        if text is not None:
            assert str(info.value) == text
        assert info.value.__notes__ == [f"while processing '{names[position]}'"]


@pytest.mark.parametrize(
    "position, value, error, text",
    [
        (0, (1, 0), ValueError, "expected a sequence of length 3 (got 2)"),
        (0, (2**31, 0, 0), OverflowError, None),
        (1, (0.1, 0.2), ValueError, "expected a sequence of length 3 (got 2)"),
        (1, (0.1, "x", 0.3), TypeError, None),
    ],
)
def test_a_scalar_parameter_that_does_not_convert_is_named(position, value, error, text):
    args = [(1, 0, 0), (0.1, 0.2, 0.3)]
    args[position] = value
    with pytest.raises(error) as info:
        native.wignerd_record_scalar(*args)
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{['labels', 'angles'][position]}'"]


def test_module_functions_and_their_docstrings():
    assert native.wignerd_record.__doc__ == (
        "Record Wigner D functions on broadcast angles: `special::wigner_d_array`.")
    assert native.wignerd_record.__text_signature__ == "(labels, phi, theta, psi, shape, argument_shapes)"
    assert native.wignerd_context.__text_signature__ == "(labels, phi, theta, psi, shape, argument_shapes)"
    assert native.wignerd_context.__doc__ == "Reconstruct the Wigner derivative context from its broadcast inputs."
    assert native.wignerd_record_scalar.__text_signature__ == "(labels, angles)"
    assert native.wignerd_record_scalar.__doc__ == (
        "Record a Wigner D function at one set of angles: `special::wigner_d_array`.")
    assert native.WignerdContext.__module__ == "quorix_rs._native"
    assert [name for name in dir(native.WignerdContext) if not name.startswith("__")] == ["pullback", "pushforward"]


# From this many labels on, the plain triples are read on the worker pool.
POOLED_LABELS = 70_000


@pytest.mark.parametrize(
    "item",
    [
        (5, 2**30, 0),             # beyond one CPython digit: read by the general path, a zero value
        (3, -(2**30) - 7, 1),
        (np.int64(3), 1, -1),      # not an exact int
        [2, 1, 0],                 # a list item
    ],
)
@pytest.mark.parametrize("at", [0, 40_000, POOLED_LABELS - 1])
def test_long_label_lists_read_like_short_ones(item, at):
    labels = [(i % 21, (i * 7) % 9 - 4, (i * 13) % 7 - 3) for i in range(POOLED_LABELS)]
    labels[at] = item
    phi, theta, psi = angles(1), angles(1), angles(1)
    # Halves below the pooled length are read item by item.
    half = POOLED_LABELS // 2
    expected = np.concatenate([record(labels[:half], phi, theta, psi)[0], record(labels[half:], phi, theta, psi)[0]])
    try:
        for threads in (1, 4):
            native.set_num_threads(threads)
            assert_bitwise_equal(record(labels, phi, theta, psi)[0], expected, f"long label list on {threads} threads")
    finally:
        native.set_num_threads(None)


@pytest.mark.parametrize(
    "first, later",
    [((1, 0), (1, 0, 2**31)), ((1, 0, 2**31), (1, 0)), ((1, 0.5, 0), (1, 0)), ((5, 2**30, 0, 1), (1, 0))],
)
@pytest.mark.parametrize("at", [0, 50_000, POOLED_LABELS - 2])
def test_long_label_lists_report_the_first_bad_item(first, later, at):
    labels = [(1, 0, 0)] * POOLED_LABELS
    labels[at] = first
    labels[-1] = later
    with pytest.raises(Exception) as short:
        record([first], ONE, ONE, ONE)
    with pytest.raises(type(short.value)) as long:
        record(labels, ONE, ONE, ONE)
    assert str(long.value) == str(short.value)
    assert long.value.__notes__ == ["while processing 'labels'"]


def test_long_strided_angles_are_read_like_copies():
    n = POOLED_LABELS
    labels = [(i % 21, (i * 7) % 9 - 4, (i * 13) % 7 - 3) for i in range(n)]
    base = angles(2 * n)
    phi, theta, psi = base[::2], base[::-2], base[1::2]
    expected = record(labels, phi.copy(), theta.copy(), psi.copy())[0]
    try:
        for threads in (1, 4):
            native.set_num_threads(threads)
            assert_bitwise_equal(record(labels, phi, theta, psi)[0], expected, f"strided angles on {threads} threads")
    finally:
        native.set_num_threads(None)
