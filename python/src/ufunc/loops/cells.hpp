// The inner loops of the cell-geometry fallback ufuncs "volume" ((i,i)->(),
// int64 and float64) and "reciprocal" ((i,i)->(i,i), float64). A cell is a
// d x d matrix whose rows are the lattice vectors, d the core dimension i.
// The core dimension is tested before any cell. Cells run in index order on the calling thread, each read
// before it is written; NumPy's floating-point flags are cleared only after a
// failed run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lattice/geometry/cell_vectors.hpp"
#include "ufunc/ffi.hpp"

namespace quorix_native::ufunc::loops {

inline constexpr const char* cell_dimension_text = "cell dimension must be 1, 2 or 3";

template <class T>
using Cell = std::array<std::array<T, 3>, 3>;

// The determinant of the d x d block of a cell in two's-complement 64-bit
// arithmetic that wraps on overflow: the exact determinant modulo 2^64, read
// as signed. The expressions are those of the float64 volume; the arithmetic
// runs on unsigned integers, whose overflow is defined.
inline std::int64_t wrapping_volume(const Cell<std::int64_t>& cell, std::size_t d) noexcept {
  Cell<std::uint64_t> a{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) a[r][c] = static_cast<std::uint64_t>(cell[r][c]);
  }
  std::uint64_t det = 0;
  switch (d) {
    case 1: det = a[0][0]; break;
    case 2: det = a[0][0] * a[1][1] - a[0][1] * a[1][0]; break;
    default:
      det = (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) + a[0][1] * (a[1][2] * a[2][0] - a[1][0] * a[2][2])) +
            a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  }
  return static_cast<std::int64_t>(det);
}

// l->l and d->d: the signed volume of every cell (int64 wrapping silently;
// float64 through the core's `volume`, NaN and infinities passed on).
void volume_int64_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void* data) noexcept;
void volume_float64_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void* data) noexcept;

// d->d: the reciprocal rows b_c of every cell, output entry (r, c) = entry c
// of b_r. A failing cell ends the run: the cells before it stay written, it
// and the later ones are left untouched.
void reciprocal_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void* data) noexcept;

// The same core-dimension test for NumPy's argument processing, before any
// operand is allocated: it also covers an empty stack, for which NumPy calls
// no loop. ValueError "cell dimension must be 1, 2 or 3".
int cell_dimension_check(PyObject* ufunc, ffi::Step* core_dim_sizes) noexcept;

inline constexpr ffi::LoopSpec volume_loops[] = {
    {std::nullopt, &volume_int64_loop, 1, {ffi::type_number::int64, ffi::type_number::int64}},
    {std::nullopt, &volume_float64_loop, 1, {ffi::type_number::float64, ffi::type_number::float64}},
};

inline constexpr ffi::LoopSpec reciprocal_loops[] = {
    {std::nullopt, &reciprocal_loop, 1, {ffi::type_number::float64, ffi::type_number::float64}},
};

}  // namespace quorix_native::ufunc::loops
