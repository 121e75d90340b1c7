#!/usr/bin/env python3
"""Fast paths and fallback ufuncs against their references, in one run.

  pw_translate, scalars   Python scalars against cmath.exp(1j * (kx x + ky y + kz z))
                          (target <= 2.0)
  pw_translate, forwarded the same call with one-element arrays, which goes to the
                          fallback ufunc, against the scalar call (target: the
                          scalar call >= 5x faster)
  cell_volume, 3 x 3      one float64 cell against np.linalg.det (target <= 0.5)
  car2cyl, list           one point [x, y, z] against a pure-Python version with
                          math.hypot and math.atan2 (target <= 1.5)
  car2cyl, forwarded      the same point as a (1, 3) array, which goes to the
                          fallback ufunc, against the list call (target: the list
                          call >= 5x faster)
  hankel_scalar           one element from Python scalars against the hankel1 ufunc
                          on the same scalars (target <= 1.0)
  car2sph fallback        10^6 points against the NumPy formulation with hypot and
                          arctan2 (target <= 1.5; test build only)

Timings per call, best of several runs taken in turns with the reference, one
thread.
"""
import cmath
import math
import timeit

import numpy as np

import quorix_rs._native as native

from _native import test_hooks

N = 1_000_000


def per_call(statement, number, names, repeat=7):
    """Seconds per execution of `statement` (a string, so that no extra Python
    call is timed), best of `repeat` runs."""
    return min(timeit.repeat(statement, number=number, repeat=repeat, globals=names)) / number


def paired(ours, reference, numbers, names, repeat=7):
    """Seconds per execution of two statements, best of `repeat` runs taken in
    turns, so that a change of the machine's load between them does not enter
    the ratio."""
    timers = [timeit.Timer(statement, globals=names) for statement in (ours, reference)]
    best = [math.inf, math.inf]
    for _ in range(repeat):
        for k in range(2):
            best[k] = min(best[k], timers[k].timeit(numbers[k]) / numbers[k])
    return best


def numpy_car2sph(points):
    x, y, z = points[..., 0], points[..., 1], points[..., 2]
    rho = np.hypot(x, y)
    return np.stack([np.hypot(rho, z), np.arctan2(rho, z), np.arctan2(y, x)], axis=-1)


def python_car2cyl(point):
    x, y, z = point
    return [math.hypot(x, y), math.atan2(y, x), z]


def main():
    car2sph = test_hooks()["fallback_ufunc"]("car2sph")
    kx, ky, kz, x, y, z = 0.3, -0.7, 0.5, 1.25, -2.5, 0.75
    arrays = [np.array([value]) for value in (kx, ky, kz, x, y, z)]
    cell = np.random.default_rng(0).uniform(-1.0, 1.0, (3, 3))
    points = np.random.default_rng(1).uniform(-3.0, 3.0, (N, 3))

    assert abs(native.pw_translate(kx, ky, kz, x, y, z) - cmath.exp(1j * (kx * x + ky * y + kz * z))) < 1e-14, \
        "references disagree"
    assert native.pw_translate(*arrays)[0] == native.pw_translate(kx, ky, kz, x, y, z), "references disagree"
    assert abs(native.cell_volume(cell) - np.linalg.det(cell)) < 1e-14, "references disagree"
    assert np.allclose(car2sph(points[:1000]), numpy_car2sph(points[:1000]), rtol=1e-15), "references disagree"
    point, stacked = [x, y, z], np.array([[x, y, z]])
    assert np.allclose(native.car2cyl(point), python_car2cyl(point), rtol=1e-15), "references disagree"
    assert np.array_equal(native.car2cyl(stacked)[0], native.car2cyl(point)), "references disagree"
    assert native.hankel_scalar(x, z, True) == native.hankel1(x, z), "references disagree"

    names = dict(native=native, np=np, cmath=cmath, car2sph=car2sph, numpy_car2sph=numpy_car2sph, kx=kx, ky=ky,
                 kz=kz, x=x, y=y, z=z, arrays=arrays, cell=cell, points=points, point=point, stacked=stacked,
                 python_car2cyl=python_car2cyl)
    scalar, exponential = paired("native.pw_translate(kx, ky, kz, x, y, z)",
                                 "cmath.exp(1j * (kx * x + ky * y + kz * z))", (300_000, 300_000), names)
    forwarded, scalar_again = paired("native.pw_translate(*arrays)", "native.pw_translate(kx, ky, kz, x, y, z)",
                                     (30_000, 300_000), names)
    listed, python = paired("native.car2cyl(point)", "python_car2cyl(point)", (300_000, 300_000), names)
    stacked_call, listed_again = paired("native.car2cyl(stacked)", "native.car2cyl(point)", (30_000, 300_000), names)
    rows = [
        ("pw_translate, scalars", scalar, exponential, "<= 2.0", 2.0),
        ("pw_translate, forwarded", forwarded, scalar_again, ">= 5.0", 5.0),
        ("cell_volume, 3 x 3", *paired("native.cell_volume(cell)", "np.linalg.det(cell)", (100_000, 20_000), names),
         "<= 0.5", 0.5),
        ("car2sph fallback", *paired("car2sph(points)", "numpy_car2sph(points)", (1, 1), names, 5), "<= 1.5", 1.5),
        ("car2cyl, list", listed, python, "<= 1.5", 1.5),
        ("car2cyl, forwarded", stacked_call, listed_again, ">= 5.0", 5.0),
        ("hankel_scalar", *paired("native.hankel_scalar(x, z, True)", "native.hankel1(x, z)", (100_000, 30_000), names),
         "<= 1.0", 1.0),
    ]
    print("Fast paths and fallback ufuncs (microseconds per call; best of several runs)")
    print(f"  {'':24} {'ours':>10} {'reference':>10} {'ratio':>7} {'target':>7}")
    for name, ours, reference, bound, target in rows:
        ratio = ours / reference
        # The forwarded rows compare the forwarded call with the direct one.
        met = ratio >= target if bound.startswith(">=") else ratio <= target
        print(f"  {name:24} {ours * 1e6:10.3f} {reference * 1e6:10.3f} {ratio:7.2f} {bound:>7}"
              f"{'' if met else '  missed'}")


if __name__ == "__main__":
    main()
