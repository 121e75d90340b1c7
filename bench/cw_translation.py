#!/usr/bin/env python3
"""Cylindrical translations: polar arrays of 10^6 elements against SciPy, the
shared phase, the 4-thread speed-up, and the Cartesian translation against one
radial function.

Builds bench/native/cw_translation.cpp against the core library of a CMake
build (default build/dev, or the directory given with --build), times
polar_translation_array on 1 and 4 threads, times scipy.special.hankel1 / jv
times the NumPy phase exp(1j (n phi + z kz)) on the same inputs in the same
run, and prints:
  polar array, 1 thread / (scipy radial x NumPy phase)   (target <= 1.2)
  only xrho varying: shared phase / phase per element     (target < 1)
  4-thread speed-up                                       (target >= 3)
  cartesian_translation (Bessel path) / cylindrical_radial (target <= 1.5),
  and the series path's cost per call
Run from the repository root: python3 bench/cw_translation.py [L] [--build DIR]
"""
import sys
import time

import numpy as np
import scipy.special as sc

from _native import build_argument, core_library, pool_free_environment, run_program


def grid(n):
    """The grid of cw_translation.cpp."""
    i = np.arange(n, dtype=np.int64)
    orders = (i * 7 % 41 - 20).astype(float)
    xrho = (0.5 + 0.05 * (i * 13 % 997)) + 1j * (0.04 * ((i * 29 % 101) - 50.0))
    phi = (0.001 * (i % 6283) - 3.1415) + 0j
    z = (0.01 * (i % 503) - 2.5) + 0j
    kz = (0.3 + 0.001 * (i % 211)) + 0j
    return orders, xrho, phi, z, kz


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
    env = pool_free_environment()
    out = run_program("cw_translation", ["bench/native/cw_translation.cpp"], core_library(build), [n],
                      capture_output=True, text=True, check=True, env=env).stdout
    ours = {}
    for line in out.splitlines():
        name, count, seconds = line.split()
        ours[(name, int(count))] = float(seconds)

    orders, xrho, phi, z, kz = grid(n)
    reference = {
        "singular": best(lambda: sc.hankel1(orders, xrho) * np.exp(1j * (orders * phi + z * kz))),
        "regular": best(lambda: sc.jv(orders, xrho) * np.exp(1j * (orders * phi + z * kz))),
    }
    print("polar_translation_array over %d elements (seconds, best of 3)" % n)
    print("  %-9s %9s %9s %8s %12s %9s %7s %13s" % ("", "1 thread", "4 threads", "speed-up", "plain 4 thr.",
                                                    "scipy", "ratio", "shared/spelled"))
    for kind in ("singular", "regular"):
        one, four = ours[("polar_" + kind, 1)], ours[("polar_" + kind, 4)]
        shared, spelled = ours[("shared_" + kind, 1)], ours[("spelled_" + kind, 1)]
        plain = ours[("plain_" + kind, 4)]
        print("  %-9s %9.4f %9.4f %7.2fx %11.2fx %9.4f %7.2f %13.3f" % (
            kind, one, four, one / four, one / plain, reference[kind], one / reference[kind], shared / spelled))
    print("targets: ratio <= 1.2, speed-up >= 3, shared/spelled < 1 (only xrho varies: one phase for all)")
    print("         (plain 4 thr.: the speed-up of 4 plain threads on the same elements, the most the machine")
    print("         offers at the moment)")
    print()
    print("cartesian_translation per call against one cylindrical_radial call (ns)")
    for name, target in (("cartesian_regular", "<= 1.5"), ("cartesian_singular", "<= 1.5"),
                         ("cartesian_series", "(series path, for information)")):
        calls = [c for (k, c) in ours if k == name][0]
        ours_ns = ours[(name, calls)] / calls * 1e9
        radial_ns = ours[("radial_" + name, calls)] / calls * 1e9
        print("  %-19s %8.1f  radial %8.1f  ratio %5.2f  %s" % (name, ours_ns, radial_ns, ours_ns / radial_ns,
                                                                 target))


if __name__ == "__main__":
    main()
