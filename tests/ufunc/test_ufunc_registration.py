"""The Bessel rows of the ufunc table: attributes, loops and docstrings."""
import numpy as np
import pytest

import quorix_rs._native as native

from bessel_oracles import BESSEL

# Two docstrings written out in full; the others are checked for their form.
JV_DOC = (
    "jv(v, z, /, out=None, *, where=True)\n\n"
    "``J_v(z)``, the Bessel function of the first kind of real order ``v``.\n\n"
    "Mirrors ``quorix.special.jv``.\n\n"
    "Differences from quorix: complex128 results also for real ``z``, with the principal-branch value "
    "(``arg z = pi``) at ``z < 0``, where quorix returns NaN for non-integer ``v``; ``ValueError`` for "
    "non-finite input, at a pole and on overflow."
)
SPHERICAL_HANKEL1_D_DOC = (
    "spherical_hankel1_d(n, z, /, out=None, *, where=True)\n\n"
    "``h1_n'(z) = (n h1_(n-1)(z) - (n + 1) h1_(n+1)(z)) / (2 n + 1)``, the derivative of ``h1_n``.\n\n"
    "Mirrors ``quorix.special.spherical_hankel1_d``.\n\n"
    "Differences from quorix: ``ValueError`` at ``z = 0``, where quorix raises ``ZeroDivisionError``; "
    "also for non-finite input and on overflow."
)


def test_bessel_ufuncs_are_added_in_table_order():
    names = native.__all__
    assert all(name in names for name in BESSEL)
    start = names.index("jv")
    assert names[start : start + len(BESSEL)] == BESSEL


@pytest.mark.parametrize("name", BESSEL)
def test_each_bessel_ufunc_is_a_plain_dD_to_D_ufunc(name):
    ufunc = getattr(native, name)
    assert isinstance(ufunc, np.ufunc)
    assert ufunc.__name__ == name
    assert (ufunc.nin, ufunc.nout, ufunc.types) == (2, 1, ["dD->D"])
    assert ufunc.identity is None and ufunc.signature is None


@pytest.mark.parametrize("name", BESSEL)
def test_docstrings_follow_numpys_signature_line_with_four_paragraphs(name):
    doc = getattr(native, name).__doc__
    first = doc.split("\n\n")[0]
    assert first.startswith(f"{name}(x1, x2, /, out=None, *, where=True")  # NumPy's own line
    ours = doc[len(first) + 2 :]
    paragraphs = ours.split("\n\n")
    order = "n" if name.startswith("spherical") else "v"
    assert paragraphs[0] == f"{name}({order}, z, /, out=None, *, where=True)"
    assert len(paragraphs) == 4 and all(p and "\n" not in p for p in paragraphs)
    assert paragraphs[2].startswith(f"Mirrors ``quorix.special.{name}``")
    assert paragraphs[3].startswith("Differences from quorix: ")
    assert not ours.endswith("\n")


@pytest.mark.parametrize("name, doc", [("jv", JV_DOC), ("spherical_hankel1_d", SPHERICAL_HANKEL1_D_DOC)])
def test_docstring_ends_with_the_table_text(name, doc):
    assert getattr(native, name).__doc__.endswith("\n\n" + doc)
