import ctypes

import pytest

import quorix_rs._native as native


@pytest.fixture(scope="session")
def library():
    """The extension's shared library, called with the interpreter lock held."""
    return ctypes.PyDLL(native.__file__)


@pytest.fixture(scope="session")
def hooks(library):
    """Functions and classes built on the binding layer for its tests only."""
    make = library.quorix_native_test_hooks
    make.restype = ctypes.py_object
    return make()
