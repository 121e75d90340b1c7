"""Import cost of quorix_rs._native against NumPy's own import, in fresh processes.

Each measurement is the best of five fresh interpreters: `import numpy` alone, then
`import quorix_rs._native` after `import numpy` (the extension's own share, registration of
every ufunc included), then a second execution of the module on a new module object.
Target: the extension's share at most 0.5 x `import numpy`.
"""
import subprocess
import sys

NUMPY = "import time; t = time.perf_counter(); import numpy; print(time.perf_counter() - t)"
NATIVE = (
    "import numpy, time; t = time.perf_counter(); import quorix_rs._native; print(time.perf_counter() - t)"
)
SECOND_EXEC = (
    "import importlib.util, time, numpy\n"
    "import quorix_rs._native as native\n"
    "spec = importlib.util.spec_from_file_location('quorix_rs._native', native.__file__)\n"
    "module = importlib.util.module_from_spec(spec)\n"
    "t = time.perf_counter(); spec.loader.exec_module(module); print(time.perf_counter() - t)"
)


def best_of(code, runs=5):
    times = []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        times.append(float(out))
    return min(times)


def main():
    subprocess.run([sys.executable, "-c", "import quorix_rs._native"], check=True)  # warm the file cache
    numpy_time = best_of(NUMPY)
    native_time = best_of(NATIVE)
    second = best_of(SECOND_EXEC)
    print(f"import numpy                      {numpy_time * 1e3:8.2f} ms")
    print(f"import quorix_rs._native after it {native_time * 1e3:8.2f} ms")
    print(f"  ratio {native_time / numpy_time:.3f} (target <= 0.5)")
    print(f"second exec on a new module       {second * 1e3:8.2f} ms")


if __name__ == "__main__":
    main()
