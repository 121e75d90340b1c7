"""The broadcast-family protocol: shape checks, tangents, cotangents, gradient
reduction, and two small families driven end to end through it."""
import numpy as np
import pytest

from broadcast_oracles import numpy_reduce

RNG = np.random.default_rng(11)


def random_complex(*shape):
    return RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape)


@pytest.mark.parametrize(
    "shape, argument_shapes, text",
    [
        ([2, 3], [[3]], None),
        ([2, 3], [[1, 3], [], [2, 1]], None),
        ([0], [[0], [1]], None),
        ([2, 3], [[2]], "argument shapes must broadcast to output"),
        ([3], [[1, 3]], "argument shapes must broadcast to output"),
        ([2**32, 2**32], [[1]], "broadcast shape is too large"),
        ([2], [[3], [2**32, 2**32]], "broadcast shape is too large"),
    ],
)
def test_check_broadcast(hooks, shape, argument_shapes, text):
    if text is None:
        assert hooks["check_broadcast"](shape, argument_shapes) is None
    else:
        with pytest.raises(ValueError) as info:
            hooks["check_broadcast"](shape, argument_shapes)
        assert str(info.value) == text


@pytest.mark.parametrize(
    "shape, lengths, text",
    [
        ([0], [1, 0], None),
        ([2, 3], [6, 1], None),
        ([2, 3], [1, 5], "output shape must match broadcast inputs"),
        ([1], [1, 0], "output shape must match broadcast inputs"),
        ([2**32, 2**32], [1, 1], "broadcast shape is too large"),
    ],
)
def test_check_flat_shape(hooks, shape, lengths, text):
    if text is None:
        assert hooks["check_flat_shape"](shape, lengths) is None
    else:
        with pytest.raises(ValueError, match=f"^{text}$"):
            hooks["check_flat_shape"](shape, lengths)


def test_tangents_are_checked_against_their_argument_and_expanded_to_the_output(hooks):
    t = random_complex(3)
    (flat,) = hooks["tangents"]([2, 3], [[3]], t)
    np.testing.assert_array_equal(flat, np.broadcast_to(t, (2, 3)).ravel())
    column = random_complex(2, 1)
    a, b = hooks["tangents"]([2, 3], [[2, 1], []], np.asfortranarray(column), 1.5)
    np.testing.assert_array_equal(a, np.broadcast_to(column, (2, 3)).ravel())
    np.testing.assert_array_equal(b, np.full(6, 1.5))
    (listed,) = hooks["tangents"]([2], [[2]], [1, 2j])
    np.testing.assert_array_equal(listed, [1, 2j])
    (empty,) = hooks["tangents"]([0, 3], [[3]], t)
    assert empty.shape == (0,)


@pytest.mark.parametrize("count", [0, 2])
def test_a_wrong_number_of_tangents_is_refused(hooks, count):
    with pytest.raises(ValueError, match=r"^expected 1 argument tangents$"):
        hooks["tangents"]([3], [[3]], *([np.ones(3)] * count))


def test_tangent_failures_name_the_argument_shape_as_a_list(hooks):
    for tangent in (np.ones(2), np.ones((1, 3)), np.array([1, np.nan, 2])):
        with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[3\]$"):
            hooks["tangents"]([2, 3], [[3]], tangent)
    with pytest.raises(ValueError, match=r"^tangent shape must broadcast to output$"):
        hooks["tangents"]([2], [[3]], np.ones(3))
    # A failed conversion keeps NumPy's error and gets no parameter note.
    with pytest.raises(ValueError) as info:
        hooks["tangents"]([3], [[3]], "abc")
    assert not getattr(info.value, "__notes__", None)


def test_real_tangents_expand_as_float64(hooks):
    flat = hooks["real_tangent"](np.array([[1.0], [2.0]]), [2, 1], [2, 2])
    assert flat.dtype == np.float64
    np.testing.assert_array_equal(flat, [1, 1, 2, 2])
    with pytest.raises(ValueError) as info:
        hooks["real_tangent"]([1j], [1], [1])
    assert str(info.value) == "tangent of a real input must be real"


def test_cotangents_are_flattened_in_c_order(hooks):
    c = np.asfortranarray(random_complex(2, 3))
    np.testing.assert_array_equal(hooks["cotangent"](c, [2, 3]), c.ravel(order="C"))
    for bad, shape in [(c, [3, 2]), (c.ravel(), [2, 3]), (np.array(np.nan), [])]:
        with pytest.raises(ValueError) as info:
            hooks["cotangent"](bad, shape)
        assert str(info.value) == "cotangent must be finite with shape " + str(tuple(shape))


@pytest.mark.parametrize(
    "shape, argument_shape",
    [((2, 3), (3,)), ((2, 3), (1, 3)), ((2, 3), (2, 1)), ((2, 3), ()), ((2, 3), (2, 3)), ((4,), ()),
     ((2, 3, 2), (2, 1, 2)), ((3, 1, 4), (1, 4)), ((0, 3), (1, 3)), ((0,), ())],
)
@pytest.mark.parametrize("real", [False, True])
def test_gradients_are_summed_onto_the_argument_shape_like_numpy(hooks, shape, argument_shape, real):
    flat = random_complex(int(np.prod(shape)))
    if real:
        flat = flat.real + 0j
    result = hooks["reduce_broadcast"](flat, list(shape), list(argument_shape), real)
    assert result.shape == argument_shape
    assert result.dtype == (np.float64 if real else np.complex128)
    expected = numpy_reduce((flat.real if real else flat).reshape(shape), argument_shape)
    np.testing.assert_allclose(result, expected, rtol=1e-14, atol=1e-14)


def test_one_summed_value_is_taken_as_it_is(hooks):
    result = hooks["reduce_broadcast"](np.array([2.5 + 1j]), [4], [], False)
    assert result.shape == () and result[()] == 2.5 + 1j
    with pytest.raises(ValueError, match="^ShapeError/IncompatibleShape: incompatible shapes$"):
        hooks["reduce_broadcast"](np.ones(5), [2, 3], [3], False)


def test_gradients_of_several_arguments_form_a_tuple(hooks):
    g = [random_complex(6), random_complex(1), random_complex(6)]
    result = hooks["reduce_gradients"]([2, 3], [[3], [], [2, 1]], *g)
    assert isinstance(result, tuple) and [r.shape for r in result] == [(3,), (), (2, 1)]
    np.testing.assert_allclose(result[0], g[0].reshape(2, 3).sum(axis=0), rtol=1e-14)
    assert result[1][()] == g[1][0]
    np.testing.assert_allclose(result[2], g[2].reshape(2, 3).sum(axis=1, keepdims=True), rtol=1e-14)
    with pytest.raises(ValueError, match="^ShapeError/IncompatibleShape: incompatible shapes$"):
        hooks["reduce_gradients"]([2, 3], [[3], []], random_complex(5), random_complex(1))


# ---- Families end to end ------------------------------------------------------------------------


def record_square(hooks, z, shape):
    """z of its own shape, broadcast and flattened as the Python layer does."""
    z = np.asarray(z, dtype=complex)
    flat = np.broadcast_to(z, shape).ravel()
    return hooks["square_record"](flat, list(shape), list(z.shape))


@pytest.mark.parametrize("argument_shape, shape", [((2, 3), (2, 3)), ((1, 3), (2, 3)), ((3,), (4, 3)), ((), (5,)),
                                                   ((1,), (2, 2)), ((), ())])
def test_a_one_argument_family_runs_the_protocol(hooks, argument_shape, shape):
    z = random_complex(*argument_shape)
    values, context = record_square(hooks, z, shape)
    assert values.shape == shape and values.dtype == np.complex128 and values.flags.c_contiguous
    np.testing.assert_allclose(values, np.broadcast_to(z * z, shape), rtol=1e-15)

    t = random_complex(*argument_shape)
    forward = context.pushforward(t)
    assert forward.shape == shape
    np.testing.assert_allclose(forward, np.broadcast_to(2 * z * t, shape), rtol=1e-14)
    h = 1e-6
    difference = (np.broadcast_to((z + h * t) ** 2 - (z - h * t) ** 2, shape)) / (2 * h)
    np.testing.assert_allclose(forward, difference, rtol=1e-8)

    c = random_complex(*shape)
    gradient = context.pullback(c)
    assert isinstance(gradient, np.ndarray) and gradient.shape == argument_shape
    np.testing.assert_allclose(gradient, numpy_reduce(np.conj(2 * np.broadcast_to(z, shape)) * c, argument_shape),
                               rtol=1e-13, atol=1e-14)
    # <c, J t> = <J^H c, t>
    np.testing.assert_allclose(np.vdot(c, forward), np.vdot(gradient, t), rtol=1e-12)


def test_derivative_methods_check_their_arguments(hooks):
    _, context = record_square(hooks, random_complex(3), (2, 3))
    for tangents in ((), (np.ones(3), np.ones(3))):
        with pytest.raises(ValueError, match=r"^expected 1 argument tangents$"):
            context.pushforward(*tangents)
    with pytest.raises(TypeError):
        context.pushforward(tangent=np.ones(3))
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[3\]$"):
        context.pushforward(np.ones((2, 3)))
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 3\)$"):
        context.pullback(np.ones(3))
    with pytest.raises(ValueError) as info:
        context.pullback("x")
    assert info.value.__notes__ == ["while processing 'cotangent'"]
    assert context.pushforward([1, 2, 3]).shape == (2, 3)  # array-likes are converted
    with pytest.raises(TypeError):
        type(context)()


def test_record_checks_come_before_the_evaluation_and_shaping_after_it(hooks):
    with pytest.raises(ValueError, match="^argument shapes must broadcast to output$"):
        hooks["square_record"](np.ones(2, dtype=complex), [2], [3])
    with pytest.raises(ValueError, match="^ShapeError/IncompatibleShape: incompatible shapes$"):
        hooks["square_record"](np.ones(3, dtype=complex), [2, 3], [3])
    values, context = hooks["square_record"](np.ones(0, dtype=complex), [0], [0])
    assert values.shape == (0,) and context.pullback(np.ones(0)).shape == (0,)


def test_a_two_argument_family_returns_a_tuple_of_gradients(hooks):
    a = random_complex(2, 1)
    b = random_complex(3)
    shape = (2, 3)
    values, context = hooks["product_record"](np.broadcast_to(a, shape).ravel(), np.broadcast_to(b, shape).ravel(),
                                             list(shape), [[2, 1], [3]])
    np.testing.assert_allclose(values, a * b, rtol=1e-15)
    ta, tb = random_complex(2, 1), random_complex(3)
    forward = context.pushforward(ta, tb)
    np.testing.assert_allclose(forward, ta * b + a * tb, rtol=1e-14)
    c = random_complex(*shape)
    ga, gb = context.pullback(c)
    np.testing.assert_allclose(ga, (np.conj(b) * c).sum(axis=1, keepdims=True), rtol=1e-13)
    np.testing.assert_allclose(gb, (np.conj(a) * c).sum(axis=0), rtol=1e-13)
    np.testing.assert_allclose(np.vdot(c, forward), np.vdot(ga, ta) + np.vdot(gb, tb), rtol=1e-12)
    with pytest.raises(ValueError, match=r"^expected 2 argument tangents$"):
        context.pushforward(ta)


def test_a_one_value_input_gets_the_summed_gradient(hooks):
    a = np.array([2 - 1j])
    b = random_complex(4)
    _, context = hooks["product_record"](a, b, [4], [[], [4]])
    ga, gb = context.pullback(np.ones(4))
    assert ga.shape == () and gb.shape == (4,)
    np.testing.assert_allclose(ga, np.conj(b).sum(), rtol=1e-14)


def test_the_context_rebuild_checks_flat_lengths_first(hooks):
    ones = np.ones(6, dtype=complex)
    context = hooks["product_context"](ones, np.ones(1, dtype=complex), [2, 3], [[2, 3], []])
    np.testing.assert_array_equal(context.pushforward(np.ones((2, 3)), 0), np.ones((2, 3)))
    with pytest.raises(ValueError, match="^output shape must match broadcast inputs$"):
        hooks["product_context"](ones[:5], ones[:1], [2, 3], [[3], [2, 5]])
    with pytest.raises(ValueError, match="^argument shapes must broadcast to output$"):
        hooks["product_context"](ones, ones[:1], [2, 3], [[2], []])
