"""The Bessel ufuncs in table order and their independent oracles: scipy.special
and mpmath."""
import mpmath
import numpy as np
import scipy.special as sc

# The Bessel ufuncs in table order.
BESSEL = [
    "jv", "yv", "hankel1", "hankel2", "jv_d", "yv_d", "hankel1_d", "hankel2_d",
    "spherical_jn", "spherical_yn", "spherical_hankel1", "spherical_hankel2",
    "spherical_jn_d", "spherical_yn_d", "spherical_hankel1_d", "spherical_hankel2_d",
]  # fmt: skip


def _spherical_factor(z):
    # sqrt(pi / (2 z)) on the principal branch, away from the negative axis
    return np.sqrt(np.pi / 2) / np.sqrt(z)


def _spherical_hankel(hankel, hankel_derivative, derivative):
    """h_n from the cylindrical Hankel function of order n + 1/2 (any real n)."""

    def value(n, z):
        h = hankel(n + 0.5, z)
        if not derivative:
            return _spherical_factor(z) * h
        return _spherical_factor(z) * (hankel_derivative(n + 0.5, z) - h / (2 * z))

    return value


def _integer_order(function, derivative):
    return lambda n, z: function(n.astype(np.int64), z, derivative=derivative)


# scipy.special evaluations of each ufunc; the spherical J and Y ones need
# integer orders.
SCIPY = {
    "jv": sc.jv,
    "yv": sc.yv,
    "hankel1": sc.hankel1,
    "hankel2": sc.hankel2,
    "jv_d": sc.jvp,
    "yv_d": sc.yvp,
    "hankel1_d": sc.h1vp,
    "hankel2_d": sc.h2vp,
    "spherical_jn": _integer_order(sc.spherical_jn, False),
    "spherical_yn": _integer_order(sc.spherical_yn, False),
    "spherical_hankel1": _spherical_hankel(sc.hankel1, sc.h1vp, False),
    "spherical_hankel2": _spherical_hankel(sc.hankel2, sc.h2vp, False),
    "spherical_jn_d": _integer_order(sc.spherical_jn, True),
    "spherical_yn_d": _integer_order(sc.spherical_yn, True),
    "spherical_hankel1_d": _spherical_hankel(sc.hankel1, sc.h1vp, True),
    "spherical_hankel2_d": _spherical_hankel(sc.hankel2, sc.h2vp, True),
}

# mpmath's functions of each kind, for the cylindrical and the spherical ufuncs.
_MPMATH = {"j": mpmath.besselj, "y": mpmath.bessely, "hankel1": mpmath.hankel1, "hankel2": mpmath.hankel2}
_MPMATH_KIND = {
    "jv": "j", "yv": "y", "hankel1": "hankel1", "hankel2": "hankel2",
    "spherical_jn": "j", "spherical_yn": "y", "spherical_hankel1": "hankel1", "spherical_hankel2": "hankel2",
}  # fmt: skip


def mpmath_value(name, order, z, digits=40):
    """The ufunc's value at one point in high precision, as a Python complex;
    spherical functions as sqrt(pi / (2 z)) times the order n + 1/2, derivatives
    by mpmath's numerical differentiation."""
    base = name.removesuffix("_d")
    f = _MPMATH[_MPMATH_KIND[base]]
    with mpmath.workdps(digits):
        v, x = mpmath.mpf(order), mpmath.mpc(z)
        if base.startswith("spherical"):

            def radial(t):
                return mpmath.sqrt(mpmath.pi / 2) / mpmath.sqrt(t) * f(v + mpmath.mpf(1) / 2, t)

        else:

            def radial(t):
                return f(v, t)

        return complex(mpmath.diff(radial, x) if name.endswith("_d") else radial(x))
