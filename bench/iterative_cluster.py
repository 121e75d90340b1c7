#!/usr/bin/env python3
"""`IterativeSphereCluster.solve` against the dense route, in one run:

  S spheres (radius 0.5, k0 1, epsilon 2.25 + 0.01i, placed at random in a cube
  of volume 8 S with no two centres within 2.2 radii: the geometry of
  bench/iterative_cluster.cpp), lmax 3, 8 random incident columns, S = 50, 100,
  200. Each size and each side runs in a fresh child process, which reports
  its time and the growth of its peak resident memory over what it held after
  the inputs were made:

  solve         IterativeSphereCluster(...) and .solve(B) (default tolerances)
  dense         sphere_cluster(...) followed by X @ B

Targets at S = 200: time(solve) <= 0.5 time(dense) and memory(solve) <= 0.1
memory(dense). Both sides use the machine's threads.

Run after `pip install .`: python3 bench/iterative_cluster.py
"""
import json
import subprocess
import sys

LMAX = 3
COLUMNS = 8
SIZES = (50, 100, 200)
RADIUS = 0.5


def spheres(count):
    import numpy as np

    rng = np.random.default_rng(1234 + count)
    side = 2.0 * count ** (1 / 3)
    positions = []
    while len(positions) < count:
        p = rng.uniform(0.0, side, 3)
        if all(np.sum((p - q) ** 2) > (2.2 * RADIUS) ** 2 for q in positions):
            positions.append(p)
    return np.full(count, RADIUS), np.full(count, 2.25 + 0.01j), np.array(positions)


def peak_mib():
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0  # kilobytes on Linux


def measure(side, count):
    import time

    import numpy as np

    import quorix_rs._native as native

    radii, epsilon, positions = spheres(count)
    n = count * 2 * LMAX * (LMAX + 2)
    rng = np.random.default_rng(7)
    b = rng.standard_normal((n, COLUMNS)) + 1j * rng.standard_normal((n, COLUMNS))
    before = peak_mib()
    start = time.perf_counter()
    if side == "solve":
        x, convergence = native.IterativeSphereCluster(LMAX, 1.0, radii, epsilon, positions).solve(b)
        iterations = max(item[0] for item in convergence)
    else:
        t, _ = native.sphere_cluster(LMAX, 1.0, radii, epsilon, positions)
        x = t @ b
        iterations = 0
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "mib": peak_mib() - before, "iterations": iterations}))


def child(side, count):
    done = subprocess.run([sys.executable, __file__, "--measure", side, str(count)], check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    print(f"matrix-free GMRES vs dense cluster T-matrix, lmax {LMAX}, {COLUMNS} columns, one child per entry")
    print("S\tsolve s\tdense s\ttime ratio\tsolve MiB\tdense MiB\tmemory ratio\tGMRES iterations")
    for count in SIZES:
        solve, dense = child("solve", count), child("dense", count)
        time_ratio = solve["seconds"] / dense["seconds"]
        memory_ratio = solve["mib"] / max(dense["mib"], 1e-9)
        print("%d\t%.3f\t%.3f\t%.3f\t%.1f\t%.1f\t%.4f\t%d" % (
            count, solve["seconds"], dense["seconds"], time_ratio, solve["mib"], dense["mib"], memory_ratio,
            solve["iterations"]), flush=True)
    print(f"targets at S = {SIZES[-1]}: time ratio <= 0.5, memory ratio <= 0.1")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--measure"]:
        measure(sys.argv[2], int(sys.argv[3]))
    else:
        main()
