#!/usr/bin/env python3
"""Channel bindings against their references.

  sw_periodic_to_pw_h on 10^6 propagating elements (l <= 10) against NumPy
    evaluating the same radiation coefficients with scipy.special.lpmv, one
    thread (target <= 1), and its 4-thread efficiency (target >= 0.7);
  spherical_channels, 240 modes x 400 channels, against the core's own
    benchmark of the same arrays (bench/native/channels.cpp), one thread
    (target <= 1.1).

The second part builds bench/native/channels.cpp against the core library of
a CMake build (default build/dev, else build/wheel; or --build DIR).
Run from the repository root: python3 bench/channel_bindings.py [--build DIR]
"""
import math
import os
import sys
import threading
import time

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import numpy as np  # noqa: E402
from scipy import special as sp  # noqa: E402

import quorix_rs._native as native  # noqa: E402
from _native import ROOT, core_library, run_program  # noqa: E402

N, LMAX = 1_000_000, 10
LMAX_ARRAY, CHANNELS, K, AREA = 10, 400, 1.5, 1.0


def best_seconds(call, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def plain_threads_seconds(reference, arguments, threads=4):
    """`reference` on `threads` slices of the arguments, each on its own Python
    thread (NumPy and SciPy release the GIL): the most 4 threads give now."""
    pieces = np.array_split(np.arange(N), threads)

    def run():
        workers = [threading.Thread(target=reference, args=tuple(a[p] for a in arguments)) for p in pieces]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

    return best_seconds(run)


def elements():
    """Propagating channels (|q| < 1.4 < k) and modes of matching polarization."""
    rng = np.random.default_rng(0)
    radius = 1.4 * np.sqrt(rng.random(N))
    angle = 2 * math.pi * rng.random(N)
    kx, ky = radius * np.cos(angle), radius * np.sin(angle)
    kz = np.sqrt(K * K - radius * radius)
    l = rng.integers(1, LMAX + 1, N)
    m = rng.integers(-LMAX, LMAX + 1, N) % (2 * l + 1) - l
    pol = rng.integers(0, 2, N)
    return kx, ky, kz, pol, l, m, pol, np.full(N, AREA)


def numpy_radiation(kx, ky, kz, pol, l, m, qol, area):
    """norm (-i)^l az^m (tau + (2 pol - 1) pi) / (area k kz) for qol == pol, else 0."""
    qt = np.hypot(kx, ky)
    k = np.sqrt(qt * qt + kz * kz)
    ct, st = kz / k, qt / k
    norm = np.sqrt((2 * l + 1) * math.pi / (l * (l + 1))) * np.exp(
        0.5 * (sp.gammaln(l - m + 1) - sp.gammaln(l + m + 1)))
    p = sp.lpmv(m, l, ct)
    pi = m * p / st
    lower = np.where(np.abs(m) < l, sp.lpmv(m, l - 1, ct), 0.0)  # P_(l-1)^m = 0 for |m| = l
    tau = (l * ct * p - (l + m) * lower) / st
    angular = np.where(qol == pol, tau + (2 * pol - 1) * pi, 0.0)
    azimuth = ((kx + 1j * ky) / qt) ** m
    return norm * (-1j) ** l * azimuth * angular / (area * k * kz)


def ufunc_part():
    args = elements()
    sample = tuple(a[:2000] for a in args)
    assert np.allclose(native.sw_periodic_to_pw_h(*sample), numpy_radiation(*sample), rtol=1e-9, atol=1e-12), (
        "references disagree")
    reference = best_seconds(lambda: numpy_radiation(*args))
    times = {}
    try:
        for threads in (1, 4):
            native.set_num_threads(threads)
            times[threads] = best_seconds(lambda: native.sw_periodic_to_pw_h(*args))
    finally:
        native.set_num_threads(None)
    print("sw_periodic_to_pw_h, 10^6 propagating elements, l <= %d (ms, best of 5)" % LMAX)
    print("  numpy %.1f, ours 1 thread %.1f, 4 threads %.1f" % (1e3 * reference, 1e3 * times[1], 1e3 * times[4]))
    print("  1 thread / numpy:      %.2f (target <= 1)" % (times[1] / reference))
    print("  4-thread efficiency:   %.2f (target >= 0.7; the machine's own now: %.2f)"
          % (times[1] / times[4] / 4, reference / plain_threads_seconds(numpy_radiation, args) / 4))


def array_part(build):
    env = {name: value for name, value in os.environ.items()
           if name not in ("QUORIX_RS_NUM_THREADS", "QUORIX_POOL_NUM_THREADS")}
    out = run_program("channels", ["bench/native/channels.cpp"], core_library(build), [LMAX_ARRAY, CHANNELS],
                      capture_output=True, text=True, check=True, env=env).stdout
    core = {}
    for line in out.splitlines():
        name, threads, seconds = line.split()
        core[(name, int(threads))] = float(seconds)
    # The channels of the core benchmark: a golden-angle spiral over |q| < 1.4.
    modes = [(0, l, m, s) for l in range(1, LMAX_ARRAY + 1) for m in range(-l, l + 1) for s in (0, 1)]
    j = np.arange(CHANNELS)
    radius = 1.4 * np.sqrt((j + 0.5) / CHANNELS)
    angle = 2.399963229728653 * j
    q = np.stack([radius * np.cos(angle), radius * np.sin(angle)], 1).tolist()
    pols = [int(p) for p in j % 2]
    positions = [(0.1, -0.2, 0.05)]
    try:
        native.set_num_threads(1)
        ours = best_seconds(lambda: native.spherical_channels(modes, positions, [K, K], q, pols, AREA, True, False),
                            repeat=10)
    finally:
        native.set_num_threads(None)
    print("spherical_channels, %d modes x %d channels, 1 thread (ms, best of 5)" % (len(modes), CHANNELS))
    print("  core %.2f, binding %.2f" % (1e3 * core[("value", 1)], 1e3 * ours))
    print("  binding / core:        %.2f (target <= 1.1)" % (ours / core[("value", 1)]))


def main():
    args = sys.argv[1:]
    build = args[args.index("--build") + 1] if "--build" in args else None
    if build is None:
        candidates = [os.path.join(ROOT, "build", name) for name in ("dev", "wheel")]
        build = next((c for c in candidates if os.path.exists(os.path.join(c, "core", "libquorix_core.a"))), None)
    with np.errstate(invalid="ignore"):
        ufunc_part()
    if build is None:
        print("spherical_channels: skipped, no core library in build/dev or build/wheel (--build DIR)")
        return
    array_part(build)


if __name__ == "__main__":
    main()
