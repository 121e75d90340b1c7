"""The most negative integer labels, whose absolute value overflows their
type, against every range check they reach: the scalar functions, the ufuncs
with integer and float label loops and the records give the exact texts of
the labels just inside the type."""
import re

import numpy as np
import pytest

import quorix_rs._native as native

I32 = -2**31
I64 = -2**63

WIGNER = "Wigner labels must be integers in [-260, 260]"
FLOAT_LABELS = "special-function labels must be integers in [-260, 260]"
KAMBE = "Kambe order must be in [-260, 260] and arguments finite"
LATTICE_ORDER = "invalid lattice wave degree or dimension"
LATTICE_MODE = "lattice mode exceeds i32 range"
WAVE = "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1"
WAVE_LABELS = "invalid integer wave labels"
SPHERICAL_MODE = "invalid spherical mode"
CYLINDRICAL_MODE = "require finite kz, |m| <= 128 and polarization 0 or 1"
ORDER = "invalid order"
AXIAL = "finite axial labels and |orders| <= 128 required"
ROTATION = "finite axial/angle arguments and |orders| <= 128 required"
ORDER_DIFFERENCE = "require |order difference| <= 256 and equal lengths or scalar inputs"
RADIAL = "require finite argument and |m| <= 256"


def at(values, slot, label):
    changed = list(values)
    changed[slot] = label
    return changed


# (function, valid arguments, label slots, text for a 32-bit label, text for
# the most negative 64-bit label or None where the slot is 32-bit)
CASES = [
    (native.wigner3j_scalar, [2, 1, 1, 0, 0, 0], range(6), WIGNER, None),
    (native.intkambe_scalar, [2, 1.0 + 0.5j, 1.0], [0], KAMBE, None),
    (native.dsumcw1d_scalar, [1, 1 + 0j, 0.1, 1.0, 0.2, 1], [0], LATTICE_ORDER, None),
    (native.tl_vcw_scalar, [0.1, 1, 0.1, 2, 0.5, 0.1, 0.2, True], [1, 3], AXIAL, AXIAL),
    (native.cw_translate_scalar, [0.1, 1, 0, 0.1, 2, 0, 0.5, 0.1, 0.2, False], [1, 4], AXIAL, AXIAL),
    (native.cw_rotate_scalar, [0.0, 1, 0, 0.0, 1, 0, 0.1], [1, 4], ROTATION, ROTATION),
    (native.tl_vcw, [0.1, 1, 0.1, 2, 0.5 + 0j, 0.1, 0.2], [1, 3], AXIAL, AXIAL),
    (native.cw_translate_s, [0.1, 1, 0, 0.1, 2, 0, 0.5, 0.1, 0.2], [1, 4], AXIAL, AXIAL),
    (native.cw_rotate, [0.0, 1, 0, 0.0, 1, 0, 0.1], [1, 4], ROTATION, ROTATION),
    (native.sw_rotate, [2, 1, 0, 2, 1, 0, 0.1, 0.2, 0.3], [0, 1, 3, 4], SPHERICAL_MODE, WAVE_LABELS),
    (native.sw_translate_sh, [2, 1, 0, 2, 1, 0, 0.5, 0.1, 0.2], [0, 1, 3, 4], SPHERICAL_MODE, WAVE_LABELS),
    (native.tl_vsw_A, [2, 1, 2, 1, 0.5 + 0j, 0.1, 0.2], range(4), SPHERICAL_MODE, WAVE_LABELS),
    (native.cw_to_sw_h, [2, 1, 0, 0.1, 1, 0, 1 + 0j], [0, 1], SPHERICAL_MODE, WAVE_LABELS),
    (native.cw_to_sw_h, [2, 1, 0, 0.1, 1, 0, 1 + 0j], [4], CYLINDRICAL_MODE, ORDER),
    (native.pw_to_cw, [0.3, 1, 0, 0.1, 0.2, 0.3, 0], [1], CYLINDRICAL_MODE, ORDER),
    (native.pw_to_sw_h, [2, 1, 0, 0.1, 0.2, 0.3, 0], [0, 1], SPHERICAL_MODE, WAVE_LABELS),
    (native.cw_periodic_to_pw, [0.1, 0.2, 0.3, 0, 0.3, 1, 0, 1.0], [5], CYLINDRICAL_MODE, ORDER),
    (native.sw_periodic_to_pw_h, [0.1, 0.2, 0.3, 0, 2, 1, 0, 1.0], [4, 5], SPHERICAL_MODE, WAVE_LABELS),
    (native.sw_periodic_to_cw_h, [0.1, 1, 0, 2, 1, 0, 1 + 0j, 1.0], [1], CYLINDRICAL_MODE, ORDER),
    (native.sw_periodic_to_cw_h, [0.1, 1, 0, 2, 1, 0, 1 + 0j, 1.0], [3, 4], SPHERICAL_MODE, WAVE_LABELS),
    (native.dsumcw1d, [1, 1 + 0j, 0.1, 1.0, 0.2, 1], [0], LATTICE_ORDER, LATTICE_MODE),
    (native.vsh_X, [2, 1, 0.1, 0.2], [0, 1], WAVE, WAVE_LABELS),
    (native.vsw_M, [2, 1, 0.5 + 0j, 0.1, 0.2], [0, 1], WAVE, WAVE_LABELS),
    (native.vsw_A, [2, 1, 0.5 + 0j, 0.1, 0.2, 1], [0, 1], WAVE, WAVE_LABELS),
    (native.vcw_M, [0.1, 1, 0.5 + 0j, 0.1, 0.2], [1], WAVE, WAVE_LABELS),
    (native.vcw_A, [0.1, 1, 0.5 + 0j, 0.1, 0.2, 1 + 0j, 1], [1], WAVE, WAVE_LABELS),
]
ROWS = [(f, args, slot, t32, t64) for f, args, slots, t32, t64 in CASES for slot in slots]


@pytest.mark.parametrize("function, arguments, slot, text32, text64", ROWS,
                         ids=[f"{r[0].__name__}-{r[2]}" for r in ROWS])
def test_most_negative_labels_fail_like_their_neighbours(function, arguments, slot, text32, text64):
    assert np.all(np.isfinite(function(*arguments)))
    for label in (I32, I32 + 1):
        with pytest.raises(ValueError, match=f"^{re.escape(text32)}$"):
            function(*at(arguments, slot, label))
    if text64 is not None:
        with pytest.raises(ValueError, match=f"^{re.escape(text64)}$"):
            function(*at(arguments, slot, I64))


@pytest.mark.parametrize("function, arguments, slots", [
    (native.wigner3j, [2.0, 1.0, 1.0, 0.0, 0.0, 0.0], range(6)),
    (native.wignerd, [2.0, 1.0, 0.0, 0.1, 0.2, 0.3], range(3)),
    (native.sph_harm, [1.0, 2.0, 0.1, 0.2], range(2)),
])
def test_most_negative_float_labels(function, arguments, slots):
    for slot in slots:
        for label in (float(I32), float(I32 + 1), float(I64)):
            with pytest.raises(ValueError, match=f"^{re.escape(FLOAT_LABELS)}$"):
                function(*at(arguments, slot, label))


def test_most_negative_orders_in_records():
    ones = [np.ones(1, complex)] * 4
    for orders in ([I32], [I32 + 1], [1, I32]):
        with pytest.raises(ValueError, match=f"^{re.escape(ORDER_DIFFERENCE)}$"):
            native.cylindrical_translation_record(orders, ones, True, [len(orders)], [[1]] * 4)
        with pytest.raises(ValueError, match=f"^{re.escape(ORDER_DIFFERENCE)}$"):
            native.cylindrical_translation_context(orders, ones, True, [len(orders)], [[1]] * 4)
    for label in ((1, I32, 0), (I32 + 1, 0, 0), (1, I32 + 1, 0)):
        with pytest.raises(ValueError, match=f"^{re.escape(WAVE)}$"):
            native.vector_wave_record("vsw_N", [label], ones[:3], [1], [[1]] * 3)
    for m in (I32, I32 + 1):
        with pytest.raises(ValueError, match=f"^{re.escape(RADIAL)}$"):
            native.cylindrical_radial_jet(m, 1.0, False)
