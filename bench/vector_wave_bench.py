#!/usr/bin/env python3
"""Pointwise vector waves: 10^6 regular N waves (l <= 10, complex x) on one
thread against the NumPy formula on SciPy, and every kind's cost per element.

Builds bench/native/vector_wave.cpp against the core library of a CMake build
(default build/dev, or the directory given with --build) and times
`vector_wave` element by element on one thread; in the same run times the
NumPy/SciPy formulation of the same N waves,
  N = (i sqrt(l(l+1)) q Y_lm, i D tau, -D pi),
  q = (j_(l-1) + j_(l+1)) / (2l + 1),  D = j_l' + q,
  j_l' = j_(l-1) - (l + 1) j_l / x,
  pi = m Y_lm / (sin theta sqrt(l(l+1))),
  tau = (m cot theta Y_lm + sqrt((l-m)(l+m+1)) e^(-i phi) Y_l,m+1) / sqrt(l(l+1)),
with scipy.special.spherical_jn at l - 1, l, l + 1 and two sph_harm_y, and
prints
  regular N, ours / NumPy+SciPy       (target <= 2)
  per kind: ns per element and heap allocations per element (the radial
  functions' own run buffers included).
Run from the repository root: python3 bench/vector_wave_bench.py [N] [--build DIR]
"""
import os
import sys
import time

import numpy as np
import scipy.special as sc

from _native import build_argument, core_library, run_program


def grid(n):
    """The grid of bench/native/vector_wave.cpp."""
    i = np.arange(n, dtype=np.int64)
    l = 1 + i % 10
    m = (i * 7 % (2 * l + 1)) - l
    x = (0.2 + 0.01 * (i % 1000)) + 1j * (0.01 * ((i * 29 % 101) - 50.0))
    theta = 0.01 + 0.003 * (i % 1037)
    phi = 0.001 * (i % 6283) - 3.1415
    return l, m, x, theta, phi


def numpy_n_waves(l, m, x, theta, phi):
    below = sc.spherical_jn(l - 1, x)
    above = sc.spherical_jn(l + 1, x)
    value = sc.spherical_jn(l, x)
    q = (below + above) / (2 * l + 1)
    d = below - (l + 1) * value / x + q
    root = np.sqrt(l * (l + 1))
    y = sc.sph_harm_y(l, m, theta, phi)
    y_above = sc.sph_harm_y(l, m + 1, theta, phi)
    pi = m * y / (np.sin(theta) * root)
    tau = (m / np.tan(theta) * y + np.sqrt((l - m) * (l + m + 1)) * np.exp(-1j * phi) * y_above) / root
    return np.stack([1j * root * q * y, 1j * d * tau, -d * pi])


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    args = sys.argv[1:]
    build = build_argument(args)
    n = int(args[0]) if args else 1000000
    per_kind = max(1000, n // 5)
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    out = run_program("vector_wave", ["bench/native/vector_wave.cpp"], core_library(build), [n, per_kind],
                      capture_output=True, text=True, check=True, env=env).stdout
    ours = {}
    for line in out.splitlines():
        name, ns, allocs = line.split()
        ours[name] = (float(ns), float(allocs))

    inputs = grid(n)
    reference = best(lambda: numpy_n_waves(*inputs)) / n * 1e9
    print("regular N waves, %d elements, l <= 10, complex x, one thread (ns per element, best of 3)" % n)
    print("  ours %8.1f   NumPy+SciPy %8.1f   ratio %5.2f   (target <= 2)" % (
        ours["regular_N"][0], reference, ours["regular_N"][0] / reference))
    print()
    print("cost per element of each kind (%d elements each, same labels)" % per_kind)
    print("  %-8s %10s %12s" % ("kind", "ns", "allocations"))
    for name, (ns, allocs) in ours.items():
        if name != "regular_N":
            print("  %-8s %10.1f %12.3f" % (name, ns, allocs))
    print("(allocations per call, target 0: heap allocations of the whole call, Bessel runs included)")


if __name__ == "__main__":
    main()
