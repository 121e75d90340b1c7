"""Expansion matrices from Python: the vector addition theorem with waves built
from scipy.special, agreement with the single-pair translation coefficients,
the exact cases, the cylindrical closed form, derivatives against central
differences and the adjoint identity, saved states and the exact error texts."""
import numpy as np
import pytest
import scipy.special as sc

import quorix_rs._native as native

from derivative_harness import (NOT_CONTIGUOUS, assert_bitwise_equal, check_adjoint, check_pushforward,
                                check_thread_independence, random_like)
from channels.channel_waves import cylindrical_waves, polarized, sphere_modes, spherical_waves
from translation.translation_oracles import vector_wave

RNG = np.random.default_rng(52)
KS = (1.3 + 0.02j, 1.7 + 0.01j)
INVALID_STATE = "invalid native derivative state"
AXIAL_FAMILY = "axial expansion derivatives require two cylindrical bases"


def sw_modes(lmax, positions=1):
    return [(q, l, m, p) for q in range(positions) for l in range(1, lmax + 1) for m in range(-l, l + 1)
            for p in (1, 0)]


def cw_modes(kzs, mmax, positions=1):
    return [(q, kz, m, p) for q in range(positions) for kz in kzs for m in range(-mmax, mmax + 1) for p in (1, 0)]


SW_D, SW_S = sw_modes(2, 2), sw_modes(1, 2)
CW_D, CW_S = cw_modes([0.3, -0.4], 1, 2), cw_modes([0.3], 2, 2)
DP = np.array([[0.1, -0.2, 0.3], [1.2, 0.4, -0.5]])
SP = np.array([[-0.7, 0.5, 0.2], [0.3, -1.1, 0.6]])


def spherical(dp=DP, sp=SP, ks=KS, helicity=True, singular=True):
    return native.expansion(SW_D, SW_S, dp.tolist(), sp.tolist(), list(ks), helicity, singular)


def cylindrical(dp=DP, sp=SP, ks=KS, singular=True):
    return native.cylindrical_expansion(CW_D, CW_S, dp.tolist(), sp.tolist(), list(ks), singular)


def conversion(dp=DP, sp=SP, ks=KS, helicity=True):
    return native.cw_to_sw(SW_D, CW_S, dp.tolist(), sp.tolist(), list(ks), helicity)


FAMILIES = {0: spherical, 1: cylindrical, 2: conversion}
COUNTS = {0: (len(SW_D), 2, len(SW_S), 2), 1: (len(CW_D), 2, len(CW_S), 2), 2: (len(SW_D), 2, len(CW_S), 2)}


# ---- Values ---------------------------------------------------------------------------------------


def near(count, radius):
    """Offsets of length `radius` in random directions: the series converge geometrically there."""
    v = RNG.standard_normal((count, 3))
    return radius * v / np.linalg.norm(v, axis=1, keepdims=True)


@pytest.mark.parametrize("helicity", [True, False])
def test_singular_wave_is_the_sum_of_regular_waves_about_the_destination(helicity):
    lmax = 12
    destination = [(0, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (0, 1)]
    d = np.array([0.4, -0.9, 1.1])
    ks = KS if helicity else (KS[0], KS[0])
    e, _ = native.expansion(destination, [(0, 2, 1, 1)], [d.tolist()], [[0.0, 0.0, 0.0]], list(ks), helicity, True)
    points = d + near(6, 0.15)
    expected = vector_wave(2, 1, 1, helicity, True, ks[1], points)
    total = sum(e[i, 0] * vector_wave(l, m, p, helicity, False, ks[p], points - d)
                for i, (_, l, m, p) in enumerate(destination))
    np.testing.assert_allclose(total, expected, rtol=0, atol=1e-8 * np.abs(expected).max())


@pytest.mark.parametrize("singular", [True, False])
def test_entries_equal_the_single_pair_translation_coefficients(singular):
    e, _ = spherical(singular=singular)
    assert e.flags.f_contiguous and not e.flags.c_contiguous and e.dtype == np.complex128
    pairs, args = [], [[], [], []]
    for i, (qd, ld, md, pd) in enumerate(SW_D):
        for j, (qs, ls, ms, ps) in enumerate(SW_S):
            x = DP[qd] - SP[qs]
            r = np.linalg.norm(x)
            pairs.append(((ld, md, pd), (ls, ms, ps)))
            args[0].append(KS[ps] * r)
            args[1].append(np.arccos(x[2] / r))
            args[2].append(np.arctan2(x[1], x[0]))
    args = [np.asarray(a, complex) for a in args]
    n = len(pairs)
    values, _ = native.spherical_translation_record(pairs, args, True, singular, [n], [[n]] * 3)
    np.testing.assert_allclose(e, values.reshape(len(SW_D), len(SW_S)), rtol=1e-12, atol=1e-14)


def test_coinciding_positions_give_the_identity_or_exact_zeros():
    modes = sw_modes(3)
    at = [[0.2, 0.3, -0.4]]
    regular, _ = native.expansion(modes, modes, at, at, list(KS), True, False)
    np.testing.assert_allclose(regular, np.eye(len(modes)), rtol=0, atol=1e-14)
    outgoing, _ = native.expansion(modes, modes, at, at, list(KS), True, True)
    assert np.array_equal(outgoing, np.zeros_like(outgoing))


def test_cylindrical_entries_follow_the_closed_form():
    for singular in (True, False):
        e, _ = cylindrical(singular=singular)
        for i, (qd, kzd, md, pd) in enumerate(CW_D):
            for j, (qs, kzs, ms, ps) in enumerate(CW_S):
                if kzd != kzs or pd != ps:
                    assert e[i, j] == 0
                    continue
                k = KS[ps]
                krho = np.sqrt(k * k - kzs * kzs)
                krho = -krho if krho.imag < 0 else krho
                x = DP[qd] - SP[qs]
                rho, phi = np.hypot(x[0], x[1]), np.arctan2(x[1], x[0])
                order = ms - md
                radial = sc.hankel1(order, krho * rho) if singular else sc.jv(order, krho * rho)
                expected = radial * np.exp(1j * (order * phi + kzs * x[2]))
                assert abs(e[i, j] - expected) <= 1e-12 * max(1, abs(expected)), (i, j, e[i, j], expected)


@pytest.mark.parametrize("helicity", [True, False])
def test_regular_cylindrical_wave_is_the_sum_of_regular_spherical_waves(helicity):
    lmax = 12
    destination = sphere_modes(lmax)
    source = [(0, 0.4, 1, 1), (0, -0.3, -2, 0)]
    d, s = np.array([0.3, -0.2, 0.5]), np.array([-0.4, 0.6, -0.1])
    ks = KS if helicity else (KS[0], KS[0])
    e, _ = native.cw_to_sw(destination, source, [d.tolist()], [s.tolist()], list(ks), helicity)
    points = d + near(5, 0.15)
    spherical_set = {(l, m, p): polarized(*spherical_waves(l, m, ks[p], points - d, False), p, helicity)
                     for (_, l, m, p) in destination}
    for j, (_, kz, m, p) in enumerate(source):
        expected = polarized(*cylindrical_waves(m, kz, ks[p], points - s, False), p, helicity)
        total = sum(e[i, j] * spherical_set[mode[1:]] for i, mode in enumerate(destination))
        np.testing.assert_allclose(total, expected, rtol=0, atol=1e-10 * np.abs(expected).max())


# ---- Derivatives ----------------------------------------------------------------------------------


def tangents(rng):
    return rng.standard_normal(DP.shape), rng.standard_normal(SP.shape), random_like(np.asarray(KS), rng=rng)


@pytest.mark.parametrize("family", [0, 1, 2])
def test_pushforward_matches_central_differences_and_pullback_is_its_adjoint(family):
    make = FAMILIES[family]
    value, context = make()
    t = tangents(RNG)
    check_pushforward(lambda dp, sp, ks: make(dp, sp, ks)[0], (DP, SP, np.asarray(KS)), context, t,
                      h=1e-6, rtol=1e-6, atol=1e-8)
    cotangent = random_like(value, rng=RNG)
    check_adjoint(context, t, cotangent)
    gradients = context.pullback(cotangent)
    assert [g.dtype for g in gradients] == [np.float64, np.float64, np.complex128]
    assert all(g.flags.c_contiguous for g in gradients)
    tangent = context.pushforward(*t)
    assert tangent.flags.f_contiguous and not tangent.flags.c_contiguous
    # A rigid shift of every position changes nothing.
    shift = RNG.standard_normal(3)
    rigid = context.pushforward(np.tile(shift, (2, 1)), np.tile(shift, (2, 1)), np.zeros(2, complex))
    assert np.abs(rigid).max() <= 1e-12 * np.abs(value).max()
    np.testing.assert_allclose(gradients[0].sum(0) + gradients[1].sum(0), 0, atol=1e-10 * np.abs(gradients[0]).max())


def test_axial_derivatives_of_the_cylindrical_family():
    groups = [-0.4, 0.3]  # the sorted distinct kz of both bases

    def shifted(dp, sp, ks, dkz):
        destination = [(q, kz + dkz[groups.index(kz)], m, p) for (q, kz, m, p) in CW_D]
        source = [(q, kz + dkz[groups.index(kz)], m, p) for (q, kz, m, p) in CW_S]
        return native.cylindrical_expansion(destination, source, dp.tolist(), sp.tolist(), list(ks), True)[0]

    value, context = cylindrical()
    t = tangents(RNG) + (np.array([0.5, 0.7]),)
    forward = context.pushforward_axial(*t)
    h = 1e-6
    base = (DP, SP, np.asarray(KS), np.zeros(2))
    plus = shifted(*(x + h * dx for x, dx in zip(base, t)))
    minus = shifted(*(x - h * dx for x, dx in zip(base, t)))
    np.testing.assert_allclose(forward, (plus - minus) / (2 * h), rtol=1e-6, atol=1e-8)
    # Without a kz tangent it is the plain pushforward.
    assert_bitwise_equal(context.pushforward_axial(*t[:3], np.zeros(2)), context.pushforward(*t[:3]), "axial")
    cotangent = random_like(value, rng=RNG)
    *gradients, gkz = context.pullback_axial(cotangent)
    assert gkz.shape == (2,) and gkz.dtype == np.float64
    assert_bitwise_equal(tuple(gradients), context.pullback(cotangent), "pullback_axial")
    total = sum(float(np.real(np.vdot(g, x))) for g, x in zip(gradients + [gkz], t))
    assert np.isclose(total, float(np.real(np.vdot(cotangent, forward))), rtol=1e-12)


def test_axial_gradient_has_one_entry_per_sorted_distinct_kz():
    destination = cw_modes([0.5, -0.2, 0.1], 1)
    source = cw_modes([0.1, 0.5, 0.9], 1)
    value, context = native.cylindrical_expansion(destination, source, [[0.0, 0.0, 0.0]], [[0.3, 0.4, 0.2]],
                                                  list(KS), False)
    *_, gkz = context.pullback_axial(random_like(value, rng=RNG))
    assert gkz.shape == (4,)  # -0.2, 0.1, 0.5, 0.9
    tangent = context.pushforward_axial(np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(2, complex), [0, 1.0, 0, 0])
    rows = [i for i, mode in enumerate(destination) if mode[1] == 0.1]
    assert np.abs(tangent[rows]).max() > 0 and np.abs(np.delete(tangent, rows, axis=0)).max() == 0


@pytest.mark.parametrize("family", [0, 1, 2])
def test_results_do_not_depend_on_the_thread_count(family):
    rng = np.random.default_rng(7)
    t = tangents(rng)

    def run():
        value, context = FAMILIES[family]()
        return value, context.pushforward(*t), context.pullback(np.conj(value))

    check_thread_independence(run)


# ---- Saved state ----------------------------------------------------------------------------------


@pytest.mark.parametrize("family, size", [(0, 224), (1, 243), (2, 235)])
def test_state_spec_of_each_family(family, size):
    assert native.ExpansionContext._state_spec(2, 1, 3, 2, family) == size


@pytest.mark.parametrize("family", [0, 1, 2])
def test_state_round_trip_is_byte_identical_and_keeps_the_derivatives(family):
    value, context = FAMILIES[family]()
    state = context._state()
    assert state.dtype == np.uint8 and state.ndim == 1 and state[0] == family
    assert state.size == native.ExpansionContext._state_spec(*COUNTS[family], family)
    restored = native.ExpansionContext._from_state(state)
    assert type(restored) is native.ExpansionContext
    assert restored._state().tobytes() == state.tobytes()
    t = tangents(RNG)
    cotangent = random_like(value, rng=RNG)
    for method, arguments in [("pushforward", t), ("pullback", (cotangent,))]:
        assert_bitwise_equal(getattr(context, method)(*arguments), getattr(restored, method)(*arguments), method)
    for bad in (state[:-1], np.concatenate([state, np.zeros(1, np.uint8)])):
        with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
            native.ExpansionContext._from_state(bad)


@pytest.mark.parametrize("state, error, text", [
    (np.zeros(0, np.uint8), ValueError, "empty expansion state"),
    (np.array([1], np.uint8), ValueError, INVALID_STATE),
    (np.array([7, 0, 0], np.uint8), ValueError, "invalid expansion family"),
    (np.array([7, 0, 0, 0], np.uint8)[::2], TypeError, NOT_CONTIGUOUS),
])
def test_malformed_states(state, error, text):
    with pytest.raises(error) as raised:
        native.ExpansionContext._from_state(state)
    assert str(raised.value) == text


def test_state_spec_errors():
    spec = native.ExpansionContext._state_spec
    with pytest.raises(ValueError, match="^invalid expansion family$"):
        spec(2, 1, 3, 2, 3)
    with pytest.raises(OverflowError) as raised:
        spec(2, 1, 3, 2, 256)
    assert raised.value.__notes__ == ["while processing 'family'"]
    with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
        spec(2**64 - 1, 1, 3, 2, 0)
    # 66 + 17 Md + 24 Qd = 2**64 - 1 leaves no room for the family byte.
    modes = (2**64 - 67 - 240) // 17
    with pytest.raises(ValueError, match="^saved expansion size overflow$"):
        spec(modes, 10, 0, 0, 0)
    assert spec(modes - 24, 10, 0, 0, 0) == 2**64 - 1 - 17 * 24 + 1


# ---- Texts ----------------------------------------------------------------------------------------


def test_argument_errors_carry_the_parameter_note():
    cases = [
        (lambda: native.expansion("ab", SW_S, DP.tolist(), SP.tolist(), list(KS), True, True), TypeError,
         "destination"),
        (lambda: native.expansion(SW_D, SW_S, DP.tolist(), [[0.0, 1.0]], list(KS), True, True), ValueError,
         "source_positions"),
        (lambda: native.expansion(SW_D, SW_S, DP.tolist(), SP.tolist(), [1.0], True, True), ValueError, "ks"),
        (lambda: native.cylindrical_expansion(CW_D, [(0, 0.1, 0, 256)], DP.tolist(), SP.tolist(), list(KS), True),
         OverflowError, "source"),
        (lambda: native.cw_to_sw(SW_D, CW_S, DP.tolist(), SP.tolist(), list(KS), "yes"), TypeError, "helicity"),
    ]
    for call, error, name in cases:
        with pytest.raises(error) as raised:
            call()
        assert raised.value.__notes__ == [f"while processing '{name}'"]


def test_tangent_and_cotangent_texts_in_check_order():
    value, spherical_context = spherical()
    _, cylindrical_context = cylindrical()
    ok = tangents(RNG)
    cases = [
        (spherical_context.pushforward, (np.zeros((2, 2)), ok[1], ok[2]), "tangent must be finite with shape [2, 3]"),
        (spherical_context.pushforward, (ok[0], np.full((2, 3), np.nan), ok[2]),
         "tangent must be finite with shape [2, 3]"),
        (spherical_context.pushforward, (np.zeros((3, 3)), ok[1], ok[2]),
         "expansion tangents must be finite and match inputs"),
        (spherical_context.pushforward, (ok[0], ok[1], np.zeros(3, complex)), "tangent must be finite with shape [2]"),
        (spherical_context.pullback, (np.zeros((2, 2), complex),),
         f"cotangent must be finite with shape ({len(SW_D)}, {len(SW_S)})"),
        (spherical_context.pullback_axial, (np.zeros((2, 2), complex),),
         f"cotangent must be finite with shape ({len(SW_D)}, {len(SW_S)})"),
        (spherical_context.pullback_axial, (np.zeros_like(value),), AXIAL_FAMILY),
        (spherical_context.pushforward_axial, (*ok, np.zeros((2, 2))), "tangent must be finite with shape [4]"),
        (spherical_context.pushforward_axial, (*ok, np.zeros(2)), AXIAL_FAMILY),
        (cylindrical_context.pushforward_axial, (*ok, np.zeros(3)),
         "axial tangents must be finite and match shared labels"),
    ]
    for method, arguments, text in cases:
        with pytest.raises(ValueError) as raised:
            method(*arguments)
        assert str(raised.value) == text, (method.__name__, text)
    _, conversion_context = conversion()
    with pytest.raises(ValueError, match=f"^{AXIAL_FAMILY}$"):
        conversion_context.pullback_axial(np.zeros((len(SW_D), len(CW_S)), complex))


def test_class_and_function_texts():
    cls = native.ExpansionContext
    assert cls.__module__ == "quorix_rs._native" and cls.__doc__ is None
    assert sorted(name for name in vars(cls) if not name.startswith("__")) == [
        "_from_state", "_state", "_state_spec", "pullback", "pullback_axial", "pushforward", "pushforward_axial"]
    with pytest.raises(TypeError):
        cls()
    assert cls.pullback_axial.__doc__ == (
        "Gradients of positions, medium ks and sorted distinct shared axial wavenumbers.")
    assert native.expansion.__text_signature__ == (
        "(destination, source, destination_positions, source_positions, ks, helicity, singular)")
    assert native.cw_to_sw.__doc__.endswith(
        "Record the expansion of a cylindrical basis in a spherical one: `cw::to_sw_matrix`.")
    assert native.cylindrical_expansion.__doc__.endswith(
        "Record the expansion matrix between two cylindrical bases: `cw::expansion`.")
