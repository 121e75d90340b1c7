import ctypes

import pytest

import quorix_rs._native as native

HOOKS_ENTRY = "quorix_native_test_hooks"
NO_HOOKS_REASON = (
    f"this install of quorix_rs has no test hooks: {HOOKS_ENTRY} is compiled only into the "
    "test build that bash scripts/test makes"
)


@pytest.fixture(scope="session")
def library():
    """The extension's shared library, called with the interpreter lock held."""
    return ctypes.PyDLL(native.__file__)


@pytest.fixture(scope="session")
def hooks(library):
    """Functions and classes built on the binding layer for its tests only."""
    try:
        make = getattr(library, HOOKS_ENTRY)
    except AttributeError:
        pytest.skip(NO_HOOKS_REASON)
    make.restype = ctypes.py_object
    return make()
