"""Argument copies of the binding layer against NumPy doing the same copy:
the column-major copy of a strided complex cotangent (chunked, on the pool
from 65,536 elements) against numpy.asfortranarray plus a finiteness test,
and the flattening of a Fortran-ordered cotangent against ravel(order="C")."""
import numpy as np

import quorix_rs._native as native
from _native import best_seconds, test_hooks


def best(statement, number=20, repeat=5):
    return best_seconds(statement, number, repeat)


def main():
    hooks = test_hooks()
    rng = np.random.default_rng(1)
    big = rng.standard_normal((2000, 4000)) + 1j * rng.standard_normal((2000, 4000))
    strided = big[:, ::2]  # 2000 x 2000, neither C- nor F-contiguous
    rows, cols = strided.shape

    def reference():
        copy = np.asfortranarray(strided)
        return np.isfinite(copy).all()

    numpy_time = best(reference)
    for threads in (1, 4):
        native.set_num_threads(threads)
        ours = best(lambda: hooks["matrix_cotangent"](strided, rows, cols))
        print(f"matrix_cotangent 2000x2000 strided, {threads} thread(s): {ours * 1e3:7.2f} ms")
        if threads == 1:
            one = ours
    native.set_num_threads(None)
    print(f"numpy.asfortranarray + isfinite:              {numpy_time * 1e3:7.2f} ms")
    print(f"ratio (ours, 1 thread / numpy): {one / numpy_time:.3f}")
    print(f"4-thread speed-up: {one / ours:.2f}")

    fortran = np.asfortranarray(big[:, :2000])
    shape = list(fortran.shape)
    ours = best(lambda: hooks["cotangent"](fortran, shape))
    reference_time = best(lambda: np.isfinite(fortran).all() and fortran.ravel(order="C"))
    print(f"cotangent flatten (F order) {ours * 1e3:7.2f} ms, numpy {reference_time * 1e3:7.2f} ms, "
          f"ratio {ours / reference_time:.3f}")


if __name__ == "__main__":
    main()
