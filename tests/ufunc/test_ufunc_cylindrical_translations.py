"""The cylindrical translation ufuncs tl_vcw, tl_vcw_r, cw_translate_s and
cw_translate_r: values against SciPy, Graf's addition theorem and the
composition of regular translations, the zero rules and the exact texts in
the kernels' order."""
import numpy as np
import pytest
import scipy.special as sc

import quorix_rs._native as native

RNG = np.random.default_rng(44)
LABELS = "finite axial labels and |orders| <= 128 required"
ARGUMENTS = "require |order difference| <= 256 and finite arguments"
POLARIZATION = "polarization must be 0 or 1"


def message_of(call):
    with pytest.raises(ValueError) as error:
        call()
    return str(error.value)


def scipy_coefficient(radial, kz, mu, m, xrho, phi, z):
    n = m - mu
    return radial(n, xrho) * np.exp(1j * (n * phi + kz * z))


def random_displacements(count, complex_radial):
    xrho = RNG.uniform(0.2, 30.0, count)
    if complex_radial:
        xrho = xrho + 1j * RNG.uniform(-2.0, 2.0, count)
    return xrho, RNG.uniform(-np.pi, np.pi, count), RNG.uniform(-5.0, 5.0, count)


@pytest.mark.parametrize(
    "name, radial, complex_radial",
    [("tl_vcw", sc.hankel1, True), ("tl_vcw_r", sc.jv, True), ("tl_vcw_r", sc.jv, False)],
)
def test_values_match_scipy(name, radial, complex_radial):
    count = 400
    kz = RNG.uniform(-2.0, 2.0, count)
    mu = RNG.integers(-12, 13, count)
    m = RNG.integers(-12, 13, count)
    xrho, phi, z = random_displacements(count, complex_radial)
    values = getattr(native, name)(kz, mu, kz, m, xrho, phi, z)
    want = scipy_coefficient(radial, kz, mu, m, xrho, phi, z)
    assert values.dtype == np.complex128
    np.testing.assert_allclose(values, want, rtol=1e-12, atol=1e-15)  # atol for values near zeros of Z
    # The moduli are those of the radial functions for real arguments.
    real = np.abs(getattr(native, name)(kz, mu, kz, m, np.abs(xrho), phi, z))
    np.testing.assert_allclose(real, np.abs(radial(m - mu, np.abs(xrho))), rtol=1e-12, atol=1e-15)


def polar(vector):
    return np.hypot(vector[0], vector[1]), np.arctan2(vector[1], vector[0])


@pytest.mark.parametrize("m", [-3, 0, 2, 7])
def test_graf_addition_theorem_reexpands_a_singular_wave_in_regular_waves(m):
    # H_m(|r + d|) e^{i m arg(r + d)} = sum_mu tl_vcw(d) J_mu(|r|) e^{i mu arg r} for |r| < |d|,
    # both sides times the axial phase of the total displacement.
    kz, krho = 0.7, 1.3
    r, d = np.array([0.4, -0.9, 0.3]), np.array([-2.1, 3.5, -1.2])
    (rho_r, phi_r), (rho_d, phi_d) = polar(r), polar(d)
    mu = np.arange(-45, 46)
    terms = native.tl_vcw(kz, mu, kz, m, krho * rho_d, phi_d, d[2]) * native.tl_vcw_r(
        kz, 0, kz, mu, krho * rho_r, phi_r, r[2])
    rho_t, phi_t = polar(r + d)
    want = native.tl_vcw(kz, 0, kz, m, krho * rho_t, phi_t, r[2] + d[2])
    assert np.sum(terms) == pytest.approx(want, rel=1e-12)
    assert want == pytest.approx(sc.hankel1(m, krho * rho_t) * np.exp(1j * (m * phi_t + kz * (r[2] + d[2]))),
                                 rel=1e-12)


def test_regular_translations_compose():
    # T(d1 + d2) = sum_n T(d1) T(d2) with T[mu, m] = tl_vcw_r(kz, mu, kz, m, d).
    kz = -0.4
    d1, d2 = np.array([1.1, -2.3, 0.5]), np.array([-3.2, 0.7, 1.9])
    n = np.arange(-60, 61)
    for mu, m in [(0, 0), (2, -3), (-5, 4)]:
        t1 = native.tl_vcw_r(kz, mu, kz, n, *polar(d1), d1[2])
        t2 = native.tl_vcw_r(kz, n, kz, m, *polar(d2), d2[2])
        total = d1 + d2
        want = native.tl_vcw_r(kz, mu, kz, m, *polar(total), total[2])
        assert np.sum(t1 * t2) == pytest.approx(want, rel=1e-12, abs=1e-14)


@pytest.mark.parametrize("name", ["tl_vcw", "tl_vcw_r"])
@pytest.mark.parametrize("xrho, phi, z", [(np.nan, 0.1, 0.2), (complex(np.inf, 1.0), 0.1, 0.2), (1.0, np.nan, 0.0),
                                          (1.0, 0.2, -np.inf), (0.0, 0.0, 0.0)])  # fmt: skip
def test_unequal_axial_wavenumbers_give_zero_whatever_the_displacement(name, xrho, phi, z):
    value = getattr(native, name)(1.0, 128, 1.0 + 2.0**-52, -128, xrho, phi, z)
    assert value == 0 and value.dtype == np.complex128


def test_zero_displacement_of_the_regular_coefficient_is_the_axial_phase():
    assert native.tl_vcw_r(0.5, 3, 0.5, 3, 0.0, 1.0, 2.0) == np.exp(1j * 0.5 * 2.0)
    assert native.tl_vcw_r(0.5, 3, 0.5, 4, 0.0, 1.0, 2.0) == 0


@pytest.mark.parametrize("name", ["tl_vcw", "tl_vcw_r"])
@pytest.mark.parametrize(
    "kz1, mu, kz2, m, xrho, phi, z, text",
    [
        (1.0, 129, 1.0, 0, 1.0, 0.0, 0.0, LABELS),
        (1.0, 0, 1.0, -129, 1.0, 0.0, 0.0, LABELS),
        (1.0, 2**40, 1.0, 0, 1.0, 0.0, 0.0, LABELS),
        (1.0, -(2**63), 1.0, 0, 1.0, 0.0, 0.0, LABELS),  # no |INT64_MIN| anywhere
        (np.inf, 0, np.inf, 0, 1.0, 0.0, 0.0, LABELS),
        (np.nan, 0, np.nan, 0, 1.0, 0.0, 0.0, LABELS),
        (1.0, 129, 2.0, 0, np.nan, 0.0, 0.0, LABELS),  # orders and kz before kz1 != kz2
        (1.0, 0, np.inf, 0, 1.0, 0.0, 0.0, LABELS),
        (1.0, 128, 1.0, -128, np.nan, 0.0, 0.0, ARGUMENTS),
        (1.0, 0, 1.0, 0, 1.0, np.inf, 0.0, ARGUMENTS),
        (1.0, 0, 1.0, 0, 1.0, 0.0, np.nan, ARGUMENTS),
    ],
)  # fmt: skip
def test_error_texts_in_the_kernels_order(name, kz1, mu, kz2, m, xrho, phi, z, text):
    assert message_of(lambda: getattr(native, name)(kz1, mu, kz2, m, xrho, phi, z)) == text


def test_radial_failures_pass_through_and_an_overflowing_product_has_its_own_text():
    assert message_of(lambda: native.tl_vcw(1.0, 0, 1.0, 2, 0.0, 0.0, 0.0)) == (
        "outgoing cylindrical waves are singular at zero")
    huge = message_of(lambda: native.jv(1.0, 720j))
    assert message_of(lambda: native.tl_vcw_r(0.0, 0, 0.0, 1, 720j, 0.3, 0.0)) == huge
    # A radial value just below the overflow threshold, turned by the phase.
    xrho = complex(0.8916643198499892, 713.9986049678946)
    assert np.isfinite(native.jv(1.0, xrho))
    assert message_of(lambda: native.tl_vcw_r(0.0, 0, 0.0, 1, xrho, 0.939944555127882, 0.0)) == (
        "non-finite cylindrical translation or derivative")


@pytest.mark.parametrize("name", ["cw_translate_s", "cw_translate_r"])
@pytest.mark.parametrize(
    "kz, mu, pol, qz, m, qol, krr, phi, z, text",
    [
        (1.0, 0, 2, 1.0, 0, 2, 1.0, 0.0, 0.0, POLARIZATION),
        (1.0, 1000, 2, 1.0, 0, 0, 1.0, 0.0, 0.0, POLARIZATION),
        (1.0, 0, 0, 1.0, 0, 5, 1.0, 0.0, 0.0, POLARIZATION),
        (1.0, 0, -1, 1.0, 0, 0, np.nan, 0.0, 0.0, POLARIZATION),
        (1.0, 0, 256, 1.0, 0, 0, 1.0, 0.0, 0.0, POLARIZATION),
        (1.0, 129, 1, 1.0 + 2.0**-52, 0, 1, np.nan, 0.0, 0.0, LABELS),
        (np.nan, 0, 0, np.nan, 0, 0, 1.0, 0.0, 0.0, LABELS),
        (1.0, 0, 1, 1.0, 0, 1, 1.0, np.nan, 0.0, ARGUMENTS),
    ],
)  # fmt: skip
def test_polarized_error_texts(name, kz, mu, pol, qz, m, qol, krr, phi, z, text):
    assert message_of(lambda: getattr(native, name)(kz, mu, pol, qz, m, qol, krr, phi, z)) == text


@pytest.mark.parametrize("name", ["cw_translate_s", "cw_translate_r"])
def test_unlike_polarizations_and_axial_wavenumbers_give_zero(name):
    ufunc = getattr(native, name)
    assert ufunc(1.0, 500, 0, 1.0, 0, 1, np.nan, np.nan, np.nan) == 0  # pol != qol before anything else
    assert ufunc(1.0, 3, 1, 1.0 + 2.0**-52, -2, 1, np.nan, np.nan, 0.0) == 0


def test_singular_polarized_translation_vanishes_at_a_coincident_displacement():
    assert native.cw_translate_s(1.0, 500, 1, 1.0, 0, 1, 0.0, 0.0, 0.0) == 0  # before the order checks
    assert native.cw_translate_s(np.nan, 0, 0, 2.0, 0, 0, 1e-17j, np.nan, 1e-17) == 0
    assert native.cw_translate_s(0.0, 1, 1, 0.0, -1, 1, 0.99e-16, 0.3, -0.99e-16) == 0
    # The rule needs both |krr| and |z| below 1e-16, and is the singular one alone.
    assert message_of(lambda: native.cw_translate_s(1.0, 0, 0, 1.0, 0, 0, 0.0, 0.0, 1.0)) == (
        "outgoing cylindrical waves are singular at zero")
    assert message_of(lambda: native.cw_translate_r(1.0, 500, 1, 1.0, 0, 1, 0.0, 0.0, 0.0)) == LABELS
    assert native.cw_translate_r(0.5, 2, 0, 0.5, 2, 0, 1e-17j, 0.0, 1e-17) == np.exp(0.5j * 1e-17)


@pytest.mark.parametrize("complex_radial", [False, True])
@pytest.mark.parametrize("count", [63, 64, 511, 512])  # both thresholds of the pair
def test_polarized_translations_equal_the_plain_coefficients_for_equal_polarizations(threads, complex_radial, count):
    threads(4)
    kz = RNG.choice([-1.0, 0.5], count)
    qz = RNG.choice([-1.0, 0.5], count)
    mu, m = RNG.integers(-20, 21, count), RNG.integers(-20, 21, count)
    pol = RNG.integers(0, 2, count)
    krr, phi, z = random_displacements(count, complex_radial)
    regular = native.cw_translate_r(kz, mu, pol, qz, m, pol, krr, phi, z)
    assert regular.tobytes() == native.tl_vcw_r(kz, mu, qz, m, krr, phi, z).tobytes()
    singular = native.cw_translate_s(kz, mu, pol, qz, m, pol, krr, phi, z)
    assert singular.tobytes() == native.tl_vcw(kz, mu, qz, m, krr, phi, z).tobytes()
    assert not np.any(native.cw_translate_s(kz, mu, pol, qz, m, 1 - pol, krr, phi, z))
