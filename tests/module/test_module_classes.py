"""Class objects built from static descriptions, and the saved-state bridge."""
import numpy as np
import pytest


def test_classes_are_final_immutable_and_belong_to_the_module(hooks):
    for cls in (hooks["ToyContext"], hooks["Solver"]):
        assert cls.__module__ == "quorix_rs._native"
        assert cls.__qualname__ == cls.__name__
        assert cls.__bases__ == (object,)
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    toy = hooks["make_toy"]("abc")
    assert not hasattr(toy, "__dict__")
    with pytest.raises(AttributeError):
        toy.extra = 1


def test_context_classes_cannot_be_called(hooks):
    Toy = hooks["ToyContext"]
    assert Toy.__doc__ is None
    with pytest.raises(TypeError):
        Toy()
    assert type(hooks["make_toy"]("")) is Toy


def test_solver_class_constructs_from_its_text_signature(hooks):
    Solver = hooks["Solver"]
    assert Solver.__text_signature__ == "(rows)"
    assert Solver.__doc__ == "A solver built from its rows."
    assert Solver(4).dimension == 4
    assert Solver(rows=5).dimension == 5
    assert Solver(2).solve(rtol=0.5) == 1.0
    assert Solver(2).solve() == 2e-10
    with pytest.raises(AttributeError):
        Solver(4).dimension = 3
    with pytest.raises(TypeError, match="Solver\\(\\) got an unexpected keyword argument 'cols'"):
        Solver(4, cols=1)
    with pytest.raises(TypeError) as info:
        Solver(4).solve(0.5)  # keyword only
    with pytest.raises(TypeError) as info:
        Solver("4")
    assert info.value.__notes__ == ["while processing 'rows'"]


def test_method_signatures_and_static_methods(hooks):
    Toy = hooks["ToyContext"]
    toy = hooks["make_toy"]("abcd")
    assert Toy.pullback.__text_signature__ == "($self, cotangent)"
    assert toy.pullback(0.5) == 2.0
    assert Toy._state_spec(7) == 7
    with pytest.raises(TypeError):
        Toy._state()


def test_state_round_trip_owns_its_bytes(hooks):
    Toy = hooks["ToyContext"]
    state = hooks["make_toy"]("state bytes")._state()
    assert state.dtype == np.uint8 and state.ndim == 1 and state.flags.writeable
    assert state.flags.owndata or state.base is not None
    assert bytes(state) == b"state bytes"
    again = Toy._from_state(state)
    assert bytes(again._state()) == b"state bytes"
    state[0] = ord("S")  # the returned array is the caller's own
    assert bytes(again._state()) == b"state bytes"
    empty = hooks["make_toy"]("")._state()
    assert empty.shape == (0,) and empty.dtype == np.uint8


def test_from_state_checks_layout_and_contents(hooks):
    Toy = hooks["ToyContext"]
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        Toy._from_state(np.arange(8, dtype=np.uint8)[::2])
    # An empty state skips the layout test, also as a strided view.
    assert bytes(Toy._from_state(np.zeros(4, dtype=np.uint8)[::2][:0])._state()) == b""
    assert bytes(Toy._from_state(np.asfortranarray(np.arange(3, dtype=np.uint8)))._state()) == b"\x00\x01\x02"
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        Toy._from_state(np.array([255, 1], dtype=np.uint8))
    for bad in (np.zeros(3, dtype=np.int64), np.zeros((1, 3), dtype=np.uint8), b"abc", [1, 2]):
        with pytest.raises(TypeError) as info:
            Toy._from_state(bad)
        assert info.value.__notes__ == ["while processing 'state'"]


def test_failed_class_creation_is_reported_and_retried(hooks):
    for _ in range(2):  # the cell stays empty, so the next request tries again
        with pytest.raises(RuntimeError, match="^An error occurred while initializing class Broken$") as info:
            hooks["make_broken_class"]()
        assert isinstance(info.value.__cause__, ValueError)
