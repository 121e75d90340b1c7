"""The incgamma and intkambe ufuncs: values against mpmath, the checks and
texts of degrees, orders and arguments, the Kambe threshold of a fixed odd
order, and what the output holds after a failure on either path."""
import re

import mpmath as mp
import numpy as np
import pytest

import quorix_rs._native as native

GAMMA_TEXT = "gamma degree must be an integer or half-integer in [-128, 128], and z finite"
KAMBE_TEXT = "Kambe order must be in [-260, 260] and arguments finite"
LABEL_TEXT = "special-function labels must be integers in [-260, 260]"


def message_of(call):
    with pytest.raises(ValueError) as error:
        call()
    return str(error.value)


def kambe_reference(n, z, eta):
    """I_n(z, eta) by quadrature along the real direction from eta (mpmath)."""
    f = lambda t: t**n * mp.exp(-(z**2) * t**2 / 2 + 1 / (2 * t**2))
    return complex(mp.quad(f, [eta, eta + 1, eta + 4, mp.inf]))


def test_incgamma_values_against_mpmath():
    mp.mp.dps = 30
    s = np.array([0.5, -128.0, 128.0, 3.0, -2.5, 0.0, 7.0, 1.5])
    z = np.array([2.0, 1 + 1j, 3.0, -4.0 + 0j, 0.3 - 2j, -50.0, 12 + 30j, complex(-2.0, -0.0)])
    got = native.incgamma(s, z)
    assert got.dtype == np.complex128
    for value, degree, arg in zip(got, s, z):
        point = mp.mpc(arg.real, np.copysign(1e-60, arg.imag) if arg.imag == 0 and arg.real < 0 else arg.imag)
        want = complex(mp.gammainc(degree, point))
        assert abs(value - want) <= 1e-12 * abs(want), (degree, arg)
    assert native.incgamma(0, -50.0).imag == -np.pi


def test_intkambe_values_against_quadrature():
    mp.mp.dps = 20
    for n, z, eta in [(3, 1.0 + 0.2j, 0.8), (2, 0.7, 1.1), (-3, 1.5 - 0.3j, 0.6), (0, 2.0, 0.5), (-2, 0.5j + 1, 1.0)]:
        got = native.intkambe(n, z, eta)
        want = kambe_reference(n, mp.mpc(z), mp.mpf(eta))
        assert abs(got - want) <= 1e-11 * abs(want), (n, z, eta)


@pytest.mark.parametrize("l, z", [(0.25, 1.0), (128.5, 1.0), (np.nan, 1.0), (1.0, np.inf), (1.0, complex(0, np.nan)),
                                  (-129.0, 1.0), (0.3, 1.0)])
def test_incgamma_checks(l, z):
    assert message_of(lambda: native.incgamma(l, z)) == GAMMA_TEXT


@pytest.mark.parametrize("n, z, eta, text", [
    (261, 1, 1, LABEL_TEXT), (2.5, 1, 1, LABEL_TEXT), (np.nan, np.inf, 1, LABEL_TEXT), (-261, 1, 1, LABEL_TEXT),
    (3, np.inf, 1, KAMBE_TEXT), (-260, 1, complex(np.nan, 0), KAMBE_TEXT),
])  # fmt: skip
def test_intkambe_checks_the_label_before_the_arguments(n, z, eta, text):
    assert message_of(lambda: native.intkambe(n, z, eta)) == text


def test_intkambe_divergent_cases_are_values():
    assert native.intkambe(1, 1, 0) == complex(np.inf, 0)
    assert native.intkambe(0, 0, 1) == complex(np.inf, 0)
    assert np.isfinite(native.intkambe(-2, 0, 1))


def test_broadcast_scalars_fill_every_output():
    scalar = lambda value, dtype: np.broadcast_to(np.asarray(value, dtype), (5,))
    kambe = native.intkambe(scalar(3, float), scalar(1 + 1j, complex), scalar(0.5, complex))
    np.testing.assert_array_equal(kambe, np.full(5, native.intkambe(3, 1 + 1j, 0.5)))
    gamma = native.incgamma(scalar(2.5, float), scalar(1 + 1j, complex))
    np.testing.assert_array_equal(gamma, np.full(5, native.incgamma(2.5, 1 + 1j)))


def test_sequential_failure_writes_the_elements_before_it(sentinel):
    s = np.array([0.5, 1.0, 0.3, 2.0, 3.0])
    out = np.full(5, sentinel)
    assert message_of(lambda: native.incgamma(s, 1.0 + 0j, out=out)) == GAMMA_TEXT
    np.testing.assert_array_equal(out[:2], native.incgamma(s[:2], 1.0))
    assert np.all(out[2:] == sentinel)


@pytest.mark.parametrize("count, order_step, parallel", [
    (8, "odd", True), (7, "odd", False), (1000, "even", False), (1024, "even", True), (1024, "array", True),
])  # fmt: skip
def test_kambe_threshold_and_failures_on_either_path(threads, sentinel, count, order_step, parallel):
    # Failures at index 3 (an order label) and 5 (a non-finite z): the lowest wins;
    # the parallel path writes nothing, the sequential one the elements before it.
    threads(4)
    z = np.linspace(0.5, 2.0, count) + 0.1j
    eta = np.linspace(0.6, 1.2, count) + 0j
    if order_step == "array":
        orders = np.resize([1.0, 2.0, 3.0], count)
        orders[3] = 2.5
        z[5] = np.inf
        first = LABEL_TEXT
    else:
        orders = np.float64(3.0 if order_step == "odd" else 2.0)
        z[3] = np.inf
        z[5] = complex(0, np.nan)
        first = KAMBE_TEXT
    out = np.full(count, sentinel)
    assert message_of(lambda: native.intkambe(orders, z, eta, out=out)) == first
    if parallel:
        assert np.all(out == sentinel)
    else:
        assert np.all(out[3:] == sentinel)
        np.testing.assert_array_equal(out[:3], native.intkambe(np.resize(orders, 3), z[:3], eta[:3]))


def test_parallel_gamma_failure_reports_the_lowest_index_and_writes_nothing(threads, sentinel):
    threads(4)
    s = np.full(3000, 2.5)
    s[[2100, 2900]] = [0.3, np.nan]
    out = np.full(3000, sentinel)
    assert message_of(lambda: native.incgamma(s, 1.0 + 1j, out=out)) == GAMMA_TEXT
    assert np.all(out == sentinel)


def test_fixed_odd_order_gives_the_same_values_on_any_thread_count(threads):
    z = np.linspace(0.2, 3.0, 40) * np.exp(0.3j)
    runs = []
    for count in (1, 4):
        threads(count)
        runs.append(native.intkambe(5, z, 0.7))
    np.testing.assert_array_equal(*runs)
    np.testing.assert_array_equal(runs[0], [native.intkambe(5, x, 0.7) for x in z])


def test_docstrings_of_the_integral_rows():
    assert native.incgamma.__doc__.endswith(
        "\n\nincgamma(l, z, /, out=None, *, where=True)\n\n"
        "``Gamma(l, z)``, the upper incomplete gamma function of integer or half-integer degree ``l``, with the "
        "branch cut on the negative real axis.\n\n"
        "Mirrors ``quorix.special.incgamma``.\n\n"
        "Differences from quorix: complex128 results also for real ``z``, with the principal-branch value "
        "(``arg z = pi``) at ``z < 0``, where quorix returns NaN for half-integer ``l`` and for ``l <= 0``; "
        "``|l|`` up to 128; ``ValueError`` for non-finite ``z``."
    )
    assert native.intkambe.__doc__.endswith(
        "\n\nintkambe(n, z, eta, /, out=None, *, where=True)\n\n"
        "``I_n(z, eta)``, the integral of ``t**n exp(-z**2 t**2 / 2 + 1 / (2 t**2))`` over ``t`` from ``eta`` to "
        "infinity: the Kambe integral of the Ewald lattice sums.\n\n"
        "Mirrors ``quorix.special.intkambe``.\n\n"
        "Differences from quorix: complex128 results also for real ``z`` and ``eta``; ``|n|`` up to 260; "
        "``ValueError`` for non-finite input."
    )
    assert (native.incgamma.types, native.intkambe.types) == (["dD->D"], ["dDD->D"])
    assert re.fullmatch(r"intkambe\(x1, x2, x3, /.*", native.intkambe.__doc__.split("\n")[0])
