"""The shipped test-support functions: single-point jets against scipy.special
and central differences, the flushing runner and the global-pool probe."""
import inspect
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.special as sc

import quorix_rs._native as native
from translation.translation_oracles import polar_of, vector_wave

GROUP = ["build_profile", "cartesian_translation_jet", "cylindrical_cartesian_translation_jet",
         "cylindrical_radial_jet", "global_pool_unused", "_run_flushing_for_tests", "spherical_wave_jet"]  # fmt: skip
H = 1e-6


def central(f, x, h=H):
    """Central difference of f along each real coordinate of the vector x."""
    x = np.asarray(x, float)
    columns = []
    for i in range(x.size):
        step = np.zeros_like(x)
        step[i] = h
        columns.append((np.asarray(f(x + step)) - np.asarray(f(x - step))) / (2 * h))
    return np.stack(columns, axis=-1)


def close(got, want, rtol):
    got, want = np.asarray(got), np.asarray(want)
    return np.abs(got - want).max() <= rtol * max(np.abs(want).max(), 1e-300)


def test_group_is_registered_in_order_with_text_signatures():
    names = native.__all__
    start = names.index(GROUP[0])
    assert names[start : start + len(GROUP)] == GROUP
    assert str(inspect.signature(native.cartesian_translation_jet)) == (
        "(destination, source, k, position, helicity, singular)")
    assert native.spherical_wave_jet.__doc__.endswith("`fields::spherical_wave`.")
    assert native.build_profile() == "release"  # scikit-build-core's Release defines NDEBUG


# ---- Jets ------------------------------------------------------------------------------------


@pytest.mark.parametrize("helicity", [False, True])
@pytest.mark.parametrize("singular", [False, True])
@pytest.mark.parametrize("mode", [(2, 1, 1), (3, -2, 0)])
def test_spherical_wave_jet_against_scipy_waves_and_differences(mode, helicity, singular):
    k = 1.3 + 0.1j
    position = [0.4, -0.7, 0.9]
    value, jacobian, dk = native.spherical_wave_jet(mode, k, position, helicity, singular)
    assert type(value) is list and type(jacobian) is list and all(type(c) is complex for c in value)
    assert len(jacobian) == 3 and all(type(row) is list and len(row) == 3 for row in jacobian)

    def wave(p, kk=k):
        return vector_wave(*mode, helicity, singular, kk, np.atleast_2d(p))[0]

    assert close(value, wave(position), 1e-12)
    field, _ = native.field([(0, *mode)], [[0.0, 0.0, 0.0]], np.ones(1, complex), np.array([position]), [k, k],
                            helicity, singular)  # fmt: skip
    assert close(value, field[0], 1e-13)
    assert close(jacobian, central(wave, position), 1e-7)  # row j: dV_j/d(x, y, z)
    assert close(dk, (wave(position, k + H) - wave(position, k - H)) / (2 * H), 1e-7)


@pytest.mark.parametrize("m", [0, 5, -7])
def test_cylindrical_radial_jet_against_scipy(m):
    z = 2 + 1j
    assert close(native.cylindrical_radial_jet(m, z, False), [sc.jv(m, z), sc.jvp(m, z), sc.jvp(m, z, 2)], 1e-12)
    assert close(native.cylindrical_radial_jet(m, z, True),
                 [sc.hankel1(m, z), sc.h1vp(m, z), sc.h1vp(m, z, 2)], 1e-12)  # fmt: skip


@pytest.mark.parametrize("name, helicity, singular", [("sw_translate_rh", True, False), ("sw_translate_rp", False, False),
                                                      ("sw_translate_sh", True, True), ("sw_translate_sp", False, True)])  # fmt: skip
def test_cartesian_translation_jet_against_the_ufunc_and_differences(name, helicity, singular):
    destination, source, k = (3, 1, 1), (2, 0, 1 if helicity else 0), 1.1 + 0.05j
    d = np.array([0.8, -0.5, 1.2])

    def coefficient(p, kk=k):
        r, theta, phi = polar_of(p)
        return getattr(native, name)(*destination, *source, kk * r, theta, phi)

    value, gradient, dk = native.cartesian_translation_jet(destination, source, k, list(d), helicity, singular)
    assert type(gradient) is list and len(gradient) == 3
    assert close(value, coefficient(d), 1e-12)
    assert close(gradient, central(coefficient, d), 1e-7)
    assert close(dk, (coefficient(d, k + H) - coefficient(d, k - H)) / (2 * H), 1e-7)
    # T depends on k d only: k dT/dk = d . grad T
    assert close(k * dk, d @ np.array(gradient), 1e-12)


def test_singular_translation_at_the_origin_is_five_exact_zeros():
    assert native.cartesian_translation_jet((1, 0, 1), (1, 0, 1), 1.0, [0.0, 0.0, 0.0], True, True) == (0j, [0j] * 3, 0j)


@pytest.mark.parametrize("singular", [False, True])
def test_cylindrical_cartesian_translation_jet_against_scipy_and_differences(singular):
    k, kz = 1.4 + 0.1j, 0.3
    destination, source = (kz, 2, 0), (kz, -1, 0)

    def coefficient(p, kk=k, kzz=kz):
        x, y, z = p
        n = source[1] - destination[1]
        krho = np.sqrt(kk * kk - kzz * kzz)
        radial = sc.hankel1(n, krho * np.hypot(x, y)) if singular else sc.jv(n, krho * np.hypot(x, y))
        return radial * np.exp(1j * (n * np.arctan2(y, x) + kzz * z))

    d = np.array([0.7, 0.9, -0.4])
    value, gradient, dk, dkz = native.cylindrical_cartesian_translation_jet(destination, source, k, list(d), singular)
    assert close(value, coefficient(d), 1e-12)
    assert close(gradient, central(coefficient, d), 1e-7)
    assert close(dk, (coefficient(d, k + H) - coefficient(d, k - H)) / (2 * H), 1e-7)
    # kz moves in both labels
    moved = [native.cylindrical_cartesian_translation_jet((kz + s, 2, 0), (kz + s, -1, 0), k, list(d), singular)[0]
             for s in (H, -H)]  # fmt: skip
    assert close(dkz, (moved[0] - moved[1]) / (2 * H), 1e-7)
    assert native.cylindrical_cartesian_translation_jet((0.3, 2, 0), (0.4, 2, 0), k, list(d), singular) == (
        0j, [0j] * 3, 0j, 0j)


# ---- Errors ----------------------------------------------------------------------------------


@pytest.mark.parametrize("call, text", [
    (lambda: native.spherical_wave_jet((0, 0, 0), 1.0, [1, 0, 0], True, False), "invalid spherical mode"),
    (lambda: native.spherical_wave_jet((1, 0, 0), 0.0, [1, 0, 0], True, False),
     "require a finite nonzero wavenumber and finite position"),
    (lambda: native.cylindrical_radial_jet(257, 1.0, False), "require finite argument and |m| <= 256"),
    (lambda: native.cylindrical_radial_jet(0, 0.0, True), "outgoing cylindrical waves are singular at zero"),
    (lambda: native.cartesian_translation_jet((1, 0, 0), (1, 0, 0), complex("nan"), [1, 0, 0], False, False),
     "wavenumber and displacement must be finite"),
    (lambda: native.cylindrical_cartesian_translation_jet((0, 0, 0), (0, 0, 0), 0.0, [1, 0, 0], False),
     "require a finite nonzero wavenumber and finite displacement"),
    (lambda: native.cylindrical_cartesian_translation_jet((1.0, 0, 0), (1.0, 1, 0), 1.0, [1, 0, 0], True),
     "cylindrical cutoff requires a limiting formulation"),
])  # fmt: skip
def test_core_errors_are_value_errors_with_their_texts(call, text):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("call, kind, text, parameter", [
    (lambda: native.spherical_wave_jet((1, 0, 0), 1.0, [1.0, 2.0], True, False), ValueError,
     "expected a sequence of length 3 (got 2)", "position"),
    (lambda: native.spherical_wave_jet((1, 0), 1.0, [1, 0, 0], True, False), ValueError,
     "expected tuple of length 3, but got tuple of length 2", "mode"),
    (lambda: native.cylindrical_radial_jet(2**31, 1.0, False), OverflowError, None, "m"),
    (lambda: native.cartesian_translation_jet((1, 0, 0), [1, 0, 0], 1.0, [1, 0, 0], True, False), TypeError, None,
     "source"),
    (lambda: native.cylindrical_cartesian_translation_jet((0.1, 0, 256), (0, 0, 0), 1.0, [1, 0, 0], False),
     OverflowError, "out of range integral type conversion attempted", "destination"),
])  # fmt: skip
def test_conversion_errors_name_the_argument(call, kind, text, parameter):
    with pytest.raises(kind) as info:
        call()
    assert text is None or str(info.value) == text
    assert f"while processing '{parameter}'" in getattr(info.value, "__notes__", [])


# ---- Flushing runner and pool probe ---------------------------------------------------------------


def test_flushing_runner_flushes_python_arithmetic_only():
    a, b = 1e-300, 1e-10  # variables: no constant folding
    assert native._run_flushing_for_tests(lambda: a * b) == 0.0
    assert a * b != 0.0  # the caller's mode is back
    direct = native.cylindrical_radial_jet(1, 4e-308, False)
    assert direct[0].real == 2e-308  # J_1(z) = z/2, a subnormal
    assert native._run_flushing_for_tests(lambda: native.cylindrical_radial_jet(1, 4e-308, False)) == direct
    sentinel = object()
    assert native._run_flushing_for_tests(lambda: sentinel) is sentinel


def test_flushing_runner_reraises_the_same_exception_and_restores_the_mode(hooks):
    error = KeyError("work failed")

    def work():
        raise error

    with pytest.raises(KeyError) as info:
        native._run_flushing_for_tests(work)
    assert info.value is error
    a, b = 1e-300, 1e-10
    assert a * b != 0.0
    # A caller that flushes keeps its bits on both paths.
    with_flush = hooks["with_flush_modes"]
    caller_bits = with_flush(lambda: None)[2]
    assert with_flush(lambda: native._run_flushing_for_tests(lambda: a * b))[::2] == (0.0, caller_bits)
    result, exception, after = with_flush(lambda: native._run_flushing_for_tests(work))
    assert exception is error and after == caller_bits


def test_global_pool_is_never_started_by_module_work():
    script = """
import numpy as np
import quorix_rs._native as native
x = np.linspace(0.1, 50.0, 400000)
native.jv(3.5, x)
orders, z = np.full(x.size, 2.5), x.astype(complex)
native.bessel_record(orders, z, "h1", False, 1, [x.size], [x.size])
a = np.random.default_rng(1).standard_normal((300, 300)) + 300 * np.eye(300)
native.solve(a.astype(complex), np.ones((300, 4), complex))
print(native.global_pool_unused(), native.global_pool_unused())
"""
    environment = dict(os.environ, QUORIX_RS_NUM_THREADS="8")
    out = subprocess.run([sys.executable, "-c", script], env=environment, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "False"]
