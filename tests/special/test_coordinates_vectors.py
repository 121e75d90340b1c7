"""Vector coordinate transforms from Python: values against rotation matrices
built from the target unit vectors, one vector or one point for every output
point, derivatives against central differences and the dot test, gradients of
one-vector inputs summed in point order, and the exact error texts."""
import math
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import quorix_rs._native as native

from coordinate_oracles import DIM, KINDS, numpy_vector, source_points

RNG = np.random.default_rng(2323)
AXIS = "coordinate derivative is undefined at this axis or origin"
FINITE = "coordinates must be finite"
LAST_AXIS = "last axis must match coordinate dimension"
INPUTS = "coordinate inputs must be one vector or the broadcast output size"


def record(vectors, points, kind):
    """vector_coordinates_record with the NumPy broadcast of both inputs as output."""
    shape = np.broadcast_shapes(vectors.shape, points.shape)
    return native.vector_coordinates_record(vectors, points, kind, list(shape), [list(vectors.shape),
                                                                                 list(points.shape)])


def complex_vectors(shape, d):
    return RNG.standard_normal(shape + (d,)) + 1j * RNG.standard_normal(shape + (d,))


# ---- Values ------------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_values_are_the_rotation_of_the_target_unit_vectors(kind):
    d = DIM[kind]
    points = source_points(kind, (3, 4), RNG)
    vectors = complex_vectors((3, 4), d)
    values, context = record(vectors, points, kind)
    assert type(context) is native.VectorCoordinatesContext
    assert values.dtype == np.complex128 and values.shape == (3, 4, d)
    np.testing.assert_allclose(values, numpy_vector(vectors, points, kind), rtol=1e-14, atol=1e-14)
    # A rotation keeps norms, real and imaginary parts alike.
    np.testing.assert_allclose(np.linalg.norm(values.real, axis=-1), np.linalg.norm(vectors.real, axis=-1), rtol=1e-14)
    np.testing.assert_allclose(np.linalg.norm(values.imag, axis=-1), np.linalg.norm(vectors.imag, axis=-1), rtol=1e-14)


@pytest.mark.parametrize("kind", ["car2sph", "sph2cyl", "pol2car"])
def test_one_vector_or_one_point_serves_every_output_point(kind):
    d = DIM[kind]
    points = source_points(kind, (4,), RNG)
    vector = complex_vectors((1,), d)
    values, _ = native.vector_coordinates_record(vector[0], points, kind, [4, d], [[1, d], [4, d]])
    np.testing.assert_allclose(values, numpy_vector(np.broadcast_to(vector, (4, d)), points, kind), rtol=1e-14,
                               atol=1e-14)
    vectors = complex_vectors((4,), d)
    values, _ = native.vector_coordinates_record(vectors, points[:1], kind, [4, d], [[4, d], [1, d]])
    np.testing.assert_allclose(values, numpy_vector(vectors, np.broadcast_to(points[:1], (4, d)), kind),
                               rtol=1e-14, atol=1e-14)


def test_basis_on_the_axis_and_off_it():
    x_hat = np.array([1, 0, 0], dtype=complex)
    at_y, _ = native.vector_coordinates_record(x_hat, np.array([0.0, 1.0, 0.0]), "car2cyl", [3], [[3], [3]])
    assert abs(at_y[0]) < 1e-16 and at_y[1] == -1 and at_y[2] == 0
    on_axis, _ = native.vector_coordinates_record(x_hat, np.array([0.0, 0.0, 5.0]), "car2cyl", [3], [[3], [3]])
    assert on_axis.tolist() == [1, 0, 0] and not np.signbit(on_axis.view(float)).any()
    empty, _ = native.vector_coordinates_record(x_hat, np.array([0.0, 0.0, 5.0]), "car2cyl", [0, 3], [[3], [3]])
    assert empty.shape == (0, 3) and empty.dtype == np.complex128


# ---- Derivatives ---------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_derivatives_match_central_differences_and_the_dot_test(kind):
    d = DIM[kind]
    points = source_points(kind, (2, 3), RNG)
    vectors = complex_vectors((2, 3), d)
    _, context = record(vectors, points, kind)
    dv, dp = complex_vectors((2, 3), d), RNG.standard_normal((2, 3, d))
    forward = context.pushforward(dv, dp)
    h = 1e-6
    up, _ = record(vectors + h * dv, points + h * dp, kind)
    down, _ = record(vectors - h * dv, points - h * dp, kind)
    np.testing.assert_allclose(forward, (up - down) / (2 * h), rtol=1e-7, atol=1e-8)
    c = complex_vectors((2, 3), d)
    gv, gp = context.pullback(c)
    assert gv.dtype == np.complex128 and gp.dtype == np.float64
    left = np.vdot(c, forward).real
    right = np.vdot(gv, dv).real + np.vdot(gp, dp)
    assert math.isclose(left, right, rel_tol=1e-12, abs_tol=1e-13)
    rebuilt = native.vector_coordinates_context(vectors, points, kind, [2, 3, d], [[2, 3, d], [2, 3, d]])
    np.testing.assert_array_equal(rebuilt.pushforward(dv, dp), forward)


def in_point_order(rows):
    """The rows summed one after the other, from zero."""
    total = np.zeros_like(rows[0])
    for row in rows:
        total = total + row
    return total


@pytest.mark.parametrize("kind", ["car2sph", "cyl2car", "car2pol"])
def test_gradients_of_one_vector_and_one_point_are_summed_in_point_order(kind):
    d = DIM[kind]
    points = source_points(kind, (5,), RNG)
    vectors = complex_vectors((5,), d)
    c = complex_vectors((5,), d)
    # One vector at five points: the vector gradient is the sum of the per-point ones.
    full_v = np.broadcast_to(vectors[:1], (5, d)).copy()
    gv_full, gp_full = record(full_v, points, kind)[1].pullback(c)
    _, one_vector = native.vector_coordinates_record(vectors[0], points, kind, [5, d], [[1, d], [5, d]])
    gv, gp = one_vector.pullback(c)
    assert gv.shape == (1, d) and gp.shape == (5, d)
    np.testing.assert_array_equal(gv[0], in_point_order(gv_full))
    np.testing.assert_array_equal(gp, gp_full)
    # One point under five vectors.
    full_p = np.broadcast_to(points[:1], (5, d)).copy()
    gv_full, gp_full = record(vectors, full_p, kind)[1].pullback(c)
    _, one_point = native.vector_coordinates_record(vectors, points[0], kind, [5, d], [[5, d], [d]])
    gv, gp = one_point.pullback(c)
    assert gp.shape == (d,)
    np.testing.assert_array_equal(gp, in_point_order(gp_full))
    np.testing.assert_array_equal(gv, gv_full)
    # Tangents are given with the argument shapes and broadcast onto the output.
    dv, dp = complex_vectors((1,), d), RNG.standard_normal((5, d))
    np.testing.assert_allclose(one_vector.pushforward(dv, dp),
                               record(full_v, points, kind)[1].pushforward(np.broadcast_to(dv, (5, d)), dp),
                               rtol=1e-15, atol=1e-15)


def test_axis_failures_of_the_angle_derivatives():
    v = np.array([1.0, 2.0, 3.0], dtype=complex)
    _, context = native.vector_coordinates_record(v, np.array([0.0, 0.0, 2.0]), "car2cyl", [3], [[3], [3]])
    with pytest.raises(ValueError, match=f"^{AXIS}$"):
        context.pushforward(np.zeros(3, complex), np.array([1.0, 0.0, 0.0]))
    assert context.pushforward(np.ones(3, complex), np.array([0.0, 0.0, 1.0])).tolist() == [1, 1, 1]
    with pytest.raises(ValueError, match=f"^{AXIS}$"):
        context.pullback(np.ones(3, complex))
    # The inverse kinds never fail: sph2car at r = 0.
    _, context = native.vector_coordinates_record(v, np.array([0.0, 0.3, 0.4]), "sph2car", [3], [[3], [3]])
    gv, gp = context.pullback(np.ones(3, complex))
    assert gp[0] == 0


# ---- Failures ------------------------------------------------------------------------------------

V3, P3 = np.ones(3, complex), np.array([0.3, 0.4, 0.5])


def vrecord(vectors=V3, points=P3, kind="car2sph", shape=(3,), argument_shapes=((3,), (3,))):
    return native.vector_coordinates_record(vectors, points, kind, list(shape), [list(s) for s in argument_shapes])


@pytest.mark.parametrize("call, error, text", [
    (lambda: vrecord(kind="Car2sph"), ValueError, "^unknown coordinate transform$"),
    (lambda: vrecord(shape=(4, 2), argument_shapes=((4, 2), (4, 2))), ValueError, f"^{LAST_AXIS}$"),
    (lambda: vrecord(shape=()), ValueError, f"^{LAST_AXIS}$"),
    (lambda: vrecord(argument_shapes=((), (3,))), ValueError, f"^{LAST_AXIS}$"),
    (lambda: vrecord(argument_shapes=((3,), (2,))), ValueError, f"^{LAST_AXIS}$"),
    (lambda: native.vector_coordinates_record(V3, P3, "car2sph", [3], [[3]]), ValueError,
     r"^expected a sequence of length 2 \(got 1\)"),
    (lambda: native.vector_coordinates_context(V3, P3, "car2sph", [3], [[3], [3], [3]]), ValueError,
     r"^expected a sequence of length 2 \(got 3\)"),
    (lambda: vrecord(shape=(2**40, 2**40, 3), argument_shapes=((3,), (3,))), ValueError,
     "^broadcast shape is too large$"),
    (lambda: vrecord(shape=(4, 3), argument_shapes=((2, 3), (3,))), ValueError,
     "^argument shapes must broadcast to output$"),
    (lambda: vrecord(vectors=np.ones(6, complex), shape=(2, 2, 3), argument_shapes=((2, 1, 3), (3,))), ValueError,
     f"^{INPUTS}$"),
    (lambda: vrecord(points=np.ones(6), shape=(4, 3), argument_shapes=((3,), (4, 3))), ValueError, f"^{INPUTS}$"),
    (lambda: vrecord(vectors=np.array([np.nan, 0, 0], complex), points=np.array([0, np.nan, 0])), ValueError,
     f"^{FINITE}$"),
    (lambda: vrecord(vectors=np.array([0, complex(0, np.inf), 0])), ValueError,
     "^vector components must be finite$"),
    (lambda: vrecord(kind="car2pol", shape=(2,), argument_shapes=((2,), (2,)), vectors=np.ones(2, complex)),
     ValueError, f"^{INPUTS}$"),
    (lambda: vrecord(vectors=V3.real), TypeError, "complex128"),
    (lambda: vrecord(points=[0.3, 0.4, 0.5]), TypeError, "ndarray"),
    (lambda: native.VectorCoordinatesContext(), TypeError, "VectorCoordinatesContext"),
])
def test_failures(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_rebuilt_context_accepts_non_finite_inputs_and_the_core_reports_them():
    bad_vector = np.array([0, 0, np.nan], complex)
    context = native.vector_coordinates_context(bad_vector, P3, "cyl2sph", [3], [[3], [3]])
    with pytest.raises(ValueError, match="^vector and tangent must be finite$"):
        context.pushforward(V3, P3)
    with pytest.raises(ValueError, match="^vector and cotangent must be finite$"):
        context.pullback(V3)
    context = native.vector_coordinates_context(bad_vector, np.array([np.inf, 0, 0]), "cyl2sph", [3], [[3], [3]])
    with pytest.raises(ValueError, match=f"^{FINITE}$"):
        context.pushforward(V3, P3)
    with pytest.raises(ValueError, match=f"^{FINITE}$"):
        context.pullback(V3)


def test_tangent_and_cotangent_checks():
    _, context = vrecord(shape=(2, 3), argument_shapes=((3,), (2, 3)), points=np.ones((2, 3)))
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[3\]$"):
        context.pushforward(np.ones((2, 3), complex), np.ones((2, 3)))
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[2, 3\]$"):
        context.pushforward(V3, np.full((2, 3), np.nan))
    with pytest.raises(ValueError, match="^tangent of a real input must be real"):
        context.pushforward(V3, np.ones((2, 3)) + 1j)
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 3\)$"):
        context.pullback(np.ones(3, complex))


def test_contexts_serve_several_threads_at_once():
    points = source_points("car2sph", (200,), RNG)
    vectors = complex_vectors((200,), 3)
    _, context = record(vectors, points, "car2sph")
    dv, dp, c = complex_vectors((200,), 3), RNG.standard_normal((200, 3)), complex_vectors((200,), 3)
    want = context.pushforward(dv, dp), context.pullback(c)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: (context.pushforward(dv, dp), context.pullback(c)), range(16)))
    for forward, (gv, gp) in results:
        np.testing.assert_array_equal(forward, want[0])
        np.testing.assert_array_equal(gv, want[1][0])
        np.testing.assert_array_equal(gp, want[1][1])


def test_signatures_and_docstrings():
    signature = "(vectors, points, kind, shape, argument_shapes)"
    assert native.vector_coordinates_record.__text_signature__ == signature
    assert native.vector_coordinates_context.__text_signature__ == signature
    assert native.vector_coordinates_record.__doc__.endswith(
        "Record vector components in another coordinate system: `special::coordinates::vector`.")
    assert native.vector_coordinates_context.__doc__.endswith(
        "Restore an input-only vector context without evaluating converted vectors.")
    assert native.VectorCoordinatesContext.__doc__ == (
        "The context of `vector_coordinates_record`: copies of the vectors and the points.")
    assert native.VectorCoordinatesContext.pushforward.__text_signature__ == "($self, vectors_tangent, points_tangent)"
    assert native.VectorCoordinatesContext.pullback.__text_signature__ == "($self, cotangent)"
