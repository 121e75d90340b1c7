"""The binding layer: parameter binding, conversions, notes, trampolines, error mapping,
lock release and the floating-point guard."""
import threading

import pytest

import quorix_rs._native as native

NOTE = "while processing '{}'"


def test_parameters_bind_by_position_and_keyword(hooks):
    probe = hooks["probe"]
    assert probe(3) == (3, 2.5, False, None, ())
    assert probe(3, 1.0, flag=True, label="x", shape=[2, 3]) == (3, 1.0, True, "x", (2, 3))
    assert probe(count=True, scale=4, shape=(5,)) == (1, 4.0, False, None, (5,))
    assert probe(3, label=None) == (3, 2.5, False, None, ())
    assert probe.__text_signature__ == "(count, scale=2.5, *, flag=False, label=None, shape=())"
    assert probe.__doc__ == "Converts its arguments."


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((), {}, "probe() missing required argument 'count'"),
        ((1, 2.0, 3), {}, "probe() takes 2 positional arguments but 3 were given"),
        ((1,), {"bogus": 1}, "probe() got an unexpected keyword argument 'bogus'"),
        ((1,), {"count": 2}, "probe() got multiple values for argument 'count'"),
    ],
)
def test_calls_that_do_not_fit_the_signature_raise_type_error(hooks, args, kwargs, text):
    with pytest.raises(TypeError) as info:
        hooks["probe"](*args, **kwargs)
    assert str(info.value) == text
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize(
    "kwargs, error, text, parameter",
    [
        ({"count": 2.0}, TypeError, "'float' object cannot be interpreted as an integer", "count"),
        ({"count": -1}, OverflowError, None, "count"),
        ({"count": 2**64}, OverflowError, None, "count"),
        ({"count": None}, TypeError, None, "count"),
        ({"count": 1, "scale": "x"}, TypeError, None, "scale"),
        ({"count": 1, "flag": 1}, TypeError, "'int' object is not an instance of 'bool'", "flag"),
        ({"count": 1, "flag": None}, TypeError, "'None' is not an instance of 'bool'", "flag"),
        ({"count": 1, "label": b"x"}, TypeError, "'bytes' object is not an instance of 'str'", "label"),
        ({"count": 1, "shape": 3}, TypeError, "'int' object is not an instance of 'Sequence'", "shape"),
        ({"count": 1, "shape": (2, -1)}, OverflowError, None, "shape"),
    ],
)
def test_failed_conversion_keeps_its_type_and_names_the_parameter(hooks, kwargs, error, text, parameter):
    with pytest.raises(error) as info:
        hooks["probe"](**kwargs)
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == [NOTE.format(parameter)]


def test_extra_positional_arguments_are_collected(hooks):
    collect = hooks["collect"]
    assert collect(1) == (1, ())
    assert collect(1, "a", None) == (1, ("a", None))
    with pytest.raises(TypeError, match="collect\\(\\) got an unexpected keyword argument 'rest'"):
        collect(1, rest=2)
    with pytest.raises(OverflowError) as info:
        collect(2**31)
    assert info.value.__notes__ == [NOTE.format("first")]


@pytest.mark.parametrize(
    "kind, message, error, text",
    [
        (0, "bad input", ValueError, "bad input"),
        (1, "1", ValueError, "invalid singular-value cotangent"),
        (1, "3", ValueError, "repeated singular values require equal cotangent weights"),
        (2, "overflow", ValueError, "special-function evaluation failed: overflow"),
        (3, "non-finite", ValueError, "non-finite"),
        (4, "slow", ValueError, "slow"),
        (5, "", ValueError, "singular linear system"),
        (6, "cannot allocate 4096 bytes", MemoryError, "cannot allocate 4096 bytes"),
    ],
)
def test_core_errors_map_to_python_exceptions(hooks, kind, message, error, text):
    with pytest.raises(Exception) as info:
        hooks["raise_core"](kind, message)
    assert type(info.value) is error
    assert info.value.args == (text,)


def test_escaping_cpp_exceptions_become_python_exceptions(hooks):
    with pytest.raises(MemoryError):
        hooks["throw_bad_alloc"]()
    with pytest.raises(SystemError, match="internal fault"):
        hooks["throw_fault"]()


def test_detached_work_runs_without_the_lock_and_maps_its_error(hooks):
    assert hooks["detached_probe"](False) is True
    with pytest.raises(ValueError, match="^work failed$"):
        hooks["detached_probe"](True)
    # Several threads may be inside detached work at once.
    results = []
    threads = [threading.Thread(target=lambda: results.append(hooks["detached_probe"](False))) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [True] * 4


def test_guard_clears_flush_modes_in_the_body_and_restores_them(hooks):
    with_flush, flush_bits = hooks["with_flush_modes"], hooks["flush_bits"]
    caller_bits = with_flush(lambda: None)[2]
    assert caller_bits != 0  # the processor has flush modes to restore
    result, exception, after = with_flush(flush_bits)
    assert (result, exception, after) == (0, None, caller_bits)
    # Restored on failure as well, after a conversion error and a body error.
    for call in (hooks["fail_in_body"], lambda: hooks["probe"]("x"), hooks["throw_fault"], native.thread_info):
        result, exception, after = with_flush(call)
        assert after == caller_bits
    # A caller without flush modes keeps them off.
    assert flush_bits() == 0
