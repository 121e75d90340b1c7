#!/usr/bin/env python3
"""Transfer matrix of one period and Bloch bands against their cost floors.

Builds bench/native/periodic_bands.cpp against the core library of a CMake
build (default build/dev, or --build DIR) and times, on one thread, `periodic`
and `bands` at n = 50 and 200 with the floors measured in the same run: one LU
solve of order n with 2n right-hand sides (for `periodic`) and that solve plus
one eigen-decomposition of order 2n (for `bands`). Prints
  periodic / solve          (target <= 1.2)
  bands / (solve + eig)     (target <= 1.2)
`periodic` also forms the product S10 [S00 | S01] (about as many operations as
the solve), which the floor leaves out.
Run from the repository root: python3 bench/periodic_bands.py [--build DIR]
"""
import os
import sys

from _native import build_argument, core_library, pool_free_environment, run_program

SIZES = (50, 200)


def main():
    args = sys.argv[1:]
    build = build_argument(args)
    import scipy_openblas32
    openblas = [os.path.join(scipy_openblas32.get_lib_dir(), scipy_openblas32.get_library(True)),
                "-Wl,-rpath," + scipy_openblas32.get_lib_dir()]
    out = run_program("periodic_bands", ["bench/native/periodic_bands.cpp"], core_library(build) + openblas,
                      [str(n) for n in SIZES], capture_output=True, text=True, check=True,
                      env=pool_free_environment()).stdout
    times = {}
    for line in out.splitlines():
        name, n, seconds = line.split()
        times[(name, int(n))] = float(seconds)
    print("one thread, seconds (best of 3)")
    print("  %5s %10s %10s %10s %10s %14s %18s" % ("n", "solve", "eig", "periodic", "bands", "periodic/solve",
                                                   "bands/(solve+eig)"))
    for n in SIZES:
        solve, eig = times[("solve", n)], times[("eig", n)]
        transfer, bands = times[("periodic", n)], times[("bands", n)]
        print("  %5d %10.5f %10.5f %10.5f %10.5f %14.2f %18.2f" % (n, solve, eig, transfer, bands, transfer / solve,
                                                                  bands / (solve + eig)))
    print("targets: both ratios <= 1.2")


if __name__ == "__main__":
    main()
