#!/usr/bin/env python3
"""Vector waves from Python: `vector_wave_record("vsw_rN", ...)` over 10^6
elements of one label (complex x = k r, real angles) against the NumPy formula
on scipy.special, on one thread and on four; the pullback against the values;
plane waves with one shared wavevector against per-element wavevectors.

Prints:
  vsw_rN record, 1 thread / NumPy           (target <= 2)
  pullback / record, 1 thread               (target <= 4)
  4-thread speed-up of the record           (target >= 3)
  vpw_N per-element k / shared k, 1 thread  (target >= 3)
Run from the repository root after installing: python3 bench/vector_wave_bindings.py [N]
"""
import os
import sys
import time

import numpy as np

import quorix_rs._native as native

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "vectorwaves"))
import vector_wave_oracles as oracle  # noqa: E402

LABEL = (6, 2, 1)


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    i = np.arange(n)
    x = (0.6 + 0.01 * (i % 997)) + 1j * (0.002 * ((i * 29 % 101) - 50.0))
    theta = (0.1 + 0.0029 * (i % 1000)) + 0j
    phi = (0.001 * (i % 6283) - 3.1415) + 0j
    args, shapes = [x, theta, phi], [[n]] * 3
    record = lambda: native.vector_wave_record("vsw_rN", [LABEL], args, [n], shapes)  # noqa: E731
    reference = lambda: oracle.vsw("N", False, LABEL[0], LABEL[1], 1, x, theta.real, phi.real)  # noqa: E731
    values, context = record()
    want = reference()
    assert np.abs(values - want).max() <= 1e-10 * np.abs(want).max(), "the NumPy formula disagrees"

    r = [np.cos(0.001 * i) + 0j, np.sin(0.002 * i) + 0j, 0.001 * i + 0j]
    k = [np.array([0.6 + 0j]), np.array([-0.3 + 0j]), np.array([0.8 + 0j])]
    each = [np.repeat(a, n) for a in k]
    shared = lambda: native.vector_wave_record("vpw_N", [(0, 0, 1)], k + r, [n], [[1]] * 3 + [[n]] * 3)  # noqa: E731
    general = lambda: native.vector_wave_record("vpw_N", [(0, 0, 1)], each + r, [n], [[n]] * 6)  # noqa: E731
    try:
        native.set_num_threads(1)
        one = best(record)
        cotangent = np.ones((n, 3), complex)
        pull = best(lambda: context.pullback(cotangent))
        plane_shared, plane_each = best(shared), best(general)
        native.set_num_threads(4)
        four = best(record)
    finally:
        native.set_num_threads(None)
    numpy_time = best(reference)
    print("vector waves, %d elements (seconds, best of 3)" % n)
    print("  vsw_rN record 1 thread %.4f, NumPy %.4f: ratio %.3f (target <= 2)" % (one, numpy_time, one / numpy_time))
    print("  pullback / record, 1 thread: %.3f (target <= 4)" % (pull / one))
    print("  4 threads %.4f: speed-up %.2fx (target >= 3)" % (four, one / four))
    print("  vpw_N per-element k %.4f / shared k %.4f: %.2fx (target >= 3)"
          % (plane_each, plane_shared, plane_each / plane_shared))


if __name__ == "__main__":
    main()
