#!/usr/bin/env python3
"""Spherical translation ufuncs on 10^5 displacements.

  tl_vsw_A at lambda_ = l = 20, broadcast labels against the same labels given
  per element (one translation prepared per call against one per element), and
  on one thread against a NumPy formulation of the same coefficients: terms
  from sympy's wigner_3j, then the sum of c h_p(x) lpmv(q, p, cos theta)
  exp(i q phi) in NumPy with h_p = spherical_jn + i spherical_yn.
  sw_translate_rp (regular, parity, degrees 1..20 per element) on 4 threads
  against one, beside the machine's own 4-thread efficiency on the NumPy
  reference (4 plain Python threads on a quarter each).

Prints per workload the times (ms, best of 5) and the ratios with their targets:
  per-element labels / broadcast labels   (target >= 5)
  broadcast, 1 thread / NumPy             (target <= 1.5)
  (1 thread / 4 threads) / 4              (target >= 0.6)
Run from the repository root after installing: python3 bench/translation_ufuncs.py
"""
import os
import sys
import threading
import time

import numpy as np
import scipy.special as sc

import quorix_rs._native as native

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "translation"))
from translation_oracles import coupling_terms  # noqa: E402

N = 100_000
THREADS = 4
DEGREE = 20
MU, M = 3, -2


def best_seconds(call, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def displacements():
    i = np.arange(N)
    x = (0.5 + 0.03 * (i * 13 % 997)) + 0j
    theta = 0.1 + 0.0029 * (i * 7 % 1000)
    phi = 0.001 * (i * 17 % 6283) - 3.1415
    return x, theta, phi


def numpy_tl_vsw_a(terms, x, theta, phi):
    """sum over the terms (p, q, c) of c h_p(x) P_p^q(cos theta) e^{i q phi}, x real."""
    q = terms[0][1]
    u = np.cos(theta)
    total = np.zeros(x.shape, complex)
    for p, _, c in terms:
        total += c * (sc.spherical_jn(p, x) + 1j * sc.spherical_yn(p, x)) * sc.lpmv(q, p, u)
    return total * np.exp(1j * q * phi)


def plain_threads_seconds(reference, arguments):
    pieces = np.array_split(np.arange(N), THREADS)

    def run():
        workers = [threading.Thread(target=reference, args=tuple(a[p] for a in arguments)) for p in pieces]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    return best_seconds(run)


def main():
    x, theta, phi = displacements()
    terms = [(p, q, complex(c)) for p, q, c in coupling_terms((DEGREE, MU, 0), (DEGREE, M, 0), False)]
    full = np.full(N, DEGREE)
    try:
        native.set_num_threads(1)
        shared = native.tl_vsw_A(DEGREE, MU, DEGREE, M, x, theta, phi)
        reference = numpy_tl_vsw_a(terms, x.real, theta, phi)
        assert np.abs(shared - reference).max() <= 1e-9 * np.abs(reference).max(), "the NumPy sum disagrees"
        broadcast = best_seconds(lambda: native.tl_vsw_A(DEGREE, MU, DEGREE, M, x, theta, phi))
        per_element = best_seconds(lambda: native.tl_vsw_A(full, MU, full, M, x, theta, phi), repeat=2)
        numpy_time = best_seconds(lambda: numpy_tl_vsw_a(terms, x.real, theta, phi))
        print(f"tl_vsw_A, lambda_ = l = {DEGREE} ({len(terms)} terms), {N} displacements, 1 thread (ms)")
        print(f"  broadcast {broadcast * 1e3:9.1f}  per element {per_element * 1e3:9.1f}  NumPy {numpy_time * 1e3:9.1f}")
        print(f"  per element / broadcast {per_element / broadcast:7.2f}   (target >= 5)")
        print(f"  broadcast / NumPy       {broadcast / numpy_time:7.2f}   (target <= 1.5)")

        i = np.arange(N)
        lam = 1 + i * 7 % DEGREE
        l = 1 + i * 11 % DEGREE
        mu = (i * 3) % (2 * lam + 1) - lam
        m = (i * 5) % (2 * l + 1) - l
        pol, qol = i % 2, (i // 2) % 2
        args = (lam, mu, pol, l, m, qol, x.real, theta, phi)
        one = best_seconds(lambda: native.sw_translate_rp(*args))
        native.set_num_threads(THREADS)
        four = best_seconds(lambda: native.sw_translate_rp(*args))
        native.set_num_threads(None)
        machine_one = best_seconds(lambda: numpy_tl_vsw_a(terms, x.real, theta, phi))
        machine_four = plain_threads_seconds(lambda *a: numpy_tl_vsw_a(terms, *a), (x.real, theta, phi))
        print(f"sw_translate_rp, degrees 1..{DEGREE} per element, {N} displacements (ms)")
        print(f"  1 thread {one * 1e3:9.1f}  {THREADS} threads {four * 1e3:9.1f}")
        print(f"  efficiency {one / four / THREADS:7.2f}   (target >= 0.6; the machine's now: "
              f"{machine_one / machine_four / THREADS:.2f})")
    finally:
        native.set_num_threads(None)


if __name__ == "__main__":
    main()
