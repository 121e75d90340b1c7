"""The vector-harmonic and vector-wave ufuncs against their NumPy formulation
from scipy.special (components (r, theta, phi) and (rho, phi, z)), their zero
vectors, the complex-angle loops, a strided output core axis, and the label
and argument errors."""
import numpy as np
import pytest

import quorix_rs._native as native

from ufunc_wave_oracles import vcw, vsh, vsw

WAVE = "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1"
LABELS = "invalid integer wave labels"
SINGULAR_SPHERICAL = "outgoing spherical waves are singular at zero"
SINGULAR_CYLINDRICAL = "outgoing cylindrical waves are singular at zero"
ZERO_K = "cylindrical N waves require nonzero k"


def message_of(call):
    with pytest.raises(ValueError) as error:
        call()
    return str(error.value)


def assert_vectors_close(got, want, rtol):
    assert got.shape == want.shape and got.dtype == np.complex128
    scale = np.max(np.abs(want), axis=-1, keepdims=True)
    assert np.all(np.abs(got - want) <= rtol * scale), np.max(np.abs(got - want) / scale)


@pytest.fixture
def spherical_inputs():
    rng = np.random.default_rng(7)
    l, m = np.array([(l, m) for l in range(1, 13) for m in range(-l, l + 1)]).T
    x = rng.uniform(0.5, 15.0, l.size) + 1j * rng.uniform(-0.5, 0.5, l.size)
    return l, m, x, rng.uniform(0.1, 3.0, l.size), rng.uniform(-np.pi, np.pi, l.size)


@pytest.mark.parametrize("kind", "XYZ")
def test_vector_harmonics_match_numpy(spherical_inputs, kind):
    l, m, _, theta, phi = spherical_inputs
    got = getattr(native, "vsh_" + kind)(l, m, theta, phi)
    assert_vectors_close(got, vsh(kind, l, m, theta, phi), 1e-12)


@pytest.mark.parametrize("name, kind, singular", [("vsw_M", "M", True), ("vsw_N", "N", True),
                                                  ("vsw_rM", "M", False), ("vsw_rN", "N", False)])  # fmt: skip
def test_spherical_waves_match_numpy(spherical_inputs, name, kind, singular):
    l, m, x, theta, phi = spherical_inputs
    got = getattr(native, name)(l, m, x, theta, phi)
    assert_vectors_close(got, vsw(kind, l, m, x, theta, phi, singular), 1e-12)


@pytest.mark.parametrize("name, singular", [("vsw_A", True), ("vsw_rA", False)])
def test_helicity_spherical_waves_are_n_plus_minus_m(spherical_inputs, name, singular):
    l, m, x, theta, phi = spherical_inputs
    wave_m = vsw("M", l, m, x, theta, phi, singular)
    wave_n = vsw("N", l, m, x, theta, phi, singular)
    for p, sign in ((1, 1), (0, -1)):
        got = getattr(native, name)(l, m, x, theta, phi, p)
        assert_vectors_close(got, (wave_n + sign * wave_m) / np.sqrt(2), 1e-12)


@pytest.fixture
def cylindrical_inputs():
    rng = np.random.default_rng(8)
    count = 300
    k = rng.uniform(1.0, 3.0, count) + 1j * rng.uniform(0.0, 0.2, count)
    kz = rng.uniform(-0.9, 0.9, count) * k.real
    xrho = rng.uniform(0.3, 12.0, count) + 1j * rng.uniform(-0.3, 0.3, count)
    return kz, rng.integers(-8, 9, count), xrho, rng.uniform(-np.pi, np.pi, count), rng.uniform(-2, 2, count), k


@pytest.mark.parametrize("singular", [True, False])
def test_cylindrical_waves_match_numpy(cylindrical_inputs, singular):
    kz, m, xrho, phi, z, k = cylindrical_inputs
    r = "" if singular else "r"
    wave_m = vcw("M", kz, m, xrho, phi, z, k, singular)
    wave_n = vcw("N", kz, m, xrho, phi, z, k, singular)
    assert_vectors_close(getattr(native, f"vcw_{r}M")(kz, m, xrho, phi, z), wave_m, 1e-12)
    assert_vectors_close(getattr(native, f"vcw_{r}N")(kz, m, xrho, phi, z, k), wave_n, 1e-12)
    for pol, sign in ((1, 1), (0, -1)):
        got = getattr(native, f"vcw_{r}A")(kz, m, xrho, phi, z, k, pol)
        assert_vectors_close(got, (wave_n + sign * wave_m) / np.sqrt(2), 1e-12)


def test_zero_vectors_for_degree_zero_and_orders_beyond_the_degree():
    calls = [
        lambda l, m: native.vsh_X(l, m, 0.4, 0.2),
        lambda l, m: native.vsh_Z(l, m, 0.4, 0.2),
        lambda l, m: native.vsw_M(l, m, 0.0, 0.4, 0.2),  # singular at x = 0, yet zero
        lambda l, m: native.vsw_N(l, m, 0.0, 0.4, 0.2),
        lambda l, m: native.vsw_A(l, m, 0.0, 0.4, 0.2, 1),
        lambda l, m: native.vsw_rA(l, m, 2.0, 0.4, 0.2, 0),
    ]
    for call in calls:
        assert np.all(call(2, 3) == 0) and np.all(call(1, -2) == 0)
    for call in calls[2:]:
        assert np.all(call(0, 0) == 0)
    # Z at l = 0 is not zero: i Y_00 r_hat.
    assert native.vsh_Z(0, 0, 0.4, 0.2)[0] == pytest.approx(0.28209479177387814j, rel=1e-15)


def test_complex_angle_loop_equals_the_real_one(spherical_inputs):
    l, m, x, theta, phi = spherical_inputs
    as_complex = theta.astype(complex)
    assert np.array_equal(native.vsw_N(l, m, x, as_complex, phi), native.vsw_N(l, m, x, theta, phi))
    assert np.array_equal(native.vsh_Y(l, m, as_complex, phi), native.vsh_Y(l, m, theta, phi))
    assert np.array_equal(native.vsw_A(l, m, x, as_complex, phi, 1), native.vsw_A(l, m, x, theta, phi, 1))
    with pytest.raises(TypeError):
        native.vsh_X(1, 0, 0.3, 0.2 + 0j)


@pytest.mark.parametrize("layout", ["interleaved", "transposed"])
def test_output_core_axis_may_be_strided(spherical_inputs, layout):
    l, m, x, theta, phi = spherical_inputs
    want = native.vsw_rN(l, m, x, theta, phi)
    if layout == "interleaved":
        out = np.zeros((l.size, 3, 2), complex)[:, :, 1]
    else:
        out = np.zeros((3, l.size), complex).T
    result = native.vsw_rN(l, m, x, theta, phi, out=out)
    assert result is out and np.array_equal(out, want)
    assert native.vcw_rM(0.5, 2, 3.0, 0.1, 0.2, out=np.zeros((3, 2), complex)[:, 0]).shape == (3,)


def test_signatures_and_shapes():
    assert native.vsh_X.signature == "(),(),(),()->(3)"
    assert native.vsw_M.signature == "(),(),(),(),()->(3)"
    assert native.vsw_A.signature == "(),(),(),(),(),()->(3)"
    assert native.vcw_A.signature == "(),(),(),(),(),(),()->(3)"
    assert native.vsw_rM(np.ones((2, 4), int), 0, 1.0, 0.3, 0.1).shape == (2, 4, 3)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: native.vsw_M(2**31, 0, 1.0, 0.3, 0.1), LABELS),
        (lambda: native.vsw_rN(1, -(2**31) - 1, 1.0, 0.3, 0.1), LABELS),
        (lambda: native.vsh_Y(2**31, 2**40, 0.3, 0.1), LABELS),
        (lambda: native.vsw_A(2**31, 0, 1.0, 0.3, 0.1, 0), LABELS),
        (lambda: native.vsw_A(1, 0, 1.0, 0.3, 0.1, 256), LABELS),
        (lambda: native.vsw_rA(1, 0, 1.0, 0.3, 0.1, -1), LABELS),
        (lambda: native.vcw_A(0.5, 0, 1.0, 0.3, 0.1, 2.0, 256), LABELS),
        (lambda: native.vcw_rA(0.5, 0, 1.0, 0.3, 0.1, 2.0, -1), LABELS),
        (lambda: native.vcw_M(0.5, 2**31, 1.0, 0.3, 0.1), LABELS),
        (lambda: native.vsw_A(1, 0, 1.0, 0.3, 0.1, 2), WAVE),
        (lambda: native.vcw_A(0.5, 0, 1.0, 0.3, 0.1, 2.0, 2), WAVE),
        (lambda: native.vsh_X(-1, 0, 0.3, 0.1), WAVE),
        (lambda: native.vsw_A(-1, 0, 1.0, 0.3, 0.1, 1), WAVE),
        (lambda: native.vsw_M(129, 0, 1.0, 0.3, 0.1), WAVE),
        (lambda: native.vcw_rM(0.5, 129, 1.0, 0.3, 0.1), WAVE),
        (lambda: native.vcw_rM(0.5, -129, 1.0, 0.3, 0.1), WAVE),
        (lambda: native.vsh_Z(2, 1, np.nan, 0.1), WAVE),
        (lambda: native.vsw_rM(2, 1, complex(1.0, np.nan), 0.3, 0.1), WAVE),
        (lambda: native.vcw_rN(np.inf, 1, 1.0, 0.3, 0.1, 2.0), WAVE),
        (lambda: native.vcw_N(0.5, 1, 1.0, 0.3, 0.1, complex(np.inf, 0)), WAVE),
        (lambda: native.vsw_A(1, 0, 0.0, 0.3, 0.1, 1), SINGULAR_SPHERICAL),
        (lambda: native.vcw_M(0.5, 1, 0.0, 0.3, 0.1), SINGULAR_CYLINDRICAL),
        (lambda: native.vcw_N(0.5, 1, 0.0, 0.3, 0.1, 0.0), SINGULAR_CYLINDRICAL),
        (lambda: native.vcw_A(0.5, 1, 0.0, 0.3, 0.1, 0.0, 1), SINGULAR_CYLINDRICAL),
        (lambda: native.vcw_rN(0.5, 1, 2.0, 0.3, 0.1, 0.0), ZERO_K),
        (lambda: native.vcw_rA(0.5, 1, 0.0, 0.3, 0.1, 0.0, 0), ZERO_K),
        (lambda: native.vcw_N(0.5, 1, 2.0, 0.3, 0.1, 0.0), ZERO_K),
    ],
)
def test_vector_wave_errors(call, text):
    assert message_of(call) == text


def test_finite_values_where_only_singular_waves_fail():
    # The singular radial function's own error.
    with pytest.raises(ValueError):
        native.vsw_M(1, 0, 0.0, 0.3, 0.1)
    assert np.all(np.isfinite(native.vcw_rM(0.5, 1, 0.0, 0.3, 0.1)))
    assert np.all(np.isfinite(native.vsw_rA(1, 0, 0.0, 0.3, 0.1, 1)))
    assert np.all(np.isfinite(native.vcw_rM(0.5, -128, 3.0, 0.3, 0.1)))
    assert np.all(np.isfinite(native.vsw_rM(128, 3, 200.0, 0.3, 0.1)))
