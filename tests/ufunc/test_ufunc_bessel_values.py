"""Values of the Bessel ufuncs against scipy.special, with mpmath deciding
where scipy itself misses 1e-13, and the argument conventions."""
import numpy as np
import pytest
import scipy.special as sc

import quorix_rs._native as native

from bessel_oracles import BESSEL, SCIPY, mpmath_value

RTOL = 1e-13


def sample(name, count=400, seed=7):
    """Orders and complex arguments over all four quadrants, |z| in [0.05, 30].
    Orders are real in [-6, 12] for the cylindrical functions, integers in
    [0, 15] for the spherical J and Y (scipy's domain), real in [-3, 12] for the
    spherical Hankel functions."""
    rng = np.random.default_rng(seed + BESSEL.index(name))
    z = rng.uniform(0.05, 30.0, count) * np.exp(1j * rng.uniform(-np.pi, np.pi, count))
    if name in ("spherical_jn", "spherical_yn", "spherical_jn_d", "spherical_yn_d"):
        order = rng.integers(0, 16, count).astype(np.float64)
    elif name.startswith("spherical"):
        order = rng.uniform(-3.0, 12.0, count)
    else:
        order = rng.uniform(-6.0, 12.0, count)
    return order, z


def relative_error(value, reference):
    return abs(complex(value) - complex(reference)) / abs(complex(reference))


@pytest.mark.parametrize("name", BESSEL)
def test_values_match_scipy_or_mpmath_to_1e_13(name):
    order, z = sample(name)
    ours = getattr(native, name)(order, z)
    with np.errstate(all="ignore"):
        theirs = SCIPY[name](order, z)
    assert ours.dtype == np.complex128 and ours.shape == z.shape
    off = np.flatnonzero(~(np.abs(ours - theirs) <= RTOL * np.abs(theirs)))
    # scipy loses digits near zeros and in cancelling combinations; there the
    # high-precision value decides.
    assert len(off) <= len(z) // 10, f"{len(off)} points off scipy"
    for i in off:
        assert relative_error(ours[i], mpmath_value(name, order[i], z[i])) <= RTOL, (order[i], z[i])


@pytest.mark.parametrize(
    "name, order, z",
    [
        ("jv", 0.3, 1e-3 + 2e-3j),
        ("yv", -2.5, 40.0 - 3.0j),
        ("hankel1", 7.25, 0.2 + 5.0j),
        ("hankel2_d", -4.6, -3.0 - 8.0j),
        ("spherical_jn", 0.5, 2.0 - 1.0j),  # non-integer spherical order
        ("spherical_yn_d", -1.25, 0.7 + 0.1j),
        ("spherical_hankel1_d", 20.0, 3.0 + 0.5j),
        ("spherical_hankel2", 3.0, 60.0 + 20.0j),
    ],
)
def test_values_at_chosen_points_match_mpmath(name, order, z):
    assert relative_error(getattr(native, name)(order, z), mpmath_value(name, order, z)) <= RTOL


def test_spherical_order_is_not_rounded_to_an_integer():
    z = np.array([2.0 - 1.0j, 0.3 + 4.0j, -5.0 + 0.5j])
    expected = np.sqrt(np.pi / 2) / np.sqrt(z) * sc.jv(1.0, z)
    np.testing.assert_allclose(native.spherical_jn(0.5, z), expected, rtol=RTOL)


def test_real_arguments_take_the_principal_branch_on_the_negative_axis():
    x = np.array([-0.5, -2.0, -7.5])
    for name in ("jv", "yv", "jv_d", "hankel1"):
        ours = getattr(native, name)(0.5, x)  # float64 cast to complex128 with +0 imaginary part
        assert ours.dtype == np.complex128
        np.testing.assert_allclose(ours, SCIPY[name](0.5, x + 0j), rtol=RTOL)
        assert np.array_equal(ours, getattr(native, name)(0.5, x + 0j))
    # integer spherical orders are entire: j_n(-x) = (-1)^n j_n(x)
    np.testing.assert_allclose(native.spherical_jn(3, x), -native.spherical_jn(3, -x), rtol=RTOL)


def test_python_scalars_and_integer_orders_are_cast():
    value = native.jv(1, 2)
    assert isinstance(value, np.complex128)
    assert value == native.jv(1.0, 2.0 + 0.0j)
    orders = np.arange(4)
    assert np.array_equal(native.yv(orders, 3.0), native.yv(orders.astype(np.float64), np.full(4, 3.0 + 0j)))
