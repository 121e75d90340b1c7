#!/usr/bin/env python3
"""Periodic spherical-to-cylindrical matrix: the value call against a
vectorised NumPy/SciPy formulation of the same entries, its N-thread
efficiency, and the pullback against the value call.

Workload: 1,000 cylindrical rows (2 positions, 10 kz, |m| <= 12, both
polarizations) by 50 spherical columns (l <= 4 with both polarizations at one
position, l = 5, m = 0 at another), helicity basis, k = 1, period 1.3. The
reference forms every entry as
  u = sigma N i^(l - mu) (tau + (2p - 1) pi) / (a k)   (tau, pi from lpmv)
times J_(mu - m)(k_rho rho) e^(i((mu - m) phi + kz dz)).
Prints:
  periodic_to_cw, 1 thread / NumPy-SciPy   (target <= 1.5)
  N-thread speed-up / N                    (target >= 0.7)
  pullback / value call, 1 thread          (target <= 4)
Run from the repository root after installing the package:
  python3 bench/periodic_to_cw.py [threads]
"""
import os
import sys
import time

import numpy as np
import scipy.special as sc

import quorix_rs._native as native

K = 1.0
PERIOD = 1.3


def layout():
    rows, row_positions = [], [[0.4, -0.3, 0.2], [-1.1, 0.8, -0.5]]
    for index in range(2):
        for kz in (-0.85, -0.7, -0.5, -0.35, -0.1, 0.1, 0.3, 0.45, 0.65, 0.85):
            for m in range(-12, 13):
                for p in range(2):
                    rows.append((index, kz, m, p))
    columns = [(0, l, m, q) for l in range(1, 5) for m in range(-l, l + 1) for q in range(2)]
    columns += [(1, 5, 0, 0), (1, 5, 0, 1)]
    column_positions = [[0.0, 0.0, 0.0], [0.3, 0.9, -0.7]]
    return rows, columns, row_positions, column_positions


def reference(rows, columns, row_positions, column_positions):
    r = np.array([mode[1:] for mode in rows], float)
    c = np.array([mode[1:] for mode in columns], float)
    kz, m, p = r[:, 0:1], r[:, 1:2], r[:, 2:3]
    l, mu, q = c[None, :, 0], c[None, :, 1], c[None, :, 2]
    x = kz / K
    s = np.sqrt(1.0 - x * x)
    legendre = sc.lpmv(mu, l, x)
    below = np.where(mu - 1 < -l, 0.0, sc.lpmv(mu - 1, l, x))  # lpmv gives NaN for order -l - 1
    tau = 0.5 * (sc.lpmv(mu + 1, l, x) - (l + mu) * (l - mu + 1) * below)  # dP/dtheta
    pi = mu * legendre / s
    angular = np.where(q == p, tau + (2 * p - 1) * pi, 0.0)
    norm = np.sqrt(4 * np.pi * (2 * l + 1) / (l * (l + 1))) * np.exp(
        0.5 * (sc.gammaln(l - mu + 1) - sc.gammaln(l + mu + 1)))
    sigma = np.where((l - mu) % 2 == 0, 0.25, -0.25)
    u = sigma * (1j ** (l - mu)) * norm * angular / (PERIOD * K)
    d = (np.array(row_positions)[[mode[0] for mode in rows]][:, None, :]
         - np.array(column_positions)[[mode[0] for mode in columns]][None, :, :])
    rho = np.hypot(d[..., 0], d[..., 1])
    phi = np.arctan2(d[..., 1], d[..., 0])
    n = mu - m
    translation = sc.jv(n, K * s * rho) * np.exp(1j * (n * phi + kz * d[..., 2]))
    return np.asfortranarray(u * translation)


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else min(os.cpu_count() or 1, 8)
    rows, columns, row_positions, column_positions = layout()

    def value():
        return native.periodic_to_cw(rows, columns, row_positions, column_positions, [K, K], PERIOD, True)

    expected = reference(rows, columns, row_positions, column_positions)
    try:
        native.set_num_threads(1)
        e, context = value()
        cotangent = np.ones_like(e)
        one = best(value)
        pullback = best(lambda: context.pullback(cotangent))
        native.set_num_threads(threads)
        many = best(value)
    finally:
        native.set_num_threads(None)
    numpy_seconds = best(lambda: reference(rows, columns, row_positions, column_positions))
    difference = np.abs(e - expected).max() / np.abs(expected).max()
    print("periodic_to_cw, %d x %d (seconds, best of 5; reference agrees to %.1e)" % (e.shape + (difference,)))
    print("  value      1 thread %.4f  %d threads %.4f" % (one, threads, many))
    print("  pullback   1 thread %.4f" % pullback)
    print("  NumPy/SciPy         %.4f" % numpy_seconds)
    print("  value / NumPy-SciPy      %.3f  (target <= 1.5)" % (one / numpy_seconds))
    print("  %d-thread speed-up / %d    %.3f  (target >= 0.7)" % (threads, threads, one / many / threads))
    print("  pullback / value         %.3f  (target <= 4)" % (pullback / one))


if __name__ == "__main__":
    main()
