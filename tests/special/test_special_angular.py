"""Angular functions (Legendre P, pi, tau) from Python: values against
scipy.special.lpmv and closed forms, derivatives against central differences
and the adjoint identity, broadcast shapes, the rebuild that evaluates nothing
and the exact error texts."""
import numpy as np
import pytest
import scipy.special as sc

import quorix_rs._native as native

from derivative_harness import check_adjoint, check_pushforward, check_thread_independence, random_like

RNG = np.random.default_rng(20)

DOMAIN = "angular functions require 0 <= degree <= 128, integer order and finite argument"
NONINTEGER_ARGUMENT = "noninteger degrees require real Legendre arguments"
NONINTEGER_INTERVAL = "noninteger real degree in (0,128], |order|<=130 and -1<x<=1 required"
LENGTHS = "angular arrays must have equal lengths or scalar inputs"


def record(degrees, orders, arguments, function):
    """angular_record over flat inputs, output shape the longest input."""
    degrees, orders = np.asarray(degrees, dtype=float), np.asarray(orders, dtype=float)
    arguments = np.asarray(arguments, dtype=complex)
    n = max(len(degrees), len(orders), len(arguments))
    return native.angular_record(degrees, orders, arguments, function, [n], [len(arguments)])


def test_legendre_matches_lpmv_on_the_real_segment():
    l, m = np.meshgrid(np.arange(0, 21), np.arange(-6, 7), indexing="ij")
    l, m = l.ravel().astype(float), m.ravel().astype(float)
    for x in [-1.0, -0.83, -0.2, 0.0, 0.41, 0.97, 1.0]:
        values, _ = record(l, m, [x], "legendre")
        reference = np.where(np.abs(m) <= l, sc.lpmv(m, l, x), 0.0)  # lpmv gives NaN for |m| > l
        assert np.all(np.abs(values - reference) <= 1e-12 * np.maximum(1.0, np.abs(reference)))
        assert np.all(values.imag == 0.0)


def test_pi_and_tau_from_their_definitions():
    # pi = m P / sin(theta), tau = dP/dtheta = -sin(theta) dP/dx (by differences of lpmv).
    theta = 0.7
    x, s = np.cos(theta), np.sin(theta)
    l, m = np.meshgrid(np.arange(3, 9), np.arange(-3, 4), indexing="ij")
    l, m = l.ravel().astype(float), m.ravel().astype(float)
    pi, _ = record(l, m, [x], "pi")
    tau, _ = record(l, m, [x], "tau")
    assert np.allclose(pi, m * sc.lpmv(m, l, x) / s, rtol=1e-12, atol=1e-12)
    h = 1e-6
    slope = (sc.lpmv(m, l, np.cos(theta + h)) - sc.lpmv(m, l, np.cos(theta - h))) / (2 * h)
    assert np.allclose(tau, slope, rtol=1e-7, atol=1e-7)


def test_edge_values():
    for function in ["legendre", "pi", "tau"]:
        values, _ = record([3.0], [4.0], [0.3, 2.0, 1e300 + 0j], function)
        assert np.all(values == 0)
    values, _ = record([1.0, 1.0, 1.0], [1.0, -1.0, 1.0], [0.5, 0.5, 2.0], "legendre")
    assert np.allclose(values, [-np.sqrt(0.75), np.sqrt(0.75) / 2, -1j * np.sqrt(3)], rtol=1e-15)
    # A non-integer degree on (-1, 1]: the Ferrers function; 1 at x = 1 for order 0.
    values, _ = record([2.5], [0.0, 1.0, 0.0], [0.3, 0.3, 1.0], "legendre")
    assert np.allclose(values[:2], sc.lpmv([0.0, 1.0], 2.5, 0.3), rtol=1e-9)
    assert values[2] == 1.0


def test_scalar_record_matches_the_array_record():
    value, context = native.angular_record_scalar(7.0, -2.0, 0.3 + 0.4j, "tau")
    assert isinstance(value, np.ndarray) and value.shape == () and value.dtype == np.complex128
    array, _ = record([7.0], [-2.0], [0.3 + 0.4j], "tau")
    assert value[()] == array[0]
    assert isinstance(context, native.AngularContext)
    tangent = context.pushforward(2.0)
    assert tangent.shape == ()
    gradient = context.pullback(np.array(1.0 + 0j))
    assert gradient.shape == ()
    assert np.isclose(tangent[()], 2.0 * np.conj(gradient[()]), rtol=1e-15)


@pytest.mark.parametrize("function", ["legendre", "pi", "tau"])
def test_derivatives_match_differences_and_are_adjoint(function):
    n = 40
    degrees = RNG.integers(0, 25, n).astype(float)
    orders = np.array([RNG.integers(-d - 1, d + 2) for d in degrees], dtype=float)
    z = RNG.uniform(-1.4, 1.4, n) + 1j * RNG.uniform(-0.8, 0.8, n)
    values, context = record(degrees, orders, z, function)
    t = RNG.normal(size=n) + 1j * RNG.normal(size=n)
    h = 1e-6
    up, _ = record(degrees, orders, z + h * t, function)
    down, _ = record(degrees, orders, z - h * t, function)
    jt = context.pushforward(t)
    assert np.allclose(jt, (up - down) / (2 * h), rtol=1e-6, atol=1e-6 * np.max(np.abs(jt)))
    c = RNG.normal(size=n) + 1j * RNG.normal(size=n)
    assert np.isclose(np.vdot(c, jt), np.vdot(context.pullback(c), t), rtol=1e-12)


@pytest.mark.parametrize("function", ["legendre", "pi", "tau"])
def test_derivative_harness(function):
    # Arguments of shape (4,) broadcast over an output of shape (3, 4).
    degrees = np.repeat([2.0, 5.0, 9.0], 4)
    orders = np.tile([-1.0, 0.0, 1.0, 2.0], 3)
    z = np.array([0.3 + 0.1j, -0.6 - 0.2j, 0.9 + 0.05j, 1.2 - 0.4j])

    def value(z):
        return native.angular_record(degrees, orders, np.broadcast_to(z, (3, 4)).ravel(), function, [3, 4], [4])[0]

    values, context = native.angular_record(degrees, orders, np.broadcast_to(z, (3, 4)).ravel(), function, [3, 4],
                                            [4])
    t = random_like(z, rng=RNG)
    check_adjoint(context, (t,), random_like(values, rng=RNG))
    check_pushforward(value, (z,), context, (t,))
    n = 5000
    big_degrees, big_orders = RNG.integers(0, 40, n).astype(float), RNG.integers(-3, 4, n).astype(float)
    big_z = RNG.uniform(-1.2, 1.2, n) + 0.3j * RNG.uniform(-1, 1, n)
    c = np.exp(1j * np.arange(n))

    def run():
        values, context = record(big_degrees, big_orders, big_z, function)
        return values, context.pushforward(c), context.pullback(c)

    check_thread_independence(run)


def test_broadcast_shapes_and_summed_gradient():
    degrees = np.arange(1.0, 7.0)
    values, context = native.angular_record(degrees, np.array([1.0]), np.array([0.4 + 0.1j]), "legendre", [2, 3], [])
    assert values.shape == (2, 3)
    gradient = context.pullback(np.ones((2, 3), dtype=complex))
    assert gradient.shape == ()
    per_element = [native.angular_record_scalar(d, 1.0, 0.4 + 0.1j, "legendre")[1].pullback(1.0 + 0j) for d in degrees]
    assert np.isclose(gradient[()], np.sum(per_element), rtol=1e-14)
    assert context.pushforward(np.array(1.0 + 0j)).shape == (2, 3)


def test_zero_seeds_skip_failing_elements():
    # tau with order 2 at x = 1 has no derivative.
    _, context = record([3.0, 3.0], [2.0, 1.0], [1.0, 0.3], "tau")
    assert context.pushforward(np.array([0.0, 1.0 + 0j]))[0] == 0
    assert context.pullback(np.array([0.0, 1.0 + 0j]))[0] == 0
    with pytest.raises(ValueError, match="^special-function evaluation failed: angular argument derivative is undefined or non-finite$"):
        context.pushforward(np.array([1.0, 1.0 + 0j]))


def test_rebuild_evaluates_nothing():
    context = native.angular_context(np.array([129.0, 3.0]), np.array([0.0]), np.array([0.3 + 0j]), "legendre", [2], [])
    assert isinstance(context, native.AngularContext)
    assert context.pushforward(np.array(0.0 + 0j)).shape == (2,)
    with pytest.raises(ValueError, match=f"^{DOMAIN}$"):
        context.pushforward(np.array(1.0 + 0j))
    with pytest.raises(ValueError, match=f"^{DOMAIN}$"):
        context.pullback(np.array([1.0, 0.0 + 0j]))
    assert context.pullback(np.array([0.0, 1.0 + 0j])).shape == ()


@pytest.mark.parametrize(
    "degrees, orders, arguments, function, message",
    [
        ([2.0], [0.0], [0.3], "Legendre", "invalid angular function"),
        ([2.0], [0.0], [0.3], "p", "invalid angular function"),
        ([2.0], [0.0], [0.3], "tau ", "invalid angular function"),
        ([129.0], [0.0], [0.3], "legendre", DOMAIN),
        ([2.0], [0.5], [0.3], "legendre", DOMAIN),
        ([2.0], [0.0], [np.nan], "legendre", DOMAIN),
        ([2.5], [0.0], [0.3], "pi", NONINTEGER_ARGUMENT),
        ([2.5], [0.0], [0.3 + 0.1j], "legendre", NONINTEGER_ARGUMENT),
        ([2.5], [0.0], [1.5], "legendre", NONINTEGER_INTERVAL),
        ([2.5], [1.0], [-1.0], "legendre", NONINTEGER_INTERVAL),
        ([2.0, 3.0], [0.0, 1.0, 2.0], [0.3], "legendre", LENGTHS),
        ([128.0], [0.0], [1e100], "legendre", "special-function evaluation failed: non-finite angular result"),
    ],
)
def test_error_texts(degrees, orders, arguments, function, message):
    with pytest.raises(ValueError) as info:
        record(degrees, orders, arguments, function)
    assert str(info.value) == message


def test_record_parses_the_function_before_the_shapes_and_the_rebuild_after_the_lengths():
    d, m, z = np.array([2.0, 3.0]), np.array([0.0]), np.array([0.3 + 0j])
    with pytest.raises(ValueError, match="^invalid angular function$"):
        native.angular_record(d, m, z, "PI", [3], [])
    with pytest.raises(ValueError, match="^output shape must match broadcast inputs$"):
        native.angular_context(d, m, z, "PI", [3], [])
    with pytest.raises(ValueError, match="^invalid angular function$"):
        native.angular_context(d, m, z, "PI", [2], [3])
    with pytest.raises(ValueError, match="^argument shapes must broadcast to output$"):
        native.angular_context(d, m, z, "pi", [2], [3])


def test_derivative_protocol_texts():
    _, context = record([2.0, 3.0], [1.0], [0.3, 0.4], "legendre")
    with pytest.raises(ValueError, match=r"^expected 1 argument tangents$"):
        context.pushforward()
    with pytest.raises(ValueError, match=r"^expected 1 argument tangents$"):
        context.pushforward(np.zeros(2), np.zeros(2))
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[2\]$"):
        context.pushforward(np.array([1.0, np.inf]))
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2,\)$"):
        context.pullback(np.zeros(3, dtype=complex))
    with pytest.raises(TypeError):
        native.AngularContext()


def test_long_strided_inputs_are_read_like_copies():
    # From 65536 elements on the inputs are copied on the worker pool.
    n = 70_000
    degrees = np.repeat(np.arange(0.0, 21.0), 2 * n // 21 + 1)[: 2 * n]
    orders = np.minimum(np.arange(2 * n) % 7 - 3.0, degrees)
    orders = np.maximum(orders, -degrees)
    arguments = np.cos(np.linspace(0.01, 3.1, 2 * n)) + 0j
    views = degrees[::2], orders[::-2], arguments[1::2]
    expected = record(*(v.copy() for v in views), "legendre")[0]
    for threads in (1, 4):
        native.set_num_threads(threads)
        try:
            values = record(*views, "legendre")[0]
        finally:
            native.set_num_threads(None)
        assert values.tobytes() == expected.tobytes(), f"{threads} threads"
