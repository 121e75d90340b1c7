#!/usr/bin/env python3
"""The Bessel bindings against scipy.special, in one run:

  bessel_record on 10^6 points, 1 thread / scipy.special.jv   (target <= 1)
  bessel_record on 10^6 points, 1 thread / 4 threads           (the speed-up)
  bessel_record_scalar / scipy.special.jv on a Python complex (target <= 1)

The array timings include everything a Python caller pays: the input copies,
the evaluation and the result array. Run after `pip install .`.
"""
import numpy as np
import scipy.special as sc

import quorix_rs._native as native
from _native import best_seconds

N = 1_000_000

# (name, function, spherical, derivative, scipy call)
WORKLOADS = [
    ("J", "j", False, 0, lambda v, z: sc.jv(v, z)),
    ("Y", "y", False, 0, lambda v, z: sc.yv(v, z)),
    ("H1", "h1", False, 0, lambda v, z: sc.hankel1(v, z)),
    ("J'", "j", False, 1, lambda v, z: sc.jvp(v, z, 1)),
]


def grid(n):
    """Non-integer orders 0 to 20 and arguments with |z| from 0.5 to 50 (the core's array benchmark grid)."""
    i = np.arange(n, dtype=np.int64)
    orders = 0.5 * (i * 7 % 41).astype(float)
    zs = (0.5 + 0.05 * (i * 13 % 997)) + 1j * (0.04 * ((i * 29 % 101) - 50.0))
    return orders, zs


def record_time(function, spherical, derivative, orders, zs, threads):
    native.set_num_threads(threads)
    try:
        shape = [len(zs)]
        return best_seconds(lambda: native.bessel_record(orders, zs, function, spherical, derivative, shape, shape),
                            1, 3)
    finally:
        native.set_num_threads(None)


def main():
    orders, zs = grid(N)
    print("bessel_record over %d points, ns per point" % N)
    print("  %-4s %10s %10s %10s %9s %9s" % ("", "1 thread", "4 threads", "scipy", "ratio", "speed-up"))
    for name, function, spherical, derivative, reference in WORKLOADS:
        one = record_time(function, spherical, derivative, orders, zs, 1)
        four = record_time(function, spherical, derivative, orders, zs, 4)
        scipy = best_seconds(lambda: reference(orders, zs), 1, 3)
        print("  %-4s %10.1f %10.1f %10.1f %9.2f %8.2fx" % (name, one / N * 1e9, four / N * 1e9, scipy / N * 1e9,
                                                           one / scipy, one / four))
    print("  ratio = 1 thread / scipy (target <= 1); speed-up = 1 thread / 4 threads")

    order, z = 2.5, 3.0 + 0.5j
    ours = best_seconds(lambda: native.bessel_record_scalar(order, z, "j", False, 0), 100_000, 7)
    scipy = best_seconds(lambda: sc.jv(order, z), 100_000, 7)
    print("bessel_record_scalar(2.5, 3+0.5j, 'j', False, 0)  %8.1f ns" % (ours * 1e9))
    print("scipy.special.jv(2.5, 3+0.5j)                     %8.1f ns" % (scipy * 1e9))
    print("  ratio = ours / scipy (target <= 1): %.2f" % (ours / scipy))


if __name__ == "__main__":
    main()
