#!/usr/bin/env python3
"""Lattice-sum ufuncs over 1000 shifts.

  lsumsw2d (l <= 4, square lattice) and lsumsw3d (l <= 2, a skewed cell) with one
  broadcast lattice: on N threads against one (target speed-up >= 0.7 N), and
  against the same lattice given per element (one lattice build per call against
  one per element).
  Beside them, the machine's own efficiency on the same threads: the jv ufunc on
  10^6 points (a loaded machine shows a low ratio there too).
  lsumsw2d at l <= 4, k = 3 + 0.1i against the direct sum to 1e-10 by dsumsw2d
  shells (shells added until three in a row fall below 1e-10 |S|), both on one
  thread (target >= 100).

Prints microseconds per element (best of 3) and the ratios with their targets.
Run from the repository root after installing: python3 bench/lattice_ufuncs.py [threads]
"""
import sys
import time

import numpy as np

import quorix_rs._native as native

N = 1000


def best_seconds(call, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def workload(dim):
    rng = np.random.default_rng(3)
    lmax = 4 if dim == 2 else 2
    l = rng.integers(0, lmax + 1, N).astype(float)
    m = np.floor(rng.uniform(-1, 1, N) * (l + 1)).clip(-l, l)
    if dim == 2:
        a = np.array([[1.0, 0.0], [0.0, 1.0]])
        kpar = np.array([0.3, -0.2])
        r = rng.uniform(-0.5, 0.5, (N, 2))
        return native.lsumsw2d, (l, m, 3.0 + 0.1j, kpar, a, r, 0j)
    a = np.array([[1.0, 0.1, 0.0], [0.2, 1.1, 0.1], [0.0, 0.3, 0.9]])
    kpar = np.array([0.2, -0.1, 0.3])
    r = rng.uniform(-0.5, 0.5, (N, 3))
    return native.lsumsw3d, (l, m, 2.0 + 0.1j, kpar, a, r, 0j)


def per_element(args):
    l, m, k, kpar, a, r, eta = args
    return (l, m, k, np.broadcast_to(kpar, (N,) + kpar.shape).copy(), np.broadcast_to(a, (N,) + a.shape).copy(), r, eta)


def direct_by_shells(l, m, k, kpar, a, r, tolerance=1e-10, batch=64):
    """The direct sum of one element, shell after shell in batches, to `tolerance` relative."""
    total, start, quiet = 0j, 0, 0
    while quiet < 3:
        shells = native.dsumsw2d(l, m, k, kpar, a, r, np.arange(start, start + batch))
        for s in shells:
            total += s
            quiet = quiet + 1 if abs(s) < tolerance * abs(total) else 0
            if quiet >= 3:
                break
        start += batch
    return total, start


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    print(f"lattice-sum ufuncs over {N} shifts, broadcast lattice; {threads} threads against 1")
    for dim in (2, 3):
        ufunc, args = workload(dim)
        native.set_num_threads(1)
        one = best_seconds(lambda: ufunc(*args))
        each = best_seconds(lambda: ufunc(*per_element(args)))
        native.set_num_threads(threads)
        many = best_seconds(lambda: ufunc(*args))
        native.set_num_threads(None)
        speedup = one / many
        print(f"  {ufunc.__name__}: {1e6 * one / N:8.2f} us/element on 1 thread, {1e6 * many / N:8.2f} on {threads}")
        print(f"    speed-up {speedup:5.2f} = {speedup / threads:4.2f} N   (target >= 0.7 N)")
        print(f"    per-element lattice / broadcast lattice: {each / one:5.2f}   ({1e6 * each / N:8.2f} us/element)")

    z = np.linspace(1.0, 50.0, 10**6) + 0.5j
    native.set_num_threads(1)
    one = best_seconds(lambda: native.jv(3.5, z))
    native.set_num_threads(threads)
    many = best_seconds(lambda: native.jv(3.5, z))
    print(f"  machine: jv on 10^6 points, speed-up {one / many:5.2f} = {one / many / threads:4.2f} N")

    native.set_num_threads(1)
    ufunc, (l, m, k, kpar, a, r, _) = workload(2)
    picks = [i for i in range(N) if l[i] <= 4][:4]
    ewald = best_seconds(lambda: [native.lsumsw2d(l[i], m[i], k, kpar, a, r[i], 0j) for i in picks]) / len(picks)
    direct_seconds, shells = 0.0, 0
    for i in picks:
        start = time.perf_counter()
        value, used = direct_by_shells(l[i], m[i], k, kpar, a, r[i])
        direct_seconds += time.perf_counter() - start
        shells = max(shells, used)
        want = native.lsumsw2d(l[i], m[i], k, kpar, a, r[i], 0j)
        assert abs(value - want) <= 1e-8 * max(abs(want), 1.0), (value, want)
    direct = direct_seconds / len(picks)
    native.set_num_threads(None)
    print(f"lsumsw2d at k = {k}: Ewald {1e6 * ewald:9.1f} us/element; direct shells (up to {shells}) "
          f"{1e6 * direct:11.1f} us/element")
    print(f"  direct / Ewald: {direct / ewald:8.1f}   (target >= 100)")


if __name__ == "__main__":
    main()
