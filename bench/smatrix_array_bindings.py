#!/usr/bin/env python3
"""S-matrix combination and periodic-array S-matrix from Python, one thread,
against NumPy in the same run (BLAS pinned to one thread):

  smatrix_add, n = 500: against NumPy's star product (one solve with 2n
    right-hand sides plus the products)          (target <= 1.5)
  its pullback against the value                  (target <= 2.5)
  smatrix_from_array, m = 400, p = 200: against NumPy's two products and
    four transposed products                      (target <= 1.2)
Run from the repository root after installing: python3 bench/smatrix_array_bindings.py
"""
import os

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[variable] = "1"

import time  # noqa: E402

import numpy as np  # noqa: E402

import quorix_rs._native as native  # noqa: E402


def best(f, repeat=5):
    out = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        out = min(out, time.perf_counter() - t0)
    return out


def cplx(rng, *shape):
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


def numpy_star(lower, upper):
    (l0, l1), (l2, l3) = lower
    (u0, u1), (u2, u3) = upper
    n = l0.shape[0]
    x = np.linalg.solve(np.eye(n) - l1 @ u2, np.hstack([l0, l1 @ u3]))
    y = u2 @ x
    y[:, n:] += u3
    return u0 @ x[:, :n], u1 + u0 @ x[:, n:], l2 + l3 @ y[:, :n], l3 @ y[:, n:]


def bench_add(n=500):
    rng = np.random.default_rng(1)
    lower, upper = (cplx(rng, 2, 2, n, n) * (0.3 / n) for _ in range(2))
    cotangent = cplx(rng, 2, 2, n, n)
    _, context = native.smatrix_add(lower, upper)
    try:
        native.set_num_threads(1)
        value = best(lambda: native.smatrix_add(lower, upper))
        pullback = best(lambda: context.pullback(cotangent))
    finally:
        native.set_num_threads(None)
    reference = best(lambda: numpy_star(lower, upper))
    print("smatrix_add, n = %d, one thread (seconds, best of runs)" % n)
    print("  value %.4f  NumPy %.4f  ratio %.2f (target <= 1.5)" % (value, reference, value / reference))
    print("  pullback %.4f  pullback / value %.2f (target <= 2.5)" % (pullback, pullback / value))


def bench_from_array(m=400, p=200):
    rng = np.random.default_rng(2)
    response = cplx(rng, m, m)
    channels = cplx(rng, 2, 2, m, p)

    def numpy_array():
        x = [response @ channels[0, k] for k in range(2)]
        return [channels[1, o].T @ x[k] for o in range(2) for k in range(2)]

    try:
        native.set_num_threads(1)
        ours = best(lambda: native.smatrix_from_array(response, channels))
    finally:
        native.set_num_threads(None)
    reference = best(numpy_array)
    print("smatrix_from_array, m = %d, p = %d, one thread" % (m, p))
    print("  ours %.4f  NumPy %.4f  ratio %.2f (target <= 1.2)" % (ours, reference, ours / reference))


if __name__ == "__main__":
    bench_add()
    bench_from_array()
