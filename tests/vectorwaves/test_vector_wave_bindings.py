"""Vector harmonics and vector waves from Python: values of every function
name against scipy-built waves, derivatives against central differences and
the adjoint identity, broadcast gradients, thread independence, the shared
plane-wave path and the texts in check order."""
import numpy as np
import pytest

import quorix_rs._native as native

from derivative_harness import check_adjoint, check_pushforward, check_thread_independence, random_like
import vector_wave_oracles as oracle

RNG = np.random.default_rng(53)

ARGUMENTS = {"vsh": 2, "sph": 2, "vsw": 3, "vpw": 6}


def argument_count(name):
    if name.startswith("vcw"):
        return 4 if name.endswith("M") else 5
    return ARGUMENTS[name[:3]]


def record(name, labels, args, context=False):
    args = [np.atleast_1d(np.asarray(a, complex)) for a in args]
    n = max([len(labels)] + [len(a) for a in args])
    call = native.vector_wave_context if context else native.vector_wave_record
    return call(name, labels, args, [n], [[len(a)] for a in args])


def random_labels(n, lmax=6):
    l = RNG.integers(0, lmax + 1, n)
    m = RNG.integers(-lmax, lmax + 1, n)
    pol = RNG.integers(0, 2, n)
    return [(int(a), int(b), int(c)) for a, b, c in zip(l, m, pol)]


def inputs(name, n, complex_angles=False):
    """Arguments of `name` for n elements, away from poles, branch cuts and zeros."""
    return [np.asarray(a, complex) for a in _inputs(name, n, complex_angles)]


def _inputs(name, n, complex_angles):
    wiggle = (lambda: 0.05j * RNG.standard_normal(n)) if complex_angles else (lambda: 0)
    theta = RNG.uniform(0.3, 2.8, n) + wiggle()
    phi = RNG.uniform(-3, 3, n) + wiggle()
    if name.startswith(("vsh", "sph")):
        return [theta, phi]
    if name.startswith("vsw"):
        return [RNG.uniform(0.2, 9, n) + 0.2j * RNG.standard_normal(n), theta, phi]
    if name.startswith("vcw"):
        kz = RNG.uniform(-1, 1, n) + 0.1j * RNG.standard_normal(n)
        xrho = RNG.uniform(0.2, 9, n) + 0.2j * RNG.standard_normal(n)
        z = RNG.standard_normal(n) + 0.1j * RNG.standard_normal(n)
        k = RNG.uniform(1.5, 3, n) + 0.1j * RNG.standard_normal(n)
        return [kz, xrho, phi, z, k][:argument_count(name)]
    k = RNG.standard_normal((3, n)) + 0.1j * RNG.standard_normal((3, n))
    r = RNG.standard_normal((3, n)) + 0.05j * RNG.standard_normal((3, n))
    return [*k, *r]


def expected(name, labels, args):
    """The oracle at real angles (the arguments' imaginary parts must be 0 there)."""
    l, m, pol = (np.array(c) for c in zip(*labels))
    args = list(args)
    angles = {"vsh": (0, 1), "sph": (0, 1), "vsw": (1, 2)}.get(name[:3], ())
    for a in angles:
        assert not np.any(args[a].imag)
        args[a] = args[a].real
    if name == "sph_harm":
        return oracle.harmonic(l, m, *args)
    if name.startswith("vsh"):
        return oracle.vsh(name[-1], l, m, *args)
    wave = name[-1]
    if name.startswith("vsw"):
        return oracle.vsw(wave, "_r" not in name, l, m, pol, *args)
    if name.startswith("vcw"):
        return oracle.vcw(wave, "_r" not in name, m, pol, *args)
    return oracle.vpw(wave, pol, *args)


NAMES = ["vsh_X", "vsh_Y", "vsh_Z", "sph_harm", "vsw_M", "vsw_N", "vsw_A", "vsw_rM", "vsw_rN", "vsw_rA",
         "vcw_M", "vcw_N", "vcw_A", "vcw_rM", "vcw_rN", "vcw_rA", "vpw_M", "vpw_N", "vpw_A"]


@pytest.mark.parametrize("name", NAMES)
def test_values_match_scipy_waves(name):
    n = 40
    labels = random_labels(n)
    args = inputs(name, n)
    values, context = record(name, labels, args)
    shape = (n,) if name == "sph_harm" else (n, 3)
    assert values.shape == shape and values.dtype == complex and values.flags.c_contiguous
    assert values.flags.owndata or values.base is not None
    np.testing.assert_allclose(values, expected(name, labels, args), rtol=1e-11, atol=1e-13)
    assert type(context) is native.VectorWaveContext


def test_labels_polarization_follows_the_name():
    args = inputs("vsw_M", 5)
    m_wave = record("vsw_M", [(1, 0, 1)], args)[0]
    np.testing.assert_array_equal(m_wave, record("vsw_M", [(1, 0, 0)], args)[0])
    np.testing.assert_allclose(m_wave, expected("vsw_M", [(1, 0, 0)] * 5, args), rtol=1e-12)
    np.testing.assert_array_equal(record("vsw_N", [(1, 0, 0)], args)[0], record("vsw_N", [(1, 0, 1)], args)[0])
    for name in ("vsw_A", "vsw_rA"):
        n_wave = record(name[:-1] + "N", [(1, 0, 0)], args)[0]
        m_only = record(name[:-1] + "M", [(1, 0, 0)], args)[0]
        for pol, sign in ((0, -1), (1, 1)):
            np.testing.assert_allclose(record(name, [(1, 0, pol)], args)[0], (n_wave + sign * m_only) / np.sqrt(2),
                                       rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(record("sph_harm", [(2, 1, 1)], args[1:])[0],
                               -1j * record("vsh_Z", [(2, 1, 0)], args[1:])[0][:, 0], rtol=0, atol=0)


@pytest.mark.parametrize("name", NAMES)
def test_derivatives_match_central_differences_and_the_adjoint(name):
    n = 12
    labels = random_labels(n, lmax=4)
    args = tuple(inputs(name, n, complex_angles=True))
    values, context = record(name, labels, args)
    evaluate = lambda *a: record(name, labels, a)[0]  # noqa: E731
    tangents = random_like(*args, rng=RNG)
    check_pushforward(evaluate, args, context, tangents, rtol=1e-6, atol=1e-9)
    for slot in range(len(args)):  # one slot at a time, along a complex direction
        unit = tuple((1 + 0.5j) * np.ones(n) if i == slot else np.zeros(n, complex) for i in range(len(args)))
        check_pushforward(evaluate, args, context, unit, rtol=1e-6, atol=1e-9)
    check_adjoint(context, tangents, random_like(values, rng=RNG))


@pytest.mark.parametrize("name", ["vsw_rN", "vcw_A", "vpw_N", "sph_harm"])
def test_length_one_arguments_get_summed_gradients_bitwise_on_any_thread_count(name):
    for n in (1023, 1024):
        args = [a if i % 2 else a[:1] for i, a in enumerate(inputs(name, n))]
        labels = random_labels(n, lmax=3)
        values, context = record(name, labels, args)
        gradients = context.pullback(np.ones_like(values))
        assert [g.shape for g in gradients] == [a.shape for a in args]
        check_adjoint(context, random_like(*args, rng=RNG), random_like(values, rng=RNG))
        tangents = random_like(*args, rng=RNG)
        cotangent = random_like(values, rng=RNG)

        def run():
            v, c = record(name, labels, args)
            return v, c.pushforward(*tangents), c.pullback(cotangent)

        check_thread_independence(run)


def test_harmonic_z_gradients_of_a_radial_cotangent():
    theta, phi = 0.7 + 0.1j, 0.4 - 0.2j
    for l, m in ((3, 2), (4, -1), (2, 0)):
        _, context = record("vsh_Z", [(l, m, 0)], [[theta], [phi]])
        g_theta, g_phi = context.pullback(np.array([[1, 0, 0]], complex))
        # Z_r = i Y: d/dtheta = i dY/dtheta, d/dphi = -m Y; complex angles by mpmath-free continuation
        step = 1e-6
        d_theta = (record("vsh_Z", [(l, m, 0)], [[theta + step], [phi]])[0]
                   - record("vsh_Z", [(l, m, 0)], [[theta - step], [phi]])[0])[0, 0] / (2 * step)
        y = -1j * record("vsh_Z", [(l, m, 0)], [[theta], [phi]])[0][0, 0]
        np.testing.assert_allclose(g_theta, [np.conj(d_theta)], rtol=1e-8)
        np.testing.assert_allclose(g_phi, [np.conj(-m * y)], rtol=1e-13, atol=1e-15)
        real_theta = record("vsh_Z", [(l, m, 0)], [[0.7], [0.4]])[1].pullback(np.array([[1, 0, 0]], complex))[0]
        np.testing.assert_allclose(real_theta, np.conj(1j * oracle.harmonic_dtheta(l, m, 0.7, 0.4)), rtol=1e-12)


def test_cylindrical_n_wave_at_k_equal_kz():
    args = [[1.5 + 0j], [2.0 + 0j], [0.3 + 0j], [0.2 + 0j], [1.5 + 0j]]
    values, context = record("vcw_N", [(0, 2, 0)], args)
    assert np.all(np.isfinite(values))
    zeros = [np.zeros(1, complex)] * 5
    np.testing.assert_array_equal(context.pushforward(*zeros), np.zeros((1, 3)))
    for slot in range(5):
        with pytest.raises(ValueError, match="^non-finite vector wave or undefined derivative$"):
            context.pushforward(*[np.ones(1, complex) if i == slot else zeros[0] for i in range(5)])
    with pytest.raises(ValueError, match="^non-finite vector wave or undefined derivative$"):
        context.pullback(np.ones((1, 3), complex))
    gradients = context.pullback(np.zeros((1, 3), complex))
    assert all(np.array_equal(g, np.zeros(1)) for g in gradients)
    with pytest.raises(ValueError, match="^cylindrical N waves require nonzero k$"):
        record("vcw_N", [(0, 2, 0)], args[:4] + [[0j]])


def test_shared_plane_wave_path_equals_per_element_wavevectors():
    n = 50
    k = [np.array([0.6 + 0.1j]), np.array([-0.3 + 0.02j]), np.array([0.8 - 0.05j])]
    r = list(RNG.standard_normal((3, n)) + 0.1j * RNG.standard_normal((3, n)))
    for name, pol in (("vpw_M", 0), ("vpw_N", 1), ("vpw_A", 0), ("vpw_A", 1)):
        shared_values, shared = record(name, [(0, 0, pol)], k + r)
        each = [np.repeat(a, n) for a in k]
        each_values, general = record(name, [(0, 0, pol)] * n, each + r)
        np.testing.assert_allclose(shared_values, each_values, rtol=0, atol=1e-15)
        tangents = random_like(*(each + r), rng=RNG)
        shared_tangents = [t[:1] for t in tangents[:3]] + list(tangents[3:])
        forward = shared.pushforward(*shared_tangents)
        np.testing.assert_allclose(forward, general.pushforward(*[np.repeat(t, n) for t in shared_tangents[:3]],
                                                                *tangents[3:]), rtol=0, atol=1e-14)
        cotangent = random_like(shared_values, rng=RNG)
        for a, b in zip(shared.pullback(cotangent), general.pullback(cotangent)):
            np.testing.assert_allclose(a, b.sum() if a.shape == (1,) else b, rtol=1e-13, atol=1e-13)


def test_shared_plane_wave_path_errors():
    n = 5
    axis = [[0j], [0j], [1.0 + 0j]]
    r = [np.linspace(0, 1, n) + 0j] * 3
    values, context = record("vpw_N", [(0, 0, 0)], axis + r)
    assert np.all(np.isfinite(values))
    zeros = [np.zeros(1, complex)] * 3
    assert np.all(np.isfinite(context.pushforward(*zeros, *random_like(*r, rng=RNG))))
    text = "^plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors$"
    with pytest.raises(ValueError, match=text):
        context.pullback(np.ones((n, 3), complex))
    with pytest.raises(ValueError, match=text):
        context.pushforward(np.ones(1, complex), *zeros[1:], *r)
    assert all(np.array_equal(g, np.zeros_like(g)) for g in context.pullback(np.zeros((n, 3), complex)))
    bad = [a.copy() for a in r]
    bad[1][3] = np.nan
    with pytest.raises(ValueError, match="^field position must be finite$"):
        record("vpw_N", [(0, 0, 0)], axis + bad)
    with pytest.raises(ValueError, match=r"^require finite wave arguments, 0 <= l <= 128, \|m\| <= 128 and "
                                         r"polarization 0 or 1$"):
        record("vpw_A", [(0, 0, 2)], axis + bad)
    far = [a.copy() for a in r]
    far[0][2] = -3000j  # exp(i k.r) overflows at one element
    slanted = [[0.5 + 0j], [0.1 + 0j], [1.0 + 0j]]
    context = record("vpw_N", [(0, 0, 0)], slanted + far, context=True)
    with pytest.raises(ValueError, match="^non-finite plane-wave pushforward$"):
        context.pushforward(*random_like(*(slanted + far), rng=RNG))
    with pytest.raises(ValueError, match="^non-finite plane-wave pullback$"):
        context.pullback(np.ones((n, 3), complex))


def test_context_equals_record_and_evaluates_nothing():
    labels = random_labels(6)
    args = inputs("vsw_rA", 6)
    values, recorded = record("vsw_rA", labels, args)
    rebuilt = record("vsw_rA", labels, args, context=True)
    tangents = random_like(*args, rng=RNG)
    np.testing.assert_array_equal(rebuilt.pushforward(*tangents), recorded.pushforward(*tangents))
    # an invalid label is only met when a wave is evaluated
    lazy = record("vsw_N", [(200, 0, 0)], args, context=True)
    with pytest.raises(ValueError, match="^require finite wave arguments"):
        lazy.pushforward(*[np.zeros(6, complex)] * 3)


def test_scalar_harmonic_shapes_and_cotangent():
    theta, phi = inputs("sph_harm", 6)
    values, context = native.vector_wave_record("sph_harm", [(2, 1, 0)], [theta, phi], [2, 3], [[2, 3], [2, 3]])
    assert values.shape == (2, 3)
    assert context.pushforward(theta.reshape(2, 3), phi.reshape(2, 3)).shape == (2, 3)
    assert [g.shape for g in context.pullback(np.ones((2, 3), complex))] == [(2, 3), (2, 3)]
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 3\)$"):
        context.pullback(np.ones((2, 3, 3), complex))


def test_empty_inputs():
    args = [np.zeros(0, complex), np.ones(1, complex), np.full(1, 0.2 + 0j)]
    values, context = native.vector_wave_record("vsw_N", [(1, 0, 0)], args, [0], [[0], [1], [1]])
    assert values.shape == (0, 3)
    gradients = context.pullback(np.zeros((0, 3), complex))
    assert [g.shape for g in gradients] == [(0,), (1,), (1,)]
    assert np.array_equal(gradients[1], [0])


def test_texts_in_check_order():
    args7 = [np.ones(7, complex)] * 3
    shapes7 = [[7]] * 3
    for name in ("vsw_rX", "VSW_A", ""):
        with pytest.raises(ValueError, match="^unknown vector-wave function$"):
            native.vector_wave_record(name, [(1, 0, 0)], args7, [7], shapes7)
    with pytest.raises(ValueError, match="^wave arguments must match the function$"):
        native.vector_wave_record("vcw_N", [(1, 0, 0)], [np.ones(7, complex)] * 4, [7], [[7]] * 4)
    with pytest.raises(ValueError, match="^wave arguments must match the function$"):
        native.vector_wave_context("vcw_N", [(1, 0, 0)], [np.ones(7, complex)] * 5, [7], [[7]] * 4)
    with pytest.raises(ValueError, match="^broadcast shape is too large$"):
        native.vector_wave_record("vsw_N", [(1, 0, 0)], args7, [2**40, 2**40], shapes7)
    with pytest.raises(ValueError, match="^argument shapes must broadcast to output$"):
        native.vector_wave_record("vsw_N", [(1, 0, 0)], args7, [7], [[7], [3], [7]])
    for call in (native.vector_wave_record, native.vector_wave_context):
        with pytest.raises(ValueError, match="^output shape must match broadcast inputs$"):
            call("vsw_N", [(1, 0, 0)], args7, [8], [[8]] * 3)
        with pytest.raises(ValueError, match="^wave arrays must have equal lengths or scalar inputs$"):
            call("vsw_N", [(1, 0, 0)] * 2, [np.ones(3, complex)] * 3, [3], [[3]] * 3)
    _, context = native.vector_wave_record("vpw_A", [(0, 0, 1)], [np.ones(7, complex)] * 6, [7], [[7]] * 6)
    with pytest.raises(ValueError, match="^expected 6 argument tangents$"):
        context.pushforward(*[np.ones(7, complex)] * 5)
    bad = [np.ones(7, complex)] * 6
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[7\]$"):
        context.pushforward(*bad[:5], np.full(7, np.nan, complex))
    _, broad = native.vector_wave_record("vsw_N", [(1, 0, 0)] * 7, [np.ones(1, complex)] * 3, [7], [[1]] * 3)
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[1\]$"):
        broad.pushforward(*[np.ones(7, complex)] * 3)
    _, sph = record("sph_harm", [(2, 1, 0)], inputs("sph_harm", 5))
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(5,\)$"):
        sph.pullback(np.ones((5, 3), complex))
    for bad_arguments in ([np.ones(7, float)] * 3, [np.ones((7, 1), complex)] * 3, [[1j] * 7] * 3):
        with pytest.raises(TypeError) as caught:
            native.vector_wave_record("vsw_N", [(1, 0, 0)], bad_arguments, [7], shapes7)
        assert caught.value.__notes__ == ["while processing 'arguments'"]
    with pytest.raises(TypeError) as caught:
        native.vector_wave_record("vsw_N", "abc", args7, [7], shapes7)
    assert caught.value.__notes__ == ["while processing 'labels'"]


def test_module_entries():
    assert native.vector_wave_record.__text_signature__ == "(function, labels, arguments, shape, argument_shapes)"
    assert native.vector_wave_record.__doc__.endswith(
        "Record vector spherical harmonics or vector waves: `vectorwaves::vector_wave_array`.")
    assert native.vector_wave_context.__doc__.endswith(
        "Reconstruct vector-wave derivative inputs without evaluating the waves.")
    cls = native.VectorWaveContext
    assert cls.__module__ == "quorix_rs._native" and not cls.__doc__
    assert sorted(n for n in vars(cls) if not n.startswith("__")) == ["pullback", "pushforward"]
    assert cls.pushforward.__text_signature__ == "($self, *tangents)"
    assert cls.pullback.__text_signature__ == "($self, cotangent)"
    with pytest.raises(TypeError):
        cls()


def test_lowest_failing_element_is_reported_on_any_thread_count():
    n = 3000
    x, theta, phi = inputs("vsw_N", n)
    x[2000] = 0  # outgoing waves are singular at zero
    labels = [(2, 1, 0)] * n
    labels[2500] = (200, 0, 0)  # an invalid degree, later
    try:
        for threads in (1, 4):
            native.set_num_threads(threads)
            with pytest.raises(ValueError, match="^outgoing spherical waves are singular at zero$"):
                record("vsw_N", labels, [x, theta, phi])
    finally:
        native.set_num_threads(None)
