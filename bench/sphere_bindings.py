#!/usr/bin/env python3
"""Sphere T-matrix and Mie bindings against NumPy/SciPy doing the same work,
one thread on both sides (set_num_threads(1); the child process runs with
OPENBLAS_NUM_THREADS=1 and friends), in one run:

  sphere lmax L    `sphere` of a homogeneous sphere / a_l, b_l from
                   scipy.special vectorised over l, the 2 x 2 blocks written
                   into np.zeros((N, N)), one C-order copy
                   (targets: <= 2 at lmax 10, <= 1.3 at 30 and 60)
  mie l = 1..60    `mie` for every degree / the same SciPy coefficients (<= 3)
  pullback         `SphereContext.pullback` at lmax 30 / one copy of its
                   cotangent (np.array(c, order="F"))        (<= 3)

Timings include everything a Python caller pays. Run after `pip install .`.
"""
import os
import sys

def scipy_coefficients(m, x, lmax):
    """a_l, b_l of a sphere of index m in vacuum, l = 1..lmax."""
    import numpy as np
    import scipy.special as sp

    l = np.arange(1, lmax + 1)
    mx = m * x
    jx, djx = sp.spherical_jn(l, x), sp.spherical_jn(l, x, derivative=True)
    yx, dyx = sp.spherical_yn(l, x), sp.spherical_yn(l, x, derivative=True)
    jm, djm = sp.spherical_jn(l, mx), sp.spherical_jn(l, mx, derivative=True)
    px, dpx = x * jx, jx + x * djx
    pm, dpm = mx * jm, jm + mx * djm
    xx, dxx = x * (jx + 1j * yx), (jx + 1j * yx) + x * (djx + 1j * dyx)
    a = (m * pm * dpx - px * dpm) / (m * pm * dxx - xx * dpm)
    b = (pm * dpx - m * px * dpm) / (pm * dxx - m * xx * dpm)
    return a, b


def numpy_sphere(m, x, lmax):
    import numpy as np

    a, b = scipy_coefficients(m, x, lmax)
    n = 2 * lmax * (lmax + 2)
    out = np.zeros((n, n), complex)
    diagonal, off = -(a + b) / 2, -(a - b) / 2
    l = np.repeat(np.arange(1, lmax + 1), 2 * np.arange(1, lmax + 1) + 1)
    rows = 2 * np.arange(len(l))
    out[rows, rows] = diagonal[l - 1]
    out[rows + 1, rows + 1] = diagonal[l - 1]
    out[rows, rows + 1] = off[l - 1]
    out[rows + 1, rows] = off[l - 1]
    return np.array(out, order="C", copy=True)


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
    eps, x = 2.25 + 0.1j, 3.0
    m = np.sqrt(eps)
    radii = np.array([x])
    layers = (np.array([eps, 1 + 0j]), np.ones(2, complex), np.zeros(2, complex))
    rows = []
    for lmax, target, repeat in ((10, 2.0, 7), (30, 1.3, 5), (60, 1.3, 3)):
        t, _ = native.sphere(lmax, 1.0, radii, *layers)
        np.testing.assert_allclose(t, numpy_sphere(m, x, lmax), rtol=1e-10, atol=1e-15)
        del t
        rows.append((f"sphere lmax {lmax}", lambda lmax=lmax: native.sphere(lmax, 1.0, radii, *layers),
                     lambda lmax=lmax: numpy_sphere(m, x, lmax), target, repeat))
    rows.append(("mie l = 1..60", lambda: [native.mie(l, radii, *layers) for l in range(1, 61)],
                 lambda: scipy_coefficients(m, x, 60), 3.0, 7))
    t, context = native.sphere(30, 1.0, radii, *layers)
    c = np.ascontiguousarray(t)
    rows.append(("pullback lmax 30 / copy", lambda: context.pullback(c), lambda: np.array(c, order="F"), 3.0, 7))
    for name, ours, reference, target, repeat in rows:
        ours(), reference()
        print("%s\t%.6f\t%.6f\t%s" % (name, best_seconds(ours, 1, repeat), best_seconds(reference, 1, repeat),
                                      target))


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from _native import one_thread_ratio_table

    one_thread_ratio_table(__file__, "sphere and Mie bindings vs NumPy/SciPy, one thread, ms per call (best of repeats)")


if __name__ == "__main__":
    if sys.argv[1:] == ["--measure"]:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        measure()
    else:
        main()
