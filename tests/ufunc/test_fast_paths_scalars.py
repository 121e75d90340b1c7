"""The thirteen one-element functions: each equal bit for bit to the element of
its ufunc on the same inputs, closed values from independent oracles, the
argument kinds (flags, integers, arrays read through their strides) and the
error texts."""
import math
import re

import numpy as np
import pytest
import scipy.special
import sympy.physics.wigner

import quorix_rs._native as native

RNG = np.random.default_rng(2087)


def uniform(low, high):
    return float(RNG.uniform(low, high))


def complex_number(scale=2.0):
    return complex(RNG.uniform(0.2, scale), RNG.uniform(-0.5, 0.5))


def integer(low, high):
    return int(RNG.integers(low, high + 1))


def cell_2d():
    return np.array([[uniform(1.0, 2.0), uniform(-0.3, 0.3)], [uniform(-0.3, 0.3), uniform(1.0, 2.0)]])


def lattice_labels():
    """m, k and the shell index of a cylindrical lattice sum."""
    return integer(-4, 4), complex(RNG.uniform(1.0, 3.0), RNG.uniform(0.0, 0.1)), integer(0, 3)


# Each maker gives (arguments of the scalar function, its ufunc, the ufunc's arguments) for one variant.
def hankel(first):
    v, z = uniform(-3, 3), complex_number(5)
    return (v, z, first), native.hankel1 if first else native.hankel2, (v, z)


def tl_vcw(singular):
    kz, mu, m, kr, phi, z = uniform(-1, 1), integer(-3, 3), integer(-3, 3), complex_number(4), uniform(-3, 3), \
        uniform(-1, 1)
    return (kz, mu, kz, m, kr, phi, z, singular), native.tl_vcw if singular else native.tl_vcw_r, \
        (kz, mu, kz, m, kr, phi, z)


def angular(function):
    l, m, x = float(integer(0, 7)), float(integer(-3, 3)), complex_number(0.9)
    if function == "legendre":
        return (l, m, x, function), native.lpmv, (m, l, x)
    return (l, m, x, function), getattr(native, function + "_fun"), (l, m, x)


def lpmv_real(_):
    v, m, x = float(integer(0, 7)), float(integer(-3, 3)), uniform(-1, 1)
    return (v, m, x), native.lpmv, (m, v, x)


def dsumcw1d(_):
    m, k, shell = lattice_labels()
    q, a, r = uniform(-1, 1), uniform(1, 2), uniform(-0.5, 0.5)
    return (m, k, q, a, r, shell), native.dsumcw1d, (m, k, q, a, r, shell)


def dsumcw1d_shift(_):
    m, k, shell = lattice_labels()
    q, a, r = uniform(-1, 1), uniform(1, 2), RNG.uniform(-0.5, 0.5, 2)
    return (m, k, q, a, r, shell), native.dsumcw1d_shift, (m, k, q, a, r, shell)


def dsumcw2d(_):
    m, k, shell = lattice_labels()
    q, a, r = RNG.uniform(-1, 1, 2), cell_2d(), RNG.uniform(-0.5, 0.5, 2)
    return (m, k, q, a, r, shell), native.dsumcw2d, (m, k, q, a, r, shell)


def incgamma(_):
    n, z = integer(-20, 20) / 2, complex_number(4)
    return (n, z), native.incgamma, (n, z)


def intkambe(_):
    n, z, eta = integer(-6, 6), complex_number(), complex_number()
    return (n, z, eta), native.intkambe, (float(n), z, eta)


def wigner3j(_):
    j1, j2, j3, m1, m2 = integer(0, 5), integer(0, 5), integer(0, 5), integer(-2, 2), integer(-2, 2)
    labels = (j1, j2, j3, m1, m2, -m1 - m2)
    return labels, native.wigner3j, tuple(map(float, labels))


def cw_rotate(_):
    kz, mu, p, phi = uniform(-1, 1), integer(-3, 3), integer(0, 1), uniform(-3, 3)
    return (kz, mu, p, kz, mu, p, phi), native.cw_rotate, (kz, mu, p, kz, mu, p, phi)


def cw_translate(singular):
    kz, mu, m, p, kr, phi, z = uniform(-1, 1), integer(-3, 3), integer(-3, 3), integer(0, 1), complex_number(4), \
        uniform(-3, 3), uniform(-1, 1)
    ufunc = native.cw_translate_s if singular else native.cw_translate_r
    return (kz, mu, p, kz, m, p, kr, phi, z, singular), ufunc, (kz, mu, p, kz, m, p, kr, phi, z)


def pw_permute(flags):
    helicity, inverse = flags
    k, p, q = [complex_number() for _ in range(3)], integer(0, 1), integer(0, 1)
    ufunc = getattr(native, "pw_permute_xyz_" + ("inverse_" if inverse else "") + ("h" if helicity else "p"))
    return (*k, p, q, helicity, inverse), ufunc, (*k, p, q)


# name: (maker, its variants)
CASES = {
    "hankel_scalar": (hankel, [True, False]),
    "tl_vcw_scalar": (tl_vcw, [True, False]),
    "angular_scalar": (angular, ["legendre", "pi", "tau"]),
    "dsumcw1d_scalar": (dsumcw1d, [None]),
    "dsumcw2d_scalar": (dsumcw2d, [None]),
    "incgamma_scalar": (incgamma, [None]),
    "intkambe_scalar": (intkambe, [None]),
    "wigner3j_scalar": (wigner3j, [None]),
    "cw_rotate_scalar": (cw_rotate, [None]),
    "lpmv_real_scalar": (lpmv_real, [None]),
    "cw_translate_scalar": (cw_translate, [True, False]),
    "dsumcw1d_shift_scalar": (dsumcw1d_shift, [None]),
    "pw_permute_xyz_scalar": (pw_permute, [(True, False), (False, False), (True, True), (False, True)]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_each_function_equals_its_ufunc_element_bit_for_bit(name):
    function = getattr(native, name)
    real = name in ("wigner3j_scalar", "lpmv_real_scalar")
    make, variants = CASES[name]
    for variant in variants:
        for _ in range(12):
            arguments, ufunc, ufunc_arguments = make(variant)
            got = function(*arguments)
            want = ufunc(*ufunc_arguments)
            assert type(got) is (float if real else complex)
            assert np.array_equal(np.array(got), np.array(want)), (arguments, got, want)


def test_closed_values_from_independent_oracles():
    want = math.sqrt(2 / math.pi) * complex(math.sin(1.0), -math.cos(1.0))
    assert abs(native.hankel_scalar(0.5, 1.0, True) - want) <= 1e-14
    assert native.hankel_scalar(0.5, 1.0, np.True_) == native.hankel_scalar(order=0.5, z=1, first=True)
    assert native.hankel_scalar(0.5, 1.0, np.False_) == native.hankel_scalar(0.5, 1.0, False)
    want = math.sqrt(math.pi) * math.erfc(math.sqrt(2.0))
    got = native.incgamma_scalar(0.5, 2.0)
    assert abs(got - want) <= 1e-14 * want and got.imag == 0.0
    assert type(native.incgamma_scalar(-0.5, 1.0)) is complex
    got = native.lpmv_real_scalar(3, 2, 0.25)
    assert type(got) is float and got == pytest.approx(scipy.special.lpmv(2, 3, 0.25), rel=1e-14)
    for labels in [(1, 1, 0, 0, 0, 0), (2, 3, 4, 1, -2, 1), (5, 5, 10, 3, -3, 0), (4, 2, 1, 0, 0, 0),
                   (6, 4, 5, -2, 1, 1)]:
        got = native.wigner3j_scalar(*labels)
        assert type(got) is float
        assert got == pytest.approx(float(sympy.physics.wigner.wigner_3j(*labels)), rel=1e-13, abs=1e-15)


def test_two_dimensional_arrays_are_read_through_their_strides():
    m, k, shell = 2, complex(2.0, 0.05), 2
    q, a, r = np.array([0.3, -0.2]), np.array([[1.0, 0.25], [-0.1, 1.5]]), np.array([0.1, 0.2])
    want = native.dsumcw2d_scalar(m, k, q, a, r, shell)
    wide = np.zeros((4, 6))
    wide[::2, ::3] = a
    spread_q, spread_r = np.zeros(6), np.zeros(6)
    spread_q[::3], spread_r[::3] = q, r
    assert native.dsumcw2d_scalar(m, k, spread_q[::3], wide[::2, ::3], spread_r[::3], shell) == want
    assert native.dsumcw2d_scalar(m, k, q, np.asfortranarray(a), r, shell) == want
    assert native.dsumcw2d_scalar(m, k, q[::-1][::-1], a.T.copy().T, r, shell) == want
    shifted = native.dsumcw1d_shift_scalar(m, k, 0.3, 1.0, spread_r[::3], shell)
    assert shifted == native.dsumcw1d_shift_scalar(m, k, 0.3, 1.0, r, shell)


LATTICE = "lattice wavenumber must be finite and nonzero; shift and eta must be finite"
GAMMA = "gamma degree must be an integer or half-integer in [-128, 128], and z finite"
KAMBE = "Kambe order must be in [-260, 260] and arguments finite"
WIGNER = "Wigner labels must be integers in [-260, 260]"
REAL_LPMV = "real lpmv requires -1 <= x <= 1 for odd orders |order| <= degree; pass complex z for the continuation"
SHELL = "direct shell index must be in [0, i32::MAX]"
ORDER = "invalid lattice wave degree or dimension"
TWO = "require two-component vectors and a 2x2 cell"

VALUE_ERRORS = [
    ("angular_scalar", (1.0, 0.0, 0.5, "sigma"), "invalid angular function"),
    ("angular_scalar", (1.0, 0.0, 0.5, "Pi"), "invalid angular function"),
    ("dsumcw2d_scalar", (0, 1.0, np.zeros(3), np.eye(2), np.zeros(2), 0), TWO),
    ("dsumcw2d_scalar", (0, 1.0, np.zeros(2), np.eye(3), np.zeros(2), 0), TWO),
    ("dsumcw2d_scalar", (0, 1.0, np.zeros(2), np.eye(2), np.zeros(1), 0), TWO),
    ("dsumcw1d_shift_scalar", (0, 1.0, 0.1, 1.0, np.zeros(3), 0), "shift must have two components"),
    ("incgamma_scalar", (0.25, 1.0), GAMMA),
    ("incgamma_scalar", (129, 1.0), GAMMA),
    ("incgamma_scalar", (0.5, complex(1.0, math.inf)), GAMMA),
    ("intkambe_scalar", (261, 1.0, 1.0), KAMBE),
    ("intkambe_scalar", (0, math.nan, 1.0), KAMBE),
    ("wigner3j_scalar", (261, 0, 0, 0, 0, 0), WIGNER),
    ("wigner3j_scalar", (0, 0, 0, 0, 0, -261), WIGNER),
    ("pw_permute_xyz_scalar", (0, 0, 1, 2, 0, True, False), "polarization must be 0 or 1"),
    ("pw_permute_xyz_scalar", (0, 0, 1, 0, -1, False, True), "polarization must be 0 or 1"),
    ("lpmv_real_scalar", (2, 1, 1.5), REAL_LPMV),
    ("dsumcw1d_scalar", (0, 1.0, 0.1, 1.0, 0.2, -1), SHELL),
    ("dsumcw1d_scalar", (0, 1.0, 0.1, 1.0, 0.2, 2**31), SHELL),
    ("dsumcw1d_scalar", (129, 1.0, 0.1, 1.0, 0.2, 0), ORDER),
    ("dsumcw1d_scalar", (0, 0.0, 0.1, 1.0, 0.2, 0), LATTICE),
    ("dsumcw1d_shift_scalar", (0, 1.0, 0.1, 1.0, np.array([0.0, math.nan]), 0), LATTICE),
]


@pytest.mark.parametrize("name, arguments, message", VALUE_ERRORS)
def test_value_errors(name, arguments, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        getattr(native, name)(*arguments)


TYPE_ERRORS = [
    ("hankel_scalar", (0.5, 1.0, 1), "first"),
    ("hankel_scalar", ("0.5", 1.0, True), "order"),
    ("tl_vcw_scalar", (0.0, 1, 0.0, 1, 1.0, 0.0, 0.0, 0), "singular"),
    ("dsumcw2d_scalar", (0, 1.0, [0.1, 0.2], np.eye(2), np.zeros(2), 0), "q"),
    ("dsumcw2d_scalar", (0, 1.0, np.zeros(2), np.eye(2, dtype=np.int64), np.zeros(2), 0), "a"),
    ("dsumcw1d_shift_scalar", (0, 1.0, 0.1, 1.0, np.zeros((1, 2)), 0), "r"),
    ("wigner3j_scalar", (1.0, 1, 0, 0, 0, 0), "j1"),
    ("cw_rotate_scalar", (0.0, 1.5, 0, 0.0, 1, 0, 0.0), "mu"),
    ("angular_scalar", (1.0, 0.0, 0.5, b"pi"), "function"),
    ("pw_permute_xyz_scalar", (0, 0, 1, 0, 0, True, 1), "inverse"),
]


@pytest.mark.parametrize("name, arguments, parameter", TYPE_ERRORS)
def test_conversion_errors_name_the_argument(name, arguments, parameter):
    with pytest.raises(TypeError) as raised:
        getattr(native, name)(*arguments)
    assert raised.value.__notes__ == [f"while processing '{parameter}'"]


def test_integer_ranges_and_binding():
    with pytest.raises(OverflowError):
        native.intkambe_scalar(2**31, 1.0, 1.0)
    with pytest.raises(TypeError, match=r"^incgamma_scalar\(\) missing required argument 'z'$"):
        native.incgamma_scalar(0.5)
    with pytest.raises(TypeError, match=r"^incgamma_scalar\(\) takes 2 positional arguments but 3 were given$"):
        native.incgamma_scalar(0.5, 1.0, 2.0)
    with pytest.raises(TypeError, match=r"^incgamma_scalar\(\) got an unexpected keyword argument 'out'$"):
        native.incgamma_scalar(0.5, 1.0, out=None)


SIGNATURES = {
    "hankel_scalar": "order, z, first", "tl_vcw_scalar": "kz, mu, qz, m, kr, phi, z, singular",
    "angular_scalar": "degree, order, z, function", "dsumcw1d_scalar": "m, k, q, a, r, shell",
    "dsumcw2d_scalar": "m, k, q, a, r, shell", "incgamma_scalar": "n, z", "intkambe_scalar": "n, z, eta",
    "wigner3j_scalar": "j1, j2, j3, m1, m2, m3", "cw_rotate_scalar": "kz, mu, p, qz, m, q, phi",
    "lpmv_real_scalar": "degree, order, x",
    "cw_translate_scalar": "kz, mu, p, qz, m, q, kr, phi, z, singular",
    "dsumcw1d_shift_scalar": "m, k, q, a, r, shell", "pw_permute_xyz_scalar": "kx, ky, kz, p, q, helicity, inverse",
}


def test_text_signatures_and_docstrings():
    for name, parameters in SIGNATURES.items():
        function = getattr(native, name)
        assert function.__name__ == name and function.__text_signature__ == f"({parameters})"
        assert function.__doc__.startswith("One element of ")
    assert native.hankel_scalar.__doc__ == "One element of `hankel1` (`first`) or `hankel2`: `special::bessel`."
    assert native.pw_permute_xyz_scalar.__doc__ == (
        "One element of the `pw_permute_xyz_*` ufuncs: `pw::permute_xyz`.")
