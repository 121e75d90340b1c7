"""Per-call overhead of a scalar entry point of the binding layer against a NumPy
ufunc called on a Python float (target: ratio <= 1)."""
import numpy as np

from _native import best_seconds, test_hooks


def best(statement, number=200_000, repeat=7):
    return best_seconds(statement, number, repeat)


def main():
    hooks = test_hooks()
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
