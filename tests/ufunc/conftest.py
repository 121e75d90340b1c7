"""Fixtures of the ufunc tests."""
import pytest

import quorix_rs._native as native


@pytest.fixture
def threads():
    """Sets the thread budget for one test: threads(n); the default comes back after it."""
    yield native.set_num_threads
    native.set_num_threads(None)


@pytest.fixture
def sentinel():
    """A value no Bessel ufunc returns here, to see which outputs were written."""
    return complex(12345.0, -6789.0)
