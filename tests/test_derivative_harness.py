"""The derivative harness itself: it passes a correct context and fails a
wrong one with a message that names the place and the numbers."""
import numpy as np
import pytest

from derivative_harness import (assert_bitwise_equal, check_adjoint, check_pushforward, check_state,
                                check_thread_independence, random_like)

RNG = np.random.default_rng(3)
M = RNG.standard_normal((3, 2)) + 1j * RNG.standard_normal((3, 2))


class Linear:
    """y = (M x, r M x) for a complex x and a real r, recorded at (1, 1) and r."""

    def __init__(self, r=2.0, conjugate=True, state=b"\x01\x02\x03"):
        self.r, self.conjugate, self.bytes = r, conjugate, state
        self.mx = M @ np.ones(2)

    def pushforward(self, tx, tr):
        return M @ tx, self.r * (M @ tx) + tr * self.mx

    def pullback(self, c0, c1):
        adjoint = M.conj().T if self.conjugate else M.T
        return adjoint @ c0 + self.r * (adjoint @ c1), float(np.real(np.vdot(self.mx, c1)))

    @staticmethod
    def value(x, r):
        return M @ x, r * (M @ x)

    @staticmethod
    def _state_spec(n):
        return n

    def _state(self):
        return np.frombuffer(self.bytes, np.uint8).copy()

    @staticmethod
    def _from_state(state):
        if not state.flags.c_contiguous:
            raise TypeError("The given array is not contiguous or is misaligned.")
        if state.size != 3:
            raise ValueError("invalid native derivative state")
        return Linear(state=state.tobytes())


def test_a_correct_context_passes_every_check():
    x = np.ones(2, complex)
    context = Linear()
    tangents = (random_like(x, rng=RNG), 0.5)
    check_adjoint(context, tangents, random_like(*context.value(x, 2.0), rng=RNG))
    check_pushforward(Linear.value, (x, 2.0), context, tangents)
    check_state(context, (3,), derivatives=[("pushforward", tangents)])
    check_thread_independence(lambda: context.pushforward(*tangents))


def test_a_transposed_pullback_fails_the_dot_test():
    context = Linear(conjugate=False)
    with pytest.raises(AssertionError, match=r"Linear pushforward/pullback: Re<c, J t> = .* but sum Re<g_i, t_i>"):
        check_adjoint(context, (random_like(np.zeros(2, complex), rng=RNG), 0.5),
                      random_like(np.zeros(3, complex), np.zeros(3, complex), rng=RNG))


def test_a_wrong_pushforward_names_the_output_and_entry():
    x = np.ones(2, complex)
    with pytest.raises(AssertionError, match=r"Linear\.pushforward output 1 entry \(\d,\): .* central difference"):
        check_pushforward(lambda x, r: Linear.value(x, 2 * r), (x, 2.0), Linear(), (np.ones(2), 1.0))


def test_states_that_do_not_round_trip_or_have_the_wrong_length_fail():
    with pytest.raises(AssertionError, match=r"_state has 3 bytes, _state_spec\(4,\) = 4"):
        check_state(Linear(), (4,))

    class Lossy(Linear):
        @staticmethod
        def _from_state(state):
            Linear._from_state(state)
            return Lossy(state=b"\x01\x02\x00")

    with pytest.raises(AssertionError, match=r"state .* differs from the original .* at byte 2"):
        check_state(Lossy(), (3,))


def test_bitwise_equality_sees_signed_zeros_and_names_the_entry():
    assert_bitwise_equal((np.array([np.nan, 1.0]), 2.0), (np.array([np.nan, 1.0]), 2.0), "same")
    with pytest.raises(AssertionError, match=r"item \(0,\) entry \(1,\): 0\.0 against -0\.0"):
        assert_bitwise_equal((np.array([1.0, 0.0]),), (np.array([1.0, -0.0]),), "zeros")
    with pytest.raises(AssertionError, match=r"item \(1,\)"):
        assert_bitwise_equal((1.0, np.ones(2)), (1.0, np.ones(2, np.float32)), "dtypes")
