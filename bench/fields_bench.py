#!/usr/bin/env python3
"""The field operator on several threads and its derivatives on one.

Builds bench/native/fields.cpp against the core library of a CMake build
(default build/dev, or --build DIR) and times the operator of 160 modes
(degrees 1..8 at one position, helicity, outgoing) at 20,000 points on 1, 4
and 8 threads beside the same per-point loop on 4 and 8 plain threads (the
speed-up the machine offers in the same run), and on one thread the field
and the operator's pushforward and pullback. Prints:
  4- and 8-thread speed-ups and their efficiency against the plain threads  (target >= 0.9)
  field / operator                                                         (target <= 1.1)
  pushforward / operator                                                   (target <= 4)
  pullback / operator                                                      (target <= 5)
Run from the repository root: python3 bench/fields_bench.py [P] [--build DIR]
"""
import sys

from _native import build_argument, core_library, pool_free_environment, run_program


def main():
    args = sys.argv[1:]
    build = build_argument(args)
    n = int(args[0]) if args else 20000
    env = pool_free_environment()
    out = run_program("fields", ["bench/native/fields.cpp"], core_library(build), [n],
                      capture_output=True, text=True, check=True, env=env).stdout
    t = {}
    for line in out.splitlines():
        name, count, seconds = line.split()
        t[(name, int(count))] = float(seconds)
    one = t[("operator", 1)]
    print("field operator: 160 modes (lmax 8, helicity, outgoing) at %d points (seconds, best of 3)" % n)
    print("  %-8s %9s %9s %12s %11s" % ("threads", "operator", "speed-up", "plain speed", "efficiency"))
    print("  %-8d %9.4f" % (1, one))
    for count in (4, 8):
        ours = one / t[("operator", count)]
        plain = t[("plain", 1)] / t[("plain", count)]
        print("  %-8d %9.4f %8.2fx %11.2fx %11.2f" % (count, t[("operator", count)], ours, plain, ours / plain))
    print("one thread, over the operator value:")
    for name, target in (("field", "<= 1.1"), ("pushforward", "<= 4"), ("pullback", "<= 5")):
        print("  %-12s %9.4f  %5.2fx  (target %s)" % (name, t[(name, 1)], t[(name, 1)] / one, target))
    print("target: efficiency >= 0.9 (speed-up over the plain threads' speed-up)")


if __name__ == "__main__":
    main()
