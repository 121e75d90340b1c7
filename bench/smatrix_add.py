#!/usr/bin/env python3
"""Combination of two S-matrices (star product): the core against NumPy.

Builds bench/native/smatrix_add.cpp against the core library of a CMake build
(default build/dev, or --build DIR) and times `add` and its pullback at n = 256
and 1024 on 1 and 4 threads, and the contractive n = 2048, m = 4 junction by
`with_threshold` against the dense factor. NumPy runs the star product in the
same script on the same OpenBLAS (one solve with 2n right-hand sides plus the
products), with its BLAS pinned to 1 and to 4 threads in child processes.
Prints
  add / NumPy               (target <= 1.3, 1 and 4 threads)
  pullback / add            (target <= 2.5)
  dense / with_threshold    (target >= 5)
Run from the repository root: python3 bench/smatrix_add.py [--build DIR]
"""
import os
import subprocess
import sys

from _native import ROOT, core_library, run_program

SIZES = (256, 1024)


def numpy_star(n, threads):
    """Best of 3 seconds of the NumPy star product in a child with `threads` BLAS threads."""
    code = f"""
import time, numpy as np
n = {n}
rng = np.random.default_rng(1)
b = [(rng.uniform(-1, 1, (n, n)) + 1j * rng.uniform(-1, 1, (n, n))) * (0.5 / n) for _ in range(8)]
l0, l1, l2, l3, u0, u1, u2, u3 = b
best = 1e300
for _ in range(3):
    t0 = time.perf_counter()
    m = np.eye(n) - l1 @ u2
    x = np.linalg.solve(m, np.hstack([l0, l1 @ u3]))
    y = u2 @ x
    y[:, n:] += u3
    s = (u0 @ x[:, :n], u1 + u0 @ x[:, n:], l2 + l3 @ y[:, :n], l3 @ y[:, n:])
    best = min(best, time.perf_counter() - t0)
print(best)
"""
    env = dict(os.environ)
    for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env[variable] = str(threads)
    return float(subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True,
                                text=True).stdout)


def main():
    args = sys.argv[1:]
    build = os.path.join(ROOT, "build", "dev")
    if "--build" in args:
        build = args[args.index("--build") + 1]
    env = dict(os.environ)
    for name in ("QUORIX_RS_NUM_THREADS", "QUORIX_POOL_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        env.pop(name, None)
    import scipy_openblas32
    openblas = [os.path.join(scipy_openblas32.get_lib_dir(), scipy_openblas32.get_library(True)),
                "-Wl,-rpath," + scipy_openblas32.get_lib_dir()]
    out = run_program("smatrix_add", ["bench/native/smatrix_add.cpp"], core_library(build) + openblas,
                      [str(n) for n in SIZES], capture_output=True, text=True, check=True, env=env).stdout
    ours = {}
    for line in out.splitlines():
        name, n, threads, seconds = line.split()
        ours[(name, int(n), int(threads))] = float(seconds)
    print("add (star product) and its pullback (seconds, best of 3)")
    print("  %6s %7s %9s %9s %7s %9s %9s" % ("n", "threads", "add", "NumPy", "ratio", "pullback", "pb/add"))
    for n in SIZES:
        for threads in (1, 4):
            value, pullback = ours[("add", n, threads)], ours[("pullback", n, threads)]
            reference = numpy_star(n, threads)
            print("  %6d %7d %9.4f %9.4f %7.2f %9.4f %9.2f" % (n, threads, value, reference, value / reference,
                                                              pullback, pullback / value))
    print("targets: ratio <= 1.3, pb/add <= 2.5")
    iterative, dense = ours[("threshold", 2048, 1)], ours[("dense", 2048, 1)]
    print("contractive junction n = 2048, m = 4: with_threshold %.4f s, dense %.4f s, dense / threshold %.1f "
          "(target >= 5)" % (iterative, dense, dense / iterative))


if __name__ == "__main__":
    main()
