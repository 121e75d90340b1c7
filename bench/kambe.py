"""Kambe integrals: cost per value and the gain of the small-split table.

Compiles bench/native/kambe.cpp with the core sources it needs (no package
install required). Run from the repository root: python3 bench/kambe.py
"""
import os
import pathlib
import subprocess
import sys
import tempfile

root = pathlib.Path(__file__).resolve().parent.parent
sources = [
    root / "bench/native/kambe.cpp",
    root / "core/src/numerics/complex.cpp",
    root / "core/src/special/faddeeva.cpp",
    root / "core/src/special/integrals/gamma.cpp",
    root / "core/src/special/integrals/kambe.cpp",
]
compiler = os.environ.get("CXX", "c++")
with tempfile.TemporaryDirectory() as build:
    binary = os.path.join(build, "kambe")
    subprocess.run([compiler, "-std=c++20", "-O2", "-ffp-contract=off", "-fno-fast-math",
                    "-I", str(root / "core/src"), *map(str, sources), "-o", binary], check=True)
    sys.exit(subprocess.run([binary]).returncode)
