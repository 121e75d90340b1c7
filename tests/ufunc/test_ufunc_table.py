"""The ufunc table: every row's names, loops, signature and docstring, and the order of registration."""
import importlib.util

import numpy as np
import pytest

import quorix_rs._native as native

# attribute, __name__, argument names, loops in search order, output core length
ROWS = [
    ('jv', 'jv', 'v, z', ['dD->D'], None),
    ('yv', 'yv', 'v, z', ['dD->D'], None),
    ('hankel1', 'hankel1', 'v, z', ['dD->D'], None),
    ('hankel2', 'hankel2', 'v, z', ['dD->D'], None),
    ('jv_d', 'jv_d', 'v, z', ['dD->D'], None),
    ('yv_d', 'yv_d', 'v, z', ['dD->D'], None),
    ('hankel1_d', 'hankel1_d', 'v, z', ['dD->D'], None),
    ('hankel2_d', 'hankel2_d', 'v, z', ['dD->D'], None),
    ('spherical_jn', 'spherical_jn', 'n, z', ['dD->D'], None),
    ('spherical_yn', 'spherical_yn', 'n, z', ['dD->D'], None),
    ('spherical_hankel1', 'spherical_hankel1', 'n, z', ['dD->D'], None),
    ('spherical_hankel2', 'spherical_hankel2', 'n, z', ['dD->D'], None),
    ('spherical_jn_d', 'spherical_jn_d', 'n, z', ['dD->D'], None),
    ('spherical_yn_d', 'spherical_yn_d', 'n, z', ['dD->D'], None),
    ('spherical_hankel1_d', 'spherical_hankel1_d', 'n, z', ['dD->D'], None),
    ('spherical_hankel2_d', 'spherical_hankel2_d', 'n, z', ['dD->D'], None),
    ('lpmv', 'lpmv', 'm, v, z', ['ddd->d', 'ddD->D'], None),
    ('pi_fun', 'pi_fun', 'l, m, x', ['ddD->D'], None),
    ('tau_fun', 'tau_fun', 'l, m, x', ['ddD->D'], None),
    ('wignersmalld', 'wignersmalld', 'l, m, k, theta', ['dddD->D'], None),
    ('wignerd', 'wignerd', 'l, m, k, phi, theta, psi', ['dddDDD->D'], None),
    ('wigner3j', 'wigner3j', 'j1, j2, j3, m1, m2, m3', ['dddddd->d'], None),
    ('incgamma', 'incgamma', 'l, z', ['dD->D'], None),
    ('intkambe', 'intkambe', 'n, z, eta', ['dDD->D'], None),
    ('refractive_indices', 'refractive_indices', 'epsilon, mu, kappa', ['ddd->d', 'DDD->D'], 2),
    ('wave_vector_z', 'wave_vector_z', 'kx, ky, k', ['ddd->D', 'DDD->D'], None),
    ('first_brillouin_1d', 'firstbrillouin1d', 'kpar, b', ['dd->d'], None),
    ('sph_harm', 'sph_harm', 'm, l, phi, theta', ['dddd->D', 'dddD->D'], None),
    ('vsh_X', 'vsh_X', 'l, m, theta, phi', ['lldd->D', 'llDd->D'], 3),
    ('vsh_Y', 'vsh_Y', 'l, m, theta, phi', ['lldd->D', 'llDd->D'], 3),
    ('vsh_Z', 'vsh_Z', 'l, m, theta, phi', ['lldd->D', 'llDd->D'], 3),
    ('vsw_M', 'vsw_M', 'l, m, x, theta, phi', ['llDdd->D', 'llDDd->D'], 3),
    ('vsw_N', 'vsw_N', 'l, m, x, theta, phi', ['llDdd->D', 'llDDd->D'], 3),
    ('vsw_A', 'vsw_A', 'l, m, x, theta, phi, p', ['llDddl->D', 'llDDdl->D'], 3),
    ('vsw_rM', 'vsw_rM', 'l, m, x, theta, phi', ['llDdd->D', 'llDDd->D'], 3),
    ('vsw_rN', 'vsw_rN', 'l, m, x, theta, phi', ['llDdd->D', 'llDDd->D'], 3),
    ('vsw_rA', 'vsw_rA', 'l, m, x, theta, phi, p', ['llDddl->D', 'llDDdl->D'], 3),
    ('vcw_M', 'vcw_M', 'kz, m, xrho, phi, z', ['dlDdd->D'], 3),
    ('vcw_N', 'vcw_N', 'kz, m, xrho, phi, z, k', ['dlDddD->D'], 3),
    ('vcw_A', 'vcw_A', 'kz, m, xrho, phi, z, k, pol', ['dlDddDl->D'], 3),
    ('vcw_rM', 'vcw_rM', 'kz, m, xrho, phi, z', ['dlDdd->D'], 3),
    ('vcw_rN', 'vcw_rN', 'kz, m, xrho, phi, z, k', ['dlDddD->D'], 3),
    ('vcw_rA', 'vcw_rA', 'kz, m, xrho, phi, z, k, pol', ['dlDddDl->D'], 3),
    ('tl_vcw', 'tl_vcw', 'kz1, mu, kz2, m, xrho, phi, z', ['dldlDdd->D'], None),
    ('tl_vcw_r', 'tl_vcw_r', 'kz1, mu, kz2, m, xrho, phi, z', ['dldlddd->D', 'dldlDdd->D'], None),
    ('sw_rotate', 'sw_rotate', 'lambda_, mu, pol, l, m, qol, phi, theta, psi', ['llllllddd->D'], None),
    ('cw_rotate', 'cw_rotate', 'kz, mu, pol, qz, m, qol, phi', ['dlldlld->D'], None),
    ('sw_periodic_to_pw_h', 'sw_periodic_to_pw_h', 'kx, ky, kz, pol, l, m, qol, area', ['dddlllld->D', 'ddDlllld->D'], None),
    ('sw_periodic_to_pw_p', 'sw_periodic_to_pw_p', 'kx, ky, kz, pol, l, m, qol, area', ['dddlllld->D', 'ddDlllld->D'], None),
    ('cw_periodic_to_pw', 'periodic_to_pw', 'kx, ky, kz, pol, qz, m, qol, area', ['dddldlld->D', 'dDdldlld->D'], None),
    ('sw_periodic_to_cw_h', 'sw_periodic_to_cw_h', 'kz, m, pol, l, mu, qol, k, area', ['dlllllDd->D'], None),
    ('sw_periodic_to_cw_p', 'sw_periodic_to_cw_p', 'kz, m, pol, l, mu, qol, k, area', ['dlllllDd->D'], None),
    ('sw_translate_sh', 'sw_translate_sh', 'lambda_, mu, pol, l, m, qol, kr, theta, phi', ['llllllddd->D', 'llllllDdd->D'], None),
    ('sw_translate_rh', 'sw_translate_rh', 'lambda_, mu, pol, l, m, qol, kr, theta, phi', ['llllllddd->D', 'llllllDdd->D'], None),
    ('sw_translate_sp', 'sw_translate_sp', 'lambda_, mu, pol, l, m, qol, kr, theta, phi', ['llllllddd->D', 'llllllDdd->D'], None),
    ('sw_translate_rp', 'sw_translate_rp', 'lambda_, mu, pol, l, m, qol, kr, theta, phi', ['llllllddd->D', 'llllllDdd->D'], None),
    ('cw_translate_s', 'cw_translate_s', 'kz, mu, pol, qz, m, qol, krr, phi, z', ['dlldllddd->D', 'dlldllDdd->D'], None),
    ('cw_translate_r', 'cw_translate_r', 'kz, mu, pol, qz, m, qol, krr, phi, z', ['dlldllddd->D', 'dlldllDdd->D'], None),
    ('pw_to_sw_h', 'pw_to_sw_h', 'l, m, polsw, kx, ky, kz, polpw', ['llldddl->D', 'lllDDDl->D'], None),
    ('pw_to_sw_p', 'pw_to_sw_p', 'l, m, polsw, kx, ky, kz, polpw', ['llldddl->D', 'lllDDDl->D'], None),
    ('pw_to_cw', 'to_cw', 'kzcw, m, polcw, kx, ky, kzpw, polpw', ['dlldddl->D', 'dlldDdl->D'], None),
    ('cw_to_sw_h', 'cw_to_sw_h', 'l, m, polsw, kz, mu, polcw, k', ['llldllD->D'], None),
    ('cw_to_sw_p', 'cw_to_sw_p', 'l, m, polsw, kz, mu, polcw, k', ['llldllD->D'], None),
    ('pw_permute_xyz_h', 'pw_permute_xyz_h', 'kx, ky, kz, p, q', ['dddll->D', 'DDDll->D'], None),
    ('pw_permute_xyz_p', 'pw_permute_xyz_p', 'kx, ky, kz, p, q', ['dddll->D', 'DDDll->D'], None),
    ('pw_permute_xyz_inverse_h', 'pw_permute_xyz_inverse_h', 'kx, ky, kz, p, q', ['dddll->D', 'DDDll->D'], None),
    ('pw_permute_xyz_inverse_p', 'pw_permute_xyz_inverse_p', 'kx, ky, kz, p, q', ['dddll->D', 'DDDll->D'], None),
    ('tl_vsw_A', 'tl_vsw_A', 'lambda_, mu, l, m, x, theta, phi', ['llllDdd->D', 'llllDDd->D'], None),
    ('tl_vsw_B', 'tl_vsw_B', 'lambda_, mu, l, m, x, theta, phi', ['llllDdd->D', 'llllDDd->D'], None),
    ('tl_vsw_rA', 'tl_vsw_rA', 'lambda_, mu, l, m, x, theta, phi', ['llllDdd->D', 'llllDDd->D'], None),
    ('tl_vsw_rB', 'tl_vsw_rB', 'lambda_, mu, l, m, x, theta, phi', ['llllDdd->D', 'llllDDd->D'], None),
]

LATTICE_PREFIXES = ["lsum", "realsum", "recsum", "dsum"]
LATTICE_FAMILIES = ["sw1d", "sw1d_shift", "sw2d", "sw2d_shift", "sw3d", "cw1d", "cw1d_shift", "cw2d"]
LATTICE_NAMES = [prefix + family for prefix in LATTICE_PREFIXES for family in LATTICE_FAMILIES]
FUNCTIONS = ["pw_translate", "cell_volume", "cell_reciprocal"]

# Full docstrings (after NumPy's own first line), one for each way a row's text is composed.
DOCS = {
    "spherical_jn": (
        "spherical_jn(n, z, /, out=None, *, where=True)\n\n"
        "``j_n(z) = sqrt(pi / (2 z)) J_(n+1/2)(z)``, the spherical Bessel function of the first kind.\n\n"
        "Mirrors ``quorix.special.spherical_jn`` with ``derivative=False``.\n\n"
        "Differences from quorix: complex128 results also for real ``z``; ``ValueError`` for non-finite input "
        "and on overflow."
    ),
    "refractive_indices": (
        "refractive_indices(epsilon, mu, kappa, /, out=None)\n\n"
        "``(sqrt(epsilon mu) - kappa, sqrt(epsilon mu) + kappa)``, the refractive indices of negative and "
        "positive helicity, with nonnegative imaginary parts.\n\n"
        "Mirrors ``quorix.misc.refractive_index``."
    ),
    "wave_vector_z": (
        "wave_vector_z(kx, ky, k, /, out=None, *, where=True)\n\n"
        "``kz = sqrt(k**2 - kx**2 - ky**2)`` with ``Im(kz) >= 0``, and ``Re(kz) >= 0`` where ``kz`` is real.\n\n"
        "Mirrors ``quorix.misc.wave_vec_z``."
    ),
    "first_brillouin_1d": (
        "firstbrillouin1d(kpar, b, /, out=None, *, where=True)\n\n"
        "``kpar`` reduced to the first Brillouin zone ``(-b/2, b/2]`` of a lattice with reciprocal pitch ``b``.\n\n"
        "Mirrors ``quorix.misc.firstbrillouin1d``.\n\n"
        "Differences from quorix: broadcasts over arrays, where quorix takes scalars; ``ValueError`` unless "
        "``b > 0`` and both arguments are finite, where quorix raises ``ZeroDivisionError`` for ``b = 0``, returns "
        "NaN for non-finite input and an unreduced value for ``b < 0``."
    ),
    "vsh_X": (
        "vsh_X(l, m, theta, phi, /, out=None)\n\n"
        "``X_lm(theta, phi)``, the vector spherical harmonic tangent to the sphere of the ``M`` waves, in "
        "spherical components ``(r, theta, phi)``.\n\n"
        "Mirrors ``quorix.special.vsh_X``.\n\n"
        "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input."
    ),
    "cw_periodic_to_pw": (
        "periodic_to_pw(kx, ky, kz, pol, qz, m, qol, area, /, out=None, *, where=True)\n\n"
        "The amplitude of the plane wave ``(kx, ky, kz, pol)`` in the field of a lattice on the x axis of singular "
        "cylindrical waves ``(qz, m, qol)`` with period ``area``.\n\n"
        "Mirrors ``quorix.cw.periodic_to_pw``.\n\n"
        "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at a diffraction threshold "
        "(``ky = 0``), where quorix returns a large finite value; ``ValueError`` for ``area = 0``, where quorix "
        "raises ``ZeroDivisionError``, and for non-finite input."
    ),
    "pw_permute_xyz_inverse_p": (
        "pw_permute_xyz_inverse_p(kx, ky, kz, p, q, /, out=None, *, where=True)\n\n"
        "The amplitude of polarization ``p`` after the inverse cyclic permutation of the Cartesian axes, for the "
        "plane wave ``(kx, ky, kz)`` of polarization ``q``, in the parity basis.\n\n"
        "Mirrors ``quorix.pw.permute_xyz`` with ``poltype='parity'`` and ``inverse=True``.\n\n"
        "Differences from quorix: ``ValueError`` for a wave vector with ``kx**2 + ky**2 + kz**2 = 0`` and for "
        "non-finite input."
    ),
}


def ours(ufunc):
    """The docstring without the line NumPy puts in front of it."""
    return ufunc.__doc__.split("\n\n", 1)[1]


def test_all_ends_with_the_table_the_lattice_sums_and_three_functions():
    tail = [row[0] for row in ROWS] + LATTICE_NAMES + FUNCTIONS
    assert native.__all__[-len(tail) :] == tail
    ufuncs = [name for name in native.__all__ if isinstance(getattr(native, name), np.ufunc)]
    assert ufuncs == tail[:-3]
    assert sum(isinstance(value, np.ufunc) for value in vars(native).values()) == 103


@pytest.mark.parametrize("attribute, name, arguments, types, core", ROWS, ids=[row[0] for row in ROWS])
def test_each_row_has_its_name_loops_signature_and_signature_line(attribute, name, arguments, types, core):
    ufunc = getattr(native, attribute)
    assert isinstance(ufunc, np.ufunc)
    assert ufunc.__name__ == name
    nin = len(types[0].split("->")[0])
    assert (ufunc.types, ufunc.nin, ufunc.nout, ufunc.identity) == (types, nin, 1, None)
    assert ufunc.signature == (None if core is None else ",".join(["()"] * nin) + f"->({core})")
    paragraphs = ours(ufunc).split("\n\n")
    where = "" if core is not None else ", *, where=True"
    assert paragraphs[0] == f"{name}({arguments}, /, out=None{where})"
    assert len(paragraphs) == (3 if attribute in ("refractive_indices", "wave_vector_z") else 4)
    assert all(paragraph and "\n" not in paragraph for paragraph in paragraphs)
    assert paragraphs[2].startswith("Mirrors ``quorix.")
    assert len(paragraphs) == 3 or paragraphs[3].startswith("Differences from quorix: ")


@pytest.mark.parametrize("attribute", DOCS)
def test_docstrings_are_the_texts_of_their_rows(attribute):
    assert ours(getattr(native, attribute)) == DOCS[attribute]


def test_renamed_rows_and_fast_path_names_are_not_ufunc_attributes():
    for absent in ("periodic_to_pw", "to_cw", "firstbrillouin1d"):
        assert not hasattr(native, absent)
    for function in ("vpw_M", "vpw_N", "vpw_A", *FUNCTIONS):
        assert not isinstance(getattr(native, function), np.ufunc)
    assert [(getattr(native, f).__name__, getattr(native, f).__module__) for f in FUNCTIONS] == [
        ("translate", "quorix_rs.pw"),
        ("volume", "quorix_rs.lattice"),
        ("reciprocal", "quorix_rs.lattice"),
    ]


# Rows whose orders and degrees are float64 inputs: integer arrays are cast and run the first loop.
FLOAT_LABEL_ROWS = [row for row in ROWS[:24] + [ROWS[27]]]


@pytest.mark.parametrize("attribute, name, arguments, types, core", FLOAT_LABEL_ROWS, ids=[r[0] for r in FLOAT_LABEL_ROWS])
def test_integer_arrays_run_the_float64_loop(attribute, name, arguments, types, core):
    ufunc = getattr(native, attribute)
    nin = ufunc.nin
    inputs = (np.dtype(np.int64),) * nin
    resolved = ufunc.resolve_dtypes(inputs + (None,))
    assert "".join(dtype.char for dtype in resolved[:nin]) == types[0].split("->")[0]


def test_real_input_takes_the_real_loop_and_complex_input_the_complex_one():
    real = native.lpmv(1.0, 3.0, 0.4)
    complex_ = native.lpmv(1.0, 3.0, 0.4 + 0j)
    assert (real.dtype, complex_.dtype) == (np.float64, np.complex128)
    # P_3^1(x) = -3/2 (5 x**2 - 1) sqrt(1 - x**2) up to the phase convention
    assert abs(real) == pytest.approx(1.5 * abs(5 * 0.4**2 - 1) * np.sqrt(1 - 0.4**2), rel=1e-14)
    assert complex_ == pytest.approx(real, rel=1e-14)
    assert native.lpmv(np.arange(2), np.full(2, 3), np.full(2, 0.4)).dtype == np.float64
    assert native.wave_vector_z(3.0, 4.0, 13.0) == 12.0 and native.wave_vector_z(3.0, 4.0, 13.0).dtype == np.complex128
    assert native.wave_vector_z(3.0, 4.0, 1.0) == 4.898979485566356j  # sqrt(24) i, Im(kz) >= 0
    assert native.wigner3j(1.0, 1.0, 0.0, 0.0, 0.0, 0.0).dtype == np.float64
    assert native.first_brillouin_1d(np.int64(7), np.int64(4)).dtype == np.float64
    assert native.refractive_indices(2.0, 2.0, 0.5).shape == (2,)
    assert native.vsh_X(np.int64(1), np.int64(0), 0.3, 0.2).shape == (3,)


def test_a_second_module_object_has_its_own_ufuncs_and_forwards_to_the_first_store():
    spec = importlib.util.spec_from_file_location("quorix_rs._native", native.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module.jv is not native.jv and module.jv.__name__ == "jv"
    assert module.lsumsw1d is not native.lsumsw1d and module.cell_volume is not native.cell_volume
    assert module.__all__ == native.__all__
    assert module.jv(0.5, 1.25) == native.jv(0.5, 1.25)
    cells = np.stack([np.eye(3), 2 * np.eye(3)])
    out = np.zeros(2)
    assert module.cell_volume(cells, out=out) is out
    np.testing.assert_array_equal(out, [1.0, 8.0])
