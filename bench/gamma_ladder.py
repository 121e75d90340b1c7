"""Scaled gamma ladder against fresh incomplete gamma values; erfc timings.

Compiles bench/native/gamma_ladder.cpp with the core sources it needs (no
package install required) and prints the speed-up of a 200-degree ladder run
over 200 fresh upper_gamma calls, and erfc's cost per value by modulus band.
Run from the repository root: python3 bench/gamma_ladder.py
"""
import os
import pathlib
import subprocess
import sys
import tempfile

root = pathlib.Path(__file__).resolve().parent.parent
sources = [
    root / "bench/native/gamma_ladder.cpp",
    root / "core/src/numerics/complex.cpp",
    root / "core/src/special/faddeeva.cpp",
    root / "core/src/special/integrals/gamma.cpp",
]
compiler = os.environ.get("CXX", "c++")
with tempfile.TemporaryDirectory() as build:
    binary = os.path.join(build, "gamma_ladder")
    subprocess.run([compiler, "-std=c++20", "-O2", "-ffp-contract=off", "-fno-fast-math",
                    "-I", str(root / "core/src"), *map(str, sources), "-o", binary], check=True)
    sys.exit(subprocess.run([binary]).returncode)
