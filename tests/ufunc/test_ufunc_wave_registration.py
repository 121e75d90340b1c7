"""The translation, rotation and plane-wave rows of the ufunc table: their
place in __all__, signatures and docstrings; the fallback ufuncs are no
module attributes."""
import numpy as np
import pytest

import quorix_rs._native as native

D19 = "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input."
D23 = "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` for non-finite input."
D25 = ("Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at ``xrho = 0``, where quorix returns NaN, "
       "and for non-finite input.")  # fmt: skip
D32 = ("Differences from quorix: ``ValueError`` for a wave vector with ``kx**2 + ky**2 + kz**2 = 0`` and for "
       "non-finite input.")  # fmt: skip
D29 = ("Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at ``krr = 0``, where quorix returns NaN, "
       "and for non-finite input.")  # fmt: skip

# name: (arguments, summary, mirrors paragraph, differences), in table order.
ROWS = {
    "tl_vcw": ("kz1, mu, kz2, m, xrho, phi, z",
               "``H_(m-mu)(xrho) exp(i ((m - mu) phi + kz1 z))`` for ``kz1 == kz2``, else 0: the coefficient from "
               "singular to regular vector cylindrical waves.",
               "Mirrors ``quorix.special.tl_vcw``.", D25),
    "tl_vcw_r": ("kz1, mu, kz2, m, xrho, phi, z",
                 "``J_(m-mu)(xrho) exp(i ((m - mu) phi + kz1 z))`` for ``kz1 == kz2``, else 0: the coefficient "
                 "between vector cylindrical waves of one kind.",
                 "Mirrors ``quorix.special.tl_vcw_r``.", D23),
    "sw_rotate": ("lambda_, mu, pol, l, m, qol, phi, theta, psi",
                  "``D^l_(mu m)(phi, theta, psi)`` for ``lambda_ == l`` and ``pol == qol``, else 0: the coefficient "
                  "that rotates the spherical mode ``(l, m, qol)`` into ``(lambda_, mu, pol)`` by the z-y-z Euler "
                  "angles.",
                  "Mirrors ``quorix.sw.rotate``.", D19),
    "cw_rotate": ("kz, mu, pol, qz, m, qol, phi",
                  "``exp(-i m phi)`` for equal labels ``(kz, mu, pol) == (qz, m, qol)``, else 0: the coefficient that "
                  "rotates a cylindrical mode about the z axis.",
                  "Mirrors ``quorix.cw.rotate``.", D23),
    "cw_translate_s": ("kz, mu, pol, qz, m, qol, krr, phi, z",
                       "The coefficient that translates the singular cylindrical wave ``(qz, m, qol)`` into the "
                       "regular wave ``(kz, mu, pol)`` across the displacement ``(krr, phi, z)``: ``tl_vcw`` for "
                       "``pol == qol``, else 0.",
                       "Mirrors ``quorix.cw.translate`` with ``singular=True``.", D29),
    "cw_translate_r": ("kz, mu, pol, qz, m, qol, krr, phi, z",
                       "The coefficient that translates the cylindrical wave ``(qz, m, qol)`` into the wave ``(kz, "
                       "mu, pol)`` of the same kind across the displacement ``(krr, phi, z)``: ``tl_vcw_r`` for "
                       "``pol == qol``, else 0.",
                       "Mirrors ``quorix.cw.translate`` with ``singular=False``.", D23),
}  # fmt: skip
for _inverse in (False, True):
    for _basis in ("helicity", "parity"):
        ROWS[f"pw_permute_xyz{'_inverse' if _inverse else ''}_{_basis[0]}"] = (
            "kx, ky, kz, p, q",
            f"The amplitude of polarization ``p`` after {'the inverse' if _inverse else 'one'} cyclic permutation of "
            f"the Cartesian axes, for the plane wave ``(kx, ky, kz)`` of polarization ``q``, in the {_basis} basis.",
            f"Mirrors ``quorix.pw.permute_xyz`` with ``poltype='{_basis}'`` and ``inverse={_inverse}``.", D32)


def test_rows_are_added_in_table_order_after_the_scalar_rows():
    positions = [native.__all__.index(name) for name in ROWS]
    assert positions == sorted(positions)
    assert native.__all__.index("first_brillouin_1d") < positions[0]


@pytest.mark.parametrize("name", ROWS)
def test_rows_are_plain_ufuncs_with_the_table_docstrings(name):
    ufunc = getattr(native, name)
    arguments, summary, mirrors, differences = ROWS[name]
    assert isinstance(ufunc, np.ufunc) and ufunc.__name__ == name
    assert ufunc.signature is None and ufunc.nin == len(arguments.split(", "))
    doc = f"{name}({arguments}, /, out=None, *, where=True)\n\n{summary}\n\n{mirrors}\n\n{differences}"
    assert ufunc.__doc__.endswith("\n\n" + doc)


def test_the_fallback_ufuncs_are_no_module_attributes():
    assert not hasattr(native, "translate") and "translate" not in native.__all__
    for name in ("vpw_M", "vpw_N", "vpw_A"):
        assert not isinstance(getattr(native, name, None), np.ufunc)
