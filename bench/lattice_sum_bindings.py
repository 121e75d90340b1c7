#!/usr/bin/env python3
"""lattice_sum_record over 10^4 2D spherical sums (l <= 4, one broadcast lattice).

Prints the record's time on 1 and 8 threads (target speed-up >= 0.7 x 8), and
the cost of a pullback and a pushforward element against a value element, all
in one run. Run from the repository root after installing:
python3 bench/lattice_sum_bindings.py [elements]
"""
import sys

import numpy as np

import quorix_rs._native as native
from _native import best_seconds


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    rng = np.random.default_rng(3)
    modes = [(l, m) for l in range(5) for m in range(-l, l + 1)]
    modes = [modes[i % len(modes)] for i in range(n)]
    k = 3.0 + 0.1j + 0.2 * rng.uniform(-1, 1, n)
    kpar = np.array([[0.3, -0.5]])
    a = np.array([[[1.0, 0.0], [0.1, 1.1]]])
    r = np.column_stack([rng.uniform(-0.5, 0.5, n), rng.uniform(-0.5, 0.5, n), rng.uniform(-0.3, 0.3, n)])
    eta = np.array([0.0 + 0j])
    shapes = [[n], [2], [2, 2], [n, 3], [1]]

    def record():
        return native.lattice_sum_record(True, 2, modes, k, kpar, a, r, eta, 0, [], [n], shapes)

    values, context = record()
    tangents = (np.ones(n, complex), np.ones(2), np.ones((2, 2)), np.ones((n, 3)), np.zeros(1, complex))
    cotangent = np.ones(n, complex)
    times = {}
    for threads in (1, 8):
        native.set_num_threads(threads)
        try:
            times[threads] = (best_seconds(record, 1, 3), best_seconds(lambda: context.pushforward(*tangents), 1, 3),
                              best_seconds(lambda: context.pullback(cotangent), 1, 3))
        finally:
            native.set_num_threads(None)
    print("lattice_sum_record, %d 2D spherical sums (l <= 4), us per element (best of 3)" % n)
    print("  %-12s %10s %10s %9s" % ("", "1 thread", "8 threads", "speed-up"))
    for j, name in enumerate(("record", "pushforward", "pullback")):
        one, eight = times[1][j], times[8][j]
        print("  %-12s %10.2f %10.2f %8.2fx" % (name, one / n * 1e6, eight / n * 1e6, one / eight))
    print("  target: speed-up >= 5.6 (0.7 x 8)")
    print("  one thread: a pullback element costs %.2fx a value element, a pushforward element %.2fx"
          % (times[1][2] / times[1][0], times[1][1] / times[1][0]))


if __name__ == "__main__":
    main()
