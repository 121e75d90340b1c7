"""The scalar special-function and geometry ufuncs: real lpmv against mpmath,
wignersmalld against Wigner's explicit sum, first_brillouin_1d, wave_vector_z
and refractive_indices against their tables; texts, failures on both paths,
quiet NaN results, and the rows of the ufunc table."""
import math

import mpmath as mp
import numpy as np
import pytest

import quorix_rs._native as native

LABEL_TEXT = "special-function labels must be integers in [-260, 260]"
REAL_LPMV_TEXT = "real lpmv requires -1 <= x <= 1 for odd orders |order| <= degree; pass complex z for the continuation"
ANGULAR_TEXT = "angular functions require 0 <= degree <= 128, integer order and finite argument"
WIGNER_TEXT = "require 0 <= l <= 128 and finite Wigner angle"
BRILLOUIN_TEXT = "require finite wavevector and positive reciprocal pitch"
OVERFLOW_TEXT = "wavevector reduction overflow"


def message_of(call):
    with pytest.raises(ValueError) as error:
        call()
    return str(error.value)


# ---- lpmv --------------------------------------------------------------------------------------------


def test_real_lpmv_matches_mpmath_legenp():
    mp.mp.dps = 30
    cases = [(m, v, x) for v in (0, 1, 2, 5, 12) for m in range(-v, v + 1, max(1, v // 3))
             for x in (-0.95, -0.3, 0.05, 0.4, 0.99)]
    cases += [(0, 2.5, 0.3), (1, 2.5, -0.3), (-2, 3.7, 0.6), (2, 3, 2.0), (-2, 4, -3.0), (0, 3, 5.0), (4, 6, 1.5)]
    m, v, x = (np.array(c, float) for c in zip(*cases))
    got = native.lpmv(m, v, x)
    assert got.dtype == np.float64
    want = np.array([float(mp.re(mp.legenp(vi, int(mi), xi, type=2))) for mi, vi, xi in cases])
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14)


def test_lpmv_texts_and_loops():
    assert message_of(lambda: native.lpmv(1.0, 1.0, 2.0)) == REAL_LPMV_TEXT
    assert native.lpmv(2.0, 2.0, 2.0) == -9.0
    assert message_of(lambda: native.lpmv(0.5, 2.0, 0.3)) == ANGULAR_TEXT
    assert message_of(lambda: native.lpmv(0.0, 129.0, 0.3)) == ANGULAR_TEXT
    assert message_of(lambda: native.lpmv(0.0, 2.0, np.inf)) == ANGULAR_TEXT
    assert native.lpmv.types == ["ddd->d", "ddD->D"]


# ---- wignersmalld -------------------------------------------------------------------------------------


def wigner_sum(l, m, k, beta):
    """d^l_mk(beta) by Wigner's explicit sum (mpmath, complex beta allowed)."""
    c, s = mp.cos(beta / 2), mp.sin(beta / 2)
    norm = mp.sqrt(mp.factorial(l + m) * mp.factorial(l - m) * mp.factorial(l + k) * mp.factorial(l - k))
    total = mp.mpc(0)
    for j in range(max(0, k - m), min(l + k, l - m) + 1):
        denominator = mp.factorial(l + k - j) * mp.factorial(j) * mp.factorial(m - k + j) * mp.factorial(l - m - j)
        total += (-1) ** (m - k + j) * c ** (2 * l + k - m - 2 * j) * s ** (m - k + 2 * j) / denominator
    return complex(norm * total)


def test_wignersmalld_matches_the_explicit_sum_also_at_complex_angles():
    mp.mp.dps = 40
    cases = [(l, m, k) for l in (0, 1, 2, 5, 9) for m in range(-l, l + 1, max(1, l // 2))
             for k in range(-l, l + 1, max(1, l // 3))]
    for beta in (0.3, 2.9, 1.1 + 0.4j, -0.7 - 0.2j):
        l, m, k = (np.array(c, float) for c in zip(*cases))
        got = native.wignersmalld(l, m, k, beta)
        want = np.array([wigner_sum(*c, mp.mpc(beta)) for c in cases])
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14)
    # d^1_10 = -sin(beta)/sqrt(2)
    assert native.wignersmalld(1, 1, 0, 0.4) == pytest.approx(-math.sin(0.4) / math.sqrt(2), rel=1e-15)


@pytest.mark.parametrize("l, m, k, text", [
    (2.5, 0, 0, LABEL_TEXT), (261, 0, 0, LABEL_TEXT), (2, 0.5, 0, LABEL_TEXT), (2, 0, np.nan, LABEL_TEXT),
    (200, 0, 0, WIGNER_TEXT), (-1, 0, 0, WIGNER_TEXT),
])  # fmt: skip
def test_wignersmalld_texts(l, m, k, text):
    assert message_of(lambda: native.wignersmalld(l, m, k, 0.3)) == text


def test_wignersmalld_beyond_the_degree_is_zero():
    assert native.wignersmalld(1, 2, 0, 0.3) == 0
    assert message_of(lambda: native.wignersmalld(1, 0, 0, complex(np.inf, 0))) == WIGNER_TEXT


# ---- first_brillouin_1d ------------------------------------------------------------------------------------


@pytest.mark.parametrize("kpar, want", [(1, 1), (-1, 1), (3, 1), (5, 1), (2.5, 0.5), (-2.5, -0.5), (0.3, 0.3),
                                        (-0.3, -0.3), (7.9, -0.1)])
def test_first_brillouin_zone_with_pitch_two(kpar, want):
    assert native.first_brillouin_1d(float(kpar), 2.0) == pytest.approx(want, abs=1e-15)


def test_first_brillouin_texts():
    for kpar, b in [(1, 0.0), (1, -0.0), (1, -1.0), (1, np.nan), (np.inf, 1.0), (np.nan, 1.0)]:
        assert message_of(lambda: native.first_brillouin_1d(kpar, b)) == BRILLOUIN_TEXT
    assert message_of(lambda: native.first_brillouin_1d(1e300, 1e-300)) == OVERFLOW_TEXT
    assert native.first_brillouin_1d(3e-310, 1e-310) == 0.0  # a subnormal pitch is accepted
    assert native.first_brillouin_1d.__name__ == "firstbrillouin1d"


def test_first_brillouin_matches_the_formula_over_many_points():
    kpar = np.linspace(-50, 50, 4001)
    b = 1.7
    w = kpar - b * np.rint(kpar / b)
    w = np.where(w > b / 2, w - b, w)
    w = np.where(w <= -b / 2, w + b, w)
    np.testing.assert_array_equal(native.first_brillouin_1d(kpar, b), w)


# ---- wave_vector_z and refractive_indices ------------------------------------------------------------------


def test_wave_vector_z():
    assert native.wave_vector_z(0.0, 0.0, 1.0) == 1
    assert native.wave_vector_z(2.0, 0.0, 1.0) == pytest.approx(1j * math.sqrt(3), rel=1e-15)
    assert native.wave_vector_z.types == ["ddd->D", "DDD->D"]
    k = np.array([1.0 + 0.1j, 2.0 - 0.5j, 0.3 + 0j, -1.0 - 0.2j])
    kx = np.array([0.5 + 0j, 3.0 + 0.1j, 1.0 + 0j, 0.2 + 0j])
    got = native.wave_vector_z(kx, 0.1 + 0j, k)
    root = np.sqrt(k**2 - kx**2 - 0.01)
    np.testing.assert_allclose(got, np.where(root.imag < 0, -root, root), rtol=1e-14)
    assert np.all(got.imag >= 0)
    # A root with a negative imaginary part comes back negated.
    assert native.wave_vector_z(0j, 0j, -1.0 - 0.2j) == pytest.approx(1.0 + 0.2j, rel=1e-15)


def test_refractive_indices():
    np.testing.assert_array_equal(native.refractive_indices(4.0, 1.0, 0.0), [2.0, 2.0])
    assert native.refractive_indices(4.0, 1.0, 0.0).dtype == np.float64
    np.testing.assert_array_equal(native.refractive_indices(-1 + 0j, 1 + 0j, 0j), [1j, 1j])
    np.testing.assert_array_equal(native.refractive_indices(1 + 0j, 1 + 0j, 2j), [-1 + 2j, 1 + 2j])
    eps = np.array([[2.0 + 0.1j], [1.5 + 0j]])
    both = native.refractive_indices(eps, 1.0 + 0j, np.array([0.1, -0.3]) + 0j)
    assert both.shape == (2, 2, 2)
    n = np.sqrt(eps)
    np.testing.assert_allclose(both[..., 0], n - np.array([0.1, -0.3]), rtol=1e-15)
    assert native.refractive_indices.signature == "(),(),()->(2)"


def test_closed_form_nan_results_raise_nothing():
    with np.errstate(all="raise"):
        assert np.isnan(native.refractive_indices(-1.0, 1.0, 0.0)).all()
        assert np.isnan(native.wave_vector_z(np.nan, 0.0, 1.0))
        assert np.isnan(native.refractive_indices(np.full(4, np.nan) + 0j, 1 + 0j, 0j)).all()


def test_broadcast_scalars_fill_ten_outputs():
    ones = lambda value: np.broadcast_to(np.asarray(value), (10,))
    for values in (native.wave_vector_z(ones(0.5), ones(0.1), ones(1.0)),
                   native.refractive_indices(ones(2.0), ones(1.0), ones(0.1)),
                   native.first_brillouin_1d(ones(3.3), ones(2.0)),
                   native.lpmv(ones(1.0), ones(3.0), ones(0.2)),
                   native.wignersmalld(ones(2.0), ones(1.0), ones(0.0), ones(0.4 + 0j))):
        assert len(values) == 10 and np.all(values == values[0])


# ---- failures on both paths -----------------------------------------------------------------------------------


def lpmv_inputs(n, a, b):
    """Failing at index a with a non-integer order and at b with the odd-order continuation."""
    m, v, x = np.resize([0.0, 2.0], n), np.full(n, 3.0), np.linspace(-0.9, 0.9, n)
    m[a] = 0.5
    m[b], v[b], x[b] = 1.0, 1.0, 2.0
    return m, v, x


def wignersmalld_inputs(n, a, b):
    """Failing at index a with a fractional label and at b with a degree beyond 128."""
    l, m, k, theta = np.full(n, 3.0), np.full(n, 1.0), np.full(n, -1.0), np.linspace(0.1, 3, n) + 0j
    l[a], l[b] = 2.5, 200.0
    return l, m, k, theta


def brillouin_inputs(n, a, b):
    """Failing at index a with a zero pitch and at b with an overflowing reduction."""
    kpar, pitch = np.linspace(-9, 9, n), np.full(n, 1.3)
    pitch[a] = 0.0
    kpar[b], pitch[b] = 1e300, 1e-300
    return kpar, pitch


FAILING = {
    "lpmv": (lpmv_inputs, ANGULAR_TEXT, REAL_LPMV_TEXT),
    "wignersmalld": (wignersmalld_inputs, LABEL_TEXT, WIGNER_TEXT),
    "first_brillouin_1d": (brillouin_inputs, BRILLOUIN_TEXT, OVERFLOW_TEXT),
}


@pytest.mark.parametrize("name", list(FAILING))
@pytest.mark.parametrize("swap", [False, True])
@pytest.mark.parametrize("n, budget, parallel", [(50, 4, False), (2000, 1, False), (1024, 4, True), (3000, 4, True)])
def test_lowest_failing_index_and_what_is_written(threads, name, swap, n, budget, parallel):
    threads(budget)
    make, first_text, second_text = FAILING[name]
    inputs = make(n, *((7, 3) if swap else (3, 7)))
    first = second_text if swap else first_text
    ufunc = getattr(native, name)
    out = np.full(n, 12345.0, dtype=ufunc(*[x[:1] for x in inputs]).dtype)
    assert message_of(lambda: ufunc(*inputs, out=out)) == first
    if parallel:
        assert np.all(out == 12345.0)
    else:
        assert np.all(out[3:] == 12345.0)
        np.testing.assert_array_equal(out[:3], ufunc(*[x[:3] for x in inputs]))


def test_results_do_not_depend_on_the_thread_count(threads):
    n = 3000
    m, v = np.resize(np.arange(-4.0, 5.0), n), np.full(n, 6.0)
    x = np.linspace(-0.99, 0.99, n)
    runs = []
    for count in (1, 4):
        threads(count)
        runs.append((native.lpmv(m, v, x), native.wignersmalld(v, m, -m, x + 0.1j),
                     native.first_brillouin_1d(x * 40, 1.3)))
    for one, four in zip(*runs):
        np.testing.assert_array_equal(one, four)


# ---- rows of the table ---------------------------------------------------------------------------------------


ROWS = {  # attribute: (__name__, types, signature line, mirrored, differences start or None)
    "lpmv": ("lpmv", ["ddd->d", "ddD->D"], "lpmv(m, v, z, /, out=None, *, where=True)", "special.lpmv",
             "Differences from quorix: ``ValueError`` for degrees outside ``[0, 128]``, non-integer orders"),
    "wignersmalld": ("wignersmalld", ["dddD->D"], "wignersmalld(l, m, k, theta, /, out=None, *, where=True)",
                     "special.wignersmalld", "Differences from quorix: complex128 results also for real ``theta``;"),
    "incgamma": ("incgamma", ["dD->D"], "incgamma(l, z, /, out=None, *, where=True)", "special.incgamma",
                 "Differences from quorix: complex128 results also for real ``z``, with the principal-branch"),
    "intkambe": ("intkambe", ["dDD->D"], "intkambe(n, z, eta, /, out=None, *, where=True)", "special.intkambe",
                 "Differences from quorix: complex128 results also for real ``z`` and ``eta``;"),
    "refractive_indices": ("refractive_indices", ["ddd->d", "DDD->D"], "refractive_indices(epsilon, mu, kappa, /, "
                           "out=None)", "misc.refractive_index", None),
    "wave_vector_z": ("wave_vector_z", ["ddd->D", "DDD->D"], "wave_vector_z(kx, ky, k, /, out=None, *, where=True)",
                      "misc.wave_vec_z", None),
    "first_brillouin_1d": ("firstbrillouin1d", ["dd->d"], "firstbrillouin1d(kpar, b, /, out=None, *, where=True)",
                           "misc.firstbrillouin1d", "Differences from quorix: broadcasts over arrays, where quorix"),
}


@pytest.mark.parametrize("attribute", list(ROWS))
def test_table_rows(attribute):
    name, types, signature, mirrored, differences = ROWS[attribute]
    ufunc = getattr(native, attribute)
    assert isinstance(ufunc, np.ufunc) and ufunc.__name__ == name and ufunc.types == types
    assert ufunc.nout == 1 and ufunc.identity is None
    ours = ufunc.__doc__.split("\n\n")[1:]
    assert ours[0] == signature and ours[2] == f"Mirrors ``quorix.{mirrored}``."
    assert len(ours) == (3 if differences is None else 4) and all("\n" not in p for p in ours)
    if differences is not None:
        assert ours[3].startswith(differences)


def test_rows_are_added_in_table_order_after_the_bessel_rows():
    ufuncs = [name for name in native.__all__ if isinstance(getattr(native, name), np.ufunc)]
    ours = [ufuncs.index(name) for name in ROWS]
    assert ours == sorted(ours) and ufuncs.index("spherical_hankel2_d") < ours[0]


def test_docstrings_written_out():
    assert native.first_brillouin_1d.__doc__.endswith(
        "\n\nfirstbrillouin1d(kpar, b, /, out=None, *, where=True)\n\n"
        "``kpar`` reduced to the first Brillouin zone ``(-b/2, b/2]`` of a lattice with reciprocal pitch ``b``.\n\n"
        "Mirrors ``quorix.misc.firstbrillouin1d``.\n\n"
        "Differences from quorix: broadcasts over arrays, where quorix takes scalars; ``ValueError`` unless "
        "``b > 0`` and both arguments are finite, where quorix raises ``ZeroDivisionError`` for ``b = 0``, returns "
        "NaN for non-finite input and an unreduced value for ``b < 0``."
    )
    assert native.refractive_indices.__doc__.endswith(
        "\n\nrefractive_indices(epsilon, mu, kappa, /, out=None)\n\n"
        "``(sqrt(epsilon mu) - kappa, sqrt(epsilon mu) + kappa)``, the refractive indices of negative and positive "
        "helicity, with nonnegative imaginary parts.\n\n"
        "Mirrors ``quorix.misc.refractive_index``."
    )
    assert native.wave_vector_z.__doc__.endswith(
        "\n\nwave_vector_z(kx, ky, k, /, out=None, *, where=True)\n\n"
        "``kz = sqrt(k**2 - kx**2 - ky**2)`` with ``Im(kz) >= 0``, and ``Re(kz) >= 0`` where ``kz`` is real.\n\n"
        "Mirrors ``quorix.misc.wave_vec_z``."
    )
    assert native.lpmv.__doc__.endswith(
        "``P_v^m(z)``, the associated Legendre function of order ``m`` and degree ``v``, with the branch cut at "
        "real ``|z| > 1``.\n\nMirrors ``quorix.special.lpmv``.\n\n"
        "Differences from quorix: ``ValueError`` for degrees outside ``[0, 128]``, non-integer orders and "
        "non-finite ``z``. At real ``|z| > 1`` and an integer degree ``v >= |m| > 0``, where quorix returns NaN, "
        "this function returns the value for even ``m`` and raises ``ValueError`` for odd ``m``. A non-integer "
        "degree ``v > |m|`` needs ``z`` in ``(-1, 1]`` with zero imaginary part and raises ``ValueError`` "
        "elsewhere. With such a degree, quorix returns NaN or infinity at complex ``z`` and outside ``(-1, 1]``, "
        "except a value at real ``z > 1`` for ``m = 0``."
    )
    assert native.wignersmalld.__doc__.endswith(
        "``d^l_mk(theta)``, the Wigner small-d function.\n\nMirrors ``quorix.special.wignersmalld``.\n\n"
        "Differences from quorix: complex128 results also for real ``theta``; degrees up to 128; ``ValueError`` "
        "for non-finite ``theta``."
    )
