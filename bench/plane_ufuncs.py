#!/usr/bin/env python3
"""Plane-wave ufuncs on 10^6 elements against NumPy, in one run.

  pw_permute_xyz_h     10^6 complex wavevectors, p = q = 1, against NumPy
                       evaluating the closed form a + b with
                       a = -(ky kz) / D, b = -i kx k / D, D = k_t k'_t
                       (target <= 1.0)
  vpw_A, one k         one broadcast wavevector over 10^6 points against
                       e * np.exp(1j * (points @ k))[:, None] (target <= 1.2)
  vpw_A, k per point   the same with one wavevector per point, against the
                       broadcast call (target: the broadcast call >= 2x faster)

Ratios at one thread; the efficiency (time at 1 thread / time at 4) / 4 of
each of our calls beside them (target >= 0.7). vpw_A is a fallback ufunc that
only the test build can make from its loop records (bash scripts/test).
"""
import time

import numpy as np

import quorix_rs._native as native

from _native import test_hooks

N = 1_000_000
THREADS = 4


def best_seconds(call, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def permutation_closed_form(kx, ky, kz):
    k = np.sqrt(kx * kx + ky * ky + kz * kz)
    d = np.sqrt(kx * kx + ky * ky) * np.sqrt(kz * kz + kx * kx)
    return (-(ky * kz) - 1j * kx * k) / d


def main():
    vpw_a = test_hooks()["fallback_ufunc"]("vpw_A")
    rng = np.random.default_rng(0)
    k = rng.uniform(-2.0, 2.0, (3, N)) + 1j * rng.uniform(-0.3, 0.3, (3, N))
    points = rng.uniform(-5.0, 5.0, (N, 3))
    x, y, z = points.T.copy()
    k0 = np.array([0.3 + 0.01j, -0.7, 0.5 + 0.02j])
    e0 = vpw_a(*k0, 0.0, 0.0, 0.0, 1)
    ones = np.ones(N, dtype=np.int64)
    per_point = [np.full(N, c) for c in k0]
    assert np.allclose(native.pw_permute_xyz_h(*k[:, :1000], 1, 1), permutation_closed_form(*k[:, :1000]),
                       rtol=1e-12), "references disagree"
    assert np.allclose(vpw_a(*k0, x[:1000], y[:1000], z[:1000], 1),
                       e0 * np.exp(1j * (points[:1000] @ k0))[:, None], rtol=1e-12), "references disagree"

    workloads = [
        ("pw_permute_xyz_h", lambda: native.pw_permute_xyz_h(*k, 1, 1), lambda: permutation_closed_form(*k), 1.0),
        ("vpw_A, one k", lambda: vpw_a(*k0, x, y, z, 1), lambda: e0 * np.exp(1j * (points @ k0))[:, None], 1.2),
        ("vpw_A, k per point", lambda: vpw_a(*per_point, x, y, z, ones), lambda: vpw_a(*k0, x, y, z, 1), 2.0),
    ]
    print(f"Plane-wave ufuncs on {N} elements (ms; best of 5)")
    print(f"  {'':19} {'reference':>9} {'ours 1':>8} {'ratio':>6} {'target':>7} {'ours 4':>8} {'effic.':>7}")
    try:
        for name, ours, reference, target in workloads:
            native.set_num_threads(1)
            reference_1 = best_seconds(reference)
            ours_1 = best_seconds(ours)
            native.set_num_threads(THREADS)
            ours_4 = best_seconds(ours)
            # The per-point call is the reference of nothing: its ratio is how
            # much slower it is than the broadcast one.
            bound = f">= {target:.1f}" if name.endswith("per point") else f"<= {target:.1f}"
            print(f"  {name:19} {reference_1 * 1e3:9.1f} {ours_1 * 1e3:8.1f} {ours_1 / reference_1:6.2f} {bound:>7} "
                  f"{ours_4 * 1e3:8.1f} {ours_1 / ours_4 / THREADS:7.2f}")
    finally:
        native.set_num_threads(None)


if __name__ == "__main__":
    main()
