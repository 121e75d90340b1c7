"""Cylindrical translation coefficients from Python: Z_d(x) e^{i (d phi + a b)}
against scipy's hankel1 and jv, derivatives in all four arguments against
central differences and the adjoint identity, broadcasting, and the texts."""
import numpy as np
import pytest
import scipy.special as sc

import quorix_rs._native as native

from derivative_harness import check_adjoint, check_pushforward, check_thread_independence, random_like

RNG = np.random.default_rng(51)


def record(orders, args, singular):
    args = [np.atleast_1d(np.asarray(a, complex)) for a in args]
    n = max([len(orders)] + [len(a) for a in args])
    return native.cylindrical_translation_record(list(orders), args, singular, [n], [[len(a)] for a in args])


def inputs(n):
    orders = RNG.integers(-9, 10, n)
    x = RNG.uniform(0.3, 12, n) + 0.2j * RNG.standard_normal(n)
    phi = RNG.uniform(-3, 3, n) + 0.1j * RNG.standard_normal(n)
    a = RNG.standard_normal(n) + 0.1j * RNG.standard_normal(n)
    b = RNG.standard_normal(n) + 0.05j * RNG.standard_normal(n)
    return orders, (x, phi, a, b)


@pytest.mark.parametrize("singular", [True, False])
def test_values_match_scipy(singular):
    orders, (x, phi, a, b) = inputs(200)
    values, _ = record(orders, (x, phi, a, b), singular)
    radial = sc.hankel1(orders, x) if singular else sc.jv(orders, x)
    want = radial * np.exp(1j * (orders * phi + a * b))
    np.testing.assert_allclose(values, want, rtol=2e-13, atol=0)


@pytest.mark.parametrize("singular", [True, False])
def test_derivatives_match_central_differences_and_the_adjoint(singular):
    orders, args = inputs(40)
    values, context = record(orders, args, singular)
    tangents = random_like(*args, rng=RNG)
    evaluate = lambda *a: record(orders, a, singular)[0]  # noqa: E731
    check_pushforward(evaluate, args, context, tangents, rtol=1e-6, atol=1e-9)
    for axis in range(4):
        unit = tuple(np.ones_like(a) if i == axis else np.zeros_like(a) for i, a in enumerate(args))
        check_pushforward(evaluate, args, context, unit, rtol=1e-6, atol=1e-9)
    check_adjoint(context, tangents, random_like(values, rng=RNG))


def test_broadcast_gradients_and_thread_independence():
    orders, (x, phi, a, b) = inputs(3000)
    args = (x, phi[:1], a, b[:1])
    values, context = record(orders, args, True)
    gradients = context.pullback(np.ones(3000, complex))
    assert [g.shape for g in gradients] == [(3000,), (1,), (3000,), (1,)]
    check_adjoint(context, random_like(*args, rng=RNG), random_like(values, rng=RNG))
    tangents = random_like(*args, rng=RNG)
    cotangent = random_like(values, rng=RNG)

    def run():
        v, c = record(orders, args, True)
        return v, c.pushforward(*tangents), c.pullback(cotangent)

    check_thread_independence(run)


def test_context_and_texts():
    args = [np.ones(4, complex)] * 4
    shapes = [[4]] * 4
    context = native.cylindrical_translation_context([1, 2, 3, 4], args, True, [4], shapes)
    _, recorded = native.cylindrical_translation_record([1, 2, 3, 4], args, True, [4], shapes)
    t = random_like(*args, rng=RNG)
    np.testing.assert_array_equal(context.pushforward(*t), recorded.pushforward(*t))
    with pytest.raises(ValueError, match=r"^expected 4 argument tangents$"):
        context.pushforward(*t[:3])
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(4,\)$"):
        context.pullback(np.ones(3, complex))
    with pytest.raises(ValueError, match=r"^output shape must match broadcast inputs$"):
        native.cylindrical_translation_context([1, 2, 3, 4], args, True, [5], shapes)
    with pytest.raises(ValueError, match=r"^require \|order difference\| <= 256 and equal lengths or scalar inputs$"):
        native.cylindrical_translation_record([257], args, True, [4], shapes)
    with pytest.raises(ValueError, match=r"^require \|order difference\| <= 256 and equal lengths or scalar inputs$"):
        native.cylindrical_translation_context([1, 2], args, True, [4], shapes)
    with pytest.raises(ValueError, match=r"^expected a sequence of length 4 \(got 3\)") as caught:
        native.cylindrical_translation_record([1], args[:3], True, [4], shapes)
    assert caught.value.__notes__ == ["while processing 'arguments'"]
    for orders in ("1234", [1.5]):
        with pytest.raises(TypeError) as caught:
            native.cylindrical_translation_record(orders, args, True, [4], shapes)
        assert caught.value.__notes__ == ["while processing 'orders'"]
    assert native.cylindrical_translation_record.__text_signature__ == (
        "(orders, arguments, singular, shape, argument_shapes)")
    assert native.cylindrical_translation_record.__doc__.endswith(
        "Record translation coefficients of cylindrical mode pairs: `cw::polar_translation_array`.")
    assert native.cylindrical_translation_context.__doc__.endswith(
        "Reconstruct cylindrical-translation inputs without evaluating coefficients.")
    cls = native.CylindricalTranslationContext
    assert cls.__module__ == "quorix_rs._native"
    assert sorted(n for n in vars(cls) if not n.startswith("__")) == ["pullback", "pushforward"]
