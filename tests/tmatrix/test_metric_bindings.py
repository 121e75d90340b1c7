"""T-matrix metric binding: `tmatrix_metric` and `TMatrixMetricContext`.

Oracles: the three metrics written in NumPy from their definitions (the
singular values by numpy.linalg.svd), their invariances, central differences
and the dot test of the shared harness, byte-exact saved states.
"""
import numpy as np
import pytest

import quorix_rs._native as native
from derivative_harness import INVALID_STATE, check_adjoint, check_pushforward, check_state, random_like

ZERO_CONTRAST = "chirality is not differentiable at zero contrast"
UNRESOLVED = "nonzero singular-value weight at zero or below numerical resolution is not supported"
ARGUMENTS_TEXT = "require a finite square helicity matrix, matching polarizations and positive real wavenumbers"


def reference(t, polarizations, ks, kind):
    p = np.asarray(polarizations)
    if kind == "cd":
        w = 1.0 / np.asarray(ks, float)[p] ** 2
        a = np.zeros(2)
        for j in range(len(p)):
            a[p[j]] -= w[j] * t[j, j].real + np.sum(w * np.abs(t[:, j]) ** 2)
        return (a[1] - a[0]) / (a[0] + a[1])
    if kind == "db":
        unlike = p[:, None] != p[None, :]
        return np.sum(np.abs(t[unlike]) ** 2) / np.sum(np.abs(t) ** 2)
    g = [np.flatnonzero(p == 0), np.flatnonzero(p == 1)]
    sigma = {(r, c): np.linalg.svd(t[np.ix_(g[r], g[c])], compute_uv=False) for r in (0, 1) for c in (0, 1)}
    y = np.sum((sigma[1, 1] - sigma[0, 0]) ** 2) + np.sum((sigma[1, 0] - sigma[0, 1]) ** 2)
    return np.sqrt(y) / np.linalg.norm(t)


def chiral_sphere(lmax=3):
    t, _ = native.sphere(lmax, 1.3, np.array([0.6, 1.0]), np.array([4.0 + 0.3j, 2.2 + 0.1j, 1.0]),
                         np.array([1.2 + 0j, 1.0 + 0.05j, 1.0]), np.array([0.2 + 0.01j, -0.1 + 0j, 0j]))
    return t, [1, 0] * (t.shape[0] // 2)


def random_case(n, rng):
    t = (rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))) / n
    return t, list(rng.permutation([0, 1] * (n // 2)))


CASES = {"sphere": lambda rng: chiral_sphere(), "random": lambda rng: random_case(8, rng)}


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("kind", ["cd", "db", "chi"])
def test_values_match_the_definitions(case, kind):
    rng = np.random.default_rng(2)
    t, polarizations = CASES[case](rng)
    ks = (1.3, 1.7)
    value, context = native.tmatrix_metric(t, polarizations, ks, kind)
    assert type(value) is float and type(context) is native.TMatrixMetricContext
    expected = reference(t, polarizations, ks, kind)
    assert abs(value - expected) <= 1e-13 * max(1.0, abs(expected)), (value, expected)
    # Any sequence: bytes, a tuple, a NumPy array of the wavenumbers. The operator is
    # read where it lies: C order, Fortran order or strided give the same numbers.
    gradient = context.pullback(1.0)
    strided = np.zeros((2 * len(t), 3 * len(t)), complex)[::2, ::3]
    strided[...] = t
    for layout in (np.ascontiguousarray(t), np.asfortranarray(t), strided):
        again, again_context = native.tmatrix_metric(layout, bytes(polarizations), np.array(ks), kind)
        assert again == value
        for a, b in zip(again_context.pullback(1.0), gradient):
            np.testing.assert_array_equal(a, b)
    # "db" and "chi" do not see a complex scale; "cd" does.
    scaled, _ = native.tmatrix_metric((0.3 - 2.1j) * t, tuple(polarizations), ks, kind)
    if kind == "cd":
        assert abs(scaled - value) > 1e-6
    else:
        assert abs(scaled - value) <= 1e-14 * max(1.0, abs(value))


def test_dual_and_helicity_symmetric_matrices_give_zero():
    # epsilon = mu in every layer: helicity is preserved exactly.
    t, _ = native.sphere(3, 1.0, np.array([0.8]), np.array([2.0 + 0.1j, 1.0]), np.array([2.0 + 0.1j, 1.0]),
                         np.array([0.3 + 0j, 0j]))
    assert native.tmatrix_metric(t, [1, 0] * (t.shape[0] // 2), (1.0, 1.0), "db")[0] == 0.0
    # Diagonal in helicity with equal blocks: neither duality breaking nor chirality.
    rng = np.random.default_rng(6)
    block = rng.standard_normal((3, 3)) + 1j * rng.standard_normal((3, 3))
    t = np.zeros((6, 6), complex)
    t[:3, :3] = t[3:, 3:] = block
    polarizations = [0, 0, 0, 1, 1, 1]
    assert native.tmatrix_metric(t, polarizations, (1.0, 2.0), "db")[0] == 0.0
    value, context = native.tmatrix_metric(t, polarizations, (1.0, 2.0), "chi")
    assert value == 0.0
    # Zero contrast: no derivative, but zero requests still give zeros.
    assert context.pushforward(np.zeros((6, 6), complex), np.zeros(2)) == 0.0
    g, dks = context.pullback(0.0)
    assert g.shape == (6, 6) and not np.any(g) and not np.any(dks)
    for call in (lambda: context.pushforward(np.eye(6, dtype=complex), np.zeros(2)),
                 lambda: context.pushforward(np.zeros((6, 6), complex), np.array([1.0, 0.0])),
                 lambda: context.pullback(1.0)):
        with pytest.raises(ValueError, match=f"^{ZERO_CONTRAST}$"):
            call()


def value_of(polarizations, kind):
    return lambda t, ks: native.tmatrix_metric(t, polarizations, ks, kind)[0]


@pytest.mark.parametrize("kind", ["cd", "db", "chi"])
def test_derivatives(kind):
    rng = np.random.default_rng(9)
    for t, polarizations in (chiral_sphere(2), random_case(6, rng)):
        ks = np.array([1.3, 1.7])
        value, context = native.tmatrix_metric(t, polarizations, ks, kind)
        for _ in range(2):
            tangents = random_like(t, ks, rng=rng)
            check_pushforward(value_of(polarizations, kind), (t, ks), context, tangents, h=1e-6, rtol=1e-6,
                              atol=1e-9)
            check_adjoint(context, tangents, random_like(value, rng=rng))
        g, dks = context.pullback(1.0)
        assert g.flags.f_contiguous and g.dtype == np.complex128 and g.shape == t.shape
        assert dks.dtype == np.float64 and dks.shape == (2,)
        if kind != "cd":
            assert not np.any(dks)
        else:
            assert np.all(dks != 0.0)
        # pullback(c) = c (G, ks gradient); a complex cotangent is taken by its real part.
        g2, dks2 = context.pullback(2.5)
        np.testing.assert_array_equal(g2, 2.5 * g)
        np.testing.assert_array_equal(dks2, 2.5 * dks)
        for a, b in zip(context.pullback(2 + 3j), context.pullback(2.0)):
            np.testing.assert_array_equal(a, b)
        assert type(context.pushforward(*tangents)) is float


def test_unresolved_singular_value_is_kept():
    t = np.array([[0.9 + 0.1j, 0.4j], [0.0, -0.3 + 0.2j]])
    value, context = native.tmatrix_metric(t, (1, 0), (1.0, 1.0), "chi")
    assert value == pytest.approx(reference(t, (1, 0), (1.0, 1.0), "chi"), rel=1e-13)
    with pytest.raises(ValueError, match=f"^{UNRESOLVED}$"):
        context.pushforward(np.ones((2, 2), complex), np.zeros(2))
    with pytest.raises(ValueError, match=f"^{UNRESOLVED}$"):
        context.pullback(-1.0)
    assert context.pushforward(np.zeros((2, 2), complex), np.zeros(2)) == 0.0
    state = context._state()
    assert state[8] == 3 and not np.any(state[25:])
    restored = native.TMatrixMetricContext._from_state(state)
    assert restored._state().tobytes() == state.tobytes()
    with pytest.raises(ValueError, match=f"^{UNRESOLVED}$"):
        restored.pullback(1.0)


def test_argument_and_value_errors():
    t = np.eye(2, dtype=complex)
    nan = np.full((2, 2), np.nan + 0j)
    for arguments, kind, name, text in (
            ((t, "01", (1.0, 1.0), "cd"), TypeError, "polarizations", "Can't extract `str` to `Vec`"),
            ((t, [0, 256], (1.0, 1.0), "cd"), OverflowError, "polarizations", None),
            ((t, [0, 1], [1.0, 1.0, 1.0], "cd"), ValueError, "ks", "expected a sequence of length 2 (got 3)"),
            ((t, [0, 1], 1.0, "cd"), TypeError, "ks", None),
            ((t.real, [0, 1], (1.0, 1.0), "cd"), TypeError, "operator", None),
            ((t, [0, 1], (1.0, 1.0), 0), TypeError, "kind", None)):
        with pytest.raises(kind) as info:
            native.tmatrix_metric(*arguments)
        assert f"while processing '{name}'" in getattr(info.value, "__notes__", []), arguments
        if text is not None:
            assert str(info.value) == text
    cases = [
        ((nan, [0, 1], (1.0, 1.0), "CD"), "T-matrix metric must be cd, db or chi"),
        ((t, [0, 1], (1.0, 1.0), "chi "), "T-matrix metric must be cd, db or chi"),
        ((nan, [0, 1], (0.0, 1.0), "db"), "operator must be finite"),
        ((np.where(np.eye(4) > 0, np.inf, 0j)[::2, ::2], [0, 1], (1.0, 1.0), "cd"), "operator must be finite"),
        ((nan.T, [0, 1, 1], (1.0, 1.0), "chi"), "operator must be finite"),
        ((np.ones((2, 3), complex), [0, 1], (1.0, 1.0), "db"), ARGUMENTS_TEXT),
        ((t, [0], (1.0, 1.0), "db"), ARGUMENTS_TEXT),
        ((t, [0, 2], (1.0, 1.0), "db"), ARGUMENTS_TEXT),
        ((t, [0, 1], (1.0, 0.0), "db"), ARGUMENTS_TEXT),
        ((t, [0, 1], (1.0, np.inf), "cd"), ARGUMENTS_TEXT),
        ((np.zeros((0, 0), complex), [], (1.0, 1.0), "cd"), ARGUMENTS_TEXT),
        ((np.zeros((2, 2), complex), [0, 1], (1.0, 1.0), "db"), "normalized metric requires nonzero scattering"),
        ((np.zeros((2, 2), complex), [0, 1], (1.0, 1.0), "chi"), "normalized metric requires nonzero scattering"),
        ((np.zeros((2, 2), complex), [0, 1], (1.0, 1.0), "cd"), "circular dichroism requires nonzero total "
                                                                "absorption"),
        ((np.eye(3, dtype=complex), [0, 0, 1], (1.0, 1.0), "chi"), "chirality requires equally sized nonempty "
                                                                   "helicity groups"),
    ]
    for arguments, text in cases:
        with pytest.raises(ValueError) as info:
            native.tmatrix_metric(*arguments)
        assert str(info.value) == text, arguments
    # 1 x 1 helicity blocks work.
    value, _ = native.tmatrix_metric(np.array([[1.0, 0.5], [0.2, 0.3j]]), [0, 1], (1.0, 1.0), "chi")
    assert np.isfinite(value) and value > 0


def test_derivative_argument_errors():
    _, context = native.tmatrix_metric(np.array([[1.0, 0.5], [0.2, 0.3j]]), [0, 1], (1.0, 1.0), "db")
    zero, dks = np.zeros((2, 2), complex), np.zeros(2)
    cases = [
        ((np.zeros((2, 3), complex), dks), "tangent must be finite with shape [2, 2]"),
        ((np.full((2, 2), np.nan), np.array([np.nan, 0])), "tangent must be finite with shape [2, 2]"),
        ((zero, np.zeros(3)), "tangent must be finite with shape [2]"),
        ((zero, np.array([np.inf, 0.0])), "tangent must be finite with shape [2]"),
        ((zero, np.array([1j, 0])), "tangent of a real input must be real"),
    ]
    for tangents, text in cases:
        with pytest.raises(ValueError) as info:
            context.pushforward(*tangents)
        assert str(info.value) == text, tangents
    for cotangent in (np.zeros(1), np.nan, np.array([[1.0]])):
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(\)$"):
            context.pullback(cotangent)


def test_state_spec():
    spec = native.TMatrixMetricContext._state_spec
    assert (spec(1), spec(4), spec(2 ** 30 - 1)) == (41, 281, 16 * (2 ** 30 - 1) ** 2 + 25)
    for bad in (0, 2 ** 30, 2 ** 32, 2 ** 64 - 1):
        with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
            spec(bad)


@pytest.mark.parametrize("kind", ["cd", "db", "chi"])
def test_states_round_trip(kind):
    rng = np.random.default_rng(12)
    t, polarizations = random_case(4, rng)
    ks = np.array([1.1, 0.9])
    value, context = native.tmatrix_metric(t, polarizations, ks, kind)
    tangents = random_like(t, ks, rng=rng)
    check_state(context, (4,), derivatives=[("pushforward", tangents), ("pullback", (0.7,))])
    assert context._state()[8] == 0


def test_kept_error_states():
    t = np.zeros((2, 2), complex)
    t[0, 0] = t[1, 1] = 0.5 + 0.1j
    _, context = native.tmatrix_metric(t, [0, 1], (1.0, 1.0), "chi")
    state = context._state()
    assert state.size == 89 and state[8] == 1 and not np.any(state[9:])
    restored = check_state(context, (2,))
    with pytest.raises(ValueError, match=f"^{ZERO_CONTRAST}$"):
        restored.pullback(1.0)
    for offset, byte in ((8, 5), (30, 1), (88, 1), (0, 3)):
        bad = state.copy()
        bad[offset] = byte
        with pytest.raises(ValueError, match=f"^{INVALID_STATE}$"):
            native.TMatrixMetricContext._from_state(bad)
    # Status 0 takes the gradient bytes as they stand.
    _, context = native.tmatrix_metric(np.array([[1.0, 0.5], [0.2, 0.3j]]), [0, 1], (1.0, 1.0), "cd")
    state = context._state()
    state[25:33] = np.frombuffer(np.float64(np.inf).tobytes(), np.uint8)
    assert native.TMatrixMetricContext._from_state(state)._state().tobytes() == state.tobytes()
