#!/usr/bin/env python3
"""Dense sphere clusters: sphere_cluster for 50 and 100 spheres at lmax 4
against one bare zgesv of the same order with as many right-hand sides, the
split of the cluster's time and the coupling fill's speed-up.

Builds bench/clusters.cpp against the core library of a CMake build (default
build/dev, or the directory given with --build) and OpenBLAS of the
scipy-openblas32 wheel. Prints, per cluster size:
  total / zgesv                     (target <= 1.3)
  T-matrices, coupling fill, LU, solve
  coupling fill, 1 thread / N       (target >= 5 on 8 threads)
Run from the repository root: python3 bench/clusters.py [--build DIR] [threads] [repeats]
"""
import os
import sys

import scipy_openblas32

from _native import build_argument, core_library, pool_free_environment, run_program


def main():
    args = sys.argv[1:]
    build = build_argument(args)
    lib_dir = scipy_openblas32.get_lib_dir()
    openblas = [os.path.join(lib_dir, scipy_openblas32.get_library(True)), "-Wl,-rpath," + lib_dir]
    return run_program("clusters", ["bench/clusters.cpp"], core_library(build) + openblas, args or ["8"],
                       env=pool_free_environment()).returncode


if __name__ == "__main__":
    sys.exit(main())
