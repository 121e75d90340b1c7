"""A whole Wigner 3j row against one symbol in its middle.

Compiles bench/native/wigner3j_row.cpp with the core sources it needs (no
package install required) and prints, for degrees (128, 128) and a few order
pairs, the time of Wigner3jRow::create, of one wigner3j at the middle of that
row, and their ratio (target <= 4x).
Run from the repository root: python3 bench/wigner3j_row.py
"""
import sys

from _native import run_program

SOURCES = [
    "bench/native/wigner3j_row.cpp",
    "core/src/special/factorial.cpp",
    "core/src/special/wigner/three_j.cpp",
]

sys.exit(run_program("wigner3j_row", SOURCES).returncode)
