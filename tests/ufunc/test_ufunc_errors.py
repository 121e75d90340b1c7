"""Failures of the Bessel ufuncs: error texts, the lowest failing index on the
sequential and the parallel path, what the output holds after a failure, the
first error kept when NumPy calls a loop again, and no floating-point warning
from native work."""
import numpy as np
import pytest

import quorix_rs._native as native

from bessel_oracles import BESSEL

FINITE_INPUT = "finite order/argument and derivative 0, 1 or 2 required"
NON_FINITE_RESULT = "special-function evaluation failed: non-finite Bessel result"
AT_ZERO = ["yv", "hankel1", "hankel2", "yv_d", "hankel1_d", "hankel2_d", "spherical_yn", "spherical_hankel1",
           "spherical_hankel2", "spherical_yn_d", "spherical_hankel1_d", "spherical_hankel2_d"]  # fmt: skip


def message_of(call):
    with pytest.raises(ValueError) as error:
        call()
    return str(error.value)


@pytest.mark.parametrize("name", BESSEL)
@pytest.mark.parametrize(
    "order, z",
    [(np.nan, 1.0 + 1.0j), (np.inf, 1.0), (-np.inf, 1.0), (1.0, complex(np.nan, 1.0)), (1.0, complex(2.0, np.inf)),
     (0.5, complex(-np.inf, 0.0))],
)  # fmt: skip
def test_non_finite_input_fails_in_every_member(name, order, z):
    assert message_of(lambda: getattr(native, name)(order, z)) == FINITE_INPUT


@pytest.mark.parametrize("name", AT_ZERO)
def test_singular_functions_fail_at_zero(name):
    message = message_of(lambda: getattr(native, name)(2.0, 0.0))
    assert message.startswith("special-function evaluation failed: ")


@pytest.mark.parametrize("name", ["spherical_yn", "spherical_hankel1", "spherical_hankel2"])
def test_non_finite_result_has_its_own_text(name):
    assert message_of(lambda: getattr(native, name)(0.0, 1e-170)) == NON_FINITE_RESULT


def test_overflow_is_an_error_not_infinity():
    message = message_of(lambda: native.yv(100.0, 1e-10))
    assert message.startswith("special-function evaluation failed: ")


def failing_inputs(count, first, second):
    """yv inputs of `count` elements that fail at index 3 with the error `first`
    and at index 7 with `second` ("nan": non-finite order, "zero": z = 0)."""
    order = np.linspace(0.5, 4.0, count)
    z = np.linspace(1.0, 9.0, count) + 0.5j
    for index, how in ((3, first), (7, second)):
        if how == "nan":
            order[index] = np.nan
        else:
            z[index] = 0.0
    return order, z


def zero_message():
    return message_of(lambda: native.yv(1.0, 0.0))


@pytest.mark.parametrize("first, second", [("nan", "zero"), ("zero", "nan")])
@pytest.mark.parametrize(
    "count, budget, parallel",
    [(100, 1, False), (63, 4, False), (64, 4, True), (100, 4, True), (5000, 4, True)],
)
def test_lowest_failing_index_is_reported_and_parallel_failures_write_nothing(
    threads, sentinel, first, second, count, budget, parallel
):
    threads(budget)
    order, z = failing_inputs(count, first, second)
    out = np.full(count, sentinel)
    message = message_of(lambda: native.yv(order, z, out=out))
    assert message == (FINITE_INPUT if first == "nan" else zero_message())
    if parallel:
        assert np.all(out == sentinel)
    else:
        assert np.array_equal(out[:3], native.yv(order[:3], z[:3]))
        assert np.all(out[3:] == sentinel)


def test_failing_broadcast_element_writes_nothing(threads, sentinel):
    for budget in (1, 4):
        threads(budget)
        out = np.full(200, sentinel)
        assert message_of(lambda: native.yv(np.nan, 1.0, out=out)) == FINITE_INPUT
        assert np.all(out == sentinel)


def test_first_error_is_kept_across_buffered_chunks(threads):
    # A float32 argument is cast in buffers, so NumPy calls the loop once per
    # buffer and goes on after a failed call.
    for budget in (1, 4):
        threads(budget)
        count = 5 * np.getbufsize()
        order = np.ones(count)
        z = np.linspace(1.0, 2.0, count).astype(np.float32)
        z[count // 2] = 0.0  # later buffer: the error at zero
        order[10] = np.nan  # first buffer
        assert message_of(lambda: native.yv(order, z)) == FINITE_INPUT
        order[10] = 1.0
        assert message_of(lambda: native.yv(order, z)) == zero_message()
        z[count // 2] = 1.5  # the next call after the failures runs normally
        assert np.array_equal(native.yv(order, z), native.yv(order, z.astype(np.complex128)))


def test_first_error_is_kept_across_masked_runs(threads):
    # where= makes NumPy call the loop once per run of selected elements.
    for budget in (1, 4):
        threads(budget)
        order = np.ones(1000)
        z = np.full(1000, 2.0 + 0.0j)
        mask = (np.arange(1000) // 100) % 2 == 0
        z[150] = np.nan  # not selected
        order[205] = np.nan  # second run
        z[420] = 0.0  # third run
        out = np.zeros(1000, dtype=np.complex128)
        assert message_of(lambda: native.yv(order, z, out=out, where=mask)) == FINITE_INPUT


def test_native_work_raises_no_floating_point_warning():
    # Values that underflow, overflow internally, or fail, under the strictest
    # NumPy error state.
    cases = [
        ("jv", 100.0, 1e-10 + 0j),
        ("jv", 0.0, 710j),
        ("hankel1", 1.0, 800j),
        ("hankel1_d", 0.0, 710j),
        ("spherical_jn", 60.0, 1e-3 + 1e-3j),
        ("spherical_hankel2", 0.0, 700.0 - 1.0j),
        ("yv", 0.5, 1e-300 + 0j),
    ]
    with np.errstate(all="raise"):
        for name, order, z in cases:
            for count in (1, 200):
                np.asarray(getattr(native, name)(np.full(count, order), np.full(count, z)))
        for failing in (lambda: native.spherical_yn(0.0, 1e-170), lambda: native.yv(np.full(300, 200.0), 1e-5)):
            with pytest.raises(ValueError):
                failing()
