#!/usr/bin/env python3
"""Plane-wave phases and fields, P = W = 2000 with complex wavevectors.

Builds bench/native/plane_field.cpp against the core library of a CMake
build (default build/dev, or the directory given with --build), times the core on 1 and 4
threads, times NumPy on one thread in the same run, and prints:
  phases, 1 thread / np.exp(1j * (points @ vectors.T))            (target <= 1)
  field operator, 1 thread / NumPy phase matrix times polarizations (target <= 1)
  FieldResidual::pullback / its forward call (the operator)        (target <= 2)
  4-thread speed-ups of phases, operator, pullback, pushforward    (target >= 3)
Run from the repository root: python3 bench/plane_field.py [P [W]] [--build DIR]
"""
import os
import sys

# NumPy's reference runs on one thread, like the core's one-thread timings.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import numpy as np  # noqa: E402

from _native import build_argument, core_library, pool_free_environment, run_program  # noqa: E402



def best(fn, repeat=5):
    import time

    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    args = sys.argv[1:]
    build = build_argument(args)
    p = int(args[0]) if args else 2000
    w = int(args[1]) if len(args) > 1 else p
    env = pool_free_environment()
    out = run_program("plane_field", ["bench/native/plane_field.cpp"], core_library(build), [p, w], capture_output=True,
                      text=True, check=True, env=env).stdout
    ours = {}
    for line in out.splitlines():
        name, threads, seconds = line.split()
        ours[(name, int(threads))] = float(seconds)

    rng = np.random.default_rng(1)
    points = rng.uniform(-5, 5, (p, 3))
    vectors = rng.uniform(-1.2, 1.2, (w, 3)) + 1j * rng.uniform(-0.05, 0.05, (w, 3))
    pols = rng.uniform(-1, 1, (3, w)) + 1j * rng.uniform(-1, 1, (3, w))
    np_phases = best(lambda: np.exp(1j * (points @ vectors.T)))
    np_field = best(lambda: np.exp(1j * (points @ vectors.T))[:, None, :] * pols[None, :, :])

    print("plane-wave fields, P = %d points, W = %d waves, complex wavevectors (seconds, best of 5)" % (p, w))
    print("  %-20s %9s %9s %8s %9s %7s %s" % ("", "1 thread", "4 threads", "speed-up", "numpy", "ratio", "target"))
    rows = [("phases", np_phases, "<= 1.0"), ("field_operator", np_field, "<= 1.0"),
            ("field_pullback", None, ""), ("field_pushforward", None, "")]
    for name, ref, target in rows:
        one, four = ours[(name, 1)], ours[(name, 4)]
        ratio = "%7.2f" % (one / ref) if ref else "%7s" % "-"
        print("  %-20s %9.4f %9.4f %7.2fx %9s %s %s" % (name, one, four, one / four,
                                                     "%.4f" % ref if ref else "-", ratio, target))
    print("  pullback / forward operator, 1 thread: %.2f (target <= 2)" %
          (ours[("field_pullback", 1)] / ours[("field_operator", 1)]))
    print("targets: 4-thread speed-up >= 3 (timings move with the machine's load)")


if __name__ == "__main__":
    main()
