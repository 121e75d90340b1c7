#!/usr/bin/env python3
"""Bessel values and runs against scipy.special on one grid.

Builds bessel_bench.cpp against the core library of a CMake build (default
build/dev, or the directory given as the first argument), times single J and
H1 values and runs of N consecutive orders, times scipy.special.jv/hankel1 on
the same (order, z) pairs, and prints:
  single: our ns per value / scipy ns per value (target <= 1)
  runs:   our ns per run of N / our ns per single value (target <= 3), the
          single value taken at the run's bottom order (the grid's order) and
          at its top order (order + N - 1), and scipy's N calls / our run.
"""
import os
import sys

import numpy as np
import scipy.special as sc

from _native import best_ns_per_element, ROOT, core_library, run_program


def grid(n=4000, seed=7):
    rng = np.random.default_rng(seed)
    orders = np.where(rng.random(n) < 0.5, rng.integers(0, 40, n).astype(float), rng.uniform(0, 40, n))
    moduli = np.exp(rng.uniform(np.log(0.1), np.log(100.0), n))
    angles = rng.uniform(-np.pi, np.pi, n)
    return orders, moduli * np.exp(1j * angles)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "dev")
    orders, zs = grid()
    text = "%d\n" % len(orders) + "".join("%r %r %r\n" % (float(nu), float(z.real), float(z.imag)) for nu, z in zip(orders, zs))
    output = run_program("bessel_bench", ["bench/bessel_bench.cpp"], core_library(build),
                         input=text, capture_output=True, text=True, check=True).stdout
    ours = {}
    for line in output.splitlines():
        what, fn, ns = line.split()
        ours[(what, fn)] = float(ns)
    ref = {"jv": (sc.jv, best_ns_per_element(sc.jv, orders, zs, 5)), "hankel1": (sc.hankel1, best_ns_per_element(sc.hankel1, orders, zs, 5))}
    print("ns per value: ours vs scipy.special (vectorised call on the same grid)")
    for fn in ("jv", "hankel1"):
        single = ours[("single", fn)]
        print("  %-8s ours %8.1f  scipy %8.1f  ratio %.2f" % (fn, single, ref[fn][1], single / ref[fn][1]))
    print("runs of N consecutive orders: time of one run / time of one single value (target <= 3)")
    print("  (single value at the run's bottom order and at its top order)")
    for n in (2, 16, 257):
        for fn in ("jv", "hankel1"):
            run = ours[("run%d" % n, fn)]
            bottom = ours[("single", fn)]
            top = ours[("top%d" % n, fn)]
            print("  N=%-4d %-8s run %9.1f ns  / bottom %.2f  / top %.2f  (scipy N values: %.1f ns, speed-up %.1f)"
                  % (n, fn, run, run / bottom, run / top, n * ref[fn][1], n * ref[fn][1] / run))


if __name__ == "__main__":
    main()
