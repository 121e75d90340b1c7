#!/usr/bin/env python3
"""Plane-wave bindings against NumPy, one thread on both sides
(set_num_threads(1); the child process runs with OPENBLAS_NUM_THREADS=1 and
friends), P = M = 2000 complex wave vectors, in one run:

  plane_phases      `plane_phases` / np.exp(1j * points @ vectors.T)        (target <= 1.1)
  plane_field       the unweighted `plane_field` (the (P, 3, M) operator) /
                    NumPy's phase matrix times the polarization vectors,
                    phases[:, None, :] * e.T (e computed beforehand)        (target <= 1.1)

Timings include everything a Python caller pays. Run after `pip install .`.
"""
import os
import sys

SIZE = 2000


def numpy_polarizations(vectors, helicity_labels):
    """The helicity polarization vectors of the rows of `vectors` (off the z axis)."""
    import numpy as np

    kx, ky, kz = vectors.T
    k = np.sqrt(kx * kx + ky * ky + kz * kz)
    kt = np.sqrt(kx * kx + ky * ky)
    cos_t, sin_t, cos_phi, sin_phi = kz / k, kt / k, kx / kt, ky / kt
    n = np.stack([-cos_t * cos_phi, -cos_t * sin_phi, sin_t], axis=1)
    m = np.stack([1j * sin_phi, -1j * cos_phi, np.zeros_like(kx)], axis=1)
    return (n + (2 * helicity_labels[:, None] - 1) * m) / np.sqrt(2)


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
    rng = np.random.default_rng(0)
    points = rng.uniform(-3.0, 3.0, (SIZE, 3))
    vectors = rng.standard_normal((SIZE, 3)) + 0.05j * rng.standard_normal((SIZE, 3))
    labels = rng.integers(0, 2, SIZE)
    e = numpy_polarizations(vectors, labels)

    def numpy_phases():
        return np.exp(1j * points @ vectors.T)

    def numpy_operator():
        return numpy_phases()[:, None, :] * e.T[None, :, :]

    def ours_operator():
        return native.plane_field(vectors, labels, points, None, True, False)

    np.testing.assert_allclose(native.plane_phases(points, vectors)[0], numpy_phases(), rtol=1e-12)
    np.testing.assert_allclose(ours_operator()[0], numpy_operator(), rtol=0, atol=1e-11)
    rows = [
        ("plane_phases 2000 x 2000", lambda: native.plane_phases(points, vectors), numpy_phases, 1.1),
        ("plane_field operator", ours_operator, numpy_operator, 1.1),
    ]
    for name, ours, reference, target in rows:
        ours(), reference()
        print("%s\t%.6f\t%.6f\t%s" % (name, best_seconds(ours, 1, 7), best_seconds(reference, 1, 7), target))


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from _native import one_thread_ratio_table

    one_thread_ratio_table(__file__, "plane-wave bindings vs NumPy, one thread, ms per call (best of 7)")


if __name__ == "__main__":
    if sys.argv[1:] == ["--measure"]:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        measure()
    else:
        main()
