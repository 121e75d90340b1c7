"""The rotation ufuncs sw_rotate and cw_rotate: Wigner D values against
Wigner's explicit sum in mpmath, the zero rules between unlike modes and the
exact texts in the order of the checks."""
import mpmath
import numpy as np
import pytest

import quorix_rs._native as native

RNG = np.random.default_rng(46)
POLARIZATION = "polarization must be 0 or 1"
CYLINDRICAL = "finite axial/angle arguments and |orders| <= 128 required"
INTEGER_LABELS = "invalid integer wave labels"
SPHERICAL_MODE = "invalid spherical mode"
ANGLES = "Wigner angles must be finite"


def message_of(call):
    with pytest.raises(ValueError) as error:
        call()
    return str(error.value)


def wigner_big_d(l, mu, m, phi, theta, psi):
    """D^l_(mu m)(phi, theta, psi) = exp(-i (mu phi + m psi)) d^l_(mu m)(theta) by Wigner's sum."""
    with mpmath.workdps(40):
        c, s = mpmath.cos(mpmath.mpf(theta) / 2), mpmath.sin(mpmath.mpf(theta) / 2)
        f = mpmath.factorial
        root = mpmath.sqrt(f(l + mu) * f(l - mu) * f(l + m) * f(l - m))
        total = mpmath.mpf(0)
        for t in range(max(0, m - mu), min(l + m, l - mu) + 1):
            den = f(l + m - t) * f(t) * f(mu - m + t) * f(l - mu - t)
            total += (-1) ** (mu - m + t) * root / den * c ** (2 * l + m - mu - 2 * t) * s ** (mu - m + 2 * t)
        return complex(mpmath.exp(-1j * (mu * mpmath.mpf(phi) + m * mpmath.mpf(psi))) * total)


def test_sw_rotate_is_the_wigner_d_function():
    labels = [(l, mu, m) for l in (1, 2, 5, 12, 20) for mu in range(-l, l + 1, max(1, l // 4))
              for m in range(-l, l + 1, max(1, l // 3))]  # fmt: skip
    l, mu, m = np.array(labels).T
    pol = RNG.integers(0, 2, len(labels))
    phi, theta, psi = (RNG.uniform(-np.pi, np.pi, len(labels)) for _ in range(3))
    values = native.sw_rotate(l, mu, pol, l, m, pol, phi, theta, psi)
    want = [wigner_big_d(*args) for args in zip(l, mu, m, phi, theta, psi)]
    assert values.dtype == np.complex128
    np.testing.assert_allclose(values, want, rtol=1e-12, atol=1e-13)


def test_sw_rotate_vanishes_between_unlike_degrees_or_polarizations_whatever_the_angles():
    for angles in [(0.1, 0.2, 0.3), (np.nan, np.inf, -np.inf)]:
        assert native.sw_rotate(2, 1, 0, 3, 1, 0, *angles) == 0
        assert native.sw_rotate(2, 1, 0, 2, 1, 1, *angles) == 0
    assert native.sw_rotate(3, 1, 1, 3, -2, 1, 0.0, 0.0, 0.0) == 0  # d^l_(mu m)(0) = 0 for mu != m


@pytest.mark.parametrize(
    "labels, angles, text",
    [
        ((0, 0, 0, 0, 0, 0), (0.0, 0.0, 0.0), SPHERICAL_MODE),
        ((2, 3, 0, 2, 0, 0), (0.0, 0.0, 0.0), SPHERICAL_MODE),
        ((2, 0, 0, 2, 0, 2), (0.0, 0.0, 0.0), SPHERICAL_MODE),
        ((129, 0, 0, 129, 0, 0), (0.0, 0.0, 0.0), SPHERICAL_MODE),
        ((-1, 0, 0, 1, 0, 0), (0.0, 0.0, 0.0), SPHERICAL_MODE),
        ((2, 0, 256, 2, 0, 0), (0.0, 0.0, 0.0), INTEGER_LABELS),
        ((2, 0, 0, 2**31, 0, 0), (0.0, 0.0, 0.0), INTEGER_LABELS),
        ((0, 9, 9, 2, 0, -1), (0.0, 0.0, 0.0), INTEGER_LABELS),  # both conversions before the mode checks
        ((2, 0, 0, 3, 5, 0), (np.nan, 0.0, 0.0), SPHERICAL_MODE),  # both modes before the labels compare
        ((2, 1, 1, 2, -1, 1), (0.0, np.nan, 0.0), ANGLES),
        ((2, 1, 1, 2, -1, 1), (np.inf, 0.0, 0.0), ANGLES),
    ],
)  # fmt: skip
def test_sw_rotate_error_texts(labels, angles, text):
    assert message_of(lambda: native.sw_rotate(*labels, *angles)) == text


def test_cw_rotate_is_the_azimuthal_phase_between_equal_modes():
    mu = np.arange(-128, 129)
    phi = RNG.uniform(-10.0, 10.0, mu.size)
    values = native.cw_rotate(0.0, mu, 1, -0.0, mu, 1, phi)  # kz 0.0 equals -0.0
    np.testing.assert_allclose(values, np.exp(-1j * mu * phi), rtol=1e-13, atol=1e-13)
    assert np.all(native.cw_rotate(2.5, 0, 0, 2.5, 0, 0, phi) == 1)
    for labels in [(1.0, 3, 0, 1.0 + 2.0**-52, 3, 0), (1.0, 3, 0, 1.0, 2, 0), (1.0, 3, 0, 1.0, 3, 1)]:
        assert native.cw_rotate(*labels, 0.7) == 0


@pytest.mark.parametrize(
    "kz, mu, pol, qz, m, qol, phi, text",
    [
        (0.0, 1000, 2, 0.0, 0, 0, 0.0, POLARIZATION),
        (0.0, 0, 0, 0.0, 0, -1, np.nan, POLARIZATION),
        (0.0, 129, 0, 0.0, 0, 0, 0.0, CYLINDRICAL),
        (0.0, 0, 0, 0.0, -129, 0, 0.0, CYLINDRICAL),
        (0.0, -(2**63), 0, 0.0, 0, 0, 0.0, CYLINDRICAL),
        (np.inf, 0, 0, 0.0, 0, 0, 0.0, CYLINDRICAL),
        (0.0, 1, 0, 1.0, 2, 1, np.nan, CYLINDRICAL),  # also for unequal labels
    ],
)  # fmt: skip
def test_cw_rotate_error_texts(kz, mu, pol, qz, m, qol, phi, text):
    assert message_of(lambda: native.cw_rotate(kz, mu, pol, qz, m, qol, phi)) == text
