#!/usr/bin/env python3
"""Chirality-density forms of 10^5 plane modes: the bindings against NumPy.

Times `chirality_density` on one thread against NumPy evaluating the same
closed form vectorised (a, b and the three interval means from complex
exponentials), its pullback against the value, and the value, pullback and
`oriented_chirality` on 8 threads against 1. Prints
  chirality_density / NumPy      (target <= 1, one thread)
  pullback / value               (target <= 4)
  1 thread / 8 threads           (target >= 5)
Run from the repository root after `pip install .`: python3 bench/chirality.py
"""
import time

import numpy as np

import quorix_rs._native as native

MODES = 100_000
INTERVAL = (-0.4, 1.3)


def best(*runs, repeat=7):
    """The shortest of `repeat` timings of each run, the runs taking turns
    (a loaded machine then slows all of them alike)."""
    times = [[] for _ in runs]
    for _ in range(repeat):
        for run, timing in zip(runs, times):
            start = time.perf_counter()
            run()
            timing.append(time.perf_counter() - start)
    return [min(timing) for timing in times]


def numpy_forms(ks, kz, z0, z1):
    c = np.abs(ks)
    x, y, u, v = ks.real / c, ks.imag / c, kz.imag / c, kz.real / c
    d = x * x + y * y
    a = 2 * (x * x + u * u) / d
    b = 4 * (x * x - v * v) / d

    def mean(w):
        return (np.exp(w * z1) - np.exp(w * z0)) / (w * (z1 - z0))

    return np.stack([a * mean(-2 * kz.imag + 0j), a * mean(2 * kz.imag + 0j), b * mean(2j * kz.real)])


def main():
    rng = np.random.default_rng(1)
    ks = rng.uniform(0.5, 2.0, MODES) + 1j * rng.uniform(0.01, 0.3, MODES)
    kz = rng.uniform(-1.5, 1.5, MODES) + 1j * rng.uniform(0.01, 0.8, MODES)
    transverse = rng.uniform(-1.0, 1.0, (MODES, 2))
    polarizations = rng.integers(0, 2, MODES).astype(np.uint8).tobytes()

    value, context = native.chirality_density(ks, kz, INTERVAL)
    np.testing.assert_allclose(value, numpy_forms(ks, kz, *INTERVAL), rtol=1e-9)
    cotangent = rng.standard_normal((3, MODES)) + 1j * rng.standard_normal((3, MODES))
    _, oriented = native.oriented_chirality(transverse, kz, polarizations, 2, INTERVAL)

    timings = {}
    try:
        for threads in (1, 8):
            native.set_num_threads(threads)
            runs = {
                "value": lambda: native.chirality_density(ks, kz, INTERVAL),
                "pullback": lambda: context.pullback(cotangent),
                "oriented": lambda: native.oriented_chirality(transverse, kz, polarizations, 2, INTERVAL),
                "oriented pullback": lambda: oriented.pullback(cotangent),
                "numpy": lambda: numpy_forms(ks, kz, *INTERVAL),
            }
            for name, seconds in zip(runs, best(*runs.values())):
                timings[(name, threads)] = seconds
    finally:
        native.set_num_threads(None)
    reference = timings[("numpy", 1)]

    print(f"{MODES} modes (seconds, best of 7)")
    print("  chirality_density, 1 thread %.4f, NumPy %.4f: ratio %.2f (target <= 1)"
          % (timings[("value", 1)], reference, timings[("value", 1)] / reference))
    print("  pullback / value, 1 thread: %.2f (target <= 4); oriented %.2f"
          % (timings[("pullback", 1)] / timings[("value", 1)],
             timings[("oriented pullback", 1)] / timings[("oriented", 1)]))
    for name in ("value", "pullback", "oriented", "oriented pullback"):
        print("  %-18s 1 thread %.4f, 8 threads %.4f: speed-up %.2f (target >= 5)"
              % (name, timings[(name, 1)], timings[(name, 8)], timings[(name, 1)] / timings[(name, 8)]))


if __name__ == "__main__":
    main()
