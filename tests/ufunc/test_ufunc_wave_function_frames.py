"""The loop frame under the angular, Wigner, vector-wave and expansion ufuncs:
equal bits on one and four threads below and at the parallel threshold, the
lowest failing index (nothing written in parallel, the prefix sequentially),
one evaluation for broadcast scalars; and their rows of the ufunc table."""
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

import quorix_rs._native as native

LABELS = "special-function labels must be integers in [-260, 260]"
WAVE_LABELS = "invalid integer wave labels"
WAVE = "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1"
NONINTEGER = "noninteger degrees require real Legendre arguments"
ANGULAR = "angular functions require 0 <= degree <= 128, integer order and finite argument"
ANGLES = "Wigner angles must be finite"
ORDER = "invalid order"
POLARIZATION = "polarization must be 0 or 1"
SPHERICAL_MODE = "invalid spherical mode"
WAVENUMBER = "finite nonzero wavenumber required"
WAVENUMBER_PERIOD = "finite nonzero wavenumber and period required"
THRESHOLD = 1024


@dataclass(frozen=True)
class Case:
    name: str
    make: Callable  # (count, rng) -> list of input arrays
    spoilers: tuple  # two (argument index, value, text)
    vector: bool = False


def degrees(count, rng, low=1, high=9):
    return rng.integers(low, high, count)


def angle(count, rng):
    return rng.uniform(0.1, 3.0, count)


def complex_of(values, rng):
    return values + 1j * rng.uniform(-0.3, 0.3, values.size)


def spherical(count, rng):
    l = degrees(count, rng)
    return l, rng.integers(-8, 9, count) % (l + 1)


CASES = [
    Case("pi_fun", lambda n, rng: [degrees(n, rng).astype(float), rng.integers(-3, 4, n).astype(float),
                                   complex_of(rng.uniform(-0.9, 0.9, n), rng)],  # fmt: skip
         ((0, 2.5, NONINTEGER), (0, 200.0, ANGULAR))),
    Case("lpmv", lambda n, rng: [rng.integers(-3, 4, n).astype(float), degrees(n, rng).astype(float),
                                 complex_of(rng.uniform(-2, 2, n), rng)],  # fmt: skip
         ((1, 129.0, ANGULAR), (1, 2.5, NONINTEGER))),
    Case("sph_harm", lambda n, rng: [rng.integers(-3, 4, n).astype(float), degrees(n, rng).astype(float),
                                     angle(n, rng), angle(n, rng)],  # fmt: skip
         ((1, 0.5, LABELS), (1, 129.0, WAVE))),
    Case("sph_harm", lambda n, rng: [rng.integers(-3, 4, n).astype(float), degrees(n, rng).astype(float),
                                     angle(n, rng), complex_of(angle(n, rng), rng)],  # fmt: skip
         ((0, np.nan, LABELS), (2, np.inf, WAVE))),
    Case("wigner3j", lambda n, rng: [np.full(n, 2.0), np.full(n, 3.0), degrees(n, rng, 1, 6).astype(float),
                                     rng.integers(-2, 3, n).astype(float), np.zeros(n), None],  # fmt: skip
         ((0, 0.5, LABELS), (5, 261.0, LABELS))),
    Case("wignerd", lambda n, rng: [degrees(n, rng).astype(float), np.zeros(n), np.ones(n),
                                    complex_of(angle(n, rng), rng), complex_of(angle(n, rng), rng),
                                    complex_of(angle(n, rng), rng)],  # fmt: skip
         ((2, 0.5, LABELS), (4, np.nan, ANGLES))),
    Case("vsh_Y", lambda n, rng: [*spherical(n, rng), complex_of(angle(n, rng), rng), angle(n, rng)],
         ((0, 2**31, WAVE_LABELS), (0, -1, WAVE)), vector=True),
    Case("vsw_N", lambda n, rng: [*spherical(n, rng), complex_of(rng.uniform(0.5, 9, n), rng), angle(n, rng),
                                  angle(n, rng)],  # fmt: skip
         ((1, -(2**31) - 1, WAVE_LABELS), (3, np.nan, WAVE)), vector=True),
    Case("vsw_rA", lambda n, rng: [*spherical(n, rng), complex_of(rng.uniform(0.5, 9, n), rng),
                                   complex_of(angle(n, rng), rng), angle(n, rng), rng.integers(0, 2, n)],  # fmt: skip
         ((5, 256, WAVE_LABELS), (5, 2, WAVE)), vector=True),
    Case("vcw_A", lambda n, rng: [rng.uniform(-0.5, 0.5, n), rng.integers(-6, 7, n),
                                  complex_of(rng.uniform(0.5, 9, n), rng), angle(n, rng), angle(n, rng),
                                  np.full(n, 1.5 + 0.1j), rng.integers(0, 2, n)],  # fmt: skip
         ((1, 2**31, WAVE_LABELS), (6, 2, WAVE)), vector=True),
    Case("vcw_rN", lambda n, rng: [rng.uniform(-0.5, 0.5, n), rng.integers(-6, 7, n),
                                   complex_of(rng.uniform(0.0, 9, n), rng), angle(n, rng), angle(n, rng),
                                   np.full(n, 1.5 + 0.1j)],  # fmt: skip
         ((1, 129, WAVE), (5, 0.0, "cylindrical N waves require nonzero k")), vector=True),
    Case("cw_to_sw_h", lambda n, rng: [*spherical(n, rng), rng.integers(0, 2, n), rng.uniform(-1, 1, n), None,
                                       rng.integers(0, 2, n), np.full(n, 1.5 + 0.1j)],  # fmt: skip
         ((0, 2**31, WAVE_LABELS), (4, 2**31, ORDER))),
    Case("pw_to_cw", lambda n, rng: [None, rng.integers(-6, 7, n), rng.integers(0, 2, n), rng.uniform(-1, 1, n),
                                     complex_of(rng.uniform(-1, 1, n), rng), rng.uniform(-1, 1, n),
                                     rng.integers(0, 2, n)],  # fmt: skip
         ((2, 7, POLARIZATION), (1, 2**31, ORDER))),
    Case("pw_to_sw_p", lambda n, rng: [*spherical(n, rng), rng.integers(0, 2, n), rng.uniform(-1, 1, n),
                                       rng.uniform(-1, 1, n), rng.uniform(-1, 1, n), rng.integers(0, 2, n)],  # fmt: skip
         ((2, 2, SPHERICAL_MODE), (6, -1, POLARIZATION))),
    Case("pw_to_sw_h", lambda n, rng: [*spherical(n, rng), rng.integers(0, 2, n),
                                       *(complex_of(rng.uniform(-1, 1, n), rng) for _ in range(3)),
                                       rng.integers(0, 2, n)],  # fmt: skip
         ((0, -1, SPHERICAL_MODE), (2, 300, WAVE_LABELS))),
    Case("sw_periodic_to_cw_p", lambda n, rng: [rng.uniform(-1, 1, n), None, rng.integers(0, 2, n),
                                                *spherical(n, rng), rng.integers(0, 2, n),
                                                np.full(n, 1.2 + 0.1j), rng.uniform(0.5, 2, n)],  # fmt: skip
         ((7, 0.0, WAVENUMBER_PERIOD), (2, 2, POLARIZATION))),
]


def inputs(case, count):
    rng = np.random.default_rng(count)
    args = case.make(count, rng)
    # A None stands for an input tied to another: the order of the
    # spherical wave (cw_to_sw, sw_periodic_to_cw), kz of the plane wave
    # (pw_to_cw), m3 = -m1 - m2 (wigner3j).
    tied = {"cw_to_sw_h": (4, lambda a: a[1]), "pw_to_cw": (0, lambda a: a[5].copy()),
            "sw_periodic_to_cw_p": (1, lambda a: a[4].copy()), "wigner3j": (5, lambda a: -a[3] - a[4])}  # fmt: skip
    if case.name in tied:
        position, value = tied[case.name]
        args[position] = value(args)
    return args


def ids(case):
    return case.name + "-" + "".join(np.asarray(a).dtype.char for a in inputs(case, 2))


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def message_of(call):
    with pytest.raises(ValueError) as error:
        call()
    return str(error.value)


@pytest.mark.parametrize("case", CASES, ids=ids)
def test_one_and_four_threads_give_equal_bits(threads, case):
    ufunc = getattr(native, case.name)
    for count in (THRESHOLD - 1, THRESHOLD, 3000):
        args = inputs(case, count)
        threads(1)
        one = ufunc(*args)
        threads(4)
        assert same_bits(ufunc(*args), one)
        assert same_bits(ufunc(*(a[::-1] for a in args)), np.ascontiguousarray(one[::-1]))
        assert same_bits(ufunc(*(a[7:8] for a in args)), one[7:8])


@pytest.mark.parametrize("case", CASES, ids=ids)
@pytest.mark.parametrize("budget", [1, 4])
def test_lowest_failing_index_is_reported(threads, sentinel, case, budget):
    ufunc = getattr(native, case.name)
    threads(budget)
    count, first, second = 2000, 400, 700
    args = inputs(case, count)
    clean = ufunc(*args)
    for (position, value, _), index in zip(case.spoilers, (first, second)):
        args[position] = args[position].astype(np.result_type(args[position], type(value)), copy=True)
        args[position][index] = value
    sentinel = sentinel if clean.dtype.kind == "c" else sentinel.real
    out = np.full(clean.shape, sentinel, dtype=clean.dtype)
    assert message_of(lambda: ufunc(*args, out=out)) == case.spoilers[0][2]
    if budget == 1:
        assert same_bits(out[:first], clean[:first])
        assert np.all(out[first:] == sentinel)
    else:
        assert np.all(out == sentinel)
    # The second spoiler alone fails with its own text.
    args = inputs(case, count)
    position, value, text = case.spoilers[1]
    args[position] = args[position].astype(np.result_type(args[position], type(value)), copy=True)
    args[position][second] = value
    assert message_of(lambda: ufunc(*args)) == text


@pytest.mark.parametrize("case", CASES, ids=ids)
def test_broadcast_scalars_are_evaluated_once(sentinel, case):
    ufunc = getattr(native, case.name)
    scalars = [a[3] for a in inputs(case, 8)]
    shape = (5, 3) if case.vector else (5,)
    dtype = ufunc(*scalars).dtype
    sentinel = sentinel if dtype.kind == "c" else sentinel.real
    out = np.full(shape, sentinel, dtype=dtype)
    ufunc(*scalars, out=out)
    assert np.all(out == ufunc(*scalars))
    position, value, text = case.spoilers[0]
    scalars[position] = value
    out = np.full(shape, sentinel, dtype=out.dtype)
    assert message_of(lambda: ufunc(*scalars, out=out)) == text
    assert np.all(out == sentinel)
    assert ufunc(*(a[:0] for a in inputs(case, 4))).shape == (0,) + shape[1:]


# name: (types, signature or None)
ROWS = {
    "lpmv": (["ddd->d", "ddD->D"], None),
    "pi_fun": (["ddD->D"], None),
    "tau_fun": (["ddD->D"], None),
    "wignersmalld": (["dddD->D"], None),
    "wignerd": (["dddDDD->D"], None),
    "wigner3j": (["dddddd->d"], None),
    "incgamma": (None, None),
    "first_brillouin_1d": (None, None),
    "sph_harm": (["dddd->D", "dddD->D"], None),
    "vsh_X": (["lldd->D", "llDd->D"], "(),(),(),()->(3)"),
    "vsh_Y": (["lldd->D", "llDd->D"], "(),(),(),()->(3)"),
    "vsh_Z": (["lldd->D", "llDd->D"], "(),(),(),()->(3)"),
    "vsw_M": (["llDdd->D", "llDDd->D"], "(),(),(),(),()->(3)"),
    "vsw_N": (["llDdd->D", "llDDd->D"], "(),(),(),(),()->(3)"),
    "vsw_A": (["llDddl->D", "llDDdl->D"], "(),(),(),(),(),()->(3)"),
    "vsw_rM": (["llDdd->D", "llDDd->D"], "(),(),(),(),()->(3)"),
    "vsw_rN": (["llDdd->D", "llDDd->D"], "(),(),(),(),()->(3)"),
    "vsw_rA": (["llDddl->D", "llDDdl->D"], "(),(),(),(),(),()->(3)"),
    "vcw_M": (["dlDdd->D"], "(),(),(),(),()->(3)"),
    "vcw_N": (["dlDddD->D"], "(),(),(),(),(),()->(3)"),
    "vcw_A": (["dlDddDl->D"], "(),(),(),(),(),(),()->(3)"),
    "vcw_rM": (["dlDdd->D"], "(),(),(),(),()->(3)"),
    "vcw_rN": (["dlDddD->D"], "(),(),(),(),(),()->(3)"),
    "vcw_rA": (["dlDddDl->D"], "(),(),(),(),(),(),()->(3)"),
    "tl_vcw": (None, None),
    "cw_periodic_to_pw": (None, None),
    "sw_periodic_to_cw_h": (["dlllllDd->D"], None),
    "sw_periodic_to_cw_p": (["dlllllDd->D"], None),
    "sw_translate_sh": (None, None),
    "cw_translate_r": (None, None),
    "pw_to_sw_h": (["llldddl->D", "lllDDDl->D"], None),
    "pw_to_sw_p": (["llldddl->D", "lllDDDl->D"], None),
    "pw_to_cw": (["dlldddl->D", "dlldDdl->D"], None),
    "cw_to_sw_h": (["llldllD->D"], None),
    "cw_to_sw_p": (["llldllD->D"], None),
    "pw_permute_xyz_h": (None, None),
}


def test_rows_stand_at_their_places_with_their_loops():
    names = [name for name in native.__all__ if name in ROWS]
    assert names == list(ROWS)
    for name, (types, signature) in ROWS.items():
        ufunc = getattr(native, name)
        if types is None:
            continue
        assert ufunc.types == types, name
        assert ufunc.signature == signature, name
        assert ufunc.nout == 1 and ufunc.identity is None
        # NumPy puts its own signature line before the docstring.
        paragraphs = ufunc.__doc__.split("\n\n")[1:]
        first_line = paragraphs[0]
        assert first_line.startswith(ufunc.__name__ + "(") and first_line.endswith(", /, out=None" + (
            ")" if signature else ", *, where=True)"))
        assert ("where=True" in "\n\n".join(paragraphs)) == (signature is None), name
        assert len(paragraphs) == 4 and all(p and "\n" not in p for p in paragraphs)
    assert native.pw_to_cw.__name__ == "to_cw" and native.sph_harm.__name__ == "sph_harm"


def test_docstrings_of_a_few_rows():
    assert native.vsh_X.__doc__.split("\n\n")[1] == "vsh_X(l, m, theta, phi, /, out=None)"
    assert native.sph_harm.__doc__.endswith(
        "\n\nsph_harm(m, l, phi, theta, /, out=None, *, where=True)\n\n"
        "``Y_lm(theta, phi) = N_lm P_l^m(cos(theta)) exp(i m phi)`` with ``N_lm = sqrt((2 l + 1) (l - m)! / "
        "(4 pi (l + m)!))``; the order of the arguments follows SciPy.\n\n"
        "Mirrors ``quorix.special.sph_harm``.\n\n"
        "Differences from quorix: 0 for ``|m| > l``, where quorix returns NaN at real ``theta``; degrees up to 128; "
        "``ValueError`` for non-finite angles.")  # fmt: skip
    assert native.sw_periodic_to_cw_h.__doc__.split("\n\n")[3] == (
        "Mirrors ``quorix.sw.periodic_to_cw`` with ``poltype='helicity'``.")
    assert native.pw_to_cw.__doc__.split("\n\n")[3] == "Mirrors ``quorix.pw.to_cw``."
