#!/usr/bin/env python3
"""Cylinder T-matrix bindings against the same work done call by call, in one
run (BLAS and OpenMP of the child process pinned to one thread):

  cylinder / mie_cyl calls   `cylinder` of 64 kzs symmetric about 0 at mmax 30
                             on one thread / the same T assembled in NumPy
                             from 3,904 `mie_cyl` calls        (target <= 0.5)
  cylinder 4 / 1 threads     the same `cylinder` on 4 threads / on 1
                                                              (target <= 0.33)
  pushforward / value        `CylinderContext.pushforward` / `cylinder`, one
                             thread                             (target <= 2)
  pullback / value           `CylinderContext.pullback` / `cylinder`, one
                             thread                             (target <= 3)

Timings include everything a Python caller pays. Run after `pip install .`.
"""
import os
import sys

MMAX = 30
KZ_COUNT = 64


def measure():
    import numpy as np

    import quorix_rs._native as native
    from _native import best_seconds

    kzs = np.linspace(0.037, 1.531, KZ_COUNT // 2)  # none at the cutoff kz = k0
    kzs = np.concatenate([kzs, -kzs])
    k0, radii = 1.0, np.array([0.6, 1.0])
    layers = (np.array([4.0 + 0.3j, 2.2 + 0.1j, 1.0]), np.array([1.2 + 0j, 1.0, 1.0]), np.array([0.1j, 0, 0]))
    n = 2 * KZ_COUNT * (2 * MMAX + 1)

    def assembled():
        out = np.zeros((n, n), complex)
        for i, kz in enumerate(kzs):
            for m in range(-MMAX, MMAX + 1):
                block, _ = native.mie_cyl(kz, m, k0, radii, *layers)
                b = 2 * (i * (2 * MMAX + 1) + m + MMAX)
                out[b:b + 2, b:b + 2] = block[::-1, ::-1]
        return out

    def value():
        return native.cylinder(kzs, MMAX, k0, radii, *layers)

    try:
        native.set_num_threads(1)
        t, context = value()
        np.testing.assert_allclose(t, assembled(), rtol=0, atol=1e-13 * np.max(np.abs(t)))
        rng = np.random.default_rng(1)
        tangents = (rng.standard_normal(KZ_COUNT), 0.3, rng.standard_normal(2)) + tuple(
            rng.standard_normal(3) + 0j for _ in range(3))
        one_thread = best_seconds(value, 1, 3)
        rows = [("cylinder / mie_cyl calls", one_thread, best_seconds(assembled, 1, 2), 0.5),
                ("pushforward / value", best_seconds(lambda: context.pushforward(*tangents), 1, 3), one_thread, 2.0),
                ("pullback / value", best_seconds(lambda: context.pullback(t), 1, 3), one_thread, 3.0)]
        native.set_num_threads(4)
        value()
        rows.insert(1, ("cylinder 4 / 1 threads", best_seconds(value, 1, 3), one_thread, 0.33))
    finally:
        native.set_num_threads(None)
    for name, ours, reference, target in rows:
        print("%s\t%.6f\t%.6f\t%s" % (name, ours, reference, target))


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from _native import one_thread_ratio_table

    one_thread_ratio_table(__file__, "cylinder bindings, 64 symmetric kzs at mmax 30, ms per call (best of repeats)")


if __name__ == "__main__":
    if sys.argv[1:] == ["--measure"]:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        measure()
    else:
        main()
