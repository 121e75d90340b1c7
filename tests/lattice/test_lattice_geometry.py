"""Lattice geometry bindings: cube points, first Brillouin zone and diffraction
orders against brute-force enumerations (itertools.product, NumPy)."""
import itertools
import math
import re

import numpy as np
import pytest

import quorix_rs._native as native

TWO_PI = 2 * math.pi
S3 = math.sqrt(3.0)


def raises(kind, text):
    return pytest.raises(kind, match=f"^{re.escape(text)}$")


def note_of(excinfo):
    return getattr(excinfo.value, "__notes__", [])


# ---- lattice_cube -------------------------------------------------------------------


@pytest.mark.parametrize("dim", [1, 2, 3])
@pytest.mark.parametrize("n", [0, 1, 2, 3])
@pytest.mark.parametrize("edge", [False, True])
def test_cube_equals_product_enumeration(dim, n, edge):
    expected = [p for p in itertools.product(range(-n, n + 1), repeat=dim) if not edge or max(map(abs, p)) == n]
    points = native.lattice_cube(dim, n, edge)
    assert points.dtype == np.int64 and points.flags.c_contiguous and points.shape == (len(expected), dim)
    assert [tuple(p) for p in points.tolist()] == expected


def test_cube_listed_cases():
    assert native.lattice_cube(2, 1, True).tolist() == [
        [-1, -1], [-1, 0], [-1, 1], [0, -1], [0, 1], [1, -1], [1, 0], [1, 1]]
    assert native.lattice_cube(3, 0, True).tolist() == [[0, 0, 0]]
    assert native.lattice_cube(dim=2, n=1, edge=False).shape == (9, 2)


@pytest.mark.parametrize("args", [(0, 1, False), (4, 1, True), (2, -1, False)])
def test_cube_refuses_dimension_and_size(args):
    with raises(ValueError, "cube requires dimension 1, 2 or 3 and nonnegative size"):
        native.lattice_cube(*args)


def test_cube_output_overflow():
    with raises(ValueError, "cube output size overflows"):
        native.lattice_cube(3, 2**62, False)


@pytest.mark.parametrize(
    "args, kind, name",
    [((-1, 1, False), OverflowError, "dim"), ((2**64, 1, False), OverflowError, "dim"),
     ((2, 2**63, False), OverflowError, "n"), ((2, 1.0, False), TypeError, "n"), ((2, 1, 1), TypeError, "edge")],
)
def test_cube_conversion_errors_name_the_argument(args, kind, name):
    with pytest.raises(kind) as excinfo:
        native.lattice_cube(*args)
    assert f"while processing '{name}'" in note_of(excinfo)


# ---- first_brillouin ------------------------------------------------------------------

BASES = {
    "square": np.array([[TWO_PI, 0.0], [0.0, TWO_PI]]),
    "hexagonal": np.array([[TWO_PI, -TWO_PI / S3], [0.0, 2 * TWO_PI / S3]]),
    "oblique": np.array([[1.0, 0.2], [-0.3, 1.4]]),
    "simple cubic": TWO_PI * np.eye(3),
    "fcc": TWO_PI * np.array([[-1.0, 1, 1], [1, -1, 1], [1, 1, -1]]),
    "bcc": TWO_PI * np.array([[0.0, 1, 1], [1, 0, 1], [1, 1, 0]]),
}


def brute_force_shortest(k, b):
    """min |k + G| over G = n . b with |n_i| <= 6."""
    n = np.array(list(itertools.product(range(-6, 7), repeat=len(k))), dtype=float)
    return np.sqrt(((k + n @ b) ** 2).sum(axis=1)).min()


@pytest.mark.parametrize("name", list(BASES))
def test_first_brillouin_is_shortest_equivalent(name):
    b = BASES[name]
    dim = len(b)
    rng = np.random.default_rng(34)
    scale = np.linalg.norm(b[0])
    for _ in range(25):
        k = rng.uniform(-3, 3, dim) * scale
        before = k.copy()
        reduced = native.first_brillouin(k, b, dim, 20)
        assert reduced.dtype == np.float64 and reduced.shape == (dim,)
        np.testing.assert_array_equal(k, before)  # the caller's array is only read
        coefficients = np.linalg.solve(b.T, reduced - k)  # reduced - k = coefficients . b
        np.testing.assert_allclose(coefficients, np.round(coefficients), rtol=0, atol=1e-9)
        assert abs(np.linalg.norm(reduced) - brute_force_shortest(k, b)) <= 1e-12


def test_first_brillouin_square_case_and_layouts():
    b = TWO_PI * np.eye(2)
    assert native.first_brillouin(np.array([7.0, 0.0]), b, 2, 5).tolist() == [7 - TWO_PI, 0.0]
    # Strided and Fortran-ordered inputs are read by their strides.
    k = np.array([7.0, -1.0, 0.0, -1.0])[::2]
    skew = np.asfortranarray(BASES["oblique"])
    assert native.first_brillouin(k, skew, 2, 5).tolist() == native.first_brillouin(
        k.copy(), np.ascontiguousarray(skew), 2, 5).tolist()
    assert native.first_brillouin(k=k, b=b, dim=2, n=5).tolist() == [7 - TWO_PI, 0.0]
    # Ties round to even (2.5 -> 2, -1.5 -> -2) and the size-reduced vector wins
    # over equally short neighbours.
    assert native.first_brillouin(np.array([2.5, -1.5]), np.eye(2), 2, 3).tolist() == [0.5, 0.5]


def test_first_brillouin_pass_limit():
    # A long, nearly parallel 3D basis (3D bases are not tested for minimality)
    # needs several passes; each pass starts from the previous result, so a
    # limit n equals n + 1 one-pass reductions in a row.
    b = np.array([[1.0, 0.0, 0.0], [7.3, 0.11, 0.0], [3.1, 2.9, 0.05]])
    k = np.array([30.7, -12.25, 4.1])
    chained = k
    results = []
    for n in range(10):
        chained = native.first_brillouin(chained, b, 3, 0)
        np.testing.assert_array_equal(native.first_brillouin(k, b, 3, n), chained)
        results.append(tuple(chained))
    assert len(set(results)) >= 3


@pytest.mark.parametrize(
    "k, b, dim",
    [([1.0], [[1.0]], 1), ([1.0, 2.0, 3.0], np.eye(2), 2), ([1.0, 2.0], np.eye(3), 2), ([1.0, 2.0], np.eye(3), 3),
     ([1.0, 2.0], np.eye(2), 4), ([1.0, 2.0], np.ones((2, 3)), 2)],
)
def test_first_brillouin_dimension_mismatch(k, b, dim):
    with raises(ValueError, "wavevector and lattice must match dimension"):
        native.first_brillouin(np.array(k), np.array(b, dtype=float), dim, 1)


@pytest.mark.parametrize(
    "k, b, text",
    [([0.1, 0.2], [[1, 0], [0.9, 0.5]], "lattice vectors are not of minimal length"),
     ([np.nan, 0.2], [[1, 0], [0, 1]], "require finite two- or three-dimensional wavevector"),
     ([0.1, np.inf, 0.0], np.eye(3), "require finite two- or three-dimensional wavevector"),
     ([0.1, 0.2], [[1, 2], [2, 4]], "lattice vectors must be independent"),
     ([0.1, 0.2], [[1, np.nan], [0, 1]], "require finite lattice vectors in dimension 1, 2 or 3"),
     ([0.1, 0.2, 0.3], np.diag([1, 1, 1e-320]), "lattice is numerically singular")],
)
def test_first_brillouin_core_errors(k, b, text):
    b = np.array(b, dtype=float)
    with raises(ValueError, text):
        native.first_brillouin(np.array(k), b, len(b), 3)


def test_first_brillouin_minimality_not_tested_in_3d():
    b = np.array([[1.0, 0.0, 0.0], [0.9, 0.5, 0.0], [0.0, 0.0, 1.0]])
    reduced = native.first_brillouin(np.array([0.3, 0.2, 0.1]), b, 3, 5)
    assert reduced.shape == (3,)


@pytest.mark.parametrize(
    "args, kind, name",
    [(([1.0, 2.0], np.eye(2), 2, 1), TypeError, "k"), ((np.zeros(2), [[1.0, 0.0], [0.0, 1.0]], 2, 1), TypeError, "b"),
     ((np.zeros(2, np.float32), np.eye(2), 2, 1), TypeError, "k"), ((np.zeros(2), np.eye(2).ravel(), 2, 1), TypeError, "b"),
     ((np.zeros(2), np.eye(2), -2, 1), OverflowError, "dim"), ((np.zeros(2), np.eye(2), 2, -1), OverflowError, "n")],
)
def test_first_brillouin_conversion_errors_name_the_argument(args, kind, name):
    with pytest.raises(kind) as excinfo:
        native.first_brillouin(*args)
    assert f"while processing '{name}'" in note_of(excinfo)


# ---- diffraction_orders ----------------------------------------------------------------


def brute_force_orders(b, radius):
    det = abs(np.linalg.det(b))
    m_bound = int(radius * np.linalg.norm(b[1]) / det) + 2
    n_bound = int(radius * np.linalg.norm(b[0]) / det) + 2
    grid = np.array(list(itertools.product(range(-m_bound, m_bound + 1), range(-n_bound, n_bound + 1))))
    lengths = np.linalg.norm(grid @ b, axis=1)
    return grid, lengths


def test_diffraction_orders_equal_disc_enumeration():
    rng = np.random.default_rng(34)
    checked = 0
    while checked < 40:
        b = rng.normal(size=(2, 2)) * rng.uniform(0.5, 3.0)
        if abs(np.linalg.det(b)) < 0.3 * np.prod(np.linalg.norm(b, axis=1)):
            continue  # keep the brute-force box small
        radius = rng.uniform(0.0, 12.0) * np.linalg.norm(b[0])
        grid, lengths = brute_force_orders(b, radius)
        if np.any(np.abs(lengths - radius) < 1e-9 * radius):
            continue  # away from the circle
        checked += 1
        orders = native.diffraction_orders(b, radius)
        assert orders.dtype == np.int64 and orders.flags.c_contiguous and orders.shape[1] == 2
        expected = {tuple(p) for p in grid[lengths <= radius].tolist()}
        assert orders[0].tolist() == [0, 0]
        assert {tuple(p) for p in orders.tolist()} == expected and len(orders) == len(expected)
        for (m, n), (m2, n2) in zip(orders[1::2].tolist(), orders[2::2].tolist()):
            assert (m2, n2) == (-m, -n) and (m > 0 or (m == 0 and n > 0))


def test_diffraction_orders_listed_cases():
    b = TWO_PI * np.eye(2)
    assert native.diffraction_orders(b, TWO_PI).tolist() == [[0, 0], [0, 1], [0, -1], [1, 0], [-1, 0]]
    assert native.diffraction_orders(b, 0.0).tolist() == [[0, 0]]
    empty = native.diffraction_orders(b, -1.0)
    assert empty.shape == (0, 2) and empty.dtype == np.int64
    # Fortran order, keywords and a radius given as any float-convertible object.
    assert native.diffraction_orders(radius=np.float32(TWO_PI), b=np.asfortranarray(b)).shape == (5, 2)


@pytest.mark.parametrize(
    "b, radius, text",
    [(np.eye(3), 1.0, "reciprocal lattice requires shape (2, 2)"),
     (np.ones((2, 3)), 1.0, "reciprocal lattice requires shape (2, 2)"),
     (np.eye(2), np.nan, "diffraction geometry must be finite"),
     (np.array([[1.0, np.inf], [0.0, 1.0]]), 1.0, "diffraction geometry must be finite"),
     (np.array([[1.0, 2.0], [2.0, 4.0]]), 1.0, "lattice vectors must be independent"),
     (TWO_PI * np.eye(2), 1e300, "diffraction order bounds overflow")],
)
def test_diffraction_orders_errors(b, radius, text):
    with raises(ValueError, text):
        native.diffraction_orders(b, radius)


@pytest.mark.parametrize(
    "args, kind, name",
    [(([[1.0, 0.0], [0.0, 1.0]], 1.0), TypeError, "b"), ((np.eye(2, dtype=np.complex128), 1.0), TypeError, "b"),
     ((np.eye(2), "1"), TypeError, "radius")],
)
def test_diffraction_orders_conversion_errors_name_the_argument(args, kind, name):
    with pytest.raises(kind) as excinfo:
        native.diffraction_orders(*args)
    assert f"while processing '{name}'" in note_of(excinfo)


# ---- Docstrings --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, signature, doc",
    [("lattice_cube", "(dim, n, edge)", "All integer points of a cube, or its boundary only: `lattice::cube`."),
     ("first_brillouin", "(k, b, dim, n)",
      "A wavevector reduced to the first Brillouin zone in 2D or 3D: `lattice::first_brillouin`."),
     ("diffraction_orders", "(b, radius)",
      "The diffraction orders inside a circle of a 2D lattice: `lattice::diffraction_orders`.")],
)
def test_docstrings(name, signature, doc):
    function = getattr(native, name)
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc
