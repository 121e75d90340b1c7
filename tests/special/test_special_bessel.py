"""Bessel and Hankel functions from Python: values against scipy.special,
derivatives against scipy, central differences and the adjoint identity,
broadcast shapes, argument conversion and the exact error texts."""
import numpy as np
import pytest
import scipy.special as sc

import quorix_rs._native as native

from broadcast_oracles import numpy_reduce
from derivative_harness import check_adjoint, check_pushforward, check_thread_independence, random_like

RNG = np.random.default_rng(7)

CYLINDRICAL_ORDERS = [-7.3, -2.5, -1.0, -0.4, 0.0, 0.3, 1.0, 2.5, 6.7, 12.0]
SPHERICAL_ORDERS = [0, 1, 2, 5, 11]
ARGUMENTS = [0.1, 0.5 + 0.5j, 2.0 - 1.0j, -3.0 + 0.2j, 7.5 + 3.0j, 15.0 - 0.1j, 25.0 + 10.0j, 0.9j, -4.4 - 2.2j]


def grid(orders):
    """Every order against every argument, flat."""
    v, z = np.meshgrid(np.asarray(orders, dtype=float), np.asarray(ARGUMENTS, dtype=complex), indexing="ij")
    return v.ravel(), z.ravel()


def record(orders, arguments, function, spherical, derivative):
    """bessel_record over flat inputs that are not broadcast."""
    n = max(len(orders), len(arguments))
    return native.bessel_record(orders, arguments, function, spherical, derivative, [n], [len(arguments)])


def spherical_hankel(first, n, z, derivative):
    """h_n = sqrt(pi / (2 z)) H_{n + 1/2}, and its z-derivative."""
    hankel, slope = (sc.hankel1, sc.h1vp) if first else (sc.hankel2, sc.h2vp)
    scale = np.sqrt(np.pi / (2 * z))
    if not derivative:
        return scale * hankel(n + 0.5, z)
    return scale * (slope(n + 0.5, z) - hankel(n + 0.5, z) / (2 * z))


REFERENCES = {
    ("j", False): lambda v, z, d: sc.jvp(v, z, d),
    ("y", False): lambda v, z, d: sc.yvp(v, z, d),
    ("h1", False): lambda v, z, d: sc.h1vp(v, z, d),
    ("h2", False): lambda v, z, d: sc.h2vp(v, z, d),
    ("j", True): lambda v, z, d: sc.spherical_jn(v.astype(int), z, derivative=bool(d)),
    ("y", True): lambda v, z, d: sc.spherical_yn(v.astype(int), z, derivative=bool(d)),
    ("h1", True): lambda v, z, d: spherical_hankel(True, v, z, d),
    ("h2", True): lambda v, z, d: spherical_hankel(False, v, z, d),
}


def relative_error(ours, reference):
    return np.max(np.abs(ours - reference) / np.abs(reference))


@pytest.mark.parametrize("derivative", [0, 1])
@pytest.mark.parametrize("function, spherical", list(REFERENCES))
def test_values_match_scipy(function, spherical, derivative):
    v, z = grid(SPHERICAL_ORDERS if spherical else CYLINDRICAL_ORDERS)
    values, _ = record(v, z, function, spherical, derivative)
    assert values.dtype == np.complex128 and values.shape == v.shape and values.flags.c_contiguous
    assert relative_error(values, REFERENCES[function, spherical](v, z, derivative)) < 1e-13


@pytest.mark.parametrize("function, cylindrical", [("j", sc.jv), ("y", sc.yv), ("h1", sc.hankel1), ("h2", sc.hankel2)])
def test_spherical_functions_of_any_real_order(function, cylindrical):
    # f_n(z) = sqrt(pi / (2 z)) F_{n + 1/2}(z), negative and non-integer orders included.
    v, z = np.meshgrid([-3.5, -2.0, -0.7, 0.3, 3.7], [0.4 + 0.1j, 2.0 - 1.0j, 6.0 + 2.0j, 1.5j], indexing="ij")
    v, z = v.ravel(), z.ravel()
    values, _ = record(v, z, function, True, 0)
    assert relative_error(values, np.sqrt(np.pi / (2 * z)) * cylindrical(v + 0.5, z)) < 1e-13


@pytest.mark.parametrize("function, spherical", [("j", False), ("h1", False), ("y", True), ("h2", True)])
def test_scalar_record_matches_the_array_record(function, spherical):
    value, context = native.bessel_record_scalar(2.0 if spherical else -1.5, 3.0 - 0.5j, function, spherical, 1)
    assert isinstance(value, np.ndarray) and value.shape == () and value.dtype == np.complex128
    array, _ = record(np.array([2.0 if spherical else -1.5]), np.array([3.0 - 0.5j]), function, spherical, 1)
    assert value[()] == array[0]
    assert isinstance(context, native.BesselContext)


# ---- Derivatives ----------------------------------------------------------------------------------


@pytest.mark.parametrize("derivative", [0, 1])
@pytest.mark.parametrize("function, spherical", list(REFERENCES))
def test_pushforward_is_the_next_derivative_times_the_tangent(function, spherical, derivative):
    v, z = grid(SPHERICAL_ORDERS if spherical else CYLINDRICAL_ORDERS)
    _, context = record(v, z, function, spherical, derivative)
    tangent = RNG.standard_normal(z.shape) + 1j * RNG.standard_normal(z.shape)
    slope = REFERENCES[function, spherical](v, z, derivative + 1) if not spherical or derivative == 0 else None
    forward = context.pushforward(tangent)
    assert forward.dtype == np.complex128 and forward.shape == z.shape
    if slope is not None:
        np.testing.assert_allclose(forward, slope * tangent, rtol=1e-12)
    # Central differences along the tangent (the functions are analytic in z).
    h = 1e-6
    plus, _ = record(v, z + h * tangent, function, spherical, derivative)
    minus, _ = record(v, z - h * tangent, function, spherical, derivative)
    scale = np.maximum(np.abs(forward), np.abs(plus))
    assert np.all(np.abs((plus - minus) / (2 * h) - forward) <= 1e-6 * scale + 1e-12)


@pytest.mark.parametrize("function, spherical, derivative", [("j", False, 0), ("y", True, 1), ("h2", False, 1)])
def test_pullback_is_the_adjoint_of_pushforward(function, spherical, derivative):
    v, z = grid(SPHERICAL_ORDERS if spherical else CYLINDRICAL_ORDERS)
    _, context = record(v, z, function, spherical, derivative)
    t = RNG.standard_normal(z.shape) + 1j * RNG.standard_normal(z.shape)
    c = RNG.standard_normal(z.shape) + 1j * RNG.standard_normal(z.shape)
    forward, gradient = context.pushforward(t), context.pullback(c)
    np.testing.assert_allclose(np.vdot(c, forward), np.vdot(gradient, t), rtol=1e-12)
    np.testing.assert_allclose(gradient, np.conj(forward / t) * c, rtol=1e-12)


@pytest.mark.parametrize(
    "shape, argument_shape",
    [((2, 3), (2, 3)), ((2, 3), (3,)), ((2, 3), (1, 3)), ((2, 3), (2, 1)), ((2, 3), ()), ((4,), ()),
     ((4,), (1,)), ((2, 1, 3), (1, 3)), ((0, 3), (3,))],
)
def test_broadcast_shapes_of_values_tangents_and_gradients(shape, argument_shape):
    z0 = (0.5 + np.arange(int(np.prod(argument_shape)))).reshape(argument_shape) * (1.0 - 0.3j)
    z = np.broadcast_to(z0, shape)
    orders = np.linspace(-1.5, 2.5, int(np.prod(shape))).reshape(shape)
    # A one-value argument travels as one value, any other broadcast one flat.
    flat_z = z0.ravel() if z0.size == 1 else z.ravel()
    values, context = native.bessel_record(orders.ravel(), flat_z, "h1", False, 0, list(shape), list(argument_shape))
    assert values.shape == shape
    np.testing.assert_allclose(values, sc.hankel1(orders, z), rtol=1e-13)
    slope = sc.h1vp(orders, z)
    t = RNG.standard_normal(argument_shape) + 1j * RNG.standard_normal(argument_shape)
    np.testing.assert_allclose(context.pushforward(t), slope * t, rtol=1e-12)
    c = RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape)
    gradient = context.pullback(c)
    assert gradient.shape == argument_shape and gradient.dtype == np.complex128
    np.testing.assert_allclose(gradient, numpy_reduce(np.conj(slope) * c, argument_shape), rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("function, spherical, derivative, shape, argument_shape",
                         [("h1", False, 0, (2, 3), (3,)), ("y", True, 1, (4,), ()), ("j", False, 1, (3, 2), (3, 2))])
def test_derivative_harness(function, spherical, derivative, shape, argument_shape):
    z = (0.7 + np.arange(int(np.prod(argument_shape)))).reshape(argument_shape) * (1.0 - 0.4j)
    orders = np.linspace(0 if spherical else -1.5, 3, int(np.prod(shape)))
    if spherical:
        orders = np.round(orders)

    def recorded(z):
        # A one-value argument travels as one value, any other broadcast one flat.
        flat = np.ravel(z) if np.size(z) == 1 else np.broadcast_to(z, shape).ravel()
        return native.bessel_record(orders, flat, function, spherical, derivative, list(shape), list(argument_shape))

    values, context = recorded(z)
    t = random_like(z, rng=RNG)
    check_adjoint(context, (t,), random_like(values, rng=RNG))
    check_pushforward(lambda z: recorded(z)[0], (z,), context, (t,))


def test_rebuilt_context_equals_the_recorded_one():
    v, z = grid(CYLINDRICAL_ORDERS)
    args = (v, z, "y", False, 1, [v.size], [z.size])
    _, recorded = native.bessel_record(*args)
    rebuilt = native.bessel_context(*args)
    t = RNG.standard_normal(z.shape) + 1j * RNG.standard_normal(z.shape)
    np.testing.assert_array_equal(rebuilt.pushforward(t), recorded.pushforward(t))
    np.testing.assert_array_equal(rebuilt.pullback(t), recorded.pullback(t))


def test_scalar_context_takes_zero_dimensional_tangents():
    _, context = native.bessel_record_scalar(0.5, 1.0 + 1.0j, "j", False, 0)
    slope = sc.jvp(0.5, 1.0 + 1.0j)
    forward = context.pushforward(2.0)
    assert forward.shape == () and forward[()] == pytest.approx(2.0 * slope, rel=1e-13)
    gradient = context.pullback(np.array(1j))
    assert gradient.shape == () and gradient[()] == pytest.approx(np.conj(slope) * 1j, rel=1e-13)


def test_zero_tangent_and_cotangent_skip_the_evaluation():
    # The context is rebuilt without evaluating, so a non-finite order is
    # refused only where a derivative needs it.
    orders = np.array([np.nan, 1.0])
    context = native.bessel_context(orders, np.array([1.0 + 0j, 2.0 + 0j]), "j", False, 0, [2], [2])
    np.testing.assert_array_equal(context.pushforward(np.array([0, 1.0])), [0, sc.jvp(1.0, 2.0)])
    np.testing.assert_array_equal(context.pullback(np.array([0, 1.0])), [0, sc.jvp(1.0, 2.0)])
    for call in (context.pushforward, context.pullback):
        with pytest.raises(ValueError, match=r"^finite order/argument and derivative 0, 1 or 2 required$"):
            call(np.ones(2))


def test_results_do_not_depend_on_the_thread_count():
    n = 5000
    orders = np.linspace(-6, 6, n)
    z = np.linspace(0.2, 30, n) * np.exp(1j * np.linspace(-3, 3, n))
    c = np.exp(1j * np.arange(n))
    runs = []
    try:
        for threads in (1, 4):
            native.set_num_threads(threads)
            values, context = record(orders, z, "h2", False, 1)
            runs.append((values, context.pushforward(c), context.pullback(c)))
        _, scalar = native.bessel_record(orders, z[:1], "h2", False, 1, [n], [])
        summed = scalar.pullback(c)
        native.set_num_threads(1)
        assert scalar.pullback(c)[()] == summed[()]
    finally:
        native.set_num_threads(None)
    for one, four in zip(*runs):
        np.testing.assert_array_equal(one, four)
    # Bitwise, signed zeros and NaN payloads included.
    def run():
        values, context = record(orders, z, "h2", False, 1)
        return values, context.pushforward(c), context.pullback(c)

    check_thread_independence(run)


def test_strided_arrays_give_the_values_of_contiguous_copies():
    v, z = grid(CYLINDRICAL_ORDERS)
    wide = np.empty(2 * z.size, complex)
    wide[::2] = z[::-1]
    strided_z = wide[::2][::-1]  # a negative stride over every second element
    strided_v = np.repeat(v, 3)[::3]
    assert not strided_z.flags.c_contiguous and not strided_v.flags.c_contiguous
    expected, context = record(v, z, "h1", False, 0)
    got, strided = record(strided_v, strided_z, "h1", False, 0)
    np.testing.assert_array_equal(got, expected)
    shape = [len(CYLINDRICAL_ORDERS), len(ARGUMENTS)]
    _, context = native.bessel_record(v, z, "h1", False, 0, shape, shape)
    c = RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape)
    np.testing.assert_array_equal(context.pullback(np.asfortranarray(c)), context.pullback(c))
    np.testing.assert_array_equal(context.pushforward(np.asfortranarray(c)), context.pushforward(c))
    np.testing.assert_array_equal(context.pushforward(c.tolist()), context.pushforward(c))
    np.testing.assert_array_equal(context.pullback(c.tolist()), context.pullback(c))


def test_one_context_serves_several_python_threads_at_once():
    from concurrent.futures import ThreadPoolExecutor

    n = 20000
    orders = np.linspace(-3, 9, n)
    z = np.linspace(0.5, 40, n) * np.exp(1j * np.linspace(-1, 1, n))
    _, context = record(orders, z, "h1", True, 0)
    c = np.exp(0.5j * np.arange(n))
    expected = context.pullback(c), context.pushforward(c)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: (context.pullback(c), context.pushforward(c)), range(8)))
    for gradient, forward in results:
        np.testing.assert_array_equal(gradient, expected[0])
        np.testing.assert_array_equal(forward, expected[1])


def test_the_context_class():
    assert native.BesselContext.__module__ == "quorix_rs._native"
    assert native.BesselContext.__qualname__ == "BesselContext"
    assert native.BesselContext.__doc__ is None
    assert native.BesselContext.pushforward.__text_signature__ == "($self, *tangents)"
    assert native.BesselContext.pullback.__text_signature__ == "($self, cotangent)"
    with pytest.raises(TypeError):
        native.BesselContext()
    with pytest.raises(TypeError):
        type("Sub", (native.BesselContext,), {})
    _, context = native.bessel_record_scalar(0.0, 1.0, "j", False, 0)
    with pytest.raises(AttributeError):
        context.extra = 1


def test_module_functions_and_their_docstrings():
    signature = "(orders, arguments, function, spherical, derivative, shape, argument_shape)"
    assert native.bessel_record.__text_signature__ == signature
    assert native.bessel_context.__text_signature__ == signature
    assert native.bessel_record_scalar.__text_signature__ == "(order, z, function, spherical, derivative)"
    assert native.bessel_record.__doc__ == (
        "Record Bessel or Hankel functions or their derivatives: `special::bessel_array`.")
    assert native.bessel_context.__doc__ == "Reconstruct the Bessel derivative context from its broadcast inputs."
    assert native.bessel_record_scalar.__doc__ == (
        "Record a Bessel or Hankel function or its derivative at one point: `special::bessel_array`.")
    names = native.__all__
    at = names.index("bessel_context")
    assert names[at:at + 3] == ["bessel_context", "bessel_record", "bessel_record_scalar"]
    assert names.index("BesselContext") < at


# ---- Argument conversion and errors -----------------------------------------------------------------

ONE = np.array([1.0])
Z1 = np.array([1.0 + 0.5j])


def test_keywords_and_numpy_scalars_are_accepted():
    values, _ = native.bessel_record(orders=ONE, arguments=Z1, function="j", spherical=np.bool_(True),
                                     derivative=np.int64(0), shape=(1,), argument_shape=(1,))
    value, _ = native.bessel_record_scalar(np.float32(1.0), 1 + 0.5j, "j", np.True_, 0)
    assert values[0] == value[()] == pytest.approx(sc.spherical_jn(1, 1.0 + 0.5j), rel=1e-14)
    value, _ = native.bessel_record_scalar(1, 2, "y", False, 0)  # ints convert to float and complex
    assert value[()] == pytest.approx(sc.yv(1, 2.0), rel=1e-14)


@pytest.mark.parametrize(
    "position, value, error, text",
    [
        (0, [1.0], TypeError, "'list' object is not an instance of 'ndarray[float64, ndim=1]'"),
        (0, np.ones((1, 1)), TypeError, "'ndarray' object is not an instance of 'ndarray[float64, ndim=1]'"),
        (0, np.ones(1, np.float32), TypeError, "'ndarray' object is not an instance of 'ndarray[float64, ndim=1]'"),
        (1, np.ones(1), TypeError, "'ndarray' object is not an instance of 'ndarray[complex128, ndim=1]'"),
        (2, b"j", TypeError, "'bytes' object is not an instance of 'str'"),
        (3, 1, TypeError, "'int' object is not an instance of 'bool'"),
        (3, None, TypeError, "'None' is not an instance of 'bool'"),
        (4, 256, OverflowError, None),
        (4, -1, OverflowError, None),
        (4, 1.0, TypeError, None),
        (5, "1", TypeError, "'str' object is not an instance of 'Sequence'"),
        (5, [-1], OverflowError, None),
        (6, [1.5], TypeError, None),
    ],
)
def test_a_parameter_that_does_not_convert_is_named(position, value, error, text):
    names = ["orders", "arguments", "function", "spherical", "derivative", "shape", "argument_shape"]
    args = [ONE, Z1, "j", False, 0, [1], [1]]
    args[position] = value
    for function in (native.bessel_record, native.bessel_context):
        with pytest.raises(error) as info:
            function(*args)
        if text is not None:
            assert str(info.value) == text
        assert info.value.__notes__ == [f"while processing '{names[position]}'"]


@pytest.mark.parametrize(
    "position, value, error",
    [(0, "1", TypeError), (1, "z", TypeError), (2, 1, TypeError), (3, 0, TypeError), (4, 300, OverflowError)],
)
def test_a_scalar_parameter_that_does_not_convert_is_named(position, value, error):
    names = ["order", "z", "function", "spherical", "derivative"]
    args = [1.0, 1.0 + 0.5j, "j", False, 0]
    args[position] = value
    with pytest.raises(error) as info:
        native.bessel_record_scalar(*args)
    assert info.value.__notes__ == [f"while processing '{names[position]}'"]


BESSEL_ARRAYS = "Bessel arrays must have equal lengths or scalar inputs, and derivative 0 or 1"


@pytest.mark.parametrize(
    "orders, arguments, function, derivative, shape, argument_shape, record_text, context_text",
    [
        # The function text is checked before any shape.
        (ONE, Z1, "J", 0, [2], [3], "invalid Bessel function", "output shape must match broadcast inputs"),
        (ONE, Z1, "h", 0, [1], [3], "invalid Bessel function", "invalid Bessel function"),
        (ONE, Z1, "h3", 0, [1], [1], "invalid Bessel function", "invalid Bessel function"),
        (ONE, Z1, " j", 0, [1], [1], "invalid Bessel function", "invalid Bessel function"),
        (ONE, Z1, "j", 2, [1], [1], BESSEL_ARRAYS, BESSEL_ARRAYS),
        (np.ones(2), np.ones(3, complex), "j", 0, [3], [3], BESSEL_ARRAYS, BESSEL_ARRAYS),
        (ONE, np.ones(3, complex), "j", 0, [2], [3], "argument shapes must broadcast to output",
         "output shape must match broadcast inputs"),
        (ONE, np.ones(2, complex), "j", 0, [2], [3], "argument shapes must broadcast to output",
         "argument shapes must broadcast to output"),
        (ONE, np.ones(2, complex), "j", 0, [2], [1, 2], "argument shapes must broadcast to output",
         "argument shapes must broadcast to output"),
        (ONE, Z1, "j", 0, [2**32, 2**32], [1], "broadcast shape is too large", "broadcast shape is too large"),
        (ONE, Z1, "j", 0, [1], [2**32, 2**32], "broadcast shape is too large", "broadcast shape is too large"),
        (ONE, np.ones(0, complex), "j", 0, [1], [1], "ShapeError/IncompatibleShape: incompatible shapes",
         "output shape must match broadcast inputs"),
        (ONE, np.ones(6, complex), "j", 0, [2, 2], [2, 2], "ShapeError/IncompatibleShape: incompatible shapes",
         "output shape must match broadcast inputs"),
        (np.array([np.inf]), Z1, "j", 0, [1], [1], "finite order/argument and derivative 0, 1 or 2 required", None),
        (ONE, np.array([complex(1, np.nan)]), "y", 0, [1], [1],
         "finite order/argument and derivative 0, 1 or 2 required", None),
        (ONE, np.array([0j]), "y", 0, [1], [1],
         "special-function evaluation failed: invalid input: check z and nu constraints", None),
        (ONE, np.array([800j]), "j", 0, [1], [1],
         "special-function evaluation failed: overflow: result magnitude exceeds representable range", None),
    ],
)
def test_record_and_rebuild_errors(orders, arguments, function, derivative, shape, argument_shape, record_text,
                                   context_text):
    args = (orders, arguments, function, False, derivative, shape, argument_shape)
    with pytest.raises(ValueError) as info:
        native.bessel_record(*args)
    assert str(info.value) == record_text
    if context_text is None:
        assert isinstance(native.bessel_context(*args), native.BesselContext)
    else:
        with pytest.raises(ValueError) as info:
            native.bessel_context(*args)
        assert str(info.value) == context_text


@pytest.mark.parametrize(
    "order, z, function, derivative, text",
    [
        (1.0, 1.0, "H1", 0, "invalid Bessel function"),
        (1.0, 1.0, "j", 2, BESSEL_ARRAYS),
        (np.nan, 1.0, "j", 0, "finite order/argument and derivative 0, 1 or 2 required"),
        (0.0, 0.0, "h1", 1, "special-function evaluation failed: invalid input: check z and nu constraints"),
    ],
)
def test_scalar_record_errors(order, z, function, derivative, text):
    with pytest.raises(ValueError) as info:
        native.bessel_record_scalar(order, z, function, False, derivative)
    assert str(info.value) == text


def test_edge_shapes_of_the_record():
    six = np.linspace(1, 6, 6) + 0.5j
    for shape in ([2, 3], [6]):
        values, _ = native.bessel_record(ONE, six, "j", False, 0, shape, shape)
        assert values.shape == tuple(shape)
        np.testing.assert_allclose(values.ravel(), sc.jv(1.0, six), rtol=1e-13)
    values, context = native.bessel_record(ONE, np.ones(0, complex), "j", False, 0, [0], [0])
    assert values.shape == (0,) and values.dtype == np.complex128
    assert context.pullback(np.ones(0)).shape == (0,)
    _, context = native.bessel_record(ONE, six, "j", False, 0, [2, 3], [1, 3])
    assert context.pullback(np.ones((2, 3))).shape == (1, 3)


@pytest.mark.parametrize(
    "tangents, text",
    [
        ((), "expected 1 argument tangents"),
        ((np.ones(3), np.ones(3)), "expected 1 argument tangents"),
        ((np.ones((1, 3)),), "tangent must be finite with shape [3]"),
        ((np.ones(2),), "tangent must be finite with shape [3]"),
        ((np.array([1, np.inf, 1]),), "tangent must be finite with shape [3]"),
        ((np.array([1, complex(0, np.nan), 1]),), "tangent must be finite with shape [3]"),
    ],
)
def test_pushforward_errors(tangents, text):
    _, context = native.bessel_record(ONE, np.ones(6, complex), "j", False, 0, [2, 3], [3])
    with pytest.raises(ValueError) as info:
        context.pushforward(*tangents)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "cotangent, text",
    [
        (np.ones(3), "cotangent must be finite with shape (2, 3)"),
        (np.ones((2, 3, 1)), "cotangent must be finite with shape (2, 3)"),
        (np.full((2, 3), np.nan), "cotangent must be finite with shape (2, 3)"),
    ],
)
def test_pullback_errors(cotangent, text):
    _, context = native.bessel_record(ONE, np.ones(6, complex), "j", False, 0, [2, 3], [3])
    with pytest.raises(ValueError) as info:
        context.pullback(cotangent)
    assert str(info.value) == text


def test_scalar_context_shapes_in_the_error_texts():
    _, context = native.bessel_record_scalar(0.0, 1.0, "j", False, 0)
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[\]$"):
        context.pushforward(np.ones(1))
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(\)$"):
        context.pullback(np.ones(1))
    _, context = native.bessel_record(ONE, np.ones(3, complex), "j", False, 0, [3], [3])
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(3,\)$"):
        context.pullback(np.ones(2))
    with pytest.raises(TypeError):
        context.pushforward(tangent=np.ones(3))
    with pytest.raises(TypeError) as info:
        context.pullback(object())
    assert info.value.__notes__ == ["while processing 'cotangent'"]
