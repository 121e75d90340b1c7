"""Fixtures of the lattice tests."""
import pytest

import quorix_rs._native as native


@pytest.fixture
def threads():
    """Sets the thread budget for one test: threads(n); the default comes back after it."""
    yield native.set_num_threads
    native.set_num_threads(None)
