#!/usr/bin/env python3
"""S-matrix bindings from Python: `layer_stack`, `smatrix_tr_value`,
`smatrix_illuminate` and `bands`.

  layer_stack: N = 10^4 channels of a stack of 6 media on one thread against
    the same cascade batched in NumPy (bench/layer_stack.py: numpy.linalg.solve
    over the (N, 4, 4) interface systems and (N, 2, 2) junctions), BLAS pinned
    to one thread; then 8 threads against 1.
  smatrix_tr_value: 400 plane modes in 200 transverse groups, 8 illuminations,
    with column-major and row-major blocks (both lent, never copied), against
    NumPy forming the same powers (two products, group fields by einsum and the
    axial fluxes).
  smatrix_illuminate: n = 600 modes, 4 illuminations, one thread, against
    NumPy's one solve of the junction and the products of the fields; the
    value function with C-ordered and with Fortran-ordered arrays (lent).
  bands: n = 200, one thread, against NumPy forming the transfer matrix by
    the block formula with numpy.linalg.solve, numpy.linalg.eig and the log.
Prints
  layer_stack 1 thread / NumPy          (target <= 1.5)
  layer_stack 1 thread / 8 threads      (target >= 4)
  tr_value row-major / column-major     (target within 1.1)
  tr_value / NumPy                      (target <= 1.5)
  illuminate / NumPy                    (target <= 1.5)
  illuminate_value C / F order          (target within 1.1)
  bands / NumPy                         (target <= 1.3)
Run from the repository root after installing: python3 bench/smatrix_bindings.py
"""
import os

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[variable] = "1"

import time  # noqa: E402

import numpy as np  # noqa: E402

import quorix_rs._native as native  # noqa: E402
from layer_stack import channels, numpy_cascade, stack  # noqa: E402


def best(f, repeat=5):
    out = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        out = min(out, time.perf_counter() - t0)
    return out


def bench_layer_stack(n=10_000, media=6):
    ks, zs, thickness = stack(media)
    q = channels(n)
    ks_list, zs_list = ks.tolist(), zs.tolist()

    def ours():
        return native.layer_stack(ks_list, zs_list, q, thickness, 2, False)

    try:
        native.set_num_threads(1)
        one = best(ours)
        native.set_num_threads(8)
        eight = best(ours)
    finally:
        native.set_num_threads(None)
    reference = best(lambda: numpy_cascade(ks, zs, thickness, q), repeat=3)
    s, _ = ours()
    blocks = numpy_cascade(ks, zs, thickness, q)
    difference = max(np.max(np.abs(s[:, b // 2, b % 2] - blocks[b])) for b in range(4))
    print("layer_stack, %d channels x %d media (seconds, best of runs)" % (n, media))
    print("  1 thread %.4f  NumPy batched %.4f  ratio %.2f (target <= 1.5)" % (one, reference, one / reference))
    print("  8 threads %.4f  speed-up %.2f (target >= 4)" % (eight, one / eight))
    print("  largest difference from NumPy %.1e" % difference)


def bench_tr_value(n=400, groups=200, columns=8):
    rng = np.random.default_rng(1)

    def cplx(*shape):
        return rng.uniform(-1, 1, shape) + 1j * rng.uniform(-1, 1, shape)

    angle = np.linspace(0.0, 2 * np.pi, groups, endpoint=False)
    radius = np.linspace(0.05, 0.9, groups)
    q = np.stack([radius * np.cos(angle), radius * np.sin(angle)], axis=1)
    modes = [(g, p) for g in range(groups) for p in (0, 1)]
    ks, zs = [[1.5, 1.5], [1.0, 1.0]], [1.0 / 1.5, 1.0]
    row_major = cplx(2, 2, n, n) * (0.5 / n)
    column_major = np.ascontiguousarray(row_major.transpose(0, 1, 3, 2)).transpose(0, 1, 3, 2)
    incident = cplx(n, columns)
    arguments = (incident, ks, zs, q.tolist(), modes, 2, True, 0)
    try:
        native.set_num_threads(1)
        by_rows = best(lambda: native.smatrix_tr_value(row_major, *arguments), repeat=20)
        by_columns = best(lambda: native.smatrix_tr_value(column_major, *arguments), repeat=20)
    finally:
        native.set_num_threads(None)
    # NumPy: the same products and per-group fluxes with given unit port fields.
    t, r = row_major[0, 0], row_major[1, 0]
    member = np.zeros((groups, n))
    member[np.arange(n) // 2, np.arange(n)] = 1.0
    units = [cplx(n, 4) for _ in range(3)]

    def flux(e, h):
        return 0.5 * (e[:, 0] * h[:, 3].conj() - e[:, 1] * h[:, 2].conj()).real.sum(axis=0)

    def numpy_powers():
        tx, rx = t @ incident, r @ incident
        ei, et, er = (np.einsum("gi,ik,ij->gkj", member, u, a, optimize=True) for u, a in zip(units, (incident, tx, rx)))
        p_inc = flux(er, ei) + flux(ei, ei) + flux(ei, er)
        return flux(et, et) / p_inc, -flux(er, er) / p_inc

    reference = best(numpy_powers, repeat=20)
    print("smatrix_tr_value, %d modes in %d groups, %d illuminations, 1 thread (seconds)" % (n, groups, columns))
    print("  column-major blocks %.6f  row-major blocks %.6f  ratio %.2f (target within 1.1)" % (
        by_columns, by_rows, by_rows / by_columns))
    print("  NumPy %.6f  ratio %.2f (target <= 1.5)" % (reference, max(by_rows, by_columns) / reference))


def bench_illuminate(n=600, columns=4):
    rng = np.random.default_rng(2)

    def cplx(*shape):
        return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)

    lower, upper = cplx(2, 2, n, n) * (0.4 / np.sqrt(n)), cplx(2, 2, n, n) * (0.4 / np.sqrt(n))
    up, down = cplx(n, columns), cplx(n, columns)
    by_columns = [np.ascontiguousarray(s.transpose(0, 1, 3, 2)).transpose(0, 1, 3, 2) for s in (lower, upper)]
    up_f, down_f = np.asfortranarray(up), np.asfortranarray(down)
    eye = np.eye(n)

    def numpy_fields():
        (l00, l01), (l10, l11) = lower
        (u00, u01), (u10, u11) = upper
        x = np.linalg.solve(eye - l01 @ u10, l00 @ up + l01 @ (u11 @ down))
        d = u10 @ x + u11 @ down
        return u00 @ x + u01 @ down, l10 @ up + l11 @ d, x, d

    try:
        native.set_num_threads(1)
        recorded = best(lambda: native.smatrix_illuminate(lower, upper, up, down), repeat=7)
        value_c = best(lambda: native.smatrix_illuminate_value(lower, upper, up, down), repeat=7)
        value_f = best(lambda: native.smatrix_illuminate_value(*by_columns, up_f, down_f), repeat=7)
    finally:
        native.set_num_threads(None)
    reference = best(numpy_fields, repeat=7)
    fields = native.smatrix_illuminate_value(lower, upper, up, down)
    difference = max(np.max(np.abs(fields[k] - f)) for k, f in enumerate(numpy_fields()))
    print("smatrix_illuminate, n = %d, %d illuminations, 1 thread (seconds)" % (n, columns))
    print("  recording %.5f  NumPy %.5f  ratio %.2f (target <= 1.5)" % (recorded, reference, recorded / reference))
    print("  value C-ordered %.5f  F-ordered %.5f  ratio %.2f (target within 1.1)" % (
        value_c, value_f, value_c / value_f))
    print("  largest difference from NumPy %.1e" % difference)


def bench_bands(n=200, period=0.9):
    rng = np.random.default_rng(3)
    s = (rng.standard_normal((2, 2, n, n)) + 1j * rng.standard_normal((2, 2, n, n))) * (0.5 / np.sqrt(n))
    s[1, 1] += np.eye(n)
    eye = np.eye(n)

    def numpy_bands():
        (s00, s01), (s10, s11) = s
        lower = np.linalg.solve(s11, np.hstack([-s10 @ s00, eye - s10 @ s01]))
        values, vectors = np.linalg.eig(np.vstack([np.hstack([s00, s01]), lower]))
        return -1j * np.log(values) / period, vectors

    try:
        native.set_num_threads(1)
        ours = best(lambda: native.bands(s, period), repeat=3)
    finally:
        native.set_num_threads(None)
    reference = best(numpy_bands, repeat=3)
    wavenumbers = native.bands(s, period)[0]
    want = numpy_bands()[0]
    difference = max(np.min(np.abs(want - k)) for k in wavenumbers)
    print("bands, n = %d, 1 thread (seconds)" % n)
    print("  bands %.4f  NumPy %.4f  ratio %.2f (target <= 1.3)" % (ours, reference, ours / reference))
    print("  largest distance to a NumPy wavenumber %.1e" % difference)


if __name__ == "__main__":
    bench_layer_stack()
    bench_tr_value()
    bench_illuminate()
    bench_bands()
