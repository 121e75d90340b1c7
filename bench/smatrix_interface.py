#!/usr/bin/env python3
"""Interface S-matrices of one channel: the core against NumPy.

Builds bench/native/smatrix_interface.cpp against the core library of a CMake
build (default build/dev, or --build DIR), times `interface` over N channels
(default 10^5; `interface_into`, with the blocks and records kept by the
caller as NumPy keeps its result array) and the pullback of every record on
one thread, and in the same
run NumPy building the (N, 4, 4) port matrices vectorised and calling
numpy.linalg.solve on the stack (BLAS pinned to one thread). Prints
  interface / NumPy       (target <= 0.3)
  pullback / interface    (target <= 4)
and the page faults and kernel seconds of NumPy's best run (its temporaries
are fresh pages every call; that share moves with the machine's load).
Run from the repository root: python3 bench/smatrix_interface.py [N] [--build DIR]
"""
import os
import resource
import sys
import time

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[variable] = "1"

import numpy as np  # noqa: E402

from _native import build_argument, core_library, run_program  # noqa: E402


def grid(n):
    """The channels of smatrix_interface.cpp."""
    i = np.arange(n)
    t, u = (i % 1000) / 1000.0, (i % 997) / 997.0
    ks = np.empty((n, 2, 2), dtype=complex)
    ks[:, 0, 0], ks[:, 0, 1] = 1.0 + t + 0.01j, 1.1 + t + 0.02j
    ks[:, 1, 0], ks[:, 1, 1] = 1.5 + u + 0.05j, 1.6 + u + 0.03j
    zs = np.stack([np.ones(n, dtype=complex), 0.7 + 0.1 * t + 0.01j], axis=1)
    q = np.stack([0.8 * t - 0.4, 0.6 * u - 0.3], axis=1)
    return ks, zs, q


def ports(k, z, q):
    """(N, 4, 4) port matrices for normal axis 2 (k: (N, 2), z: (N,), q: (N, 2))."""
    n = len(z)
    out = np.empty((n, 4, 4), dtype=complex)
    kt = np.sqrt(q[:, 0] ** 2 + q[:, 1] ** 2 + 0j)
    safe = np.where(kt == 0, 1, kt)
    cphi, sphi = np.where(kt == 0, 1, q[:, 0] / safe), np.where(kt == 0, 0, q[:, 1] / safe)
    for p in range(2):
        kappa = np.sqrt(k[:, p] ** 2 - q[:, 0] ** 2 - q[:, 1] ** 2)
        kappa = np.where(kappa.imag < 0, -kappa, kappa)
        m = 1j * (1 - 2 * p) / z
        for d, sign in enumerate((1, -1)):
            ct, st = sign * kappa / k[:, p], kt / k[:, p]
            s = 2 * p - 1
            ex = (-ct * cphi + s * 1j * sphi) / np.sqrt(2)
            ey = (-ct * sphi - s * 1j * cphi) / np.sqrt(2)
            out[:, :, 2 * d + p] = np.stack([ex, ey, m * ex, m * ey], axis=1)
    return out


def reference(ks, zs, q):
    p0, p1 = ports(ks[:, 0], zs[:, 0], q), ports(ks[:, 1], zs[:, 1], q)
    a = np.concatenate([p1[:, :, :2], -p0[:, :, 2:]], axis=2)
    b = np.concatenate([p0[:, :, :2], -p1[:, :, 2:]], axis=2)
    return np.linalg.solve(a, b)


def main():
    args = sys.argv[1:]
    build = build_argument(args)
    n = int(args[0]) if args else 100000
    out = run_program("smatrix_interface", ["bench/native/smatrix_interface.cpp"], core_library(build), [n],
                      capture_output=True, text=True, check=True).stdout
    ours = {line.split()[0]: float(line.split()[2]) for line in out.splitlines()}
    ks, zs, q = grid(n)
    numpy_seconds = float("inf")
    for _ in range(3):
        before = resource.getrusage(resource.RUSAGE_SELF)
        t0 = time.perf_counter()
        reference(ks, zs, q)
        seconds = time.perf_counter() - t0
        after = resource.getrusage(resource.RUSAGE_SELF)
        if seconds < numpy_seconds:
            numpy_seconds = seconds
            # NumPy's temporaries are fresh pages each call: their faults are
            # kernel time, which moves with the machine's load.
            numpy_faults = after.ru_minflt - before.ru_minflt
            numpy_system = after.ru_stime - before.ru_stime
    print("interface over %d channels, one thread (seconds, best of 3)" % n)
    print("  interface %.4f  NumPy ports + solve %.4f  ratio %.2f (target <= 0.3)" % (
        ours["value"], numpy_seconds, ours["value"] / numpy_seconds))
    print("  NumPy's best run: %d page faults, %.4f s in the kernel" % (numpy_faults, numpy_system))
    print("  pullback  %.4f  pullback / interface %.2f (target <= 4)" % (
        ours["pullback"], ours["pullback"] / ours["value"]))


if __name__ == "__main__":
    main()
