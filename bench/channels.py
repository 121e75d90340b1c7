#!/usr/bin/env python3
"""Channel arrays of a sphere array: 240 modes (l <= 10) x 400 channels.

Builds bench/native/channels.cpp against the core library of a CMake build
(default build/dev, or --build DIR), times spherical_channels and its pullback
on 1 and 4 threads, times NumPy evaluating the same coefficients (angular
functions from scipy.special.lpmv) on one thread, and prints:
  value, 1 thread / NumPy                     (target <= 0.5)
  4-thread efficiency of the value            (target >= 0.7)
  pullback / value, 1 thread                  (target <= 4)
Run from the repository root: python3 bench/channels.py [--build DIR]
"""
import math
import os
import sys

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import numpy as np  # noqa: E402
from scipy import special as sp  # noqa: E402

from _native import ROOT, core_library, pool_free_environment, run_program  # noqa: E402

LMAX, COUNT, K, AREA = 10, 400, 1.5, 1.0
R0 = np.array([0.1, -0.2, 0.05])


def numpy_channels(lv, mv, sv, q, pols):
    """The 4n x C channel array (helicity basis) in NumPy."""
    qx, qy = q[:, 0], q[:, 1]
    qt = np.hypot(qx, qy)
    kz = np.sqrt(K * K - qt * qt)
    st = qt / K
    az = (qx + 1j * qy) / qt
    norm = np.sqrt((2 * lv + 1) * math.pi / (lv * (lv + 1))) * np.exp(
        0.5 * (sp.gammaln(lv - mv + 1) - sp.gammaln(lv + mv + 1)))
    out = np.empty((4, len(lv), len(q)), complex)
    for s in (0, 1):
        kzs = kz if s == 0 else -kz
        ct = kzs / K
        p = sp.lpmv(mv[:, None], lv[:, None], ct[None, :])
        p1 = sp.lpmv(mv[:, None], lv[:, None] - 1, ct[None, :])
        pi = mv[:, None] * p / st[None, :]
        tau = (lv[:, None] * ct[None, :] * p - (lv + mv)[:, None] * p1) / st[None, :]
        ang = tau + (2 * pols[None, :] - 1) * pi
        ang = np.where(sv[:, None] == pols[None, :], ang, 0.0)
        e = np.exp(1j * (qx * R0[0] + qy * R0[1] + kzs * R0[2]))[None, :]
        azm = az[None, :] ** mv[:, None]
        il = (1j ** lv)[:, None]
        out[s] = 2 * norm[:, None] * il * np.conj(azm) * ang * e
        out[2 + s] = norm[:, None] * np.conj(il) * azm * ang / (AREA * K * kz[None, :] * e)
    return out.reshape(4 * len(lv), len(q))


def best(fn, repeat=5):
    import time

    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    args = sys.argv[1:]
    build = os.path.join(ROOT, "build", "dev")
    if "--build" in args:
        build = args[args.index("--build") + 1]
    env = pool_free_environment()
    out = run_program("channels", ["bench/native/channels.cpp"], core_library(build), [LMAX, COUNT],
                      capture_output=True, text=True, check=True, env=env).stdout
    ours = {}
    for line in out.splitlines():
        name, threads, seconds = line.split()
        ours[(name, int(threads))] = float(seconds)

    modes = [(l, m, s) for l in range(1, LMAX + 1) for m in range(-l, l + 1) for s in (0, 1)]
    lv = np.array([x[0] for x in modes])
    mv = np.array([x[1] for x in modes])
    sv = np.array([x[2] for x in modes])
    j = np.arange(COUNT)
    r = 1.4 * np.sqrt((j + 0.5) / COUNT)
    a = 2.399963229728653 * j
    q = np.stack([r * np.cos(a), r * np.sin(a)], 1)
    pols = j % 2
    ref = best(lambda: numpy_channels(lv, mv, sv, q, pols))

    one, four = ours[("value", 1)], ours[("value", 4)]
    print("channel arrays, %d modes x %d channels (seconds, best of 5)" % (len(modes), COUNT))
    print("  value:    1 thread %.4f, 4 threads %.4f, numpy %.4f" % (one, four, ref))
    print("  value, 1 thread / numpy:        %.2f (target <= 0.5)" % (one / ref))
    print("  4-thread efficiency:            %.2f (target >= 0.7)" % (one / four / 4))
    print("  pullback / value, 1 thread:     %.2f (target <= 4)" % (ours[("pullback", 1)] / one))
    print("  pullback 4-thread efficiency:   %.2f" % (ours[("pullback", 1)] / ours[("pullback", 4)] / 4))


if __name__ == "__main__":
    main()
