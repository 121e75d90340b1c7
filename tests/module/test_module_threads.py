"""Thread control: set_num_threads, after_fork and thread_info."""
import ctypes
import os
import subprocess
import sys
import textwrap

import pytest

import quorix_rs._native as native

KEYS = ["threads", "source", "available", "pool_threads", "forked", "diagnostics", "environment"]
ENVIRONMENT = ["QUORIX_RS_NUM_THREADS", "QUORIX_POOL_NUM_THREADS", "OMP_NUM_THREADS"]
OVERSUBSCRIBED = (
    "set_num_threads requests {} threads but this process may use {} CPUs; oversubscription slows dense linear algebra"
)


@pytest.fixture
def restore_default():
    yield
    native.set_num_threads(None)


def run_python(code, **environment):
    """Runs `code` in a fresh interpreter and returns its stdout."""
    env = {k: v for k, v in os.environ.items() if k not in ENVIRONMENT}
    env.update(environment)
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_thread_functions_are_module_functions():
    for name in ("after_fork", "set_num_threads", "thread_info"):
        function = getattr(native, name)
        assert function.__module__ == "quorix_rs._native"
        assert function.__self__ is native
    assert native.set_num_threads.__text_signature__ == "(threads)"
    assert native.thread_info.__doc__ == (
        "The budget, its source and the pool state: `threads::info`. Never starts the pool."
    )


def test_thread_info_reports_the_default_budget_in_key_order():
    info = native.thread_info()
    assert list(info) == KEYS
    assert info["environment"] == ENVIRONMENT
    assert info["available"] >= 1 and info["threads"] >= 1
    assert isinstance(info["diagnostics"], list)


@pytest.mark.parametrize("value, threads", [(100000, 65535), (65535, 65535), (3, 3), (True, 1)])
def test_set_num_threads_sets_and_caps_the_budget(restore_default, value, threads):
    native.set_num_threads(value)
    info = native.thread_info()
    assert (info["threads"], info["source"]) == (threads, "set_num_threads")
    oversubscribed = OVERSUBSCRIBED.format(threads, info["available"])
    assert (info["diagnostics"][-1:] == [oversubscribed]) == (threads > info["available"])


@pytest.mark.parametrize("reset", [None, 0, False])
def test_none_or_zero_restores_the_default(restore_default, reset):
    default = native.thread_info()
    native.set_num_threads(threads=100000)
    native.set_num_threads(reset)
    assert native.thread_info() == default


@pytest.mark.parametrize(
    "value, error", [(2.0, TypeError), ("2", TypeError), (-1, OverflowError), (2**64, OverflowError)]
)
def test_set_num_threads_rejects_what_is_not_an_unsigned_integer(restore_default, value, error):
    before = native.thread_info()
    with pytest.raises(error) as info:
        native.set_num_threads(value)
    assert info.value.__notes__ == ["while processing 'threads'"]
    assert native.thread_info() == before


def test_set_num_threads_checks_its_call():
    with pytest.raises(TypeError):
        native.set_num_threads()
    with pytest.raises(TypeError):
        native.set_num_threads(1, 2)
    with pytest.raises(TypeError):
        native.set_num_threads(count=1)


def test_exported_thread_count_follows_the_budget(library, restore_default):
    count = library.quorix_rs_num_threads
    count.restype = ctypes.c_size_t
    native.set_num_threads(5)
    assert count() == 5
    native.set_num_threads(None)
    assert count() == native.thread_info()["threads"]


def test_fresh_process_has_no_pool_and_after_fork_marks_it_forked():
    out = run_python(
        """
        import quorix_rs._native as native
        print(native.thread_info()["pool_threads"], native.thread_info()["forked"])
        print(native.thread_info()["pool_threads"])
        native.after_fork()
        info = native.thread_info()
        print(info["pool_threads"], info["forked"])
        """
    )
    assert out.split("\n")[:3] == ["None False", "None", "None True"]


def test_environment_sets_the_default_budget():
    code = "import quorix_rs._native as n; i = n.thread_info(); print(i['threads'], i['source'], i['diagnostics'])"
    assert run_python(code, QUORIX_RS_NUM_THREADS="3", OMP_NUM_THREADS="1").split()[:2] == [
        "3",
        "QUORIX_RS_NUM_THREADS",
    ]
    out = run_python(code, QUORIX_RS_NUM_THREADS="abc", OMP_NUM_THREADS="2,4")
    assert out.split()[:2] == ["2", "OMP_NUM_THREADS"]
    assert 'ignored QUORIX_RS_NUM_THREADS="abc": expected a positive integer' in out


def test_parallel_work_in_a_forked_child_does_not_hang(hooks):  # needs the test build
    run_python(
        """
        import ctypes, os
        import quorix_rs._native as native
        make = ctypes.PyDLL(native.__file__).quorix_native_test_hooks
        make.restype = ctypes.py_object
        blocks = make()["parallel_blocks"]
        native.set_num_threads(4)
        os.register_at_fork(after_in_child=native.after_fork)
        assert blocks(64) == sum(range(64))
        assert native.thread_info()["pool_threads"] == 4
        pid = os.fork()
        if pid == 0:
            ok = blocks(64) == sum(range(64)) and native.thread_info()["forked"]
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert blocks(64) == sum(range(64))
        """
    )
