#!/usr/bin/env python3
"""Expansion bindings against the same matrix assembled in NumPy, one thread on
both sides, in one run:

  expansion 1440    `expansion` of 30 destination and 30 source positions with
                    modes up to l = 4 (1,440 x 1,440, singular, helicity) / the
                    matrix from the `sw_translate_sh` ufunc over every entry with
                    NumPy indexing                                    (target <= 0.05)
  pushforward       one pushforward of that context / its value call (target <= 3.0)
  pullback          one pullback of that context / its value call    (target <= 4.0)

The value is adopted from the core's buffer (checked: Fortran order, no
owned data). Timings include everything a Python caller pays. Run after
`pip install .`.
"""
import os
import sys

K = 1.3 + 0.01j


def case():
    import numpy as np

    rng = np.random.default_rng(5)
    destination_positions = rng.uniform(-3, 3, (30, 3))
    source_positions = rng.uniform(-3, 3, (30, 3))
    labels = [(l, m, p) for l in range(1, 5) for m in range(-l, l + 1) for p in (0, 1)]
    modes = [(q, *label) for q in range(30) for label in labels]
    return modes, destination_positions, source_positions


def numpy_expansion(native, modes, destination_positions, source_positions):
    import numpy as np

    table = np.array(modes)
    q, l, m, p = (table[:, i] for i in range(4))
    x = destination_positions[q][:, None, :] - source_positions[q][None, :, :]
    r = np.linalg.norm(x, axis=-1)
    theta = np.arccos(x[..., 2] / r)
    phi = np.arctan2(x[..., 1], x[..., 0])
    return native.sw_translate_sh(l[:, None], m[:, None], p[:, None], l[None, :], m[None, :], p[None, :],
                                  K * r, theta, phi)


def measure():
    import numpy as np

    import quorix_rs._native as native
    from _native import best_seconds

    native.set_num_threads(1)
    modes, dp, sp = case()
    dl, sl = dp.tolist(), sp.tolist()

    def value():
        return native.expansion(modes, modes, dl, sl, [K, K], True, True)

    matrix, context = value()
    assert matrix.shape == (1440, 1440) and matrix.flags.f_contiguous and not matrix.flags.owndata
    np.testing.assert_allclose(matrix, numpy_expansion(native, modes, dp, sp), rtol=1e-10, atol=1e-12)
    rng = np.random.default_rng(6)
    tangents = (rng.standard_normal((30, 3)), rng.standard_normal((30, 3)), np.array([0.2 + 0.1j, -0.3j]))
    cotangent = np.conj(matrix)
    rows = [
        ("expansion 1440 / sw_translate_sh", value, lambda: numpy_expansion(native, modes, dp, sp), 0.05),
        ("pushforward 1440 / value", lambda: context.pushforward(*tangents), value, 3.0),
        ("pullback 1440 / value", lambda: context.pullback(cotangent), value, 4.0),
    ]
    for name, ours, reference, target in rows:
        ours(), reference()
        print("%s\t%.6f\t%.6f\t%s" % (name, best_seconds(ours, 1, 5), best_seconds(reference, 1, 5), target))


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from _native import one_thread_ratio_table

    one_thread_ratio_table(__file__, "expansion bindings vs NumPy, one thread, ms per call (best of 5)")


if __name__ == "__main__":
    if sys.argv[1:] == ["--measure"]:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        measure()
    else:
        main()
