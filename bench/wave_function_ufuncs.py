#!/usr/bin/env python3
"""Vector-wave, plane-wave expansion and spherical-harmonic ufuncs against
their NumPy formulations, in one run.

  vsw_rN       10^6 points, l <= 10, complex x, against M and N built in NumPy
               from scipy.special (spherical_jn, sph_harm_y)      (target <= 1.0)
  pw_to_sw_h   10^6 elements, l <= 10, real wave vectors, against
               N_lm e^(-i m phi) (tau + (2p - 1) pi) with tau and pi from
               scipy.special.lpmv                                 (target <= 1.0)
  sph_harm     10^6 points, l <= 10, against scipy sph_harm_y     (target <= 1.5)

Ratios at one thread; beside them the efficiency (time at 1 thread / time at 4)
/ 4 of our call (target >= 0.7). The last line is the efficiency of the jv
ufunc on 10^6 complex points, what the machine's load allows at the time.
"""
import time

import numpy as np
from scipy.special import factorial, lpmv, spherical_jn, sph_harm_y

import quorix_rs._native as native

N = 1_000_000
THREADS = 4


def best_seconds(call, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def regular_n_wave(l, m, x, theta, phi):
    """N = (i sqrt(l(l+1)) j_l/x Y_lm, i D tau, -D pi), D = j_l' + j_l/x."""
    root = np.sqrt(l * (l + 1.0))
    y = sph_harm_y(l, m, theta, phi)
    above = np.where(m < l, sph_harm_y(l, np.minimum(m + 1, l), theta, phi), 0.0)
    dy = m / np.tan(theta) * y + np.sqrt((l - m) * (l + m + 1.0)) * np.exp(-1j * phi) * above
    pi, tau = m * y / (np.sin(theta) * root), dy / root
    j = spherical_jn(l, x)
    d = spherical_jn(l, x, derivative=True) + j / x
    return np.stack((1j * root * j / x * y, 1j * d * tau, -d * pi), -1)


def plane_to_spherical(l, m, kx, ky, kz, p):
    """N_lm e^(-i m phi) (tau + (2p - 1) pi) for polsw = polpw = p, unnormalised Ferrers tau and pi."""
    k = np.sqrt(kx * kx + ky * ky + kz * kz)
    krho = np.hypot(kx, ky)
    cos_t, sin_t = kz / k, krho / k
    legendre = lpmv(m, l, cos_t)
    below = np.where(np.abs(m) < l, lpmv(m, l - 1, cos_t), 0.0)  # P_(l-1)^m = 0 for |m| = l
    tau = (l * cos_t * legendre - (l + m) * below) / sin_t
    pi = m * legendre / sin_t
    norm = 2 * np.sqrt(np.pi * (2 * l + 1) / (l * (l + 1.0))) * np.sqrt(factorial(l - m) / factorial(l + m))
    azimuth = ((kx - 1j * ky) / krho) ** m
    return norm * 1j**l * azimuth * (tau + (2 * p - 1) * pi)


def main():
    rng = np.random.default_rng(0)
    l = rng.integers(1, 11, N)
    m = rng.integers(-10, 11, N) % (l + 1) * np.where(rng.random(N) < 0.5, -1, 1)
    x = rng.uniform(0.6, 15.0, N) + 1j * rng.uniform(-0.5, 0.5, N)
    theta, phi = rng.uniform(0.1, 3.0, N), rng.uniform(-np.pi, np.pi, N)
    kx, ky, kz = rng.uniform(-2.0, 2.0, (3, N))
    p = rng.integers(0, 2, N)
    lf, mf = l.astype(float), m.astype(float)
    head = slice(0, 2000)
    assert np.allclose(native.vsw_rN(l[head], m[head], x[head], theta[head], phi[head]),
                       regular_n_wave(l[head], m[head], x[head], theta[head], phi[head]), rtol=1e-10, atol=1e-12)
    assert np.allclose(native.pw_to_sw_h(l[head], m[head], p[head], kx[head], ky[head], kz[head], p[head]),
                       plane_to_spherical(l[head], m[head], kx[head], ky[head], kz[head], p[head]), rtol=1e-10)
    assert np.allclose(native.sph_harm(mf[head], lf[head], phi[head], theta[head]),
                       sph_harm_y(l[head], m[head], theta[head], phi[head]), rtol=1e-12, atol=1e-14)

    workloads = [
        ("vsw_rN", lambda: native.vsw_rN(l, m, x, theta, phi), lambda: regular_n_wave(l, m, x, theta, phi), 1.0),
        ("pw_to_sw_h", lambda: native.pw_to_sw_h(l, m, p, kx, ky, kz, p),
         lambda: plane_to_spherical(l, m, kx, ky, kz, p), 1.0),
        ("sph_harm", lambda: native.sph_harm(mf, lf, phi, theta), lambda: sph_harm_y(l, m, theta, phi), 1.5),
    ]
    print(f"Wave-function ufuncs on {N} elements (ms; best of 3)")
    print(f"  {'':11} {'reference':>9} {'ours 1':>8} {'ratio':>6} {'target':>7} {'ours 4':>8} {'effic.':>7}")
    try:
        for name, ours, reference, target in workloads:
            native.set_num_threads(1)
            reference_1 = best_seconds(reference)
            ours_1 = best_seconds(ours)
            native.set_num_threads(THREADS)
            ours_4 = best_seconds(ours)
            print(f"  {name:11} {reference_1 * 1e3:9.1f} {ours_1 * 1e3:8.1f} {ours_1 / reference_1:6.2f} "
                  f"{'<= ' + format(target, '.1f'):>7} {ours_4 * 1e3:8.1f} {ours_1 / ours_4 / THREADS:7.2f}")
        z = x.copy()
        native.set_num_threads(1)
        jv_1 = best_seconds(lambda: native.jv(2.5, z))
        native.set_num_threads(THREADS)
        jv_4 = best_seconds(lambda: native.jv(2.5, z))
        print(f"  {'machine (jv)':>11} {'':9} {jv_1 * 1e3:8.1f} {'':6} {'':7} {jv_4 * 1e3:8.1f} "
              f"{jv_1 / jv_4 / THREADS:7.2f}")
    finally:
        native.set_num_threads(None)


if __name__ == "__main__":
    main()
