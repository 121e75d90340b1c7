"""Checks that every derivative context of quorix_rs._native must pass.

A context differentiates a map f from its differentiable inputs x_1..x_p to
its outputs y_1..y_q: `pushforward(t_1, ..., t_p)` gives J t (one array, or a
tuple of q), `pullback(c_1, ..., c_q)` gives J^H c (one gradient, or a tuple of
p). Inputs and outputs are complex or real arrays (or real scalars); every
pairing is Re<a, b> = Re sum(conj(a) b), so a real tangent meets the real part
of a complex gradient.

    rng = np.random.default_rng(1)
    values, context = native.solve(a, b)
    check_adjoint(context, random_like(a, b, rng=rng), random_like(values, rng=rng))
    check_pushforward(lambda a, b: native.solve(a, b)[0], (a, b), context, random_like(a, b, rng=rng))
    check_state(context, (n, m), derivatives=[("pullback", (values,))])
    check_thread_independence(lambda: record_and_differentiate(...))

Each check fails with a message naming the pair of methods (or the state
method), the output or argument index, the entry and the numbers compared.
"""
import struct

import numpy as np

import quorix_rs._native as native

INVALID_STATE = "invalid native derivative state"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def as_tuple(result):
    """A derivative method's result as a tuple (a bare array or float is one item)."""
    return result if isinstance(result, tuple) else (result,)


def pair(a, b):
    """Re<a, b> = Re sum(conj(a) b) over all entries; real arrays pair by real parts."""
    return float(np.real(np.vdot(np.asarray(a).ravel(), np.asarray(b).ravel())))


def random_like(*templates, rng):
    """Standard normal arrays of the templates' shapes (complex where a template
    is complex); a Python float template gives a float. One item: returned bare."""
    made = []
    for template in templates:
        if isinstance(template, float):
            made.append(float(rng.standard_normal()))
            continue
        template = np.asarray(template)
        value = rng.standard_normal(template.shape)
        if np.iscomplexobj(template):
            value = value + 1j * rng.standard_normal(template.shape)
        made.append(value)
    return tuple(made) if len(made) != 1 else made[0]


def _is_complex(value):
    return np.iscomplexobj(value)


def check_adjoint(context, tangents, cotangents, *, rtol=1e-12):
    """The dot test Re<c, J t> = sum_i Re<g_i, t_i> with g = pullback(c); each
    gradient has its input's shape, complex exactly where the tangent is.
    `tangents` and `cotangents` are tuples (or one array each)."""
    tangents, cotangents = as_tuple(tangents), as_tuple(cotangents)
    forward = as_tuple(context.pushforward(*tangents))
    gradients = as_tuple(context.pullback(*cotangents))
    name = type(context).__name__
    assert len(forward) == len(cotangents), (
        f"{name}.pushforward gives {len(forward)} outputs, pullback takes {len(cotangents)} cotangents")
    assert len(gradients) == len(tangents), (
        f"{name}.pullback gives {len(gradients)} gradients, pushforward takes {len(tangents)} tangents")
    for i, (gradient, tangent) in enumerate(zip(gradients, tangents)):
        assert np.shape(gradient) == np.shape(tangent), (
            f"{name}.pullback gradient {i}: shape {np.shape(gradient)}, its input has {np.shape(tangent)}")
        assert _is_complex(gradient) == _is_complex(tangent), (
            f"{name}.pullback gradient {i}: {np.asarray(gradient).dtype} for a "
            f"{np.asarray(tangent).dtype} input")
    for k, (output, cotangent) in enumerate(zip(forward, cotangents)):
        assert np.shape(output) == np.shape(cotangent), (
            f"{name}.pushforward output {k}: shape {np.shape(output)}, its cotangent has {np.shape(cotangent)}")
    outputs = [pair(c, y) for c, y in zip(cotangents, forward)]
    inputs = [pair(g, t) for g, t in zip(gradients, tangents)]
    lhs, rhs = sum(outputs), sum(inputs)
    # The scale of the sums: cancellation between terms is not an error.
    scale = sum(np.linalg.norm(np.ravel(c)) * np.linalg.norm(np.ravel(y)) for c, y in zip(cotangents, forward))
    scale = max(scale, sum(np.linalg.norm(np.ravel(g)) * np.linalg.norm(np.ravel(t))
                           for g, t in zip(gradients, tangents)))
    assert abs(lhs - rhs) <= rtol * scale, (
        f"{name} pushforward/pullback: Re<c, J t> = {lhs!r} (per output {outputs}) but "
        f"sum Re<g_i, t_i> = {rhs!r} (per input {inputs}); difference {abs(lhs - rhs):.3e} "
        f"> {rtol:g} x scale {scale:.3e}")


def _index(at, shape):
    """The position of flat entry `at` in an array of `shape`, as plain ints."""
    return tuple(int(i) for i in np.unravel_index(at, shape)) if shape else ()


def _worst(difference):
    flat = np.ravel(difference)
    at = int(np.argmax(flat)) if flat.size else 0
    return at, _index(at, np.shape(difference))


def check_pushforward(value, inputs, context, tangents, *, h=1e-6, rtol=1e-6, atol=0.0):
    """pushforward(t) against the central difference (f(x + h t) - f(x - h t)) / 2h,
    output by output; `value(*inputs)` gives the output (or a tuple of them)."""
    inputs, tangents = as_tuple(inputs), as_tuple(tangents)
    forward = as_tuple(context.pushforward(*tangents))
    plus = as_tuple(value(*(x + h * t for x, t in zip(inputs, tangents))))
    minus = as_tuple(value(*(x - h * t for x, t in zip(inputs, tangents))))
    name = type(context).__name__
    assert len(forward) == len(plus), f"{name}.pushforward gives {len(forward)} outputs, the value {len(plus)}"
    for k, (out, p, m) in enumerate(zip(forward, plus, minus)):
        difference = (np.asarray(p) - np.asarray(m)) / (2 * h)
        assert np.shape(out) == np.shape(difference), (
            f"{name}.pushforward output {k}: shape {np.shape(out)}, the value has {np.shape(difference)}")
        error = np.abs(np.asarray(out) - difference)
        allowed = rtol * max(np.max(np.abs(out), initial=0.0), np.max(np.abs(difference), initial=0.0)) + atol
        at, index = _worst(error)
        assert np.all(error <= allowed), (
            f"{name}.pushforward output {k} entry {index}: {np.ravel(out)[at].item()!r} but central difference "
            f"{np.ravel(difference)[at].item()!r}; error {np.ravel(error)[at]:.3e} > allowed {allowed:.3e}")


def _flatten(result, path=()):
    """(path, leaf) for every array or number in nested tuples and lists."""
    if isinstance(result, (tuple, list)):
        for i, item in enumerate(result):
            yield from _flatten(item, path + (i,))
    else:
        yield path, result


def _bits(leaf):
    if isinstance(leaf, np.ndarray):
        return leaf.dtype.str, leaf.shape, np.ascontiguousarray(leaf).tobytes()
    if isinstance(leaf, (float, complex, int, bool)):
        return type(leaf).__name__, (), struct.pack("<dd", complex(leaf).real, complex(leaf).imag)
    return type(leaf).__name__, (), None  # compared by type alone (a context)


def assert_bitwise_equal(first, second, what):
    """Equal nested results: same structure, dtypes, shapes and bytes (NaN
    payloads and signed zeros included); names the item and entry that differ."""
    a, b = list(_flatten(first)), list(_flatten(second))
    assert [p for p, _ in a] == [p for p, _ in b], f"{what}: result structures differ"
    for (path, x), (_, y) in zip(a, b):
        (kind_x, shape_x, bytes_x), (kind_y, shape_y, bytes_y) = _bits(x), _bits(y)
        assert (kind_x, shape_x) == (kind_y, shape_y), (
            f"{what}, item {path}: {kind_x} of shape {shape_x} against {kind_y} of shape {shape_y}")
        if bytes_x == bytes_y:
            continue
        xs, ys = np.ravel(np.asarray(x)), np.ravel(np.asarray(y))
        at = next(i for i in range(xs.size) if xs[i:i + 1].tobytes() != ys[i:i + 1].tobytes())
        raise AssertionError(f"{what}, item {path} entry {_index(at, shape_x)}: {xs[at].item()!r} against "
                             f"{ys[at].item()!r}")


def check_state(context, sizes, *, derivatives=(), invalid=INVALID_STATE):
    """The saved-state protocol: `_state` is a 1-D uint8 array of exactly
    `_state_spec(*sizes)` bytes; `_from_state` gives a context of the same class
    whose state is byte-identical and whose derivatives, each a (method name,
    arguments) pair, are bitwise equal; empty, truncated and extended states
    raise ValueError `invalid`; a non-contiguous one TypeError."""
    cls = type(context)
    name = cls.__name__
    state = context._state()
    assert isinstance(state, np.ndarray) and state.dtype == np.uint8 and state.ndim == 1, (
        f"{name}._state gives {type(state).__name__} {getattr(state, 'dtype', '')}")
    assert state.flags.writeable, f"{name}._state gives a read-only array"
    expected = cls._state_spec(*sizes)
    assert type(expected) is int and state.size == expected, (
        f"{name}._state has {state.size} bytes, _state_spec{tuple(sizes)} = {expected!r}")
    restored = cls._from_state(state)
    assert type(restored) is cls, f"{name}._from_state gives {type(restored).__name__}"
    again = restored._state()
    if again.tobytes() != state.tobytes():
        common = min(again.size, state.size)
        differing = np.flatnonzero(again[:common] != state[:common])
        at = int(differing[0]) if differing.size else common
        raise AssertionError(f"{name}: the restored context's state ({again.size} bytes) differs from the "
                             f"original ({state.size} bytes) at byte {at}")
    for method, arguments in derivatives:
        assert_bitwise_equal(getattr(context, method)(*arguments), getattr(restored, method)(*arguments),
                             f"{name}.{method} of the restored context")
    malformed = {
        "empty": state[:0],
        "truncated": state[:-1],
        "extended": np.concatenate([state, np.zeros(1, np.uint8)]),
    }
    for label, bad in malformed.items():
        try:
            cls._from_state(bad)
        except ValueError as error:
            assert str(error) == invalid, f"{name}._from_state of the {label} state: {str(error)!r}"
        else:
            raise AssertionError(f"{name}._from_state accepted the {label} state ({bad.size} bytes)")
    if state.size >= 2:
        try:
            cls._from_state(np.repeat(state, 2)[::2])
        except TypeError as error:
            assert str(error) == NOT_CONTIGUOUS, f"{name}._from_state of a strided state: {str(error)!r}"
        else:
            raise AssertionError(f"{name}._from_state accepted a strided state")
    return restored


def check_thread_independence(run, counts=(1, 4)):
    """`run()` (record, then derivatives, from scratch) gives bitwise equal
    results under set_num_threads(1) and (4); the default is restored after."""
    results = []
    try:
        for threads in counts:
            native.set_num_threads(threads)
            results.append(run())
    finally:
        native.set_num_threads(None)
    for threads, result in zip(counts[1:], results[1:]):
        assert_bitwise_equal(results[0], result, f"results under set_num_threads({counts[0]}) and ({threads})")
