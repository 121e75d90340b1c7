"""Sphere T-matrix binding: `sphere` and `SphereContext`.

Oracles: the Mie coefficients of each degree (`mie`) placed block by block,
extinction and scattering efficiencies of layered spheres from an independent
layered-sphere code (or the committed high-precision table), unitarity of
I + 2T for lossless spheres, central differences and the dot test of the
shared derivative harness, byte-exact saved states.
"""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import (INVALID_STATE, check_adjoint, check_pushforward, check_state,
                                check_thread_independence, random_like)
from layered_table import CASES

MIE_STATE = "invalid Mie derivative state"
LAYERS = "radii and size parameters must be finite, positive and strictly increasing"

# A chiral lossy core in a magnetic shell, in a dielectric medium.
RADII = np.array([0.6, 1.1])
EPSILON = np.array([4.0 + 0.3j, 2.2 + 0.1j, 1.7 + 0j])
MU = np.array([1.2 + 0j, 1.0 + 0.05j, 1.0 + 0j])
KAPPA = np.array([0.15 + 0.01j, 0.0j, 0.0j])


def index(l, m, p):
    return 2 * (l * l - 1 + l + m) + (1 - p)


def homogeneous(eps):
    return np.array([eps, 1.0 + 0j]), np.ones(2, complex), np.zeros(2, complex)


# ---- Values ------------------------------------------------------------------------------------

@pytest.mark.parametrize("lmax, k0", [(1, 2.0), (4, 1.3)])
def test_blocks_are_the_mie_coefficients_of_their_degree(lmax, k0):
    t, _ = native.sphere(lmax, k0, RADII, EPSILON, MU, KAPPA)
    n = 2 * lmax * (lmax + 2)
    assert t.shape == (n, n) and t.dtype == np.complex128 and t.flags.c_contiguous
    placed = np.zeros((n, n), bool)
    for l in range(1, lmax + 1):
        block, _ = native.mie(l, k0 * RADII, EPSILON, MU, KAPPA)
        for m in range(-l, l + 1):
            for p in (0, 1):
                for q in (0, 1):
                    assert t[index(l, m, p), index(l, m, q)] == block[p, q], (l, m, p, q)
                    placed[index(l, m, p), index(l, m, q)] = True
    rest = t[~placed]
    assert np.all(rest == 0) and not np.any(np.signbit(rest.real)) and not np.any(np.signbit(rest.imag))


def layered_efficiencies(t, x):
    """Q_ext = -(2 / x^2) Re tr T and Q_sca = (2 / x^2) |T|_F^2."""
    return -2 / x ** 2 * np.trace(t).real, 2 / x ** 2 * np.sum(np.abs(t) ** 2)


def degrees(k0, radii, eps):
    """The degree limit of a case, as in make_layered_table.py."""
    x = k0 * (eps[-1] ** 0.5).real * radii[-1]
    return int(x + 4 * x ** (1 / 3) + 8)


def scattnlay_efficiencies(x, m):
    """(Q_ext, Q_sca) from scattnlay when it is installed, else None."""
    try:
        from scattnlay import scattnlay
    except ImportError:
        return None
    _, qext, qsca, *_ = scattnlay(np.array(x), np.array(m))
    return qext, qsca


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{len(c[0])} layers")
def test_layered_efficiencies(case):
    radii, eps, k0, *table = case
    eps = np.array(eps)
    n_out = np.sqrt(eps[-1]).real
    t, _ = native.sphere(degrees(k0, radii, eps), k0, np.array(radii), eps, np.ones(len(eps), complex),
                         np.zeros(len(eps), complex))
    qext, qsca = layered_efficiencies(t, k0 * n_out * radii[-1])
    assert (qext, qsca) == pytest.approx(table, rel=1e-10)
    # An independent layered-sphere code, summing its own number of degrees.
    other = scattnlay_efficiencies([k0 * n_out * r for r in radii], list(np.sqrt(eps[:-1]) / n_out))
    if other is not None:
        assert (qext, qsca) == pytest.approx(other, rel=1e-10)


@pytest.mark.parametrize("kappa", [0.0, 0.3])
def test_lossless_spheres_conserve_energy(kappa):
    eps = np.array([3.0, 1.8, 1.2], complex)
    mu = np.array([1.1, 1.0, 1.0], complex)
    t, _ = native.sphere(6, 1.4, np.array([0.5, 1.2]), eps, mu, np.array([kappa, 0, 0], complex))
    s = np.eye(len(t)) + 2 * t
    np.testing.assert_allclose(s.conj().T @ s, np.eye(len(t)), rtol=0, atol=1e-12)


# ---- Derivatives -------------------------------------------------------------------------------

INPUTS = (0.9, RADII, EPSILON, MU, KAPPA)


def test_derivatives():
    rng = np.random.default_rng(11)
    t, context = native.sphere(3, *INPUTS)
    tangents = random_like(*INPUTS, rng=rng)
    check_pushforward(lambda *x: native.sphere(3, *x)[0], INPUTS, context, tangents, rtol=1e-7)
    check_adjoint(context, tangents, random_like(t, rng=rng))
    forward = context.pushforward(*tangents)
    assert forward.flags.f_contiguous and not forward.flags.c_contiguous and forward.dtype == np.complex128
    gradients = context.pullback(t)
    assert type(gradients[0]) is float
    assert gradients[1].dtype == np.float64 and gradients[1].shape == (2,)
    assert all(g.dtype == np.complex128 and g.shape == (3,) for g in gradients[2:])


def test_each_input_alone_against_central_differences():
    rng = np.random.default_rng(12)
    t, context = native.sphere(2, *INPUTS)
    zero = tuple(0.0 if isinstance(x, float) else np.zeros_like(x) for x in INPUTS)
    for k in range(len(INPUTS)):
        tangents = zero[:k] + (random_like(INPUTS[k], rng=rng),) + zero[k + 1:]
        check_pushforward(lambda *x: native.sphere(2, *x)[0], INPUTS, context, tangents, rtol=1e-7)


def test_cotangent_outside_the_blocks_gives_zeros():
    t, context = native.sphere(2, *INPUTS)
    c = np.ones_like(t)
    for b in range(len(t) // 2):
        c[2 * b:2 * b + 2, 2 * b:2 * b + 2] = 0
    k0, *arrays = context.pullback(c)
    assert k0 == 0.0 and all(np.all(a == 0) for a in arrays)


def test_zero_dimensional_radius_tangent_with_one_radius():
    _, context = native.sphere(2, 1.5, np.array([0.8]), *homogeneous(3.0 + 0.2j))
    de, zero = np.array([0.3 - 0.1j, 0j]), np.zeros(2, complex)
    np.testing.assert_array_equal(context.pushforward(0.1, 0.25, de, zero, zero),
                                  context.pushforward(0.1, np.array([0.25]), de, zero, zero))


def test_threads_do_not_change_results():
    # lmax 12: the cotangent copy of the pullback runs on the worker pool.
    rng = np.random.default_rng(4)
    c = random_like(np.zeros((336, 336), complex), rng=rng)
    tangents = random_like(*INPUTS, rng=rng)

    def run():
        t, context = native.sphere(12, *INPUTS)
        return t, context.pushforward(*tangents), context.pullback(c), context.pullback(np.asfortranarray(c))

    check_thread_independence(run)


# ---- Errors ------------------------------------------------------------------------------------

def test_argument_and_value_errors():
    eps, mu, kappa = homogeneous(2.0 + 0j)
    r = np.array([1.0])
    with pytest.raises(TypeError) as info:
        native.sphere(2, 1.0, [1.0], eps, mu, kappa)
    assert "while processing 'radii'" in getattr(info.value, "__notes__", [])
    with pytest.raises(TypeError):
        native.sphere(2, 1.0, r.astype(np.float32), eps, mu, kappa)
    with pytest.raises(TypeError):
        native.sphere(2, "x", r, eps, mu, kappa)
    three = (np.array([2.0, 3.0, 1.0], complex), np.ones(3, complex), np.zeros(3, complex))
    cases = [
        ((2, np.nan, r, eps[:1], mu, kappa), "epsilon, mu and kappa must have equal lengths"),
        ((0, 1.0, r, eps, mu, kappa[:1]), "epsilon, mu and kappa must have equal lengths"),
        ((0, 0.0, r, eps, mu, kappa), "k0 must be finite and positive"),
        ((0, -1.0, r, eps, mu, kappa), "k0 must be finite and positive"),
        ((0, np.nan, r, eps, mu, kappa), "k0 must be finite and positive"),
        ((0, np.inf, r, eps, mu, kappa), "k0 must be finite and positive"),
        ((0, 1.0, r, eps, mu, kappa), "require 1 <= lmax <= 128"),
        ((129, 1.0, r, eps, mu, kappa), "require 1 <= lmax <= 128"),
        ((1, 1.0, np.array([]), eps[:0], mu[:0], kappa[:0]), "require one more material than radii"),
        ((1, 1.0, np.array([1.0, 2.0]), eps, mu, kappa), "require one more material than radii"),
        ((1, 1.0, np.array([1.0, 1.0]), *three), LAYERS),
        ((1, 5e-324, np.array([1.0, 1.4]), *three), LAYERS),  # equal size parameters
        ((1, 1.0, r, np.array([1 + 0j, 0j]), mu, kappa), "require finite materials with nonzero epsilon and mu"),
    ]
    for arguments, text in cases:
        with pytest.raises(ValueError) as info:
            native.sphere(*arguments)
        assert str(info.value) == text, arguments[:2]


def test_derivative_argument_errors():
    _, context = native.sphere(3, 1.0, np.array([1.1]), *homogeneous(3.0 + 0.2j))
    zero = np.zeros(2, complex)
    cases = [
        ((np.zeros(1), 0.0, zero, zero, zero), "tangent must be finite with shape []"),
        ((np.nan, 0.0, zero, zero, zero), "tangent must be finite with shape []"),
        ((0.0, np.zeros(2), zero, zero, zero), "tangent must be finite with shape [1]"),
        ((0.0, 0.0, zero, np.zeros(3, complex), zero), "tangent must be finite with shape [2]"),
        ((0.0, 0.0, zero, zero, np.array([np.inf, 0])), "tangent must be finite with shape [2]"),
        ((1j, 0.0, zero, zero, zero), "tangent of a real input must be real"),
        ((0.0, np.array([0.5j]), zero, zero, zero), "tangent of a real input must be real"),
    ]
    for tangents, text in cases:
        with pytest.raises(ValueError) as info:
            context.pushforward(*tangents)
        assert str(info.value) == text, tangents
    bad = np.zeros((30, 30), complex)
    bad[4, 4] = np.nan
    for cotangent in (np.zeros((30, 31), complex), np.zeros(900, complex), bad):
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(30, 30\)$"):
            context.pullback(cotangent)


def test_degree_128_needs_its_memory():
    # 33280 x 33280 complex entries: in a subprocess whose address space is capped.
    script = textwrap.dedent("""
        import resource
        import numpy as np
        import quorix_rs._native as native
        resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
        try:
            native.sphere(128, 1.0, np.array([80.0]), np.array([2.0, 1.0], complex), np.ones(2, complex),
                          np.zeros(2, complex))
        except MemoryError as error:
            print(error)
    """)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert out.stdout.strip() == f"cannot allocate {33280 * 33280 * 16} bytes", out.stderr


# ---- States ------------------------------------------------------------------------------------

def test_state_spec():
    spec = native.SphereContext._state_spec
    assert (spec(1, 1), spec(2, 3)) == (1264, 6704)
    for sizes, text in (((0, 1), INVALID_STATE), ((129, 1), INVALID_STATE), ((1, 0), MIE_STATE)):
        with pytest.raises(ValueError) as info:
            spec(*sizes)
        assert str(info.value) == text


def test_states_round_trip():
    rng = np.random.default_rng(5)
    t, context = native.sphere(3, *INPUTS)
    tangents = random_like(*INPUTS, rng=rng)
    check_state(context, (3, 2), derivatives=[("pushforward", tangents), ("pullback", (t,))])
    state = context._state()
    # The second Mie body claims one interface where the header says two.
    second = state.copy()
    second[24 + 16 + 184 + 2 * 1048] = 1
    with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
        native.SphereContext._from_state(second)
    with pytest.raises(TypeError):
        native.SphereContext()
