#!/usr/bin/env python3
"""Vector waves of a wave set against the same waves in NumPy on scipy.special.

Builds bench/native/wave_set.cpp against the core library of a CMake build
(default build/dev, or --build DIR) and times, on one thread, every mode of the
helicity basis of degrees 1..20 at two positions (1,760 modes) at 2,000 points,
values only, regular and outgoing. The reference in the same run builds the
same waves with NumPy from sph_harm_y and the spherical Bessel/Hankel
functions:
  M = z_l [(i m / sin t) Y t^ - dY/dt p^],
  N = l(l+1) z_l/(kr) Y r^ + d(rho z_l)/drho / (kr) [dY/dt t^ + (i m / sin t) Y p^],
times i / sqrt(l(l+1)), helicity (N +- M)/sqrt 2. Prints:
  NumPy / ours for values                        (target >= 5)
  derivative instance / values                   (for information)
  gain of the solid-harmonic tables              (modes in two runs / one run)
  gain of the Hankel runs                        (degrees one by one / one run)
Run from the repository root: python3 bench/wave_set_bench.py [P] [--build DIR]
"""
import os
import sys
import time

import numpy as np
import scipy.special as sc

from _native import build_argument, core_library, run_program

LMAX = 20
POSITIONS = np.array([[0.0, 0.0, 0.0], [0.5, -0.3, 0.2]])
K = 1.5


def grid(n):
    """The points of wave_set.cpp."""
    i = np.arange(n)
    t = i + 0.5
    z = 1.0 - 2.0 * t / n
    s = np.sqrt(1.0 - z * z)
    phi = 2.399963229728653 * t
    r = 2.0 + 4.0 * (i % 97) / 96.0
    return np.stack([r * s * np.cos(phi), r * s * np.sin(phi), r * z], axis=1)


def radial(l, x, singular):
    if singular:
        return np.sqrt(np.pi / (2 * x)) * sc.hankel1(l + 0.5, x)
    return sc.spherical_jn(l, x)


def numpy_waves(points, singular):
    """(P, modes, 3) in the mode order of wave_set.cpp."""
    ls = np.array([l for l in range(1, LMAX + 1) for m in range(-l, l + 1)])
    ms = np.array([m for l in range(1, LMAX + 1) for m in range(-l, l + 1)])
    out = []
    for position in POSITIONS:
        d = points - position
        r = np.linalg.norm(d, axis=1)[:, None]
        theta = np.arccos(d[:, 2:3] / r)
        phi = np.arctan2(d[:, 1:2], d[:, 0:1])
        st, ct = np.sin(theta), np.cos(theta)
        y = sc.sph_harm_y(ls, ms, theta, phi)
        y_up = np.where(ms < ls, sc.sph_harm_y(ls, np.minimum(ms + 1, ls), theta, phi), 0)
        dy = ms * ct / st * y + np.sqrt((ls - ms) * (ls + ms + 1)) * np.exp(-1j * phi) * y_up
        rho = K * r
        degrees = np.arange(0, LMAX + 1)
        zs = radial(degrees, rho, singular)
        z = zs[:, ls]
        dz = rho * zs[:, ls - 1] - ls * z
        scale = 1j / np.sqrt(ls * (ls + 1))
        imy = 1j * ms / st * y
        m_t, m_p = z * imy, -z * dy
        n_r = ls * (ls + 1) * z / rho * y
        n_t, n_p = dz / rho * dy, dz / rho * imy
        ur = np.stack([st * np.cos(phi), st * np.sin(phi), ct], axis=-1)
        ut = np.stack([ct * np.cos(phi), ct * np.sin(phi), -st], axis=-1)
        up = np.stack([-np.sin(phi), np.cos(phi), 0 * phi], axis=-1)
        mv = (m_t[..., None] * ut + m_p[..., None] * up) * scale[:, None]
        nv = (n_r[..., None] * ur + n_t[..., None] * ut + n_p[..., None] * up) * scale[:, None]
        h = np.stack([(nv + mv), (nv - mv)], axis=2) * 0.7071067811865476  # polarization 1, then 0
        out.append(h.reshape(len(points), -1, 3))
    return np.concatenate(out, axis=1)


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    args = sys.argv[1:]
    build = build_argument(args)
    n = int(args[0]) if args else 2000
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    out = run_program("wave_set", ["bench/native/wave_set.cpp"], core_library(build), [n, LMAX],
                      capture_output=True, text=True, check=True, env=env).stdout
    ours = dict((name, float(seconds)) for name, seconds in (line.split() for line in out.splitlines()))
    points = grid(n)
    modes = 2 * 2 * LMAX * (LMAX + 2)
    print("wave set: %d modes (helicity, lmax %d, 2 positions) at %d points, one thread (seconds, best of 3)"
          % (modes, LMAX, n))
    print("  %-9s %9s %9s %8s %12s %12s" % ("", "ours", "NumPy", "NumPy/us", "jets/values", "table gain"))
    for kind, singular in (("singular", True), ("regular", False)):
        reference = best(lambda: numpy_waves(points, singular))
        values = ours["values_" + kind]
        print("  %-9s %9.4f %9.4f %7.2fx %12.2f %11.2fx" % (
            kind, values, reference, reference / values, ours["jets_" + kind] / values,
            ours["values_no_table_" + kind] / values))
    print("  Hankel run gain (h_1..h_%d one by one / one run): %.2fx" % (
        LMAX + 2, ours["hankel_per_degree"] / ours["hankel_run"]))
    print("targets: NumPy/us >= 5 for values")


if __name__ == "__main__":
    main()
