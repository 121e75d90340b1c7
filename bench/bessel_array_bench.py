#!/usr/bin/env python3
"""bessel_array over 10^6 elements: 4 threads against 1, and 1 thread against scipy.special.

Builds bessel_array_bench.cpp against the core library of a CMake build
(default build/dev, or the directory given as the first argument), times
bessel_array at 1 and 4 threads (the input copies excluded), times the
matching vectorised scipy.special call on the same grid, and prints:
  speed-up 4 threads / 1 thread         (target >= 3), next to the speed-up of
                                        4 plain threads on the same element loop
  ours at 1 thread / scipy per element  (target <= 1)
"""
import os
import sys

import numpy as np
import scipy.special as sc

from _native import best_ns_per_element, ROOT, core_library, run_program

N = 1000000

# (kind, spherical, derivative, name, scipy call)
WORKLOADS = [
    (2, 0, 0, "H1", lambda v, z: sc.hankel1(v, z)),
    (0, 0, 0, "J", lambda v, z: sc.jv(v, z)),
    (0, 0, 1, "J'", lambda v, z: sc.jvp(v, z, 1)),
    (2, 0, 1, "H1'", lambda v, z: sc.h1vp(v, z, 1)),
    (0, 1, 0, "sph j", lambda v, z: sc.spherical_jn(v.astype(np.int64), z)),
    (1, 1, 1, "sph y'", lambda v, z: sc.spherical_yn(v.astype(np.int64), z, derivative=True)),
]


def grid(n, integer_orders):
    """The grid of bessel_array_bench.cpp."""
    i = np.arange(n, dtype=np.int64)
    k = (i * 7 % 41).astype(float)
    orders = k if integer_orders else 0.5 * k
    zs = (0.5 + 0.05 * (i * 13 % 997)) + 1j * (0.04 * ((i * 29 % 101) - 50.0))
    return orders, zs


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "dev")
    text = "".join("%d %d %d\n" % w[:3] for w in WORKLOADS)
    out = run_program("bessel_array_bench", ["bench/bessel_array_bench.cpp"], core_library(build), [N], input=text,
                      capture_output=True, text=True, check=True).stdout
    ours = {}
    for line in out.splitlines():
        kind, spherical, derivative, threads, ns = line.split()
        threads = -4 if threads == "plain4" else int(threads)
        ours[(int(kind), int(spherical), int(derivative), threads)] = float(ns)
    print("bessel_array over %d elements, ns per element" % N)
    print("  %-7s %9s %9s %8s %12s %9s %8s" % ("", "1 thread", "4 threads", "speed-up", "plain 4 thr.", "scipy",
                                               "ratio"))
    for kind, spherical, derivative, name, fn in WORKLOADS:
        orders, zs = grid(N, bool(spherical))
        ref = best_ns_per_element(fn, orders, zs, 3)
        one = ours[(kind, spherical, derivative, 1)]
        four = ours[(kind, spherical, derivative, 4)]
        plain = ours[(kind, spherical, derivative, -4)]
        print("  %-7s %9.1f %9.1f %7.2fx %11.2fx %9.1f %8.2f" % (name, one, four, one / four, one / plain, ref,
                                                                 one / ref))
    print("targets: speed-up >= 3, ratio <= 1 (plain 4 thr.: the speed-up of 4 plain threads on the same loop,")
    print("         the most the machine offers at the moment)")


if __name__ == "__main__":
    main()
