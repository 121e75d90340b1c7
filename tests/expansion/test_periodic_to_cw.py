"""The periodic spherical-to-cylindrical conversion from Python: a z-periodic
chain of singular spherical waves summed in NumPy against its cylindrical
expansion, the exact cases, cutoff modes, derivatives against central
differences and the adjoint identity, the column groups of the pullback,
saved states and the exact error texts."""
import numpy as np
import pytest

import quorix_rs._native as native

from channels.channel_waves import cylindrical_waves, polarized, spherical_waves
from derivative_harness import (INVALID_STATE, assert_bitwise_equal, check_adjoint, check_pushforward, check_state,
                                check_thread_independence, random_like)

RNG = np.random.default_rng(119)
PARITY = "parity polarization requires equal wavenumbers (an achiral medium)"
CUTOFF = "cylindrical cutoff requires a limiting formulation"
CONVERSION_CUTOFF = "cylindrical conversion cutoff requires a limiting formulation"


def cw_modes(kzs, mmax, positions):
    return [(q, kz, m, p) for q in range(positions) for kz in kzs for m in range(-mmax, mmax + 1) for p in (1, 0)]


def sw_modes(lmax, positions):
    return [(q, l, m, p) for q in range(positions) for l in range(1, lmax + 1) for m in range(-l, l + 1)
            for p in (1, 0)]


# Destination position 0 lies on the axis of source position 0.
CW = cw_modes([0.3, -0.7], 2, 2)
SW = sw_modes(2, 2)
DP = np.array([[0.1, -0.2, 0.3], [1.2, 0.4, -0.5]])
SP = np.array([[0.1, -0.2, -0.4], [0.3, -0.9, 0.6]])
KZ = np.array([mode[1] for mode in CW])
KS = {True: np.array([1.3 + 0.02j, 1.7 + 0.01j]), False: np.array([1.4 + 0.03j, 1.4 + 0.03j])}
PERIOD = 1.1


def with_kz(modes, kz):
    return modes if kz is None else [(q, float(k), m, p) for (q, _, m, p), k in zip(modes, kz, strict=True)]


def convert(dp=DP, sp=SP, ks=None, kz=None, period=PERIOD, helicity=True, destination=CW, source=SW):
    ks = KS[helicity] if ks is None else ks
    return native.periodic_to_cw(with_kz(destination, kz), source, np.asarray(dp).tolist(), np.asarray(sp).tolist(),
                                 list(ks), period, helicity)


# ---- Values --------------------------------------------------------------------------------------


def chain_field(l, mu, q, helicity, k, kz0, points, terms=110):
    """sum_n e^(i kz0 n) x the singular spherical wave (l, mu, q) at (0, 0, n), period 1."""
    total = np.zeros(points.shape, complex)
    for n in range(-terms, terms + 1):
        m_wave, n_wave = spherical_waves(l, mu, k, points - np.array([0.0, 0.0, n]), True)
        total += np.exp(1j * kz0 * n) * polarized(m_wave, n_wave, q, helicity)
    return total


@pytest.mark.parametrize("helicity, q", [(True, 1), (True, 0), (False, 1), (False, 0)])
@pytest.mark.parametrize("destination", [[0.0, 0.0, 0.4], [0.35, -0.25, 0.15]], ids=["axis", "off-axis"])
def test_periodic_chain_is_the_sum_of_singular_cylindrical_waves(helicity, q, destination):
    k, kz0, mu = 1 + 0.35j, 0.3, 1
    rows = [(0, kz0 + 2 * np.pi * j, m, p) for j in range(-8, 9) for m in range(mu - 16, mu + 17) for p in (0, 1)]
    e, _ = native.periodic_to_cw(rows, [(0, 2, mu, q)], [destination], [[0.0, 0.0, 0.0]], [k, k], 1.0, helicity)
    on_axis = destination[0] == 0.0 and destination[1] == 0.0
    if on_axis:
        assert all(e[i, 0] == 0 for i, row in enumerate(rows) if row[2] != mu)
    angles = np.array([0.3, 1.9, 3.7, 5.2])
    points = np.stack([destination[0] + 1.8 * np.cos(angles), destination[1] + 1.8 * np.sin(angles),
                       np.array([0.1, -0.35, 0.6, 2.4])], -1)
    expected = chain_field(2, mu, q, helicity, k, kz0, points)
    total = np.zeros(points.shape, complex)
    for i, (_, kz, m, p) in enumerate(rows):
        if e[i, 0] != 0:
            m_wave, n_wave = cylindrical_waves(m, kz, k, points - np.array(destination), True)
            total += e[i, 0] * polarized(m_wave, n_wave, p, helicity)
    np.testing.assert_allclose(total, expected, rtol=0, atol=1e-8 * np.abs(expected).max())


def test_unlike_helicities_are_exact_zeros_and_the_matrix_is_fortran_ordered():
    e, _ = convert()
    assert e.dtype == np.complex128 and e.shape == (len(CW), len(SW))
    assert e.flags.f_contiguous and not e.flags.c_contiguous
    unlike = np.array([[row[3] != col[3] for col in SW] for row in CW])
    # Destination position 0 is on the axis of source position 0: there only m = mu couples.
    axis = np.array([[row[0] == 0 and col[0] == 0 and row[2] != col[2] for col in SW] for row in CW])
    assert np.all(e[unlike | axis] == 0) and np.all(e[~(unlike | axis)] != 0)


@pytest.mark.parametrize("helicity", [True, False])
def test_coinciding_positions_give_signed_conversion_amplitude_over_4ak(helicity):
    # E = (-1)^(l - mu) C / (4 a k) with C the regular conversion amplitude,
    # which cw_to_sw gives at coinciding positions.
    a = 2.5
    rows = [(0, 0.45, mu, p) for mu in range(-3, 4) for p in (0, 1)]
    columns = [(0, l, mu, q) for l in (3, 4) for mu in range(-3, 4) for q in (0, 1)]
    ks = KS[helicity]
    e, _ = native.periodic_to_cw(rows, columns, [[0.2, 0.1, 0.3]], [[0.2, 0.1, 0.3]], list(ks), a, helicity)
    c, _ = native.cw_to_sw(columns, rows, [[0.0, 0.0, 0.0]], [[0.0, 0.0, 0.0]], list(ks), helicity)
    sign = np.array([(-1.0) ** (l - mu) for _, l, mu, _ in columns])
    k = ks[[q for *_, q in columns]]
    expected = c.T * sign / (4 * a * k)
    np.testing.assert_allclose(e, expected, rtol=1e-14, atol=0)
    assert np.count_nonzero(e) == np.count_nonzero(c)


def test_cutoff_mode_fails_off_coinciding_positions_only():
    ks = [1.5, 1.5]
    rows, columns = [(0, 1.5, 1, 1)], [(0, 2, 1, 1)]
    e, context = native.periodic_to_cw(rows, columns, [[0.0, 0.0, 0.0]], [[0.0, 0.0, 0.0]], ks, 1.0, True)
    assert np.all(np.isfinite(e)) and e[0, 0] != 0
    with pytest.raises(ValueError, match=f"^{CONVERSION_CUTOFF}$"):
        context.pushforward(np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(2, complex), np.zeros(1), 0.0)
    with pytest.raises(ValueError, match=f"^{CONVERSION_CUTOFF}$"):
        context.pullback(np.ones((1, 1), complex))
    # A zero cotangent evaluates nothing.
    gradient = context.pullback(np.zeros((1, 1), complex))
    assert all(np.all(np.asarray(g) == 0) for g in gradient)
    with pytest.raises(ValueError, match=f"^{CUTOFF}$"):
        native.periodic_to_cw(rows, columns, [[0.0, 0.0, 0.0]], [[0.3, 0.0, 0.2]], ks, 1.0, True)
    # Entries excluded by the helicity or axis rule pass in the jets.
    _, excluded = native.periodic_to_cw([(0, 1.5, 1, 0), (0, 1.5, -2, 1)], columns, [[0.0, 0.0, 0.0]],
                                        [[0.0, 0.0, 0.5]], ks, 1.0, True)
    assert np.all(excluded.pushforward(np.ones((1, 3)), np.ones((1, 3)), np.ones(2, complex), np.ones(2), 1.0) == 0)


# ---- Derivatives ---------------------------------------------------------------------------------


def tangents(helicity, rng=RNG):
    """Random tangents; in the parity basis both ks move together (they stay equal)."""
    t = random_like(DP, SP, KS[helicity], KZ, PERIOD, rng=rng)
    return t if helicity else (t[0], t[1], np.full(2, t[2][0]), *t[3:])


@pytest.mark.parametrize("helicity", [True, False])
def test_pushforward_matches_central_differences_and_pullback_is_its_adjoint(helicity):
    e, context = convert(helicity=helicity)
    t = tangents(helicity)
    check_pushforward(lambda dp, sp, ks, kz, period: convert(dp, sp, ks, kz, period, helicity)[0],
                      (DP, SP, KS[helicity], KZ, PERIOD), context, t)
    check_adjoint(context, t, random_like(e, rng=RNG))
    gradient = context.pullback(random_like(e, rng=RNG))
    assert len(gradient) == 5 and type(gradient[4]) is float
    assert gradient[3].dtype == np.float64 and gradient[3].shape == (len(CW),)


def test_axis_pairs_one_order_apart_have_zero_value_and_nonzero_slopes():
    e, context = convert()
    x_shift = np.zeros_like(DP)
    x_shift[0, 0] = 1.0
    y_shift = np.zeros_like(DP)
    y_shift[0, 1] = 1.0
    zeros = (np.zeros_like(SP), np.zeros(2, complex), np.zeros(len(CW)), 0.0)
    dx = context.pushforward(x_shift, *zeros)
    dy = context.pushforward(y_shift, *zeros)
    for i, (qd, _, m, p) in enumerate(CW):
        for j, (qs, _, mu, q) in enumerate(SW):
            if qd == 0 and qs == 0 and p == q:
                assert (e[i, j] != 0) == (m == mu)
                if abs(m - mu) == 1:
                    assert abs(dx[i, j]) > 1e-3 and abs(dy[i, j]) > 1e-3
                if abs(m - mu) > 1:
                    assert dx[i, j] == 0 and dy[i, j] == 0


def test_period_tangent_scales_and_rigid_shifts_vanish():
    e, context = convert()
    zero = (np.zeros_like(DP), np.zeros_like(SP), np.zeros(2, complex), np.zeros(len(CW)))
    np.testing.assert_allclose(context.pushforward(*zero, 0.3), -e * (0.3 / PERIOD), rtol=1e-15, atol=0)
    shift = np.array([0.2, -0.7, 1.3])
    moved = context.pushforward(np.tile(shift, (2, 1)), np.tile(shift, (2, 1)), *zero[2:], 0.0)
    assert np.all(moved == 0)
    destination, source, *_ = context.pullback(random_like(e, rng=RNG))
    np.testing.assert_allclose(destination.sum(0), -source.sum(0), rtol=1e-12, atol=1e-12)


def test_pullback_adds_groups_of_two_columns_for_65_columns():
    # 65 columns make 33 groups of 2 (the last with 1): the full gradient is
    # the group gradients (each from a cotangent with only its columns) added
    # in group order, bit for bit.
    columns = [(j % 2, 1 + (j % 3), 0, j % 2) for j in range(65)]
    rows = cw_modes([0.4], 1, 1)
    e, context = native.periodic_to_cw(rows, columns, [[0.1, 0.2, 0.3]], [[0.5, -0.3, 0.0], [-0.2, 0.1, 0.4]],
                                       [1.2 + 0.1j, 1.4 + 0.05j], 0.9, True)
    cotangent = random_like(e, rng=RNG)
    total = None
    for start in range(0, 65, 2):
        part = np.zeros_like(cotangent)
        part[:, start:start + 2] = cotangent[:, start:start + 2]
        gradient = context.pullback(part)
        total = gradient if total is None else tuple(a + b for a, b in zip(total, gradient))
    assert_bitwise_equal(context.pullback(cotangent), total, "pullback against its 33 column groups")


def test_results_are_bitwise_equal_on_one_and_four_threads():
    t = tangents(True, np.random.default_rng(3))
    c = random_like(np.zeros((len(CW), len(SW)), complex), rng=np.random.default_rng(4))

    def run():
        e, context = convert()
        return e, context.pushforward(*t), context.pullback(c)

    check_thread_independence(run)


# ---- Saved state ---------------------------------------------------------------------------------


def test_state_round_trips_and_rejects_malformed_bytes():
    e, context = convert()
    t = tangents(True)
    c = random_like(e, rng=RNG)
    check_state(context, (len(CW), 2, len(SW), 2), derivatives=[("pushforward", t), ("pullback", (c,))])
    assert native.PeriodicToCwContext._state_spec(2, 1, 3, 2) == 238
    with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
        native.PeriodicToCwContext._state_spec(2**64 - 1, 1, 3, 2)
    _, small = native.periodic_to_cw([(0, 0.3, 0, 1), (0, 0.2, 1, 0)], [(0, 1, 0, 1), (1, 2, 1, 0), (1, 1, 1, 1)],
                                     [[0.0, 0.0, 1.0]], [[0.0, 0.5, 0.0], [1.0, 0.0, 0.0]], [1.0, 1.2], 1.5, True)
    state = small._state()
    assert state.size == 238
    assert small._from_state(state)._state().tobytes() == state.tobytes()

    def altered(offset, data):
        bad = state.copy()
        bad[offset:offset + len(data)] = np.frombuffer(data, np.uint8)
        return bad

    helicity, period, ks = 237, 229, 197
    cases = {
        "helicity byte 2": (altered(helicity, b"\x02"), INVALID_STATE),
        "period 0": (altered(period, np.float64(0.0).tobytes()), INVALID_STATE),
        "period -1": (altered(period, np.float64(-1.0).tobytes()), INVALID_STATE),
        "period NaN": (altered(period, np.float64(np.nan).tobytes()), INVALID_STATE),
        "unequal ks in the parity basis": (altered(helicity, b"\x00"), PARITY),
        "zero wavenumber": (altered(ks, np.zeros(2).tobytes()), "medium wavenumbers must be finite and nonzero"),
        "empty": (state[:0], INVALID_STATE),
    }
    for label, (bad, text) in cases.items():
        with pytest.raises(ValueError) as error:
            native.PeriodicToCwContext._from_state(bad)
        assert str(error.value) == text, label
    # The period and helicity bytes sit where the layout puts them.
    assert np.frombuffer(state[period:period + 8].tobytes(), np.float64)[0] == 1.5 and state[helicity] == 1


# ---- Texts ---------------------------------------------------------------------------------------


def test_errors_carry_their_texts_in_check_order():
    bad_mode = [(0, np.nan, 0, 0)]
    cases = [
        (dict(destination=bad_mode, source=[(0, 0, 0, 0)]), "require finite kz, |m| <= 128 and polarization 0 or 1"),
        (dict(source=[(0, 1, 2, 0)], period=0.0), "invalid spherical mode"),
        *[(dict(period=p, ks=[0, 0]), "period must be positive and finite") for p in (0.0, -0.0, -1.0, np.nan, np.inf)],
        (dict(ks=[0, 1.0]), "medium wavenumbers must be finite and nonzero"),
        (dict(ks=[1.0, 1.1], helicity=False), PARITY),
    ]
    for arguments, text in cases:
        with pytest.raises(ValueError) as error:
            convert(**arguments)
        assert str(error.value) == text, arguments

    e, context = convert()
    good = tangents(True)
    md = len(CW)
    tangent_cases = [
        ((good[0][:1], *good[1:]), "expansion tangents must be finite and match inputs"),
        ((good[0][:1], good[1], good[2], good[3], np.inf), "expansion tangents must be finite and match inputs"),
        ((*good[:4], np.nan), "axial and period tangents must be finite and match inputs"),
        ((good[0], good[1], np.array([1.0, np.inf], complex), *good[3:]), "tangent must be finite with shape [2]"),
        ((*good[:3], np.zeros(md + 1), good[4]), f"tangent must be finite with shape [{md}]"),
        ((*good[:3], np.full(md, np.nan), good[4]), f"tangent must be finite with shape [{md}]"),
    ]
    for arguments, text in tangent_cases:
        with pytest.raises(ValueError) as error:
            context.pushforward(*arguments)
        assert str(error.value) == text
    for bad in (np.zeros((md + 1, len(SW)), complex), np.full(e.shape, np.nan, complex)):
        with pytest.raises(ValueError) as error:
            context.pullback(bad)
        assert str(error.value) == f"cotangent must be finite with shape ({md}, {len(SW)})"
    assert native.periodic_to_cw.__doc__ == (
        "Record the expansion of z-periodic spherical in cylindrical waves: `sw::periodic_to_cw_matrix`.")
    assert [name for name in vars(native.PeriodicToCwContext) if not name.startswith("__")] == [
        "_state_spec", "_state", "_from_state", "pushforward", "pullback"]
