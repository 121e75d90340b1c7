"""Lattice expansions from Python: values against brute-force sums of singular
expansions over the repeated source basis, derivatives against central
differences and the adjoint identity, saved states and the exact error texts."""
import re

import numpy as np
import pytest

import quorix_rs._native as native

from derivative_harness import (NOT_CONTIGUOUS, assert_bitwise_equal, check_adjoint, check_pushforward,
                                check_thread_independence, pair, random_like)
from lattice_brute import lattice_points

INVALID_STATE = "invalid native derivative state"
INVALID_CONTEXT = "invalid saved lattice context"
AXIAL_FAMILY = "axial periodic derivatives require two cylindrical bases"
U64_MAX = 2**64 - 1


def raises(kind, text):
    return pytest.raises(kind, match=f"^{re.escape(text)}$")


def sw_modes(lmax, positions, lmin=1):
    return [(q, l, m, p) for q in range(positions) for l in range(lmin, lmax + 1) for m in range(-l, l + 1)
            for p in (1, 0)]


def cw_modes(kzs, mmax, positions):
    return [(q, kz, m, p) for q in range(positions) for kz in kzs for m in range(-mmax, mmax + 1) for p in (1, 0)]


# An asymmetric lattice: a transposed lattice tangent or gradient shows.
A = np.array([[1.0, 0.15], [-0.25, 1.1]])
KPAR = np.array([0.3, -0.45])
# Destination 0 and source 0 coincide (a self block); destination 1 is off the plane.
DP = np.array([[0.0, 0.0, 0.0], [0.2, -0.3, 0.35]])
SP = np.array([[0.0, 0.0, 0.0]])
SW_D, SW_S = sw_modes(2, 2), sw_modes(2, 1)
CW_D, CW_S = cw_modes([0.0, 0.4], 1, 2), cw_modes([0.4, 0.0], 2, 1)


def spherical(dp=DP, sp=SP, ks=(1.2 + 0.5j, 1.5 + 0.4j), kpar=KPAR, a=A, helicity=True, d=SW_D, s=SW_S, eta=0j):
    return native.lattice_expansion(d, s, np.asarray(dp).tolist(), np.asarray(sp).tolist(), list(ks), helicity,
                                    list(kpar), np.asarray(a).tolist(), eta)


def cylindrical(dp=DP, sp=SP, ks=(1.2 + 0.5j, 1.5 + 0.4j), kpar=KPAR, a=A, d=CW_D, s=CW_S, eta=0j):
    return native.cylindrical_lattice_expansion(d, s, np.asarray(dp).tolist(), np.asarray(sp).tolist(), list(ks),
                                                list(kpar), np.asarray(a).tolist(), eta)


def brute(expansion, destination, source, dp, sp, kpar, a, im_k):
    """sum_R e^(i kpar.R) x (singular expansion with every source at s + R): one call over all
    moved copies of the source basis. The coinciding term is exactly zero in the singular expansion."""
    rows = np.zeros((a.shape[0], 3))
    rows[:, :a.shape[1]] = a
    # Terms fall off like exp(-Im(k) |R|): exp(-30) is far below the tolerance.
    points = lattice_points(rows, 30.0 / im_k)
    moved = (sp[None, :, :] + points[:, None, :]).reshape(-1, 3)
    per_copy = len(sp)
    modes = [(n * per_copy + mode[0],) + tuple(mode[1:]) for n in range(len(points)) for mode in source]
    blocks = expansion(destination, modes, dp.tolist(), moved.tolist())
    blocks = blocks.reshape(len(destination), len(points), len(source))
    phases = np.exp(1j * points[:, :a.shape[1]] @ kpar)
    return np.einsum("inj,n->ij", blocks, phases)


def assert_close(value, expected, tol):
    error = np.max(np.abs(value - expected))
    assert error <= tol * np.max(np.abs(expected)), f"error {error:.3e} against scale {np.max(np.abs(expected)):.3e}"


# ---- Values ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("helicity, ks", [(True, (1.2 + 0.9j, 1.5 + 0.8j)), (False, (1.3 + 0.85j,) * 2)])
def test_spherical_matrix_is_the_brute_force_lattice_sum(helicity, ks):
    value, context = spherical(ks=ks, helicity=helicity)
    assert value.flags.c_contiguous and value.dtype == np.complex128 and value.shape == (len(SW_D), len(SW_S))
    assert type(context).__name__ == "LatticeExpansionContext"

    def singular(d, s, dp, sp):
        return native.expansion(d, s, dp, sp, list(ks), helicity, True)[0]

    expected = brute(singular, SW_D, SW_S, DP, SP, KPAR, A, min(k.imag for k in ks))
    assert_close(value, expected, 1e-9)


def test_cylindrical_matrix_is_the_brute_force_lattice_sum():
    ks = (1.2 + 0.9j, 1.5 + 0.8j)
    value, _ = cylindrical(ks=ks)
    assert value.flags.c_contiguous and value.shape == (len(CW_D), len(CW_S))

    def singular(d, s, dp, sp):
        return native.cylindrical_expansion(d, s, dp, sp, list(ks), True)[0]

    # k_rho of kz = 0.4 decays a little slower than k itself.
    im = min(np.sqrt(k * k - 0.16).imag for k in ks)
    expected = brute(singular, CW_D, CW_S, DP, SP, KPAR, A, im)
    assert_close(value, expected, 1e-9)


# ---- Derivatives ----------------------------------------------------------------------------------

RNG = np.random.default_rng(114)
# Distinct positions: the finite differences stay away from coinciding pairs.
DP2 = np.array([[0.1, -0.2, 0.3], [0.6, 0.4, -0.25]])
SP2 = np.array([[-0.3, 0.25, 0.1], [0.45, -0.5, -0.2]])
KS2 = np.array([1.6 + 0.2j, 1.9 + 0.15j])
SW_S2 = sw_modes(2, 2)
CW_S2 = cw_modes([0.4, 0.0], 1, 2)


def sw_value(dp, sp, ks, kpar, a):
    return spherical(dp, sp, ks, kpar, a, True, SW_D, SW_S2)[0]


def cw_value(dp, sp, ks, kpar, a):
    return cylindrical(dp, sp, ks, kpar, a, CW_D, CW_S2)[0]


FAMILIES = {"spherical": sw_value, "cylindrical": cw_value}
INPUTS = (DP2, SP2, KS2, KPAR, A)


def record(family):
    if family == "spherical":
        return spherical(DP2, SP2, KS2, KPAR, A, True, SW_D, SW_S2)
    return cylindrical(DP2, SP2, KS2, KPAR, A, CW_D, CW_S2)


@pytest.mark.parametrize("family", FAMILIES)
def test_pushforward_matches_central_differences_and_pullback_is_its_adjoint(family):
    value, context = record(family)
    tangents = random_like(*INPUTS, rng=RNG)
    forward = context.pushforward(*tangents)
    assert forward.flags.f_contiguous and forward.shape == value.shape
    check_pushforward(FAMILIES[family], INPUTS, context, tangents, rtol=1e-6)
    check_adjoint(context, tangents, random_like(value, rng=RNG), rtol=1e-11)
    gradient = context.pullback(random_like(value, rng=RNG))
    assert [g.shape for g in gradient] == [(2, 3), (2, 3), (2,), (2,), (2, 2)]
    assert gradient[0].flags.c_contiguous and gradient[4].flags.f_contiguous


@pytest.mark.parametrize("family", FAMILIES)
def test_every_lattice_entry_and_its_gradient(family):
    value, context = record(family)
    cotangent = random_like(value, rng=RNG)
    lattice_gradient = context.pullback(cotangent)[4]
    zeros = [np.zeros_like(x) for x in INPUTS]
    for i in range(2):
        for j in range(2):
            da = np.zeros((2, 2))
            da[i, j] = 1.0
            tangents = (*zeros[:4], da)
            check_pushforward(FAMILIES[family], INPUTS, context, tangents, rtol=1e-6)
            # Gradient entry (i, j) belongs to a[i, j], lattice vector i.
            expected = pair(cotangent, context.pushforward(*tangents))
            assert abs(lattice_gradient[i, j] - expected) <= 1e-11 * np.abs(lattice_gradient).max()


@pytest.mark.parametrize("family", FAMILIES)
def test_a_rigid_shift_changes_nothing(family):
    value, context = record(family)
    shift = np.array([0.3, -0.7, 0.2])
    zeros = [np.zeros_like(x) for x in INPUTS[2:]]
    moved = context.pushforward(np.tile(shift, (2, 1)), np.tile(shift, (2, 1)), *zeros)
    assert np.max(np.abs(moved)) <= 1e-12 * np.max(np.abs(value))
    gd, gs, *_ = context.pullback(random_like(value, rng=RNG))
    np.testing.assert_allclose(gd.sum(axis=0) + gs.sum(axis=0), 0.0, atol=1e-11 * np.abs(gd).max())


@pytest.mark.parametrize("family", FAMILIES)
def test_results_do_not_depend_on_the_thread_count(family):
    tangents = random_like(*INPUTS, rng=np.random.default_rng(3))

    def run():
        value, context = record(family)
        return value, context.pushforward(*tangents), context.pullback(value)

    check_thread_independence(run)


def test_axial_derivatives_per_sorted_distinct_kz():
    value, context = record("cylindrical")
    kzs = [0.0, 0.4]  # sorted distinct shared axial wavenumbers

    def moved(dp, sp, ks, kpar, a, dkz):
        shift = {kz: kz + delta for kz, delta in zip(kzs, dkz)}
        d = [(q, shift[kz], m, p) for q, kz, m, p in CW_D]
        s = [(q, shift[kz], m, p) for q, kz, m, p in CW_S2]
        return cylindrical(dp, sp, ks, kpar, a, d, s)[0]

    class Axial:
        def pushforward(self, *tangents):
            return context.pushforward_axial(*tangents)

    inputs = (*INPUTS, np.zeros(2))
    for g in range(2):
        dkz = np.zeros(2)
        dkz[g] = 1.0
        check_pushforward(moved, inputs, Axial(), (*[np.zeros_like(x) for x in INPUTS], dkz), rtol=1e-6)
    tangents = random_like(*INPUTS, rng=RNG)
    plain = context.pushforward(*tangents)
    assert_bitwise_equal(context.pushforward_axial(*tangents, np.zeros(2)), plain, "zero axial tangent")
    cotangent = random_like(value, rng=RNG)
    axial = context.pullback_axial(cotangent)
    assert len(axial) == 6 and axial[5].shape == (2,)
    assert_bitwise_equal(axial[:5], context.pullback(cotangent), "pullback part of pullback_axial")
    dkz = RNG.standard_normal(2)
    lhs = pair(cotangent, context.pushforward_axial(*tangents, dkz))
    rhs = sum(pair(g, t) for g, t in zip(axial, (*tangents, dkz)))
    assert abs(lhs - rhs) <= 1e-11 * max(abs(lhs), 1.0)


# ---- Saved state ----------------------------------------------------------------------------------

Context = native.LatticeExpansionContext


def test_state_spec():
    assert Context._state_spec(2, 2, 1, 1, False) == 672
    assert Context._state_spec(2, 2, 1, 1, True) == 687
    # A spherical core length of exactly u64 max leaves no room for the family byte.
    fixed = 2 * 16 + 523 + 24 * 13
    assert (U64_MAX - fixed) % 17 == 0
    with raises(ValueError, INVALID_CONTEXT):
        Context._state_spec(0, (U64_MAX - fixed) // 17, 0, 13, False)
    with raises(ValueError, INVALID_STATE):
        Context._state_spec(U64_MAX, U64_MAX, 0, 0, True)


@pytest.mark.parametrize("family, byte", [("spherical", 0), ("cylindrical", 1)])
def test_state_round_trip(family, byte):
    value, context = record(family)
    state = context._state()
    assert state.dtype == np.uint8 and state.ndim == 1 and state[0] == byte
    d, s = (SW_D, SW_S2) if byte == 0 else (CW_D, CW_S2)
    assert state.size == Context._state_spec(len(d), len(s), 2, 2, byte == 1)
    restored = Context._from_state(state)
    assert restored._state().tobytes() == state.tobytes()
    tangents = random_like(*INPUTS, rng=np.random.default_rng(8))
    for method, arguments in [("pushforward", tangents), ("pullback", (value,))]:
        assert_bitwise_equal(getattr(context, method)(*arguments), getattr(restored, method)(*arguments), method)
    with raises(ValueError, INVALID_STATE):
        Context._from_state(state[:-1])
    with raises(TypeError, NOT_CONTIGUOUS):
        Context._from_state(np.repeat(state, 2)[::2])


@pytest.mark.parametrize("state", [np.zeros(0, np.uint8), np.array([2, 0, 0], np.uint8)])
def test_malformed_family(state):
    with raises(ValueError, INVALID_CONTEXT):
        Context._from_state(state)


# ---- Texts ----------------------------------------------------------------------------------------


def test_tangent_and_argument_texts():
    value, context = record("spherical")
    dd, ds, dks, dkpar, da = [np.zeros_like(x) for x in INPUTS]
    cases = [
        (lambda: context.pushforward(np.zeros((2, 2)), ds, dks, dkpar, da), "destination tangent must have shape (N, 3)"),
        (lambda: context.pushforward(dd, np.zeros((2, 4)), dks, dkpar, da), "source tangent must have shape (N, 3)"),
        (lambda: context.pushforward(dd, ds, np.zeros(3, complex), dkpar, da), "tangent must have shape [2]"),
        (lambda: context.pushforward(dd, ds, [0, np.nan], dkpar, da), "tangent must be finite with shape [2]"),
        # Tangents first, then the family.
        (lambda: context.pushforward_axial(dd, ds, np.zeros(3), dkpar, da, np.zeros(1)), "tangent must have shape [2]"),
        (lambda: context.pushforward_axial(dd, ds, dks, dkpar, da, np.zeros(1)), AXIAL_FAMILY),
        (lambda: context.pullback_axial(value), AXIAL_FAMILY),
        (lambda: context.pullback(np.zeros((12, 8))), "cotangent must be finite with shape (32, 32)"),
        (lambda: spherical(kpar=[0.1, 0.2], a=np.eye(3)),
         "lattice must be a finite square 1D, 2D or 3D matrix, with matching Bloch vector"),
        (lambda: context.pushforward(dd[:1], ds, dks, dkpar, da), "expansion tangents must be finite and match inputs"),
        (lambda: context.pushforward(dd, ds, dks, np.zeros(3), da),
         "lattice tangent must be finite and match the lattice dimension"),
    ]
    for call, text in cases:
        with raises(ValueError, text):
            call()
    bad = np.zeros_like(value)
    bad[0, 0] = np.inf
    with raises(ValueError, f"cotangent must be finite with shape {value.shape}"):
        context.pullback(bad)
    with pytest.raises(ValueError, match="^ShapeError/"):
        context.pushforward(np.zeros(6), ds, dks, dkpar, da)
    with pytest.raises(ValueError, match="^ShapeError/"):
        context.pushforward(dd, ds, dks, dkpar, np.zeros(4))
    _, cw = record("cylindrical")
    with raises(ValueError, "tangent must have shape [2]"):
        cw.pushforward_axial(dd, ds, np.zeros(3), dkpar, da, np.zeros(2))


def test_class_and_function_texts():
    assert Context.__module__ == "quorix_rs._native" and Context.__doc__ is None
    with pytest.raises(TypeError):
        Context()
    assert native.lattice_expansion.__text_signature__ == (
        "(destination, source, destination_positions, source_positions, ks, helicity, kpar, a, eta)")
    assert native.lattice_expansion.__doc__.endswith(
        "Record the lattice expansion between two spherical bases: `sw::lattice_expansion`.")
    assert native.cylindrical_lattice_expansion.__doc__.endswith(
        "Record the lattice expansion between two cylindrical bases: `cw::lattice_expansion`.")
    assert Context.pullback_axial.__doc__.endswith("Also return gradients of sorted distinct shared axial wavenumbers.")
