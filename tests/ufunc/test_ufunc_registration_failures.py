"""A failing registration in a fresh process: what stays added, what is released, and the empty store."""
import json
import subprocess
import sys

import pytest

from test_ufunc_table import ROWS

# Runs in a fresh process, so that both stores start empty: sets the injected failures, executes a
# new module object and reports what it holds. Ufuncs are not tracked by the collector; their loops
# hold references to NumPy's DType classes, so once the half-filled module is gone those counts are
# back where they started exactly when every ufunc made and not added was released.
SCRIPT = r"""
import ctypes, gc, importlib.util, json, sys
import numpy as np

row, first_group = int(sys.argv[1]), int(sys.argv[2])
spec = importlib.util.find_spec("quorix_rs._native")
make = ctypes.PyDLL(spec.origin).quorix_native_test_hooks
make.restype = ctypes.py_object
hooks = make()

def dtype_references():
    gc.collect()
    return [sys.getrefcount(dtype) for dtype in (np.dtypes.Int64DType, np.dtypes.Float64DType, np.dtypes.Complex128DType)]

def error_of(call):
    try:
        call()
    except Exception as error:
        return [type(error).__name__, str(error)]
    return None

hooks["fail_registration"](row, first_group)
before = dtype_references()
module = importlib.util.module_from_spec(spec)
raised = error_of(lambda: spec.loader.exec_module(module))
ufuncs = [name for name in module.__all__ if isinstance(getattr(module, name), np.ufunc)]
all_tail = module.__all__[-1]
forwarded = error_of(lambda: module.vpw_M(np.ones(2), 0.0, 0.0, 0.0, 0.0, 0.0))
store = error_of(lambda: hooks["fallback_ufunc"]("translate"))
del module
released = dtype_references() == before

hooks["fail_registration"](0, 0)
again = importlib.util.module_from_spec(spec)
spec.loader.exec_module(again)
print(json.dumps({
    "raised": raised, "released": released, "ufuncs": ufuncs, "all_tail": all_tail,
    "forwarded": forwarded, "store": store,
    "after_retry": [hooks["fallback_ufunc"]("translate").__name__, again.vpw_M(np.ones(2), 0.0, 0.0, 0.0, 0.0, 0.0).shape],
}))
"""

UNREGISTERED = ["RuntimeError", "native ufuncs are not registered"]


def registration(row, first_group, hooks):
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(row), str(first_group)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("row", [1, 30, 71])
def test_a_failing_add_of_row_k_keeps_rows_before_it_and_nothing_later(row, hooks):
    report = registration(row, 0, hooks)
    assert report["raised"] == ["RuntimeError", f"injected failure adding row {row}"]
    assert report["ufuncs"] == [entry[0] for entry in ROWS[: row - 1]]
    assert report["released"]  # the ufunc of row k among them
    assert report["all_tail"] == (ROWS[row - 2][0] if row > 1 else "wigner3j_scalar")
    assert report["forwarded"] == UNREGISTERED and report["store"] == UNREGISTERED
    assert report["after_retry"] == ["translate", [2, 3]]


# Slots of the first group: translate 0, vpw_M 1, vpw_N 2, vpw_A 3, volume 4, reciprocal 5.
@pytest.mark.parametrize(
    "mask, reported",
    [(1 << 5, "reciprocal"), (1 << 2 | 1 << 4, "vpw_N"), (1 << 0 | 1 << 5, "translate"), (0b111110, "vpw_M")],
)
def test_a_failing_first_group_reports_the_earliest_failure_and_releases_the_others(mask, reported, hooks):
    report = registration(0, mask, hooks)
    assert report["raised"] == ["RuntimeError", f"injected failure making {reported}"]
    assert len(report["ufuncs"]) == 103
    assert report["released"]  # the fallback ufuncs made beside the failing one among them
    assert report["all_tail"] == "cell_reciprocal"
    assert report["forwarded"] == UNREGISTERED and report["store"] == UNREGISTERED
    assert report["after_retry"] == ["translate", [2, 3]]


@pytest.mark.parametrize(
    "spoil, error",
    [
        ("umath._UFUNC_API = 5", "TypeError: 'int' object is not an instance of 'PyCapsule'"),
        ("del umath._UFUNC_API", "AttributeError: module 'numpy._core.umath' has no attribute '_UFUNC_API'"),
    ],
)
def test_numpys_ufunc_api_that_is_not_a_capsule_fails_the_import(spoil, error):
    script = f"import numpy._core.umath as umath\n{spoil}\nimport quorix_rs._native"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 1 and done.stderr.rstrip().endswith(error)
