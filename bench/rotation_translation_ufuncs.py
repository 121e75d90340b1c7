#!/usr/bin/env python3
"""Cylindrical translation and spherical rotation ufuncs on 10^6 elements
against NumPy/SciPy formulations, and their parallel efficiency.

  tl_vcw_r (real xrho)  against scipy.special.jv(n, x) * np.exp(1j (n phi + kz z))
  tl_vcw (complex xrho) against scipy.special.hankel1(n, x) * the same phase
  sw_rotate (l <= 20)   against D built in NumPy: exp(-i (mu phi + m psi)) times
                        d^l_(mu m)(theta) from scipy.special.eval_jacobi

Prints per workload the reference and our times (ms, best of 5), the ratio
ours at 1 thread / reference (target <= 1) and the efficiency
(time at 1 thread / time at 4) / 4 (target >= 0.7), next to the efficiency of
the machine itself: 4 plain Python threads each running the reference on a
quarter of the elements (NumPy and SciPy release the GIL), the most that 4
threads give at the moment.
"""
import threading
import time

import numpy as np
import scipy.special as sc

import quorix_rs._native as native

N = 1_000_000
THREADS = 4


def best_seconds(call, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def plain_threads_seconds(reference, arguments):
    """`reference` on THREADS slices of the arguments, each on its own Python thread."""
    pieces = np.array_split(np.arange(N), THREADS)

    def run():
        workers = [threading.Thread(target=reference, args=tuple(a[p] for a in arguments)) for p in pieces]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    return best_seconds(run)


def translation_grid(complex_radial):
    i = np.arange(N, dtype=np.int64)
    kz = 0.25 * (i % 5) - 0.5
    mu = (i * 7 % 21) - 10
    m = (i * 11 % 21) - 10
    xrho = 0.5 + 0.03 * (i * 13 % 997)
    if complex_radial:
        xrho = xrho + 1j * (0.02 * ((i * 29 % 101) - 50.0))
    phi = 0.006 * ((i * 17 % 1009) - 504.0)
    z = 0.01 * ((i * 19 % 613) - 306.0)
    return kz, mu, m, xrho, phi, z


def translation_reference(radial):
    def reference(kz, mu, m, xrho, phi, z):
        n = m - mu
        return radial(n, xrho) * np.exp(1j * (n * phi + kz * z))

    return reference


def rotation_grid():
    i = np.arange(N, dtype=np.int64)
    l = 1 + i * 7 % 20
    mu = (i * 11) % (2 * l + 1) - l
    m = (i * 13) % (2 * l + 1) - l
    pol = i % 2
    phi = 0.006 * ((i * 17 % 1009) - 504.0)
    theta = 0.003 * (i * 23 % 1031) + 0.01
    psi = 0.005 * ((i * 31 % 1201) - 600.0)
    return l, mu, pol, m, phi, theta, psi


def log_binomial(n, k):
    return sc.gammaln(n + 1) - sc.gammaln(k + 1) - sc.gammaln(n - k + 1)


def wigner_d_numpy(l, mu, m, phi, theta, psi):
    """D^l_(mu m) = exp(-i (mu phi + m psi)) d^l_(mu m)(theta), the small d
    through the Jacobi polynomial P_k^(a, b)(cos theta) with
    k = min(l + m, l - m, l + mu, l - mu), a = |mu - m|, b = 2 l - 2 k - a, the
    sign (-1)^(mu - m) where k is l + m or l - mu, and the factor
    sqrt(C(2 l - k, k + a) / C(k + b, b))."""
    k = np.minimum(np.minimum(l + m, l - m), np.minimum(l + mu, l - mu))
    a = np.abs(mu - m)
    b = 2 * l - 2 * k - a
    odd = ((k == l + m) | (k == l - mu)) & ((mu - m) % 2 == 1)
    factor = np.exp(0.5 * (log_binomial(2 * l - k, k + a) - log_binomial(k + b, b)))
    d = np.where(odd, -factor, factor) * np.sin(theta / 2) ** a * np.cos(theta / 2) ** b * sc.eval_jacobi(
        k, a, b, np.cos(theta))
    return np.exp(-1j * (mu * phi + m * psi)) * d


def main():
    workloads = []
    for name, ufunc, radial, complex_radial in [("tl_vcw_r real", native.tl_vcw_r, sc.jv, False),
                                                ("tl_vcw complex", native.tl_vcw, sc.hankel1, True)]:
        kz, mu, m, xrho, phi, z = translation_grid(complex_radial)
        workloads.append((name, lambda u=ufunc, a=(kz, mu, kz, m, xrho, phi, z): u(*a),
                          translation_reference(radial), (kz, mu, m, xrho, phi, z)))
    l, mu, pol, m, phi, theta, psi = rotation_grid()
    workloads.append(("sw_rotate l <= 20", lambda: native.sw_rotate(l, mu, pol, l, m, pol, phi, theta, psi),
                      wigner_d_numpy, (l, mu, m, phi, theta, psi)))

    sample = slice(0, 2000)
    check = native.sw_rotate(l[sample], mu[sample], pol[sample], l[sample], m[sample], pol[sample], phi[sample],
                             theta[sample], psi[sample])
    assert np.allclose(check, wigner_d_numpy(l[sample], mu[sample], m[sample], phi[sample], theta[sample],
                                             psi[sample]), rtol=1e-9, atol=1e-11), "references disagree"
    print(f"Translation and rotation ufuncs on {N} elements (ms; best of 5)")
    print(f"  {'':18} {'reference':>9} {'ours 1':>8} {'ratio':>6} {'target':>6} {'ours 4':>8} {'effic.':>7} "
          f"{'machine':>8}")
    try:
        for name, ours, reference, arguments in workloads:
            reference_1 = best_seconds(lambda: reference(*arguments))
            native.set_num_threads(1)
            ours_1 = best_seconds(ours)
            native.set_num_threads(THREADS)
            ours_4 = best_seconds(ours)
            machine = reference_1 / plain_threads_seconds(reference, arguments) / THREADS
            print(f"  {name:18} {reference_1 * 1e3:9.1f} {ours_1 * 1e3:8.1f} {ours_1 / reference_1:6.2f} {1.0:6.1f} "
                  f"{ours_4 * 1e3:8.1f} {ours_1 / ours_4 / THREADS:7.2f} {machine:8.2f}")
    finally:
        native.set_num_threads(None)


if __name__ == "__main__":
    main()
