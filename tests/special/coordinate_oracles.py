"""NumPy oracles of the coordinate transforms, shared by the point and vector tests."""
import numpy as np

KINDS = ["car2cyl", "car2sph", "cyl2car", "cyl2sph", "sph2car", "sph2cyl", "car2pol", "pol2car"]
DIM = {kind: 2 if kind.endswith("pol") or kind.startswith("pol") else 3 for kind in KINDS}


def numpy_point(points, kind):
    """The transform by NumPy's hypot, arctan2, sin and cos."""
    a, b = points[..., 0], points[..., 1]
    c = points[..., 2] if points.shape[-1] == 3 else None
    if kind in ("car2cyl", "car2pol"):
        out = [np.hypot(a, b), np.arctan2(b, a)] + ([c] if c is not None else [])
    elif kind == "car2sph":
        rho = np.hypot(a, b)
        out = [np.hypot(rho, c), np.arctan2(rho, c), np.arctan2(b, a)]
    elif kind in ("cyl2car", "pol2car"):
        out = [a * np.cos(b), a * np.sin(b)] + ([c] if c is not None else [])
    elif kind == "cyl2sph":
        out = [np.hypot(a, c), np.arctan2(a, c), b]
    elif kind == "sph2car":
        out = [a * np.sin(b) * np.cos(c), a * np.sin(b) * np.sin(c), a * np.cos(b)]
    else:  # sph2cyl
        out = [a * np.sin(b), c, a * np.cos(b)]
    return np.stack(out, axis=-1)


def source_points(kind, shape, rng):
    """Points off every axis: Cartesian in [-2, 2], radii in [0.3, 2], theta in
    [0.2, 3], other angles and z in (-3, 3)."""
    d = DIM[kind]
    points = rng.uniform(-2, 2, shape + (d,))
    if not kind.startswith("car"):
        points[..., 0] = rng.uniform(0.3, 2, shape)
        points[..., 1] = rng.uniform(0.2, 3, shape) if kind.startswith("sph") else rng.uniform(-3, 3, shape)
    return points


def rotation(points, kind):
    """The matrices of the vector transforms at the points: rows are the target
    unit vectors in source components (d x d for the polar pair)."""
    d = points.shape[-1]
    p = np.concatenate([points, np.zeros(points.shape[:-1] + (1,))], -1) if d == 2 else points
    if kind.startswith("car"):
        phi = np.arctan2(p[..., 1], p[..., 0])
        theta = np.arctan2(np.hypot(p[..., 0], p[..., 1]), p[..., 2])
    elif kind == "cyl2sph":
        theta = np.arctan2(p[..., 0], p[..., 2])
    elif kind.startswith("sph"):
        theta, phi = p[..., 1], p[..., 2]
    else:
        phi = p[..., 1]
    zero = np.zeros(p.shape[:-1])
    one = zero + 1
    if kind in ("car2cyl", "car2pol", "cyl2car", "pol2car"):
        c, s = np.cos(phi), np.sin(phi)
        rows = [(c, s, zero), (-s, c, zero), (zero, zero, one)]
    elif kind in ("car2sph", "sph2car"):
        c, s, ct, st = np.cos(phi), np.sin(phi), np.cos(theta), np.sin(theta)
        rows = [(st * c, st * s, ct), (ct * c, ct * s, -st), (-s, c, zero)]
    else:
        ct, st = np.cos(theta), np.sin(theta)
        rows = [(st, zero, ct), (ct, zero, -st), (zero, one, zero)]
    matrix = np.stack([np.stack(row, -1) for row in rows], -2)
    if kind in ("cyl2car", "pol2car", "sph2car", "sph2cyl"):
        matrix = np.swapaxes(matrix, -1, -2)
    return matrix[..., :d, :d]


def numpy_vector(vectors, points, kind):
    """The vector transform by rotation matrices and einsum."""
    return np.einsum("...ij,...j->...i", rotation(points, kind), vectors)
