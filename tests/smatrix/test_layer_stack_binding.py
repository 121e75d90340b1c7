"""`layer_stack` and `LayerStackContext`: thin films against the NumPy
characteristic-matrix reference (thin_film.py), closed forms, the
(N, 2, 2, 2, 2) layout, the derivative harness, saved states and texts."""
import numpy as np
import pytest

import quorix_rs._native as native
import thin_film
from derivative_harness import (assert_bitwise_equal, check_adjoint, check_pushforward, check_thread_independence,
                                random_like)

INVALID_STATE = "invalid native derivative state"
LAYERS_TEXT = ("layers require at least two media, matching impedances, nonempty transverse channels and "
               "nonnegative interior thicknesses")

# Helicity to parity: S_par[i][j] = U S[i][j] U (parity 0 = s, 1 = p).
U = np.array([[-1.0, 1.0], [1.0, 1.0]]) / np.sqrt(2.0)


def parity(s):
    return np.einsum("ab,...ijbc,cd->...ijad", U, s, U)


def medium(epsilon, mu=1.0):
    """(k, Z) for k0 = 1."""
    return np.sqrt(epsilon * mu + 0j), np.sqrt(mu / epsilon + 0j)


def stack(media, thickness, q, fixed_q=False):
    ks = [(k, k) for k, _ in media]
    zs = [z for _, z in media]
    return native.layer_stack(ks, zs, q, np.asarray(thickness, dtype=float), 2, fixed_q)


AIR, GLASS = medium(1.0), medium(2.25)
STACKS = {
    "interface": ([AIR, GLASS], []),
    "slab": ([AIR, medium(4.0), GLASS], [0.7]),
    "absorbing": ([AIR, medium(2.0 + 0.3j), medium(1.7), GLASS], [0.4, 1.1]),
    "metallic": ([GLASS, medium(-8.0 + 1.2j), AIR], [0.05]),
    "magnetic": ([AIR, medium(2.0, 1.5), medium(3.0 + 0.1j, 0.8), medium(1.2), GLASS], [0.3, 0.45, 0.9]),
    "six media": ([AIR, medium(2.1), medium(5.0 + 0.05j), medium(1.4), medium(3.3), medium(1.7)],
                  [0.2, 0.35, 0.15, 0.6]),
}
# Along x, along y, normal incidence and one evanescent in the first medium's partner.
CHANNELS = [(0.4, 0.0), (0.0, 0.4), (0.0, 0.0), (0.0, 0.9)]


@pytest.mark.parametrize("name", STACKS)
def test_thin_films_match_the_characteristic_matrix_reference(name):
    media, thickness = STACKS[name]
    s, _ = stack(media, thickness, CHANNELS)
    assert s.shape == (len(CHANNELS), 2, 2, 2, 2) and s.dtype == np.complex128 and s.flags.c_contiguous
    ks = [k for k, _ in media]
    zs = [z for _, z in media]
    for c, q in enumerate(CHANNELS):
        s_par = parity(s[c])
        for i in range(2):
            for j in range(2):
                assert np.max(np.abs(s_par[i, j] - np.diag(np.diag(s_par[i, j])))) < 1e-14, (name, q, i, j)
        for p, polarization in enumerate("sp"):
            r, t = thin_film.coefficients(ks, zs, thickness, float(np.hypot(*q)), polarization)
            assert abs(s_par[1, 0][p, p] - r) < 1e-12, (name, q, polarization, s_par[1, 0][p, p], r)
            assert abs(s_par[0, 0][p, p] - t) < 1e-12, (name, q, polarization, s_par[0, 0][p, p], t)


def test_the_reference_reproduces_the_fresnel_formulas():
    # Non-magnetic media at oblique incidence: Born & Wolf's r and t (their
    # p convention is the mirrored polarization vector of the reference).
    n1, n2, theta = 1.0, 1.5 + 0.2j, 0.6
    cos1 = np.cos(theta)
    cos2 = np.sqrt(1 - (n1 * np.sin(theta) / n2) ** 2)
    q = n1 * np.sin(theta)
    r_s, t_s = thin_film.coefficients([n1, n2], [1 / n1, 1 / n2], [], q, "s")
    r_p, t_p = thin_film.coefficients([n1, n2], [1 / n1, 1 / n2], [], q, "p")
    np.testing.assert_allclose(r_s, (n1 * cos1 - n2 * cos2) / (n1 * cos1 + n2 * cos2), rtol=1e-14)
    np.testing.assert_allclose(t_s, 2 * n1 * cos1 / (n1 * cos1 + n2 * cos2), rtol=1e-14)
    np.testing.assert_allclose(r_p, (n2 * cos1 - n1 * cos2) / (n2 * cos1 + n1 * cos2), rtol=1e-14)
    np.testing.assert_allclose(t_p, 2 * n1 * cos1 / (n2 * cos1 + n1 * cos2), rtol=1e-14)


def tr_powers(s_channel, media, q, incident, helicity):
    """(T, R) of illuminations from the bottom medium; port 0 is the top medium."""
    (k_top, z_top), (k_bottom, z_bottom) = media[-1], media[0]
    return native.smatrix_tr_value(np.ascontiguousarray(s_channel), incident, [[k_top, k_top], [k_bottom, k_bottom]],
                                   [z_top, z_bottom], [q], [(0, 0), (0, 1)], 2, helicity, 0)


@pytest.mark.parametrize("name", ["interface", "slab", "absorbing", "magnetic", "six media"])
def test_powers_match_the_reference_in_both_bases(name):
    media, thickness = STACKS[name]
    q = (0.4, 0.0)
    s, _ = stack(media, thickness, [q])
    ks = [k for k, _ in media]
    zs = [z for _, z in media]
    expected = np.array([thin_film.powers(ks, zs, thickness, 0.4, p)[::-1] for p in "sp"]).T  # rows T, R
    by_parity = tr_powers(parity(s[0]), media, q, np.eye(2, dtype=complex), False)
    by_helicity = tr_powers(s[0], media, q, U.astype(complex), True)  # columns U e_s, U e_p
    np.testing.assert_allclose(by_parity, expected, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(by_helicity, expected, rtol=1e-12, atol=1e-14)


def test_normal_incidence_on_one_interface():
    for n1, n2 in [(1.0, 1.5), (2.0, 1.2), (1.0, 3.5)]:
        s, _ = stack([medium(n1**2), medium(n2**2)], [], [(0.0, 0.0)])
        reflected = np.abs(parity(s[0])[1, 0].diagonal()) ** 2
        np.testing.assert_allclose(reflected, ((n1 - n2) / (n1 + n2)) ** 2, rtol=1e-13)


def test_lossless_slab_follows_the_airy_formula():
    n1, n, n2 = 1.0, 2.0, 1.5
    r12, r23 = (n1 - n) / (n1 + n), (n - n2) / (n + n2)
    for d in np.linspace(0.0, 2.0, 9):
        s, _ = stack([medium(n1**2), medium(n**2), medium(n2**2)], [d], [(0.0, 0.0)])
        delta = 2 * n * d  # round-trip phase
        airy = (r12**2 + r23**2 + 2 * r12 * r23 * np.cos(delta)) / (1 + r12**2 * r23**2 + 2 * r12 * r23 * np.cos(delta))
        np.testing.assert_allclose(np.abs(parity(s[0])[1, 0].diagonal()) ** 2, airy, rtol=1e-12, atol=1e-15)
    # Half a wavelength inside the slab, between equal media: no reflection.
    s, _ = stack([medium(n1**2), medium(n**2), medium(n1**2)], [np.pi / n], [(0.0, 0.0)])
    assert np.max(np.abs(s[0, 1, 0])) < 1e-14


@pytest.mark.parametrize("name", ["interface", "slab", "magnetic"])
def test_lossless_stacks_conserve_power(name):
    media, thickness = STACKS[name]
    media = [(k.real + 0j, z.real + 0j) for k, z in media]
    q = (0.3, 0.2)
    s, _ = stack(media, thickness, [q])
    (t, r) = tr_powers(s[0], media, q, np.array([[1.0, 0.3j], [0.5, -1.0]]), True)
    np.testing.assert_allclose(t + r, 1.0, rtol=0, atol=1e-13)


def test_equal_media_give_the_identity_exactly():
    glass = medium(2.25)
    s, _ = stack([glass, glass, glass], [0.0], [(0.3, 0.1), (0.0, 0.0)])
    identity = np.zeros((2, 2, 2, 2, 2), dtype=complex)
    identity[:, 0, 0] = identity[:, 1, 1] = np.eye(2)
    assert np.array_equal(s, identity)


def test_channels_follow_q_and_blocks_sit_at_their_indices():
    media, thickness = STACKS["absorbing"]
    channels = [(0.1, 0.2), (0.5, -0.3), (0.0, 0.7)]
    s, _ = stack(media, thickness, channels)
    for c, q in enumerate(channels):
        one, _ = stack(media, thickness, [q])
        assert np.array_equal(s[c], one[0])
    # [c, 0, 1] is S[0][1]: the reflection seen from the top, here from the
    # reference with the stack turned upside down.
    ks = [k for k, _ in media][::-1]
    zs = [z for _, z in media][::-1]
    r_s, _ = thin_film.coefficients(ks, zs, thickness[::-1], float(np.hypot(*channels[1])), "s")
    assert abs(parity(s[1])[0, 1][0, 0] - r_s) < 1e-12


# ---- Derivatives --------------------------------------------------------------------------------

# Lossy media keep k^2 - |q|^2 off the cut of kz (Im kz >= 0) under complex steps.
KS = [(1.0 + 0.02j, 1.0 + 0.02j), (1.6 + 0.05j, 1.6 + 0.05j), (1.3 + 0.01j, 1.35 + 0.01j), (1.5 + 0.03j, 1.5 + 0.03j)]
ZS = [1.0, 0.62 + 0.01j, 0.8, 0.66]
Q = np.array([[0.3, 0.1], [0.0, 0.45], [-0.2, 0.05]])
THICKNESS = np.array([0.4, 0.9])


def record(ks, zs, q, thickness, fixed_q=False):
    return native.layer_stack(np.asarray(ks), np.asarray(zs), np.asarray(q), thickness, 2, fixed_q)


@pytest.mark.parametrize("fixed_q", [False, True])
def test_derivatives_match_central_differences_and_the_dot_test(fixed_q):
    rng = np.random.default_rng(7)
    inputs = (np.array(KS, dtype=complex), np.array(ZS, dtype=complex), Q, THICKNESS)
    value, context = record(*inputs, fixed_q=fixed_q)
    tangents = random_like(*inputs, rng=rng)
    check_adjoint(context, tangents, random_like(value, rng=rng))
    if not fixed_q:
        check_pushforward(lambda *x: record(*x)[0], inputs, context, tangents, rtol=1e-7)
    else:  # the q tangent does not turn the port bases
        zero_q = (tangents[0], tangents[1], np.zeros_like(Q), tangents[3])
        check_pushforward(lambda *x: record(*x, fixed_q=True)[0], inputs, context, zero_q, rtol=1e-7)


def test_gradients_have_the_shapes_of_their_inputs():
    value, context = record(KS[:2], ZS[:2], Q, np.zeros(0))
    ks, zs, q, thickness = context.pullback(np.ones_like(value))
    assert (ks.shape, zs.shape, q.shape, thickness.shape) == ((2, 2), (2,), (3, 2), (0,))
    assert ks.dtype == zs.dtype == np.complex128 and q.dtype == thickness.dtype == np.float64
    _, scalar = record(KS[:3], ZS[:3], Q, 0.5)
    _, listed = record(KS[:3], ZS[:3], Q, [0.5])
    cotangent = np.ones((3, 2, 2, 2, 2), dtype=complex)
    assert scalar._state()[-1] == 1 and listed._state()[-1] == 0
    assert scalar.pullback(cotangent)[3].shape == () and listed.pullback(cotangent)[3].shape == (1,)
    restored = type(scalar)._from_state(scalar._state())
    assert restored.pullback(cotangent)[3].shape == ()


def test_saved_state_round_trip_and_sizes():
    value, context = record(KS, ZS, Q, THICKNESS)
    cls = type(context)
    state = context._state()
    assert state.dtype == np.uint8 and state.ndim == 1 and state.size == cls._state_spec(4, 3)
    restored = cls._from_state(state)
    assert restored._state().tobytes() == state.tobytes()
    rng = np.random.default_rng(3)
    cotangent = random_like(value, rng=rng)
    tangents = random_like(np.array(KS, dtype=complex), np.array(ZS, dtype=complex), Q, THICKNESS, rng=rng)
    assert_bitwise_equal(context.pullback(cotangent), restored.pullback(cotangent), "pullback")
    assert_bitwise_equal(context.pushforward(*tangents), restored.pushforward(*tangents), "pushforward")
    assert [cls._state_spec(*sizes) for sizes in [(2, 1), (3, 1), (3, 2)]] == [732, 2311, 4500]
    for sizes in [(1, 1), (2, 0)]:
        with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
            cls._state_spec(*sizes)


def test_malformed_states_are_refused():
    _, context = record(KS, ZS, Q, THICKNESS)
    _, three = record(KS[:3], ZS[:3], Q, 0.5)
    cls = type(context)
    state = context._state()
    last_one, last_two = state.copy(), state.copy()
    last_one[-1], last_two[-1] = 1, 2
    cases = {
        "empty": (state[:0], "invalid layer-stack state"),
        "scalar byte on four media": (last_one, "invalid layer-stack state"),
        "trailing byte 2": (last_two, "invalid layer-stack state"),
        "truncated": (state[:-1], INVALID_STATE),
        "extended": (np.concatenate([state, np.zeros(1, np.uint8)]), INVALID_STATE),
    }
    for label, (bad, text) in cases.items():
        with pytest.raises(ValueError) as caught:
            cls._from_state(bad)
        assert str(caught.value) == text, label
    assert cls._from_state(three._state())._state()[-1] == 1
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        cls._from_state(np.repeat(state, 2)[::2])


def test_results_do_not_depend_on_the_thread_count():
    rng = np.random.default_rng(11)
    q = rng.uniform(-0.8, 0.8, (3000, 2))
    cotangent = random_like(np.zeros((3000, 2, 2, 2, 2), dtype=complex), rng=rng)
    tangents = random_like(np.array(KS, dtype=complex), np.array(ZS, dtype=complex), q, THICKNESS, rng=rng)

    def run():
        value, context = record(KS, ZS, q, THICKNESS)
        return value, context.pushforward(*tangents), context.pullback(cotangent)

    check_thread_independence(run)


# ---- Texts ---------------------------------------------------------------------------------------


def test_invalid_arguments_give_their_texts():
    q = [(0.1, 0.0)]
    cases = [
        ((KS[:3], ZS[:3], q, [-1.0]), ValueError, LAYERS_TEXT, None),
        ((KS[:3], ZS[:2], q, [1.0]), ValueError, LAYERS_TEXT, None),
        ((KS[:3], ZS[:3], [], [1.0]), ValueError, LAYERS_TEXT, None),
        ((KS, ZS, q, 0.5), ValueError, "tangent must be finite with shape [2]", None),
        ((KS[:3], ZS[:3], q, [0.5, 0.5]), ValueError, "tangent must be finite with shape [1]", None),
        ((KS[:3], ZS[:3], q, np.nan), ValueError, "tangent must be finite with shape []", None),
        ((KS[:3], ZS[:3], q, [0.5 + 1j]), ValueError, "tangent of a real input must be real", "thickness"),
        (("ab", ZS[:3], q, [1.0]), TypeError, "Can't extract `str` to `Vec`", "ks"),
        (([(1.0, 1.0, 1.0)], ZS[:1], q, []), ValueError, "expected a sequence of length 2 (got 3)", "ks"),
        ((KS[:2], ZS[:2], [(0.1,)], []), ValueError, "expected a sequence of length 2 (got 1)", "q"),
    ]
    for arguments, kind, text, note in cases:
        with pytest.raises(kind) as caught:
            native.layer_stack(*arguments, 2, False)
        assert str(caught.value) == text, arguments
        if note is not None:
            assert caught.value.__notes__ == [f"while processing '{note}'"]
    s, _ = native.layer_stack(KS[:3], ZS[:3], q, [-0.0], 2, np.bool_(True))
    assert s.shape == (1, 2, 2, 2, 2)
    with pytest.raises(OverflowError):
        native.layer_stack(KS[:2], ZS[:2], q, [], -1, False)
    with pytest.raises(TypeError):
        native.layer_stack(KS[:2], ZS[:2], q, [], 2, 1)


def test_tangent_and_cotangent_checks():
    value, context = record(KS, ZS, Q, THICKNESS)
    good = [np.zeros((4, 2), complex), np.zeros(4, complex), np.zeros((3, 2)), np.zeros(2)]
    bad = [
        (0, np.zeros((4, 3), complex), "[4, 2]"),
        (2, np.zeros((2, 2)), "[3, 2]"),
        (1, np.full(4, np.nan, complex), "[4]"),
        (3, np.float64(0.5), "[2]"),
    ]
    for position, tangent, shape in bad:
        arguments = list(good)
        arguments[position] = tangent
        with pytest.raises(ValueError, match=rf"^tangent must be finite with shape {re_escape(shape)}$"):
            context.pushforward(*arguments)
    # ks is tested before q whatever the argument order.
    with pytest.raises(ValueError, match=r"\[4, 2\]$"):
        context.pushforward(np.zeros((1, 2), complex), good[1], np.zeros((1, 2)), good[3])
    with pytest.raises(ValueError, match="^tangent of a real input must be real"):
        context.pushforward(good[0], good[1], good[2], [0.5j, 0.0])
    nan = np.zeros_like(value)
    nan[1, 0, 1, 1, 0] = np.nan
    for cotangent in [np.zeros((3, 2, 2, 2)), np.zeros((4, 2, 2, 2, 2)), nan]:
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(3, 2, 2, 2, 2\)$"):
            context.pullback(cotangent)


def re_escape(text):
    import re
    return re.escape(text)
