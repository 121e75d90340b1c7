"""Cylinder T-matrix binding: `cylinder` and `CylinderContext`.

Oracles: `mie_cyl` block by block (its own oracles are in
tests/coeffs/test_mie_cyl_bindings.py), the mirror identity
T(kz, m) = T(-kz, -m) bit for bit, central differences and the dot test of
the shared harness, byte-exact saved states.
"""
import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import (INVALID_STATE, check_adjoint, check_pushforward, check_state,
                                check_thread_independence, random_like)

CYL_STATE = "invalid cylindrical Mie derivative state"
LAYERS_TEXT = "radii and size parameters must be finite, positive and strictly increasing"
ARGUMENTS_TEXT = "require finite nonempty kzs and mmax <= 128"

# A chiral magnetic core in a shell, in a lossy host (krho away from its cut).
K0 = 1.2
RADII = np.array([0.5, 1.1])
EPSILON = np.array([3.0 + 0.4j, 1.8 + 0.05j, 1.4 + 0.1j])
MU = np.array([1.1 + 0.02j, 1.2 + 0j, 1.05 + 0.01j])
KAPPA = np.array([0.15 + 0.01j, -0.1 + 0j, 0.05 + 0j])
LAYERS = (RADII, EPSILON, MU, KAPPA)
MIRRORED_KZS = np.array([0.5, -0.5, 0.0])


def entry(i, m, mmax):
    return i * (2 * mmax + 1) + m + mmax


def test_blocks_are_the_mie_coefficients():
    mmax = 2
    t, _ = native.cylinder(MIRRORED_KZS, mmax, K0, *LAYERS)
    n = 2 * 3 * (2 * mmax + 1)
    assert t.shape == (n, n) and t.dtype == np.complex128 and t.flags.c_contiguous
    expected = np.zeros((n, n), complex)
    for i, kz in enumerate(MIRRORED_KZS):
        for m in range(-mmax, mmax + 1):
            block, _ = native.mie_cyl(kz, m, K0, *LAYERS)
            b = 2 * entry(i, m, mmax)
            for p in range(2):
                for q in range(2):
                    expected[b + 1 - p, b + 1 - q] = block[p, q]
            # Mirrored entries carry the block of (-kz, -m) bit for bit.
            if kz < 0 or (kz == 0 and m < 0):
                partner, _ = native.mie_cyl(-kz, -m, K0, *LAYERS)
                np.testing.assert_array_equal(t[b:b + 2, b:b + 2], partner[::-1, ::-1])
    # The same evaluation: equal bit for bit, and zero off the blocks.
    np.testing.assert_array_equal(t, expected)
    # Without the partner nothing is mirrored: each block is its own evaluation.
    t_single, _ = native.cylinder(np.array([-0.5]), mmax, K0, *LAYERS)
    np.testing.assert_array_equal(t_single, t[2 * 5:4 * 5, 2 * 5:4 * 5])
    one, _ = native.cylinder(np.array([0.5]), 0, K0, np.array([1.0]), np.array([2.0 + 0j, 1.0]),
                             np.ones(2, complex), np.zeros(2, complex))
    assert one.shape == (2, 2)


def value(kzs, k0, *layers):
    return native.cylinder(kzs, 2, k0, *layers)[0]


def test_derivatives():
    rng = np.random.default_rng(21)
    inputs = (MIRRORED_KZS, K0) + LAYERS
    t, context = native.cylinder(MIRRORED_KZS, 2, K0, *LAYERS)
    tangents = random_like(*inputs, rng=rng)
    check_pushforward(value, inputs, context, tangents, rtol=1e-6)
    check_adjoint(context, tangents, random_like(t, rng=rng))
    # The kzs alone, one at a time: a mirrored block's kz derivative changes sign.
    zeros = tuple(np.zeros_like(x) if not isinstance(x, float) else 0.0 for x in inputs)
    for i in range(3):
        dkz = np.zeros(3)
        dkz[i] = 1.0
        check_pushforward(value, inputs, context, (dkz,) + zeros[1:], rtol=1e-6)
    forward = context.pushforward(*tangents)
    assert forward.shape == t.shape and forward.dtype == np.complex128 and forward.flags.f_contiguous
    assert forward.flags.owndata or forward.base is not None
    gradients = context.pullback(t)
    assert isinstance(gradients, tuple) and len(gradients) == 6
    assert gradients[0].dtype == np.float64 and gradients[0].shape == (3,)
    assert type(gradients[1]) is float
    assert gradients[2].dtype == np.float64 and gradients[2].shape == (2,)
    assert all(g.dtype == np.complex128 and g.shape == (3,) for g in gradients[3:])
    # A cotangent in any layout gives the same gradient.
    for a, b in zip(context.pullback(np.asfortranarray(t)), gradients):
        np.testing.assert_array_equal(a, b)
    # One kz with a 0-D tangent.
    _, single = native.cylinder(np.array([0.3]), 1, K0, *LAYERS)
    zero_layers = tuple(np.zeros_like(x) for x in LAYERS)
    np.testing.assert_array_equal(single.pushforward(0.5, 0.0, *zero_layers),
                                  single.pushforward(np.array([0.5]), 0.0, *zero_layers))


def test_thread_independence():
    kzs = np.array([0.5, -0.5, 0.9])
    rng = np.random.default_rng(4)
    tangents = random_like(kzs, K0, *LAYERS, rng=rng)

    def run():
        t, context = native.cylinder(kzs, 6, K0, *LAYERS)
        return t, context.pushforward(*tangents), context.pullback(t)

    check_thread_independence(run)


def test_argument_and_value_errors():
    eps, mu, kappa = np.array([2.0 + 0j, 1.0]), np.ones(2, complex), np.zeros(2, complex)
    r, kzs = np.array([1.0]), np.array([0.3])
    for arguments, kind, name in (((kzs, -1, 1.0, r, eps, mu, kappa), OverflowError, "mmax"),
                                  (([0.3], 0, 1.0, r, eps, mu, kappa), TypeError, "kzs"),
                                  ((kzs, 0, 1.0, [1.0], eps, mu, kappa), TypeError, "radii"),
                                  ((kzs, 0, 1.0, r, eps, mu, kappa.real), TypeError, "kappa")):
        with pytest.raises(kind) as info:
            native.cylinder(*arguments)
        assert f"while processing '{name}'" in getattr(info.value, "__notes__", []), arguments
    cases = [
        ((np.array([]), 129, 0.0, r, eps[:1], mu, kappa), "epsilon, mu and kappa must have equal lengths"),
        ((np.array([]), 0, 1.0, r, eps, mu, kappa), ARGUMENTS_TEXT),
        ((np.array([0.1, np.nan]), 0, 1.0, r, eps, mu, kappa), ARGUMENTS_TEXT),
        ((kzs, 129, 1.0, r, eps, mu, kappa), ARGUMENTS_TEXT),
        ((np.array([0.0, -0.0]), 0, 0.0, r, eps, mu, kappa), "axial wavenumbers must be unique"),
        ((np.array([0.2, 0.1, 0.2]), 0, 1.0, r, eps, mu, kappa), "axial wavenumbers must be unique"),
        ((kzs, 0, 0.0, np.array([-1.0]), eps, mu, kappa), LAYERS_TEXT),
        ((kzs, 0, 1.0, np.array([-1.0]), eps, mu, kappa), LAYERS_TEXT),
        ((kzs, 0, 1.0, np.array([1.0, 2.0]), eps, mu, kappa), "require one more material than radii"),
        ((kzs, 0, 0.0, r, eps, mu, kappa), "require finite kz, positive k0 and |m| <= 128"),
        ((np.array([0.3, 1.0]), 1, 1.0, r, eps, mu, kappa), "cylindrical cutoff k_rho=0 is not supported"),
    ]
    for arguments, text in cases:
        with pytest.raises(ValueError) as info:
            native.cylinder(*arguments)
        assert str(info.value) == text, arguments


def test_derivative_argument_errors():
    _, context = native.cylinder(np.array([0.3, -0.3]), 1, 1.0, np.array([1.1]), np.array([3.0 + 0.2j, 1.0]),
                                 np.ones(2, complex), np.zeros(2, complex))
    kz, zero = np.zeros(2), np.zeros(2, complex)
    cases = [
        ((0.0, 0.0, 0.0, zero, zero, zero), "tangent must be finite with shape [2]"),
        ((np.array([0.0, np.nan]), np.nan, 0.0, zero, zero, zero), "tangent must be finite with shape [2]"),
        ((kz, np.zeros(1), np.zeros(3), zero, zero, zero), "tangent must be finite with shape []"),
        ((kz, 0.0, np.zeros(2), zero, zero, zero), "tangent must be finite with shape [1]"),
        ((kz, 0.0, 0.0, np.zeros(3, complex), zero, zero), "tangent must be finite with shape [2]"),
        ((kz, 0.0, 0.0, zero, zero, np.array([np.inf, 0j])), "tangent must be finite with shape [2]"),
        ((np.array([0, 1j]), 0.0, 0.0, zero, zero, zero), "tangent of a real input must be real"),
        ((kz, 1j, 0.0, zero, zero, zero), "tangent of a real input must be real"),
    ]
    for tangents, text in cases:
        with pytest.raises(ValueError) as info:
            context.pushforward(*tangents)
        assert str(info.value) == text, tangents
    for cotangent in (np.zeros((12, 11), complex), np.zeros(144, complex), np.full((12, 12), np.nan)):
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(12, 12\)$"):
            context.pullback(cotangent)


def test_state_spec():
    spec = native.CylinderContext._state_spec
    assert spec(1, 0, 1) == 1449
    assert spec(3, 2, 2) == 24 + 15 * (121 + 2 * 1304)
    for sizes, text in (((1, 0, 0), CYL_STATE), ((0, 0, 1), INVALID_STATE), ((1, 129, 1), INVALID_STATE),
                        ((2 ** 63, 128, 1), INVALID_STATE), ((1, 0, 2 ** 62), CYL_STATE),
                        ((2 ** 40, 128, 2 ** 20), INVALID_STATE)):
        with pytest.raises(ValueError) as info:
            spec(*sizes)
        assert str(info.value) == text, sizes


def test_states_round_trip():
    rng = np.random.default_rng(8)
    t, context = native.cylinder(MIRRORED_KZS, 2, K0, *LAYERS)
    tangents = random_like(MIRRORED_KZS, K0, *LAYERS, rng=rng)
    restored = check_state(context, (3, 2, 2), derivatives=[("pushforward", tangents), ("pullback", (t,))])
    assert type(restored) is native.CylinderContext
    state = context._state()
    # A forged kz index or mirror flag of the first block is refused.
    for offset, byte in ((24, 3), (32, 2)):
        bad = state.copy()
        bad[offset] = byte
        with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
            native.CylinderContext._from_state(bad)
    with pytest.raises(TypeError):
        native.CylinderContext()
