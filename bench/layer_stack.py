#!/usr/bin/env python3
"""Layer stacks per transverse channel: the core against NumPy.

Builds bench/native/layer_stack.cpp against the core library of a CMake build
(default build/dev, or --build DIR) and times `layer_stack` over N channels
(default 10^5) of a stack of 10 media on 1 and 4 threads, and the pullback of
its record on one thread. In the same run NumPy computes the same cascade
batched over the channels: the (N, 4, 4) interface systems by one
numpy.linalg.solve each (port matrices of bench/smatrix_interface.py), then
per layer the phases, the propagated blocks and the star product through a
numpy.linalg.solve over the (N, 2, 2) junctions (BLAS pinned to one thread).
Prints
  layer_stack / NumPy, 1 thread     (target <= 1)
  1 thread / 4 threads              (target >= 3, values bitwise equal)
  pullback / layer_stack            (target <= 3)
Run from the repository root: python3 bench/layer_stack.py [N] [--build DIR]
"""
import os
import sys
import time

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[variable] = "1"

import numpy as np  # noqa: E402

from _native import build_argument, core_library, pool_free_environment, run_program  # noqa: E402
from smatrix_interface import ports  # noqa: E402

MEDIA = 10


def stack(m):
    """ks (m, 2), zs (m,) and the m - 2 thicknesses of layer_stack.cpp."""
    ks = np.empty((m, 2), dtype=complex)
    zs = np.empty(m, dtype=complex)
    for j in range(m):
        base = 1.5 + 0.1 * ((3.0 * j) % 7.0)
        loss = 0.0 if j in (0, m - 1) else 0.02 * (j % 3)
        ks[j] = base + 1j * loss, base + 0.05 + 1j * loss
        zs[j] = 1.0 / base
    thickness = np.array([0.3 + 0.1 * j for j in range(1, m - 1)])
    return ks, zs, thickness


def channels(n):
    i = np.arange(n)
    t, u = (i % 1000) / 1000.0, (i % 997) / 997.0
    return np.stack([1.4 * t - 0.7, 1.2 * u - 0.6], axis=1)


def numpy_cascade(ks, zs, thickness, q):
    """The channel S-matrices as four (N, 2, 2) blocks."""
    n, m = len(q), len(zs)
    port = [ports(np.broadcast_to(ks[j], (n, 2)), np.full(n, zs[j]), q) for j in range(m)]

    def interface(j):
        a = np.concatenate([port[j + 1][:, :, :2], -port[j][:, :, 2:]], axis=2)
        b = np.concatenate([port[j][:, :, :2], -port[j + 1][:, :, 2:]], axis=2)
        r = np.linalg.solve(a, b)
        return r[:, :2, :2], r[:, :2, 2:], r[:, 2:, :2], r[:, 2:, 2:]

    s0, s1, s2, s3 = interface(0)
    eye = np.eye(2)
    q2 = q[:, 0] ** 2 + q[:, 1] ** 2
    for j in range(1, m - 1):
        kz = np.sqrt(ks[j][None, :] ** 2 - q2[:, None])
        kz = np.where(kz.imag < 0, -kz, kz)
        p = np.exp(1j * kz * thickness[j - 1])
        l0, l1, l2, l3 = p[:, :, None] * s0, p[:, :, None] * s1 * p[:, None, :], s2, s3 * p[:, None, :]
        u0, u1, u2, u3 = interface(j)
        x = np.linalg.solve(eye - l1 @ u2, np.concatenate([l0, l1 @ u3], axis=2))
        y = u2 @ x
        y[:, :, 2:] += u3
        s0, s1, s2, s3 = u0 @ x[:, :, :2], u1 + u0 @ x[:, :, 2:], l2 + l3 @ y[:, :, :2], l3 @ y[:, :, 2:]
    return s0, s1, s2, s3


def main():
    args = sys.argv[1:]
    build = build_argument(args)
    n = int(args[0]) if args else 100000
    import scipy_openblas32
    openblas = [os.path.join(scipy_openblas32.get_lib_dir(), scipy_openblas32.get_library(True)),
                "-Wl,-rpath," + scipy_openblas32.get_lib_dir()]
    out = run_program("layer_stack", ["bench/native/layer_stack.cpp"], core_library(build) + openblas, [n, MEDIA],
                      capture_output=True, text=True, check=True, env=pool_free_environment()).stdout
    ours = {}
    for line in out.splitlines():
        fields = line.split()
        if fields[0] == "checksum":
            checksum = complex(float(fields[1]), float(fields[2]))
            continue
        ours[tuple(fields[:-1])] = float(fields[-1])
    ks, zs, thickness = stack(MEDIA)
    q = channels(n)
    reference = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        blocks = numpy_cascade(ks, zs, thickness, q)
        reference = min(reference, time.perf_counter() - t0)
    numpy_checksum = sum(block.sum() for block in blocks)
    one, four, pullback = ours[("value", "1")], ours[("value", "4")], ours[("pullback", "1")]
    print("layer_stack over %d channels x %d media (seconds, best of 3)" % (n, MEDIA))
    print("  1 thread %.4f  NumPy batched %.4f  ratio %.2f (target <= 1)" % (one, reference, one / reference))
    print("  4 threads %.4f  speed-up %.2f (target >= 3), bitwise equal to 1 thread: %s" % (
        four, one / four, "yes" if ours[("bitwise",)] == 1 else "NO"))
    print("  same S-matrices as NumPy: relative difference of the entry sums %.1e" % (
        abs(checksum - numpy_checksum) / abs(numpy_checksum)))
    print("  pullback %.4f  pullback / layer_stack %.2f (target <= 3)" % (pullback, pullback / one))


if __name__ == "__main__":
    main()
