#!/usr/bin/env python3
"""Plane-wave expansion: W = 1000 waves into every mode l <= 10 at 50 positions.

Builds bench/native/plane_expansion.cpp against the core library of a CMake
build (default build/dev, or the directory given with --build), and prints:
  entry by entry (to_sw times its phase) / expansion, one thread   (target >= 5)
  pushforward / expansion and pullback / expansion, one thread      (target <= 3)
  4-thread speed-ups of expansion, pushforward and pullback         (target >= 3)
The entrywise reference is timed on the first 100 waves and scaled to W.
Run from the repository root: python3 bench/plane_expansion.py [W [LMAX [POSITIONS]]] [--build DIR]
"""
import sys

from _native import build_argument, core_library, pool_free_environment, run_program


def main():
    args = sys.argv[1:]
    build = build_argument(args)
    w = int(args[0]) if args else 1000
    lmax = int(args[1]) if len(args) > 1 else 10
    positions = int(args[2]) if len(args) > 2 else 50
    env = pool_free_environment()
    out = run_program("plane_expansion", ["bench/native/plane_expansion.cpp"], core_library(build),
                      [w, lmax, positions, min(w, 100)], capture_output=True, text=True, check=True, env=env).stdout
    ours = {}
    for line in out.splitlines():
        name, threads, seconds = line.split()
        ours[(name, int(threads))] = float(seconds)

    value = ours[("expansion", 1)]
    print("plane-wave expansion, W = %d waves, l <= %d, %d positions (seconds, best of 3)" % (w, lmax, positions))
    print("  %-12s %9s %9s %8s" % ("", "1 thread", "4 threads", "speed-up"))
    for name in ("expansion", "pushforward", "pullback"):
        one, four = ours[(name, 1)], ours[(name, 4)]
        print("  %-12s %9.4f %9.4f %7.2fx" % (name, one, four, one / four))
    print("  entrywise to_sw x phase, 1 thread: %.4f s; / expansion: %.1fx (target >= 5)"
          % (ours[("entrywise", 1)], ours[("entrywise", 1)] / value))
    print("  pushforward / expansion: %.2f, pullback / expansion: %.2f (target <= 3)"
          % (ours[("pushforward", 1)] / value, ours[("pullback", 1)] / value))
    print("targets: 4-thread speed-up >= 3 (timings move with the machine's load)")


if __name__ == "__main__":
    main()
