"""Arrays over core matrices give their blocks back to the core's cache of
freed blocks when NumPy frees them, and a reused block never shows through."""
import numpy as np

import quorix_rs._native as native

MIB_ROWS = 1 << 16  # one MiB of complex128: the smallest block the cache keeps


def test_freed_arrays_return_their_blocks_to_the_cache(hooks):
    hooks["release_memory_cache"]()
    result = hooks["owned_result"](MIB_ROWS, 2, False)  # Fortran-ordered adoption
    view = result[::3]  # keeps the buffer alive
    del result
    assert hooks["memory_cache"]() == (0, 0)
    del view
    assert hooks["memory_cache"]() == (1, 2 * MIB_ROWS * 16)
    again = hooks["owned_result"](MIB_ROWS, 2, False)
    assert hooks["memory_cache"]() == (0, 0)
    np.testing.assert_array_equal(again[-1], 10.0 * (MIB_ROWS - 1) + np.arange(2))
    hooks["release_memory_cache"]()


def test_rotation_values_are_equal_on_fresh_and_on_reused_blocks(hooks):
    # The C-ordered value is written into a zeroed block: a reused block that
    # held other numbers gives the same array.
    modes = [(0, l, m, p) for p in (0, 1) for l in range(1, 21) for m in range(-l, l + 1)]
    origin = [(0.0, 0.0, 0.0)]
    hooks["release_memory_cache"]()
    fresh = native.rotation(modes, modes, origin, origin, (0.4, 1.3, -0.7))[0]
    assert fresh.flags.c_contiguous and fresh.flags.writeable
    expected = fresh.copy()
    fresh[...] = np.nan
    del fresh
    assert hooks["memory_cache"]()[0] >= 1
    reused = native.rotation(modes, modes, origin, origin, (0.4, 1.3, -0.7))[0]
    np.testing.assert_array_equal(reused, expected)
    hooks["release_memory_cache"]()
