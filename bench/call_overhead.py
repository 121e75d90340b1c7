"""Per-call overhead of a scalar entry point of the binding layer against a NumPy
ufunc called on a Python float (target: ratio <= 1)."""
import ctypes
import timeit

import numpy as np

import quorix_rs._native as native


def best(statement, number=200_000, repeat=7):
    return min(timeit.repeat(statement, number=number, repeat=repeat)) / number


def main():
    make = ctypes.PyDLL(native.__file__).quorix_native_test_hooks
    make.restype = ctypes.py_object
    hooks = make()
    scalar = hooks["scalar"]
    x = 1.5
    ufunc = np.square
    ours = best(lambda: scalar(x))
    reference = best(lambda: ufunc(x))
    keyword = best(lambda: scalar(x=x))
    print(f"scalar(x)         {ours * 1e9:8.1f} ns")
    print(f"scalar(x=x)       {keyword * 1e9:8.1f} ns")
    print(f"numpy.square(x)   {reference * 1e9:8.1f} ns")
    print(f"ratio (ours / numpy): {ours / reference:.3f}")
    print(f"ratio keyword (ours / numpy): {keyword / reference:.3f}")


if __name__ == "__main__":
    main()
