"""Argument and result conversion: cotangents and real tangents, lent and copied
matrices, rows, result arrays, and the tangent and cotangent checks."""
import numpy as np
import pytest

import quorix_rs._native as native

NOTE = "while processing '{}'"
RNG = np.random.default_rng(7)


def random_complex(*shape):
    return RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape)


# ---- Cotangent, RealTangent, RealCotangent ------------------------------------------------


def test_complex_arrays_are_taken_as_they_are(hooks):
    c = random_complex(3, 4)[:, ::2]
    assert hooks["as_cotangent"](c) is c


@pytest.mark.parametrize(
    "given",
    [[1 + 2j, 3], np.arange(4.0), np.arange(6).reshape(2, 3), 2.5, np.complex64(1 + 1j), [[1, 2], [3, 4j]]],
)
def test_array_likes_become_complex128_cotangents(hooks, given):
    result = hooks["as_cotangent"](given)
    assert result.dtype == np.complex128
    np.testing.assert_array_equal(result, np.asarray(given, dtype=complex))


def test_numpys_conversion_error_propagates_with_the_note(hooks):
    with pytest.raises(ValueError) as info:
        hooks["as_cotangent"]("not a number")
    assert info.value.__notes__ == [NOTE.format("cotangent")]


def test_real_tangents_take_float_arrays_and_real_valued_complex_ones(hooks):
    f = np.arange(5.0)[::2]
    assert hooks["as_real_tangent"](f) is f
    complex_tangent = np.array([1.5 - 0.0j, -2.0 + 0.0j])
    complex_tangent.imag[0] = -0.0
    result = hooks["as_real_tangent"](complex_tangent)
    assert result.dtype == np.float64
    np.testing.assert_array_equal(result, [1.5, -2.0])
    np.testing.assert_array_equal(hooks["as_real_tangent"]([1, 2, 3]), [1.0, 2.0, 3.0])
    assert hooks["as_real_tangent"](3).shape == ()


@pytest.mark.parametrize("imag", [1e-300, np.nan, np.inf, -1.0])
def test_a_real_tangent_with_an_imaginary_part_is_refused(hooks, imag):
    tangent = np.array([1.0, 2.0], dtype=complex)
    tangent.imag[1] = imag
    with pytest.raises(ValueError) as info:
        hooks["as_real_tangent"](tangent)
    assert str(info.value) == "tangent of a real input must be real"
    assert info.value.__notes__ == [NOTE.format("tangent")]


def test_real_cotangents_drop_imaginary_parts(hooks):
    f = np.arange(3.0)
    assert hooks["as_real_cotangent"](f) is f
    np.testing.assert_array_equal(hooks["as_real_cotangent"](np.array([1 + 5j, 2 - 1j])), [1.0, 2.0])
    np.testing.assert_array_equal(hooks["as_real_cotangent"]([1j, 2]), [0.0, 2.0])
    np.testing.assert_array_equal(hooks["as_real_cotangent"](np.arange(3, dtype=np.int32)), [0.0, 1.0, 2.0])
    np.testing.assert_array_equal(hooks["as_real_cotangent"](np.array([1 + 1j], dtype=np.complex64)), [1.0])
    with pytest.raises(ValueError) as info:
        hooks["as_real_cotangent"]("x")
    assert info.value.__notes__ == [NOTE.format("cotangent")]


# ---- Lent matrices and matrix arguments ---------------------------------------------------------

BORROWED_COLUMN_MAJOR, BORROWED_ROW_MAJOR, OWNED_COLUMN_MAJOR = 0, 1, 2


@pytest.mark.parametrize(
    "make, layout",
    [
        (lambda a: a, BORROWED_ROW_MAJOR),
        (np.asfortranarray, BORROWED_COLUMN_MAJOR),
        (lambda a: a[:, ::2], OWNED_COLUMN_MAJOR),
        (lambda a: a[::-1], OWNED_COLUMN_MAJOR),
        (lambda a: a[:, ::-1], OWNED_COLUMN_MAJOR),
        (lambda a: a[:1, :1], BORROWED_COLUMN_MAJOR),
        (lambda a: a[:1, :], BORROWED_COLUMN_MAJOR),
        (lambda a: np.asfortranarray(a)[:, :1], BORROWED_COLUMN_MAJOR),
        (lambda a: a[:0], BORROWED_COLUMN_MAJOR),
        (lambda a: a.T, BORROWED_COLUMN_MAJOR),
        (lambda a: np.broadcast_to(a[:1], (5, 4)), OWNED_COLUMN_MAJOR),
    ],
)
def test_matrices_are_lent_without_copy_where_the_layout_allows(hooks, make, layout):
    a = make(random_complex(3, 4))
    got_layout, seen = hooks["lend"](a)
    assert got_layout == layout
    np.testing.assert_array_equal(seen, a)


@pytest.mark.parametrize("offset, strides", [(8, (40, 8)), (1, (64, 16))])
def test_misaligned_arrays_are_read_through_a_copy(hooks, offset, strides):
    base = np.zeros(offset + 256, dtype=np.uint8)
    base[offset:] = RNG.standard_normal(32).view(np.uint8)  # finite doubles from the offset on
    a = np.ndarray((3, 4), dtype=complex, buffer=base, offset=offset, strides=strides)
    expected = np.array(a)  # the elements as NumPy reads them
    _, seen = hooks["lend"](a)
    np.testing.assert_array_equal(seen, expected)
    np.testing.assert_array_equal(hooks["finite_cotangent"](a, [3, 4]), expected)


def test_byte_swapped_cotangents_are_converted(hooks):
    c = random_complex(3).astype(">c16")
    result = hooks["as_cotangent"](c)
    assert result.dtype == np.complex128 and result.dtype.isnative
    np.testing.assert_array_equal(result, c)


def test_from_array_copies_column_major_and_refuses_non_finite_values(hooks):
    a = random_complex(4, 5)[::-1, ::2]
    copy = hooks["from_array"](a, "matrix")
    assert copy.flags.f_contiguous and copy.dtype == np.complex128
    np.testing.assert_array_equal(copy, a)
    for bad in (np.nan, np.inf, -np.inf):
        b = np.array(a)
        b[1, 2] = complex(0, bad)
        with pytest.raises(ValueError, match=r"^matrix must be finite$"):
            hooks["from_array"](b, "matrix")


def test_matrix_arguments_of_another_type_raise_type_error_with_the_note(hooks):
    with pytest.raises(TypeError) as info:
        hooks["from_array"](np.zeros((2, 2)), "m")
    assert str(info.value) == "'ndarray' object is not an instance of 'ndarray[complex128, ndim=2]'"
    assert info.value.__notes__ == [NOTE.format("matrix")]
    with pytest.raises(TypeError):
        hooks["lend"](np.zeros(3, dtype=complex))


def test_rows_read_any_layout_and_check_the_width(hooks):
    points = RNG.standard_normal((5, 3))
    np.testing.assert_array_equal(hooks["rows3"](np.asfortranarray(points), "positions"), points)
    np.testing.assert_array_equal(hooks["rows3"](points[::-2], "positions"), points[::-2])
    assert hooks["rows3"](np.zeros((0, 3)), "positions").shape == (0, 3)
    np.testing.assert_array_equal(hooks["rows2"](points[:, :2], "kpars"), points[:, :2])
    c = random_complex(4, 3)
    np.testing.assert_array_equal(hooks["complex_rows3"](c.T.copy().T, "vectors"), c)
    with pytest.raises(ValueError, match=r"^positions must have shape \(N, 3\)$"):
        hooks["rows3"](np.zeros((4, 2)), "positions")
    with pytest.raises(ValueError, match=r"^kpars must have shape \(N, 2\)$"):
        hooks["rows2"](points, "kpars")


# ---- Results ------------------------------------------------------------------------------------


@pytest.mark.parametrize("rows, cols", [(3, 4), (0, 5), (5, 0), (1, 1)])
def test_core_matrices_become_c_ordered_arrays(hooks, rows, cols):
    result = hooks["core_matrix"](rows, cols)
    assert result.shape == (rows, cols) and result.dtype == np.complex128 and result.flags.c_contiguous
    i, j = np.indices((rows, cols))
    np.testing.assert_array_equal(result, i + 1j * j)


@pytest.mark.parametrize("real", [False, True])
def test_owned_matrices_are_handed_over_in_fortran_order(hooks, real):
    result = hooks["owned_result"](3, 4, real)
    assert result.dtype == (np.float64 if real else np.complex128)
    assert result.flags.f_contiguous and result.flags.writeable and not result.flags.owndata
    i, j = np.indices((3, 4))
    np.testing.assert_array_equal(result, 10.0 * i + j)
    result[0, 0] = 5  # the adopted buffer is the array's own memory
    assert result[0, 0] == 5
    assert hooks["owned_result"](0, 3, real).shape == (0, 3)


@pytest.mark.parametrize(
    "kind, text",
    [
        (1, "ShapeError/IncompatibleShape: incompatible shapes"),
        (2, "ShapeError/IncompatibleLayout: incompatible memory layout"),
        (3, "ShapeError/RangeLimited: the shape does not fit in type limits"),
        (4, "ShapeError/OutOfBounds: out of bounds indexing"),
        (5, "ShapeError/Unsupported: unsupported operation"),
        (6, "ShapeError/Overflow: arithmetic overflow"),
    ],
)
def test_layout_errors_name_their_kind(hooks, kind, text):
    with pytest.raises(ValueError) as info:
        hooks["layout_error"](kind)
    assert str(info.value) == text


@pytest.mark.parametrize("real", [False, True])
def test_shaped_takes_over_a_flat_vector_in_c_order(hooks, real):
    result = hooks["shaped"](np.arange(6.0), [2, 3], real)
    assert result.flags.c_contiguous and result.dtype == (np.float64 if real else np.complex128)
    np.testing.assert_array_equal(result, np.arange(6.0).reshape(2, 3))
    assert hooks["shaped"]([4.0], [], real).shape == ()
    assert hooks["shaped"]([], [0, 3], real).shape == (0, 3)
    for shape in ([2, 3], [4], [], [2**32, 2**32]):
        with pytest.raises(ValueError, match="^ShapeError/IncompatibleShape: incompatible shapes$"):
            hooks["shaped"](np.arange(5.0), shape, real)


# ---- Tangent and cotangent checks ------------------------------------------------------------------


@pytest.mark.parametrize(
    "hook, given, expected, text",
    [
        ("finite_cotangent", np.ones((1, 3)), [3], "cotangent must be finite with shape (3,)"),
        ("finite_cotangent", np.ones(3), [], "cotangent must be finite with shape ()"),
        ("finite_cotangent", np.array([1, np.nan]), [2], "cotangent must be finite with shape (2,)"),
        ("finite_cotangent", np.ones((3, 4)), [4, 3], "cotangent must be finite with shape (4, 3)"),
        ("finite_tangent", np.ones((2, 2, 1)), [2, 2], "tangent must be finite with shape [2, 2]"),
        ("finite_tangent", np.array([[1, 2], [3, complex(0, np.nan)]]), [2, 2], "tangent must be finite with shape [2, 2]"),
        ("finite_tangent", np.ones(1), [], "tangent must be finite with shape []"),
        ("finite_real_tangent", np.array(np.inf), [], "tangent must be finite with shape []"),
        ("finite_real_tangent", np.ones(5), [4], "tangent must be finite with shape [4]"),
    ],
)
def test_shape_and_finiteness_failures_give_one_message(hooks, hook, given, expected, text):
    with pytest.raises(ValueError) as info:
        hooks[hook](given, expected)
    assert str(info.value) == text


def test_checked_views_keep_the_values_of_strided_arguments(hooks):
    c = random_complex(4, 6)[::-1, ::3]
    np.testing.assert_array_equal(hooks["finite_cotangent"](c, [4, 2]), c)
    np.testing.assert_array_equal(hooks["finite_tangent"](c.T, [2, 4]), c.T)
    np.testing.assert_array_equal(hooks["finite_real_tangent"](c.real[:, 1], [4]), c.real[:, 1])
    assert hooks["scalar_tangent"](np.float64(2.5)) == 2.5
    assert hooks["scalar_tangent"](3) == 3.0
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[\]$"):
        hooks["scalar_tangent"]([1.0])


@pytest.mark.parametrize("hook", ["vector_tangent", "vector_real_tangent"])
def test_vector_tangents_accept_a_scalar_only_for_length_one(hooks, hook):
    np.testing.assert_array_equal(hooks[hook](np.array(2.0), 1), [2.0])
    np.testing.assert_array_equal(hooks[hook](np.array([2.0]), 1), [2.0])
    np.testing.assert_array_equal(hooks[hook](np.arange(6.0)[::2], 3), [0.0, 2.0, 4.0])
    for given, n, shape in [(np.ones((1, 1)), 1, "[1]"), (np.array(1.0), 2, "[2]"), (np.array([1.0, np.nan]), 2, "[2]")]:
        with pytest.raises(ValueError) as info:
            hooks[hook](given, n)
        assert str(info.value) == f"tangent must be finite with shape {shape}"


def test_vector_cotangents_need_exactly_one_axis(hooks):
    np.testing.assert_array_equal(hooks["vector_cotangent"]([1j, 2], 2), [1j, 2])
    for given, n in [(np.array(1.0), 1), (np.ones((1, 1)), 1), (np.array([np.inf]), 1)]:
        with pytest.raises(ValueError) as info:
            hooks["vector_cotangent"](given, n)
        assert str(info.value) == f"cotangent must be finite with shape ({n},)"


def test_matrix_cotangents_are_column_major_copies(hooks):
    c = random_complex(5, 7)
    for given in (c, np.asfortranarray(c), random_complex(7, 5).T, c[::-1][::-1]):
        result = hooks["matrix_cotangent"](given, 5, 7)
        assert result.flags.f_contiguous
        np.testing.assert_array_equal(result, given)
    bad = np.array(c)
    bad[4, 6] = np.nan
    for given in (bad, c.T):
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(5, 7\)$"):
            hooks["matrix_cotangent"](given, 5, 7)


def test_large_strided_cotangent_copies_agree_on_one_and_four_threads(hooks):
    c = random_complex(400, 400)[::2]  # 200 x 400 rows of a C array: copied in chunks on the pool
    native.set_num_threads(1)
    try:
        one = hooks["matrix_cotangent"](c, 200, 400)
        native.set_num_threads(4)
        four = hooks["matrix_cotangent"](c, 200, 400)
    finally:
        native.set_num_threads(None)
    assert one.tobytes(order="F") == four.tobytes(order="F")
    np.testing.assert_array_equal(one, c)


def test_merged_cotangents_read_four_axes_in_c_order(hooks):
    c = random_complex(2, 3, 4, 5)
    result = hooks["merged_cotangent"](c, [2, 3, 4, 5], 6, 20)
    assert result[1, 0] == c[0, 1, 0, 0]
    np.testing.assert_array_equal(result, c.reshape(6, 20))
    strided = random_complex(5, 4, 3, 2).transpose(3, 2, 1, 0)
    np.testing.assert_array_equal(hooks["merged_cotangent"](strided, [2, 3, 4, 5], 12, 10), strided.reshape(12, 10))
    with pytest.raises(ValueError, match="^ShapeError/IncompatibleShape: incompatible shapes$"):
        hooks["merged_cotangent"](c, [2, 3, 4, 5], 6, 21)
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 3, 4, 5\)$"):
        hooks["merged_cotangent"](c[..., :4], [2, 3, 4, 5], 6, 20)
    c[1, 2, 3, 4] = complex(np.inf, 0)
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 3, 4, 5\)$"):
        hooks["merged_cotangent"](c, [2, 3, 4, 5], 6, 20)


class _Clears:
    """An int-like whose conversion empties the list holding it."""

    def __init__(self, owner, value):
        self.owner, self.value = owner, value

    def __index__(self):
        self.owner.clear()
        return self.value


def test_a_sequence_changed_while_its_items_convert_is_read_safely():
    # Each list loses its items (and their storage) while its first item
    # converts: the items are read as Python iterates a changing list.
    orders, z = np.array([0.5, 1.5]), np.array([0.3 + 0.1j, 2.0])
    shape = []
    shape.extend([_Clears(shape, 2), 1, 1])
    values, _ = native.bessel_record(orders, z, "j", False, 0, shape, [2])
    np.testing.assert_array_equal(values, native.bessel_record(orders, z, "j", False, 0, [2], [2])[0])

    labels = []  # Wigner labels: a compact prefix, then item by item
    labels.extend([(1, 0, 0), (_Clears(labels, 2), 1, 0), (3, 0, 0)])
    angle = np.array([0.4 + 0j])
    values, _ = native.wignerd_record(labels, angle, angle, angle, [2], [[1], [1], [1]])
    expected, _ = native.wignerd_record([(1, 0, 0), (2, 1, 0)], angle, angle, angle, [2], [[1], [1], [1]])
    np.testing.assert_array_equal(values, expected)

    modes = []
    modes.extend([(0, 1, _Clears(modes, 0), 1), (0, 1, 1, 1)])
    matrix, _ = native.expansion(modes, [(0, 1, 0, 1)], [[0.0, 0.0, 0.0]], [[0.0, 0.0, 1.0]], [1.0, 1.0], True, True)
    assert matrix.shape == (1, 1)

    # A fixed-length sequence that shrinks below its length is refused.
    ks = []
    ks.extend([_Clears(ks, 1), 2.0])
    with pytest.raises(ValueError, match=r"expected a sequence of length 2 \(got 0\)"):
        native.expansion([(0, 1, 0, 1)], [(0, 1, 0, 1)], [[0.0, 0.0, 0.0]], [[0.0, 0.0, 1.0]], ks, True, True)
    rows = []
    rows.extend([[0.0, _Clears(rows, 0), 0.0], [0.0, 0.0, 1.0]])
    local = [np.eye(6, dtype=complex) * 0.1] * 2
    modes = [(j, l, m, p) for j in range(2) for l in (1,) for m in (-1, 0, 1) for p in (1, 0)]
    with pytest.raises(ValueError, match="basis position index outside positions"):  # one row is left
        native.particle_cluster(local, modes, rows, (1.0, 1.0), True)
