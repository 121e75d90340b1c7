#!/usr/bin/env python3
"""angular_record against scipy.special.lpmv, in one run:

  integer degrees 0..20, 10^6 real points, 1 thread / lpmv      (target <= 1.5)
  non-integer degrees below 30, 10^6 real points, 1 thread / lpmv (target <= 2)
  the same on 1 thread / 4 threads                               (target >= 3)

The timings include everything a Python caller pays: the input copies, the
evaluation and the result array. Run after `pip install .`.
"""
import numpy as np
import scipy.special as sc

import quorix_rs._native as native
from _native import best_seconds, serial_bound

N = 1_000_000


def grid(n, integer):
    """Degrees 0..20 (or non-integer up to 29.7), orders |m| <= min(degree, 6), x in (-1, 1)."""
    i = np.arange(n, dtype=np.int64)
    if integer:
        degrees = (i * 7 % 21).astype(float)
    else:
        degrees = 0.3 + (i * 7 % 30).astype(float) - 0.6 * (i % 2)
        degrees = np.abs(degrees)
    orders = np.minimum((i * 5 % 13) - 6, np.floor(degrees)).astype(float)
    orders = np.maximum(orders, -np.floor(degrees))
    xs = np.cos(0.001 + 3.14 * ((i * 31 % 9973) / 9973.0))
    return degrees, orders, xs


def record_time(degrees, orders, zs, threads):
    native.set_num_threads(threads)
    try:
        shape = [len(zs)]
        call = lambda: native.angular_record(degrees, orders, zs, "legendre", shape, shape)
        # Fresh workers warm their heaps over the first calls: time the steady state.
        call(), call()
        return best_seconds(call, 1, 5)
    finally:
        native.set_num_threads(None)


def cpu_figures(degrees, orders, zs):
    """CPU time on 4 threads, in all threads and in the calling thread alone."""
    native.set_num_threads(4)
    try:
        shape = [len(zs)]
        return serial_bound(lambda: native.angular_record(degrees, orders, zs, "legendre", shape, shape), 4)
    finally:
        native.set_num_threads(None)


def main():
    print("angular_record('legendre') over %d real points, ns per point" % N)
    print("  %-12s %10s %10s %10s %9s %7s %9s" % ("", "1 thread", "4 threads", "lpmv", "ratio", "target", "speed-up"))
    for name, integer, target in [("degree 0..20", True, 1.5), ("non-integer", False, 2.0)]:
        degrees, orders, xs = grid(N, integer)
        zs = xs.astype(complex)
        values, _ = native.angular_record(degrees, orders, zs, "legendre", [N], [N])
        reference = sc.lpmv(orders, degrees, xs)
        assert np.allclose(values.real, reference, rtol=1e-8, atol=1e-8 * np.max(np.abs(reference)))
        one = record_time(degrees, orders, zs, 1)
        four = record_time(degrees, orders, zs, 4)
        scipy = best_seconds(lambda: sc.lpmv(orders, degrees, xs), 1, 3)
        print("  %-12s %10.1f %10.1f %10.1f %9.2f %7s %8.2fx" % (name, one / N * 1e9, four / N * 1e9,
                                                                  scipy / N * 1e9, one / scipy, "<= %.1f" % target,
                                                                  one / four))
        total, serial, bound = cpu_figures(degrees, orders, zs)
        print("  %-12s CPU on 4 threads %.1f ms, calling thread %.1f ms: speed-up bound %.2fx"
              % ("", total * 1e3, serial * 1e3, bound))
    print("  ratio = 1 thread / lpmv; speed-up = 1 thread / 4 threads (target >= 3); the bound is the")
    print("  speed-up that the calling thread's serial share allows, a figure that a loaded machine keeps")


if __name__ == "__main__":
    main()
