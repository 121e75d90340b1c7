"""Worker-pool benchmark: builds bench/threads_bench.cpp against the core's
sources and prints the look-up cost and the map's speed-up and overhead ratios.

Run from the repository root: python3 bench/threads_bench.py
"""
import sys

from _native import pool_free_environment, run_program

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
    env = pool_free_environment()
    return run_program("threads_bench", SOURCES, ["-pthread"], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
