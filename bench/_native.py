"""Shared parts of the benchmark scripts: building a C++ program against the
core, loading the binding layer's test hooks, best-of timings, and the
one-thread ratio table of the Python-level benchmarks."""
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import timeit

ROOT = pathlib.Path(__file__).resolve().parent.parent
FLAGS = ["-std=c++20", "-O2", "-ffp-contract=off", "-fno-fast-math"]


def run_program(name, sources, libraries=(), args=(), **run_options):
    """Compiles `sources` (paths relative to the repository root, or absolute)
    with the core's include root, links `libraries` after them, runs the
    program with `args` and returns the subprocess.CompletedProcess.
    `run_options` go to subprocess.run (input, capture_output, env, ...)."""
    compiler = os.environ.get("CXX", "c++")
    with tempfile.TemporaryDirectory() as build:
        binary = os.path.join(build, name)
        subprocess.run([compiler, *FLAGS, "-I", str(ROOT / "core/src"), *(str(ROOT / s) for s in sources),
                        *map(str, libraries), "-o", binary], check=True)
        return subprocess.run([binary, *map(str, args)], **run_options)


def build_argument(args):
    """Takes `--build DIR` out of the argument list and returns DIR; by
    default the CMake build directory build/dev."""
    if "--build" not in args:
        return os.path.join(ROOT, "build", "dev")
    at = args.index("--build")
    build = args[at + 1]
    del args[at:at + 2]
    return build


def pool_free_environment():
    """This process's environment without the thread-count variables, so a
    native program plans with the machine's threads."""
    env = dict(os.environ)
    for name in ("QUORIX_RS_NUM_THREADS", "QUORIX_POOL_NUM_THREADS", "OMP_NUM_THREADS"):
        env.pop(name, None)
    return env


def core_library(build):
    """The core's static library in a CMake build directory, with the thread library it needs."""
    return [os.path.join(build, "core", "libquorix_core.a"), "-lpthread"]


def test_hooks():
    """The binding layer's functions for its tests. They exist only in the test
    build (bash scripts/test); with a plain install the benchmark is skipped."""
    import ctypes

    import quorix_rs._native as native

    try:
        make = ctypes.PyDLL(native.__file__).quorix_native_test_hooks
    except AttributeError:
        print("skipped: this benchmark needs the test hooks, which only the test build that "
              "bash scripts/test installs carries")
        raise SystemExit(0)
    make.restype = ctypes.py_object
    return make()


def best_seconds(statement, number, repeat):
    """Seconds per call of `statement`, the best of `repeat` runs of `number` calls."""
    return min(timeit.repeat(statement, number=number, repeat=repeat)) / number


def serial_bound(statement, threads, repeat=5):
    """CPU seconds of one call of `statement` in all threads and in the calling
    thread (the part the pool does not share), medians of `repeat` calls, and the
    speed-up on `threads` threads that these fractions allow (Amdahl). On a
    loaded machine this shows the scaling that wall times hide."""
    runs = []
    for _ in range(repeat):
        process, caller = time.process_time(), time.thread_time()
        statement()
        runs.append((time.process_time() - process, time.thread_time() - caller))
    total = sorted(r[0] for r in runs)[repeat // 2]
    serial = min(sorted(r[1] for r in runs)[repeat // 2], total)
    return total, serial, total / (serial + (total - serial) / threads)


def best_ns_per_element(fn, orders, zs, repeat):
    """Nanoseconds per element of the vectorised call fn(orders, zs), best of `repeat`."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn(orders, zs)
        best = min(best, time.perf_counter() - t0)
    return best / len(orders) * 1e9


# BLAS and OpenMP thread counts pinned to 1 in the measuring child process.
THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")


def one_thread_ratio_table(script, title):
    """Runs `script --measure` in a child process whose BLAS and OpenMP use one
    thread; the child prints lines "name<TAB>ours<TAB>reference<TAB>target"
    (seconds). Prints them as a table of milliseconds with ours / reference."""
    env = dict(os.environ, **{variable: "1" for variable in THREAD_VARIABLES})
    child = subprocess.run([sys.executable, script, "--measure"], env=env, check=True, capture_output=True,
                           text=True, cwd=os.path.dirname(os.path.abspath(script)))
    print(title)
    print("  %-26s %9s %9s %7s %7s" % ("", "ours", "reference", "ratio", "target"))
    for line in child.stdout.splitlines():
        name, ours, reference, target = line.split("\t")
        ratio = float(ours) / float(reference)
        verdict = "" if ratio <= float(target) else "  above target"
        print("  %-26s %9.3f %9.3f %7.2f %7.1f%s" % (name, float(ours) * 1e3, float(reference) * 1e3, ratio,
                                                  float(target), verdict))
