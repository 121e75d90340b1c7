"""Lattice sums from Python: lattice_sum_record / lattice_sum_context and
LatticeSumContext. Direct shells against Hankel sums in SciPy, the Ewald parts
against each other, derivatives through the shared harness (central
differences, the dot test, thread independence) and the texts of every check."""
import re

import numpy as np
import pytest
import scipy.special as sc

import quorix_rs._native as native
from derivative_harness import assert_bitwise_equal, check_adjoint, check_pushforward, random_like

HALF_CELL = "direct half-cell shell grouping changes discontinuously; use the Ewald sum for adjoints"


def raises(kind, text):
    return pytest.raises(kind, match=f"^{re.escape(text)}$")


# Lattices, Bloch vectors and shifts per dimension (rows of a are lattice vectors).
LATTICES = {
    1: np.array([[[1.3]]]),
    2: np.array([[[1.1, 0.2], [-0.3, 0.9]]]),
    3: np.array([[[1.0, 0.1, 0.0], [0.2, 1.2, 0.1], [0.0, -0.3, 0.95]]]),
}
KPARS = {1: np.array([[0.4]]), 2: np.array([[0.3, -0.5]]), 3: np.array([[0.2, -0.1, 0.4]])}


def call(spherical, dim, modes, k, kpar, a, r, eta, part=0, shells=(), shape=None, argument_shapes=None,
         function=native.lattice_sum_record):
    """One call with 1-D k and eta and the shapes of a flat batch by default."""
    k, eta = np.atleast_1d(np.asarray(k, complex)), np.atleast_1d(np.asarray(eta, complex))
    if shape is None:
        shape = [max(len(modes), len(k), len(eta), len(r), len(shells) if part == 3 else 1)]
    if argument_shapes is None:
        w = 3 if spherical else 2
        argument_shapes = [list(k.shape), [dim], [dim, dim], [len(r), w], list(eta.shape)]
    return function(spherical, dim, list(modes), k, np.asarray(kpar, float), np.asarray(a, float),
                    np.asarray(r, float), eta, part, list(shells), list(shape), argument_shapes)


# ---- values ----------------------------------------------------------------------------------


def hankel_shell(m, k, pitch, kpar, x, y, shell):
    """Shell i of a cylindrical wave on the chain n * pitch along x: sum over
    n = +-i of H_m(k |r + R|) exp(i m phi) exp(i kpar n pitch), phi the azimuth of -r - R."""
    total = 0j
    for n in sorted({shell, -shell}):
        dx, dy = -x - n * pitch, -y
        total += sc.hankel1(m, k * np.hypot(dx, dy)) * np.exp(1j * m * np.arctan2(dy, dx)) * np.exp(
            1j * kpar * n * pitch)
    return total


def test_cylindrical_direct_shells_are_hankel_sums_and_the_first_mode_entry_is_ignored():
    k, x, y = 2.5 + 0.3j, 0.13, -0.21
    values, context = call(False, 1, [(5, -2)], [k], KPARS[1], LATTICES[1], [[x, y]], [0], part=3,
                           shells=[0, 1, 2], shape=[3])
    assert type(context).__name__ == "LatticeSumContext"
    assert values.shape == (3,) and values.dtype == np.complex128 and values.flags.c_contiguous
    expected = [hankel_shell(-2, k, 1.3, 0.4, x, y, i) for i in range(3)]
    np.testing.assert_allclose(values, expected, rtol=1e-13)
    other, _ = call(False, 1, [(-7, -2)], [k], KPARS[1], LATTICES[1], [[x, y]], [0], part=3, shells=[0, 1, 2],
                    shape=[3])
    assert_bitwise_equal(values, other, "modes (5, -2) against (-7, -2)")


def test_whole_sum_is_its_parts_and_the_sum_of_its_shells():
    modes, k, r = [(2, 1)], [2.5 + 1.5j], [[0.13, -0.21, 0.17]]
    parts = [call(True, 2, modes, k, KPARS[2], LATTICES[2], r, [0.8], part=p)[0] for p in range(3)]
    np.testing.assert_allclose(parts[0], parts[1] + parts[2], rtol=1e-11)
    shells, _ = call(True, 2, modes, k, KPARS[2], LATTICES[2], r, [0], part=3, shells=range(40))
    np.testing.assert_allclose(shells.sum(), parts[0][0], rtol=1e-9)


def test_scalar_output_shape_gives_a_zero_dimensional_array():
    values, _ = call(True, 1, [(1, 0)], [2.5], KPARS[1], LATTICES[1], [[0.1, 0.2, 0.3]], [0], shape=[],
                     argument_shapes=[[], [1], [1, 1], [3], []])
    assert values.shape == () and values.dtype == np.complex128


def test_context_alone_evaluates_nothing_and_has_no_state():
    # An unusable k: the record fails on evaluation, the context does not.
    args = (True, 2, [(1, 0)], [np.nan], KPARS[2], LATTICES[2], [[0.1, 0.2, 0.3]], [0])
    context = call(*args, function=native.lattice_sum_context)
    assert type(context) is native.LatticeSumContext
    with pytest.raises(ValueError):
        call(*args)
    assert not hasattr(context, "_state")
    assert [m for m in vars(native.LatticeSumContext) if not m.startswith("__")] == ["pushforward", "pullback"]
    assert native.LatticeSumContext.__doc__ is None
    assert native.LatticeSumContext.pushforward.__text_signature__ == "($self, k, kpar, a, r, eta)"
    with pytest.raises(TypeError):
        native.LatticeSumContext()
    assert native.lattice_sum_record.__doc__.endswith(
        "Record lattice sums, their Ewald parts or direct shells: `lattice::sum_array`.")
    assert native.lattice_sum_context.__doc__.endswith(
        "Restore an input-only sum context without evaluating any Ewald sums.")


# ---- derivatives -------------------------------------------------------------------------------

# (name, spherical, dim, modes, shift rows): output shape (4,), the lattice and
# Bloch vector shared, k and eta of argument shape (1,).
DERIVATIVE_CASES = [
    ("sw 1D on axis", True, 1, [(2, 1), (1, 0), (2, -2), (0, 0)], [0.0, 0.0, 0.17]),
    ("sw 1D off axis", True, 1, [(2, 1), (1, 0), (2, -2), (0, 0)], [0.13, -0.21, 0.17]),
    ("sw 2D", True, 2, [(2, 1), (1, 0), (2, -2), (0, 0)], [0.13, -0.21, 0.17]),
    ("sw 3D", True, 3, [(2, 1), (1, 0), (2, -2), (0, 0)], [0.13, -0.21, 0.17]),
    ("cw 1D", False, 1, [(0, 1), (0, 0), (0, -2), (0, 3)], [0.13, -0.21]),
    ("cw 2D", False, 2, [(0, 1), (0, 0), (0, -2), (0, 3)], [0.13, -0.21]),
]


def derivative_setup(spherical, dim, modes, shift, part, eta=0.7 + 0.1j):
    w = 3 if spherical else 2
    r = np.array([np.asarray(shift) + 0.05 * i * np.eye(w)[0] for i in range(4)])
    inputs = (np.array([2.5 + 0.3j]), KPARS[dim][0].copy(), LATTICES[dim][0].copy(), r, np.array([eta]))

    def value(k, kpar, a, r, eta):
        return native.lattice_sum_record(spherical, dim, modes, k, kpar.reshape(1, dim), a.reshape(1, dim, dim),
                                         r, eta, part, [2] * 4, [4], [[1], [dim], [dim, dim], [4, w], [1]])[0]

    values, context = native.lattice_sum_record(
        spherical, dim, modes, inputs[0], inputs[1].reshape(1, dim), inputs[2].reshape(1, dim, dim), r, inputs[4],
        part, [2] * 4, [4], [[1], [dim], [dim, dim], [4, w], [1]])
    return value, inputs, values, context


@pytest.mark.parametrize("part", [0, 1, 2, 3])
@pytest.mark.parametrize("name, spherical, dim, modes, shift", DERIVATIVE_CASES, ids=[c[0] for c in DERIVATIVE_CASES])
def test_pushforward_is_the_central_difference_and_pullback_its_adjoint(name, spherical, dim, modes, shift, part):
    rng = np.random.default_rng(dim + 10 * part)
    value, inputs, values, context = derivative_setup(spherical, dim, modes, shift, part)
    np.testing.assert_array_equal(value(*inputs), values)
    tangents = random_like(*inputs, rng=rng)
    check_pushforward(value, inputs, context, tangents, h=1e-6, rtol=2e-6)
    check_adjoint(context, tangents, random_like(values, rng=rng))
    # Each input on its own (the asymmetric lattice entries among them).
    for i in range(5):
        alone = tuple(t if j == i else np.zeros_like(t) for j, t in enumerate(tangents))
        check_pushforward(value, inputs, context, alone, h=1e-6, rtol=2e-6, atol=1e-9 * np.abs(values).max())


@pytest.mark.parametrize("part", [0, 1, 2])
@pytest.mark.parametrize("name, spherical, dim, modes, shift", DERIVATIVE_CASES, ids=[c[0] for c in DERIVATIVE_CASES])
def test_derivatives_at_a_split_opposing_k_are_central_differences(name, spherical, dim, modes, shift, part):
    # Re(k eta) < 0: spherical sums use -eta, so the real-space part's split derivative changes sign.
    rng = np.random.default_rng(dim + 10 * part)
    value, inputs, values, context = derivative_setup(spherical, dim, modes, shift, part, eta=-0.7 - 0.1j)
    tangents = random_like(*inputs, rng=rng)
    check_pushforward(value, inputs, context, tangents, h=1e-6, rtol=2e-6)
    check_adjoint(context, tangents, random_like(values, rng=rng))
    eta_only = tuple(t if i == 4 else np.zeros_like(t) for i, t in enumerate(tangents))
    check_pushforward(value, inputs, context, eta_only, h=1e-6, rtol=2e-6, atol=1e-9 * np.abs(values).max())
    if part == 0:
        assert not np.any(context.pushforward(*eta_only))


def test_split_tangent_moves_only_the_components():
    eta_only = lambda t: (np.zeros(1, complex), np.zeros(2), np.zeros((2, 2)), np.zeros((4, 3)), t)
    forward = []
    for part in (0, 1, 2):
        _, _, _, context = derivative_setup(True, 2, DERIVATIVE_CASES[2][3], DERIVATIVE_CASES[2][4], part)
        forward.append(context.pushforward(*eta_only(np.array([1.0 + 0.5j]))))
    assert not np.any(forward[0])
    assert np.all(forward[1] != 0)
    np.testing.assert_array_equal(forward[1], -forward[2])


def test_shared_arguments_get_summed_gradients_and_the_lattice_gradient_is_row_by_row():
    value, inputs, values, context = derivative_setup(True, 2, DERIVATIVE_CASES[2][3], DERIVATIVE_CASES[2][4], 1)
    c = np.array([1.0, 0.5j, -0.25, 2.0 - 1.0j])
    g_k, g_kpar, g_a, g_r, g_eta = context.pullback(c)
    assert (g_k.shape, g_kpar.shape, g_a.shape, g_r.shape, g_eta.shape) == ((1,), (2,), (2, 2), (4, 3), (1,))
    assert g_k.dtype == g_eta.dtype == np.complex128 and g_a.dtype == g_kpar.dtype == g_r.dtype == np.float64
    # Element by element: one-element contexts, whose gradients add up.
    per_element = []
    for e in range(4):
        unit = np.zeros(4, complex)
        unit[e] = c[e]
        per_element.append(context.pullback(unit))
    np.testing.assert_allclose(g_k, sum(p[0] for p in per_element), rtol=1e-14)
    np.testing.assert_allclose(g_kpar, sum(p[1] for p in per_element), rtol=1e-14)
    # Entry (0, 1) of a is component y of lattice vector a_0: its central difference.
    h = 1e-6
    step = np.zeros((2, 2))
    step[0, 1] = h
    k, kpar, a, r, eta = inputs
    slope = (value(k, kpar, a + step, r, eta) - value(k, kpar, a - step, r, eta)) / (2 * h)
    assert abs(g_a[0, 1] - np.real(np.vdot(slope, c))) <= 1e-6 * np.abs(slope).max()
    assert abs(g_a[1, 0] - np.real(np.vdot(slope, c))) > 1e-3 * np.abs(slope).max()


def test_results_do_not_depend_on_the_thread_count():
    rng = np.random.default_rng(5)
    n = 64
    modes = [(l, m) for l in range(4) for m in range(-l, l + 1)] * 4
    r = np.column_stack([0.1 + 0.01 * np.arange(n), -0.2 + 0.0 * np.arange(n), 0.17 + 0.0 * np.arange(n)])
    k = 2.5 + 0.3j + 0.01 * np.arange(n)
    tangents = (random_like(k, rng=rng), rng.standard_normal(2), rng.standard_normal((2, 2)),
                rng.standard_normal((n, 3)), np.zeros(1, complex))
    c = random_like(k, rng=rng)

    def run():
        values, context = native.lattice_sum_record(True, 2, modes, k, KPARS[2], LATTICES[2], r, np.array([0.7 + 0j]),
                                                    1, [], [n], [[n], [2], [2, 2], [n, 3], [1]])
        return values, context.pushforward(*tangents), context.pullback(c)

    results = []
    try:
        for threads in (1, 8):
            native.set_num_threads(threads)
            results.append(run())
    finally:
        native.set_num_threads(None)
    assert_bitwise_equal(results[0], results[1], "set_num_threads(1) against (8)")


def test_half_cell_shell_refuses_pushforward_but_not_a_zero_cotangent():
    values, context = call(True, 1, [(1, 0)], [2.5], KPARS[1], LATTICES[1], [[0.0, 0.0, 0.65]], [0], part=3,
                           shells=[1])
    assert np.isfinite(values).all()
    with raises(ValueError, HALF_CELL):
        context.pushforward(np.ones(1, complex), np.ones(1), np.ones((1, 1)), np.ones((1, 3)), np.ones(1, complex))
    with raises(ValueError, HALF_CELL):
        context.pullback(np.ones(1))
    gradients = context.pullback(np.zeros(1))
    assert all(not np.any(g) for g in gradients)


# ---- errors ------------------------------------------------------------------------------------

R3 = [[0.1, 0.2, 0.3]]


@pytest.mark.parametrize(
    "overrides, text",
    [
        (dict(spherical=False, dim=3, a=LATTICES[3], kpar=KPARS[3], r=[[0.1, 0.2]]),
         "invalid lattice dimensions or sum component"),
        (dict(part=4), "invalid lattice dimensions or sum component"),
        (dict(spherical=False, r=R3), "invalid lattice dimensions or sum component"),
        (dict(dim=0), "invalid lattice dimensions or sum component"),
        (dict(shape=[2**40, 2**40]), "broadcast shape is too large"),
        (dict(argument_shapes=[[1], [2], [2, 2], [1, 1, 3], [1]]), "argument shapes must broadcast to output"),
        (dict(argument_shapes=[[2], [2], [2, 2], [1, 3], [1]]), "argument shapes must broadcast to output"),
        (dict(kpar=np.zeros((2, 2)), a=np.repeat(LATTICES[2], 3, axis=0)), "geometry batch lengths must agree"),
        (dict(a=np.zeros((1, 2, 2))), None),  # a lattice error of the core, passed on
        (dict(shape=[2]), "output shape must match broadcast inputs"),
        (dict(k=[2.5, 2.6], eta=[0.5, 0.6, 0.7], shape=[3],
              argument_shapes=[[3], [2], [2, 2], [1, 3], [3]]), "arrays must have equal lengths or scalar inputs"),
        (dict(part=1, eta=[0.0]), "component adjoints require an explicit nonzero Ewald split"),
    ],
)
def test_checks_run_in_step_order(overrides, text):
    args = dict(spherical=True, dim=2, modes=[(1, 0)], k=[2.5], kpar=KPARS[2], a=LATTICES[2], r=R3, eta=[0.5],
                part=0, shells=[], shape=[1], argument_shapes=[[1], [2], [2, 2], [1, 3], [1]])
    args.update(overrides)
    for function in (native.lattice_sum_context, native.lattice_sum_record):
        with pytest.raises(ValueError) as caught:
            call(**args, function=function)
        if text is not None:
            assert str(caught.value) == text
        else:
            assert str(caught.value)  # the core's own lattice text


@pytest.mark.parametrize(
    "position, bad, kind, name",
    [(3, [2.5 + 0j], TypeError, "k"), (2, "ab", TypeError, "modes"), (1, -1, OverflowError, "dim"),
     (8, 256, OverflowError, "part"), (4, np.zeros((1, 2), np.float32), TypeError, "kpar")],
)
def test_conversion_errors_name_the_argument(position, bad, kind, name):
    args = [True, 2, [(1, 0)], np.array([2.5 + 0j]), KPARS[2], LATTICES[2], np.array(R3), np.array([0.5 + 0j]), 0,
            [], [1], [[1], [2], [2, 2], [1, 3], [1]]]
    args[position] = bad
    with pytest.raises(kind) as caught:
        native.lattice_sum_record(*args)
    assert caught.value.__notes__ == [f"while processing '{name}'"]


def test_tangent_and_cotangent_texts():
    _, context = call(True, 2, [(1, 0)] * 3, [2.5], KPARS[2], LATTICES[2], R3 * 3, [0.5], shape=[3],
                      argument_shapes=[[1], [2], [2, 2], [3, 3], [1]])
    good = [np.ones(1, complex), np.ones(2), np.ones((2, 2)), np.ones((3, 3)), np.ones(1, complex)]
    assert context.pushforward(*good).shape == (3,)
    for i, bad in [(1, [np.nan, 0.0]), (1, np.ones((3, 2))), (3, np.ones((1, 3)))]:
        tangents = list(good)
        tangents[i] = bad
        shape = "[2]" if i == 1 else "[3, 3]"
        with raises(ValueError, f"tangent must be finite with shape {shape}"):
            context.pushforward(*tangents)
    with raises(ValueError, "cotangent must be finite with shape (3,)"):
        context.pullback((1.0, 2.0))
    with raises(ValueError, "cotangent must be finite with shape (3,)"):
        context.pullback((1.0, np.inf, 2.0))


@pytest.mark.parametrize("part, ufunc", [(0, "lsumsw2d_shift"), (1, "realsumsw2d_shift"), (2, "recsumsw2d_shift")])
def test_values_are_the_lattice_sum_ufuncs_bit_for_bit(part, ufunc):
    modes = [(0, 0), (1, -1), (2, 1), (3, -3)]
    k = np.array([2.5 + 0.3j, 1.1 + 0.2j, 3.0 + 0.5j, 0.7 + 0.4j])
    r = np.array([[0.1, -0.2, 0.17], [0.3, 0.05, 0.0], [-0.4, 0.2, -0.1], [0.0, 0.0, 0.3]])
    eta = np.array([0.0 + 0j]) if part == 0 else np.array([0.8 + 0j])
    values, _ = call(True, 2, modes, k, KPARS[2], LATTICES[2], r, eta, part=part)
    l, m = np.array(modes, float).T
    expected = getattr(native, ufunc)(l, m, k, KPARS[2][0], LATTICES[2][0], r, eta[0])
    assert_bitwise_equal(values, expected, ufunc)
