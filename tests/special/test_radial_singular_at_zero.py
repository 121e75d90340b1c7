"""Outgoing (Hankel) radial factors at an argument of exactly zero: every
spherical and cylindrical wave, translation coefficient and direct lattice
shell that evaluates one reports the radial function's text, through the
ufuncs (Python scalars and arrays), the scalar functions and the records;
regular waves at zero keep their finite values."""
import numpy as np
import pytest
import scipy.special as sc

import quorix_rs._native as native

SPHERICAL = "outgoing spherical waves are singular at zero"
CYLINDRICAL = "outgoing cylindrical waves are singular at zero"
ZEROS = [0.0, -0.0, 0j, complex(-0.0, -0.0)]


def vector_record(name, label, args):
    args = [np.atleast_1d(np.asarray(a, complex)) for a in args]
    return native.vector_wave_record(name, [label], args, [1], [[1]] * len(args))


def translation_record(orders, args, singular):
    args = [np.atleast_1d(np.asarray(a, complex)) for a in args]
    return native.cylindrical_translation_record(orders, args, singular, [len(orders)], [[1]] * 4)


# (case, call at the zero argument x, text)
SINGULAR = [
    ("vsw_M", lambda x: native.vsw_M(1, 0, x, 0.3, 0.2), SPHERICAL),
    ("vsw_M complex theta", lambda x: native.vsw_M(2, -1, x, 0.3 + 0j, 0.2), SPHERICAL),
    ("vsw_M array", lambda x: native.vsw_M(3, 2, np.array([x, 1.0]), 0.3, 0.2), SPHERICAL),
    ("vsw_N", lambda x: native.vsw_N(1, 0, x, 0.3, 0.2), SPHERICAL),
    ("vsw_A", lambda x: native.vsw_A(1, 0, x, 0.3, 0.2, 0), SPHERICAL),
    ("vsw_M record", lambda x: vector_record("vsw_M", (1, 0, 0), [x, 0.3, 0.2]), SPHERICAL),
    ("vsw_A record", lambda x: vector_record("vsw_A", (2, 1, 1), [x, 0.3, 0.2]), SPHERICAL),
    ("tl_vsw_A", lambda x: native.tl_vsw_A(1, 0, 1, 0, x, 0.3, 0.2), SPHERICAL),
    ("tl_vsw_B", lambda x: native.tl_vsw_B(2, 1, 1, 0, x, 0.3, 0.2), SPHERICAL),
    ("vcw_M", lambda x: native.vcw_M(0.5, 1, x, 0.3, 0.1), CYLINDRICAL),
    ("vcw_N", lambda x: native.vcw_N(0.5, 1, x, 0.3, 0.1, 1.0), CYLINDRICAL),
    ("vcw_A", lambda x: native.vcw_A(0.5, -2, x, 0.3, 0.1, 1.0, 1), CYLINDRICAL),
    ("vcw_M record", lambda x: vector_record("vcw_M", (0, 1, 0), [0.5, x, 0.3, 0.1]), CYLINDRICAL),
    ("tl_vcw order 0", lambda x: native.tl_vcw(0.1, 1, 0.1, 1, x, 0.3, 0.0), CYLINDRICAL),
    ("tl_vcw order -3", lambda x: native.tl_vcw(0.1, 2, 0.1, -1, x, 0.3, 0.2), CYLINDRICAL),
    ("tl_vcw array", lambda x: native.tl_vcw(0.1, 1, 0.1, 2, np.array([1.0, x]), 0.3, 0.2), CYLINDRICAL),
    ("cw_translate_s", lambda x: native.cw_translate_s(0.1, 1, 0, 0.1, 2, 0, x, 0.3, 0.5), CYLINDRICAL),
    ("tl_vcw_scalar", lambda x: native.tl_vcw_scalar(0.1, 1, 0.1, 1, x, 0.3, 0.0, True), CYLINDRICAL),
    ("cw_translate_scalar",
     lambda x: native.cw_translate_scalar(0.1, 1, 0, 0.1, 2, 0, x, 0.3, 0.5, True), CYLINDRICAL),
    ("cylindrical translation record", lambda x: translation_record([0], [x, 0.3, 0.5, 0.1], True), CYLINDRICAL),
]


@pytest.mark.parametrize("x", ZEROS, ids=repr)
@pytest.mark.parametrize("case, call, text", SINGULAR, ids=[c[0] for c in SINGULAR])
def test_outgoing_radial_factor_at_zero_gives_the_radial_text(case, call, text, x):
    with pytest.raises(ValueError, match=f"^{text}$"):
        call(x)


@pytest.mark.parametrize("family, text", [("dsumsw1d", SPHERICAL), ("dsumcw1d", CYLINDRICAL)])
def test_direct_shell_point_whose_distance_underflows_to_zero(family, text):
    # The image of the origin at shift 1e-170 is nonzero, but k |r| is 0:
    # |r|^2 = 1e-340 underflows.
    call = getattr(native, family)
    with pytest.raises(ValueError, match=f"^{text}$"):
        call(np.int64(0), 1 + 0j, 0.1, 1.0, 1e-170, np.int64(0))


@pytest.mark.parametrize("x", ZEROS, ids=repr)
def test_regular_radial_factors_at_zero_keep_their_values(x):
    phase = lambda n, phi, z, kz: np.exp(1j * (n * phi + kz * z))  # noqa: E731
    # J_n(0) = delta_n0
    for n, want in [(0, 1.0), (1, 0.0), (-3, 0.0)]:
        assert native.tl_vcw_r(0.1, 2, 0.1, 2 + n, x, 0.3, 0.2) == want * phase(n, 0.3, 0.2, 0.1)
        assert native.tl_vcw_scalar(0.1, 2, 0.1, 2 + n, x, 0.3, 0.2, False) == want * phase(n, 0.3, 0.2, 0.1)
    values, _ = translation_record([0, 2], [x, 0.3, 0.5, 0.1], False)
    np.testing.assert_allclose(values, sc.jv([0, 2], 0.0) * phase(np.array([0, 2]), 0.3, 0.5, 0.1), rtol=1e-15)
    # M_mn = (i m J_m/x, -J_m', 0) e^{i(kz z + m phi)} with J_1/x -> 1/2 and J_1'(0) = 1/2.
    e = phase(1, 0.3, 0.1, 0.5)
    np.testing.assert_allclose(native.vcw_rM(0.5, 1, x, 0.3, 0.1), [0.5j * e, -0.5 * e, 0], rtol=1e-15, atol=0)
    # j_l(0) = 0 for l >= 1: the regular spherical M wave vanishes; N does not for l = 1.
    np.testing.assert_array_equal(native.vsw_rM(1, 0, x, 0.3, 0.2), [0, 0, 0])
    assert np.all(np.isfinite(native.vsw_rN(1, 0, x, 0.3, 0.2)))
    assert np.any(native.vsw_rN(1, 0, x, 0.3, 0.2) != 0)
