#!/usr/bin/env python3
"""Bessel ufuncs on 10^6 complex points against scipy.special, and their
parallel efficiency.

For quorix_rs._native.jv against scipy.special.jv (real orders) and
quorix_rs._native.spherical_jn against scipy.special.spherical_jn (integer
orders), on the same grid of complex arguments, prints per workload:
  ratio       ours at 1 thread / scipy            (target <= 1)
  efficiency  (time at 1 thread / time at 4) / 4  (target >= 0.7)
next to the efficiency of the machine itself: 4 plain Python threads each
running scipy on a quarter of the grid (scipy releases the GIL), the most
that 4 threads give at the moment.
"""
import threading
import time

import numpy as np
import scipy.special as sc

import quorix_rs._native as native

N = 1_000_000
THREADS = 4


def grid(n, integer_orders):
    """Orders 0..40 (halved for the cylindrical case) and arguments with real
    parts in [0.5, 50) and imaginary parts in [-2, 2]."""
    i = np.arange(n, dtype=np.int64)
    k = (i * 7 % 41).astype(np.float64)
    orders = k if integer_orders else 0.5 * k
    z = (0.5 + 0.05 * (i * 13 % 997)) + 1j * (0.04 * ((i * 29 % 101) - 50.0))
    return orders, z


def best_seconds(call, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def plain_threads_seconds(call, orders, z):
    """`call` on THREADS slices of the grid, each on its own Python thread."""
    pieces = np.array_split(np.arange(len(z)), THREADS)

    def run():
        workers = [threading.Thread(target=call, args=(orders[p], z[p])) for p in pieces]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    return best_seconds(run)


WORKLOADS = [
    ("jv", native.jv, sc.jv, False),
    ("spherical_jn", native.spherical_jn, lambda n, z: sc.spherical_jn(n.astype(np.int64), z), True),
]


def main():
    print(f"Bessel ufuncs on {N} complex points (ms; best of 5)")
    print(f"  {'':13} {'scipy':>8} {'ours 1':>8} {'ratio':>6} {'ours 4':>8} {'effic.':>7} {'machine':>8}")
    try:
        for name, ours, reference, integer_orders in WORKLOADS:
            orders, z = grid(N, integer_orders)
            scipy_1 = best_seconds(lambda: reference(orders, z))
            native.set_num_threads(1)
            ours_1 = best_seconds(lambda: ours(orders, z))
            native.set_num_threads(THREADS)
            ours_4 = best_seconds(lambda: ours(orders, z))
            machine = scipy_1 / plain_threads_seconds(reference, orders, z) / THREADS
            print(
                f"  {name:13} {scipy_1 * 1e3:8.1f} {ours_1 * 1e3:8.1f} {ours_1 / scipy_1:6.2f} "
                f"{ours_4 * 1e3:8.1f} {ours_1 / ours_4 / THREADS:7.2f} {machine:8.2f}"
            )
    finally:
        native.set_num_threads(None)
    print("targets: ratio <= 1, efficiency >= 0.7 (machine: the efficiency of 4 plain threads running scipy)")


if __name__ == "__main__":
    main()
