"""Argument conversion shared by every binding: integers outside their type, and
fixed-length sequences refused by their length before any item is read."""
import contextlib
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorix_rs._native as native

RANGE_TEXT = "out of range integral type conversion attempted"
NOTE = "while processing '{}'"

# (call with one integer argument, its parameter, smallest and largest value of
# its type, whether a value beyond 64 bits gets the same text)
INTEGER_ARGUMENTS = [
    (lambda v: native.lattice_cube(v, 1, False), "dim", 0, 2**64 - 1, True),
    (lambda v: native.lattice_cube(2, v, False), "n", -(2**63), 2**63 - 1, True),
    (lambda v: native.sphere(v, 1.0, None, None, None, None), "lmax", 0, 2**32 - 1, True),
    (lambda v: native.cylindrical_radial_jet(v, 1.0, True), "m", -(2**31), 2**31 - 1, True),
    (lambda v: native.rotation([(0, 1, v, 0)], [], [(0, 0, 0)], [], (0, 0, 0)), "destination", -(2**31), 2**31 - 1,
     True),
    (lambda v: native.rotation([(v, 1, 0, 0)], [], [(0, 0, 0)], [], (0, 0, 0)), "destination", 0, 2**64 - 1, True),
    (lambda v: native.plane_polarization((0, 0, 1), v, True), "pol", 0, 255, True),
    (lambda v: native.tmatrix_metric(np.eye(2, dtype=complex), [0, v], (1.0, 1.0), "cd"), "polarizations", 0, 255,
     True),
    (lambda v: native.bessel_record_scalar(1.0, 1.0, "j", False, v), "derivative", 0, 255, True),
    # the one-element functions read 64 bits the interpreter's way, then the 32-bit range
    (lambda v: native.intkambe_scalar(v, 1.0, 1.0), "n", -(2**31), 2**31 - 1, False),
]


@pytest.mark.parametrize("call, parameter, low, high, far", INTEGER_ARGUMENTS)
def test_integers_outside_their_type_raise_one_overflow_text(call, parameter, low, high, far):
    for value in [low - 1, high + 1, *([-(2**70), 2**70] if far else [])]:
        with pytest.raises(OverflowError) as info:
            call(value)
        assert str(info.value) == RANGE_TEXT, value
        assert info.value.__notes__ == [NOTE.format(parameter)]
    # The ends convert; the core (or a later argument) judges them.
    for value in (low, high):
        with contextlib.suppress(TypeError, ValueError):
            call(value)


def test_one_element_functions_keep_the_interpreters_64_bit_conversion():
    with pytest.raises(OverflowError) as info:
        native.cw_rotate_scalar(0.0, 2**70, 0, 0.0, 1, 0, 0.0)
    assert info.value.__notes__ == [NOTE.format("mu")]
    with pytest.raises(OverflowError) as info:
        native.intkambe_scalar(2**70, 1.0, 1.0)
    assert info.value.__notes__ == [NOTE.format("n")]


# A view of 2^41 elements with no memory behind it: its length is 2^20, that of
# each of its items 2^21. Reading it item by item, or copying it, never ends.
HUGE_CASES = {
    # name: (call source with H for the view, message, parameter)
    "plane vector": ("n.plane_polarization(H, 0, True)", (3, 2**20), "vector"),
    "plane positions": ("n.plane_expansion(M4, H, [(0, 0, 1)], [0], True, False)", (3, 2**21), "positions"),
    "plane position item": ("n.plane_expansion(M4, [H], [(0, 0, 1)], [0], True, False)", (3, 2**20), "positions"),
    "plane vectors": ("n.plane_expansion(M4, [(0, 0, 0)], H, [0], True, False)", (3, 2**21), "vectors"),
    "metric ks": ("n.tmatrix_metric(np.eye(2, dtype=complex), [0, 1], H, 'cd')", (2, 2**20), "ks"),
    "ebcm zs": ("n.ebcm_qmat(np.zeros((4, 4)), M3, M3, np.ones((2, 2), complex), H, True, True)", (2, 2**20), "zs"),
    "cluster positions": ("n.particle_cluster([np.eye(2, dtype=complex)], M4, H, (1.0, 1.0), True)", (3, 2**21),
                          "positions"),
    "cluster ks": ("n.particle_cluster([np.eye(2, dtype=complex)], M4, [(0, 0, 0)], H, True)", (2, 2**20), "ks"),
    "interface ks": ("n.interface_coefficients(H, (1, 1), (0.0, 0.0), 0, False)", (2, 2**20), "ks"),
    "interface ks item": ("n.interface_coefficients([H, H], (1, 1), (0.0, 0.0), 0, False)", (2, 2**20), "ks"),
    "interface zs": ("n.interface_coefficients([(1, 1), (1, 1)], H, (0.0, 0.0), 0, False)", (2, 2**20), "zs"),
    "interface q": ("n.interface_coefficients([(1, 1), (1, 1)], (1, 1), H, 0, False)", (2, 2**20), "q"),
    "chirality interval": ("n.chirality_density(np.ones(2, complex), np.ones(2, complex), H)", (2, 2**20),
                           "interval"),
    "fresnel ks": ("n.fresnel(H, [(1, 1), (1, 1)], (1, 1))", (2, 2**20), "ks"),
    "propagation vectors": ("n.propagation_matrix(H, (0.0, 0.0, 1.0))", (3, 2**21), "vectors"),
    "propagation distance": ("n.propagation_matrix([(0, 0, 1)], H)", (3, 2**20), "distance"),
    "stack ks": ("n.layer_stack(H, [1.0], [(0.0, 0.0)], np.zeros(0), 2, False)", (2, 2**21), "ks"),
    "stack q": ("n.layer_stack([(1, 1)], [1.0], H, np.zeros(0), 2, False)", (2, 2**21), "q"),
}
# Items that must be tuples are refused by their type, whatever their size.
HUGE_TYPE_CASES = {
    "cluster modes": ("n.particle_cluster([np.eye(2, dtype=complex)], H, [(0, 0, 0)], (1.0, 1.0), True)",
                      "'ndarray' object is not an instance of 'tuple'", "modes"),
}

# Shapes read from the array's axes before a misaligned view (which would first
# be copied whole) is read: a cotangent, a tangent, rows of width 3.
MISALIGNED_CASES = {
    "cotangent": ("n.plane_phases(P, V)[1].pullback(MIS)", "cotangent must be finite with shape (1, 1)"),
    "tangent rows": ("n.plane_phases(P, V)[1].pushforward(MISR, V)", "point tangent must have shape (N, 3)"),
    "rows": ("n.plane_phases(MISR, V)", "points must have shape (N, 3)"),
    "real cotangent": ("n.tmatrix_metric(np.array([[1.0, 0.5], [0.2, 0.3j]]), [0, 1], (1.0, 1.0), 'cd')[1]"
                       ".pullback(MISR)", "cotangent must be finite with shape ()"),
    "angles tangent": ("n.rotation(M4, M4, [(0, 0, 0)], [(0, 0, 0)], (0.1, 0.2, 0.3))[1].pushforward(MISR)",
                       "tangent must have shape [3]"),
}

CHILD = textwrap.dedent("""
    import json, sys
    import numpy as np
    import quorix_rs._native as n
    H = np.broadcast_to(np.zeros(1), (2**20, 2**21))
    M3 = [(1, 0, 0), (1, 1, 1)]
    M4 = [(0, 1, 0, 0), (0, 1, 0, 1)]
    P, V = np.array([[0.1, 0.2, 0.3]]), np.array([[0.3, -0.7, 0.5 + 0j]])
    # one element at an odd address, seen 2^41 times
    MIS = np.broadcast_to(np.frombuffer(bytearray(17), complex, 1, 1), (2**20, 2**21))
    MISR = np.broadcast_to(np.frombuffer(bytearray(9), float, 1, 1), (2**20, 2**21))
    results = {}
    for name, source in json.loads(sys.argv[1]).items():
        try:
            eval(source)
            results[name] = None
        except Exception as error:
            results[name] = [type(error).__name__, str(error), getattr(error, "__notes__", None)]
    print(json.dumps(results))
""")


@pytest.fixture(scope="module")
def huge_results():
    sources = {name: case[0] for name, case in {**HUGE_CASES, **HUGE_TYPE_CASES, **MISALIGNED_CASES}.items()}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # The bound only keeps a regression from hanging the suite: each call returns at once.
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(sources)], capture_output=True, text=True,
                          timeout=300, env=env, check=True)
    return json.loads(done.stdout)


@pytest.mark.parametrize("name", HUGE_CASES)
def test_a_wrong_length_is_refused_before_any_item_is_read(huge_results, name):
    _, (expected, got), parameter = HUGE_CASES[name]
    assert huge_results[name] == ["ValueError", f"expected a sequence of length {expected} (got {got})",
                                  [NOTE.format(parameter)]]


@pytest.mark.parametrize("name", HUGE_TYPE_CASES)
def test_a_huge_item_of_the_wrong_type_is_refused_by_its_type(huge_results, name):
    _, text, parameter = HUGE_TYPE_CASES[name]
    assert huge_results[name] == ["TypeError", text, [NOTE.format(parameter)]]


@pytest.mark.parametrize("name", MISALIGNED_CASES)
def test_a_wrong_shape_is_refused_before_a_misaligned_array_is_copied(huge_results, name):
    assert huge_results[name] == ["ValueError", MISALIGNED_CASES[name][1], None]


def test_arrays_and_other_sequences_still_convert_item_by_item():
    vector = (0.3, -0.7, 0.5)
    expected = native.plane_polarization(vector, 1, True)
    for given in (np.array(vector), np.array(vector, complex), list(vector)):
        assert native.plane_polarization(given, 1, True) == expected
    modes = [(0, 1, m, q) for m in (-1, 0, 1) for q in (0, 1)]
    value, _ = native.plane_expansion(modes, [(0.0, 0.0, 0.0)], [vector], [1], True, False)
    for positions, vectors, polarizations in [
        (np.zeros((1, 3)), np.array([vector]), np.array([1])),
        ([np.zeros(3)], [np.array(vector)], np.array([True])),
    ]:
        again, _ = native.plane_expansion(modes, positions, vectors, polarizations, True, False)
        np.testing.assert_array_equal(again, value)
    # A list that grows while its items are read is judged by its length at each item.
    class Growing:
        def __float__(self):
            triple.append(0.0)
            return 0.5

    triple = [0.1, Growing(), 0.3]
    with pytest.raises(ValueError) as info:
        native.propagation_matrix([(0, 0, 1)], triple)
    assert str(info.value) == "expected a sequence of length 3 (got 4)"
