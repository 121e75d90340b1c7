"""Valid inputs and failing values of the translation, rotation and plane-wave
ufuncs, shared by the frame tests: one case per loop."""
from dataclasses import dataclass
from typing import Callable

import numpy as np

import quorix_rs._native as native

LABELS = "finite axial labels and |orders| <= 128 required"
ARGUMENTS = "require |order difference| <= 256 and finite arguments"
POLARIZATION = "polarization must be 0 or 1"
SPHERICAL_MODE = "invalid spherical mode"
ANGLES = "Wigner angles must be finite"
CYLINDRICAL = "finite axial/angle arguments and |orders| <= 128 required"
PLANE_ARGUMENTS = "plane translation requires finite arguments"
FINITE_WAVEVECTOR = "wavevector must be finite"
FIELD_POSITION = "field position must be finite"


@dataclass(frozen=True)
class Case:
    id: str
    name: str
    threshold: int
    types: list
    make: Callable  # (count, rng) -> list of input arrays
    spoilers: tuple  # two (argument index, value, text of the first)
    signature: str = None
    vector: bool = False
    fallback: bool = False


def inputs(case, count):
    return case.make(count, np.random.default_rng(count))


_UFUNCS = {}


def resolve(case, hooks_or_none):
    """The ufunc of a case: a module attribute, or for a fallback ufunc one made
    from its loop records by the test hooks."""
    if not case.fallback:
        return getattr(native, case.name)
    if case.name not in _UFUNCS:
        _UFUNCS[case.name] = hooks_or_none["fallback_ufunc"](case.name)
    return _UFUNCS[case.name]


def displacement(count, rng, complex_radial):
    radial = rng.uniform(0.5, 20.0, count)
    if complex_radial:
        radial = radial + 1j * rng.uniform(-1.0, 1.0, count)
    return [radial, rng.uniform(-np.pi, np.pi, count), rng.uniform(-3.0, 3.0, count)]


def orders(count, rng):
    return rng.integers(-15, 16, count)


def tl_vcw_inputs(complex_radial):
    def make(count, rng):
        kz = rng.choice([-0.5, 0.0, 1.25], count)
        return [kz, orders(count, rng), kz.copy(), orders(count, rng), *displacement(count, rng, complex_radial)]

    return make


def cw_translate_inputs(complex_radial):
    def make(count, rng):
        kz = rng.choice([-0.5, 0.0, 1.25], count)
        pol = rng.integers(0, 2, count)
        return [kz, orders(count, rng), pol, kz.copy(), orders(count, rng), pol.copy(),
                *displacement(count, rng, complex_radial)]  # fmt: skip

    return make


def sw_rotate_inputs(count, rng):
    l = rng.integers(1, 11, count)
    pol = rng.integers(0, 2, count)
    mu = rng.integers(-l, l + 1)
    m = rng.integers(-l, l + 1)
    return [l, mu, pol, l.copy(), m, pol.copy(), *(rng.uniform(-np.pi, np.pi, count) for _ in range(3))]


def cw_rotate_inputs(count, rng):
    kz = rng.choice([-0.5, 0.0], count)
    mu = orders(count, rng)
    return [kz, mu, np.zeros(count, np.int64), kz.copy(), mu.copy(), np.zeros(count, np.int64),
            rng.uniform(-5.0, 5.0, count)]  # fmt: skip


def plane_inputs(complex_wave):
    def make(count, rng):
        k = [rng.uniform(-2.0, 2.0, count) for _ in range(3)]
        if complex_wave:
            k = [c + 1j * rng.uniform(0.0, 0.1, count) for c in k]
        return [*k, *(rng.uniform(-4.0, 4.0, count) for _ in range(3))]

    return make



def permutation_inputs(complex_wave):
    def make(count, rng):
        k = plane_inputs(complex_wave)(count, rng)[:3]
        return [*k, rng.integers(0, 2, count), rng.integers(0, 2, count)]

    return make


def helicity_inputs(complex_wave):
    def make(count, rng):
        return [*plane_inputs(complex_wave)(count, rng), rng.integers(0, 2, count)]

    return make


PERMUTATIONS = ["pw_permute_xyz_h", "pw_permute_xyz_p", "pw_permute_xyz_inverse_h", "pw_permute_xyz_inverse_p"]
KINDS = ("real", "complex")

CASES = [
    Case("tl_vcw", "tl_vcw", 64, ["dldlDdd->D"], tl_vcw_inputs(True), ((1, 129, LABELS), (4, np.nan, ARGUMENTS))),
    *(Case(f"tl_vcw_r-{kind}", "tl_vcw_r", 512, ["dldlddd->D", "dldlDdd->D"], tl_vcw_inputs(kind == "complex"),
           ((4, np.nan, ARGUMENTS), (3, -129, LABELS))) for kind in KINDS),
    *(Case(f"{name}-{kind}", name, 64, ["dlldllddd->D", "dlldllDdd->D"], cw_translate_inputs(kind == "complex"),
           ((2, 2, POLARIZATION), (7, np.nan, ARGUMENTS)))
      for name in ("cw_translate_s", "cw_translate_r") for kind in KINDS),
    Case("sw_rotate", "sw_rotate", 1024, ["llllllddd->D"], sw_rotate_inputs,
         ((2, 5, SPHERICAL_MODE), (7, np.nan, ANGLES))),
    Case("cw_rotate", "cw_rotate", 1024, ["dlldlld->D"], cw_rotate_inputs,
         ((2, 3, POLARIZATION), (6, np.nan, CYLINDRICAL))),
    *(Case(f"{name}-{kind}", name, 1024, ["dddll->D", "DDDll->D"], permutation_inputs(kind == "complex"),
           ((3, 2, POLARIZATION), (0, np.nan, FINITE_WAVEVECTOR))) for name in PERMUTATIONS for kind in KINDS),
]  # fmt: skip

FALLBACK_CASES = [
    *(Case(f"translate-{kind}", "translate", 512, ["dddddd->D", "DDDddd->D"], plane_inputs(kind == "complex"),
           ((3, np.inf, PLANE_ARGUMENTS), (0, np.nan, PLANE_ARGUMENTS)), fallback=True)
      for kind in KINDS),
    *(Case(f"{name}-{kind}", name, 1024, ["dddddd->D", "DDDddd->D"], plane_inputs(kind == "complex"),
           ((0, np.nan, FINITE_WAVEVECTOR), (4, np.nan, FIELD_POSITION)), "(),(),(),(),(),()->(3)", True, True)
      for name in ("vpw_M", "vpw_N") for kind in KINDS),
    *(Case(f"vpw_A-{kind}", "vpw_A", 1024, ["ddddddl->D", "DDDdddl->D"], helicity_inputs(kind == "complex"),
           ((6, 2, POLARIZATION), (1, np.nan, FINITE_WAVEVECTOR)), "(),(),(),(),(),(),()->(3)", True, True)
      for kind in KINDS),
]  # fmt: skip
