#!/usr/bin/env python3
"""The Wigner D bindings against the same functions from scipy.special.eval_jacobi in NumPy:

  wignerd_record on 10^6 elements, l <= 20, real angles, 1 thread / NumPy   (target <= 1)
  wignerd_record, 1 thread / 4 threads                                       (target >= 3)

The reference evaluates D^l_mk = exp(-i(m phi + k psi)) d^l_mk(theta) with
d^l_mk = s (-1)^a sqrt((l+c)!(l-c)!/((l+f)!(l-f)!)) sin(theta/2)^a cos(theta/2)^b
P_{l-c}^(a,b)(cos theta) over the same arrays (c >= |f| the reduced orders,
a = c - f, b = c + f); the small-d alone is timed beside it. The timings of the
binding include everything a Python caller pays: the input copies, the
evaluation and the result array. Run after `pip install .`.
"""
import numpy as np
import scipy.special as sc

import quorix_rs._native as native
from _native import best_seconds, serial_bound

N = 1_000_000


def grid(n):
    """Degrees 0 to 20 with every order pair, and real angles."""
    i = np.arange(n, dtype=np.int64)
    l = i % 21
    m = (i * 7) % (2 * l + 1) - l
    k = (i * 13) % (2 * l + 1) - l
    phi = np.linspace(-3.0, 3.0, n) + 0j
    theta = np.linspace(0.01, 3.1, n)[::-1].copy() + 0j
    psi = np.linspace(2.0, -2.5, n) + 0j
    return l, m, k, phi, theta, psi


def small_d_numpy(l, m, k, theta):
    """d^l_mk(theta) by the Jacobi polynomial, the orders reduced by the symmetries of d."""
    keep = np.abs(k) <= np.abs(m)
    c = np.where(keep, np.abs(m), np.abs(k))
    f = np.where(keep, np.where(m >= 0, k, -k), np.where(k >= 0, m, -m))
    flip = np.where(keep, m < 0, k >= 0)
    sign = np.where(flip & ((m - k) % 2 == 1), -1.0, 1.0)
    a, b = c - f, c + f
    sign = np.where(a % 2 == 1, -sign, sign)
    log_ratio = 0.5 * (sc.gammaln(l + c + 1) + sc.gammaln(l - c + 1) - sc.gammaln(l + f + 1) - sc.gammaln(l - f + 1))
    half = theta / 2
    return (sign * np.exp(log_ratio) * np.sin(half) ** a * np.cos(half) ** b
            * sc.eval_jacobi(l - c, a, b, np.cos(theta)))


def big_d_numpy(l, m, k, phi, theta, psi):
    return np.exp(-1j * (m * phi + k * psi)) * small_d_numpy(l, m, k, theta)


def record_time(labels, phi, theta, psi, threads):
    native.set_num_threads(threads)
    shape = [len(labels)]
    try:
        call = lambda: native.wignerd_record(labels, phi, theta, psi, shape, [shape, shape, shape])
        # Fresh workers warm their heaps over the first calls: time the steady state.
        call(), call()
        return best_seconds(call, 1, 5)
    finally:
        native.set_num_threads(None)


def main():
    l, m, k, phi, theta, psi = grid(N)
    labels = list(zip(l.tolist(), m.tolist(), k.tolist()))
    ours, _ = native.wignerd_record(labels, phi, theta, psi, [N], [[N], [N], [N]])
    reference = big_d_numpy(l, m, k, phi.real, theta.real, psi.real)
    print("wignerd_record over %d elements, l <= 20, real angles; largest difference from NumPy %.1e"
          % (N, np.max(np.abs(ours - reference))))
    one = record_time(labels, phi, theta, psi, 1)
    four = record_time(labels, phi, theta, psi, 4)
    numpy_d = best_seconds(lambda: big_d_numpy(l, m, k, phi.real, theta.real, psi.real), 1, 3)
    numpy_small = best_seconds(lambda: small_d_numpy(l, m, k, theta.real), 1, 3)
    print("  %-28s %8.1f ns per element" % ("wignerd_record, 1 thread", one / N * 1e9))
    print("  %-28s %8.1f ns per element" % ("wignerd_record, 4 threads", four / N * 1e9))
    print("  %-28s %8.1f ns per element" % ("NumPy + eval_jacobi, D", numpy_d / N * 1e9))
    print("  %-28s %8.1f ns per element" % ("NumPy + eval_jacobi, d only", numpy_small / N * 1e9))
    print("  ratio 1 thread / NumPy D      %.2f (target <= 1); against d only %.2f" % (one / numpy_d, one / numpy_small))
    print("  speed-up 1 thread / 4 threads %.2fx (target >= 3)" % (one / four))
    native.set_num_threads(4)
    try:
        shape = [N]
        total, serial, bound = serial_bound(
            lambda: native.wignerd_record(labels, phi, theta, psi, shape, [shape, shape, shape]), 4)
    finally:
        native.set_num_threads(None)
    print("  CPU on 4 threads %.1f ms, calling thread %.1f ms: speed-up bound %.2fx (the serial share;"
          " a loaded machine keeps it)" % (total * 1e3, serial * 1e3, bound))


if __name__ == "__main__":
    main()
