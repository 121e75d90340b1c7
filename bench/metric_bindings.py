#!/usr/bin/env python3
"""T-matrix metric binding against NumPy doing the same work, one thread on
both sides (set_num_threads(1); the child process runs with
OPENBLAS_NUM_THREADS=1 and friends), in one run:

  chi N              `tmatrix_metric(..., "chi")` of a random complex T in
                     sphere mode order (polarizations 1, 0, 1, 0, ...) / four
                     np.linalg.svd(full_matrices=False) of its helicity blocks
                     (the gradient needs the vectors)        (target <= 1.3)
  cd N, db N         the value and the N x N gradient (`tmatrix_metric`, then
                     `pullback(1.0)`) / the NumPy expressions of value and
                     gradient                                  (target <= 2)

for N = 240 and 880 (lmax 10 and 20). Run after `pip install .`.
"""
import os
import sys


def numpy_cd(t, p, ks):
    import numpy as np

    w = 1.0 / ks[p] ** 2
    column = w * t.diagonal().real + w @ (np.abs(t) ** 2)
    a = -np.array([column[p == 0].sum(), column[p == 1].sum()])
    d = a.sum()
    c = np.array([-2 * a[1], 2 * a[0]]) / d ** 2
    g = -2 * (w[:, None] * c[p][None, :]) * t
    g[np.diag_indices_from(g)] -= w * c[p]
    return (a[1] - a[0]) / d, g


def numpy_db(t, p):
    import numpy as np

    t = t / np.max(np.abs(t))
    s = np.abs(t) ** 2
    unlike = p[:, None] != p[None, :]
    total = s.sum()
    value = s[unlike].sum() / total
    return value, t * (2 / total) * (unlike - value)


def numpy_blocks(t, p):
    import numpy as np

    g = [np.flatnonzero(p == 0), np.flatnonzero(p == 1)]
    return [np.linalg.svd(t[np.ix_(g[r], g[c])], full_matrices=False) for r in (0, 1) for c in (0, 1)]


def measure():
    import numpy as np

    import quorix_rs._native as native
    from _native import best_seconds

    native.set_num_threads(1)
    rng = np.random.default_rng(3)
    ks = np.array([1.1, 1.3])
    for n in (240, 880):
        t = rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))
        p = np.tile([1, 0], n // 2)
        polarizations = bytes(p.astype(np.uint8))
        for kind in ("cd", "db"):
            value, context = native.tmatrix_metric(t, polarizations, ks, kind)
            expected, gradient = numpy_cd(t, p, ks) if kind == "cd" else numpy_db(t, p)
            assert abs(value - expected) <= 1e-12 * abs(expected)
            np.testing.assert_allclose(context.pullback(1.0)[0] * (1 if kind == "cd" else np.max(np.abs(t))),
                                       gradient, rtol=0, atol=1e-12 * np.max(np.abs(gradient)))

            def ours(kind=kind):
                return native.tmatrix_metric(t, polarizations, ks, kind)[1].pullback(1.0)

            reference = (lambda: numpy_cd(t, p, ks)) if kind == "cd" else (lambda: numpy_db(t, p))
            print("%s N %d\t%.6f\t%.6f\t%s" % (kind, n, best_seconds(ours, 1, 5), best_seconds(reference, 1, 5), 2.0))
        chi = lambda: native.tmatrix_metric(t, polarizations, ks, "chi")  # noqa: E731
        chi()
        print("chi N %d\t%.6f\t%.6f\t%s" % (n, best_seconds(chi, 1, 3), best_seconds(lambda: numpy_blocks(t, p), 1, 3),
                                            1.3))


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from _native import one_thread_ratio_table

    one_thread_ratio_table(__file__, "T-matrix metric binding vs NumPy, one thread, ms per call (best of repeats)")


if __name__ == "__main__":
    if sys.argv[1:] == ["--measure"]:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        measure()
    else:
        main()
