"""Scaled gamma ladder against fresh incomplete gamma values; erfc timings.

Compiles bench/native/gamma_ladder.cpp with the core sources it needs (no
package install required) and prints the speed-up of a 200-degree ladder run
over 200 fresh upper_gamma calls, and erfc's cost per value by modulus band.
Run from the repository root: python3 bench/gamma_ladder.py
"""
import sys

from _native import run_program

SOURCES = [
    "bench/native/gamma_ladder.cpp",
    "core/src/numerics/complex.cpp",
    "core/src/special/faddeeva.cpp",
    "core/src/special/integrals/gamma.cpp",
]

sys.exit(run_program("gamma_ladder", SOURCES).returncode)
