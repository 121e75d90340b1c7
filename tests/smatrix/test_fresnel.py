"""`fresnel` and `FresnelContext`: the blocks at normal and oblique incidence
against the thin-film reference, the normal components as free inputs, the
derivative harness and the refused inputs."""
import numpy as np
import pytest

import quorix_rs._native as native
import thin_film
from derivative_harness import (check_adjoint, check_pushforward, check_state, check_thread_independence,
                                random_like)

INVALID_STATE = "invalid native derivative state"
LIMIT_TEXT = "Fresnel derivative is undefined for this grazing-channel limit"
# Helicity to parity (0 = s, 1 = p): B -> U B U.
PARITY = np.array([[-1.0, 1.0], [1.0, 1.0]]) / np.sqrt(2.0)

# Lossy and chiral media with free normal components (not sqrt(k^2 - q^2)).
KS = np.array([[1.2 + 0.05j, 1.25 + 0.04j], [2.0 + 0.3j, 1.9 + 0.25j]])
KZS = np.array([[0.9 + 0.1j, 1.1 + 0.02j], [1.7 + 0.2j, 1.6 + 0.35j]])
ZS = np.array([0.9 + 0.0j, 0.45 + 0.02j])


def test_normal_incidence_blocks_and_layout():
    value, context = native.fresnel([[1, 1], [1.5, 1.5]], [[1, 1], [1.5, 1.5]], [1, 2 / 3])
    assert type(context).__name__ == "FresnelContext"
    assert native.fresnel.__text_signature__ == "(ks, kzs, zs)"
    assert native.fresnel.__doc__ == "Record the Fresnel blocks of a chiral interface: `smatrix::fresnel`."
    assert value.shape == (2, 2, 2, 2) and value.dtype == np.complex128
    assert value.strides == (128, 64, 16, 32)
    swap = np.array([[0, 1], [1, 0]])
    for block, want in ((value[0, 0], 0.8 * np.eye(2)), (value[0, 1], -0.2 * swap), (value[1, 0], 0.2 * swap),
                        (value[1, 1], 1.2 * np.eye(2))):
        np.testing.assert_allclose(block, want, rtol=0, atol=1e-14)


@pytest.mark.parametrize("k0, z0, k1, z1, q", [
    (1.0, 1.0, 1.5, 1 / 1.5, 0.6),
    (1.2 + 0.05j, 0.9, 2.0 + 0.3j, 0.45 + 0.02j, 0.58),  # absorbing media on both sides
    (1.0, 1.0, 1.3 + 0.4j, 1 / (1.3 + 0.4j), 0.3),  # absorbing exit medium
    (1.5, 1 / 1.5, 1.0, 1.0, 1.2),  # beyond the critical angle
])
def test_oblique_achiral_blocks_are_the_classical_coefficients(k0, z0, k1, z1, q):
    kz0, kz1 = thin_film.normal_wavenumber(k0, q), thin_film.normal_wavenumber(k1, q)
    value, _ = native.fresnel([[k0, k0], [k1, k1]], [[kz0, kz0], [kz1, kz1]], [z0, z1])
    coefficients = {}
    for polarization in "sp":
        coefficients["up", polarization] = thin_film.coefficients([k0, k1], [z0, z1], [], q, polarization)
        coefficients["down", polarization] = thin_film.coefficients([k1, k0], [z1, z0], [], q, polarization)
    # (block, side lit, 0 = r or 1 = t)
    for block, side, which in (((0, 0), "up", 1), ((1, 0), "up", 0), ((1, 1), "down", 1), ((0, 1), "down", 0)):
        parity = PARITY @ value[block] @ PARITY
        want = [coefficients[side, p][which] for p in "sp"]
        np.testing.assert_allclose(np.diag(parity), want, rtol=1e-13, atol=1e-13)
        assert abs(parity[0, 1]) < 1e-13 and abs(parity[1, 0]) < 1e-13


def test_derivatives_state_and_threads():
    value, context = native.fresnel(KS, KZS, ZS)
    rng = np.random.default_rng(11)
    tangents = random_like(KS, KZS, ZS, rng=rng)
    cotangent = random_like(value, rng=rng)
    # The kzs direction alone changes the value: the normal components are free inputs.
    check_pushforward(lambda a, b, c: native.fresnel(a, b, c)[0], (KS, KZS, ZS), context, tangents)
    only_kzs = (np.zeros((2, 2)), tangents[1], np.zeros(2))
    check_pushforward(lambda a, b, c: native.fresnel(a, b, c)[0], (KS, KZS, ZS), context, only_kzs)
    assert np.abs(context.pushforward(*only_kzs)).max() > 1e-3
    check_adjoint(context, tangents, cotangent)
    gradients = context.pullback(cotangent)
    assert [g.shape for g in gradients] == [(2, 2), (2, 2), (2,)]
    assert all(g.dtype == np.complex128 and g.flags.c_contiguous for g in gradients)
    # A real float64 tangent of ks is read as complex.
    real = (tangents[0].real.copy(), tangents[1], tangents[2])
    np.testing.assert_array_equal(context.pushforward(*real), context.pushforward(real[0] + 0j, *real[1:]))
    check_state(context, (), derivatives=[("pushforward", tangents), ("pullback", (cotangent,))])
    assert native.FresnelContext._state_spec() == 160

    def run():
        s, ctx = native.fresnel(KS, KZS, ZS)
        return s, ctx.pushforward(*tangents), ctx.pullback(cotangent)

    check_thread_independence(run)


def test_refusals():
    _, context = native.fresnel(KS, KZS, ZS)
    state = context._state()
    infinite = state.copy()
    infinite[8:16] = np.frombuffer(np.float64(np.inf).tobytes(), np.uint8)
    # Identical media with a grazing channel: the value is the identity, the derivative undefined.
    grazing_kzs = [[0.9 + 0.1j, 0.0], [0.9 + 0.1j, 0.0]]
    grazing_value, grazing = native.fresnel([KS[0], KS[0]], grazing_kzs, [ZS[0], ZS[0]])
    np.testing.assert_allclose(grazing_value[0, 0], np.eye(2), atol=1e-15)
    cases = [
        (lambda: native.fresnel(KS, KZS, [1, 2, 3]), ValueError, "expected a sequence of length 2 (got 3)", "zs"),
        (lambda: native.fresnel(KS, [[1, 1]], ZS), ValueError, "expected a sequence of length 2 (got 1)", "kzs"),
        (lambda: native.fresnel("ab", KZS, ZS), TypeError, "Can't extract `str` to `Vec`", "ks"),
        (lambda: native.fresnel(KS, [[1, np.nan], [1, 1]], ZS), ValueError, "Fresnel inputs must be finite", None),
        (lambda: native.fresnel(KS, KZS, [0, 0]), ValueError, "singular linear system", None),
        (lambda: context.pushforward(np.zeros((2, 2)), np.zeros((2, 2)), np.zeros((2, 1))), ValueError,
         "tangent must be finite with shape [2]", None),
        (lambda: context.pushforward(np.zeros((2, 2)), np.zeros(4), np.zeros(2)), ValueError,
         "tangent must be finite with shape [2, 2]", None),
        (lambda: context.pushforward(np.full((2, 2), np.inf), np.zeros((2, 2)), np.zeros(2)), ValueError,
         "tangent must be finite with shape [2, 2]", None),
        (lambda: context.pullback(np.zeros((2, 2, 2))), ValueError,
         "cotangent must be finite with shape (2, 2, 2, 2)", None),
        (lambda: native.FresnelContext._from_state(state[:159]), ValueError, INVALID_STATE, None),
        (lambda: native.FresnelContext._from_state(infinite), ValueError, INVALID_STATE, None),
        (lambda: grazing.pushforward(np.ones((2, 2)), np.ones((2, 2)), np.ones(2)), ValueError, LIMIT_TEXT, None),
        (lambda: grazing.pullback(np.ones((2, 2, 2, 2))), ValueError, LIMIT_TEXT, None),
    ]
    for call, kind, text, note in cases:
        with pytest.raises(kind) as caught:
            call()
        assert str(caught.value) == text
        if note is not None:
            assert f"while processing '{note}'" in getattr(caught.value, "__notes__", [])
