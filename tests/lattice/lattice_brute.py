"""Brute-force lattice sums for absorbing wavenumbers, from SciPy's Hankel functions and spherical harmonics.

The summand at the lattice point R is h_l(k |r + R|) Y_lm(-r - R) exp(i kpar.R) for spherical waves and
H_m(k |r + R|) exp(i m phi) exp(i kpar.R) for cylindrical waves, phi the azimuth of -r - R; the term at
r + R = 0 is left out. With Im k > 0 the terms decay like exp(-Im(k) |R|), so a ball of radius `reach` with
exp(-Im(k) reach) far below the tolerance holds the sum.
"""
import functools

import numpy as np
from scipy.special import hankel1, sph_harm_y


@functools.lru_cache(maxsize=8)
def _lattice_points(rows, reach):
    rows = np.array(rows, dtype=float)
    d = rows.shape[0]
    # The smallest singular value bounds |n| by reach / sigma_min.
    bound = int(np.ceil(reach / np.linalg.svd(rows, compute_uv=False).min())) + 1
    n = np.indices((2 * bound + 1,) * d).reshape(d, -1).T - bound
    points = n @ rows
    return points[np.linalg.norm(points, axis=1) <= reach]


def lattice_points(rows, reach):
    """Integer combinations of the rows (d x 3) with |R| <= reach, as an (N, 3) array."""
    return _lattice_points(tuple(map(tuple, np.asarray(rows, dtype=float))), float(reach))


def spherical_hankel1(l, x):
    return np.sqrt(np.pi / (2 * x)) * hankel1(l + 0.5, x)


def brute_sum(spherical, l, m, k, kpar, rows, shift, reach):
    """The lattice sum over the points of `rows` (d x 3, Bloch vector kpar of length 3) at shift (3,)."""
    points = lattice_points(rows, reach)
    v = np.asarray(shift, dtype=float) + points
    distance = np.linalg.norm(v, axis=1)
    keep = distance > 0
    v, distance, points = v[keep], distance[keep], points[keep]
    bloch = np.exp(1j * (points @ np.asarray(kpar, dtype=float)))
    w = -v
    phi = np.arctan2(w[:, 1], w[:, 0])
    if spherical:
        theta = np.arccos(np.clip(w[:, 2] / distance, -1.0, 1.0))
        terms = spherical_hankel1(l, k * distance) * sph_harm_y(l, m, theta, phi) * bloch
    else:
        rho = np.hypot(w[:, 0], w[:, 1])
        terms = hankel1(m, k * rho) * np.exp(1j * m * phi) * bloch
    # Add the small terms first.
    order = np.argsort(-distance)
    return np.sum(terms[order])
