#!/usr/bin/env python3
"""Plane-wave axis permutation of 10^6 complex waves, and the field state.

Builds bench/native/plane_permute.cpp against the core library of a CMake
build (default build/dev, or the directory given with --build), and prints:
  permutation, 1 thread / NumPy's closed form of (a, b) on the same arrays (target <= 1.0)
  4-thread speed-up of permutation                                           (target >= 3)
  save + restore of a 10^5-wave weighted field record / a copy of its bytes  (target <= 5)
Run from the repository root: python3 bench/plane_permute.py [W [F]] [--build DIR]
"""
import os
import sys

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


def closed_form(kx, ky, kz):
    """(a, b) of one turn: a = -ky kz / D, b = -i kx k / D, D = k_t k'_t."""
    kt = np.sqrt(kx * kx + ky * ky)
    ktp = np.sqrt(kz * kz + kx * kx)
    k = np.sqrt(kx * kx + ky * ky + kz * kz)
    inv = 1.0 / (kt * ktp)
    return -(ky * kz) * inv, (-1j * kx) * k * inv


def main():
    args = sys.argv[1:]
    build = build_argument(args)
    w = int(args[0]) if args else 1000000
    f = int(args[1]) if len(args) > 1 else 100000
    rng = np.random.default_rng(3)
    k = rng.uniform(-1.2, 1.2, (w, 3)) + 1j * rng.uniform(-0.1, 0.1, (w, 3))
    env = pool_free_environment()
    out = run_program("plane_permute", ["bench/native/plane_permute.cpp"], core_library(build), [w, f],
                      input=np.ascontiguousarray(k).tobytes(), capture_output=True, check=True, env=env).stdout
    ours = {}
    for line in out.decode().splitlines():
        name, threads, seconds = line.split()
        ours[(name, int(threads))] = float(seconds)
    kx, ky, kz = (np.ascontiguousarray(k[:, c]) for c in range(3))
    reference = best(lambda: closed_form(kx, ky, kz))

    one, four = ours[("permutation", 1)], ours[("permutation", 4)]
    print("plane-wave permutation, W = %d complex waves, one turn (seconds, best of 5)" % w)
    print("  permutation: 1 thread %.4f, 4 threads %.4f, speed-up %.2fx (target >= 3)" % (one, four, one / four))
    print("  NumPy closed form of (a, b): %.4f; permutation / NumPy: %.2f (target <= 1.0)" % (reference, one / reference))
    print("  field state, F = %d weighted waves: save + restore %.5f s, byte copy %.5f s, ratio %.2f (target <= 5)"
          % (f, ours[("field_state", 1)], ours[("state_copy", 1)], ours[("field_state", 1)] / ours[("state_copy", 1)]))
    print("timings move with the machine's load")


if __name__ == "__main__":
    main()
