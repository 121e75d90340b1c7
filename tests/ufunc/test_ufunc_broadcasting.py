"""The Bessel ufuncs behave like any NumPy ufunc: broadcasting, out=, where=,
strided and reversed views, aliasing, and results independent of the thread
count."""
import numpy as np
import pytest

import quorix_rs._native as native

from bessel_oracles import BESSEL


def complex_points(shape, seed=3):
    rng = np.random.default_rng(seed)
    size = int(np.prod(shape))
    z = rng.uniform(0.1, 20.0, size) * np.exp(1j * rng.uniform(-np.pi, np.pi, size))
    return z.reshape(shape)


def one_by_one(ufunc, order, z):
    """Element-by-element evaluation on scalars (count 1 per call)."""
    order, z = np.broadcast_arrays(order, z)
    return np.array([ufunc(v, x) for v, x in zip(order.ravel(), z.ravel())]).reshape(z.shape)


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes()


def test_broadcasting_matches_elementwise_scalar_calls():
    order = np.array([[-1.5], [0.0], [2.25], [7.0]])
    z = complex_points((1, 5))
    for name in ("jv", "hankel2_d", "spherical_yn", "spherical_hankel1_d"):
        ufunc = getattr(native, name)
        result = ufunc(order, z)
        assert result.shape == (4, 5)
        assert same_bits(result, one_by_one(ufunc, order, z))


@pytest.mark.parametrize("count", [5, 200])  # below and above the parallel threshold
def test_strided_reversed_and_transposed_views_give_the_contiguous_results(threads, count):
    threads(4)
    base = complex_points((2 * count, 3))
    orders = np.linspace(-2.0, 9.0, 3 * count).reshape(count, 3)
    views = [
        (orders, base[::2]),  # every other row
        (orders[::-1], base[::-2]),  # negative steps
        (orders.T, base[1::2].T),  # transposed
        (orders[:, 1], base[::-2, 2]),  # one column, negative step
        (orders[::-1, ::-1].copy(order="F"), base[::2, ::-1]),
    ]
    for order, z in views:
        for name in ("yv", "spherical_jn_d"):
            ufunc = getattr(native, name)
            contiguous = ufunc(np.ascontiguousarray(order), np.ascontiguousarray(z))
            assert same_bits(ufunc(order, z), contiguous)


def test_out_is_filled_and_returned(sentinel):
    order = np.linspace(0.0, 5.0, 100)
    z = complex_points(100)
    out = np.full(100, sentinel)
    assert native.hankel1(order, z, out=out) is out
    assert same_bits(out, native.hankel1(order, z))
    strided = np.full(300, sentinel)
    native.hankel1(order, z, out=strided[::-3])
    assert same_bits(strided[::-3], out)
    assert np.all(np.delete(strided, np.arange(299, -1, -3)) == sentinel)


@pytest.mark.parametrize("count", [10, 300])
def test_where_writes_only_the_selected_elements(sentinel, threads, count):
    threads(4)
    order = np.linspace(0.0, 5.0, count)
    z = complex_points(count)
    mask = (np.arange(count) % 3) != 1
    z[~mask] = np.nan  # never evaluated, so no error
    out = np.full(count, sentinel)
    native.spherical_hankel2(order, z, out=out, where=mask)
    assert same_bits(out[mask], native.spherical_hankel2(order[mask], z[mask]))
    assert np.all(out[~mask] == sentinel)


def test_output_aliasing_an_input_gives_the_same_values(threads):
    threads(4)
    order = np.linspace(-3.0, 3.0, 500)
    z = complex_points(500)
    expected = native.jv_d(order, z)
    native.jv_d(order, z, out=z)  # exact alias of the complex input
    assert same_bits(z, expected)


def test_empty_and_single_element_calls():
    empty = native.jv(np.empty(0), np.empty(0, dtype=np.complex128))
    assert empty.shape == (0,) and empty.dtype == np.complex128
    assert native.spherical_yn(np.empty((3, 0)), 1.0).shape == (3, 0)
    single = native.yv(np.array([1.5]), np.array([2.0 + 1.0j]))
    assert single.shape == (1,) and single[0] == native.yv(1.5, 2.0 + 1.0j)


def test_broadcast_scalars_fill_every_output():
    out = np.zeros(7, dtype=np.complex128)
    native.hankel2(2.5, 1.0 - 3.0j, out=out)
    assert np.all(out == native.hankel2(2.5, 1.0 - 3.0j))


@pytest.mark.parametrize("name", BESSEL)
def test_results_are_bitwise_equal_on_one_and_four_threads(threads, name):
    rng = np.random.default_rng(11)
    order = rng.uniform(-3.0, 10.0, 3000)
    if name.startswith("spherical"):
        order = np.round(order)
    z = complex_points(3000, seed=BESSEL.index(name))
    ufunc = getattr(native, name)
    threads(1)
    one = ufunc(order, z)
    reversed_one = ufunc(order[::-1], z[::-1])
    threads(4)
    assert same_bits(ufunc(order, z), one)
    assert same_bits(ufunc(order[::-1], z[::-1]), reversed_one)
    assert same_bits(reversed_one, one[::-1])
