"""The plane-wave channel ufuncs: equal to the radiation entries of channel
arrays at the origin, their table rows, the label checks of the loops before
the kernels' checks, and the loop frame (threads, lowest failing index,
broadcast scalars)."""
import math

import numpy as np
import pytest

import quorix_rs._native as native

from channel_waves import cylinder_modes, physical, sphere_modes

ORIGIN = [(0.0, 0.0, 0.0)]
POLARIZATION = "polarization must be 0 or 1"
SPHERICAL_MODE = "invalid spherical mode"
INTEGER_LABELS = "invalid integer wave labels"
CW_MODE = "require finite kz, |m| <= 128 and polarization 0 or 1"
CW_KERNEL = "finite vector with real kx/kz, polarization 0/1 and nonzero period required"
SW_KERNEL = "real transverse wavevector, finite axial component, polarization 0/1 and nonzero area required"
PLANE_THRESHOLD = "plane channel is at a diffraction threshold"
SPHERE_THRESHOLD = "plane-wave channel is at a diffraction threshold"


def message(call):
    with pytest.raises(ValueError) as error:
        call()
    return str(error.value)


@pytest.mark.parametrize("helicity", [True, False])
def test_sphere_ufuncs_equal_the_radiation_entries_at_the_origin(helicity):
    k, area = 1.9, 0.7
    modes = sphere_modes(4)
    q = [[0.3, -0.5], [-1.1, 0.2], [1.6, 1.4], [0.0, 2.5]]  # propagating, then evanescent
    pols = [0, 1, 1, 0]
    array, _ = native.spherical_channels(modes, ORIGIN, [k, k], q, pols, area, helicity, False)
    ufunc = native.sw_periodic_to_pw_h if helicity else native.sw_periodic_to_pw_p
    l, m, qol = (np.array([mode[i] for mode in modes])[:, None] for i in (1, 2, 3))
    for j, (qx, qy) in enumerate(q):
        kz = physical(np.sqrt(k * k - qx * qx - qy * qy + 0j))
        for s, kzs in enumerate((kz, -kz)):
            kzs = kzs.real if kzs.imag == 0 else kzs  # a real kz takes the float loop
            got = ufunc(qx, qy, kzs, pols[j], l, m, qol, area)[:, 0]
            assert np.allclose(got, array[1, s, :, j], rtol=1e-13, atol=0), (j, s)
            assert np.array_equal(ufunc(qx, qy, kzs, pols[j], l, m, qol, -area)[:, 0], got)


def test_cylinder_ufunc_equals_the_radiation_entries_at_the_origin():
    k, kz, period = 1.9, 0.4, 1.3
    modes = cylinder_modes(kz, 5) + [(0, 0.7, 1, 0)]  # a mode of another kz: no coupling
    q = [[kz, 0.6], [kz, -1.2], [kz, 2.5]]
    pols = [0, 1, 1]
    array, _ = native.cylindrical_channels(modes, ORIGIN, [k, k], q, pols, period, True, False)
    qz, m, qol = (np.array([mode[i] for mode in modes])[:, None] for i in (1, 2, 3))
    krho = math.sqrt(k * k - kz * kz)
    for j, (_, kx) in enumerate(q):
        ky = physical(np.sqrt(krho * krho - kx * kx + 0j))
        for s, kys in enumerate((ky, -ky)):
            kys = kys.real if kys.imag == 0 else kys
            got = native.cw_periodic_to_pw(kx, kys, kz, pols[j], qz, m, qol, period)[:, 0]
            assert np.allclose(got, array[1, s, :, j], rtol=1e-13, atol=0), (j, s)
            assert np.array_equal(native.cw_periodic_to_pw(kx, kys, kz, pols[j], qz, m, qol, -period)[:, 0], got)
    assert np.count_nonzero(array[1, :, -1, :]) == 0


def test_table_rows():
    for name in ("sw_periodic_to_pw_h", "sw_periodic_to_pw_p"):
        ufunc = getattr(native, name)
        assert ufunc.__name__ == name and ufunc.types == ["dddlllld->D", "ddDlllld->D"]
        basis = "helicity" if name.endswith("h") else "parity"
        assert ufunc.__doc__.endswith(
            f"{name}(kx, ky, kz, pol, l, m, qol, area, /, out=None, *, where=True)\n\nThe amplitude of the plane wave "
            "``(kx, ky, kz, pol)`` in the field of a lattice in the xy plane of singular spherical waves ``(l, m, "
            f"qol)``, with unit cell area ``area``, in the {basis} basis.\n\nMirrors ``quorix.sw.periodic_to_pw`` "
            f"with ``poltype='{basis}'``.\n\nDifferences from quorix: degrees up to 128; ``ValueError`` for ``area = "
            "0`` and a zero wave vector, where quorix raises ``ZeroDivisionError``, and for non-finite input.")
    ufunc = native.cw_periodic_to_pw
    assert ufunc.__name__ == "periodic_to_pw" and not hasattr(native, "periodic_to_pw")
    assert ufunc.types == ["dddldlld->D", "dDdldlld->D"]
    assert ufunc.__doc__.endswith(
        "periodic_to_pw(kx, ky, kz, pol, qz, m, qol, area, /, out=None, *, where=True)\n\nThe amplitude of the plane "
        "wave ``(kx, ky, kz, pol)`` in the field of a lattice on the x axis of singular cylindrical waves ``(qz, m, "
        "qol)`` with period ``area``.\n\nMirrors ``quorix.cw.periodic_to_pw``.\n\nDifferences from quorix: orders "
        "``|m|`` up to 128; ``ValueError`` at a diffraction threshold (``ky = 0``), where quorix returns a large "
        "finite value; ``ValueError`` for ``area = 0``, where quorix raises ``ZeroDivisionError``, and for "
        "non-finite input.")
    order = [native.__all__.index(name) for name in ("cw_rotate", "sw_periodic_to_pw_h", "sw_periodic_to_pw_p",
                                                      "cw_periodic_to_pw")]
    assert order == sorted(order)
    # Only ky (cylinders) or kz (spheres) may be complex.
    with pytest.raises(TypeError):
        native.cw_periodic_to_pw(0.5j, 1.0, 0.4, 0, 0.4, 0, 0, 1.0)
    with pytest.raises(TypeError):
        native.sw_periodic_to_pw_h(0.5, 0.1j, 1.0, 0, 1, 0, 0, 1.0)


# (kx, ky, kz, pol, qz, m, qol, area) -> text, or 0 for a zero amplitude.
CW = (0.3, 0.8, 0.4, 0, 0.4, 2, 0, 1.2)
CW_CASES = [
    (dict(m=2**31), "invalid order"),
    (dict(m=2**31, qol=7, pol=9), "invalid order"),
    (dict(m=129), CW_MODE),
    (dict(qol=-1), POLARIZATION),
    (dict(qol=2), POLARIZATION),
    (dict(pol=2), POLARIZATION),
    (dict(qz=0.5), 0),
    (dict(qz=0.5, ky=0.0), 0),
    (dict(qol=1), 0),
    (dict(qol=1, ky=0.0), 0),
    (dict(ky=0.0), PLANE_THRESHOLD),
    (dict(area=0.0), CW_KERNEL),
    (dict(area=0.0, qol=1), CW_KERNEL),
    (dict(ky=np.nan, qz=0.5), CW_KERNEL),
    (dict(qz=np.inf), CW_MODE),
]
SW = (0.3, -0.2, 1.1, 1, 3, -2, 1, 0.9)
SW_CASES = [
    (dict(l=0), SPHERICAL_MODE),
    (dict(l=2, m=3), SPHERICAL_MODE),
    (dict(l=2**31), INTEGER_LABELS),
    (dict(qol=256), INTEGER_LABELS),
    (dict(l=2**31, pol=5), INTEGER_LABELS),
    (dict(qol=2), SPHERICAL_MODE),
    (dict(qol=2, pol=5), POLARIZATION),
    (dict(pol=-1), POLARIZATION),
    (dict(kz=0.0), SPHERE_THRESHOLD),
    (dict(kx=0.0, ky=0.0, kz=0.0), SPHERE_THRESHOLD),
    (dict(area=0.0), SW_KERNEL),
    (dict(kz=np.inf), SW_KERNEL),
]


def arguments(base, names, change):
    return [change.get(name, value) for name, value in zip(names, base)]


@pytest.mark.parametrize("change, want", CW_CASES, ids=str)
def test_cylinder_labels_are_checked_before_the_kernel(change, want):
    args = arguments(CW, ("kx", "ky", "kz", "pol", "qz", "m", "qol", "area"), change)
    if want == 0:
        assert native.cw_periodic_to_pw(*args) == 0
    else:
        assert message(lambda: native.cw_periodic_to_pw(*args)) == want


@pytest.mark.parametrize("change, want", SW_CASES, ids=str)
def test_sphere_labels_are_checked_before_the_kernel(change, want):
    args = arguments(SW, ("kx", "ky", "kz", "pol", "l", "m", "qol", "area"), change)
    for ufunc in (native.sw_periodic_to_pw_h, native.sw_periodic_to_pw_p):
        assert message(lambda: ufunc(*args)) == want


def frame_inputs(name, count, rng):
    """Valid inputs of `count` elements (propagating channels, complex second loop)."""
    kx, ky = rng.uniform(-0.6, 0.6, count), rng.uniform(-0.6, 0.6, count)
    pol = rng.integers(0, 2, count)
    if name == "cw_periodic_to_pw":
        qz = rng.choice([0.2, 0.4], count)
        kz = np.where(rng.random(count) < 0.8, qz, 0.3)
        return [kx, ky + 0.01j, kz, pol, qz, rng.integers(-8, 9, count), pol, rng.uniform(0.5, 2.0, count)]
    l = rng.integers(1, 11, count)
    m = np.minimum(rng.integers(-10, 11, count), l)
    return [kx, ky, rng.uniform(0.3, 1.5, count) + 0.01j, pol, l, np.maximum(m, -l), rng.integers(0, 2, count),
            rng.uniform(0.5, 2.0, count)]


UFUNCS = ["cw_periodic_to_pw", "sw_periodic_to_pw_h", "sw_periodic_to_pw_p"]


@pytest.fixture
def threads():
    yield native.set_num_threads
    native.set_num_threads(None)


@pytest.mark.parametrize("name", UFUNCS)
def test_results_are_bitwise_equal_on_one_and_four_threads(threads, name):
    ufunc = getattr(native, name)
    for count in (1023, 1024, 5000):
        args = frame_inputs(name, count, np.random.default_rng(count))
        real = [a.real if np.iscomplexobj(a) else a for a in args]
        threads(1)
        one, one_real = ufunc(*args), ufunc(*real)
        threads(4)
        assert ufunc(*args).tobytes() == one.tobytes() and ufunc(*real).tobytes() == one_real.tobytes()
        assert ufunc(*(a[::-1] for a in args)).tobytes() == one[::-1].tobytes()


@pytest.mark.parametrize("name", UFUNCS)
@pytest.mark.parametrize("budget", [1, 4])
def test_the_lowest_failing_index_is_reported(threads, name, budget):
    ufunc = getattr(native, name)
    threads(budget)
    args = frame_inputs(name, 2000, np.random.default_rng(2))
    args[3][400] = 2  # pol: the loop's own check
    args[7][700] = 0.0  # area: the kernel's check
    sentinel = complex(12345.0, -6789.0)
    out = np.full(2000, sentinel)
    assert message(lambda: ufunc(*args, out=out)) == POLARIZATION
    if budget == 4:
        assert np.all(out == sentinel)
    else:
        assert out[:400].tobytes() == ufunc(*(a[:400] for a in args)).tobytes()
        assert np.all(out[400:] == sentinel)
    args[3][400] = 1
    kernel_text = CW_KERNEL if name == "cw_periodic_to_pw" else SW_KERNEL
    assert message(lambda: ufunc(*args, out=out)) == kernel_text


@pytest.mark.parametrize("name", UFUNCS)
def test_broadcast_scalars_are_evaluated_once_and_copied(threads, name):
    ufunc = getattr(native, name)
    threads(4)
    scalars = [a[3] for a in frame_inputs(name, 4, np.random.default_rng(4))]
    out = np.full(2000, complex(1.0, 1.0))
    ufunc(*scalars, out=out)
    assert np.all(out == ufunc(*scalars))
    scalars[7] = 0.0
    out[:] = 5.0
    with pytest.raises(ValueError):
        ufunc(*scalars, out=out)
    assert np.all(out == 5.0)


def test_floating_point_flags_are_cleared_after_every_run():
    # sin(theta)^128 underflows, 1 / kz overflows an intermediate; both runs succeed.
    with np.errstate(all="raise"):
        assert native.sw_periodic_to_pw_h(np.full(3, 1e-6), 0.0, 1.5, 0, 128, 128, 0, 1.0)[0] == 0
        assert np.isfinite(native.cw_periodic_to_pw(1e-300, 1e-300, 0.4, 0, 0.4, 128, 0, 1.0))
        with pytest.raises(ValueError):
            native.sw_periodic_to_pw_p(np.array([1e-6, 0.1]), 0.0, np.array([1.5, 0.0]), 0, 128, 128, 0, 1.0)
