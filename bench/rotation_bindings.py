#!/usr/bin/env python3
"""Rotation bindings against NumPy/SciPy builds of the same matrices, one thread
on both sides (set_num_threads(1); the child process runs with
OPENBLAS_NUM_THREADS=1 and friends), in one run:

  small-d l = 128   `rotation` of one mode pair of degree 128 (one small-d
                    table, everything else negligible) / scipy.linalg.
                    eigh_tridiagonal of the same J_x plus V diag(e^{-i theta mu}) V^T
                    and the (-i)^(r-c) phases in NumPy                 (target <= 1.5)
  rotation 880      `rotation` of degrees 1..20, both polarizations / a NumPy
                    build: d per degree as above, broadcast phases,
                    fancy-indexed blocks                               (target <= 1.0)
  pushforward       one pushforward of the 880-mode context / its value call (target <= 1.0)
  pullback          one pullback of the 880-mode context / its value call    (target <= 1.0)

Timings include everything a Python caller pays. Run after `pip install .`.
"""
import os
import sys

def numpy_small_d(l, theta):
    import numpy as np
    from scipy.linalg import eigh_tridiagonal

    m = np.arange(-l, l)
    ladder = 0.5 * np.sqrt(np.maximum(l * (l + 1) - m * (m + 1), 0))
    mu, v = eigh_tridiagonal(np.zeros(2 * l + 1), ladder)
    p = (v * np.exp(-1j * theta * np.round(mu))) @ v.T
    k = np.subtract.outer(np.arange(2 * l + 1), np.arange(2 * l + 1))
    return np.real((-1j) ** (k % 4) * p)


def numpy_rotation(lmax, angles):
    import numpy as np

    phi, theta, psi = angles
    n = 2 * sum(2 * l + 1 for l in range(1, lmax + 1))
    out = np.zeros((n, n), complex)
    start = 0
    blocks = []
    for l in range(1, lmax + 1):
        m = np.arange(-l, l + 1)
        block = np.exp(-1j * m * phi)[:, None] * numpy_small_d(l, theta) * np.exp(-1j * m * psi)[None, :]
        blocks.append((l, block))
    for p in range(2):
        for l, block in blocks:
            index = np.arange(start, start + 2 * l + 1)
            out[np.ix_(index, index)] = block
            start += 2 * l + 1
    return out


def measure():
    import numpy as np

    import quorix_rs._native as native
    from _native import best_seconds

    try:
        import threadpoolctl

        threadpoolctl.threadpool_limits(1, user_api="blas")
    except ImportError:
        pass  # the parent set the environment variables
    native.set_num_threads(1)
    origin = [(0.0, 0.0, 0.0)]
    angles = (0.4, 1.3, -0.7)
    one = [(0, 128, 5, 0)]
    modes = [(0, l, m, p) for p in (0, 1) for l in range(1, 21) for m in range(-l, l + 1)]
    assert len(modes) == 880
    matrix, context = native.rotation(modes, modes, origin, origin, angles)
    np.testing.assert_allclose(matrix, numpy_rotation(20, angles), atol=1e-12)
    ours_d = native.rotation([(0, 128, m, 0) for m in range(-128, 129)], [(0, 128, m, 0) for m in range(-128, 129)],
                             origin, origin, (0.0, angles[1], 0.0))[0].real
    np.testing.assert_allclose(ours_d, numpy_small_d(128, angles[1]), atol=1e-11)
    tangent = np.array([0.3, -0.2, 0.5])
    rows = [
        ("small-d l = 128", lambda: native.rotation(one, one, origin, origin, angles),
         lambda: numpy_small_d(128, angles[1]), 1.5),
        ("rotation 880 modes", lambda: native.rotation(modes, modes, origin, origin, angles),
         lambda: numpy_rotation(20, angles), 1.0),
        ("pushforward 880 / value", lambda: context.pushforward(tangent),
         lambda: native.rotation(modes, modes, origin, origin, angles), 1.0),
        ("pullback 880 / value", lambda: context.pullback(matrix),
         lambda: native.rotation(modes, modes, origin, origin, angles), 1.0),
    ]
    for name, ours, reference, target in rows:
        ours(), reference()
        print("%s\t%.6f\t%.6f\t%s" % (name, best_seconds(ours, 3, 7), best_seconds(reference, 3, 7), target))


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from _native import one_thread_ratio_table

    one_thread_ratio_table(__file__, "rotation bindings vs NumPy/SciPy, one thread, ms per call (best of 7 x 3)")


if __name__ == "__main__":
    if sys.argv[1:] == ["--measure"]:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        measure()
    else:
        main()
