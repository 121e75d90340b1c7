#!/usr/bin/env python3
"""Transmittance/reflectance and illumination fields: the core against NumPy.

Builds bench/native/smatrix_tr.cpp against the core library of a CMake build
(default build/dev, or --build DIR) and times, on one thread,
  tr_value: 400 plane modes in 200 transverse groups, 400 illuminations;
  illuminate: a contractive junction of n = 1024 with m = 4 illuminations.
NumPy runs in a child process with its BLAS pinned to one thread: for the
powers two products and the group fluxes by einsum over per-group port fields
(the port fields given), for the illumination the dense solve of the same
junction and the products of the four fields. Prints
  tr_value / NumPy          (target <= 1.2)
  NumPy / illuminate        (target >= 3)
Run from the repository root: python3 bench/smatrix_tr.py [--build DIR]
"""
import os
import subprocess
import sys

from _native import ROOT, build_argument, core_library, pool_free_environment, run_program

NUMPY = """
import time, numpy as np
rng = np.random.default_rng(1)

def cplx(*shape):
    return rng.uniform(-1, 1, shape) + 1j * rng.uniform(-1, 1, shape)

def best(f, repeat=5):
    out = 1e300
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        out = min(out, time.perf_counter() - t0)
    return out

n, groups, c = 400, 200, 400
t, r, inc = cplx(n, n) * (0.5 / n), cplx(n, n) * (0.5 / n), cplx(n, c)
member = np.zeros((groups, n))
member[np.arange(n) // 2, np.arange(n)] = 1.0
units = [cplx(n, 4) for _ in range(3)]  # incident, transmitted, reflected unit fields per plane mode

def flux(e, h):
    return 0.5 * (e[:, 0] * h[:, 3].conj() - e[:, 1] * h[:, 2].conj()).real.sum(axis=0)

def powers():
    tx, rx = t @ inc, r @ inc
    ei, et, er = (np.einsum('gi,ik,ij->gkj', member, u, a, optimize=True) for u, a in zip(units, (inc, tx, rx)))
    p_inc = flux(er, ei) + flux(ei, ei) + flux(ei, er)
    return flux(et, et) / p_inc, -flux(er, er) / p_inc

print(best(powers))

n, m = 1024, 4
l0, l1, l2, l3, u0, u1, u2, u3 = (cplx(n, n) * (0.5 / n) for _ in range(8))
u, v = cplx(n, m), cplx(n, m)

def fields():
    p = u3 @ v
    a = np.linalg.solve(np.eye(n) - l1 @ u2, l0 @ u + l1 @ p)
    b = u2 @ a + p
    return u0 @ a + u1 @ v, l2 @ u + l3 @ b, a, b

print(best(fields))
"""


def main():
    args = sys.argv[1:]
    build = build_argument(args)
    import scipy_openblas32
    openblas = [os.path.join(scipy_openblas32.get_lib_dir(), scipy_openblas32.get_library(True)),
                "-Wl,-rpath," + scipy_openblas32.get_lib_dir()]
    out = run_program("smatrix_tr", ["bench/native/smatrix_tr.cpp"], core_library(build) + openblas,
                      capture_output=True, text=True, check=True, env=pool_free_environment()).stdout
    ours = dict((name, float(seconds)) for name, seconds in (line.split() for line in out.splitlines()))
    env = dict(os.environ)
    for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env[variable] = "1"
    numpy_tr, numpy_fields = map(float, subprocess.run([sys.executable, "-c", NUMPY], env=env, check=True,
                                                       capture_output=True, text=True).stdout.split())
    print("one thread, best of 5 (seconds)")
    print("  tr_value, 400 modes in 200 groups, 400 columns: ours %.4f, NumPy %.4f, ours / NumPy %.2f "
          "(target <= 1.2)" % (ours["tr_value"], numpy_tr, ours["tr_value"] / numpy_tr))
    print("  illuminate, n = 1024, m = 4, contractive: ours %.4f, NumPy dense %.4f, NumPy / ours %.1f "
          "(target >= 3)" % (ours["illuminate"], numpy_fields, numpy_fields / ours["illuminate"]))


if __name__ == "__main__":
    main()
