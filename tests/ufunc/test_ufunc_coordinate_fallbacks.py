"""The sixteen coordinate-transform fallback ufuncs: values against NumPy's
formulas and against the unit vectors of both bases, the closed values at
axes, signed zeros and extreme scales, the finiteness checks and partial
writes, the loops and texts, and NumPy's floating-point flags."""
import numpy as np
import pytest

import quorix_rs._native as native

TRANSFORMS = ["car2cyl", "car2sph", "cyl2car", "cyl2sph", "sph2car", "sph2cyl", "car2pol", "pol2car"]
SYSTEMS = {"car": ("Cartesian", "Cartesian"), "cyl": ("Cylindrical", "cylindrical"),
           "sph": ("Spherical", "spherical"), "pol": ("Polar", "polar")}


@pytest.fixture(scope="module")
def fallback(hooks):
    return hooks["fallback_ufunc"]


def dimension(name):
    return 2 if "pol" in name else 3


# ---- NumPy's formulations, applied to the input coordinates -----------------------------------

def numpy_point(name, p):
    a, b = p[..., 0], p[..., 1]
    c = p[..., 2] if p.shape[-1] == 3 else None
    if name == "car2cyl":
        return np.stack([np.hypot(a, b), np.arctan2(b, a), c], axis=-1)
    if name == "car2sph":
        rho = np.hypot(a, b)
        return np.stack([np.hypot(rho, c), np.arctan2(rho, c), np.arctan2(b, a)], axis=-1)
    if name == "cyl2car":
        return np.stack([a * np.cos(b), a * np.sin(b), c], axis=-1)
    if name == "cyl2sph":
        return np.stack([np.hypot(a, c), np.arctan2(a, c), b], axis=-1)
    if name == "sph2car":
        rho = a * np.sin(b)
        return np.stack([rho * np.cos(c), rho * np.sin(c), a * np.cos(b)], axis=-1)
    if name == "sph2cyl":
        return np.stack([a * np.sin(b), c, a * np.cos(b)], axis=-1)
    if name == "car2pol":
        return np.stack([np.hypot(a, b), np.arctan2(b, a)], axis=-1)
    return np.stack([a * np.cos(b), a * np.sin(b)], axis=-1)


def basis(system, cartesian):
    """Rows: the unit vectors of the system's basis at the Cartesian points, in Cartesian components."""
    x, y, z = cartesian[..., 0], cartesian[..., 1], cartesian[..., 2]
    phi = np.arctan2(y, x)
    theta = np.arctan2(np.hypot(x, y), z)
    one, zero = np.ones_like(x), np.zeros_like(x)
    cp, sp, ct, st = np.cos(phi), np.sin(phi), np.cos(theta), np.sin(theta)
    rows = {
        "car": [[one, zero, zero], [zero, one, zero], [zero, zero, one]],
        "cyl": [[cp, sp, zero], [-sp, cp, zero], [zero, zero, one]],
        "sph": [[st * cp, st * sp, ct], [ct * cp, ct * sp, -st], [-sp, cp, zero]],
        "pol": [[cp, sp, zero], [-sp, cp, zero], [zero, zero, one]],
    }[system]
    return np.moveaxis(np.array(rows), (0, 1), (-2, -1))


def source_points(name, cartesian):
    """The Cartesian points written in the source system of the transform."""
    system = name[:3]
    if system == "car":
        return cartesian
    if system in ("cyl", "pol"):
        return numpy_point("car2cyl", cartesian)
    return numpy_point("car2sph", cartesian)


def random_cartesian(count, seed):
    return np.random.default_rng(seed).uniform(-3.0, 3.0, (count, 3))


# ---- Values ----------------------------------------------------------------------------------

@pytest.mark.parametrize("name", TRANSFORMS)
def test_point_transforms_equal_numpy_formulas(fallback, name):
    d = dimension(name)
    cartesian = random_cartesian(400, 1)
    if d == 2:
        cartesian[:, 2] = 0.0
    points = source_points(name, cartesian)[:, :d]
    got = fallback(name)(points)
    np.testing.assert_allclose(got, numpy_point(name, points), rtol=1e-15, atol=1e-15)


@pytest.mark.parametrize("name", TRANSFORMS)
def test_vector_transforms_equal_the_change_of_basis(fallback, name):
    # v_target = E_target E_source^T v with the unit vectors as rows of E.
    d = dimension(name)
    rng = np.random.default_rng(2)
    cartesian = random_cartesian(300, 3)
    if d == 2:
        cartesian[:, 2] = 0.0
    points = source_points(name, cartesian)[:, :d]
    change = basis(name[4:], cartesian) @ np.swapaxes(basis(name[:3], cartesian), -1, -2)
    change = change[:, :d, :d]
    v = rng.normal(size=(300, d)) + 1j * rng.normal(size=(300, d))
    ufunc = fallback("v" + name)
    want = np.einsum("nij,nj->ni", change, v)
    np.testing.assert_allclose(ufunc(v.real, points), want.real, rtol=1e-14, atol=1e-14)
    complex_result = ufunc(v, points)
    assert complex_result.dtype == np.complex128
    np.testing.assert_allclose(complex_result, want, rtol=1e-14, atol=1e-14)
    # The complex loop is the real loop on each part, bit for bit.
    assert np.array_equal(complex_result.real, ufunc(v.real, points))
    assert np.array_equal(complex_result.imag, ufunc(v.imag, points))


@pytest.mark.parametrize("name", TRANSFORMS)
def test_loops_agree_bit_for_bit_with_the_coordinate_bindings(fallback, name):
    # Both run the core's one evaluation of the transforms, with its planar norm.
    d = dimension(name)
    rng = np.random.default_rng(6)
    points = rng.uniform(-3.0, 3.0, (200, d))
    points[:5] *= np.array([1e200, 1e-200, 0.0, -0.0, 1e150])[:, None]
    np.testing.assert_array_equal(fallback(name)(points), native.coordinates_record(points, name)[0])
    v = rng.normal(size=(200, d)) + 1j * rng.normal(size=(200, d))
    record = native.vector_coordinates_record(v, points, name, (200, d), ((200, d), (200, d)))[0]
    np.testing.assert_array_equal(fallback("v" + name)(v, points), record)


CLOSED_POINTS = [
    ("car2cyl", (0.0, 0.0, 5.0), (0.0, 0.0, 5.0)),
    ("car2sph", (0.0, 0.0, 0.0), (0.0, 0.0, 0.0)),
    ("car2sph", (0.0, 0.0, -2.0), (2.0, np.pi, 0.0)),
    ("car2cyl", (-0.0, 0.0, 1.0), (0.0, np.pi, 1.0)),
    ("car2cyl", (0.0, -0.0, 1.0), (0.0, -0.0, 1.0)),
    ("car2cyl", (-1.0, -0.0, 0.0), (1.0, -np.pi, 0.0)),
    ("car2cyl", (-1.0, 0.0, 0.0), (1.0, np.pi, 0.0)),
    ("car2pol", (3.0, 4.0), (5.0, np.arctan2(4.0, 3.0))),
    ("cyl2sph", (-1.0, 0.5, 0.0), (1.0, -np.pi / 2, 0.5)),
    ("sph2cyl", (-2.0, np.pi / 2, 0.3), (-2.0, 0.3, -2.0 * np.cos(np.pi / 2))),
]


@pytest.mark.parametrize("name, point, want", CLOSED_POINTS)
def test_closed_points_and_signed_zeros(fallback, name, point, want):
    got = fallback(name)(np.array(point))
    assert got.tolist() == list(want)
    assert np.array_equal(np.signbit(got), np.signbit(np.array(want)))


@pytest.mark.parametrize("scale", [1e200, 1e-200])
def test_planar_norm_neither_overflows_nor_underflows(fallback, scale):
    rho, phi = fallback("car2pol")(np.array([3.0 * scale, 4.0 * scale]))
    assert rho == pytest.approx(5.0 * scale, rel=1e-15) and phi == np.arctan2(4.0, 3.0)
    r = fallback("car2sph")(np.array([3.0 * scale, 0.0, 4.0 * scale]))[0]
    assert r == pytest.approx(5.0 * scale, rel=1e-15)


def test_vector_loops_ignore_the_coordinates_they_do_not_use(fallback):
    v = np.array([1.0, 2.0, 3.0])
    assert fallback("vcar2cyl")(v, np.array([4.0, 0.0, 0.0])).tolist() == [1.0, 2.0, 3.0]
    assert fallback("vcar2cyl")(v, np.array([0.0, 0.0, 7.0])).tolist() == [1.0, 2.0, 3.0]
    e_rho = np.array([1.0, 0.0, 0.0])
    for point in ([0.0, 0.0, 0.0], [5.0, 0.0, 2.0]):
        assert fallback("vcyl2car")(e_rho, np.array(point)).tolist() == [1.0, 0.0, 0.0]


def test_core_axes_follow_the_steps(fallback):
    # Components read through a transposed view: the last axis is the core axis whatever its step.
    points = random_cartesian(5, 4).T.copy()
    got = fallback("car2sph")(points.T)
    np.testing.assert_array_equal(got, fallback("car2sph")(np.ascontiguousarray(points.T)))
    out = np.zeros((3, 5)).T
    fallback("car2sph")(points.T, out=out)
    np.testing.assert_array_equal(out, got)


# ---- Failures ----------------------------------------------------------------------------------

FAILURES = [
    ("car2cyl", None, [1.0, np.nan, 0.0], "coordinates must be finite"),
    ("car2pol", None, [np.inf, 0.0], "coordinates must be finite"),
    ("vcar2cyl", [1.0, 1.0, 1.0], [1.0, 1.0, np.nan], "coordinates must be finite"),  # z is unused
    ("vcar2cyl", [np.nan, 1.0, 1.0], [1.0, 1.0, np.nan], "coordinates must be finite"),  # the point first
    ("vsph2cyl", [1.0, np.inf, 1.0], [1.0, 1.0, 1.0], "vector components must be finite"),
    ("vpol2car", [1.0, complex(0.0, np.nan)], [1.0, 1.0], "vector components must be finite"),
]


@pytest.mark.parametrize("name, vector, bad_point, message", FAILURES)
def test_first_failing_element_ends_the_run_with_earlier_outputs_written(fallback, name, vector, bad_point, message):
    d = len(bad_point)
    points = np.array([[1.0, 0.5, 0.25][:d], bad_point, [2.0, 1.0, 0.5][:d]])
    ufunc = fallback(name)
    if vector is None:
        out = np.full((3, d), 7.0)
        arguments = (points,)
    else:
        dtype = np.complex128 if any(isinstance(c, complex) for c in vector) else np.float64
        vectors = np.array([np.ones(d), vector, np.ones(d)], dtype=dtype)
        out = np.full((3, d), 7.0, dtype=dtype)
        arguments = (vectors, points)
    with pytest.raises(ValueError, match=f"^{message}$"):
        ufunc(*arguments, out=out)
    assert not np.any(out[0] == 7.0)
    assert np.all(out[1:] == 7.0)


def test_vector_ufuncs_take_no_complex_points(fallback):
    with pytest.raises(TypeError):
        fallback("vcar2cyl")(np.ones(3), np.ones(3, dtype=np.complex128))


def test_overflow_flag_is_left_for_numpy_and_cleared_after_a_failure(fallback):
    huge = np.array([1.7e308, 1.7e308, 0.0])
    diagonal = np.array([1.0, 1.0, 0.0])
    with np.errstate(over="raise"):
        with pytest.raises(FloatingPointError):
            fallback("vcar2cyl")(huge, diagonal)
        # The overflow of element 0 is dropped when element 1 fails.
        with pytest.raises(ValueError, match="^coordinates must be finite$"):
            fallback("vcar2cyl")(huge, np.array([diagonal, [np.nan, 0.0, 0.0]]))


# ---- Loops and texts ---------------------------------------------------------------------------

@pytest.mark.parametrize("name", TRANSFORMS)
def test_loops_signatures_and_docstrings(fallback, name):
    d = dimension(name)
    point, vector = fallback(name), fallback("v" + name)
    assert point.__name__ == name and vector.__name__ == "v" + name
    assert point.types == ["d->d"] and vector.types == ["dd->d", "Dd->D"]
    assert point.signature == f"({d})->({d})" and vector.signature == f"({d}),({d})->({d})"
    source, target = SYSTEMS[name[:3]], SYSTEMS[name[4:]]
    point_doc = (
        f"{name}(r, /, out=None)\n\n{source[0]} points ``r`` in {target[1]} coordinates; the last axis holds the "
        f"components.\n\nMirrors ``quorix.special.{name}``.\n\n"
        "Differences from quorix: ``ValueError`` for non-finite input."
    )
    vector_doc = (
        f"v{name}(v, r, /, out=None)\n\n{source[0]} vector components ``v`` at the {source[1]} points ``r`` in the "
        f"{target[1]} basis; the last axis holds the components.\n\nMirrors ``quorix.special.v{name}``.\n\n"
        "Differences from quorix: ``ValueError`` for non-finite input."
    )
    assert point.__doc__.endswith("\n\n" + point_doc)
    assert vector.__doc__.endswith("\n\n" + vector_doc)
