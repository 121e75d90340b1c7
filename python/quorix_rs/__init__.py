"""Native core of an electromagnetic T-matrix scattering library."""

# The extension looks for OpenBLAS beside it, in its own site-packages. The
# OpenBLAS package may live in another one (a user site, a virtual environment
# over the system's packages); importing it loads the library from there, and
# the extension then finds it loaded.
try:
    import scipy_openblas32 as _openblas
except ImportError:
    pass
else:
    del _openblas
