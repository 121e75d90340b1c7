"""Worker-pool benchmark: builds bench/threads_bench.cpp against the core's
sources and prints the look-up cost and the map's speed-up and overhead ratios.

Run from the repository root: python3 bench/threads_bench.py
"""
import os
import sys

from _native import run_program

SOURCES = [
    "bench/threads_bench.cpp",
    "core/src/threads.cpp",
    "core/src/threads/worker_pool.cpp",
    "core/src/numerics/fpmode.cpp",
    "core/src/numerics/memory.cpp",
    "core/src/numerics/broadcast.cpp",
    "core/src/error.cpp",
]


def main():
    env = dict(os.environ)
    for name in ("QUORIX_RS_NUM_THREADS", "QUORIX_POOL_NUM_THREADS", "OMP_NUM_THREADS"):
        env.pop(name, None)
    return run_program("threads_bench", SOURCES, ["-pthread"], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
