#!/usr/bin/env python3
"""EBCM Q matrix binding against NumPy/SciPy doing the same work, in one run:

  ebcm_qmat / NumPy     400 samples of a spheroid, lmax 15 (510 modes each side,
                        helicity, outgoing source waves), one thread: `ebcm_qmat`
                        vs the waves built from scipy.special (spherical_jn/yn,
                        lpmv) and the surface sum as per-order products over the
                        samples                                     (target <= 0.2)
  pushforward / value   `EbcmQmatContext.pushforward` along every input vs the
                        value call, one thread                       (<= 3)
  pullback / value      `EbcmQmatContext.pullback` vs the value call (<= 3)
  4 threads / 1         `ebcm_qmat` on 4 threads vs 1 (speed-up >= 3, ratio <= 0.34)

Timings include everything a Python caller pays. Run after `pip install .`.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES, LMAX = 400, 15


def numpy_qmat(samples, modes, ks, zs):
    """Q with outgoing source waves: waves from scipy.special per mode over all
    samples, then per order six products (W N_e A_c)^T B_d over the samples."""
    import numpy as np

    from ebcm_oracles import wave

    t, w, r, dr = (samples[:, c] for c in range(4))
    sin, cos = np.sin(t), np.cos(t)
    weight = sin * w * r
    normal = (r * sin - dr * cos, 0 * r, r * cos + dr * sin)
    a = np.array([wave(l, -m, p, ks[0][p], r, t, False) for l, m, p in modes])  # (modes, S, 3)
    b = np.array([wave(l, m, q, ks[1][q], r, t, True) for l, m, q in modes])
    orders = np.array([m for _, m, _ in modes])
    polarizations = np.array([p for _, _, p in modes])
    sigma = np.array([-1.0, 1.0])
    factor = sigma[None, :] * zs[0] + sigma[:, None] * zs[1]  # F[p][q]
    q = np.zeros((len(modes), len(modes)), complex)
    # n . (a x b) = sum over the cyclic (e, c, d) of n_e (a_c b_d - a_d b_c)
    cyclic = ((0, 1, 2), (1, 2, 0), (2, 0, 1))
    for m in np.unique(orders):
        rows = np.flatnonzero(orders == m)
        block = np.zeros((len(rows), len(rows)), complex)
        for e, c, d in cyclic:
            scaled = weight * normal[e]
            block += np.einsum("s,is,js->ij", scaled, a[rows, :, c], b[rows, :, d])
            block -= np.einsum("s,is,js->ij", scaled, a[rows, :, d], b[rows, :, c])
        p = polarizations[rows]
        q[np.ix_(rows, rows)] = factor[p[:, None], p[None, :]] * block
    return q


def inputs():
    import numpy as np

    from ebcm_oracles import default_modes, spheroid

    samples = spheroid(SAMPLES, 0.6, 1.0)
    modes = default_modes(LMAX)
    ks = np.array([[1.5 - 0.05, 1.5 + 0.05], [1.0, 1.0]], complex)
    zs = (1 / 1.5, 1.0)
    return samples, modes, ks, zs


def measure():
    import numpy as np

    import quorix_rs._native as native
    from _native import best_seconds

    samples, modes, ks, zs = inputs()

    def ours():
        return native.ebcm_qmat(samples, modes, modes, ks, zs, True, True)

    native.set_num_threads(1)
    q, context = ours()
    reference = numpy_qmat(samples, modes, ks, zs)
    # Entries of high-degree outgoing waves cancel over the surface by many orders
    # of magnitude in either sum: the two agree where they keep their digits.
    low = np.ix_(*[[i for i, (l, _, _) in enumerate(modes) if l <= 6]] * 2)
    np.testing.assert_allclose(q[low], reference[low], rtol=0, atol=1e-10 * np.abs(reference[low]).max())
    rng = np.random.default_rng(1)
    tangents = (rng.standard_normal(SAMPLES), rng.standard_normal(SAMPLES),
                rng.standard_normal((2, 2)) + 1j * rng.standard_normal((2, 2)), rng.standard_normal(2) + 0j)
    cotangent = rng.standard_normal(q.shape) + 1j * rng.standard_normal(q.shape)
    value = best_seconds(ours, 1, 3)
    rows = [
        ("ebcm_qmat / NumPy", value, best_seconds(lambda: numpy_qmat(samples, modes, ks, zs), 1, 3), 0.2),
        ("pushforward / value", best_seconds(lambda: context.pushforward(*tangents), 1, 3), value, 3.0),
        ("pullback / value", best_seconds(lambda: context.pullback(cotangent), 1, 3), value, 3.0),
    ]
    native.set_num_threads(4)
    four = best_seconds(ours, 1, 3)
    native.set_num_threads(None)
    rows.append(("4 threads / 1", four, value, 0.34))
    for name, mine, theirs, target in rows:
        print("%s\t%.6f\t%.6f\t%s" % (name, mine, theirs, target))


def main():
    sys.path.insert(0, HERE)
    from _native import one_thread_ratio_table

    one_thread_ratio_table(__file__, "EBCM Q matrix (400 samples, lmax 15) vs NumPy/SciPy, ms per call (best of 3)")


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "ebcm"))
    if sys.argv[1:] == ["--measure"]:
        measure()
    else:
        main()
