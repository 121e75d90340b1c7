#!/usr/bin/env python3
"""lattice_expansion against the table route, in one run:

  lattice_expansion (l <= 4 both bases, 4 positions, 2D lattice, complex k)
    / (lsumsw2d_shift over every position pair, then
       lattice_expansion_from_table)                         (target <= 1.0)
  lattice_expansion on 1 thread / 8 threads                  (speed-up, reported)

Both sides evaluate the same Ewald sums; the table route pays one ufunc call
per position pair and the table's assembly. Run after `pip install .`.
"""
import numpy as np

import quorix_rs._native as native
from _native import best_seconds

LMAX = 4
MODES = [(q, l, m, p) for q in range(4) for l in range(1, LMAX + 1) for m in range(-l, l + 1) for p in (1, 0)]
POSITIONS = [[0.0, 0.0, 0.0], [0.3, 0.1, 0.2], [-0.2, 0.35, -0.1], [0.1, -0.3, 0.25]]
KS = [2.1 + 0.05j, 2.6 + 0.04j]
KPAR = [0.4, -0.2]
A = [[1.0, 0.1], [-0.2, 1.15]]
H = (2 * LMAX + 1) ** 2
L = np.array([l for l in range(2 * LMAX + 1) for q in range(-l, l + 1)], float)
Q = np.array([q for l in range(2 * LMAX + 1) for q in range(-l, l + 1)], float)


def direct():
    return native.lattice_expansion(MODES, MODES, POSITIONS, POSITIONS, KS, True, KPAR, A, 0j)[0]


def table_route():
    p = np.asarray(POSITIONS)
    table = np.empty((4, 4, 2, H), complex)
    for i in range(4):
        for j in range(4):
            for c in range(2):
                table[i, j, c] = native.lsumsw2d_shift(L, Q, KS[c], KPAR, A, p[j] - p[i], 0j)
    return native.lattice_expansion_from_table(MODES, MODES, POSITIONS, POSITIONS, True, table)[0]


def timed(fn, threads):
    native.set_num_threads(threads)
    try:
        return best_seconds(fn, 1, 5)
    finally:
        native.set_num_threads(None)


def main():
    error = np.max(np.abs(direct() - table_route())) / np.max(np.abs(direct()))
    print("lattice_expansion, %d x %d modes (l <= %d, 4 positions), 2D lattice; relative difference of the "
          "routes %.1e" % (len(MODES), len(MODES), LMAX, error))
    print("  %-28s %10s %10s %9s %7s" % ("", "direct ms", "table ms", "ratio", "target"))
    for threads in (1, 8):
        ours = timed(direct, threads)
        table = timed(table_route, threads)
        print("  %-28s %10.2f %10.2f %9.2f %7s" % ("%d thread(s)" % threads, ours * 1e3, table * 1e3, ours / table,
                                                   "<= 1.0"))
    print("  speed-up of lattice_expansion, 1 / 8 threads: %.2fx" % (timed(direct, 1) / timed(direct, 8)))


if __name__ == "__main__":
    main()
