"""Worker-pool benchmark: builds bench/threads_bench.cpp against the core's
sources and prints the look-up cost and the map's speed-up and overhead ratios.

Run from the repository root: python3 bench/threads_bench.py
"""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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
    cxx = os.environ.get("CXX", "c++")
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "threads_bench")
        cmd = [cxx, "-std=c++20", "-O2", "-ffp-contract=off", "-pthread", "-I", os.path.join(ROOT, "core/src")]
        cmd += [os.path.join(ROOT, s) for s in SOURCES] + ["-o", exe]
        subprocess.run(cmd, check=True)
        env = dict(os.environ)
        for name in ("QUORIX_RS_NUM_THREADS", "QUORIX_POOL_NUM_THREADS", "OMP_NUM_THREADS"):
            env.pop(name, None)
        return subprocess.run([exe], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
