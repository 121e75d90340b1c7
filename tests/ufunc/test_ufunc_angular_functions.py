"""The angular ufuncs against independent oracles: sph_harm against SciPy and
mpmath, pi_fun, tau_fun and complex lpmv against mpmath's Ferrers functions,
wigner3j against SymPy and wignerd against Wigner's explicit sum; label rules
and the core's texts."""
import functools
import itertools
import math

import mpmath
import numpy as np
import pytest
from scipy.special import sph_harm_y
from sympy.physics.wigner import wigner_3j

import quorix_rs._native as native

LABELS = "special-function labels must be integers in [-260, 260]"
WAVE = "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1"
ANGULAR = "angular functions require 0 <= degree <= 128, integer order and finite argument"
NONINTEGER = "noninteger degrees require real Legendre arguments"
ANGLES = "Wigner angles must be finite"
DEGREE = "require 0 <= l <= 128 and finite Wigner angle"



@pytest.fixture(autouse=True)
def precision():
    with mpmath.workdps(20):
        yield


def message_of(call):
    with pytest.raises(ValueError) as error:
        call()
    return str(error.value)


def assert_close(got, want, rtol, atol=0.0):
    got, want = np.asarray(got), np.asarray(want, dtype=complex)
    assert np.all(np.abs(got - want) <= rtol * np.abs(want) + atol), np.max(np.abs(got - want))


def normalisation(l, m):
    return mpmath.sqrt((2 * l + 1) * mpmath.factorial(l - m) / (4 * mpmath.pi * mpmath.factorial(l + m)))


def test_sph_harm_matches_scipy_up_to_degree_40():
    rng = np.random.default_rng(1)
    l, m = np.array([(l, m) for l in range(41) for m in range(-l - 2, l + 3)]).T
    theta = rng.uniform(0.0, np.pi, l.size)
    phi = rng.uniform(-np.pi, np.pi, l.size)
    got = native.sph_harm(m.astype(float), l.astype(float), phi, theta)
    assert got.dtype == np.complex128
    want = np.where(np.abs(m) <= l, sph_harm_y(l, np.minimum(np.abs(m), l) * np.sign(m), theta, phi), 0.0)
    assert_close(got, want, 1e-12, 1e-12)
    assert np.all(got[np.abs(m) > l] == 0)


def test_sph_harm_at_complex_theta_matches_mpmath():
    for l, m, theta, phi in [(0, 0, 0.4 + 0.3j, 1.0), (3, 2, 1.1 - 0.4j, -0.7), (5, -3, 2.0 + 0.25j, 2.5),
                             (12, 7, 0.8 + 0.6j, 0.3), (20, 0, 1.4 - 0.2j, 0.0)]:  # fmt: skip
        want = complex(normalisation(l, m) * mpmath.legenp(l, m, mpmath.cos(theta), type=2)
                       * mpmath.exp(1j * m * phi))  # fmt: skip
        assert_close(native.sph_harm(m, l, phi, theta), want, 1e-12, 1e-300)
        # Zero imaginary part: the real-angle loop.
        real = native.sph_harm(float(m), float(l), phi, complex(theta.real, 0.0))
        assert real == native.sph_harm(float(m), float(l), phi, theta.real)


def test_sph_harm_beyond_the_degree_is_a_signed_zero():
    value = native.sph_harm(3.0, 2.0, 0.5, 0.4)
    assert value == 0
    assert math.copysign(1.0, value.real) == 1.0 and math.copysign(1.0, value.imag) == -1.0


@pytest.mark.parametrize(
    "m, l, phi, theta, text",
    [
        (0.0, 2.5, 0.0, 0.1, LABELS),
        (0.0, 261.0, 0.0, 0.1, LABELS),
        (0.0, np.nan, 0.0, 0.1, LABELS),
        (0.5, 300.0, 0.0, 0.1, LABELS),  # the degree's rule comes first
        (np.inf, 2.0, 0.0, 0.1, LABELS),
        (200.0, 5.0, 0.0, 0.1, WAVE),  # |m| > 128 before |m| > l
        (0.0, -1.0, 0.0, 0.1, WAVE),  # l reaches the core unsigned
        (0.0, 129.0, 0.0, 0.1, WAVE),
        (0.0, 2.0, np.nan, 0.1, WAVE),
        (0.0, 2.0, 0.0, complex(0.1, np.inf), WAVE),
    ],
)
def test_sph_harm_errors(m, l, phi, theta, text):
    assert message_of(lambda: native.sph_harm(m, l, phi, theta)) == text


@functools.lru_cache(maxsize=None)
def ferrers(l, m, x):
    return mpmath.legenp(l, m, x, type=2) if abs(m) <= l else mpmath.mpf(0)


def pi_tau(l, m, x):
    s = mpmath.sqrt(1 - mpmath.mpmathify(x) ** 2)
    p = ferrers(l, m, x)
    below = ferrers(l - 1, m, x) if l >= 1 else 0
    return m * p / s, (l * x * p - (l + m) * below) / s


ANGULAR_POINTS = [0.3, -0.85, 0.3 + 0.4j, -1.7 + 0.2j, 2.5 + 0.0j, -3.0 + 0.0j, 0.1 - 1.2j]


def test_pi_tau_and_complex_lpmv_match_mpmath_ferrers_functions():
    for l, m, x in itertools.product(range(0, 9), (-4, -1, 0, 1, 2, 3, 7), ANGULAR_POINTS):
        x = complex(x)
        pi, tau = pi_tau(l, m, x)
        p = ferrers(l, m, x)
        scale = float(mpmath.fabs(p)) + float(mpmath.fabs(tau)) + 1.0
        assert_close(native.pi_fun(float(l), float(m), x), complex(pi), 1e-12, 1e-13 * scale)
        assert_close(native.tau_fun(float(l), float(m), x), complex(tau), 1e-12, 1e-13 * scale)
        assert_close(native.lpmv(float(m), float(l), x), complex(p), 1e-12, 1e-13 * scale)


def test_complex_lpmv_continues_across_the_cut_and_keeps_the_real_loop():
    value = native.lpmv(1.0, 1.0, 2 + 0j)
    assert value.dtype == np.complex128
    assert abs(value - (-1j * math.sqrt(3.0))) <= 1e-15
    assert native.lpmv(2.0, 3.0, 0.4).dtype == np.float64
    assert native.lpmv(2.0, 3.0, 0.4) == pytest.approx(float(mpmath.legenp(3, 2, 0.4, type=2)), rel=1e-14)
    # The degree is the second input, the order the first.
    assert native.lpmv(0.0, 3.0, 0.5 + 0j) == pytest.approx(complex(mpmath.legendre(3, 0.5)), rel=1e-14)
    # A non-integer degree: real arguments only.
    assert native.lpmv(1.0, 2.5, 0.3 + 0j) == pytest.approx(complex(mpmath.legenp(2.5, 1, 0.3, type=2)), rel=1e-12)
    assert message_of(lambda: native.lpmv(1.0, 2.5, 0.3 + 0.1j)) == NONINTEGER


def test_angular_edge_values():
    assert native.tau_fun(0.0, -1.0, 0.3) == 0
    assert native.pi_fun(3.0, 0.0, 0.2 + 0.1j) == 0
    assert native.pi_fun(2.0, 3.0, 0.4) == 0 and native.tau_fun(2.0, -3.0, 0.4) == 0


@pytest.mark.parametrize(
    "ufunc, args, text",
    [
        (native.pi_fun, (2.5, 1.0, 0.3), NONINTEGER),
        (native.tau_fun, (2.5, 1.0, 5.0), NONINTEGER),
        (native.pi_fun, (129.0, 1.0, 0.3), ANGULAR),
        (native.tau_fun, (-1.0, 0.0, 0.3), ANGULAR),
        (native.tau_fun, (3.0, 0.5, 0.3), ANGULAR),
        (native.pi_fun, (3.0, 1.0, complex(np.nan, 0.0)), ANGULAR),
        (native.lpmv, (1.0, 129.0, 0.3 + 0j), ANGULAR),
    ],
)
def test_angular_errors_are_the_cores(ufunc, args, text):
    assert message_of(lambda: ufunc(*args)) == text


def test_wigner3j_matches_sympy():
    cases = [(j1, j2, j3, m1, m2, -m1 - m2)
             for j1, j2, j3 in itertools.product(range(4), repeat=3)
             for m1 in range(-j1, j1 + 1) for m2 in range(-j2, j2 + 1)]  # fmt: skip
    # Forbidden: a negative j, a broken triangle, |m| > j, a nonzero sum of m.
    cases += [(-1, 1, 1, 0, 0, 0), (1, 1, 3, 0, 0, 0), (1, 1, 1, 2, -1, -1), (2, 2, 2, 1, 1, 1), (3, 3, 0, 1, 1, 0)]
    j1, j2, j3, m1, m2, m3 = (np.array(column, dtype=float) for column in zip(*cases))
    got = native.wigner3j(j1, j2, j3, m1, m2, m3)
    assert got.dtype == np.float64
    want = np.array([float(wigner_3j(*c)) if min(c[:3]) >= 0 else 0.0 for c in cases])
    assert np.all(np.abs(got - want) <= 1e-13)
    assert np.all(got[-5:] == 0.0)


@pytest.mark.parametrize("bad", [0.5, 261.0, -261.0, np.nan, np.inf])
def test_wigner3j_label_rule_applies_to_every_label(bad):
    for position in range(6):
        labels = [1.0, 1.0, 1.0, 0.0, 0.0, 0.0]
        labels[position] = bad
        assert message_of(lambda: native.wigner3j(*labels)) == LABELS
    assert native.wigner3j(260.0, 260.0, 0.0, -260.0, 260.0, 0.0) != 0


def small_d(j, m1, m2, beta):
    """Wigner's explicit sum for d^j_(m1 m2)(beta)."""
    f = mpmath.factorial
    total = mpmath.mpc(0)
    for s in range(0, 2 * j + 1):
        if j + m2 - s < 0 or m1 - m2 + s < 0 or j - m1 - s < 0:
            continue
        total += ((-1) ** (m1 - m2 + s) * mpmath.sqrt(f(j + m1) * f(j - m1) * f(j + m2) * f(j - m2))
                  / (f(j + m2 - s) * f(s) * f(m1 - m2 + s) * f(j - m1 - s))
                  * mpmath.cos(beta / 2) ** (2 * j + m2 - m1 - 2 * s)
                  * mpmath.sin(beta / 2) ** (m1 - m2 + 2 * s))  # fmt: skip
    return total


def test_wignerd_matches_the_explicit_sum_with_complex_angles():
    angles = [(0.3, 1.1, -0.4), (0.5 + 0.2j, 0.7 - 0.1j, 1.9 + 0.3j), (-2.0 - 0.4j, 2.9, 0.1 - 0.5j)]
    for (phi, theta, psi), l in itertools.product(angles, range(5)):
        for m, k in itertools.product(range(-l, l + 1), repeat=2):
            want = complex(mpmath.exp(-1j * m * phi) * small_d(l, m, k, theta) * mpmath.exp(-1j * k * psi))
            got = native.wignerd(float(l), float(m), float(k), phi, theta, psi)
            assert abs(got - want) <= 1e-13 * (1.0 + abs(want))
    assert native.wignerd(2.0, 3.0, 0.0, 0.1, 0.2, 0.3) == 0
    assert native.wignerd(2.0, 0.0, -3.0, 0.1, 0.2, 0.3) == 0


@pytest.mark.parametrize(
    "args, text",
    [
        ((1.5, 0.0, 0.0, 0.1, 0.2, 0.3), LABELS),
        ((1.0, 0.0, np.nan, 0.1, 0.2, 0.3), LABELS),
        ((-1.0, 0.0, 0.0, 0.1, complex(0.2, np.inf), 0.3), ANGLES),  # the angles before the degree
        ((129.0, 0.0, 0.0, 0.1, 0.2, np.nan), ANGLES),
        ((-1.0, 0.0, 0.0, 0.1, 0.2, 0.3), DEGREE),
        ((129.0, 0.0, 0.0, 0.1, 0.2, 0.3), DEGREE),
    ],
)
def test_wignerd_errors(args, text):
    assert message_of(lambda: native.wignerd(*args)) == text
