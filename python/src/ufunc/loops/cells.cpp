/*
 * Reads each stacked cell of a gufunc call through byte strides into a zero-padded 3 x 3 array,
 * passes it to a determinant or reciprocal routine, and writes the result back through the output
 * strides. cell_call validates the core dimension and builds the CellCall that every loop then
 * indexes. ffi::guard turns a returned error into the loop's failure. The two volume loops differ
 * only in element type and determinant function, which they hand to volume_run.
 */
#include "ufunc/loops/cells.hpp"

#include <cstring>
#include <utility>

namespace quorix_native::ufunc::loops {

namespace {

namespace geometry = quorix_core::lattice::geometry;

// NumPy's arguments of a cell loop: n cells of core dimension d; outer steps
// of input and output, then the input's row and column steps, then (for
// "reciprocal") the output's.
struct CellCall {
  // args[0] is the input base and args[1] the output base; n and d are counts already clamped to
  // be nonnegative.
  char* const* args;
  const ffi::Step* steps;
  std::size_t n;
  std::size_t d;

  // Byte address from the outer, row and column strides: for a contiguous float64 stack of 3 x 3
  // cells (steps 72, -, 24, 8), cell 2 entry (1, 0) is args[0] + 144 + 24.
  const char* entry(std::size_t k, std::size_t r, std::size_t c) const noexcept {
    return args[0] + static_cast<ffi::Step>(k) * steps[0] + static_cast<ffi::Step>(r) * steps[2] +
           static_cast<ffi::Step>(c) * steps[3];
  }
  char* result(std::size_t k) const noexcept { return args[1] + static_cast<ffi::Step>(k) * steps[1]; }
  // Uses steps[4] and steps[5], which only the reciprocal signature supplies; the volume loops
  // call only the one-argument form.
  char* result(std::size_t k, std::size_t r, std::size_t c) const noexcept {
    return result(k) + static_cast<ffi::Step>(r) * steps[4] + static_cast<ffi::Step>(c) * steps[5];
  }

  // The d x d block of cell k, zeros outside it.
  template <class T>
  Cell<T> cell(std::size_t k) const noexcept {
    // Value-initialised, so the rows and columns from d on stay zero for the 3 x 3 routines.
    Cell<T> rows{};
    for (std::size_t r = 0; r < d; ++r) {
      for (std::size_t c = 0; c < d; ++c) rows[r][c] = ffi::load<T>(entry(k, r, c));
    }
    return rows;
  }
};

// The core dimension test comes before any cell (a negative count is 0).
quorix_core::Result<CellCall> cell_call(char** args, const ffi::Step* dimensions, const ffi::Step* steps) {
  // The core dimension i is dimensions[1]; dimensions[0] is the stack length n.
  const ffi::Step d = dimensions[1] < 0 ? 0 : dimensions[1];
  if (d < 1 || d > 3) return quorix_core::Error::invalid(cell_dimension_text);
  const std::size_t n = dimensions[0] < 0 ? 0 : static_cast<std::size_t>(dimensions[0]);
  return CellCall{args, steps, n, static_cast<std::size_t>(d)};
}

template <class T, class Volume>
void volume_run(char** args, const ffi::Step* dimensions, const ffi::Step* steps, Volume&& volume) noexcept {
  ffi::guard<false>([&]() -> quorix_core::Status {
    const quorix_core::Result<CellCall> call = cell_call(args, dimensions, steps);
    if (!call.ok()) return call.error();
    for (std::size_t k = 0; k < call->n; ++k) {
      // The value is copied bytewise into the output slot, so the slot need not be aligned for T.
      const T value = volume(call->template cell<T>(k), call->d);
      std::memcpy(call->result(k), &value, sizeof value);
    }
    return {};
  });
}

}  // namespace

void volume_int64_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void*) noexcept {
  volume_run<std::int64_t>(args, dimensions, steps, &wrapping_volume);
}

void volume_float64_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void*) noexcept {
  volume_run<double>(args, dimensions, steps, [](const Cell<double>& cell, std::size_t d) {
    // d is 1, 2 or 3 here, where `volume` cannot fail.
    return *geometry::volume(cell, d);
  });
}

// Returns 0 to accept the call, or -1 with a Python ValueError set to reject it.
int cell_dimension_check(PyObject*, ffi::Step* core_dim_sizes) noexcept {
  const ffi::Step d = core_dim_sizes[0];
  if (d >= 1 && d <= 3) return 0;
  PyErr_SetString(PyExc_ValueError, cell_dimension_text);
  return -1;
}

void reciprocal_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void*) noexcept {
  ffi::guard<false>([&]() -> quorix_core::Status {
    const quorix_core::Result<CellCall> call = cell_call(args, dimensions, steps);
    if (!call.ok()) return call.error();
    for (std::size_t k = 0; k < call->n; ++k) {
      quorix_core::Result<geometry::Matrix3> rows = geometry::reciprocal(call->cell<double>(k), call->d);
      // Returning this cell's error ends the run; rows is not read afterwards.
      if (!rows.ok()) return std::move(rows).error();
      for (std::size_t r = 0; r < call->d; ++r) {
        // Only the d x d block of the 3 x 3 matrix is written out.
        for (std::size_t c = 0; c < call->d; ++c) ffi::store_at(call->result(k, r, c), (*rows)[r][c]);
      }
    }
    return {};
  });
}

}  // namespace quorix_native::ufunc::loops
