"""`propagation_matrix`, `interface_coefficients` and their contexts: phases,
Fresnel coefficients against the thin-film reference, the stack of two
interfaces and a layer against `layer_stack`, the derivative harness and the
refused inputs."""
import numpy as np
import pytest

import quorix_rs._native as native
import thin_film
from derivative_harness import (check_adjoint, check_pushforward, check_state, check_thread_independence,
                                random_like)

PROPAGATION_TEXT = "propagation requires finite nonempty wavevectors and displacement"
INTERFACE_TEXT = ("interface requires finite transverse components, nonzero finite wavenumbers/impedances, "
                  "and a Cartesian normal")
# Helicity to parity (0 = s, 1 = p): B -> C B C.
PARITY = np.array([[-1.0, 1.0], [1.0, 1.0]]) / np.sqrt(2.0)


def blocks_layout(value, n):
    assert value.shape == (2, 2, n, n) and value.dtype == np.complex128
    assert value.strides == (32 * n * n, 16 * n * n, 16, 16 * n)


def test_propagation_phases():
    value, context = native.propagation_matrix([(0, 0, 1)], (0, 0, 2))
    assert type(context).__name__ == "PropagationMatrixContext"
    blocks_layout(value, 1)
    np.testing.assert_allclose(value[0, 0], [[np.exp(2j)]], rtol=1e-15)
    np.testing.assert_allclose(value[1, 1], [[np.exp(2j)]], rtol=1e-15)
    assert not value[0, 1].any() and not value[1, 0].any()
    vectors = np.array([[0.3, -0.2, 0.9 + 0.01j], [0.1, 0.4, 1.3], [-0.5, 0.0, 0.2j]])
    distance = (0.7, -1.1, 0.45)
    value, _ = native.propagation_matrix(vectors, distance)
    g = vectors[:, 0] * distance[0] + vectors[:, 1] * distance[1]
    f = vectors[:, 2] * distance[2]
    np.testing.assert_allclose(value[0, 0], np.diag(np.exp(1j * (g + f))), rtol=1e-14, atol=0)
    np.testing.assert_allclose(value[1, 1], np.diag(np.exp(1j * (f - g))), rtol=1e-14, atol=0)


def test_propagation_derivatives_state_and_threads():
    rng = np.random.default_rng(2)
    vectors = np.array([[0.3, -0.2, 0.9 + 0.01j], [0.1, 0.4, 1.3], [-0.5, 0.0, 0.2 + 0.3j]])
    distance = np.array([0.7, -1.1, 0.45])
    value, context = native.propagation_matrix(vectors, distance)
    tangents = (random_like(vectors, rng=rng), rng.standard_normal(3))
    cotangent = random_like(value, rng=rng)
    check_pushforward(lambda v, d: native.propagation_matrix(v, d)[0], (vectors, distance), context, tangents)
    check_adjoint(context, tangents, cotangent)
    grad_vectors, grad_distance = context.pullback(cotangent)
    assert grad_vectors.flags.c_contiguous and grad_distance.dtype == np.float64
    # A float64 tangent of the wavevectors is read as complex.
    np.testing.assert_array_equal(context.pushforward(tangents[0].real.copy(), tangents[1]),
                                  context.pushforward(tangents[0].real + 0j, tangents[1]))
    check_state(context, (3,), derivatives=[("pushforward", tangents), ("pullback", (cotangent,))])
    assert [native.PropagationMatrixContext._state_spec(n) for n in (1, 3)] == [112, 272]

    def run():
        s, ctx = native.propagation_matrix(vectors, distance)
        return s, ctx.pushforward(*tangents), ctx.pullback(cotangent)

    check_thread_independence(run)


def test_propagation_refusals():
    _, context = native.propagation_matrix([(0, 0, 1), (0, 0, 2)], (0, 0, 1))
    cases = [
        (lambda: native.propagation_matrix([], (0, 0, 1)), ValueError, PROPAGATION_TEXT, None),
        (lambda: native.propagation_matrix([(0, 0, np.nan)], (0, 0, 1)), ValueError, PROPAGATION_TEXT, None),
        (lambda: native.propagation_matrix([(0, 0, -200j)], (0, 0, 5)), ValueError, "non-finite propagation phase",
         None),
        (lambda: native.propagation_matrix("abc", (0, 0, 1)), TypeError, "Can't extract `str` to `Vec`", "vectors"),
        (lambda: native.propagation_matrix([(0, 1)], (0, 0, 1)), ValueError, "expected a sequence of length 3 (got 2)",
         "vectors"),
        (lambda: native.propagation_matrix([(0, 0, 1)], (0, 1)), ValueError, "expected a sequence of length 3 (got 2)",
         "distance"),
        (lambda: context.pushforward(np.zeros((2, 3)), np.zeros(2)), ValueError, "tangent must be finite with shape [3]",
         None),
        (lambda: context.pushforward(np.zeros((2, 3)), np.array([0, 1j, 0])), ValueError,
         "tangent of a real input must be real", "distance"),
        (lambda: context.pushforward(np.zeros((3, 3)), np.zeros(3)), ValueError,
         "tangent must be finite with shape [2, 3]", None),
        (lambda: native.PropagationMatrixContext._state_spec(0), ValueError, "invalid native derivative state", None),
    ]
    for call, kind, text, note in cases:
        with pytest.raises(kind) as caught:
            call()
        assert str(caught.value) == text
        if note is not None:
            assert f"while processing '{note}'" in getattr(caught.value, "__notes__", [])


def to_parity(block):
    return PARITY @ block @ PARITY


def test_interface_at_normal_incidence_is_fresnel():
    value, context = native.interface_coefficients([(1, 1), (1.5, 1.5)], (1, 1 / 1.5), (0, 0), 2, False)
    assert type(context).__name__ == "InterfaceCoefficientsContext"
    blocks_layout(value, 2)
    swap = np.array([[0, 1], [1, 0]])
    np.testing.assert_allclose(value[0, 0], 0.8 * np.eye(2), atol=1e-15)
    np.testing.assert_allclose(value[1, 1], 1.2 * np.eye(2), atol=1e-15)
    # Reflection flips the helicity; in parities r_s = -0.2, r_p = 0.2 from below.
    np.testing.assert_allclose(value[1, 0], 0.2 * swap, atol=1e-15)
    np.testing.assert_allclose(value[0, 1], -0.2 * swap, atol=1e-15)


@pytest.mark.parametrize("k0, z0, k1, z1, q", [
    (1.0, 1.0, 1.5, 1 / 1.5, (0.6, 0.0)),
    (1.2 + 0.05j, 0.9, 2.0 + 0.3j, 0.45 + 0.02j, (0.3, -0.5)),
    (1.5, 1 / 1.5, 1.0, 1.0, (1.2, 0.0)),  # beyond the critical angle
])
def test_interface_at_oblique_incidence_is_fresnel(k0, z0, k1, z1, q):
    value, _ = native.interface_coefficients([(k0, k0), (k1, k1)], (z0, z1), q, 2, False)
    qn = np.hypot(*q)
    for p, polarization in enumerate("sp"):
        up_r, up_t = thin_film.coefficients([k0, k1], [z0, z1], [], qn, polarization)
        down_r, down_t = thin_film.coefficients([k1, k0], [z1, z0], [], qn, polarization)
        for block, want in ((value[0, 0], up_t), (value[1, 0], up_r), (value[1, 1], down_t), (value[0, 1], down_r)):
            parity = to_parity(block)
            np.testing.assert_allclose(parity[p, p], want, rtol=1e-13, atol=1e-13)
            assert abs(parity[p, 1 - p]) < 1e-13


def test_interface_then_layer_then_interface_is_the_layer_stack():
    ks = [(1.0, 1.0), (2.0 + 0.1j, 2.0 + 0.1j), (1.3 + 0.02j, 1.3 + 0.02j)]
    zs = [1.0, 0.5 + 0.01j, 0.77]
    q, thickness = (0.4, -0.3), 0.8
    per_channel, _ = native.layer_stack(ks, zs, [q], [thickness], 2, False)
    kz = [thin_film.normal_wavenumber(k, np.hypot(*q)) for k in ks[1]]
    bottom, _ = native.interface_coefficients(ks[:2], zs[:2], q, 2, False)
    layer, _ = native.propagation_matrix([(q[0], q[1], kz[0]), (q[0], q[1], kz[1])], (0, 0, thickness))
    top, _ = native.interface_coefficients(ks[1:], zs[1:], q, 2, False)
    below, _ = native.smatrix_add(bottom, layer)
    stack, _ = native.smatrix_add(below, top)
    np.testing.assert_allclose(stack, per_channel[0], rtol=1e-12, atol=1e-12)
    for p, polarization in enumerate("sp"):
        r, t = thin_film.coefficients([k[0] for k in ks], zs, [thickness], np.hypot(*q), polarization)
        np.testing.assert_allclose(to_parity(stack[0, 0])[p, p], t, rtol=1e-12)
        np.testing.assert_allclose(to_parity(stack[1, 0])[p, p], r, rtol=1e-12)


def test_interface_fixed_q_derivatives_state_and_threads():
    ks = np.array([[1.2 + 0.05j, 1.25 + 0.04j], [2.0 + 0.3j, 1.9 + 0.25j]])  # lossy and chiral
    zs = np.array([0.9 + 0.0j, 0.45 + 0.02j])
    q = np.array([0.3, -0.5])
    value, context = native.interface_coefficients(ks, zs, q, 2, False)
    fixed, fixed_context = native.interface_coefficients(ks, zs, q, 2, True)
    np.testing.assert_array_equal(value, fixed)
    rng = np.random.default_rng(4)
    tangents = random_like(ks, zs, q, rng=rng)
    cotangent = random_like(value, rng=rng)
    check_pushforward(lambda a, b, c: native.interface_coefficients(a, b, c, 2, False)[0], (ks, zs, q), context,
                      tangents)
    for ctx in (context, fixed_context):
        check_adjoint(ctx, tangents, cotangent)
    # Held-fixed transverse components have no derivative.
    no_q = (tangents[0], tangents[1], np.zeros(2))
    np.testing.assert_allclose(fixed_context.pushforward(*tangents), fixed_context.pushforward(*no_q), atol=0)
    check_state(context, (), derivatives=[("pushforward", tangents), ("pullback", (cotangent,))])
    assert native.InterfaceCoefficientsContext._state_spec() == 634

    def run():
        s, ctx = native.interface_coefficients(ks, zs, q, 2, False)
        return s, ctx.pushforward(*tangents), ctx.pullback(cotangent)

    check_thread_independence(run)


def test_interface_refusals():
    good = ([(1, 1), (1.5, 1.5)], (1, 1 / 1.5), (0.2, 0))
    _, context = native.interface_coefficients(*good, 2, False)
    # k = |q| in the lower medium: a grazing channel.
    _, threshold = native.interface_coefficients([(1, 1), (1.5, 1.5)], (1, 1 / 1.5), (1.0, 0), 2, False)
    cases = [
        (lambda: native.interface_coefficients(*good, 3, False), ValueError, INTERFACE_TEXT, None),
        (lambda: native.interface_coefficients([(0, 1), (1.5, 1.5)], good[1], good[2], 2, False), ValueError,
         INTERFACE_TEXT, None),
        (lambda: native.interface_coefficients(*good, -1, False), OverflowError, None, "axis"),
        (lambda: native.interface_coefficients(*good, 2, 1), TypeError, None, "fixed_q"),
        (lambda: native.interface_coefficients([(1, 1)], good[1], good[2], 2, False), ValueError,
         "expected a sequence of length 2 (got 1)", "ks"),
        (lambda: context.pullback(np.zeros((2, 2, 3, 3))), ValueError,
         "cotangent must be finite with shape (2, 2, 2, 2)", None),
        (lambda: context.pushforward(np.zeros((2, 2)), np.zeros(3), np.zeros(2)), ValueError,
         "tangent must be finite with shape [2]", None),
        (lambda: threshold.pushforward(np.zeros((2, 2)), np.zeros(2), np.zeros(2)), ValueError,
         "interface derivative is undefined at an exact diffraction threshold", None),
        (lambda: threshold.pullback(np.zeros((2, 2, 2, 2))), ValueError,
         "interface derivative is undefined at an exact diffraction threshold", None),
    ]
    for call, kind, text, note in cases:
        with pytest.raises(kind) as caught:
            call()
        if text is not None:
            assert str(caught.value) == text
        if note is not None:
            assert f"while processing '{note}'" in getattr(caught.value, "__notes__", [])
