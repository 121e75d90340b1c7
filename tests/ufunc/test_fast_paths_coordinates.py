"""The sixteen coordinate fast paths: which calls are computed directly and
which forwarded (seen in a fresh process whose fallback store is empty),
direct values against closed forms, against the fallback ufuncs and against
the coordinate records bit for bit, the error texts, and the docstrings."""
import json
import math
import subprocess
import sys
import warnings

import numpy as np
import pytest

import quorix_rs._native as native

KINDS = ["car2cyl", "car2sph", "cyl2car", "cyl2sph", "sph2car", "sph2cyl", "car2pol", "pol2car"]
DIMENSION = {kind: 2 if kind.endswith("pol") or kind.startswith("pol") else 3 for kind in KINDS}
WORDS = {"car": "Cartesian", "cyl": "cylindrical", "sph": "spherical", "pol": "polar"}
FINITE = "coordinates must be finite"
VECTOR_FINITE = "vector components must be finite"


@pytest.fixture(scope="module")
def fallback(hooks):
    return hooks["fallback_ufunc"]


# ---- The decision: direct or forwarded --------------------------------------------------------

# Runs in a fresh process whose registration fails, so that the fallback store stays empty: a direct
# call answers, a forwarded one raises RuntimeError. Each case is "function, arguments" as Python
# source; the report is the result as a list or the exception's type and text.
DECISION_SCRIPT = r"""
import ctypes, importlib.util, json, math, sys
import numpy as np

spec = importlib.util.find_spec("quorix_rs._native")
make = ctypes.PyDLL(spec.origin).quorix_native_test_hooks
make.restype = ctypes.py_object
make()["fail_registration"](1, 0)
module = importlib.util.module_from_spec(spec)
try:
    spec.loader.exec_module(module)
except RuntimeError:
    pass

class ListSubclass(list):
    pass

class ArraySubclass(np.ndarray):
    pass

report = []
for case in json.loads(sys.argv[1]):
    try:
        result = eval(case, {"np": np, "m": module, "nan": math.nan, "inf": math.inf,
                             "ListSubclass": ListSubclass, "ArraySubclass": ArraySubclass})
        report.append(["direct", str(result.dtype), [[v.real, v.imag] for v in result.tolist()]])
    except Exception as error:
        report.append([type(error).__name__, str(error)])
print(json.dumps(report))
"""

DIRECT_CASES = [
    ("m.car2cyl([1.0, 2.0, 3.0])", "float64"),
    ("m.car2cyl(points=[1.0, 2.0, 3.0])", "float64"),
    ("m.car2cyl([1.0, 2.0, 3.0], **{})", "float64"),
    ("m.car2cyl((1, True, 3))", "float64"),
    ("m.car2cyl(np.array([1.0, 2.0, 3.0]))", "float64"),
    ("m.car2cyl([np.float64(1.0), np.int64(2), 3.0])", "float64"),
    ("m.car2pol([3.0, 4.0])", "float64"),
    ("m.vcar2cyl([1.0, 0.0, 0.0], [1.0, 1.0, 0.0])", "float64"),
    ("m.vcar2cyl(points=[1.0, 1.0, 0.0], vector=(1, 0, 0))", "float64"),
    ("m.vcar2cyl([1j, 0, 0], [1.0, 0.0, 0.0])", "complex128"),
    ("m.vcar2cyl(np.array([1j, 0, 0]), np.array([1.0, 0.0, 0.0]))", "complex128"),
    ("m.vcar2cyl([np.complex128(1j), 0, 0], [1.0, 0, 0])", "complex128"),
    ("m.vcar2cyl([np.complex64(1j), 0, 0], [1.0, 0, 0])", "complex128"),
    ("m.vcar2cyl([np.array(1j), 0, 0], [1.0, 0, 0])", "complex128"),
    ("m.vpol2car([1.0, 2j], [1.0, 0.5])", "complex128"),
]

FORWARDED_CASES = [
    "m.car2cyl([1.0, 2.0])",                              # wrong length
    "m.car2pol([1.0, 2.0, 3.0])",
    "m.car2cyl(np.ones((1, 3)))",                         # two dimensions
    "m.car2cyl(np.array([1, 2, 3]))",                     # int64
    "m.car2cyl(np.arange(6.0)[::2])",                     # strided view
    "m.car2cyl(np.array([1.0, 2.0, 3.0], dtype='>f8'))",  # byte-swapped
    "m.car2cyl(np.array([1.0, 2.0, 3.0]).view(ArraySubclass))",
    "m.car2cyl(ListSubclass([1.0, 2.0, 3.0]))",
    "m.car2cyl(['1', 2.0, 3.0])",                         # an element that does not convert
    "m.car2cyl([1j, 0.0, 0.0])",                          # a complex point
    "m.car2cyl([np.complex128(1.0), 0.0, 0.0])",
    "m.car2cyl([np.array(1.0 + 0j), 0.0, 0.0])",
    "m.car2cyl([1.0, 2.0, 3.0], out=np.empty(3))",        # any option
    "m.car2cyl([1.0, 2.0, 3.0], np.empty(3))",
    "m.car2cyl([1.0, 2.0, 3.0], where=True)",
    "m.vcar2cyl([1.0, 0.0, 0.0], [1j, 0.0, 0.0])",        # complex point, real vector
    "m.vcar2cyl(['x', 0.0, 0.0], [1.0, 0.0, 0.0])",
    "m.vcar2cyl([1.0, 0.0], [1.0, 0.0, 0.0])",
    "m.vcar2cyl(np.array([1, 0, 0]), [1.0, 0.0, 0.0])",
]

ERROR_CASES = [
    ("m.car2cyl([1.0, nan, 0.0])", FINITE),
    ("m.car2pol((inf, 0.0))", FINITE),
    ("m.vcar2cyl([inf, 0, 0], [nan, 0, 0])", FINITE),  # the point is tested first
    ("m.vcar2cyl([1j, 0, 0], [nan, 0, 0])", FINITE),
    ("m.vcar2cyl([inf, 0, 0], [1.0, 0, 0])", VECTOR_FINITE),
    ("m.vsph2car([complex(0, nan), 0, 0], [1.0, 0, 0])", VECTOR_FINITE),
]


@pytest.fixture(scope="module")
def decisions(hooks):
    cases = [case for case, _ in DIRECT_CASES] + FORWARDED_CASES + [case for case, _ in ERROR_CASES]
    done = subprocess.run([sys.executable, "-c", DECISION_SCRIPT, json.dumps(cases)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return dict(zip(cases, json.loads(done.stdout)))


@pytest.mark.parametrize("case, dtype", DIRECT_CASES)
def test_plain_points_are_computed_without_the_store(decisions, case, dtype):
    report = decisions[case]
    assert report[:2] == ["direct", dtype]
    # The same call in this process gives the same values.
    got = eval(case, {"np": np, "m": native})
    assert got.dtype == dtype and [[v.real, v.imag] for v in got.tolist()] == report[2]


@pytest.mark.parametrize("case", FORWARDED_CASES)
def test_every_other_call_is_forwarded(decisions, case):
    assert decisions[case] == ["RuntimeError", "native ufuncs are not registered"]


@pytest.mark.parametrize("case, message", ERROR_CASES)
def test_direct_errors_need_no_store(decisions, case, message):
    assert decisions[case] == ["ValueError", message]
    with pytest.raises(ValueError, match=f"^{message}$"):
        eval(case, {"m": native, "nan": math.nan, "inf": math.inf})


# ---- Values ------------------------------------------------------------------------------------

def test_closed_values():
    zero = native.car2sph((0, 0, 0))
    assert type(zero) is np.ndarray and zero.dtype == np.float64 and zero.shape == (3,)
    assert zero.tolist() == [0.0, 0.0, 0.0]
    assert native.car2sph((0.0, 0.0, -1.0)).tolist() == [1.0, math.pi, 0.0]
    polar = native.pol2car([2, 0])
    assert polar.dtype == np.float64 and polar.tolist() == [2.0, 0.0]
    vector = native.vcar2cyl([1j, 0, 0], [1.0, 0.0, 0.0])
    assert vector.dtype == np.complex128 and vector.tolist() == [1j, 0j, 0j]
    # NumPy complex elements keep their imaginary parts, without a warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for element in (np.complex128(1j), np.complex64(1j), np.array(1j)):
            assert native.vcar2cyl([element, 0, 0], [1.0, 0, 0]).tolist() == [1j, 0j, 0j]


@pytest.mark.parametrize("scale", [1e200, 1e-200])
def test_planar_norm_neither_overflows_nor_underflows(scale):
    rho, phi = native.car2pol((3 * scale, 4 * scale))
    assert rho == pytest.approx(5 * scale, rel=1e-15) and phi == math.atan2(4, 3)


def test_forwarded_calls_give_the_ufunc_results():
    stack = native.car2cyl(np.array([[1.0, 2.0, 3.0]]))
    assert stack.shape == (1, 3)
    np.testing.assert_array_equal(stack[0], native.car2cyl([1.0, 2.0, 3.0]))
    out = np.empty(3)
    assert native.car2cyl([1.0, 2.0, 3.0], out=out) is out
    np.testing.assert_array_equal(out, native.car2cyl([1.0, 2.0, 3.0]))
    with pytest.raises(TypeError):
        native.vcar2cyl([1.0, 0.0, 0.0], [1j, 0.0, 0.0])  # NumPy has no loop for a complex point


def source_points(kind, count, rng):
    """Random points in the source system of `kind`, with the axis, the origin and the far and near points
    where the planar norm changes formula."""
    d = DIMENSION[kind]
    points = rng.uniform(-3.0, 3.0, (count, d))
    if kind[:3] in ("cyl", "pol"):
        points[:, 0] = np.abs(points[:, 0])
    if kind.startswith("sph"):
        points[:, 0], points[:, 1] = np.abs(points[:, 0]), np.abs(points[:, 1]) % math.pi
    points[:4] = 0.0
    points[1, d - 1], points[2, 0] = -1.0, 1e-160
    points[3] = 3e200
    return points


@pytest.mark.parametrize("kind", KINDS)
def test_direct_values_equal_the_fallback_ufunc_and_the_record_bit_for_bit(fallback, kind):
    rng = np.random.default_rng(KINDS.index(kind))
    d = DIMENSION[kind]
    points = source_points(kind, 1000, rng)
    vectors = rng.normal(size=(1000, d)) + 1j * rng.normal(size=(1000, d))
    point_function, vector_function = getattr(native, kind), getattr(native, "v" + kind)
    records, _ = native.coordinates_record(points, kind)
    vector_records, _ = native.vector_coordinates_record(vectors, points, kind, [1000, d], [[1000, d], [1000, d]])
    for i, (point, vector) in enumerate(zip(points, vectors)):
        direct = point_function(point.tolist())
        assert np.array_equal(direct, fallback(kind)(point[np.newaxis])[0]) and np.array_equal(direct, records[i])
        direct_complex = vector_function(vector, tuple(point))
        assert direct_complex.dtype == np.complex128
        assert np.array_equal(direct_complex, fallback("v" + kind)(vector[np.newaxis], point[np.newaxis])[0])
        assert np.array_equal(direct_complex, vector_records[i])
        direct_real = vector_function(list(vector.real), point)
        assert direct_real.dtype == np.float64
        assert np.array_equal(direct_real, fallback("v" + kind)(vector.real[np.newaxis], point[np.newaxis])[0])
        assert np.array_equal(direct_real, vector_records[i].real)


# ---- Binding, robustness and texts -------------------------------------------------------------

def test_binding_errors():
    with pytest.raises(TypeError, match=r"^car2cyl\(\) missing required argument 'points'$"):
        native.car2cyl()
    with pytest.raises(TypeError, match=r"^vcar2sph\(\) got multiple values for argument 'vector'$"):
        native.vcar2sph([1.0, 0, 0], [1.0, 0, 0], vector=[1.0, 0, 0])
    with pytest.raises(TypeError, match=r"^vpol2car\(\) missing required argument 'points'$"):
        native.vpol2car([1.0, 0.0])


class Shrinking:
    """A number whose conversion empties the list that holds it."""

    def __init__(self, holder):
        self.holder = holder

    def __float__(self):
        self.holder.clear()
        return 1.0


def test_a_list_changed_by_its_own_conversion_is_not_read_after_the_change():
    point = [0.0, 0.0, 0.0]
    point[0] = Shrinking(point)
    with pytest.raises(ValueError):  # forwarded with the now empty list; the ufunc refuses it
        native.car2cyl(point)


@pytest.mark.parametrize("kind", KINDS)
def test_names_and_docstrings(kind):
    source, target = WORDS[kind[:3]], WORDS[kind[-3:]]
    point, vector = getattr(native, kind), getattr(native, "v" + kind)
    assert point.__name__ == kind and vector.__name__ == "v" + kind
    assert point.__text_signature__ == "(points, *args, **kwargs)"
    assert vector.__text_signature__ == "(vector, points, *args, **kwargs)"
    assert point.__doc__ == (
        f"Transform {source} points to {target} coordinates.\n\n"
        "The last axis holds the components; ufunc options are supported.\n\n"
        f"Mirrors ``quorix.special.{kind}``.\n\nDifferences from quorix: ``ValueError`` for non-finite input.")
    assert vector.__doc__ == (
        f"Transform vector components from the {source} to the {target} basis.\n\n"
        "Positions are given in the input coordinate system; the last axis\n"
        "holds the components and ufunc options are supported.\n\n"
        f"Mirrors ``quorix.special.v{kind}``.\n\nDifferences from quorix: ``ValueError`` for non-finite input.")
