#!/usr/bin/env python3
"""Field bindings: `field_operator` of 198 modes (degrees 1..9 at the origin,
helicity, outgoing, k = 1.5) at P = 10^4 points, in one run:

  field_operator / NumPy         the same (P, 3, M) array from scipy.special
                                 (sph_harm_y, hankel1) in NumPy            (target <= 0.2, i.e. >= 5x faster)
  field_operator / core          the core's fields::field_operator alone  (target <= 1.05: buffer adopted)
  field / field_operator         the field of one coefficient vector       (target <= 1.1)
  pullback / core pullback       FieldOperatorContext.pullback of a cotangent laid out like the value
                                 against the core's OperatorResidual::pullback   (target <= 1.2)

all on one thread (set_num_threads(1), BLAS pinned), then `field_operator` on
1, 2 and 8 threads. The core side is bench/native/field_bindings.cpp, built
against the core library of a CMake build (default build/dev, else
build/wheel; or --build DIR). Run from the repository root after
`pip install .`: python3 bench/field_bindings.py [--build DIR]
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
import scipy.special as sc  # noqa: E402

from _native import ROOT, best_seconds, core_library, run_program  # noqa: E402

POINTS = 10_000
LMAX = 9
K = 1.5
MODES = [(0, l, m, p) for l in range(1, LMAX + 1) for m in range(-l, l + 1) for p in (1, 0)]


def sample_points():
    rng = np.random.default_rng(0)
    direction = rng.standard_normal((POINTS, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    return direction * rng.uniform(2.0, 6.0, (POINTS, 1))


def numpy_operator(points):
    """G[p, c, j] of the helicity waves (N + (2p - 1) M)/sqrt 2 with
    M = h_l X_lm, N = curl M / k, in Cartesian components."""
    x, y, z = points.T
    r = np.sqrt(x * x + y * y + z * z)
    theta, phi = np.arccos(z / r), np.arctan2(y, x)
    st, ct, sp, cp = np.sin(theta), np.cos(theta), np.sin(phi), np.cos(phi)
    unit_r = np.stack([st * cp, st * sp, ct])
    unit_t = np.stack([ct * cp, ct * sp, -st])
    unit_p = np.stack([-sp, cp, np.zeros_like(sp)])
    kr = K * r
    hankel = [np.sqrt(np.pi / (2 * kr)) * sc.hankel1(l + 0.5, kr) for l in range(LMAX + 1)]
    e_minus = np.exp(-1j * phi)
    out = np.empty((POINTS, 3, len(MODES)), complex)
    j = 0
    for l in range(1, LMAX + 1):
        root = np.sqrt(l * (l + 1.0))
        h = hankel[l]
        slope = hankel[l - 1] - l * h / kr
        ys = {m: sc.sph_harm_y(l, m, theta, phi) for m in range(-l, l + 1)}
        for m in range(-l, l + 1):
            y_lm = ys[m]
            upper = ys[m + 1] if m < l else 0.0
            tau = (m * ct / st * y_lm + np.sqrt((l - m) * (l + m + 1)) * e_minus * upper) / root
            pi_part = m * y_lm / (st * root)
            m_wave = -(h * pi_part) * unit_t - (1j * h * tau) * unit_p
            n_wave = (1j * root * h / kr * y_lm) * unit_r + (1j * slope * tau) * unit_t - (slope * pi_part) * unit_p
            for pol in (1, 0):
                out[:, :, j] = ((n_wave + (2 * pol - 1) * m_wave) / np.sqrt(2)).T
                j += 1
    return out


def core_seconds(build, points):
    out = run_program("field_bindings", ["bench/native/field_bindings.cpp"], core_library(build), [POINTS],
                      input=np.ascontiguousarray(points).tobytes(), capture_output=True, check=True).stdout
    return {name: float(seconds) for name, seconds in (line.split() for line in out.decode().splitlines())}


def find_build(args):
    if "--build" in args:
        return args[args.index("--build") + 1]
    for name in ("dev", "wheel"):
        candidate = os.path.join(ROOT, "build", name)
        if os.path.exists(os.path.join(candidate, "core", "libquorix_core.a")):
            return candidate
    return None


def main():
    for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(variable, "1")
    import quorix_rs._native as native

    build = find_build(sys.argv[1:])
    points = sample_points()
    coefficients = np.linspace(0.1, 1.0, len(MODES)) * (1 - 0.5j)
    ks = [K, K]

    def operator():
        return native.field_operator(MODES, [[0.0, 0.0, 0.0]], points, ks, True, True)

    def field():
        return native.field(MODES, [[0.0, 0.0, 0.0]], coefficients, points, ks, True, True)

    native.set_num_threads(1)
    try:
        value, context = operator()
        reference = numpy_operator(points)
        np.testing.assert_allclose(value, reference, rtol=0, atol=1e-11 * np.max(np.abs(reference)))
        cotangent = value * 0 + (0.5 + 0.25j)  # the value's strides
        t_operator = best_seconds(operator, 1, 5)
        t0 = time.perf_counter()
        numpy_operator(points)
        t_numpy = min(time.perf_counter() - t0, best_seconds(lambda: numpy_operator(points), 1, 2))
        t_field = best_seconds(field, 1, 5)
        t_pullback = best_seconds(lambda: context.pullback(cotangent), 1, 5)
        rows = [("field_operator / NumPy", t_operator, t_numpy, 0.2),
                ("field / field_operator", t_field, t_operator, 1.1)]
        if build is not None:
            core = core_seconds(build, points)
            rows += [("field_operator / core", t_operator, core["operator"], 1.05),
                     ("pullback / core pullback", t_pullback, core["pullback"], 1.2)]
        print("field bindings: %d modes (lmax %d) at %d points, one thread, ms (best of 5)" % (
            len(MODES), LMAX, POINTS))
        print("  %-26s %9s %9s %7s %7s" % ("", "ours", "reference", "ratio", "target"))
        for name, ours, against, target in rows:
            ratio = ours / against
            verdict = "" if ratio <= target else "  above target"
            print("  %-26s %9.2f %9.2f %7.3f %7.2f%s" % (name, ours * 1e3, against * 1e3, ratio, target, verdict))
        if build is None:
            print("  core rows skipped: no core library in build/dev or build/wheel (--build DIR)")
        print("field_operator on several threads, ms (best of 5)")
        for threads in (1, 2, 8):
            native.set_num_threads(threads)
            seconds = best_seconds(operator, 1, 5)
            print("  %-8d %9.2f  speed-up %5.2fx" % (threads, seconds * 1e3, t_operator / seconds))
    finally:
        native.set_num_threads(None)


if __name__ == "__main__":
    main()
