"""The loop frame under the translation, rotation and plane-wave ufuncs: equal
bits just below and at each parallel threshold on one and four threads, the
lowest failing index with nothing written in parallel and the prefix written
sequentially, one evaluation for broadcast scalars, and the table metadata."""
import numpy as np
import pytest

import quorix_rs._native as native

from wave_loop_cases import CASES, FALLBACK_CASES, inputs, resolve


@pytest.fixture
def ufunc_of(request):
    """The ufunc of a case; the test hooks are asked for only by fallback cases."""
    return lambda case: resolve(case, request.getfixturevalue("hooks") if case.fallback else None)


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(
        b).tobytes()


def message_of(call):
    with pytest.raises(ValueError) as error:
        call()
    return str(error.value)


def sentinel_output(case, count, sentinel):
    return np.full((count, 3) if case.vector else count, sentinel)


@pytest.mark.parametrize("case", CASES + FALLBACK_CASES, ids=lambda case: case.id)
def test_results_are_bitwise_equal_around_the_threshold_on_one_and_four_threads(threads, ufunc_of, case):
    ufunc = ufunc_of(case)
    for count in (case.threshold - 1, case.threshold):
        args = inputs(case, count)
        threads(1)
        one = ufunc(*args)
        reversed_one = ufunc(*(a[::-1] for a in args))
        threads(4)
        assert same_bits(ufunc(*args), one)
        assert same_bits(ufunc(*(a[::-1] for a in args)), reversed_one)
        assert same_bits(reversed_one, one[::-1])
        single = ufunc(*(a[5:6] for a in args))
        assert same_bits(single, one[5:6])


@pytest.mark.parametrize("case", CASES + FALLBACK_CASES, ids=lambda case: case.id)
@pytest.mark.parametrize("budget, count", [(1, 2000), (4, 2000), (4, "below"), (4, "at")])
def test_lowest_failing_index_is_reported(threads, ufunc_of, sentinel, case, budget, count):
    # Elements 400 and 700 of 2000 fail (a fifth and a third of the count at
    # the threshold): the first one's error; in parallel nothing is written,
    # sequentially the elements before it are.
    ufunc = ufunc_of(case)
    threads(budget)
    count = {"below": case.threshold - 1, "at": case.threshold}.get(count, count)
    first, second = (400, 700) if count == 2000 else (count // 5, count // 3)
    args = inputs(case, count)
    (first_arg, first_value, first_text), (second_arg, second_value, _) = case.spoilers
    args[first_arg][first] = first_value
    args[second_arg][second] = second_value
    out = sentinel_output(case, count, sentinel)
    assert message_of(lambda: ufunc(*args, out=out)) == first_text
    if budget == 4 and count >= case.threshold:
        assert np.all(out == sentinel)
    else:
        assert same_bits(out[:first], ufunc(*(a[:first] for a in args)))
        assert np.all(out[first:] == sentinel)


@pytest.mark.parametrize("case", CASES + FALLBACK_CASES, ids=lambda case: case.id)
def test_broadcast_scalars_are_evaluated_once_and_copied(threads, ufunc_of, sentinel, case):
    ufunc = ufunc_of(case)
    threads(4)
    scalars = [a[2] for a in inputs(case, 3)]
    want = ufunc(*scalars)
    out = sentinel_output(case, 2000, sentinel)
    ufunc(*scalars, out=out)
    assert np.all(out == want)
    arg, value, text = case.spoilers[0]
    scalars[arg] = value
    out = sentinel_output(case, 2000, sentinel)
    assert message_of(lambda: ufunc(*scalars, out=out)) == text
    assert np.all(out == sentinel)


@pytest.mark.parametrize("case", CASES + FALLBACK_CASES, ids=lambda case: case.id)
def test_empty_calls_write_nothing(ufunc_of, case):
    ufunc = ufunc_of(case)
    result = ufunc(*(a[:0] for a in inputs(case, 4)))
    assert result.shape == ((0, 3) if case.vector else (0,)) and result.dtype == np.complex128


@pytest.mark.parametrize("case", CASES + FALLBACK_CASES, ids=lambda case: case.id)
def test_types_and_signatures(ufunc_of, case):
    ufunc = ufunc_of(case)
    assert ufunc.__name__ == case.name and ufunc.nout == 1 and ufunc.identity is None
    assert ufunc.types == case.types
    assert ufunc.signature == case.signature
