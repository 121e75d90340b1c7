// S-matrices between Python and the core. In Python an S-matrix is a
// complex128 array of shape (2, 2, n, n) whose entry [i, j, r, c] is entry
// (r, c) of block S[i][j]; the core holds four column-major blocks in the
// order S[0][0], S[0][1], S[1][0], S[1][1] (SMatrixBlocks). Results are one
// buffer of the four blocks one after another, each column-major, handed to
// NumPy with strides that describe that layout. Everything here runs with
// the interpreter lock held.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "convert.hpp"
#include "numpy.hpp"
#include "py.hpp"
#include "smatrix/blocks.hpp"

namespace quorix_native::smatrix {

using quorix_core::Complex;
using quorix_core::ConstMatrixView;
using quorix_core::Matrix;
using quorix_core::smatrix::SMatrixBlocks;

inline constexpr const char* tr_blocks_text = "require square (2,2,n,n) scattering blocks and direction 0/1";

// The four blocks of a (2, 2, n, n) view with n > 0, in block order, each
// keeping the array's strides; else ValueError "{name} must have shape
// (2, 2, n, n) with n > 0".
py::Maybe<std::array<ConstMatrixView, 4>> block_views(const convert::ArrayView<Complex>& view, const char* name);

// The four blocks of an S-matrix argument copied column-major; the borrow
// ends in every case. Shape errors as block_views; entries are not tested.
py::Maybe<SMatrixBlocks> blocks(numpy::Array<Complex, 4>&& array, const char* name);

// The transmission and reflection blocks of direction d: S[d][d] and
// S[1 - d][d]. A (2, 2, n, n) view (n = 0 included) and d of 0 or 1, else
// ValueError "require square (2,2,n,n) scattering blocks and direction 0/1".
py::Maybe<std::array<ConstMatrixView, 2>> tr_blocks(const convert::ArrayView<Complex>& view,
                                                     std::uint64_t direction);

// The four blocks one after another, each column-major, in one buffer; the
// blocks' storage is freed.
quorix_core::Result<std::vector<Complex>> concatenated(SMatrixBlocks&& blocks);

// The four blocks as a new (2, 2, rows, cols) array over their concatenated
// buffer, byte strides (32 rc, 16 rc, 16, 16 r); rows and cols are block 0's.
py::Ref blocks_array(SMatrixBlocks&& blocks);

// The same as a (4, rows, cols) array, byte strides (16 rc, 16, 16 r).
py::Ref fields_array(SMatrixBlocks&& blocks);

// A (2, 2, rows, cols) tangent with finite entries as four owned blocks,
// else ValueError "tangent must be finite with shape [2, 2, rows, cols]".
py::Maybe<SMatrixBlocks> tangent_blocks(convert::Cotangent& tangent, std::uint64_t rows, std::uint64_t cols);

// A (2, 2, rows, cols) cotangent copied into four owned blocks, every entry
// finite, else ValueError "cotangent must be finite with shape (2, 2, rows, cols)".
py::Maybe<SMatrixBlocks> cotangent_blocks(convert::Cotangent& cotangent, std::uint64_t rows, std::uint64_t cols);

}  // namespace quorix_native::smatrix
