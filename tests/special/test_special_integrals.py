"""Incomplete gamma functions and Kambe integrals from Python: values against
mpmath (live and the core's generated tables), derivatives against central
differences and the adjoint identity, the zero-argument edge cases, broadcast
shapes, argument conversion and the exact error texts."""
import ast
import pathlib
import re

import mpmath as mp
import numpy as np
import pytest

import quorix_rs._native as native

from broadcast_oracles import numpy_reduce
from derivative_harness import check_adjoint, check_pushforward, check_thread_independence

RNG = np.random.default_rng(22)
TABLES = pathlib.Path(__file__).resolve().parents[2] / "core" / "tests" / "special" / "data"

GAMMA_TEXT = "gamma degree must be an integer or half-integer in [-128, 128], and z finite"
KAMBE_TEXT = "Kambe order must be in [-260, 260] and arguments finite"
GAMMA_DERIVATIVE = "special-function evaluation failed: gamma derivative is singular or overflowed"
KAMBE_DERIVATIVE = "special-function evaluation failed: Kambe derivative is singular or overflowed"


@pytest.fixture
def threads():
    """Sets the thread budget for one test: threads(n); the default comes back after it."""
    yield native.set_num_threads
    native.set_num_threads(None)


def table(name):
    """The rows of a generated C++ table (one braced tuple per line) as tuples."""
    lines = (TABLES / name).read_text().splitlines()
    return [ast.literal_eval("(" + line.strip().rstrip(",")[1:-1] + ")") for line in lines if line.startswith("{")]


def exact(text):
    return "^" + re.escape(text) + "$"


def incgamma(degrees, arguments):
    degrees, arguments = np.asarray(degrees, float), np.asarray(arguments, complex)
    n = max(degrees.size, arguments.size) if min(degrees.size, arguments.size) else 0
    return native.incgamma_record(degrees, arguments, [n], [arguments.size])


def intkambe(orders, z, eta):
    orders, z, eta = np.asarray(orders, np.int32), np.asarray(z, complex), np.asarray(eta, complex)
    n = max(orders.size, z.size, eta.size)
    return native.intkambe_record(orders, z, eta, [n], [[z.size], [eta.size]])


def relative_error(got, want):
    return np.abs(got - want) / np.abs(want)


# ---- Values ---------------------------------------------------------------------------------------------


def test_incgamma_matches_the_mpmath_table_on_both_sides_of_the_cut():
    rows = table("upper_gamma_table.inc")
    s = np.array([r[0] for r in rows])
    z = np.array([complex(r[1], r[2]) for r in rows])
    want = np.array([complex(r[3], r[4]) for r in rows])
    values, _ = incgamma(s, z)
    assert relative_error(values, want).max() <= 1e-12
    # The table lists real z < 0 with both signs of a zero imaginary part.
    assert np.any((z.real < 0) & (z.imag == 0) & np.signbit(z.imag))


@pytest.mark.parametrize("s", [-7.0, -2.5, 0.0, 0.5, 1.0, 3.5, 12.0])
@pytest.mark.parametrize("x", [-0.3, -4.0, -25.0])
def test_incgamma_on_the_negative_axis_is_the_limit_from_the_matching_side(s, x):
    for sign in (1.0, -1.0):
        z = complex(x, sign * 0.0)
        want = complex(mp.gammainc(s, mp.mpc(x, sign * mp.mpf("1e-60")), regularized=False))
        value, _ = native.incgamma_record_scalar(s, z)
        assert abs(value[()] - want) <= 1e-12 * abs(want)
    # Real z < 0 reads as the upper side: Gamma(0, x) = -Ei(-x) - i pi exactly in its imaginary part.
    assert native.incgamma_record_scalar(0.0, -50.0)[0][()].imag == -np.pi
    assert native.incgamma(0, -50.0).imag == -np.pi


def test_intkambe_matches_the_kambe_table():
    rows = [r for r in table("kambe_table.inc") if abs(r[0]) <= 260]
    n = np.array([r[0] for r in rows], np.int32)
    z = np.array([complex(r[1], r[2]) for r in rows])
    eta = np.array([complex(r[3], r[4]) for r in rows])
    want = np.array([complex(r[5], r[6]) for r in rows])
    values, _ = intkambe(n, z, eta)
    # At small eta the even closed forms amplify erfc's rounding about |h|-fold, h = 1/(2 eta^2).
    tolerance = 1e-12 * np.maximum(1.0, 0.5 / np.abs(eta * eta) / 4.0)
    assert np.all(relative_error(values, want) <= tolerance)


def test_record_one_point_and_ufunc_agree_bit_for_bit_on_any_thread_count(threads):
    rows = table("upper_gamma_table.inc")
    s = np.tile([r[0] for r in rows], 4)
    z = np.tile([complex(r[1], r[2]) for r in rows], 4)
    kn = np.tile(np.arange(-9, 10, dtype=np.int32), 80)
    kz = np.linspace(0.1, 4.0, kn.size) * np.exp(1j * np.linspace(-1.0, 1.0, kn.size))
    keta = np.linspace(0.3, 2.0, kn.size) + 0.05j
    assert s.size >= 1024 and kn.size >= 1024
    runs = []
    for count in (1, 4):
        threads(count)
        runs.append((incgamma(s, z)[0], native.incgamma(s, z), intkambe(kn, kz, keta)[0],
                     native.intkambe(kn.astype(float), kz, keta)))
    for one, four in zip(*runs):
        np.testing.assert_array_equal(one, four)
    gamma_record, gamma_ufunc, kambe_record, kambe_ufunc = runs[0]
    np.testing.assert_array_equal(gamma_ufunc, gamma_record)
    np.testing.assert_array_equal(kambe_ufunc, kambe_record)
    for i in range(0, s.size, 97):
        assert native.incgamma_record_scalar(s[i], z[i])[0][()] == gamma_record[i]
    for i in range(0, kn.size, 61):  # odd and even orders: the lock is released or kept
        assert native.intkambe_record_scalar(int(kn[i]), kz[i], keta[i])[0][()] == kambe_record[i]


@pytest.mark.parametrize("degree", [2.5, -128.0, 128.0, -3.0, 0.5])
def test_valid_degrees_are_evaluated(degree):
    value, _ = native.incgamma_record_scalar(degree, 1.0 + 1.0j)
    want = complex(mp.gammainc(degree, mp.mpc(1, 1)))
    assert abs(value[()] - want) <= 1e-12 * abs(want)


@pytest.mark.parametrize("degree, z", [(0.3, 1.0), (0.25, 1.0), (128.5, 1.0), (np.nan, 1.0), (np.inf, 1.0),
                                       (1.0, complex(np.inf, 0)), (1.0, complex(0, np.nan))])
def test_invalid_degrees_and_arguments_raise_from_record_and_one_point_but_not_from_rebuild(degree, z):
    with pytest.raises(ValueError, match=exact(GAMMA_TEXT)):
        incgamma([degree], [z])
    with pytest.raises(ValueError, match=exact(GAMMA_TEXT)):
        native.incgamma_record_scalar(degree, z)
    assert isinstance(native.incgamma_context(np.array([degree]), np.array([z], complex), [1], [1]),
                      native.IncgammaContext)


def test_kambe_orders_and_arguments():
    for n in (260, -260):
        values, _ = intkambe([n], [1.0 + 0.2j], [1.1])
        assert np.isfinite(values).all()
    for n, z, eta in [(261, 1.0, 1.0), (-261, 1.0, 1.0), (3, np.inf, 1.0), (-260, 1.0, complex(np.nan, 0))]:
        with pytest.raises(ValueError, match=exact(KAMBE_TEXT)):
            intkambe([n], [z], [eta])
        with pytest.raises(ValueError, match=exact(KAMBE_TEXT)):
            native.intkambe_record_scalar(n, z, eta)
    # eta = 0 diverges: +inf as a value.
    values, _ = intkambe([-4, 0, 1, 7], [1.0], [0.0])
    np.testing.assert_array_equal(values, np.full(4, complex(np.inf, 0)))


def test_intkambe_context_refuses_orders_the_record_refuses():
    # Its derivatives would form n + 2 and may run for very long.
    z = np.array([1.0 + 0j])
    with pytest.raises(ValueError, match=exact(KAMBE_TEXT)):
        native.intkambe_context(np.array([1, 261], np.int32), np.ones(2, complex), z, [2], [[2], [1]])
    with pytest.raises(ValueError, match=exact(KAMBE_TEXT)):
        native.intkambe_context(np.array([-(2**31)], np.int32), z, z, [1], [[1], [1]])
    # Values are not checked at rebuild.
    context = native.intkambe_context(np.array([2], np.int32), np.array([np.inf + 0j]), z, [1], [[1], [1]])
    assert isinstance(context, native.IntkambeContext)
    # Lengths are checked before the orders.
    with pytest.raises(ValueError, match=exact("arrays must have equal lengths or scalar inputs")):
        native.intkambe_context(np.array([1, 261], np.int32), np.ones(3, complex), z, [3], [[3], [1]])


# ---- Derivatives ----------------------------------------------------------------------------------------


def test_incgamma_derivatives_match_central_differences_and_the_closed_form():
    s = np.repeat([-4.0, -1.5, 0.0, 0.5, 1.0, 2.5, 6.0], 5)
    z = np.tile([0.6 + 0.3j, 2.0 - 1.0j, -3.0 + 0.7j, 0.2 - 2.5j, 8.0 + 5.0j], 7)
    _, context = incgamma(s, z)
    t = RNG.standard_normal(z.shape) + 1j * RNG.standard_normal(z.shape)
    forward = context.pushforward(t)
    closed = -np.exp((s - 1) * np.log(z) - z) * t
    np.testing.assert_allclose(forward, closed, rtol=1e-12)
    check_pushforward(lambda x: incgamma(s, x)[0], (z,), context, (t,), rtol=1e-7)
    c = RNG.standard_normal(z.shape) + 1j * RNG.standard_normal(z.shape)
    np.testing.assert_allclose(context.pullback(c), np.conj(closed / t) * c, rtol=1e-12)
    check_adjoint(context, t, c)


def test_intkambe_derivatives_match_central_differences():
    n = np.repeat(np.array([-5, -4, -2, -1, 0, 1, 2, 3], np.int32), 3)
    z = np.tile([0.9 + 0.1j, 1.7 - 0.4j, 0.5 + 0.5j], 8)
    eta = np.tile([0.6 + 0.05j, 1.1 + 0j, 0.8 - 0.1j], 8)
    _, context = intkambe(n, z, eta)
    t = RNG.standard_normal(z.shape) + 1j * RNG.standard_normal(z.shape)
    u = RNG.standard_normal(z.shape) + 1j * RNG.standard_normal(z.shape)
    zero = np.zeros_like(t)
    value = lambda a, b: intkambe(n, a, b)[0]
    for tangents in ((t, zero), (zero, u), (t, u)):
        check_pushforward(value, (z, eta), context, tangents, rtol=1e-7)
    # dI/deta = -eta^n exp(1/(2 eta^2) - eta^2 z^2/2).
    along_eta = context.pushforward(zero, u)
    np.testing.assert_allclose(along_eta, -eta**n * np.exp(1 / (2 * eta**2) - eta**2 * z**2 / 2) * u, rtol=1e-12)
    np.testing.assert_allclose(context.pushforward(t, u), context.pushforward(t, zero) + along_eta, rtol=1e-14)
    c = RNG.standard_normal(z.shape) + 1j * RNG.standard_normal(z.shape)
    check_adjoint(context, (t, u), c)


@pytest.mark.parametrize(
    "shape, argument_shape",
    [((2, 3), (2, 3)), ((2, 3), (3,)), ((2, 3), (1, 3)), ((2, 3), (2, 1)), ((2, 3), ()), ((4,), (1,)),
     ((0, 3), (3,))],
)
def test_gradients_are_reduced_onto_the_recorded_argument_shapes(shape, argument_shape):
    z0 = (0.5 + np.arange(int(np.prod(argument_shape)))).reshape(argument_shape) * (1.0 - 0.3j)
    z = np.broadcast_to(z0, shape)
    degrees = np.resize([-1.0, 0.5, 2.0, 3.5], shape)
    flat_z = z0.ravel() if z0.size == 1 else z.ravel()
    values, context = native.incgamma_record(degrees.ravel(), flat_z, list(shape), list(argument_shape))
    assert values.shape == shape
    slope = -np.exp((degrees - 1) * np.log(z) - z)
    t = RNG.standard_normal(argument_shape) + 1j * RNG.standard_normal(argument_shape)
    np.testing.assert_allclose(context.pushforward(t), slope * t, rtol=1e-12)
    c = RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape)
    gradient = context.pullback(c)
    assert gradient.shape == argument_shape and gradient.dtype == np.complex128
    np.testing.assert_allclose(gradient, numpy_reduce(np.conj(slope) * c, argument_shape), rtol=1e-12, atol=1e-14)
    check_adjoint(context, t, c)


def test_kambe_pullback_returns_a_pair_reduced_onto_both_argument_shapes():
    # One z value and six eta values over the output (2, 3).
    eta = np.linspace(0.5, 1.5, 6).reshape(2, 3) + 0.1j
    z = np.array([1.2 - 0.2j])
    values, context = native.intkambe_record(np.array([1], np.int32), z, eta.ravel(), [2, 3], [[], [2, 3]])
    c = RNG.standard_normal((2, 3)) + 1j * RNG.standard_normal((2, 3))
    gz, geta = context.pullback(c)
    assert gz.shape == () and geta.shape == (2, 3)
    dz = context.pushforward(1.0, np.zeros((2, 3)))
    deta = context.pushforward(0.0, np.ones((2, 3)))
    np.testing.assert_allclose(gz, np.sum(np.conj(dz) * c), rtol=1e-12)
    np.testing.assert_allclose(geta, np.conj(deta) * c, rtol=1e-12)
    with pytest.raises(ValueError, match=exact("expected 2 argument tangents")):
        context.pushforward(np.ones(()))
    with pytest.raises(ValueError, match=exact("tangent must be finite with shape [2, 3]")):
        context.pushforward(0.0, np.ones(6))


def test_derivatives_at_zero_argument():
    cases = [(1.0, -1.0), (2.0, 0.0), (7.5, 0.0), (0.5, None), (0.0, None), (-3.0, None)]
    for degree, slope in cases:
        _, context = native.incgamma_record_scalar(degree, 0j)
        if slope is None:
            for call in (context.pushforward, context.pullback):
                with pytest.raises(ValueError, match=exact(GAMMA_DERIVATIVE)):
                    call(1.0)
        else:
            assert context.pushforward(1.0)[()] == slope and context.pullback(1.0)[()] == slope
        # Zero tangents and cotangents form no derivative.
        assert context.pushforward(0.0)[()] == 0 and context.pullback(0.0)[()] == 0
    # Kambe at z = 0, n = 0: an eta tangent alone is finite, a z tangent raises.
    _, context = native.intkambe_record_scalar(0, 0j, 0.8)
    assert np.isfinite(context.pushforward(0.0, 1.0)[()])
    with pytest.raises(ValueError, match=exact(KAMBE_DERIVATIVE)):
        context.pushforward(1.0, 0.0)
    with pytest.raises(ValueError, match=exact(KAMBE_DERIVATIVE)):
        context.pullback(1.0)
    assert context.pushforward(0.0, 0.0)[()] == 0
    assert context.pullback(0.0) == (0, 0)
    # n = -4 at z = 0: the z-gradient is zero.
    _, context = native.intkambe_record_scalar(-4, 0j, 0.8)
    gz, geta = context.pullback(1.0)
    assert gz[()] == 0 and np.isfinite(geta[()]) and geta[()] != 0


def test_zero_cotangent_gives_zero_gradients_where_the_derivative_is_not_finite():
    _, context = incgamma([0.0, 1.0], [0j, 0j])
    np.testing.assert_array_equal(context.pullback(np.array([0.0, 2.0])), [0, -2.0])
    np.testing.assert_array_equal(context.pushforward(np.array([0.0, 2.0])), [0, -2.0])
    with pytest.raises(ValueError, match=exact(GAMMA_DERIVATIVE)):
        context.pullback(np.array([1.0, 2.0]))


def test_derivatives_do_not_depend_on_the_thread_count():
    n = 3000
    s = np.resize(np.arange(-10, 11) / 2.0, n)
    z = np.linspace(0.2, 5.0, n) * np.exp(1j * np.linspace(-2.5, 2.5, n))
    kn = np.resize(np.arange(-6, 7, dtype=np.int32), n)
    c = np.exp(1j * np.arange(n))

    def run():
        _, g = incgamma(s, z)
        _, gs = native.incgamma_record(s, z[:1], [n], [])
        _, k = native.intkambe_record(kn, z, np.array([0.9 + 0.1j]), [n], [[n], []])
        return g.pushforward(c), g.pullback(c), gs.pullback(c), k.pushforward(c, 1.0), k.pullback(c)

    check_thread_independence(run)


# ---- Shapes, conversion and texts ---------------------------------------------------------------


def test_broadcast_lengths_and_shapes():
    values, _ = native.incgamma_record(np.array([2.0]), np.arange(6.0) + 1j, [2, 3], [2, 3])
    assert values.shape == (2, 3)
    with pytest.raises(ValueError, match=exact("arrays must have equal lengths or scalar inputs")):
        native.incgamma_record(np.array([1.0, 2.0]), np.ones(3, complex), [3], [3])
    # An empty degrees array gives the broadcast length 0.
    empty = np.array([], float)
    values, context = native.incgamma_record(empty, np.ones(1, complex), [0], [1])
    assert values.shape == (0,)
    assert context.pullback(np.zeros(0)).shape == (1,) and context.pullback(np.zeros(0))[0] == 0
    with pytest.raises(ValueError, match="^ShapeError/"):
        native.incgamma_record(empty, np.ones(1, complex), [1], [1])
    with pytest.raises(ValueError, match=exact("output shape must match broadcast inputs")):
        native.incgamma_context(empty, np.ones(1, complex), [1], [1])


def test_rebuilt_contexts_equal_the_recorded_ones():
    s, z = np.array([-1.5, 0.5, 3.0]), np.array([0.4 + 1j, 2.0 - 0.5j, -1.0 + 0.1j])
    t = np.array([1.0, 1j, -0.5 + 0.5j])
    _, recorded = native.incgamma_record(s, z, [3], [3])
    rebuilt = native.incgamma_context(s, z, [3], [3])
    np.testing.assert_array_equal(rebuilt.pushforward(t), recorded.pushforward(t))
    np.testing.assert_array_equal(rebuilt.pullback(t), recorded.pullback(t))
    n = np.array([-3, 0, 5], np.int32)
    _, recorded = native.intkambe_record(n, z, z[:1], [3], [[3], [1]])
    rebuilt = native.intkambe_context(n, z, z[:1], [3], [[3], [1]])
    np.testing.assert_array_equal(rebuilt.pushforward(t, [1j]), recorded.pushforward(t, [1j]))
    for a, b in zip(rebuilt.pullback(t), recorded.pullback(t)):
        np.testing.assert_array_equal(a, b)


def test_one_point_records_give_zero_dimensional_values_and_contexts():
    for value, context, cls in [(*native.incgamma_record_scalar(2, 1 + 1j), native.IncgammaContext),
                                (*native.intkambe_record_scalar(3, 1 + 1j, 0.5), native.IntkambeContext),
                                (*native.intkambe_record_scalar(2, 1 + 1j, 0.5), native.IntkambeContext)]:
        assert isinstance(value, np.ndarray) and value.shape == () and value.dtype == np.complex128
        assert type(context) is cls
        gradient = context.pullback(1.0)
        for g in gradient if isinstance(gradient, tuple) else (gradient,):
            assert g.shape == () and g.dtype == np.complex128


def test_conversion_errors_name_the_parameter():
    z = np.ones(2, complex)
    with pytest.raises(TypeError) as info:
        native.intkambe_record(np.array([1, 2]), z, z, [2], [[2], [2]])  # int64 orders
    assert "int32" in str(info.value) and info.value.__notes__ == ["while processing 'orders'"]
    with pytest.raises(TypeError) as info:
        native.incgamma_record([1.0, 2.0], z, [2], [2])
    assert info.value.__notes__ == ["while processing 'degrees'"]
    for shapes in ([[2]], [[2], [2], [2]]):
        with pytest.raises(ValueError, match=re.escape(f"expected a sequence of length 2 (got {len(shapes)})")) as info:
            native.intkambe_record(np.array([1], np.int32), z, z, [2], shapes)
        assert info.value.__notes__ == ["while processing 'argument_shapes'"]
    with pytest.raises(OverflowError):
        native.intkambe_record_scalar(2**31, 1.0, 1.0)
    _, context = native.incgamma_record_scalar(2.0, 1.0)
    with pytest.raises(ValueError, match=exact("expected 1 argument tangents")):
        context.pushforward(1.0, 1.0)
    with pytest.raises(ValueError, match=exact("cotangent must be finite with shape ()")):
        context.pullback(np.nan)
    for cls in (native.IncgammaContext, native.IntkambeContext):
        with pytest.raises(TypeError):
            cls()


def test_signatures_and_docstrings():
    assert native.incgamma_record.__text_signature__ == "(degrees, arguments, shape, argument_shape)"
    assert native.intkambe_context.__text_signature__ == "(orders, z, eta, shape, argument_shapes)"
    assert native.intkambe_record_scalar.__doc__ == (
        "Record the Kambe integral at one point: `special::intkambe_array`.")
    assert native.IncgammaContext.pushforward.__text_signature__ == "($self, *tangents)"
    assert native.IntkambeContext.pullback.__text_signature__ == "($self, cotangent)"
