#!/usr/bin/env python3
"""Dense cluster bindings against LAPACK doing the solve alone, one thread on
both sides (set_num_threads(1); the child process runs with
OPENBLAS_NUM_THREADS=1 and friends), in one run:

  sphere_cluster S spheres   `sphere_cluster` at lmax 4 (binding, copies and the
                             C-ordered value included) / scipy.linalg.lapack.zgesv
                             of a random matrix of the same order N with N
                             right-hand sides                   (target <= 1.3)
  pullback S spheres         `SphereClusterContext.pullback` / the forward call
                                                                (target <= 3)

Run after `pip install .`: python3 bench/cluster_bindings.py
"""
import os
import sys


def measure():
    import numpy as np
    import scipy.linalg.lapack as lapack

    import quorix_rs._native as native
    from _native import best_seconds

    try:
        import threadpoolctl

        threadpoolctl.threadpool_limits(1, user_api="blas")
    except ImportError:
        pass  # the parent set the environment variables
    native.set_num_threads(1)
    rng = np.random.default_rng(1)
    lmax = 4
    for spheres, repeat in ((50, 3), (100, 2)):
        # spheres of radius 0.3 on a jittered cubic grid of spacing 1
        side = int(np.ceil(spheres ** (1 / 3)))
        grid = np.array([(i, j, k) for i in range(side) for j in range(side) for k in range(side)], float)
        positions = grid[:spheres] + 0.1 * rng.uniform(-1, 1, (spheres, 3))
        radii = np.full(spheres, 0.3)
        epsilon = np.full(spheres, 2.25 + 0.01j)
        n = spheres * 2 * lmax * (lmax + 2)
        a = rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n)) + n * np.eye(n)
        b = rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))
        a, b = np.asfortranarray(a), np.asfortranarray(b)

        def forward():
            return native.sphere_cluster(lmax, 1.0, radii, epsilon, positions)

        x, context = forward()
        c = np.ascontiguousarray(x)
        for name, ours, reference, target in (
                (f"sphere_cluster S = {spheres}", forward, lambda: lapack.zgesv(a, b), 1.3),
                (f"pullback S = {spheres}", lambda: context.pullback(c), forward, 3.0)):
            print("%s\t%.6f\t%.6f\t%s" % (name, best_seconds(ours, 1, repeat), best_seconds(reference, 1, repeat),
                                          target), flush=True)


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from _native import one_thread_ratio_table

    one_thread_ratio_table(__file__, "dense cluster bindings vs LAPACK, one thread, ms per call (best of repeats)")


if __name__ == "__main__":
    if sys.argv[1:] == ["--measure"]:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        measure()
    else:
        main()
