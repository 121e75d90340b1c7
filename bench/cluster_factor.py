#!/usr/bin/env python3
"""The dense-local `InteractionFactor` against NumPy and SciPy doing the same
work, one thread on both sides (set_num_threads(1); the child process runs
with OPENBLAS_NUM_THREADS=1 and friends), at n = 1000 and 2000, in one run:

  factor n           `InteractionFactor(T, C)` (argument copies included) /
                     NumPy's T @ C plus scipy.linalg.lu_factor of I - T C
                                                               (target <= 1.2)
  solve n x n        `solve` of n incident columns / T @ B plus
                     scipy.linalg.lu_solve                     (target <= 1.2)
  one column n       `solve` of one column / `InteractionFactor(T, C)`
                                                               (target <= 0.05)

Run after `pip install .`: python3 bench/cluster_factor.py
"""
import os
import sys


def measure():
    import numpy as np
    import scipy.linalg

    import quorix_rs._native as native
    from _native import best_seconds

    try:
        import threadpoolctl

        threadpoolctl.threadpool_limits(1, user_api="blas")
    except ImportError:
        pass  # the parent set the environment variables
    native.set_num_threads(1)
    rng = np.random.default_rng(1)
    for n, repeat in ((1000, 3), (2000, 2)):
        def random(cols, scale):
            return scale * (rng.standard_normal((n, cols)) + 1j * rng.standard_normal((n, cols)))
        t, c, b = random(n, 0.5 / np.sqrt(n)), random(n, 0.5 / np.sqrt(n)), random(n, 1.0)
        column = np.ascontiguousarray(b[:, :1])
        identity = np.eye(n)

        def reference_factor():
            return scipy.linalg.lu_factor(identity - t @ c, check_finite=False)

        lu = reference_factor()
        factor = native.InteractionFactor(t, c)
        for name, ours, reference, target in (
                (f"factor {n}", lambda: native.InteractionFactor(t, c), reference_factor, 1.2),
                (f"solve {n} x {n}", lambda: factor.solve(b),
                 lambda: scipy.linalg.lu_solve(lu, t @ b, check_finite=False), 1.2),
                (f"one column {n}", lambda: factor.solve(column), lambda: native.InteractionFactor(t, c), 0.05)):
            print("%s\t%.6f\t%.6f\t%s" % (name, best_seconds(ours, 1, repeat), best_seconds(reference, 1, repeat),
                                          target), flush=True)


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from _native import one_thread_ratio_table

    one_thread_ratio_table(__file__, "dense-local InteractionFactor vs NumPy and SciPy, one thread, ms per call "
                                     "(best of repeats)")


if __name__ == "__main__":
    if sys.argv[1:] == ["--measure"]:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        measure()
    else:
        main()
