"""Spherical Hankel functions with forward and reverse derivatives.

Evaluates the spherical Hankel function h1_l(kr), the outgoing radial factor
of vector spherical waves, for a few degrees l on a few radii kr, then takes
the derivative along the radius in forward mode and the gradient of a sum in
reverse mode from the same context. Each result is printed as a table: degrees
down, arguments across.
"""
import numpy as np

import quorix_rs._native as native

degrees = np.arange(0.0, 5.0)[:, None]                # l = 0..4, shape (5, 1)
kr = np.array([0.5, 1.0, 2.0, 5.0, 10.0]) + 0j       # shape (5,)
shape = [len(degrees), len(kr)]


def complex_text(z):
    return f"{z.real:.6f}{z.imag:+.6f}i"


def table(title, rows, labels, width=24):
    """Prints `rows` (one row per label) under a header of the arguments kr."""
    print(title)
    print(f"{'':>6}" + "".join(f"{f'kr = {x.real:g}':>{width}}" for x in kr))
    for label, row in zip(labels, rows):
        print(f"{label:>6}" + "".join(f"{complex_text(z):>{width}}" for z in row))
    print()


# The record functions take their inputs broadcast and flat (C order), with the
# output shape and the shape the differentiable argument had before broadcasting.
flat_degrees, flat_kr = (a.ravel() for a in np.broadcast_arrays(degrees, kr))
values, context = native.bessel_record(flat_degrees, flat_kr, "h1", True, 0, shape, list(kr.shape))
order_labels = [f"l = {int(l)}" for l in degrees.ravel()]
table("h1_l(kr)", values, order_labels)

# Forward mode: the change of every value for a unit change of each argument.
table("d h1_l(kr) / d(kr)", context.pushforward(np.ones(kr.shape, complex)), order_labels)

# Reverse mode: the gradient of sum_l h1_l(kr) with respect to each kr
# (conjugate derivatives, as the pullback of a complex cotangent gives them).
table("gradient of the sum over l", [context.pullback(np.ones(shape, complex))], ["sum"])

# The same values as a NumPy ufunc, spread over the worker pool for large inputs.
assert np.allclose(native.spherical_hankel1(degrees, kr), values, rtol=1e-14)
print("thread budget:", native.thread_info()["threads"])
