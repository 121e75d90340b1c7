"""Saved-state round trips of the cluster contexts, whose malformed states
name the record that refused them (the harness expects one text for all)."""
import numpy as np
import pytest

from derivative_harness import INVALID_STATE, NOT_CONTIGUOUS, assert_bitwise_equal


def check_cluster_state(context, sizes, derivatives, truncated):
    """`_state` has `_state_spec(*sizes)` bytes; the restored context saves the
    same bytes and gives bitwise equal derivatives; an empty state raises the
    derivative-state text, a truncated or extended one `truncated` (or, for
    an extended interaction record, the derivative-state text); a strided
    state is a TypeError."""
    cls = type(context)
    state = context._state()
    assert state.dtype == np.uint8 and state.ndim == 1 and state.flags.writeable
    assert state.size == cls._state_spec(*sizes)
    restored = cls._from_state(state)
    assert type(restored) is cls and restored._state().tobytes() == state.tobytes()
    for method, arguments in derivatives:
        assert_bitwise_equal(getattr(context, method)(*arguments), getattr(restored, method)(*arguments),
                             f"{cls.__name__}.{method} of the restored context")
    for bad, texts in ((state[:0], {INVALID_STATE}), (state[:-1], {truncated}),
                       (np.concatenate([state, np.zeros(1, np.uint8)]), {truncated, INVALID_STATE})):
        with pytest.raises(ValueError) as error:
            cls._from_state(bad)
        assert str(error.value) in texts
    with pytest.raises(TypeError, match=f"^{NOT_CONTIGUOUS}$"):
        cls._from_state(np.repeat(state, 2)[::2])
