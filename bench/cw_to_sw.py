#!/usr/bin/env python3
"""Cylindrical-to-spherical matrix: the value fill against a vectorised
NumPy/SciPy formulation, the pullback against the value fill, 4-thread speed-up.

Builds bench/native/cw_to_sw.cpp against the core library of a CMake build
(default build/dev, or the directory given with --build). Workload: spherical
modes l <= 10 at 5 positions (1200 rows) by cylindrical modes kz in 5 values,
|m| <= 10, 2 polarizations at 3 positions (630 columns), helicity basis, k = 1.
The reference forms every entry as the lpmv-based amplitude
N i^(l-m) (tau + (2p-1) pi) times J_(m-mu)(k_rho rho) e^(i((m-mu) phi + kz z)).
Prints:
  to_sw_matrix, 1 thread / NumPy-SciPy   (target <= 0.5)
  pullback / value fill, 1 thread        (target <= 3)
  4-thread speed-up of both              (target >= 3)
Run from the repository root: python3 bench/cw_to_sw.py [--build DIR]
"""
import os
import sys
import time

import numpy as np
import scipy.special as sc

from _native import ROOT, core_library, pool_free_environment, run_program


def layout():
    """Rows and columns of cw_to_sw.cpp."""
    rows = []
    for t in range(5):
        pos = (0.7 * t - 1.3, 0.4 * t + 0.2, 0.3 * t - 0.5)
        for l in range(1, 11):
            for m in range(-l, l + 1):
                for q in range(2):
                    rows.append((l, m, q) + pos)
    cols = []
    for t in range(3):
        pos = (-0.9 * t + 0.6, 0.5 * t - 0.8, 0.2 * t)
        for kz in (-0.8, -0.35, 0.1, 0.45, 0.85):
            for m in range(-10, 11):
                for p in range(2):
                    cols.append((kz, m, p) + pos)
    return np.array(rows), np.array(cols)


def reference(rows, cols, k=1.0):
    l, m, q = rows[:, 0:1], rows[:, 1:2], rows[:, 2:3]
    kz, mu, p = cols[None, :, 0], cols[None, :, 1], cols[None, :, 2]
    x = kz / k
    s = np.sqrt(1.0 - x * x)
    legendre = sc.lpmv(m, l, x)
    tau = 0.5 * ((l + m) * (l - m + 1) * sc.lpmv(m - 1, l, x) - sc.lpmv(m + 1, l, x))
    pi = m * legendre / s
    angular = np.where(q == p, tau + (2 * p - 1) * pi, 0.0)
    norm = np.sqrt(4 * np.pi * (2 * l + 1) / (l * (l + 1))) * np.exp(0.5 * (sc.gammaln(l - m + 1) - sc.gammaln(l + m + 1)))
    amplitude = (1j ** (l - m)) * norm * angular
    dx = rows[:, 3:4] - cols[None, :, 3]
    dy = rows[:, 4:5] - cols[None, :, 4]
    dz = rows[:, 5:6] - cols[None, :, 5]
    rho = np.hypot(dx, dy)
    phi = np.arctan2(dy, dx)
    n = m - mu
    translation = sc.jv(n, k * s * rho) * np.exp(1j * (n * phi + kz * dz))
    return np.asfortranarray(amplitude * translation)


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    args = sys.argv[1:]
    build = os.path.join(ROOT, "build", "dev")
    if "--build" in args:
        build = args[args.index("--build") + 1]
    env = pool_free_environment()
    out = run_program("cw_to_sw", ["bench/native/cw_to_sw.cpp"], core_library(build), [],
                      capture_output=True, text=True, check=True, env=env).stdout
    ours = {}
    for line in out.splitlines():
        name, threads, seconds = line.split()
        ours[(name, int(threads))] = float(seconds)
    rows, cols = layout()
    numpy_seconds = best(lambda: reference(rows, cols))
    print("cw to_sw_matrix, %d x %d (seconds, best of 3)" % (len(rows), len(cols)))
    print("  value fill  1 thread %.4f  4 threads %.4f  speed-up %.2fx" % (
        ours[("value", 1)], ours[("value", 4)], ours[("value", 1)] / ours[("value", 4)]))
    print("  pullback    1 thread %.4f  4 threads %.4f  speed-up %.2fx" % (
        ours[("pullback", 1)], ours[("pullback", 4)], ours[("pullback", 1)] / ours[("pullback", 4)]))
    print("  NumPy/SciPy %.4f" % numpy_seconds)
    print("  value / NumPy-SciPy     %.3f  (target <= 0.5)" % (ours[("value", 1)] / numpy_seconds))
    print("  pullback / value fill   %.3f  (target <= 3)" % (ours[("pullback", 1)] / ours[("value", 1)]))
    print("  4-thread speed-ups      (target >= 3)")


if __name__ == "__main__":
    main()
