#!/usr/bin/env python3
"""The incgamma and intkambe ufuncs against scipy.special, and their parallel
speed-ups, in one run (best of 5):

  incgamma, 10^6 real points (degrees 0.5..20, x in (0.1, 30)), 1 thread
      / scipy gammaincc(s, x) * gamma(s)                        (target <= 3)
  incgamma(0.5, z), 10^6 complex z with Re z < 4, 1 thread
      / sqrt(pi) * scipy erfc(sqrt(z))                          (target <= 2)
  incgamma on the real points: (1 thread / 4 threads) / 4        (target >= 0.6)
      (also with x given as complex128: NumPy then casts nothing on the
      calling thread, which the float64 call does chunk by chunk)
  intkambe, fixed odd order, 10^4 points: 1 thread / 4 threads   (target >= 2)

beside the efficiency of the machine itself at the moment: 4 plain Python
threads each running the scipy reference on a quarter of the real points.
"""
import threading
import time

import numpy as np
import scipy.special as sc

import quorix_rs._native as native

N = 1_000_000
KAMBE_N = 10_000
THREADS = 4


def best_seconds(call, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def real_points(n):
    """Integer and half-integer degrees 0.5..20 against x in (0.1, 30)."""
    i = np.arange(n)
    degrees = 0.5 * (1 + i * 7 % 40)
    x = 0.1 + 29.8 * ((i * 0.6180339887498949) % 1.0) + 1e-3
    return degrees, x


def complex_points(n):
    """z with Re z in (-4, 4) and Im z in (-6, 6)."""
    i = np.arange(n)
    return (-4.0 + 7.999 * ((i * 0.6180339887498949) % 1.0)) + 1j * (-6.0 + 12.0 * ((i * 0.7548776662466927) % 1.0))


def plain_threads_efficiency(call, *arrays):
    """Efficiency of `call` on THREADS slices, each on its own Python thread."""
    pieces = np.array_split(np.arange(len(arrays[0])), THREADS)

    def run():
        workers = [threading.Thread(target=call, args=tuple(a[p] for a in arrays)) for p in pieces]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    return best_seconds(lambda: call(*arrays)) / best_seconds(run) / THREADS


def timed(threads, call):
    native.set_num_threads(threads)
    return best_seconds(call)


def main():
    degrees, x = real_points(N)
    z = complex_points(N)
    half = np.full(N, 0.5)
    kz = np.linspace(0.2, 4.0, KAMBE_N) * np.exp(1j * np.linspace(-1.0, 1.0, KAMBE_N))
    out = np.empty(N, complex)
    rows = []
    try:
        scipy_real = best_seconds(lambda: sc.gammaincc(degrees, x) * sc.gamma(degrees))
        real_1 = timed(1, lambda: native.incgamma(degrees, x, out=out))
        real_4 = timed(THREADS, lambda: native.incgamma(degrees, x, out=out))
        x_complex = x.astype(complex)
        cast_1 = timed(1, lambda: native.incgamma(degrees, x_complex, out=out))
        cast_4 = timed(THREADS, lambda: native.incgamma(degrees, x_complex, out=out))
        scipy_half = best_seconds(lambda: np.sqrt(np.pi) * sc.erfc(np.sqrt(z)))
        half_1 = timed(1, lambda: native.incgamma(half, z, out=out))
        kambe_1 = timed(1, lambda: native.intkambe(3.0, kz, 0.7))
        kambe_4 = timed(THREADS, lambda: native.intkambe(3.0, kz, 0.7))
    finally:
        native.set_num_threads(None)
    rows.append(("incgamma real / scipy gammaincc*gamma", real_1 / scipy_real, "<= 3",
                 f"{real_1 * 1e3:.1f} ms vs {scipy_real * 1e3:.1f} ms"))
    rows.append(("incgamma(0.5, z) / sqrt(pi) erfc(sqrt z)", half_1 / scipy_half, "<= 2",
                 f"{half_1 * 1e3:.1f} ms vs {scipy_half * 1e3:.1f} ms"))
    machine = plain_threads_efficiency(lambda s, v: sc.gammaincc(s, v) * sc.gamma(s), degrees, x)
    rows.append(("incgamma 4-thread efficiency", real_1 / real_4 / THREADS, ">= 0.6",
                 f"{real_1 * 1e3:.1f} ms vs {real_4 * 1e3:.1f} ms; machine {machine:.2f}"))
    rows.append(("  the same, x as complex128", cast_1 / cast_4 / THREADS, ">= 0.6",
                 f"{cast_1 * 1e3:.1f} ms vs {cast_4 * 1e3:.1f} ms"))
    rows.append(("intkambe odd order, 4-thread speed-up", kambe_1 / kambe_4, ">= 2",
                 f"{kambe_1 * 1e3:.2f} ms vs {kambe_4 * 1e3:.2f} ms"))
    print("Integral ufuncs (best of 5)")
    for name, ratio, target, detail in rows:
        print(f"  {name:42} {ratio:6.2f}  (target {target:6})  {detail}")


if __name__ == "__main__":
    main()
