"""Lattice-sum ufuncs (lsum, realsum, recsum, dsum over the eight families): values against brute-force
direct sums at absorbing k and a closed form at real k, the identities between the parts and between
families, the loop frame (shared lattice, shortcut, partial writes, threads), error texts and metadata."""
import cmath
import math
import re
from dataclasses import dataclass

import numpy as np
import pytest

import quorix_rs._native as native
from lattice_brute import brute_sum

PREFIXES = ("lsum", "realsum", "recsum", "dsum")


@dataclass(frozen=True)
class Family:
    name: str
    spherical: bool
    labels: int  # 1 or 2
    dim: int
    kpar: object
    a: object
    r: object  # a shift off every lattice point
    k: complex  # absorbing, for the brute-force sums
    reach: float  # radius of the brute-force ball

    def ufunc(self, prefix):
        return getattr(native, prefix + self.name)

    def zero_shift(self):
        return np.zeros_like(np.asarray(self.r, dtype=float))

    def geometry(self, r):
        """Rows (d x 3), Bloch vector and shift in three dimensions, as the family places them."""
        axis = 2 if self.spherical else 0
        if self.dim == 1:
            rows = np.zeros((1, 3))
            rows[0, axis] = self.a
            kpar = np.zeros(3)
            kpar[axis] = self.kpar
            r = np.atleast_1d(np.asarray(r, dtype=float))
            shift = np.zeros(3)
            if r.size == 1:
                shift[axis] = r[0]
            else:
                shift[: r.size] = r
            return rows, kpar, shift
        d = self.dim
        rows = np.zeros((d, 3))
        rows[:, :d] = self.a
        kpar = np.zeros(3)
        kpar[:d] = self.kpar
        shift = np.zeros(3)
        r = np.asarray(r, dtype=float)
        shift[: r.size] = r
        return rows, kpar, shift


A2 = [[1.0, 0.1], [0.3, 1.2]]
A3 = [[1.0, 0.1, 0.0], [0.2, 1.1, 0.1], [0.0, 0.3, 0.9]]
FAMILIES = [
    Family("sw1d", True, 1, 1, 0.4, 1.1, 0.3, 1.3 + 0.4j, 140.0),
    Family("sw1d_shift", True, 2, 1, 0.4, 1.1, [0.2, -0.3, 0.25], 1.3 + 0.4j, 140.0),
    Family("sw2d", True, 2, 2, [0.3, -0.2], A2, [0.2, 0.35], 1.3 + 0.5j, 72.0),
    Family("sw2d_shift", True, 2, 2, [0.3, -0.2], A2, [0.2, 0.35, -0.15], 1.3 + 0.5j, 72.0),
    Family("sw3d", True, 2, 3, [0.2, -0.1, 0.3], A3, [0.2, 0.35, -0.15], 1.3 + 1.0j, 38.0),
    Family("cw1d", False, 1, 1, 0.4, 1.1, 0.3, 1.3 + 0.4j, 140.0),
    Family("cw1d_shift", False, 1, 1, 0.4, 1.1, [0.2, -0.3], 1.3 + 0.4j, 140.0),
    Family("cw2d", False, 1, 2, [0.3, -0.2], A2, [0.2, 0.35], 1.3 + 0.5j, 72.0),
]
BY_NAME = {f.name: f for f in FAMILIES}

ORDERS = [0, 1, -1, -3, 2]


def labels_of(family, m):
    """Labels with order m: (l,) with l = |m| for "sw1d" (order 0), (l, m) with l = max(|m|, 1) for the
    other spherical families, (m,) for the cylindrical ones."""
    if not family.spherical:
        return (m,)
    if family.labels == 1:
        return (abs(m),)
    return (max(abs(m), 1) + (m == 2), m)


def brute(family, labels, r):
    rows, kpar, shift = family.geometry(r)
    if family.spherical:
        l, m = (labels[0], 0) if family.labels == 1 else labels
    else:
        l, m = 0, labels[0]
    return brute_sum(family.spherical, l, m, family.k, kpar, rows, shift, family.reach)


def message_of(call):
    with pytest.raises(ValueError) as excinfo:
        call()
    return str(excinfo.value)


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


# ---- values against the brute-force sums ---------------------------------------------


@pytest.mark.parametrize("family", FAMILIES, ids=lambda f: f.name)
@pytest.mark.parametrize("shifted", [False, True], ids=["zero-shift", "shift"])
def test_ewald_sums_match_brute_force_direct_sums_at_absorbing_k(family, shifted):
    r = family.r if shifted else family.zero_shift()
    for m in ORDERS:
        labels = labels_of(family, m)
        want = brute(family, labels, r)
        got = family.ufunc("lsum")(*labels, family.k, family.kpar, family.a, r, 0j)
        assert abs(got - want) <= 1e-10 * max(abs(want), 1.0), (labels, got, want)


def test_one_dimensional_sum_at_real_k_has_its_closed_form():
    # sum over n != 0 of h_0(2 |n|) exp(0.5 i n) Y_00 = (i/2) (log(1 - e^{2.5i}) + log(1 - e^{1.5i})) / sqrt(4 pi)
    want = 0.5j * (cmath.log(1 - cmath.exp(2.5j)) + cmath.log(1 - cmath.exp(1.5j))) / math.sqrt(4 * math.pi)
    got = native.lsumsw1d(0.0, 2 + 0j, 0.5, 1.0, 0.0, 0j)
    assert abs(got - want) <= 1e-11


# ---- identities between parts, splits, shells and geometry ---------------------------


@pytest.mark.parametrize("family", FAMILIES, ids=lambda f: f.name)
def test_parts_splits_and_shells_agree(family):
    labels = labels_of(family, -1)
    k = family.k
    args = (family.kpar, family.a, family.r)
    whole = family.ufunc("lsum")(*labels, k, *args, 0j)
    # The whole sum does not depend on the split: ordinary splits about the automatic sqrt(2 pi) / (k c),
    # c the cell's edge, and below three dimensions a small split of the exact mode, Re(1/(2 eta^2)) > 16/pi.
    edge = family.a if family.dim == 1 else abs(np.linalg.det(family.a)) ** (1 / family.dim)
    automatic = math.sqrt(2 * math.pi) / (k * edge)
    splits = [0.8 * automatic, 1.25 * automatic, abs(automatic)] + ([0.28] if family.dim < 3 else [])
    for eta in splits:
        assert abs(family.ufunc("lsum")(*labels, k, *args, eta) - whole) <= 1e-10 * max(abs(whole), 1.0)
    # The whole sum is its two parts at one split.
    for eta in (0j, 1.1 + 0j):
        real = family.ufunc("realsum")(*labels, k, *args, eta)
        reciprocal = family.ufunc("recsum")(*labels, k, *args, eta)
        split_whole = family.ufunc("lsum")(*labels, k, *args, eta)
        assert abs(real + reciprocal - split_whole) <= 1e-12 * (abs(real) + abs(reciprocal))
    # The direct shells add up to the sum.
    count = 400 if family.dim == 1 else int(1.3 * family.reach)
    shells = family.ufunc("dsum")(*labels, k, *args, np.arange(count))
    assert abs(np.sum(shells) - whole) <= 1e-10 * max(abs(whole), 1.0)


# Splits with Re(k eta) < 0 for both wavenumbers below, real and complex.
OPPOSED_SPLITS = [-0.7, -1.5, -0.7 + 0.3j, -0.7 - 0.3j]


@pytest.mark.parametrize("family", FAMILIES, ids=lambda f: f.name)
@pytest.mark.parametrize("k", [2.5 + 0j, 2.5 + 0.3j], ids=["real-k", "absorbing-k"])
def test_a_split_opposing_k_gives_the_sum_of_its_mirror(family, k):
    # The sum does not depend on the split; spherical sums take such a split as -eta, so that their
    # parts are those of -eta too (the reciprocal half sees only eta^2, the real-space Kambe integrals
    # start from the root with Re(k eta) >= 0).
    args = (family.kpar, family.a, family.r)
    for m in (0, 2, -3, 12):
        labels = labels_of(family, m)
        whole = family.ufunc("lsum")(*labels, k, *args, 0j)
        for eta in OPPOSED_SPLITS:
            got = family.ufunc("lsum")(*labels, k, *args, eta)
            assert abs(got - whole) <= 1e-10 * max(abs(whole), 1.0), (labels, k, eta, got, whole)
            if family.spherical:
                for prefix in ("lsum", "realsum", "recsum"):
                    mirrored = family.ufunc(prefix)(*labels, k, *args, -eta)
                    assert same_bits(family.ufunc(prefix)(*labels, k, *args, eta), mirrored), (prefix, labels, eta)


def test_a_chain_sum_at_a_negative_split_is_the_sum():
    # l = m = 4 on a chain of pitch 1.3: the real-space sum from -eta converged to another number.
    args = (4.0, 4.0, 2.5 + 0j, 0.4, 1.3, [0.5, -0.4, 0.3])
    whole = native.lsumsw1d_shift(*args, 0j)
    assert abs(whole - (-0.98608 + 2.10537j)) <= 1e-5
    for eta in (-0.7, -1.5):
        assert abs(native.lsumsw1d_shift(*args, eta) - whole) <= 1e-12 * abs(whole)


@pytest.mark.parametrize("family", FAMILIES, ids=lambda f: f.name)
def test_bloch_periodicity_and_inversion(family):
    labels = labels_of(family, 1)
    parity = (-1) ** labels[0]  # (-1)^l for spherical waves, (-1)^m for cylindrical ones
    k = 1.1 + 0.2j
    lsum = family.ufunc("lsum")
    kpar = np.asarray(family.kpar, dtype=float)
    r = np.asarray(family.r, dtype=float)
    base = lsum(*labels, k, kpar, family.a, r, 0j)
    assert abs(base) > 1e-3
    moved = r.copy()
    if family.dim == 1:
        first = np.array([family.a])
        reciprocal = 2 * np.pi / family.a
        if r.ndim == 0:
            moved = r + family.a
        else:
            moved[2 if family.spherical else 0] += family.a
    else:
        a = np.asarray(family.a, dtype=float)
        first = a[0]
        reciprocal = 2 * np.pi * np.linalg.inv(a).T[0]
        moved[: family.dim] += first
    # Shifting r by a lattice vector A multiplies the sum by exp(-i kpar.A).
    got = lsum(*labels, k, kpar, family.a, moved, 0j)
    assert abs(got - np.exp(-1j * np.dot(np.atleast_1d(kpar), first)) * base) <= 1e-10 * abs(base)
    # A reciprocal vector added to kpar leaves the sum unchanged.
    got = lsum(*labels, k, kpar + reciprocal, family.a, r, 0j)
    assert abs(got - base) <= 1e-10 * abs(base)
    # S(-r, -kpar) = (-1)^l S, or (-1)^m S.
    got = lsum(*labels, k, -kpar, family.a, -r, 0j)
    assert abs(got - parity * base) <= 1e-10 * abs(base)


# ---- bitwise equalities --------------------------------------------------------------


@pytest.mark.parametrize("prefix", PREFIXES)
def test_families_agree_bitwise_where_they_coincide(prefix):
    last = 3 if prefix == "dsum" else 0.8 + 0j
    k = 1.2 + 0.3j
    sw2d, cw1d, sw1d = BY_NAME["sw2d"], BY_NAME["cw1d"], BY_NAME["sw1d"]
    r2 = np.array([[0.2, 0.35], [0.0, 0.0], [-0.4, 0.1]])
    got = getattr(native, prefix + "sw2d")(3, -2, k, sw2d.kpar, sw2d.a, r2, last)
    want = getattr(native, prefix + "sw2d_shift")(3, -2, k, sw2d.kpar, sw2d.a, np.c_[r2, np.zeros(3)], last)
    assert same_bits(got, want)
    x = np.array([0.3, 0.0, -0.45])
    got = getattr(native, prefix + "cw1d")(-2, k, cw1d.kpar, cw1d.a, x, last)
    want = getattr(native, prefix + "cw1d_shift")(-2, k, cw1d.kpar, cw1d.a, np.c_[x, np.zeros(3)], last)
    assert same_bits(got, want)
    got = getattr(native, prefix + "sw1d")(2, k, sw1d.kpar, sw1d.a, x, last)
    want = getattr(native, prefix + "sw1d_shift")(2, 0, k, sw1d.kpar, sw1d.a, np.c_[np.zeros((3, 2)), x], last)
    assert same_bits(got, want)


@pytest.mark.parametrize("family", FAMILIES, ids=lambda f: f.name)
def test_label_types_repeated_lattices_strides_and_threads_agree_bitwise(family, threads):
    n = 24
    rng = np.random.default_rng(7)
    labels = [np.array([labels_of(family, m)[j] for m in ORDERS * 5][:n]) for j in range(family.labels)]
    k = 1.1 + 0.3j + rng.uniform(0, 0.2, n)
    r = np.asarray(family.r) + rng.uniform(-0.1, 0.1, (n,) + np.shape(family.r))
    shells = np.arange(n) % 4
    dsum = family.ufunc("dsum")
    threads(1)
    want = dsum(*labels, k, family.kpar, family.a, r, shells)
    assert same_bits(dsum(*(x.astype(float) for x in labels), k, family.kpar, family.a, r, shells), want)
    kpar = np.broadcast_to(family.kpar, (n,) + np.shape(family.kpar)).copy()
    a = np.broadcast_to(family.a, (n,) + np.shape(family.a)).copy()
    lsum = family.ufunc("lsum")
    sequential = lsum(*labels, k, family.kpar, family.a, r, 0j)
    assert same_bits(lsum(*labels, k, kpar, a, r, 0j), sequential)
    if family.dim > 1:
        # Transposed views of a and column-major shifts read as their contiguous copies.
        a_view = np.swapaxes(np.swapaxes(a, 1, 2).copy(), 1, 2)
        r_view = np.asfortranarray(r)
        assert not a_view.flags.c_contiguous and not r_view.flags.c_contiguous
        assert same_bits(lsum(*labels, k, kpar, a_view, r_view, 0j), sequential)
    elif np.ndim(family.r) == 1:
        r_view = np.asfortranarray(r)
        assert same_bits(lsum(*labels, k, family.kpar, family.a, r_view, 0j), sequential)
    threads(4)
    assert same_bits(dsum(*labels, k, family.kpar, family.a, r, shells), want)
    assert same_bits(lsum(*labels, k, family.kpar, family.a, r, 0j), sequential)
    assert same_bits(lsum(*labels, k, kpar, a, r, 0j), sequential)


# ---- the loop frame ------------------------------------------------------------------


def test_empty_calls_build_no_lattice():
    out = native.lsumsw2d(np.zeros(0), 0.0, 1 + 0.1j, [0.0, 0.0], [[1.0, 2.0], [2.0, 4.0]], [0.1, 0.2], 0j)
    assert out.shape == (0,) and out.dtype == np.complex128
    out = native.dsumcw1d(np.zeros(0, dtype=np.int64), 1 + 0j, 0.0, 0.0, 0.1, 0)
    assert out.shape == (0,)


def test_broadcast_scalars_are_evaluated_once_and_copied(threads):
    threads(4)
    args = (1.0, 1 + 0.2j, 0.3, 1.0, 0.2, 0j)
    want = native.lsumsw1d(*args)
    out = np.full(5, 7 + 7j)
    native.lsumsw1d(*args, out=out)
    assert same_bits(out, np.full(5, want))
    out = np.full(5, 7 + 7j)
    text = message_of(lambda: native.lsumsw1d(2.5, *args[1:], out=out))
    assert text == "special-function labels must be integers in [-260, 260]"
    assert np.all(out == 7 + 7j)


@pytest.mark.parametrize("budget", [1, 4])
def test_lowest_failing_element_wins_and_partial_writes_follow_the_path(threads, budget):
    threads(budget)
    n = 1000
    sentinel = 12345 - 6789j
    l = np.ones(n)
    m = np.zeros(n)
    k = np.full(n, 1.0 + 0.3j)
    l[400] = 2.5  # label error
    k[700] = 0.0  # sum error
    out = np.full(n, sentinel)
    args = (l, m, k, [0.2, 0.1], A2, [0.1, 0.2], np.zeros(n, dtype=complex))
    text = message_of(lambda: native.lsumsw2d(*args, out=out))
    assert text == "special-function labels must be integers in [-260, 260]"
    if budget == 1:
        assert same_bits(out[:400], native.lsumsw2d(l[:400], m[:400], k[:400], *args[3:6], 0j))
        assert np.all(out[400:] == sentinel)
    else:
        assert np.all(out == sentinel)


def test_seven_elements_run_sequentially_up_to_the_failure(threads):
    threads(4)
    sentinel = 12345 - 6789j
    k = np.full(7, 1.0 + 0.3j)
    k[3] = 0.0
    out = np.full(7, sentinel)
    text = message_of(lambda: native.lsumcw2d(1.0, k, [0.2, 0.1], A2, [0.1, 0.2], 0j, out=out))
    assert text == "lattice wavenumber must be finite and nonzero; shift and eta must be finite"
    assert same_bits(out[:3], native.lsumcw2d(1.0, k[:3], [0.2, 0.1], A2, [0.1, 0.2], 0j))
    assert np.all(out[3:] == sentinel)


def test_output_may_alias_an_input(threads):
    threads(4)
    k = 1.0 + 0.3j + np.linspace(0, 0.5, 40)
    want = native.lsumcw2d(1.0, k, [0.2, 0.1], A2, [0.1, 0.2], 0j)
    # The same array as k: an exact alias, which may still run in parallel.
    inplace = k.copy()
    native.lsumcw2d(1.0, inplace, [0.2, 0.1], A2, [0.1, 0.2], 0j, out=inplace)
    assert same_bits(inplace, want)


def test_broadcast_lattice_fails_before_any_label():
    singular = [[1.0, 2.0], [2.0, 4.0]]
    out = np.full(3, 5 + 5j)
    bad = np.array([2.5, 1.0, 1.0])
    text = message_of(lambda: native.lsumcw2d(bad, 1 + 0.1j, [0.0, 0.0], singular, [0.1, 0.2], 0j, out=out))
    assert text == "lattice vectors must be independent" and np.all(out == 5 + 5j)
    # Per element, the label of element 0 comes first.
    per_element = np.broadcast_to(singular, (3, 2, 2)).copy()
    text = message_of(lambda: native.lsumcw2d(bad, 1 + 0.1j, [0.0, 0.0], per_element, [0.1, 0.2], 0j))
    assert text == "special-function labels must be integers in [-260, 260]"
    # kpar = inf with a broadcast lattice, also for one element.
    text = message_of(lambda: native.dsumsw1d(np.array([300]), 1 + 0j, np.inf, 1.0, 0.1, np.array([0])))
    assert text == "invalid lattice dimension or Bloch vector"


# ---- errors --------------------------------------------------------------------------

LABEL = "special-function labels must be integers in [-260, 260]"
MODE = "lattice mode exceeds i32 range"
BLOCH = "invalid lattice dimension or Bloch vector"
FINITE_LATTICE = "require finite lattice vectors in dimension 1, 2 or 3"
INDEPENDENT = "lattice vectors must be independent"
SINGULAR = "lattice is numerically singular"
WAVE = "invalid lattice wave degree or dimension"
SHELL = "direct shell index must be in [0, i32::MAX]"
INPUTS = "lattice wavenumber must be finite and nonzero; shift and eta must be finite"
GAIN = "Ewald sums require Im(k) >= 0; gain media are unsupported"
REAL_K = "spherical Ewald sums require Re(k) >= 0"
SPLIT = "Ewald split squared must be finite; reduce the split parameter"

I64 = np.int64


def sw3d(prefix, l=1.0, m=0.0, k=1 + 0.2j, kpar=(0.1, 0.2, 0.3), a=A3, r=(0.1, 0.2, 0.3), last=None):
    if last is None:
        last = I64(0) if prefix == "dsum" else 0j
    return lambda: getattr(native, prefix + "sw3d")(l, m, k, list(kpar), np.array(a), list(r), last)


def cw1d(prefix, m=1.0, k=1 + 0.2j, kpar=0.1, a=1.0, r=0.2, last=None):
    if last is None:
        last = I64(0) if prefix == "dsum" else 0j
    # Per-element lattice: two elements with a repeated along the axis.
    return lambda: getattr(native, prefix + "cw1d")(
        np.array([m, m]), k, np.array([kpar, kpar]), np.array([a, a]), r, last
    )


# (label, call, message), each call one failing check, in the order of the checks.
ERRORS = [
    ("float label", sw3d("lsum", l=2.5), LABEL),
    ("float label 261", sw3d("lsum", l=261.0), LABEL),
    ("nan order", sw3d("realsum", m=np.nan), LABEL),
    ("int label to lsum", sw3d("lsum", l=I64(300)), LABEL),
    ("int64 label 2^31", sw3d("dsum", l=I64(2**31), m=I64(0)), MODE),
    ("int64 order -2^31-1", sw3d("dsum", l=I64(1), m=I64(-(2**31) - 1)), MODE),
    ("int64 2^32+1 not wrapped", lambda: native.dsumsw1d(I64(2**32 + 1), 1 + 0j, 0.1, 1.0, 0.2, I64(0)), MODE),
    ("cw order before pitch", cw1d("lsum", m=2.5, a=0.0), LABEL),
    ("nan kpar", sw3d("lsum", kpar=(0.0, np.nan, 0.0)), BLOCH),
    ("inf a", sw3d("lsum", a=[[1, 0, 0], [0, np.inf, 0], [0, 0, 1]]), FINITE_LATTICE),
    ("equal rows", sw3d("lsum", a=[[1, 0, 0], [1, 0, 0], [0, 0, 1]]), INDEPENDENT),
    ("zero pitch", cw1d("lsum", a=-0.0), INDEPENDENT),
    ("subnormal pitch", cw1d("dsum", a=5e-324), SINGULAR),
    ("degree 129", sw3d("lsum", l=129.0), WAVE),
    ("degree -1", sw3d("lsum", l=-1.0, m=0.0), WAVE),
    ("|m| > l", sw3d("dsum", l=I64(2), m=I64(3)), WAVE),
    ("int64 degree 300", sw3d("dsum", l=I64(300), m=I64(0)), WAVE),
    ("cw order 129", cw1d("lsum", m=-129.0), WAVE),
    ("int64 cw order 200", lambda: native.dsumcw2d(I64(200), 1 + 0j, [0, 0], A2, [0.1, 0.2], I64(0)), WAVE),
    ("sw1d degree 129", lambda: native.lsumsw1d(129.0, 1 + 0.1j, 0.1, 1.0, 0.2, 0j), WAVE),
    ("sw1d_shift l=1 m=2", lambda: native.lsumsw1d_shift(1.0, 2.0, 1 + 0.1j, 0.1, 1.0, [0, 0, 0.2], 0j), WAVE),
    ("shell -1", sw3d("dsum", last=I64(-1)), SHELL),
    ("shell 2^31", cw1d("dsum", last=I64(2**31)), SHELL),
    ("k = 0", sw3d("dsum", k=0j), INPUTS),
    ("nan eta", sw3d("recsum", last=complex(np.nan, 0)), INPUTS),
    ("inf shift", cw1d("lsum", r=np.inf), INPUTS),
    ("nan z of shifted shift", lambda: native.lsumsw2d_shift(1.0, 0.0, 1 + 0.1j, [0, 0], A2, [0, 0, np.nan], 0j), INPUTS),
    ("gain medium", sw3d("lsum", k=1 - 0.1j), GAIN),
    ("gain medium cylindrical", cw1d("recsum", k=-1 - 0.1j), GAIN),
    ("negative Re k", sw3d("realsum", k=-1 + 0.1j), REAL_K),
    ("split overflows", sw3d("lsum", last=1e200 + 0j), SPLIT),
]


@pytest.mark.parametrize("call, text", [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS])
def test_errors_in_the_order_of_the_checks(call, text):
    assert message_of(call) == text


def test_checks_that_pass():
    # Degree 128 and negative orders pass the wave check; shell 2^31 - 1 passes the shell check;
    # the direct sum makes no Im k, Re k test; a cylindrical sum takes Re k < 0.
    assert np.isfinite(native.dsumsw1d(I64(128), 1 + 0.5j, 0.1, 200.0, 0.2, I64(1)))
    assert np.isfinite(native.dsumsw1d_shift(2.0, -2.0, 1 + 0.5j, 0.1, 1e-9, [0.1, 0, 0.2], I64(2**31 - 1)))
    assert np.isfinite(native.dsumcw2d(I64(-128), -1 - 0.5j, [0, 0], 200 * np.array(A2), [0.1, 0.2], I64(1)))
    assert np.isfinite(native.lsumcw2d(-1.0, -1 + 0.5j, [0, 0], A2, [0.1, 0.2], 0j))
    assert native.lsumcw1d(-0.0, 1 + 0.5j, 0.1, 1.0, 0.2, 0j) == native.lsumcw1d(0.0, 1 + 0.5j, 0.1, 1.0, 0.2, 0j)
    with pytest.raises(TypeError):
        native.dsumcw2d(I64(1), 1 + 0j, [0, 0], A2, [0.1, 0.2], 1.5)


def test_summation_errors_pass_through():
    # k = |kpar + G| at real k: a diffraction threshold.
    text = message_of(lambda: native.lsumsw2d(0.0, 0.0, 2 * np.pi + 0j, [0, 0], np.eye(2), [0.1, 0.2], 0j))
    assert text == "lattice sum is at a diffraction threshold; supply a limiting complex wavenumber"
    # The real-space part at a small split reaches its shell limit.
    square = np.eye(2)
    text = message_of(lambda: native.realsumsw2d_shift(0.0, 0.0, 1 + 0j, [1, 0], square, [0.13, -0.21, 0.17], 0.05))
    assert text == "Ewald sum did not converge within the shell limit; use a larger split (eta = 0 selects one)"
    # A small split whose cancelling parts lose too much.
    text = message_of(lambda: native.lsumsw1d(1.0, 1 + 0j, 0.4, 1.3, 0.37, 0.1 + 0j))
    assert text == (
        "Ewald split too small: its cancelling parts lose about 2e1 of max(|S|, 1); use a larger split "
        "(eta = 0 selects one)"
    )


# ---- metadata ------------------------------------------------------------------------

SIGNATURES = {
    "sw1d": None,
    "sw1d_shift": "(),(),(),(),(),(3),()->()",
    "sw2d": "(),(),(),(2),(2,2),(2),()->()",
    "sw2d_shift": "(),(),(),(2),(2,2),(3),()->()",
    "sw3d": "(),(),(),(3),(3,3),(3),()->()",
    "cw1d": None,
    "cw1d_shift": "(),(),(),(),(2),()->()",
    "cw2d": "(),(),(2),(2,2),(2),()->()",
}


def test_the_32_ufuncs_are_registered_prefix_major_with_their_loops_and_signatures():
    names = [p + f.name for p in PREFIXES for f in FAMILIES]
    positions = [native.__all__.index(name) for name in names]
    assert positions == sorted(positions) and positions[-1] - positions[0] == 31
    for prefix in PREFIXES:
        for family in FAMILIES:
            ufunc = family.ufunc(prefix)
            assert ufunc.__name__ == prefix + family.name and ufunc.nout == 1 and ufunc.identity is None
            assert ufunc.signature == SIGNATURES[family.name]
            tail = "DdddD->D" if prefix != "dsum" else "Ddddl->D"
            loops = ["d" * family.labels + tail]
            if prefix == "dsum":
                loops = ["l" * family.labels + tail] + loops
            assert ufunc.types == loops
    assert native.dsumsw1d.types == ["lDdddl->D", "dDdddl->D"]
    assert native.lsumsw1d.types == ["dDdddD->D"] and native.lsumsw1d.signature is None


def doc_tail(ufunc):
    """The docstring without the signature line NumPy may prepend."""
    doc = ufunc.__doc__
    return doc[doc.rindex(ufunc.__name__ + "("):]


def test_docstrings_have_their_four_paragraphs():
    doc = doc_tail(native.dsumcw2d)
    paragraphs = doc.split("\n\n")
    assert paragraphs == [
        "dsumcw2d(m, k, kpar, a, r, i, /, out=None)",
        "Shell ``i`` of the direct sum over the lattice points ``R`` of ``H_m(k |r + R|) exp(i m phi) "
        "exp(i kpar.R)``, where ``phi`` is the azimuth of ``-r - R``, without the term at ``r + R = 0``. "
        "Shell ``i`` holds the lattice points whose integer coordinates in the basis ``a`` have the largest "
        "magnitude ``i``; the shells ``0, 1, 2, ...`` add up to the sum. The lattice lies in the xy plane: "
        "the rows of ``a``, shape ``(2, 2)``, are the lattice vectors; ``kpar`` and ``r`` have shape ``(2,)``.",
        "Mirrors ``quorix.lattice.dsumcw2d``.",
        "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` for non-finite input, ``k = 0`` and "
        "a cell of zero volume.",
    ]
    doc = doc_tail(native.lsumsw1d)
    assert doc.split("\n\n") == [
        "lsumsw1d(l, k, kpar, a, r, eta, /, out=None, *, where=True)",
        "The Ewald sum over the lattice points ``R`` of ``h_l(k |r + R|) Y_lm(-r - R) exp(i kpar.R)``, without "
        "the term at ``r + R = 0``. ``eta`` sets how the sum divides into a real-space and a reciprocal-space "
        "part (the Ewald split); ``eta = 0`` picks it automatically. The lattice lies on the z axis: ``a`` is "
        "the pitch, ``kpar`` the Bloch wavenumber and ``r`` the shift along z; ``m = 0``.",
        "Mirrors ``quorix.lattice.lsumsw1d``.",
        "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input, ``k = 0`` and a cell "
        "of zero volume. It also raises ``ValueError`` at a diffraction threshold ``k = |kpar + G|``, with ``G`` "
        "a reciprocal lattice vector, where a part does not converge and where the split ``eta`` is too small "
        "for full accuracy.",
    ]
    assert "``|m| > l``, non-finite" in doc_tail(native.realsumsw2d_shift)
    assert doc_tail(native.recsumcw1d).split("\n\n")[0].endswith("out=None, *, where=True)")
    assert doc_tail(native.recsumcw2d).split("\n\n")[0].endswith("out=None)")
    for prefix in PREFIXES:
        for family in FAMILIES:
            name = prefix + family.name
            assert f"Mirrors ``quorix.lattice.{name}``." in doc_tail(getattr(native, name))
