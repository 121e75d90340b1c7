"""Coupling terms against the two 3j rows they are built from.

Compiles bench/native/coupling_terms.cpp with the core sources it needs (no
package install required) and prints the time of sw::coupling::terms for every
pair of modes(12) (112,896 pairs, helicity and parity basis) against building
the pair's two 3j rows alone (target <= 2x), and the cost per pair at degrees
40 and 128.
Run from the repository root: python3 bench/coupling_terms.py
"""
import sys

from _native import run_program

SOURCES = [
    "bench/native/coupling_terms.cpp",
    "core/src/sw/coupling.cpp",
    "core/src/sw/modes.cpp",
    "core/src/special/factorial.cpp",
    "core/src/special/gamma_function.cpp",
    "core/src/special/wigner/three_j.cpp",
]

sys.exit(run_program("coupling_terms", SOURCES).returncode)
