#!/usr/bin/env python3
"""Cylindrical expansion matrix: `expansion` against a NumPy/SciPy formulation
that evaluates each distinct coupling once, the pullback against `expansion`,
4-thread speed-ups.

Builds bench/native/cw_expansion.cpp against the core library of a CMake build
(default build/dev, or the directory given with --build). Workload: 840 x 840
modes (10 positions, kz in {0, 0.5}, |m| <= 10, 2 polarizations), k = 1
(achiral, so both polarizations share couplings: 8,200 distinct ones),
singular. The reference evaluates hankel1(n, k_rho rho) e^(i (n phi + kz z))
once per distinct coupling (position pair, kz, n) and scatters the values into
the matrix with np.take over a precomputed index (zero for unlike kz or
polarization).
Prints:
  expansion, 1 thread / NumPy-SciPy   (target <= 1.5)
  pullback / expansion, 1 thread      (target <= 3)
  4-thread speed-up of both           (target >= 2.5)
  4-thread speed-up of the couplings' values alone, for comparison
(bench/native/thread_scaling.cpp shows what the machine gives private compute.)
Run from the repository root: python3 bench/cw_expansion.py [--build DIR]
"""
import os
import sys
import time

import numpy as np
import scipy.special as sc

from _native import ROOT, core_library, pool_free_environment, run_program

KZS = (0.0, 0.5)
MMAX = 10
# Timings per figure (best of); bench/native/cw_expansion.cpp takes the same.
REPEATS = 20


def layout():
    """Positions and modes (position, kz index, m, polarization) of cw_expansion.cpp."""
    t = np.arange(10.0)
    a = 0.9 * t
    positions = np.stack([(1.0 + 0.3 * t) * np.cos(a), (1.0 + 0.3 * t) * np.sin(a), 0.2 * t], axis=1)
    modes = [(p, kz, m, q) for p in range(10) for kz in range(len(KZS)) for m in range(-MMAX, MMAX + 1)
             for q in range(2)]
    return positions, np.array(modes)


def coupling_index(modes):
    """Index of every entry into the flat coupling table (destination position,
    source position, kz, n), the last slot (zero) for unlike kz or polarization."""
    p, kz, m, q = (modes[:, c] for c in range(4))
    orders = 4 * MMAX + 1
    flat = ((p[:, None] * 10 + p[None, :]) * len(KZS) + kz[None, :]) * orders + (m[None, :] - m[:, None] + 2 * MMAX)
    size = 100 * len(KZS) * orders
    match = (kz[:, None] == kz[None, :]) & (q[:, None] == q[None, :])
    return np.asfortranarray(np.where(match, flat, size)), size


def reference(positions, index, size, k=1.0):
    d = positions[:, None, :] - positions[None, :, :]
    rho = np.hypot(d[..., 0], d[..., 1]).reshape(100, 1, 1)
    phi = np.arctan2(d[..., 1], d[..., 0]).reshape(100, 1, 1)
    z = d[..., 2].reshape(100, 1, 1)
    kz = np.array(KZS).reshape(1, -1, 1)
    n = np.arange(-2 * MMAX, 2 * MMAX + 1).reshape(1, 1, -1)
    k_rho = np.sqrt(k * k - kz * kz)
    with np.errstate(all="ignore"):
        values = sc.hankel1(n, k_rho * rho) * np.exp(1j * (n * phi + kz * z))
    # Coincident positions couple to zero.
    values = np.where(rho == 0.0, 0.0, values)
    table = np.append(values.reshape(size), 0.0)
    return np.take(table, index)


def best(fn, repeat=5):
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
    out = run_program("cw_expansion", ["bench/native/cw_expansion.cpp"], core_library(build), [REPEATS],
                      capture_output=True, text=True, check=True, env=env).stdout
    ours = {}
    for line in out.splitlines():
        name, threads, seconds = line.split()
        ours[(name, int(threads))] = float(seconds)
    positions, modes = layout()
    index, size = coupling_index(modes)
    numpy_seconds = best(lambda: reference(positions, index, size), REPEATS)
    print("cw expansion, %d x %d, %d distinct couplings (ms, best of %d; load %.1f)" % (
        len(modes), len(modes), size, REPEATS, os.getloadavg()[0]))
    print("  expansion   1 thread %.3f  4 threads %.3f  speed-up %.2fx" % (
        1e3 * ours[("value", 1)], 1e3 * ours[("value", 4)], ours[("value", 1)] / ours[("value", 4)]))
    print("  pullback    1 thread %.3f  4 threads %.3f  speed-up %.2fx" % (
        1e3 * ours[("pullback", 1)], 1e3 * ours[("pullback", 4)], ours[("pullback", 1)] / ours[("pullback", 4)]))
    couplings = (1e3 * ours[("couplings", 1)], 1e3 * ours[("couplings", 4)],
                 ours[("couplings", 1)] / ours[("couplings", 4)])
    print("  couplings' values alone (independent pieces, same pool)  1 thread %.3f  4 threads %.3f  "
          "speed-up %.2fx" % couplings)
    print("  NumPy/SciPy %.3f" % (1e3 * numpy_seconds))
    print("  expansion / NumPy-SciPy  %.3f  (target <= 1.5)" % (ours[("value", 1)] / numpy_seconds))
    print("  pullback / expansion     %.3f  (target <= 3)" % (ours[("pullback", 1)] / ours[("value", 1)]))
    print("  4-thread speed-ups       (target >= 2.5)")


if __name__ == "__main__":
    main()
