"""Kambe integrals: cost per value and the gain of the small-split table.

Compiles bench/native/kambe.cpp with the core sources it needs (no package
install required). Run from the repository root: python3 bench/kambe.py
"""
import sys

from _native import run_program

SOURCES = [
    "bench/native/kambe.cpp",
    "core/src/numerics/complex.cpp",
    "core/src/special/faddeeva.cpp",
    "core/src/special/integrals/gamma.cpp",
    "core/src/special/integrals/kambe.cpp",
]

sys.exit(run_program("kambe", SOURCES).returncode)
