#!/usr/bin/env python3
"""The linear-algebra bindings against numpy.linalg, in one run:

  solve    n = 1000, m = 10 / numpy.linalg.solve                     (target <= 1.3)
  eig      n = 500          / numpy.linalg.eig                       (target <= 1.5)
  svdvals  500 x 500        / numpy.linalg.svd(full_matrices=False)  (target <= 1.3)

first with both sides on one thread (set_num_threads(1), NumPy's BLAS on one
thread), then both on four. The timings include everything a Python caller
pays: conversion, copies, the decomposition, the result arrays and the
context. NumPy's BLAS takes its thread count when it loads, so each count runs
in a child process with OPENBLAS_NUM_THREADS (and the OpenMP and MKL
variables) set; threadpoolctl is used instead when it is installed. Run after
`pip install .`.
"""
import os
import subprocess
import sys

COUNTS = (1, 4)
THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")


def workloads(rng):
    import numpy as np

    import quorix_rs._native as native

    def complex_matrix(rows, cols):
        return rng.standard_normal((rows, cols)) + 1j * rng.standard_normal((rows, cols))

    a = complex_matrix(1000, 1000) + 1000 * np.eye(1000)
    b = complex_matrix(1000, 10)
    e = complex_matrix(500, 500)
    s = complex_matrix(500, 500)
    # (name, ours, NumPy's, target)
    return [
        ("solve 1000 x 1000, 10 rhs", lambda: native.solve(a, b), lambda: np.linalg.solve(a, b), 1.3),
        ("eig 500 x 500", lambda: native.eig(e), lambda: np.linalg.eig(e), 1.5),
        ("svdvals 500 x 500", lambda: native.svdvals(s), lambda: np.linalg.svd(s, full_matrices=False), 1.3),
    ]


def measure(threads):
    """One line per workload: name, our seconds, NumPy's seconds, target."""
    import numpy as np

    import quorix_rs._native as native
    from _native import best_seconds

    limits = None
    try:
        import threadpoolctl

        limits = threadpoolctl.threadpool_limits(threads, user_api="blas")
    except ImportError:
        pass  # the parent set the environment variables
    native.set_num_threads(threads)
    try:
        for name, ours, reference, target in workloads(np.random.default_rng(5)):
            ours(), reference()  # warm up: first-use allocations, the worker pool
            print("%s\t%.6f\t%.6f\t%s" % (name, best_seconds(ours, 1, 5), best_seconds(reference, 1, 5), target))
    finally:
        native.set_num_threads(None)
        if limits is not None:
            limits.unregister()


def main():
    rows = {}
    for threads in COUNTS:
        env = dict(os.environ, **{variable: str(threads) for variable in THREAD_VARIABLES})
        child = subprocess.run([sys.executable, __file__, "--threads", str(threads)], env=env, check=True,
                               capture_output=True, text=True, cwd=os.path.dirname(os.path.abspath(__file__)))
        for line in child.stdout.splitlines():
            name, ours, reference, target = line.split("\t")
            rows.setdefault(name, {})[threads] = (float(ours), float(reference), float(target))
    print("linear-algebra bindings vs numpy.linalg, ms per call (best of 5)")
    print("  %-26s %9s %9s %7s %7s %9s %9s %7s" % ("", "1 thread", "numpy", "ratio", "target", "4 threads", "numpy",
                                                 "ratio"))
    for name, by_count in rows.items():
        one, numpy_one, target = by_count[1]
        four, numpy_four, _ = by_count[4]
        verdict = "" if one / numpy_one <= target else "  above target"
        print("  %-26s %9.2f %9.2f %7.2f %7.1f %9.2f %9.2f %7.2f%s" % (
            name, one * 1e3, numpy_one * 1e3, one / numpy_one, target, four * 1e3, numpy_four * 1e3,
            four / numpy_four, verdict))
    print("  ratio = ours / numpy with both sides on the same number of threads; the target is for one thread")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--threads":
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        measure(int(sys.argv[2]))
    else:
        main()
