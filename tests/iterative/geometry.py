"""The clusters shared by the iterative-cluster tests."""
import numpy as np

import quorix_rs._native as native

# Two spheres 1.5 apart (centre offset (1, 1, 0.5)), lmax 2: dimension 32.
LMAX = 2
K0 = 1.0
RADII = np.array([0.4, 0.5])
EPSILON = np.array([4.0 + 0.1j, 2.25 + 0j])
POSITIONS = np.array([[0.1, -0.2, 0.3], [1.1, 0.8, 0.8]])
INPUTS = (LMAX, K0, RADII, EPSILON, POSITIONS)


def two_spheres():
    return native.IterativeSphereCluster(*INPUTS)


def incident(rng, rows, columns):
    return rng.standard_normal((rows, columns)) + 1j * rng.standard_normal((rows, columns))


def local_t(lmax, k0, radii, epsilon):
    """The block-diagonal T of the spheres, from the sphere T-matrix binding."""
    blocks = [native.sphere(lmax, k0, np.array([r]), np.array([e, 1]), np.ones(2, complex),
                            np.zeros(2, complex))[0] for r, e in zip(radii, epsilon)]
    m = blocks[0].shape[0]
    t = np.zeros((m * len(blocks),) * 2, complex)
    for j, block in enumerate(blocks):
        t[j * m:(j + 1) * m, j * m:(j + 1) * m] = block
    return t
