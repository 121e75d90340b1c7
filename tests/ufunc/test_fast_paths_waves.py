"""pw_translate, vpw_M, vpw_N and vpw_A: the direct path for Python scalars
against closed values and against the fallback ufuncs bit for bit, the
scalar conversion and the decision to forward, argument binding, the error
texts, and registration (names, modules, the store kept across module
objects)."""
import importlib.util
import math

import numpy as np
import pytest

import quorix_rs._native as native

WAVES = {"translate": native.pw_translate, "vpw_M": native.vpw_M, "vpw_N": native.vpw_N, "vpw_A": native.vpw_A}
FALLBACK_NAMES = ["translate", "vpw_M", "vpw_N", "vpw_A", "volume", "reciprocal"] + [
    prefix + name for name in ("car2cyl", "car2sph", "cyl2car", "cyl2sph", "sph2car", "sph2cyl", "car2pol", "pol2car")
    for prefix in ("", "v")]


class Captured(Exception):
    pass


class Capture:
    """An argument that hands back the ufunc NumPy dispatches to it."""

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        raise Captured(ufunc)


def captured_ufunc(function, *arguments):
    with pytest.raises(Captured) as caught:
        function(*arguments)
    return caught.value.args[0]


@pytest.fixture(scope="module")
def fallback(hooks):
    return hooks["fallback_ufunc"]


def within_one_ulp(got, want):
    return all(abs(g - w) <= np.spacing(abs(w)) for g, w in ((got.real, want.real), (got.imag, want.imag)))


# ---- Direct values -----------------------------------------------------------------------------

def test_translate_phase_of_scalars_is_a_python_complex():
    want = complex(math.cos(math.pi), math.sin(math.pi))
    for x in (math.pi, complex(math.pi, 0.0), np.float64(math.pi)):
        got = native.pw_translate(1, 0, 0, x, 0, 0)
        assert type(got) is complex and within_one_ulp(got, want)
    got = native.pw_translate(1j, 0, 0, 1, 0, 0)
    assert type(got) is complex and within_one_ulp(got, complex(math.exp(-1.0), 0.0)) and got.imag == 0.0
    assert native.pw_translate(kx=1, ky=0, kz=0, x=math.pi, y=0, z=0, **{}) == native.pw_translate(
        1, 0, 0, math.pi, 0, 0)


def test_vector_plane_waves_closed_values():
    got = native.vpw_M(0, 0, 1, 0, 0, 0.5)
    assert got.dtype == np.complex128 and got.shape == (3,)
    np.testing.assert_allclose(got, [0.0, -1j * np.exp(0.5j), 0.0], rtol=0, atol=1e-16)
    np.testing.assert_array_equal(native.vpw_M(0, 0, 1, 0, 0, 0), [0, -1j, 0])
    # N = -theta_hat exp(i k.r) with theta_hat = (1, 0, 0) on +z at phi = 0.
    np.testing.assert_allclose(native.vpw_N(0, 0, 2, 0, 0, 0.25), [-np.exp(0.5j), 0, 0], atol=1e-16)


def test_helicity_waves_combine_n_and_m():
    rng = np.random.default_rng(3)
    for _ in range(20):
        k = rng.normal(size=3) + 1j * rng.uniform(0, 0.2, 3)
        r = rng.uniform(-2, 2, 3)
        m, n = native.vpw_M(*k, *r), native.vpw_N(*k, *r)
        for pol, sign in ((1, 1), (0, -1), (True, 1)):
            np.testing.assert_allclose(native.vpw_A(*k, *r, pol), (n + sign * m) / np.sqrt(2), rtol=1e-14, atol=1e-15)


@pytest.mark.parametrize("name", list(WAVES))
def test_direct_and_forwarded_values_agree_bit_for_bit(fallback, name):
    rng = np.random.default_rng(5)
    function, ufunc = WAVES[name], fallback(name)
    labels = [[1], [0]] if name == "vpw_A" else [[]]
    # Random wavevectors, then waves along the z axis, where M and N take their axis vectors.
    axis = [np.array([0.0, 0.0, 1.0]), np.array([0.0, 0.0, -2.0]), np.array([0.0, 0.0, 1.5 + 0.25j])]
    randoms = [rng.normal(size=3) + (1j * rng.uniform(0, 0.5, 3) if rng.uniform() < 0.5 else 0) for _ in range(30)]
    for k in randoms + axis:
        r = rng.uniform(-3, 3, 3)
        for label in labels:
            scalars = [*(complex(c) if np.iscomplexobj(k) else float(c) for c in k), *map(float, r), *label]
            direct = function(*scalars)
            arrays = [np.array([value]) for value in scalars]
            through_ufunc = ufunc(*arrays)[0]
            assert np.array_equal(direct, through_ufunc)
            assert np.array_equal(function(*arrays)[0], through_ufunc)


# ---- The decision to forward ---------------------------------------------------------------------

# A complex position with zero imaginary part is taken by the direct path and refused by the ufuncs, so
# TypeError shows that a call was forwarded.
X = complex(0.5, 0.0)


@pytest.mark.parametrize("y, direct", [
    (0.0, True), (0, True), (False, True), (np.float64(0.0), True), (np.complex128(0.0), True),
    (np.int64(0), False), (np.array(0.0), False), ("0", False), ([0.0], False), (2**2000, False),
])
def test_scalar_conversion_decides_the_path(y, direct):
    for name, function in WAVES.items():
        arguments = [0.3, 0.2, 1.0, X, y, 0.1] + ([1] if name == "vpw_A" else [])
        if direct:
            function(*arguments)
        else:
            with pytest.raises(TypeError):
                function(*arguments)


def test_positions_with_nonzero_or_nan_imaginary_parts_are_forwarded():
    for x in (complex(math.pi, 1.0), complex(math.pi, math.nan)):
        with pytest.raises(TypeError):
            native.pw_translate(1, 0, 0, x, 0, 0)


def test_polarization_label_rules(fallback):
    k_r = (0.3, 0.2, 1.0, 0.5, 0.1, 0.2)
    np.testing.assert_array_equal(native.vpw_A(*k_r, True), native.vpw_A(*k_r, 1))
    with pytest.raises(ValueError, match="^polarization must be 0 or 1$"):
        native.vpw_A(*k_r, 2)
    with pytest.raises(ValueError, match="^polarization must be 0 or 1$"):
        native.vpw_A(*k_r, -1)
    with pytest.raises(OverflowError):
        native.vpw_A(*k_r, 2**70)
    # A float or NumPy integer label is forwarded: the ufunc refuses the complex position and the float label.
    for label in (1.0, np.int64(1)):
        with pytest.raises(TypeError):
            native.vpw_A(0.3, 0.2, 1.0, X, 0.1, 0.2, label)
    np.testing.assert_array_equal(native.vpw_A(*k_r, np.int64(1)), native.vpw_A(*k_r, 1))
    # A label that is not an int forwards before the wave arguments are looked at.
    assert captured_ufunc(native.vpw_A, *k_r, Capture()) is fallback("vpw_A")


def test_options_and_extra_arguments_forward(fallback):
    k_r = (0.3, 0.2, 1.0, 0.5, 0.1, 0.2)
    for name, function in WAVES.items():
        label = (1,) if name == "vpw_A" else ()
        assert captured_ufunc(function, Capture(), *k_r[1:], *label) is fallback(name)
        out = np.zeros(3 if name != "translate" else (), dtype=np.complex128)
        assert function(*k_r, *label, out=out) is out
        np.testing.assert_array_equal(out, function(*k_r, *label))
        out2 = np.zeros_like(out)
        assert function(*k_r, *label, out2) is out2
    out = np.zeros((), dtype=np.complex128)
    named = dict(zip(("kx", "ky", "kz", "x", "y", "z"), k_r))
    assert native.pw_translate(out=out, **named) is out and out == native.pw_translate(*k_r)
    assert type(native.pw_translate(**named)) is complex


def test_binding_errors():
    with pytest.raises(TypeError, match=r"^translate\(\) missing required argument 'z'$"):
        native.pw_translate(1, 0, 0, 0, 0)
    with pytest.raises(TypeError, match=r"^vpw_M\(\) got multiple values for argument 'kx'$"):
        native.vpw_M(1, 0, 0, 0, 0, 0, kx=1)
    with pytest.raises(TypeError, match=r"^vpw_A\(\) missing required argument 'pol'$"):
        native.vpw_A(1, 0, 0, 0, 0, 0)


# ---- Errors of the direct path -----------------------------------------------------------------

ERRORS = [
    ("vpw_M", (0, 0, 0, 0, 0, 0), "wavevector must have nonzero algebraic norm"),
    ("vpw_M", (1, 0, 1j, 0, 0, 0), "wavevector must have nonzero algebraic norm"),
    ("vpw_N", (1, 1j, 0, 0, 0, 0), "undefined polarization for a null transverse vector"),
    ("vpw_A", (math.nan, 0, 1, 0, 0, 0, 1), "wavevector must be finite"),
    ("vpw_M", (0, 0, 1, math.inf, 0, 0), "field position must be finite"),
    ("vpw_N", (0, 0, 1j, 0, 0, -1000.0), "non-finite plane-wave field"),
    ("translate", (1, 0, 0, math.inf, 0, 0), "plane translation requires finite arguments"),
    ("translate", (complex(0, math.nan), 0, 0, 1, 0, 0), "plane translation requires finite arguments"),
    ("translate", (1j, 0, 0, -1000.0, 0, 0), "non-finite plane translation"),
]


@pytest.mark.parametrize("name, arguments, message", ERRORS)
def test_direct_errors_match_the_ufuncs(fallback, name, arguments, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        WAVES[name](*arguments)
    with pytest.raises(ValueError, match=f"^{message}$"):
        fallback(name)(*(np.array([a]) for a in arguments))


# ---- Registration and texts ----------------------------------------------------------------------

def test_names_modules_and_text_signatures():
    assert native.pw_translate.__name__ == "translate" and native.pw_translate.__module__ == "quorix_rs.pw"
    assert native.pw_translate.__text_signature__ == "(kx, ky, kz, x, y, z, *args, **kwargs)"
    assert native.vpw_A.__text_signature__ == "(kx, ky, kz, x, y, z, pol, *args, **kwargs)"
    assert native.vpw_M.__module__ == "quorix_rs._native" and native.vpw_N.__self__ is native
    assert native.pw_translate.__doc__ == (
        "Plane-wave translation phase exp(i k.r) with array broadcasting.\n\n"
        "Python scalars take a direct native path that also accepts complex\n"
        "positions with zero imaginary part. Arrays and ufunc options use the\n"
        "ufunc of the same name, which requires real positions.\n\n"
        "Mirrors ``quorix.pw.translate``.\n\n"
        "Differences from quorix: real positions; ``ValueError`` for non-finite input.")
    assert native.vpw_M.__doc__ == (
        "``M_k(r) = -i phi_hat(k) exp(i k.r)``, the vector plane wave ``M``.\n\n"
        "The last axis holds x, y and z. Python scalars take a direct native path\n"
        "that also accepts complex positions with zero imaginary part. Arrays and\n"
        "ufunc options use the ufunc of the same name, which requires real\n"
        "positions.\n\nMirrors ``quorix.special.vpw_M``.\n\n"
        "Differences from quorix: ``ValueError`` for ``kx**2 + ky**2 + kz**2 = 0`` and for\nnon-finite input.")


def test_fallback_ufuncs_loops_and_docstrings(fallback):
    differences = ("Differences from quorix: ``ValueError`` for ``kx**2 + ky**2 + kz**2 = 0`` and for non-finite "
                   "input.")
    translate = fallback("translate")
    assert translate.types == ["dddddd->D", "DDDddd->D"] and translate.signature is None
    assert translate.__doc__.endswith(
        "\n\ntranslate(kx, ky, kz, x, y, z, /, out=None, *, where=True)\n\n``exp(i (kx x + ky y + kz z))``, the "
        "phase that translates a plane wave by ``(x, y, z)``.\n\nMirrors ``quorix.pw.translate``.\n\n"
        "Differences from quorix: real positions only; ``ValueError`` for non-finite input.")
    for name in ("vpw_M", "vpw_N"):
        assert fallback(name).types == ["dddddd->D", "DDDddd->D"]
        assert fallback(name).signature == "(),(),(),(),(),()->(3)"
        assert fallback(name).__doc__.endswith(f"Mirrors ``quorix.special.{name}``.\n\n" + differences)
    vpw_a = fallback("vpw_A")
    assert vpw_a.types == ["ddddddl->D", "DDDdddl->D"] and vpw_a.signature == "(),(),(),(),(),(),()->(3)"
    assert vpw_a.__doc__.endswith(
        "\n\nvpw_A(kx, ky, kz, x, y, z, p, /, out=None)\n\n``A_k(r) = (N_k(r) +- M_k(r)) / sqrt(2)``, the vector "
        "plane wave of helicity ``p`` (1 positive, 0 negative), in Cartesian components.\n\n"
        "Mirrors ``quorix.special.vpw_A``.\n\n" + differences)


def test_no_fallback_ufunc_is_a_module_attribute(fallback):
    ufuncs = [fallback(name) for name in FALLBACK_NAMES]
    assert [u.__name__ for u in ufuncs] == FALLBACK_NAMES
    attributes = [getattr(native, name) for name in native.__all__]
    assert not any(u is a for u in ufuncs for a in attributes)
    for name in ("translate", "volume", "reciprocal"):
        assert not hasattr(native, name)


def test_a_second_module_object_forwards_to_the_first_set(fallback):
    spec = importlib.util.spec_from_file_location("quorix_rs._native", native.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module.pw_translate is not native.pw_translate and module.pw_translate.__module__ == "quorix_rs.pw"
    assert module.__all__[-3:] == ["pw_translate", "cell_volume", "cell_reciprocal"]
    assert captured_ufunc(module.pw_translate, Capture(), 0, 0, 0, 0, 0) is fallback("translate")
    assert captured_ufunc(module.cell_volume, Capture()) is fallback("volume")
