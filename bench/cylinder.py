#!/usr/bin/env python3
"""Cylinder T-matrix: 64 symmetric axial wavenumbers, mmax 30, two layers.

Builds bench/native/cylinder.cpp against the core library of a CMake build
(default build/dev, or the directory given as the argument), times
`cylinder` on 1 and 4 threads and its pullback, times a batched NumPy/SciPy
formulation of the same computed blocks on one thread in the same run (the
parity-basis matching: E_phi, E_z, H_phi, H_z of M and N waves from jv, jvp,
hankel1, h1vp, then np.linalg.solve over all blocks at once), and prints:
  blocks computed / blocks (about half: the mirrored ones are copied)
  value, 1 thread / NumPy                     (target <= 0.35)
  4-thread efficiency (speed-up / 4)          (target >= 0.7)
  pullback / value, 1 thread                  (target <= 3)
and, to show where the time of a value call goes, against the same NumPy
timing: the call with the previous T kept alive until it returns (t = f(),
freeing it included), the freeing of one T, and the fresh pages of the dense
N x N result (one entry written per column: the pages the diagonal blocks
fault in), which the operating system costs whatever the computation.
Run from the repository root: python3 bench/cylinder.py [build-dir]
"""
import os
import sys

# NumPy's reference runs on one thread, like the core's one-thread timing.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import numpy as np  # noqa: E402
from scipy.special import h1vp, hankel1, jv, jvp  # noqa: E402

from _native import ROOT, best_seconds, core_library, pool_free_environment, run_program  # noqa: E402

PAIRS, MMAX, K0 = 32, 30, 2.0
RADII = [0.6, 1.0]
EPSILON = [4.0 + 0.1j, 2.25, 1.0]  # mu = 1, kappa = 0


def field_matrices(kz, m, r, eps):
    """(blocks, 4, 4) fields of [regular M, regular N, outgoing M, outgoing N]:
    rows E_phi, E_z, H_phi, H_z (common factors dropped)."""
    k = K0 * np.sqrt(eps + 0j)
    z = 1 / np.sqrt(eps + 0j)
    krho = np.sqrt(k * k - kz * kz + 0j)
    x = krho * r
    w = np.empty(kz.shape + (4, 4), complex)
    for kind, (f, df) in enumerate(((jv(m, x), jvp(m, x)), (hankel1(m, x), h1vp(m, x)))):
        m_phi, m_z = -df, np.zeros_like(f)
        n_phi, n_z = -kz * m * f / (k * x), krho * f / k
        for col, (e_phi, e_z, h_phi, h_z) in ((2 * kind, (m_phi, m_z, n_phi, n_z)),
                                              (2 * kind + 1, (n_phi, n_z, m_phi, m_z))):
            w[:, 0, col], w[:, 1, col] = e_phi, e_z
            w[:, 2, col], w[:, 3, col] = -1j / z * h_phi, -1j / z * h_z
    return w


def numpy_blocks(kz, m):
    c = np.zeros(kz.shape + (4, 2), complex)
    c[:, 0, 0] = c[:, 1, 1] = 1
    for i, r in enumerate(RADII):
        c = np.linalg.solve(field_matrices(kz, m, r, EPSILON[i + 1]), field_matrices(kz, m, r, EPSILON[i]) @ c)
    a, b = c[:, :2, :], c[:, 2:, :]
    # T = B A^-1 = (A^-T B^T)^T
    return np.swapaxes(np.linalg.solve(np.swapaxes(a, 1, 2), np.swapaxes(b, 1, 2)), 1, 2)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "dev")
    env = pool_free_environment()
    out = run_program("cylinder", ["bench/native/cylinder.cpp"],
                      core_library(build), capture_output=True, text=True, check=True, env=env).stdout
    ours = {}
    for line in out.splitlines():
        words = line.split()
        if words[0] == "blocks":
            blocks, computed = int(words[1]), int(words[2])
        else:
            ours[(words[0], int(words[1]))] = float(words[2])

    # The computed blocks: positive kz, every m (no kz = 0 here).
    kzs = 0.03 + np.arange(PAIRS) * (1.77 / (PAIRS - 1))
    kz = np.repeat(kzs, 2 * MMAX + 1)
    m = np.tile(np.arange(-MMAX, MMAX + 1), PAIRS)
    assert kz.size == computed
    reference = best_seconds(lambda: numpy_blocks(kz, m), 1, 5)

    one, four = ours[("value", 1)], ours[("value", 4)]
    print("cylinder T-matrix, %d kzs (symmetric), mmax %d, two layers (seconds, best of 5)" % (2 * PAIRS, MMAX))
    print("  blocks computed: %d of %d" % (computed, blocks))
    print("  value: 1 thread %.4f, 4 threads %.4f, NumPy/SciPy parity matching %.4f" % (one, four, reference))
    print("  value, 1 thread / NumPy:       %5.2f (target <= 0.35)" % (one / reference))
    print("  4-thread efficiency:           %5.2f (target >= 0.7)" % (one / four / 4))
    print("  pullback / value, 1 thread:    %5.2f (target <= 3)" % (ours[("pullback", 1)] / one))
    print("  pullback 4-thread efficiency:  %5.2f" % (ours[("pullback", 1)] / ours[("pullback", 4)] / 4))
    print("  parts / NumPy, 1 thread and 4 threads:")
    for name, what in (("kept", "value with the previous T alive"), ("release", "freeing one T"),
                       ("pages", "fresh pages of the dense T")):
        print("    %-32s %5.2f  %5.2f" % (what + ":", ours[(name, 1)] / reference, ours[(name, 4)] / reference))
    print("timings move with the machine's load: repeat a run before reading much into a ratio")


if __name__ == "__main__":
    main()
