"""Point coordinate transforms from Python: values against the NumPy formulas,
round trips, exact points and extreme magnitudes, the fused length, derivatives
against central differences and the dot test, the axis and origin rules and
the exact error texts."""
import math
from fractions import Fraction

import numpy as np
import pytest

import quorix_rs._native as native

from coordinate_oracles import DIM, KINDS, numpy_point, source_points

RNG = np.random.default_rng(23)

AXIS = "coordinate derivative is undefined at this axis or origin"
FINITE = "coordinates must be finite"


def fused_length(a, b):
    """sqrt(fma(a, a, b * b)) with one rounding of the fused sum (exact rationals)."""
    return math.sqrt(float(Fraction(a) * Fraction(a) + Fraction(b * b)))


# ---- Values ------------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_values_match_the_numpy_formulas(kind):
    points = source_points(kind, (4, 5), RNG)
    values, context = native.coordinates_record(points, kind)
    assert type(context) is native.CoordinatesContext
    assert values.dtype == np.float64 and values.shape == points.shape and values.flags.c_contiguous
    np.testing.assert_allclose(values, numpy_point(points, kind), rtol=1e-14, atol=1e-14)


@pytest.mark.parametrize("there, back, start", [
    ("car2sph", "sph2car", "car"), ("car2cyl", "cyl2car", "car"), ("car2pol", "pol2car", "car"),
    ("cyl2sph", "sph2cyl", "cyl"),
])
def test_round_trips(there, back, start):
    points = source_points(there, (50,), RNG)
    converted, _ = native.coordinates_record(points, there)
    again, _ = native.coordinates_record(converted, back)
    np.testing.assert_allclose(again, points, rtol=1e-14, atol=1e-14)


@pytest.mark.parametrize("kind, point, want", [
    ("car2sph", (0.0, 0.0, -1.0), (1.0, math.pi, 0.0)),
    ("car2sph", (0.0, 0.0, 0.0), (0.0, 0.0, 0.0)),
    ("car2cyl", (-1.0, 0.0, 5.0), (1.0, math.pi, 5.0)),
    ("car2pol", (3e200, 4e200), (5e200, math.atan2(4, 3))),
    ("car2pol", (3e-200, 4e-200), (5e-200, math.atan2(4, 3))),
])
def test_exact_points_and_extreme_magnitudes(kind, point, want):
    values, _ = native.coordinates_record(np.array([point]), kind)
    if abs(point[0]) > 1e100 or 0 < abs(point[0]) < 1e-100:
        np.testing.assert_allclose(values[0], want, rtol=4e-16, atol=0)  # no overflow, no underflow
    else:
        assert tuple(values[0]) == want


def test_lengths_are_the_fused_square_root_where_it_differs_from_hypot():
    xy = RNG.uniform(-3, 3, (4000, 2))
    differing = [(x, y) for x, y in xy if fused_length(x, y) != math.hypot(x, y)][:20]
    assert differing, "no point where the fused length differs from hypot"
    points = np.array([(x, y, 0.5) for x, y in differing])
    cylindrical, _ = native.coordinates_record(points, "car2cyl")
    spherical, _ = native.coordinates_record(points, "car2sph")
    for (x, y), rho, r in zip(differing, cylindrical[:, 0], spherical[:, 0]):
        assert rho == fused_length(x, y)
        assert r == fused_length(fused_length(x, y), 0.5)


def test_any_strides_and_shapes():
    base = source_points("car2sph", (6, 8), RNG)
    strided = base[::2, ::-3]
    values, _ = native.coordinates_record(strided, "car2sph")
    np.testing.assert_array_equal(values, native.coordinates_record(np.ascontiguousarray(strided), "car2sph")[0])
    empty, context = native.coordinates_record(np.zeros((0, 3)), "car2cyl")
    assert empty.shape == (0, 3) and empty.dtype == np.float64
    assert context.pushforward(np.zeros((0, 3))).shape == (0, 3)
    values, context = native.coordinates_record(source_points("car2cyl", (2, 4), RNG), "car2cyl")
    assert values.shape == (2, 4, 3)
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[2, 4, 3\]$"):
        context.pushforward(np.zeros((4, 3)))
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 4, 3\)$"):
        context.pullback(np.zeros((4, 3)))


# ---- Derivatives ---------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_derivatives_match_central_differences_and_the_dot_test(kind):
    points = source_points(kind, (3, 4), RNG)
    _, context = native.coordinates_record(points, kind)
    tangent = RNG.standard_normal(points.shape)
    cotangent = RNG.standard_normal(points.shape)
    forward = context.pushforward(tangent)
    h = 1e-6
    up, _ = native.coordinates_record(points + h * tangent, kind)
    down, _ = native.coordinates_record(points - h * tangent, kind)
    np.testing.assert_allclose(forward, (up - down) / (2 * h), rtol=1e-7, atol=1e-8)
    gradient = context.pullback(cotangent)
    assert gradient.shape == points.shape and gradient.dtype == np.float64
    assert math.isclose(np.vdot(cotangent, forward), np.vdot(gradient, tangent), rel_tol=1e-12, abs_tol=1e-13)
    # A rebuilt context differentiates the same way.
    rebuilt = native.coordinates_context(points, kind)
    np.testing.assert_array_equal(rebuilt.pushforward(tangent), forward)
    np.testing.assert_array_equal(rebuilt.pullback(cotangent), gradient)


@pytest.mark.parametrize("kind, point, method, direction, want", [
    ("car2cyl", (0, 0, 0), "pushforward", (1, 0, 0), AXIS),
    ("car2cyl", (0, 0, 0), "pushforward", (0, 0, 2), (0, 0, 2)),
    ("car2cyl", (0, 0, 1), "pullback", (0, 1, 0), AXIS),
    ("car2pol", (0, 0), "pushforward", (0, 1), AXIS),
    ("car2pol", (0, 0), "pullback", (0, 0), (0, 0)),
    ("cyl2sph", (0, 1, 0), "pushforward", (0, 0, 1), AXIS),
    ("cyl2sph", (0, 1, 0), "pushforward", (0, 3, 0), (0, 0, 3)),
    ("cyl2sph", (0, 1, 0), "pullback", (0, 0, 3), (0, 3, 0)),
    ("car2sph", (0, 0, 0), "pushforward", (0, 0, 1), AXIS),
    ("car2sph", (0, 0, 5), "pullback", (1, 0, 0), (0, 0, 1)),
    ("car2sph", (0, 0, 5), "pullback", (0, 0, 1), AXIS),
    ("sph2car", (0, 0.3, 0.4), "pushforward", (1, 1, 1), None),
    ("sph2cyl", (0, 0.3, 0.4), "pullback", (1, 1, 1), None),
])
def test_axis_and_origin_rules(kind, point, method, direction, want):
    _, context = native.coordinates_record(np.array([point], dtype=float), kind)
    call = getattr(context, method)
    if want == AXIS:
        with pytest.raises(ValueError, match=f"^{AXIS}$"):
            call(np.array([direction], dtype=float))
    else:
        result = call(np.array([direction], dtype=float))
        if want is not None:
            assert tuple(result[0]) == want


def test_real_cotangent_drops_imaginary_parts_but_a_tangent_must_be_real():
    points = source_points("car2sph", (2,), RNG)
    _, context = native.coordinates_record(points, "car2sph")
    cotangent = RNG.standard_normal((2, 3))
    np.testing.assert_array_equal(context.pullback(cotangent + 1j * RNG.standard_normal((2, 3))),
                                  context.pullback(cotangent))
    np.testing.assert_array_equal(context.pushforward(cotangent + 0j), context.pushforward(cotangent))
    with pytest.raises(ValueError, match="^tangent of a real input must be real"):
        context.pushforward(cotangent + 1e-3j)


# ---- Failures ------------------------------------------------------------------------------------

GOOD = np.array([[0.3, 0.4, 0.5]])


@pytest.mark.parametrize("call, error, text", [
    (lambda: native.coordinates_record(GOOD, "CAR2SPH"), ValueError, "unknown coordinate transform"),
    (lambda: native.coordinates_record(GOOD, "car2sph "), ValueError, "unknown coordinate transform"),
    (lambda: native.coordinates_context(GOOD, "car2xyz"), ValueError, "unknown coordinate transform"),
    (lambda: native.coordinates_record(np.zeros((5, 3)), "car2pol"), ValueError,
     "last axis must match coordinate dimension"),
    (lambda: native.coordinates_record(np.array(1.0), "car2cyl"), ValueError,
     "last axis must match coordinate dimension"),
    (lambda: native.coordinates_context(np.zeros((2, 2)), "sph2car"), ValueError,
     "last axis must match coordinate dimension"),
    (lambda: native.coordinates_record(np.array([[0.0, 1.0, 2.0], [1.0, np.nan, 0.0]]), "car2cyl"), ValueError,
     FINITE),
    (lambda: native.coordinates_record(np.array([[np.inf, 1.0]]), "pol2car"), ValueError, FINITE),
    (lambda: native.coordinates_context(GOOD, "car2cyl").pullback(np.full((1, 3), np.nan)), ValueError,
     r"cotangent must be finite with shape \(1, 3\)"),
    (lambda: native.coordinates_context(GOOD, "car2cyl").pushforward(np.full((1, 3), np.inf)), ValueError,
     r"tangent must be finite with shape \[1, 3\]"),
    (lambda: native.coordinates_record([[0.3, 0.4, 0.5]], "car2cyl"), TypeError, "ndarray"),
    (lambda: native.coordinates_record(GOOD.astype(np.float32), "car2cyl"), TypeError, "ndarray"),
    (lambda: native.coordinates_record(GOOD, 3), TypeError, "str"),
    (lambda: native.CoordinatesContext(), TypeError, "CoordinatesContext"),
])
def test_failures(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_rebuilt_context_accepts_non_finite_points_and_fails_at_the_first_derivative():
    points = np.array([[0.3, 0.4, 0.5], [np.nan, 0.0, 1.0]])
    context = native.coordinates_context(points, "car2sph")
    with pytest.raises(ValueError, match=f"^{FINITE}$"):
        context.pushforward(np.ones((2, 3)))
    with pytest.raises(ValueError, match=f"^{FINITE}$"):
        context.pullback(np.ones((2, 3)))


def test_parameter_errors_name_the_parameter():
    with pytest.raises(TypeError) as raised:
        native.coordinates_record(GOOD, kind=None)
    assert "while processing 'kind'" in raised.value.__notes__[0]


def test_signatures_and_docstrings():
    assert native.coordinates_record.__text_signature__ == "(points, kind)"
    assert native.coordinates_record.__doc__.endswith(
        "Record points in another coordinate system: `special::coordinates::point`.")
    assert native.coordinates_context.__doc__.endswith(
        "Restore an input-only point context without evaluating converted coordinates.")
    assert native.CoordinatesContext.__doc__ == (
        "The context of `coordinates_record`: a copy of the points, whose shape the\n"
        "values and the gradients share.")
    assert native.CoordinatesContext.pushforward.__text_signature__ == "($self, points_tangent)"
    assert native.CoordinatesContext.pullback.__text_signature__ == "($self, cotangent)"
