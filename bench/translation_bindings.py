#!/usr/bin/env python3
"""Spherical translation coefficients: `spherical_translation_record` over 10^6
elements of one degree-6 pair (complex x = k r, real angles) against the same
sum of terms in NumPy (scipy.special spherical Bessel / Hankel functions and
lpmv, coupling coefficients precomputed), on one thread and on four; four
distinct pairs against one; the pullback against the values.

Prints, for singular and regular coefficients:
  record, 1 thread / NumPy sum             (target <= 1)
  4-thread speed-up                        (target >= 3)
  4 distinct pairs / 1 pair, 1 thread      (target <= 1.05; the two timed in
                                            interleaved rounds, best of each)
  pullback / record, 1 thread              (target <= 3)
Run from the repository root after installing: python3 bench/translation_bindings.py [L]
"""
import os
import sys
import time

import numpy as np
import scipy.special as sc

import quorix_rs._native as native

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "translation"))
from translation_oracles import coupling_terms  # noqa: E402

PAIR = ((6, 2, 1), (6, -1, 1))
# Four pairs of the same degrees and order difference (hence as many terms).
PAIRS = [PAIR, ((6, 1, 1), (6, -2, 1)), ((6, 3, 1), (6, 0, 1)), ((6, 0, 1), (6, -3, 1))]


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def interleaved_best(first, second, rounds=7):
    """Best times of two calls timed alternately, so that a change of machine
    load falls on both alike."""
    best_first = best_second = float("inf")
    for _ in range(rounds):
        for fn, which in ((first, 0), (second, 1)):
            t0 = time.perf_counter()
            fn()
            elapsed = time.perf_counter() - t0
            if which == 0:
                best_first = min(best_first, elapsed)
            else:
                best_second = min(best_second, elapsed)
    return best_first, best_second


def grid(n):
    i = np.arange(n)
    x = (0.5 + 0.01 * (i % 997)) + 1j * (0.002 * ((i * 29 % 101) - 50.0))
    theta = (0.1 + 0.0029 * (i % 1000)) + 0j
    phi = (0.001 * (i % 6283) - 3.1415) + 0j
    return x, theta, phi


def numpy_sum(terms, singular, x, theta, phi):
    """sum over terms of c z_p(x) P_p^q(cos theta) e^{i q phi}."""
    u = np.cos(theta.real)
    q = terms[0][1]
    phase = np.exp(1j * q * phi.real)
    root = np.sqrt(np.pi / (2 * x))
    total = np.zeros(x.shape, complex)
    for p, _, c in terms:
        z = root * sc.hankel1(p + 0.5, x) if singular else sc.spherical_jn(p, x)
        total += c * z * sc.lpmv(q, p, u)
    return total * phase


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    x, theta, phi = grid(n)
    args = [x, theta, phi]
    shapes = [[n]] * 3
    terms = [(p, q, complex(c)) for p, q, c in coupling_terms(*PAIR, True)]
    four = [PAIRS[i % 4] for i in range(n)]
    print("spherical_translation_record, one degree-6 pair (%d terms), %d elements (seconds, best of 3)"
          % (len(terms), n))
    print("  %-9s %9s %9s %9s %7s %8s %9s %9s" % ("", "1 thread", "NumPy", "ratio", "4 thr.", "speed-up",
                                                   "4 pairs", "pullback"))
    try:
        for singular in (True, False):
            values, context = native.spherical_translation_record([PAIR], args, True, singular, [n], shapes)
            reference = numpy_sum(terms, singular, x, theta, phi)
            scale = np.abs(reference).max()
            assert np.abs(values - reference).max() <= 1e-10 * scale, "the NumPy sum disagrees"
            native.set_num_threads(1)
            one, pairs = interleaved_best(
                lambda: native.spherical_translation_record([PAIR], args, True, singular, [n], shapes),
                lambda: native.spherical_translation_record(four, args, True, singular, [n], shapes))
            cotangent = np.ones(n, complex)
            pull = best(lambda: context.pullback(cotangent))
            native.set_num_threads(4)
            parallel = best(lambda: native.spherical_translation_record([PAIR], args, True, singular, [n], shapes))
            native.set_num_threads(None)
            ref = best(lambda: numpy_sum(terms, singular, x, theta, phi))
            print("  %-9s %9.4f %9.4f %9.3f %7.4f %7.2fx %9.3f %9.3f" % (
                "singular" if singular else "regular", one, ref, one / ref, parallel, one / parallel, pairs / one,
                pull / one))
    finally:
        native.set_num_threads(None)
    print("targets: ratio <= 1, speed-up >= 3, 4 pairs / 1 pair <= 1.05, pullback / record <= 3")


if __name__ == "__main__":
    main()
