#!/usr/bin/env python3
"""The coordinate bindings against the same transforms written in NumPy:

  coordinates_record "car2sph", 10^6 points / NumPy (hypot twice, arctan2 twice)   (target <= 2)
  vector_coordinates_record "car2sph", 10^6 complex vectors / NumPy rotation
  matrices built from the angles and applied with einsum                            (target <= 1)

Both families walk their points on one thread by design. The timings of the
bindings include everything a Python caller pays: the input copies, the
conversion and the result array. Run after `pip install .`.
"""
import numpy as np

import quorix_rs._native as native
from _native import best_seconds

N = 1_000_000


def car2sph_numpy(points):
    x, y, z = points[:, 0], points[:, 1], points[:, 2]
    rho = np.hypot(x, y)
    return np.stack([np.hypot(rho, z), np.arctan2(rho, z), np.arctan2(y, x)], axis=-1)


def vcar2sph_numpy(vectors, points):
    x, y, z = points[:, 0], points[:, 1], points[:, 2]
    theta = np.arctan2(np.hypot(x, y), z)
    phi = np.arctan2(y, x)
    ct, st, cp, sp = np.cos(theta), np.sin(theta), np.cos(phi), np.sin(phi)
    rotation = np.empty((len(points), 3, 3))
    rotation[:, 0] = np.stack([st * cp, st * sp, ct], axis=-1)
    rotation[:, 1] = np.stack([ct * cp, ct * sp, -st], axis=-1)
    rotation[:, 2] = np.stack([-sp, cp, np.zeros_like(phi)], axis=-1)
    return np.einsum("nij,nj->ni", rotation, vectors)


def main():
    rng = np.random.default_rng(5)
    points = rng.uniform(-2, 2, (N, 3))
    vectors = rng.standard_normal((N, 3)) + 1j * rng.standard_normal((N, 3))
    shape = [N, 3]

    values, _ = native.coordinates_record(points, "car2sph")
    print("coordinates_record car2sph, %d points; largest difference from NumPy %.1e"
          % (N, np.max(np.abs(values - car2sph_numpy(points)))))
    ours = best_seconds(lambda: native.coordinates_record(points, "car2sph"), 1, 5)
    reference = best_seconds(lambda: car2sph_numpy(points), 1, 5)
    print("  %-36s %8.1f ns per point" % ("coordinates_record", ours / N * 1e9))
    print("  %-36s %8.1f ns per point" % ("NumPy hypot, arctan2", reference / N * 1e9))
    print("  ratio binding / NumPy %.2f (target <= 2)" % (ours / reference))

    converted, _ = native.vector_coordinates_record(vectors, points, "car2sph", shape, [shape, shape])
    print("vector_coordinates_record car2sph, %d complex vectors; largest difference from NumPy %.1e"
          % (N, np.max(np.abs(converted - vcar2sph_numpy(vectors, points)))))
    ours = best_seconds(lambda: native.vector_coordinates_record(vectors, points, "car2sph", shape, [shape, shape]),
                        1, 5)
    reference = best_seconds(lambda: vcar2sph_numpy(vectors, points), 1, 5)
    print("  %-36s %8.1f ns per vector" % ("vector_coordinates_record", ours / N * 1e9))
    print("  %-36s %8.1f ns per vector" % ("NumPy rotation matrices + einsum", reference / N * 1e9))
    print("  ratio binding / NumPy %.2f (target <= 1)" % (ours / reference))


if __name__ == "__main__":
    main()
