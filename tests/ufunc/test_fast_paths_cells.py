"""cell_volume and cell_reciprocal: the direct path for one float64 cell,
forwarding to the "volume" and "reciprocal" fallback ufuncs, their loops
(wrapping integer volumes, partial writes, the core-dimension test, NumPy's
floating-point flags) and texts."""
import math

import numpy as np
import pytest

import quorix_rs._native as native

INDEPENDENT = "lattice vectors must be independent"
NOT_FINITE = "require finite lattice vectors in dimension 1, 2 or 3"
DIMENSION = "cell dimension must be 1, 2 or 3"


class Captured(Exception):
    pass


class Capture:
    """An argument that hands back the ufunc NumPy dispatches to it."""

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        raise Captured(ufunc)


def forwarded_ufunc(function, *arguments):
    with pytest.raises(Captured) as caught:
        function(*arguments)
    return caught.value.args[0]


@pytest.fixture(scope="module")
def volume_ufunc(hooks):
    return hooks["fallback_ufunc"]("volume")


@pytest.fixture(scope="module")
def reciprocal_ufunc(hooks):
    return hooks["fallback_ufunc"]("reciprocal")


def random_cells(d, count, seed):
    return np.random.default_rng(seed).uniform(-2.0, 2.0, (count, d, d))


# ---- Direct path ----------------------------------------------------------------------------

def test_volume_of_one_cell_is_a_float_equal_to_det_and_to_the_ufunc(volume_ufunc):
    for d in (1, 2, 3):
        for cell in random_cells(d, 20, d):
            got = native.cell_volume(cell)
            assert type(got) is float
            assert got == pytest.approx(np.linalg.det(cell), rel=1e-14, abs=1e-15)
            assert got == volume_ufunc(cell[np.newaxis])[0]


@pytest.mark.parametrize("d", [1, 2, 3])
def test_reciprocal_rows_are_dual_to_the_lattice_vectors(reciprocal_ufunc, d):
    for cell in random_cells(d, 20, 10 + d):
        b = native.cell_reciprocal(cell)
        assert b.shape == (d, d) and b.dtype == np.float64 and b.flags.c_contiguous
        np.testing.assert_allclose(cell @ b.T, 2 * np.pi * np.eye(d), atol=1e-13 * max(1.0, np.abs(b).max()))
        np.testing.assert_array_equal(b, reciprocal_ufunc(cell[np.newaxis])[0])


def test_closed_cells():
    assert native.cell_volume(np.array([[2.0]])) == 2.0
    assert native.cell_volume(np.array([[1.0, 2.0], [3.0, 4.0]])) == -2.0
    assert native.cell_volume(np.eye(3)) == 1.0
    assert math.isnan(native.cell_volume(np.array([[np.nan]])))
    assert native.cell_reciprocal(np.array([[2.0]])).tolist() == [[np.pi]]
    assert native.cell_reciprocal(np.eye(2)).tolist() == (2 * np.pi * np.eye(2)).tolist()


@pytest.mark.parametrize("cell, message", [
    ([[np.nan]], NOT_FINITE),
    ([[1.0, 2.0], [2.0, 4.0]], INDEPENDENT),
    ([[1e-310]], "lattice is numerically singular"),
])
def test_direct_reciprocal_failures(cell, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        native.cell_reciprocal(np.array(cell))


# ---- Forwarding -------------------------------------------------------------------------------

def outcome(call):
    """The value of a call, or the type and text of its exception."""
    try:
        return call()
    except Exception as error:
        return type(error), str(error)


def assert_same_outcome(a, b):
    if isinstance(a, tuple):
        assert a == b
    else:
        np.testing.assert_array_equal(a, b)
        assert type(a) is type(b) and np.asarray(a).dtype == np.asarray(b).dtype


@pytest.mark.parametrize("make", [
    lambda: np.array([[2, 1], [1, 3]], dtype=np.int64),          # integer cell
    lambda: np.asfortranarray(np.arange(9.0).reshape(3, 3) ** 2),  # not flagged C-contiguous
    lambda: np.ones((2, 3)),                                     # not square
    lambda: np.ones((4, 4)),                                     # too large
    lambda: np.array([[[2.0, 1.0], [1.0, 3.0]]]),                # a stack
    lambda: np.array([[2.0, 1.0], [1.0, 3.0]]).view(np.matrix),  # a subclass
    lambda: np.array([[2.0, 1.0], [1.0, 3.0]]).astype(">f8"),    # another byte order
    lambda: [[2.0, 1.0], [1.0, 3.0]],                            # a list
])
def test_anything_but_one_float64_cell_is_forwarded(volume_ufunc, reciprocal_ufunc, make):
    cell = make()
    assert_same_outcome(outcome(lambda: native.cell_volume(cell)), outcome(lambda: volume_ufunc(cell)))
    assert_same_outcome(outcome(lambda: native.cell_reciprocal(cell)), outcome(lambda: reciprocal_ufunc(cell)))


def test_integer_cells_forward_and_wrap_silently():
    got = native.cell_volume(np.array([[1, 0], [0, 1]]))
    assert type(got) is np.int64 and got == 1
    assert native.cell_volume(np.array([[2**62, 0], [0, 4]])) == np.int64(0)
    assert native.cell_volume(np.array([[2**32, 0], [0, 2**32]])) == np.int64(0)
    # The exact determinant modulo 2**64, read as signed.
    cell = np.array([[2**40 + 3, 7, 1], [5, 2**33 - 1, 9], [11, 13, -(2**35)]])
    exact = int(round(sum(np.prod([int(cell[i, p[i]]) for i in range(3)]) * sign for p, sign in PERMUTATIONS)))
    assert native.cell_volume(cell) == np.int64((exact + 2**63) % 2**64 - 2**63)
    assert native.cell_volume(np.array([[2, 1], [3, 4]], dtype=np.int64)).dtype == np.int64


PERMUTATIONS = [((0, 1, 2), 1), ((1, 2, 0), 1), ((2, 0, 1), 1), ((0, 2, 1), -1), ((2, 1, 0), -1), ((1, 0, 2), -1)]


def test_options_forward_to_the_ufunc_itself(volume_ufunc, reciprocal_ufunc):
    assert forwarded_ufunc(native.cell_volume, Capture()) is volume_ufunc
    assert forwarded_ufunc(native.cell_reciprocal, Capture()) is reciprocal_ufunc
    out = np.zeros(())
    assert native.cell_volume(np.eye(2), out=out) is out and out == 1.0
    assert native.cell_volume(cell=np.eye(3)) == 1.0
    out = np.zeros((2, 2))
    assert native.cell_reciprocal(np.eye(2), out) is out
    with pytest.raises(TypeError, match="missing required argument 'cell'"):
        native.cell_volume()


# ---- The loops -------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(4, 4), (0, 4, 4), (2, 0, 0)])
def test_core_dimension_is_tested_before_any_cell(volume_ufunc, reciprocal_ufunc, shape):
    for function in (native.cell_volume, native.cell_reciprocal):
        with pytest.raises(ValueError, match=f"^{DIMENSION}$"):
            function(np.ones(shape))
    with pytest.raises(ValueError, match=f"^{DIMENSION}$"):
        volume_ufunc(np.ones(shape, dtype=np.int64))


def test_reciprocal_stack_stops_at_the_first_failing_cell():
    cells = np.array([np.eye(2), 2 * np.eye(2), [[1.0, 2.0], [2.0, 4.0]], np.eye(2)])
    out = np.full((4, 2, 2), 7.0)
    with pytest.raises(ValueError, match=f"^{INDEPENDENT}$"):
        native.cell_reciprocal(cells, out=out)
    np.testing.assert_array_equal(out[0], 2 * np.pi * np.eye(2))
    np.testing.assert_array_equal(out[1], np.pi * np.eye(2))
    assert np.all(out[2:] == 7.0)
    cells[1, 0, 0] = np.nan
    out = np.full((4, 2, 2), 7.0)
    with pytest.raises(ValueError, match=f"^{NOT_FINITE}$"):
        native.cell_reciprocal(cells, out=out)
    assert np.all(out[0] != 7.0) and np.all(out[1:] == 7.0)


def test_volume_stack_passes_nan_and_leaves_the_overflow_flag_to_numpy():
    stack = np.array([[[1e200, 0.0], [0.0, 1e200]]])
    with np.errstate(over="raise"):
        with pytest.raises(FloatingPointError):
            native.cell_volume(stack)
        # The direct path raises nothing: its result is a Python float.
        assert native.cell_volume(stack[0]) == np.inf
    with np.errstate(over="ignore"):
        assert native.cell_volume(stack)[0] == np.inf
    assert np.isnan(native.cell_volume(np.array([[[np.nan]]])))[0]


def test_cells_read_through_transposed_views():
    cells = random_cells(3, 4, 20)
    transposed = np.swapaxes(cells, -1, -2)
    np.testing.assert_array_equal(native.cell_volume(transposed),
                                  native.cell_volume(np.ascontiguousarray(transposed)))
    np.testing.assert_array_equal(native.cell_reciprocal(transposed),
                                  native.cell_reciprocal(np.ascontiguousarray(transposed)))
    out = np.zeros((4, 3, 3)).transpose(0, 2, 1)
    native.cell_reciprocal(cells, out=out)
    np.testing.assert_array_equal(out, native.cell_reciprocal(cells))


# ---- Texts -----------------------------------------------------------------------------------

def test_names_loops_and_docstrings(volume_ufunc, reciprocal_ufunc):
    assert native.cell_volume.__name__ == "volume" and native.cell_reciprocal.__name__ == "reciprocal"
    assert native.cell_volume.__module__ == native.cell_reciprocal.__module__ == "quorix_rs.lattice"
    assert native.cell_volume.__text_signature__ == "(cell, *args, **kwargs)"
    assert native.cell_reciprocal.__doc__ == (
        "Reciprocal lattice vectors as rows, with `a_i . b_j = 2 pi delta_ij`.\n\n"
        "Cells have shape (..., d, d) with d = 1, 2 or 3 and rows as lattice vectors.\n\n"
        "Mirrors ``quorix.lattice.reciprocal``.\n\nDifferences from quorix: also one-dimensional cells.")
    assert native.cell_volume.__doc__.startswith("Signed volume (area, length) of cells whose rows are lattice")
    assert volume_ufunc.types == ["l->l", "d->d"] and volume_ufunc.signature == "(i,i)->()"
    assert reciprocal_ufunc.types == ["d->d"] and reciprocal_ufunc.signature == "(i,i)->(i,i)"
    assert volume_ufunc.__doc__.endswith(
        "\n\nvolume(a, /, out=None)\n\nThe signed volume (area, length) of the cell whose rows ``a`` are the "
        "lattice vectors; integer cells give integers.\n\nMirrors ``quorix.lattice.volume``.\n\n"
        "Differences from quorix: also one-dimensional cells.")
    assert reciprocal_ufunc.__doc__.endswith(
        "\n\nreciprocal(a, /, out=None)\n\nThe reciprocal lattice vectors ``b`` as rows, with ``a_i . b_j = 2 pi "
        "delta_ij`` for the lattice vectors ``a_i``, the rows of ``a``.\n\nMirrors ``quorix.lattice.reciprocal``."
        "\n\nDifferences from quorix: also one-dimensional cells.")
