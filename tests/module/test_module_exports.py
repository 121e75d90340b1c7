"""The extension exports its entry points and nothing else."""
import ctypes
import shutil
import subprocess

import pytest

import quorix_rs._native as native

ENTRY_POINTS = {"PyInit__native", "PyModExport__native", "quorix_rs_num_threads"}
TEST_ENTRY = "quorix_native_test_hooks"


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
def test_only_the_entry_points_are_exported():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", native.__file__], capture_output=True, text=True, check=True
    ).stdout
    exported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    test_build = hasattr(ctypes.PyDLL(native.__file__), TEST_ENTRY)
    assert exported == ENTRY_POINTS | ({TEST_ENTRY} if test_build else set())
