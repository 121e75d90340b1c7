"""The wave-expansion ufuncs through the identities they stand for, with the
waves formed in NumPy: a plane wave as a sum of regular spherical waves and
(Jacobi-Anger) of regular cylindrical waves, a regular cylindrical wave as a
sum of regular spherical waves, and a chain of singular spherical waves on the
z axis as a sum of singular cylindrical waves; then the zeros, the label
checks in argument order and the kernels' texts."""
import itertools

import numpy as np
import pytest

import quorix_rs._native as native

from ufunc_wave_oracles import cylindrical_frame, spherical_frame, to_cartesian, vcw, vsw

LABELS = "invalid integer wave labels"
ORDER = "invalid order"
POLARIZATION = "polarization must be 0 or 1"
SPHERICAL_MODE = "invalid spherical mode"
CYLINDRICAL_MODE = "require finite kz, |m| <= 128 and polarization 0 or 1"
WAVENUMBER = "finite nonzero wavenumber required"
WAVENUMBER_PERIOD = "finite nonzero wavenumber and period required"
NULL_NORM = "wavevector must have nonzero algebraic norm"
FINITE_WAVEVECTOR = "wavevector must be finite"
PLANE_CYLINDRICAL = "finite wavevector, real axial component and polarization 0/1 required"


def message_of(call):
    with pytest.raises(ValueError) as error:
        call()
    return str(error.value)


def plane_wave(k, p, helicity, points):
    """M = -i phi_hat(k) e^(i k.r), N = -theta_hat(k) e^(i k.r), A = (N + (2p - 1) M) / sqrt 2; real k."""
    k = np.asarray(k, float)
    norm = np.linalg.norm(k)
    frame = spherical_frame(np.arccos(k[2] / norm), np.arctan2(k[1], k[0]))
    phase = np.exp(1j * points @ k)[:, None]
    wave_m, wave_n = -1j * frame[2] * phase, -frame[1] * phase
    if helicity:
        return (wave_n + (2 * p - 1) * wave_m) / np.sqrt(2)
    return wave_n if p else wave_m


def spherical_wave(l, m, q, helicity, k, points, singular=False):
    """The spherical wave (l, m, q) at kr in Cartesian components, also at points on the z axis."""
    r = np.linalg.norm(points, axis=-1)
    theta = np.arccos(points[..., 2] / r)
    phi = np.arctan2(points[..., 1], points[..., 0])
    if helicity:
        wave_m = vsw("M", l, m, k * r, theta, phi, singular)
        wave_n = vsw("N", l, m, k * r, theta, phi, singular)
        local = (wave_n + (2 * q - 1) * wave_m) / np.sqrt(2)
    else:
        local = vsw("N" if q else "M", l, m, k * r, theta, phi, singular)
    return to_cartesian(local, spherical_frame(theta, phi))


def cylindrical_wave(kz, m, pol, helicity, k, points, singular=False):
    rho = np.hypot(points[:, 0], points[:, 1])
    phi = np.arctan2(points[:, 1], points[:, 0])
    xrho = np.sqrt(k * k - kz * kz + 0j) * rho
    wave_m = vcw("M", kz, m, xrho, phi, points[:, 2], k, singular)
    wave_n = vcw("N", kz, m, xrho, phi, points[:, 2], k, singular)
    local = (wave_n + (2 * pol - 1) * wave_m) / np.sqrt(2) if helicity else (wave_n if pol else wave_m)
    return to_cartesian(local, cylindrical_frame(phi))


def assert_fields_close(got, want, rtol):
    scale = np.max(np.abs(want))
    assert np.max(np.abs(got - want)) <= rtol * scale, np.max(np.abs(got - want)) / scale


POINTS = np.array([[0.3, -0.5, 0.7], [-1.1, 0.4, -0.6], [0.9, 1.2, 0.2], [-0.2, -0.3, -1.3]])


@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("k, p", [((0.6, -0.9, 1.3), 0), ((-1.2, 0.5, -0.4), 1), ((0.0, 0.0, 1.5), 1)])
def test_plane_wave_is_the_sum_of_regular_spherical_waves(helicity, k, p):
    ufunc = native.pw_to_sw_h if helicity else native.pw_to_sw_p
    norm = np.linalg.norm(k)
    total = np.zeros((len(POINTS), 3), complex)
    for l in range(1, 21):
        for m, q in itertools.product(range(-l, l + 1), (0, 1)):
            total += ufunc(l, m, q, *k, p) * spherical_wave(l, m, q, helicity, norm, POINTS)
    assert_fields_close(total, plane_wave(k, p, helicity, POINTS), 1e-11)
    # The complex loop with zero imaginary parts gives the same bits.
    l, m, q = np.meshgrid(np.arange(3, 6), np.arange(-3, 4), (0, 1))
    real = ufunc(l, m, q, *k, p)
    assert np.array_equal(ufunc(l, m, q, *(complex(c) for c in k), p), real)


@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("k, p", [((0.6, -0.9, 1.3), 0), ((-1.2, 0.5, -0.4), 1)])
def test_jacobi_anger_with_regular_cylindrical_waves(helicity, k, p):
    norm = np.linalg.norm(k)
    total = np.zeros((len(POINTS), 3), complex)
    for m in range(-40, 41):
        amplitude = native.pw_to_cw(k[2], m, p, *k, p)
        assert native.pw_to_cw(k[2], m, 1 - p, *k, p) == 0
        total += amplitude * cylindrical_wave(k[2], m, p, helicity, norm, POINTS)
    assert_fields_close(total, plane_wave(k, p, helicity, POINTS), 1e-13)


@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("kz, mu, polcw, k", [(0.4, 1, 0, 1.5), (-0.9, -2, 1, 1.2), (0.2, 0, 1, 0.9 + 0.1j)])
def test_regular_cylindrical_wave_is_the_sum_of_regular_spherical_waves(helicity, kz, mu, polcw, k):
    ufunc = native.cw_to_sw_h if helicity else native.cw_to_sw_p
    total = np.zeros((len(POINTS), 3), complex)
    for l in range(max(1, abs(mu)), 26):
        for q in (0, 1):
            total += ufunc(l, mu, q, kz, mu, polcw, k) * spherical_wave(l, mu, q, helicity, k, POINTS)
    assert_fields_close(total, cylindrical_wave(kz, mu, polcw, helicity, k, POINTS), 1e-12)


@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("l, mu, qol", [(1, 0, 0), (2, 1, 1), (3, -2, 0)])
def test_z_chain_of_singular_spherical_waves_is_a_sum_of_singular_cylindrical_waves(helicity, l, mu, qol):
    ufunc = native.sw_periodic_to_cw_h if helicity else native.sw_periodic_to_cw_p
    k, kz, a = 1.0 + 0.35j, 0.3, 1.0
    points = np.array([[0.45, 0.2, 0.1], [-0.3, 0.5, -0.35]])
    shifts = np.arange(-160, 161)
    chain = sum(np.exp(1j * kz * n * a) * spherical_wave(l, mu, qol, helicity, k, points - [0, 0, n * a], True)
                for n in shifts)  # fmt: skip
    total = np.zeros_like(chain)
    for j in range(-14, 15):
        kz_j = kz + 2 * np.pi * j / a
        for pol in (0, 1):
            amplitude = ufunc(kz_j, mu, pol, l, mu, qol, k, a)
            if helicity and pol != qol:
                assert amplitude == 0
            total += amplitude * cylindrical_wave(kz_j, mu, pol, helicity, k, points, True)
    assert_fields_close(total, chain, 1e-11)
    # Another order than the spherical one is not in the field.
    assert ufunc(kz, mu + 1, qol, l, mu, qol, k, a) == 0


def test_period_sign_and_exact_axial_comparison():
    for ufunc in (native.sw_periodic_to_cw_h, native.sw_periodic_to_cw_p):
        args = (0.3, 1, 1, 2, 1, 1, 1.2 + 0.1j)
        assert ufunc(*args, -0.8).tobytes() == ufunc(*args, 0.8).tobytes()
    # Unequal axial wavenumbers: 0, even for a zero wave vector; equal ones and
    # a zero vector: the kernel's text.
    assert native.pw_to_cw(0.5, 1, 0, 0.0, 0.0, 0.0, 0) == 0
    assert native.pw_to_cw(0.5, 1, 0, 0.3, 0.2, 0.5 * (1 + 2**-52), 0) == 0
    assert native.pw_to_cw(0.5, 1, 0, 0.3, 0.2, 0.5, 1) == 0
    assert native.pw_to_cw(0.0, 1, 0, 0.3, 0.2, -0.0, 0) != 0
    assert message_of(lambda: native.pw_to_cw(0.0, 1, 0, 0.0, 0.0, 0.0, 0)) == NULL_NORM
    # The helicity basis does not mix helicities; the parity basis mixes M and N.
    assert native.cw_to_sw_h(2, 1, 0, 0.4, 1, 1, 1.5) == 0 and native.cw_to_sw_p(2, 1, 0, 0.4, 1, 1, 1.5) != 0
    assert native.cw_to_sw_h(2, 1, 1, 0.4, 2, 1, 1.5) == 0 and native.cw_to_sw_p(2, 1, 1, 0.4, 2, 1, 1.5) == 0
    assert native.pw_to_sw_h(2, 1, 0, 0.3, 0.4, 0.5, 1) == 0 and native.pw_to_sw_p(2, 1, 0, 0.3, 0.4, 0.5, 1) != 0


def test_metadata_of_the_expansion_ufuncs():
    assert native.pw_to_cw.__name__ == "to_cw"
    assert native.pw_to_cw.types == ["dlldddl->D", "dlldDdl->D"]
    assert native.pw_to_sw_h.types == ["llldddl->D", "lllDDDl->D"]
    assert native.cw_to_sw_p.types == ["llldllD->D"]
    assert native.sw_periodic_to_cw_h.types == ["dlllllDd->D"]
    assert "\n\nto_cw(kzcw, m, polcw, kx, ky, kzpw, polpw, /, out=None, *, where=True)\n\n" in native.pw_to_cw.__doc__


BIG = 2**31


@pytest.mark.parametrize(
    "call, text",
    [
        # Argument order decides.
        (lambda: native.cw_to_sw_h(BIG, 0, 0, 0.4, BIG, 0, 1.5), LABELS),
        (lambda: native.cw_to_sw_p(1, 0, 0, 0.4, BIG, 5, 1.5), ORDER),
        (lambda: native.sw_periodic_to_cw_h(0.3, BIG, 0, BIG, 0, 0, 1.5, 1.0), ORDER),
        (lambda: native.sw_periodic_to_cw_h(0.3, 0, 2, BIG, 0, 0, 1.5, 1.0), POLARIZATION),
        (lambda: native.sw_periodic_to_cw_p(0.3, 0, 1, BIG, 0, 0, 0.0, 0.0), LABELS),
        (lambda: native.pw_to_cw(0.3, BIG, 5, 0.1, 0.2, 0.3, 5), ORDER),
        (lambda: native.pw_to_cw(0.3, 0, 1, 0.1, 0.2, 0.3, -1), POLARIZATION),
        (lambda: native.pw_to_sw_h(1, 0, 256, 0.1, 0.2, 0.3, 7), LABELS),
        (lambda: native.pw_to_sw_h(1, 0, 2, 0.1, 0.2, 0.3, 7), POLARIZATION),
        # The spherical polarization byte: up to 255 passes to the kernel.
        (lambda: native.cw_to_sw_h(1, 0, 2, 0.4, 0, 0, 1.5), SPHERICAL_MODE),
        (lambda: native.cw_to_sw_h(1, 0, -1, 0.4, 0, 0, 1.5), LABELS),
        (lambda: native.cw_to_sw_h(1, 0, 0, 0.4, 0, 2, 1.5), POLARIZATION),
        (lambda: native.cw_to_sw_h(1, 0, 0, 0.4, 0, -1, 1.5), POLARIZATION),
        (lambda: native.cw_to_sw_h(-1, 0, 0, 0.4, 0, 0, 1.5), SPHERICAL_MODE),
        (lambda: native.cw_to_sw_h(1, 0, 0, 0.4, 129, 0, 1.5), CYLINDRICAL_MODE),
        (lambda: native.cw_to_sw_h(1, 0, 0, np.nan, 0, 0, 1.5), CYLINDRICAL_MODE),
        (lambda: native.cw_to_sw_h(1, 0, 0, 0.4, 0, 0, 0.0), WAVENUMBER),
        (lambda: native.sw_periodic_to_cw_h(0.3, 0, 0, 1, 0, 0, 1.5, 0.0), WAVENUMBER_PERIOD),
        (lambda: native.sw_periodic_to_cw_h(0.3, 0, 0, 1, 0, 0, 0.0, 1.0), WAVENUMBER_PERIOD),
        (lambda: native.sw_periodic_to_cw_p(0.3, 0, 0, 0, 0, 0, 1.5, 1.0), SPHERICAL_MODE),
        (lambda: native.pw_to_sw_p(1, 0, 0, 0.0, 0.0, 0.0, 0), NULL_NORM),
        (lambda: native.pw_to_sw_p(1, 0, 0, np.inf, 0.0, 0.0, 0), FINITE_WAVEVECTOR),
        (lambda: native.pw_to_cw(0.3, 0, 0, 0.1, complex(np.nan, 0), 0.3, 0), PLANE_CYLINDRICAL),
    ],
)
def test_expansion_errors(call, text):
    assert message_of(call) == text
