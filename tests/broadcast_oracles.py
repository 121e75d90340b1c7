"""NumPy oracles for the broadcast protocol, shared by the tests of several areas."""


def numpy_reduce(gradient, argument_shape):
    """The gradient of an argument broadcast to gradient.shape, summed by NumPy."""
    lead = gradient.ndim - len(argument_shape)
    summed = gradient.sum(axis=tuple(range(lead))) if lead else gradient
    axes = tuple(a for a, n in enumerate(argument_shape) if n == 1 and summed.shape[a] != 1)
    return summed.sum(axis=axes, keepdims=True).reshape(argument_shape)
