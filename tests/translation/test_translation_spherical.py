"""Spherical translation coefficients from Python: values against the closed
coupling formula (sympy, mpmath), the vector addition theorem with waves built
from scipy.special, composition of translations, the exact cases, derivatives
against central differences and the adjoint identity, thread independence,
and the exact error texts of the record and context paths."""
import functools
import math

import mpmath
import numpy as np
import pytest

import quorix_rs._native as native

from derivative_harness import check_adjoint, check_pushforward, check_thread_independence, random_like
from translation_oracles import polar_of, polar_terms, vector_wave

RNG = np.random.default_rng(50)


def arrays(*values):
    return [np.atleast_1d(np.asarray(v, dtype=complex)) for v in values]


def record(modes, x, theta, phi, helicity=True, singular=False):
    """spherical_translation_record over flat inputs that are not broadcast."""
    args = arrays(x, theta, phi)
    n = max([len(modes)] + [len(a) for a in args])
    if not modes or any(len(a) == 0 for a in args):
        n = 0
    return native.spherical_translation_record(modes, args, helicity, singular, [n], [[len(a)] for a in args])


def value(destination, source, point, helicity=True, singular=False):
    return record([(destination, source)], *point, helicity=helicity, singular=singular)[0][0]


def modes_up_to(lmax):
    return [(l, m, pol) for l in range(1, lmax + 1) for m in range(-l, l + 1) for pol in (1, 0)]


# ---- Values ---------------------------------------------------------------------------------------

POINTS = [
    (2.3 + 0.4j, 1.1 - 0.2j, 0.7 + 0.1j),
    (0.3 - 0.1j, 4.0 + 0.1j, -2.2 - 0.05j),  # Re sin(theta) < 0
    (7.5 + 0.0j, 2.6 + 0.0j, 1.9 + 0.0j),
]


@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("singular", [False, True])
def test_values_match_the_closed_formula(helicity, singular):
    modes = modes_up_to(6)
    picks = RNG.choice(len(modes), size=(14, 2))
    pairs = [(modes[a], modes[b]) for a, b in picks] + [((6, 6, 1), (6, -6, 1)), ((1, 0, 0), (1, 0, 1))]
    for point in POINTS:
        values, _ = record(pairs, *point, helicity=helicity, singular=singular)
        for (destination, source), got in zip(pairs, values):
            terms = polar_terms(destination, source, helicity, singular, *point)
            want = complex(mpmath.fsum(terms))
            scale = float(mpmath.fsum(abs(t) for t in terms))
            assert abs(got - want) <= 1e-12 * scale, (destination, source, point, got, want)


@pytest.mark.parametrize("pair", [((45, 45, 1), (40, -40, 1)), ((40, 40, 0), (45, -45, 0)),
                                  ((45, -45, 1), (40, 7, 1)), ((40, -3, 1), (45, 45, 1))])
def test_high_degree_values_match_the_closed_formula(pair):
    for singular in (False, True):
        point = (31.0 + 0.5j, 1.2 + 0.05j, 0.4 - 0.02j)
        got = value(*pair, point, singular=singular)
        terms = polar_terms(*pair, True, singular, *point)
        want = complex(mpmath.fsum(terms))
        scale = float(mpmath.fsum(abs(t) for t in terms))
        assert abs(got - want) <= 1e-11 * scale, (pair, singular, got, want)


# ---- Addition theorem and composition ------------------------------------------------------------------


@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("singular", [False, True])
def test_vector_addition_theorem(helicity, singular):
    """W_s(r + d) = sum over destinations of T(d) W_d(r): a wave about the source
    position re-expanded about the destination position, d = destination - source."""
    k = 1.3 + 0.02j
    d = np.array([0.9, -1.6, 1.1])
    points = np.array([[0.21, 0.13, -0.18], [-0.1, 0.25, 0.12], [0.05, -0.07, 0.3]])
    r, theta, phi = polar_of(d)
    destinations = modes_up_to(14)
    for source in [(2, 1, 1), (3, -2, 0), (1, 0, 1)]:
        pairs = [(dest, source) for dest in destinations]
        t, _ = record(pairs, k * r, theta, phi, helicity=helicity, singular=singular)
        want = vector_wave(*source, helicity, singular, k, points + d)
        got = sum(c * vector_wave(*dest, helicity, False, k, points) for c, dest in zip(t, destinations))
        assert np.allclose(got, want, rtol=1e-9, atol=1e-9 * np.abs(want).max()), source


@pytest.mark.parametrize("singular", [False, True])
def test_composition_of_translations(singular):
    """T(a + b) = sum_i T_reg(b)_ji T(a)_is; for a singular T(a), |b| < |a|."""
    k = 1.1 + 0.03j
    a, b = np.array([1.4, 0.6, -1.2]), np.array([-0.3, 0.25, 0.2])
    middle = modes_up_to(26)
    sources, targets = [(2, 1, 1), (1, -1, 0)], [(1, 0, 1), (3, 2, 0), (2, -1, 1)]

    def block(destinations, origins, shift, kind):
        r, theta, phi = polar_of(shift)
        pairs = [(d, s) for d in destinations for s in origins]
        values, _ = record(pairs, k * r, theta, phi, singular=kind)
        return values.reshape(len(destinations), len(origins))

    want = block(targets, sources, a + b, singular)
    got = block(targets, middle, b, False) @ block(middle, sources, a, singular)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-10 * np.abs(want).max())


# ---- The exact cases -----------------------------------------------------------------------------------


def test_exact_cases():
    # Unlike helicities never couple, also singular at x = 0.
    for point in [(2.0 + 0.5j, 0.7, 0.1), (0.0, 0.7, 0.1)]:
        assert value((3, 1, 0), (2, 1, 1), point, singular=True) == 0
    values, context = record([((3, 1, 0), (2, 1, 1))], 0.0, 0.7, 0.1, singular=True)
    assert all(g[0] == 0 for g in context.pullback(np.ones(1, complex)))
    # On the polar axis only equal orders couple.
    for helicity in (True, False):
        for singular in (True, False):
            assert value((2, 1, 1), (3, -1, 1), (1.7 + 0.2j, 0.0, 0.0), helicity, singular) == 0
            assert value((2, 1, 1), (3, -1, 1), (1.7 + 0.2j, math.pi, 0.0), helicity, singular) == 0
    # Regular translation by zero: the identity.
    modes = modes_up_to(3)
    for helicity in (True, False):
        pairs = [(d, s) for d in modes for s in modes]
        values, _ = record(pairs, 0.0, 0.4 + 0.1j, -0.3, helicity=helicity)
        identity = np.array([1.0 if d == s else 0.0 for d, s in pairs])
        np.testing.assert_allclose(values, identity, rtol=0, atol=1e-14)
        assert all(v == 0 for v, (d, s) in zip(values, pairs) if d != s)


def test_real_theta_beyond_pi_uses_the_sine_of_its_reflection():
    pairs = [(d, s) for d in modes_up_to(3) for s in [(2, 1, 1), (3, -2, 0), (1, 0, 1)]]
    theta = np.array([3.5, 4.4, 5.9])
    for singular in (False, True):
        first, _ = record(pairs * 3, 1.7 + 0.1j, np.repeat(theta, len(pairs)), 0.6, singular=singular)
        second, _ = record(pairs * 3, 1.7 + 0.1j, np.repeat(2 * np.pi - theta, len(pairs)), 0.6, singular=singular)
        np.testing.assert_allclose(first, second, rtol=1e-13, atol=1e-13 * np.abs(first).max())


# ---- Derivatives ------------------------------------------------------------------------------------------


def derivative_inputs(x):
    pairs = [((2, 1, 1), (3, -1, 1)), ((1, 0, 0), (2, 0, 1)), ((3, -2, 1), (3, 1, 1)), ((2, 2, 0), (2, 2, 0))]
    n = len(x)
    pairs = [pairs[i % len(pairs)] for i in range(n)]
    theta = RNG.uniform(0.2, 6.0, n) + 0.1j * RNG.standard_normal(n)
    phi = RNG.uniform(-3, 3, n) + 0.1j * RNG.standard_normal(n)
    return pairs, (np.asarray(x, complex), theta, phi)


@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("singular", [False, True])
def test_derivatives_match_central_differences_and_the_adjoint(helicity, singular):
    # Both sides of |x| = 0.5, where the regular radial derivatives change method, and x = 0.
    x = [0.49, 0.51, 0.499j, 0.501 + 0.001j, 2.5 - 0.3j, 6.0 + 0.2j] + ([] if singular else [0.0, 0.0])
    pairs, args = derivative_inputs(x)
    values, context = record(pairs, *args, helicity=helicity, singular=singular)

    def evaluate(*a):
        return record(pairs, *a, helicity=helicity, singular=singular)[0]

    tangents = random_like(*args, rng=RNG)
    check_pushforward(evaluate, args, context, tangents, rtol=1e-6, atol=1e-9)
    check_adjoint(context, tangents, random_like(values, rng=RNG))
    for axis in range(3):
        unit = tuple(np.ones_like(a) if i == axis else np.zeros_like(a) for i, a in enumerate(args))
        check_pushforward(evaluate, args, context, unit, rtol=1e-6, atol=1e-9)


def test_gradients_are_summed_onto_the_argument_shapes():
    pairs = [((2, 1, 1), (3, 0, 1))]
    x = 1.2 + 0.3j + 0.2 * RNG.standard_normal((3, 1))
    theta = 0.9 + 0.1 * RNG.standard_normal((1, 4)) + 0.05j
    phi = np.array(0.4 - 0.1j)
    grid = np.broadcast_arrays(x, theta, phi)
    flat = [g.ravel().astype(complex) for g in grid[:2]] + [phi.reshape(1)]
    values, context = native.spherical_translation_record(pairs, flat, True, False, [3, 4], [[3, 1], [1, 4], []])
    assert values.shape == (3, 4)
    cotangent = random_like(values, rng=RNG)
    gradients = context.pullback(cotangent)
    assert [g.shape for g in gradients] == [(3, 1), (1, 4), ()]
    check_adjoint(context, random_like(x, theta, phi, rng=RNG), cotangent)
    # The per-element contributions of an unbroadcast record, summed.
    _, full = record(pairs * 12, *(g.ravel() for g in grid))
    parts = [p.reshape(3, 4) for p in full.pullback(cotangent.ravel())]
    np.testing.assert_allclose(gradients[0], parts[0].sum(axis=1, keepdims=True), rtol=1e-14)
    np.testing.assert_allclose(gradients[1], parts[1].sum(axis=0, keepdims=True), rtol=1e-14)
    # A scalar argument's gradient is the sum in element order, from zero.
    assert gradients[2][()] == functools.reduce(lambda s, c: s + c, parts[2].ravel().tolist(), 0j)


def test_zero_cotangent_still_evaluates():
    _, context = record([((2, 1, 1), (3, 0, 1))] * 2, [1.0, 2.0], 0.3, 0.1)
    assert all(np.all(g == 0) for g in context.pullback(np.zeros(2, complex)))
    bad = native.spherical_translation_context([((2, 1, 1), (3, 0, 1))], arrays(1.0, np.nan, 0.1), True, False,
                                               [1], [[1], [1], [1]])
    with pytest.raises(ValueError, match="^translation arguments must be finite$"):
        bad.pullback(np.zeros(1, complex))


@pytest.mark.parametrize("n", [1023, 1024, 3000])
def test_results_do_not_depend_on_the_thread_count(n):
    modes = modes_up_to(4)
    pairs = [(modes[i % 48], modes[(5 * i) % 48]) for i in range(n)]  # 240 distinct pairs: pooled construction
    x = RNG.uniform(0.1, 8, n) + 0.1j * RNG.standard_normal(n)
    theta = RNG.uniform(0, 6, n) + 0.05j
    phi = RNG.uniform(-3, 3, n) + 0j
    tangents = random_like(x, theta, phi, rng=RNG)
    cotangent = random_like(x, rng=RNG)

    def run():
        values, context = record(pairs, x, theta, phi, singular=True)
        return values, context.pushforward(*tangents), context.pullback(cotangent)

    check_thread_independence(run)
    check_thread_independence(lambda: record(pairs, x, theta, 0.3, singular=False)[1].pullback(cotangent))


# ---- Inputs, shapes and texts ---------------------------------------------------------------------------


def test_empty_inputs_give_an_empty_array_and_a_usable_context():
    empty = arrays(*([[]] * 3))
    values, context = native.spherical_translation_record([], empty, True, True, [0], [[0], [0], [0]])
    assert values.shape == (0,) and values.dtype == np.complex128
    assert context.pushforward(*arrays(*([[]] * 3))).shape == (0,)
    assert [g.shape for g in context.pullback(np.zeros(0, complex))] == [(0,)] * 3
    rebuilt = native.spherical_translation_context([], empty, True, True, [0], [[0], [0], [0]])
    assert [g.shape for g in rebuilt.pullback(np.zeros(0, complex))] == [(0,)] * 3
    with pytest.raises(ValueError, match="^ShapeError/"):
        native.spherical_translation_record([], empty, True, True, [], [[], [], []])
    with pytest.raises(ValueError, match="^output shape must match broadcast inputs$"):
        native.spherical_translation_context([], empty, True, True, [], [[], [], []])


def test_one_pair_over_n_points_and_the_shape_checks():
    args = arrays([1.0, 2.0, 3.0, 4.0], [0.5] * 4, [0.1] * 4)
    shapes = [[4], [4], [4]]
    values, _ = native.spherical_translation_record([((1, 0, 1), (1, 0, 1))], args, True, False, [4], shapes)
    assert values.shape == (4,)
    # One more output element: the record fails when it shapes the four
    # values, the context before any core work.
    with pytest.raises(ValueError, match="^ShapeError/"):
        native.spherical_translation_record([((1, 0, 1), (1, 0, 1))], args, True, False, [5], [[1], [1], [1]])
    with pytest.raises(ValueError, match="^output shape must match broadcast inputs$"):
        native.spherical_translation_context([((1, 0, 1), (1, 0, 1))], args, True, False, [5], [[1], [1], [1]])
    # Shapes (3, 1) and (1, 4) broadcast to (3, 4); the arrays still hold 1 or 12 entries.
    ok = arrays(np.ones(12), np.ones(12), 0.1)
    native.spherical_translation_context([((1, 0, 1), (1, 0, 1))], ok, True, False, [3, 4], [[3, 1], [1, 4], []])
    with pytest.raises(ValueError, match="^translation arrays must have equal lengths or scalar inputs$"):
        native.spherical_translation_context([((1, 0, 1), (1, 0, 1))], arrays(np.ones(12), np.ones(4), 0.1), True,
                                             False, [12], [[12], [4], []])
    with pytest.raises(ValueError, match="^argument shapes must broadcast to output$"):
        native.spherical_translation_record([((1, 0, 1), (1, 0, 1))], args, True, False, [4], [[4], [3], [4]])
    with pytest.raises(ValueError, match="^argument shapes must broadcast to output$"):
        native.spherical_translation_context([((1, 0, 1), (1, 0, 1))], args, True, False, [4], [[4], [3], [4]])


CORE_ERRORS = [
    # (pairs, x, theta, phi, singular, text)
    ([((1, 0, 1), (1, 0, 1))] * 2, [1.0] * 3, 0.5, 0.1, False,
     "translation arrays must have equal lengths or scalar inputs"),
    ([((1, 2, 1), (1, 0, 1))], [1.0], 0.5, 0.1, False, "invalid spherical mode"),
    ([((1, 0, 1), (0, 0, 1))], [], 0.5, 0.1, False, "invalid spherical mode"),
    ([((1, 0, 1), (1, 0, 2))], [1.0], 0.5, 0.1, False, "invalid spherical mode"),
    ([((1, 0, 1), (-1, 0, 1))], [1.0], 0.5, 0.1, False, "invalid spherical mode"),
    ([((1, 0, 1), (1, 0, 1))], [1.0, np.inf], 0.5, 0.1, False, "translation arguments must be finite"),
    ([((1, 0, 1), (1, 0, 1))], [1.0, 0.0], 0.5, 0.1, True, "outgoing spherical waves are singular at zero"),
    ([((2, -1, 1), (2, 1, 1))], [1.0], 0.5, 1 - 400j, False, "non-finite translation or derivative"),
]


@pytest.mark.parametrize("pairs, x, theta, phi, singular, text", CORE_ERRORS)
def test_core_error_texts(pairs, x, theta, phi, singular, text):
    with pytest.raises(ValueError, match=f"^{text}$"):
        record(pairs, x, theta, phi, singular=singular)


def test_derivative_method_texts():
    _, context = record([((2, 1, 1), (3, 0, 1))], [1.0, 2.0, 3.0, 4.0], 0.3, [0.1, 0.2, 0.3, 0.4])
    four, one = np.ones(4, complex), np.ones(1, complex)
    with pytest.raises(ValueError, match=r"^expected 3 argument tangents$"):
        context.pushforward(four, one)
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[4\]$"):
        context.pushforward(one, one, one)
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[1\]$"):
        context.pushforward(four, np.array([np.nan + 0j]), four)
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(4,\)$"):
        context.pullback(one)
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(4,\)$"):
        context.pullback(np.array([1, 2, np.nan, 4], complex))
    gradients = context.pullback([1, 2, 3, 4])  # any array-like
    assert [g.shape for g in gradients] == [(4,), (1,), (4,)]


CONVERSION_ERRORS = [
    # (modes, arguments, error, message, parameter)
    ([[(1, 0, 1), (1, 0, 1), (1, 0, 1)]], 3, ValueError, r"expected a sequence of length 2 \(got 3\)", "modes"),
    ([([1, 0, 1], [1, 0, 1])], 3, TypeError, "", "modes"),
    ("modes", 3, TypeError, "", "modes"),
    ([((1, 0), (1, 0, 1))], 3, ValueError, "expected tuple of length 3, but got tuple of length 2", "modes"),
    ([((1, 0, 256), (1, 0, 1))], 3, OverflowError, "out of range integral type conversion attempted", "modes"),
    ([((1, 0, 1), (1, 0, 1))], 2, ValueError, r"expected a sequence of length 3 \(got 2\)", "arguments"),
    ([((1, 0, 1), (1, 0, 1))], "float", TypeError, "", "arguments"),
]


@pytest.mark.parametrize("modes, arguments, error, message, parameter", CONVERSION_ERRORS)
def test_conversion_errors_name_their_parameter(modes, arguments, error, message, parameter):
    if arguments == "float":
        args = [np.ones(1), np.ones(1, complex), np.ones(1, complex)]
    else:
        args = arrays(*([1.0] * arguments))
    for function in (native.spherical_translation_record, native.spherical_translation_context):
        with pytest.raises(error, match=message or None) as caught:
            function(modes, args, True, False, [1], [[1], [1], [1]])
        assert caught.value.__notes__ == [f"while processing '{parameter}'"]


def test_pairs_may_be_lists_and_the_texts_are_as_stored():
    values, _ = record([[(2, 1, 1), (3, 0, 1)]], 1.0, 0.3, 0.2)
    assert values[0] == value((2, 1, 1), (3, 0, 1), (1.0, 0.3, 0.2))
    assert native.spherical_translation_record.__text_signature__ == (
        "(modes, arguments, helicity, singular, shape, argument_shapes)")
    assert native.spherical_translation_record.__doc__.endswith(
        "Record translation coefficients of spherical mode pairs: `sw::polar_translation_array`.")
    assert native.spherical_translation_context.__doc__.endswith(
        "Reconstruct spherical-translation inputs and static coupling plans.")
    cls = native.SphericalTranslationContext
    assert cls.__module__ == "quorix_rs._native"
    assert sorted(n for n in vars(cls) if not n.startswith("__")) == ["pullback", "pushforward"]
    with pytest.raises(TypeError):
        cls()


class _AlternatingOrder:
    """An order read through __index__ that alternates 1, 0, 1, ... at every read."""

    def __init__(self):
        self.reads = 0

    def __index__(self):
        self.reads += 1
        return self.reads % 2


def test_repeated_pair_objects_convert_as_fresh_pairs():
    shared = ((3, 1, 1), (2, -1, 1))
    other = ((2, 0, 0), (3, 2, 0))
    x, theta, phi = RNG.uniform(0.5, 3, 6), RNG.uniform(0.1, 3, 6), RNG.uniform(-3, 3, 6)
    repeated = record([shared, other, shared, shared, other, shared], x, theta, phi)[0]
    fresh = [((3, 1, 1), (2, -1, 1)), ((2, 0, 0), (3, 2, 0))]
    expected = record([fresh[i] for i in (0, 1, 0, 0, 1, 0)], x, theta, phi)[0]
    assert np.array_equal(repeated, expected)
    # A pair whose labels may change between reads is read again every time.
    drifting = ((2, _AlternatingOrder(), 1), (2, 0, 1))
    values = record([drifting] * 4, x[:4], theta[:4], phi[:4])[0]
    expected = record([((2, m, 1), (2, 0, 1)) for m in (1, 0, 1, 0)], x[:4], theta[:4], phi[:4])[0]
    assert np.array_equal(values, expected)
    # A failing item after repeated ones still fails, with its note.
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted") as caught:
        record([shared] * 5 + [((1, 0, 256), (1, 0, 1))], 1.0, 0.3, 0.2)
    assert caught.value.__notes__ == ["while processing 'modes'"]
