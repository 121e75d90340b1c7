"""Spherical Bessel functions with forward and reverse derivatives.

Evaluates the spherical Hankel function h1_l(kr) of a few degrees on a radial
grid, as the outgoing radial factor of vector spherical waves, then takes the
derivative along the radius in forward mode and the gradient of a scalar
in reverse mode from the same context.
"""
import numpy as np

import quorix_rs._native as native

degrees = np.array([[1.0], [2.0], [3.0]])            # shape (3, 1)
kr = np.linspace(0.5, 5.0, 4) + 0.1j                 # shape (4,)
shape = [3, 4]

# The record functions take their inputs broadcast and flat (C order), with the
# output shape and the shape the differentiable argument had before broadcasting.
flat_degrees, flat_kr = (a.ravel() for a in np.broadcast_arrays(degrees, kr))
values, context = native.bessel_record(flat_degrees, flat_kr, "h1", True, 0, shape, list(kr.shape))
print("h1_l(kr):")
print(np.round(values, 6))

# Forward mode: the change of every value for a unit change of each argument.
d_values = context.pushforward(np.ones(kr.shape, complex))
# Reverse mode: the gradient of sum(values) with respect to the arguments.
gradient = context.pullback(np.ones(shape, complex))
print("d h1_l / d(kr):")
print(np.round(d_values, 6))
print("gradient of the sum over degrees (conjugate derivatives):")
print(np.round(gradient, 6))

# The same values as a NumPy ufunc, spread over the worker pool for large inputs.
assert np.allclose(native.spherical_hankel1(degrees, kr), values, rtol=1e-14)
print("thread budget:", native.thread_info()["threads"])
