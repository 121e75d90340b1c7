"""The spherical translation ufuncs tl_vsw_A, tl_vsw_B, tl_vsw_rA, tl_vsw_rB and
sw_translate_sh, _rh, _sp, _rp: the vector addition theorem with waves built
from scipy.special, composition of regular translations along z, equality with
the translation records bit for bit, the origin rules, the exact texts in the
order of the checks, and the loop frame with its shared translation."""
import numpy as np
import pytest

import quorix_rs._native as native

from translation.translation_oracles import polar_of, vector_wave

RNG = np.random.default_rng(51)
INTEGER_LABELS = "invalid integer wave labels"
SPHERICAL_MODE = "invalid spherical mode"
ARGUMENTS = "translation arguments must be finite"
SINGULAR = "outgoing spherical waves are singular at zero"
NON_FINITE = "non-finite translation or derivative"
TL_VSW = ["tl_vsw_A", "tl_vsw_B", "tl_vsw_rA", "tl_vsw_rB"]
SW_TRANSLATE = ["sw_translate_sh", "sw_translate_rh", "sw_translate_sp", "sw_translate_rp"]
# (helicity, singular) of each sw_translate ufunc.
FLAGS = {"sw_translate_sh": (True, True), "sw_translate_rh": (True, False),
         "sw_translate_sp": (False, True), "sw_translate_rp": (False, False)}  # fmt: skip


def message_of(call):
    with pytest.raises(ValueError) as error:
        call()
    return str(error.value)


def same_bits(a, b):
    return np.asarray(a).tobytes() == np.asarray(b).tobytes()


def modes_up_to(lmax):
    return [(l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (0, 1)]


def random_labels(count, lmax):
    lam, l = RNG.integers(1, lmax + 1, count), RNG.integers(1, lmax + 1, count)
    mu = np.array([RNG.integers(-a, a + 1) for a in lam])
    m = np.array([RNG.integers(-a, a + 1) for a in l])
    return lam, mu, RNG.integers(0, 2, count), l, m, RNG.integers(0, 2, count)


def random_displacements(count, complex_kr):
    kr = RNG.uniform(0.1, 25.0, count)
    if complex_kr:
        kr = kr + 1j * RNG.uniform(-0.5, 0.5, count)
    return kr, RNG.uniform(0.0, np.pi, count), RNG.uniform(-np.pi, np.pi, count)


# ---- Registration ----------------------------------------------------------------------------------


@pytest.mark.parametrize("name", TL_VSW + SW_TRANSLATE)
def test_registration_types_and_signature_line(name):
    ufunc = getattr(native, name)
    assert isinstance(ufunc, np.ufunc) and ufunc.__name__ == name and ufunc.nout == 1
    if name in TL_VSW:
        assert ufunc.types == ["llllDdd->D", "llllDDd->D"]
        line = f"{name}(lambda_, mu, l, m, x, theta, phi, /, out=None, *, where=True)"
    else:
        assert ufunc.types == ["llllllddd->D", "llllllDdd->D"]
        line = f"{name}(lambda_, mu, pol, l, m, qol, kr, theta, phi, /, out=None, *, where=True)"
    assert "\n\n" + line + "\n\n" in ufunc.__doc__


def test_rows_are_added_in_table_order():
    names = native.__all__
    start = names.index("sw_translate_sh")
    assert names[start : start + 4] == SW_TRANSLATE
    start = names.index("tl_vsw_A")
    assert names[start : start + 4] == TL_VSW


# ---- Values ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("name, k", [("sw_translate_sh", 1.3), ("sw_translate_sp", 1.3),
                                     ("sw_translate_sh", 1.3 + 0.02j), ("sw_translate_sp", 1.3 + 0.02j)])  # fmt: skip
def test_addition_theorem_reexpands_a_singular_wave_about_the_displacement(name, k):
    """W_s(P) = sum_dest T(D) W_dest(P - D) for |P - D| < |D|, the source wave about the origin."""
    helicity, _ = FLAGS[name]
    d = np.array([0.9, -1.6, 1.1])
    points = d + np.array([[0.21, 0.13, -0.18], [-0.1, 0.25, 0.12], [0.05, -0.07, 0.3]])
    r, theta, phi = polar_of(d)
    destinations = modes_up_to(12)
    lam, mu, pol = np.array(destinations).T
    source = (2, 1, 1)
    t = getattr(native, name)(lam, mu, pol, *source, k * r, theta, phi)
    got = sum(c * vector_wave(*dest, helicity, False, k, points - d) for c, dest in zip(t, destinations))
    want = vector_wave(*source, helicity, True, k, points)
    assert np.abs(got - want).max() <= 1e-8 * np.abs(want).max()
    if helicity:  # unlike helicities never couple
        assert not np.any(t[pol != source[2]])


@pytest.mark.parametrize("name", ["sw_translate_rh", "sw_translate_rp"])
def test_regular_translations_compose_along_z(name):
    """T(1.2) = sum over l' <= 40 and p' of T(0.5)[dest; l', 1, p'] T(0.7)[l', 1, p'; source]."""
    ufunc = getattr(native, name)
    middle_l = np.repeat(np.arange(1, 41), 2)
    middle_p = np.tile([0, 1], 40)
    for dest, source in [((2, 1, 0), (3, 1, 1)), ((1, 1, 1), (1, 1, 1)), ((5, 1, 1), (2, 1, 0))]:
        first = ufunc(*dest, middle_l, 1, middle_p, 0.5, 0.0, 0.0)
        second = ufunc(middle_l, 1, middle_p, *source, 0.7, 0.0, 0.0)
        want = ufunc(*dest, *source, 1.2, 0.0, 0.0)
        assert np.sum(first * second) == pytest.approx(want, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("complex_kr", [False, True])
def test_tl_vsw_is_the_parity_translation_and_every_ufunc_its_translation_record(complex_kr):
    count = 300
    lam, mu, pol, l, m, qol = random_labels(count, 10)
    kr, theta, phi = random_displacements(count, complex_kr)
    x = kr.astype(complex)
    for source_pol, singular, name in [(0, True, "tl_vsw_A"), (1, True, "tl_vsw_B"),
                                       (0, False, "tl_vsw_rA"), (1, False, "tl_vsw_rB")]:  # fmt: skip
        parity = "sw_translate_sp" if singular else "sw_translate_rp"
        got = getattr(native, name)(lam, mu, l, m, x, theta, phi)
        assert same_bits(got, getattr(native, parity)(lam, mu, 0, l, m, source_pol, kr, theta, phi))
    arguments = [x, theta.astype(complex), phi.astype(complex)]
    pairs = [((a, b, c), (d, e, f)) for a, b, c, d, e, f in zip(lam, mu, pol, l, m, qol)]
    for name, (helicity, singular) in FLAGS.items():
        record, _ = native.spherical_translation_record(pairs, arguments, helicity, singular, [count], [[count]] * 3)
        assert same_bits(getattr(native, name)(lam, mu, pol, l, m, qol, kr, theta, phi), record), name


def test_complex_theta_takes_the_second_loop():
    lam, mu, _, l, m, _ = random_labels(40, 6)
    x = RNG.uniform(0.5, 8.0, 40) + 0.1j
    theta = RNG.uniform(0.1, 3.0, 40) + 1j * RNG.uniform(-0.3, 0.3, 40)
    phi = RNG.uniform(-3.0, 3.0, 40)
    pairs = [((a, b, 0), (c, d, 0)) for a, b, c, d in zip(lam, mu, l, m)]
    arguments = [x, theta, phi.astype(complex)]
    record, _ = native.spherical_translation_record(pairs, arguments, False, True, [40], [[40]] * 3)
    assert same_bits(native.tl_vsw_A(lam, mu, l, m, x, theta, phi), record)
    # A real theta gives the same bits through either loop.
    real = native.tl_vsw_rB(lam, mu, l, m, x, theta.real, phi)
    assert same_bits(real, native.tl_vsw_rB(lam, mu, l, m, x, theta.real.astype(complex), phi))


def test_real_and_complex_kr_loops_agree_for_real_kr():
    lam, mu, pol, l, m, qol = random_labels(200, 12)
    kr, theta, phi = random_displacements(200, False)
    for name in SW_TRANSLATE:
        ufunc = getattr(native, name)
        assert same_bits(ufunc(lam, mu, pol, l, m, qol, kr, theta, phi),
                         ufunc(lam, mu, pol, l, m, qol, kr.astype(complex), theta, phi)), name  # fmt: skip


# ---- The origin ------------------------------------------------------------------------------------


def test_regular_translation_by_zero_is_the_identity():
    assert abs(native.tl_vsw_rA(3, -2, 3, -2, 0j, 0.4, 1.3) - 1) <= 1e-15
    assert native.tl_vsw_rB(3, -2, 3, -2, 0j, 0.4, 1.3) == 0
    # The degree-0 coupling coefficient is rounded once from extended
    # precision: 1 exactly, also at high degrees.
    degree = np.array([1, 3, 7, 12, 20, 40, 128])
    order = np.array([0, -2, 7, -5, 13, -40, 100])
    assert np.all(native.tl_vsw_rA(degree, order, degree, order, 0j, 0.4, 1.3) == 1)
    modes = modes_up_to(3)
    lam, mu, pol = np.array(modes).T
    for name in ["sw_translate_rh", "sw_translate_rp"]:
        values = getattr(native, name)(lam[:, None], mu[:, None], pol[:, None], lam, mu, pol, 0.0, 0.7, -0.2)
        np.testing.assert_array_equal(values, np.eye(len(modes)))


@pytest.mark.parametrize("name", ["sw_translate_sh", "sw_translate_sp"])
def test_singular_sw_translate_vanishes_at_the_origin_after_the_label_checks(name, threads):
    ufunc = getattr(native, name)
    for kr in [0.0, complex(1e-17, 1e-17), -0.99e-16]:
        assert ufunc(2, 1, 1, 3, 1, 1, kr, 0.4, 0.3) == 0
        assert ufunc(2, 1, 1, 3, 1, 1, kr, np.nan, np.inf) == 0
        assert message_of(lambda: ufunc(0, 0, 1, 3, 1, 1, kr, np.nan, 0.0)) == SPHERICAL_MODE
        assert message_of(lambda: ufunc(1, 0, 1, 3, 4, 1, kr, 0.0, 0.0)) == SPHERICAL_MODE  # the source too
        assert message_of(lambda: ufunc(1, 0, 256, 3, 1, 1, kr, 0.0, 0.0)) == INTEGER_LABELS
    # Shared and per-element translations, also on the pool.
    threads(4)
    kr = np.where(np.arange(100) % 3 == 0, 0.0, 1.5)
    shared = ufunc(2, 1, 1, 3, 1, 1, kr, 0.4, 0.3)
    own = ufunc(np.full(100, 2), 1, 1, 3, 1, 1, kr, 0.4, 0.3)
    assert same_bits(shared, own) and not np.any(shared[::3]) and np.all(shared[1::3] != 0)
    # 1e-16 is not small, nor is NaN.
    assert message_of(lambda: ufunc(2, 1, 1, 3, 1, 1, 1e-16, np.nan, 0.0)) == ARGUMENTS
    assert message_of(lambda: ufunc(2, 1, 1, 3, 1, 1, complex(np.nan, 0.0), 0.4, 0.0)) == ARGUMENTS
    assert np.isfinite(ufunc(1, 0, 1, 1, 0, 1, 1e-16, 0.4, 0.0))


def test_tl_vsw_singular_at_zero_unless_the_pair_has_no_terms():
    for x in [0j, complex(1e-170, -1e-170)]:  # |x|^2 underflows to 0
        assert message_of(lambda: native.tl_vsw_A(2, 1, 3, 1, x, 0.4, 0.3)) == SINGULAR
        assert message_of(lambda: native.tl_vsw_B(2, 1, 3, 1, x, 0.4, 0.3)) == SINGULAR
        assert native.tl_vsw_B(2, 0, 3, 0, x, 0.4, 0.3) == 0  # B vanishes for mu = m = 0
    assert np.isfinite(native.tl_vsw_rA(2, 1, 3, 1, 0j, 0.4, 0.3))


# ---- Texts -----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "labels, point, text",
    [
        ((2**31, 0, 1, 0), (1.0, 0.0, 0.0), INTEGER_LABELS),
        ((1, 0, 1, -(2**31) - 1), (np.nan, 0.0, 0.0), INTEGER_LABELS),  # labels before arguments
        ((0, 0, 1, 0), (np.nan, 0.0, 0.0), SPHERICAL_MODE),
        ((-1, 0, 1, 0), (1.0, 0.0, 0.0), SPHERICAL_MODE),
        ((1, 0, 129, 0), (1.0, 0.0, 0.0), SPHERICAL_MODE),
        ((1, 2, 1, 0), (1.0, 0.0, 0.0), SPHERICAL_MODE),
        ((1, 0, 2, -3), (1.0, 0.0, 0.0), SPHERICAL_MODE),
        ((1, 0, 2, 1), (complex(1.0, np.inf), 0.0, 0.0), ARGUMENTS),
        ((1, 0, 2, 1), (1.0, np.nan, 0.0), ARGUMENTS),
        ((1, 0, 2, 1), (1.0, 0.0, -np.inf), ARGUMENTS),
        ((3, 1, 3, -2), (1.0, 700j, 0.0), NON_FINITE),  # sin(theta)^3 overflows
    ],
)  # fmt: skip
@pytest.mark.parametrize("name", TL_VSW)
def test_tl_vsw_texts_in_the_order_of_the_checks(name, labels, point, text):
    x, theta, phi = point
    assert message_of(lambda: getattr(native, name)(*labels, complex(x), theta, phi)) == text


def test_radial_failures_pass_through_unchanged():
    overflow = message_of(lambda: native.spherical_jn(0, 720j))
    assert overflow.startswith("special-function evaluation failed: ")
    assert message_of(lambda: native.tl_vsw_rA(1, 0, 1, 0, 720j, 0.3, 0.1)) == overflow
    assert message_of(lambda: native.sw_translate_rp(1, 0, 0, 1, 0, 0, 720j, 0.3, 0.1)) == overflow


@pytest.mark.parametrize(
    "labels, point, text",
    [
        ((2**31, 0, 0, 1, 0, 0), (1.0, 0.0, 0.0), INTEGER_LABELS),
        ((1, 0, 0, 2**31, 0, 0), (1.0, 0.0, 0.0), INTEGER_LABELS),
        ((1, 0, 256, 1, 0, 0), (np.nan, 0.0, 0.0), INTEGER_LABELS),
        ((1, 0, -1, 1, 0, 0), (1.0, 0.0, 0.0), INTEGER_LABELS),  # read as unsigned
        ((1, 0, 2, 1, 0, 256), (1.0, 0.0, 0.0), INTEGER_LABELS),  # both triples before the modes
        ((129, 0, 0, 1, 0, 0), (1.0, 0.0, 0.0), SPHERICAL_MODE),
        ((1, 2, 0, 1, 0, 0), (1.0, 0.0, 0.0), SPHERICAL_MODE),
        ((1, 0, 0, -1, 0, 0), (1.0, 0.0, 0.0), SPHERICAL_MODE),
        ((1, 0, 0, 1, 0, 2), (np.nan, 0.0, 0.0), SPHERICAL_MODE),
        ((1, 0, 0, 1, 0, 0), (np.nan, 0.0, 0.0), ARGUMENTS),
        ((1, 0, 0, 1, 0, 1), (1.0, np.inf, 0.0), ARGUMENTS),  # also without terms in the helicity basis
    ],
)  # fmt: skip
@pytest.mark.parametrize("name", SW_TRANSLATE)
def test_sw_translate_texts_in_the_order_of_the_checks(name, labels, point, text):
    assert message_of(lambda: getattr(native, name)(*labels, *point)) == text


# ---- Frame -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("count", [1, 2, 1000])
@pytest.mark.parametrize("labels, text", [((2, 3, 2, 1), SPHERICAL_MODE), ((2**31, 0, 2, 1), INTEGER_LABELS)])
def test_broadcast_invalid_labels_raise_before_any_element(threads, sentinel, count, labels, text):
    threads(4)
    x = np.full(count, np.nan + 0j)
    out = np.full(count, sentinel)
    assert message_of(lambda: native.tl_vsw_rA(*labels, x, 0.3, np.nan, out=out)) == text
    assert np.all(out == sentinel)
    lam, mu, l, m = labels
    out6 = np.full(count, sentinel)
    assert message_of(lambda: native.sw_translate_sp(lam, mu, 0, l, m, 1, 0.0, np.nan, 0.2, out=out6)) == text
    assert np.all(out6 == sentinel)


@pytest.mark.parametrize("count", [63, 64])
@pytest.mark.parametrize("shared", [True, False])
def test_sequential_failures_keep_earlier_elements_and_parallel_ones_write_nothing(threads, sentinel, count, shared):
    threads(4)
    x = np.linspace(0.5, 9.0, count) + 0.1j
    x[20] = complex(np.nan, 0.0)
    x[50] = 0.0  # singular at zero, later than the NaN
    lam = 2 if shared else np.full(count, 2)
    out = np.full(count, sentinel)
    assert message_of(lambda: native.tl_vsw_A(lam, 1, 3, -1, x, 0.8, 0.2, out=out)) == ARGUMENTS
    if count < 64:  # sequential: the elements before the failure are written
        want = native.tl_vsw_A(2, 1, 3, -1, x[:20], 0.8, 0.2)
        assert same_bits(out[:20], want) and np.all(out[20:] == sentinel)
    else:
        assert np.all(out == sentinel)
    # Per-element labels fail at their own index, the lowest one reported.
    labels = np.full(count, 2)
    labels[30], labels[10] = 0, 2**40
    out = np.full(count, sentinel)
    assert message_of(lambda: native.sw_translate_rh(labels, 1, 1, 3, -1, 1, 2.0, 0.8, 0.2, out=out)) == INTEGER_LABELS
    assert np.all(out[10:] == sentinel) and np.all((out[:10] == sentinel) == (count >= 64))


@pytest.mark.parametrize("shared", [True, False])
@pytest.mark.parametrize("count", [63, 64, 1000])
def test_results_are_bitwise_equal_on_one_and_four_threads(threads, shared, count):
    if shared:
        lam, mu, pol, l, m, qol = 7, -3, 1, 5, 2, 0
    else:
        lam, mu, pol, l, m, qol = random_labels(count, 12)
    kr, theta, phi = random_displacements(count, True)
    results = []
    for budget in (1, 4):
        threads(budget)
        results.append([getattr(native, name)(lam, mu, pol, l, m, qol, kr, theta, phi) for name in SW_TRANSLATE]
                       + [native.tl_vsw_B(lam, mu, l, m, kr, theta + 0.1j, phi)])  # fmt: skip
    for one, four in zip(*results):
        assert same_bits(one, four)
    # The shared translation gives the bits of per-element ones.
    if shared:
        own = native.sw_translate_sp(np.full(count, lam), mu, pol, l, m, qol, kr, theta, phi)
        assert same_bits(own, results[1][2])


def test_constant_inputs_are_evaluated_once_and_copied(sentinel):
    out = np.full(5, sentinel)
    native.tl_vsw_B(4, 1, 2, -1, 3.0 + 0.5j, 0.7, 0.1, out=out)
    assert same_bits(out, np.full(5, native.tl_vsw_B(4, 1, 2, -1, 3.0 + 0.5j, 0.7, 0.1)))
    assert message_of(lambda: native.sw_translate_rp(1, 0, 0, 1, 0, 0, np.nan, 0.0, 0.0, out=out)) == ARGUMENTS
    assert np.all(out == out[0]) and out[0] != sentinel
