/*
 * Moves S-matrices between NumPy arrays and the core's four column-major blocks. Incoming arrays
 * are read through strided views: block_views and tr_blocks only slice them, while blocks,
 * tangent_blocks and cotangent_blocks copy each block into an owned matrix and check shape and,
 * for derivatives, finiteness. Outgoing blocks go through concatenated into one buffer, which
 * strided_blocks hands to a flat NumPy owner array. A second array with byte strides then views
 * that buffer as (2, 2, r, c) or (4, r, c) without copying it again.
 */
#include "smatrix/conversions.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "context.hpp"

namespace quorix_native::smatrix {

using convert::ArrayView;
using convert::ShapeError;

namespace {

// Extent 2 on the first two axes of a four-axis view.
bool two_by_two(const ArrayView<Complex>& view) {
  // Only the rank and the first two extents are tested; square blocks and n > 0 are checked by
  // each caller as it needs.
  return view.ndim() == 4 && view.shape[0] == 2 && view.shape[1] == 2;
}

// Block (i, j): the first two indices fixed, the last two axes whole.
ConstMatrixView block_view(const ArrayView<Complex>& view, std::size_t i, std::size_t j) {
  // The strides count Complex elements, so for a contiguous C-order (2, 2, 3, 3) array with
  // strides (18, 9, 3, 1) block (1, 0) starts at element 18.
  const Complex* first = view.data + std::ptrdiff_t(i) * view.strides[0] + std::ptrdiff_t(j) * view.strides[1];
  return {first, std::size_t(view.shape[2]), std::size_t(view.shape[3]), view.strides[2], view.strides[3]};
}

// A new array of `dims` over the concatenated blocks, `byte_strides` giving
// their column-major layout; the array owns the buffer.
py::Ref strided_blocks(SMatrixBlocks&& blocks, std::span<const npy_intp> dims,
                       std::span<const npy_intp> byte_strides) {
  // The shape is read from block 0 before concatenated empties the blocks.
  const std::size_t rows = blocks[0].rows(), cols = blocks[0].cols();
  auto buffer = context::value(concatenated(std::move(blocks)));
  if (!buffer) return {};
  // Every block must share block 0's shape: with 2 x 2 blocks the buffer has to hold exactly 16
  // entries, or a layout error is raised.
  if (buffer->size() != 4 * rows * cols) return convert::layout_error(ShapeError::IncompatibleShape);
  if (!numpy::ready()) return {};
  npy_intp* extents = const_cast<npy_intp*>(dims.data());
  // With zero rows or columns there is no buffer to wrap, so a zero-filled array of the same dims
  // is made instead; NumPy takes the descriptor reference.
  if (buffer->empty())
    return py::Ref::steal(PyArray_Zeros(int(dims.size()), extents, PyArray_DescrFromType(NPY_COMPLEX128), 0));
  Complex* data = buffer->data();  // the owner below keeps this buffer
  const std::array<npy_intp, 1> flat{npy_intp(buffer->size())};
  // The flat one-axis owner adopts the vector, so the memory behind data now belongs to a Python
  // object.
  py::Ref owner = numpy::adopt(std::move(*buffer), flat);
  if (!owner) return {};
  // This array views the owner's memory with the given byte strides; PyArray_NewFromDescr takes
  // the descriptor reference.
  py::Ref array = py::Ref::steal(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_COMPLEX128),
                                                      int(dims.size()), extents,
                                                      const_cast<npy_intp*>(byte_strides.data()), data,
                                                      NPY_ARRAY_WRITEABLE | NPY_ARRAY_ALIGNED, nullptr));
  if (!array) return {};
  // PyArray_SetBaseObject steals the owner, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) != 0) return {};
  return array;
}

}  // namespace

py::Maybe<std::array<ConstMatrixView, 4>> block_views(const ArrayView<Complex>& view, const char* name) {
  // Unlike tr_blocks, empty blocks are refused here.
  if (!two_by_two(view) || view.shape[2] != view.shape[3] || view.shape[2] == 0)
    return py::raise(PyExc_ValueError, std::string(name) + " must have shape (2, 2, n, n) with n > 0");
  // Row-major over (i, j), matching the core's order S[0][0], S[0][1], S[1][0], S[1][1].
  return std::array{block_view(view, 0, 0), block_view(view, 0, 1), block_view(view, 1, 0), block_view(view, 1, 1)};
}

py::Maybe<SMatrixBlocks> blocks(numpy::Array<Complex, 4>&& array, const char* name) {
  // Moving into a local means its destructor releases the borrow whichever return is taken.
  numpy::Array<Complex, 4> borrowed = std::move(array);  // released on every path
  auto view = convert::array_view(borrowed);
  if (!view) return {};
  auto views = block_views(*view, name);
  if (!views) return {};
  SMatrixBlocks copied;
  for (std::size_t b = 0; b < 4; ++b) {
    // Each strided block is copied into a column-major matrix; an allocation failure becomes a
    // Python error through context::value.
    auto block = context::value(convert::matrix_from_view((*views)[b]));
    if (!block) return {};
    copied[b] = std::move(*block);
  }
  return copied;
}

py::Maybe<std::array<ConstMatrixView, 2>> tr_blocks(const ArrayView<Complex>& view, std::uint64_t direction) {
  if (!two_by_two(view) || direction > 1 || view.shape[2] != view.shape[3])
    return py::raise(PyExc_ValueError, tr_blocks_text);
  const std::size_t d = std::size_t(direction);
  // For d = 0 this gives S[0][0] and S[1][0]; for d = 1 it gives S[1][1] and S[0][1].
  return std::array{block_view(view, d, d), block_view(view, 1 - d, d)};
}

quorix_core::Result<std::vector<Complex>> concatenated(SMatrixBlocks&& blocks) {
  std::uint64_t total = 0;
  for (const Matrix& block : blocks.blocks) total += block.size();
  std::vector<Complex> buffer;
  // Reserving the whole total up front turns an allocation failure into an error Result, and the
  // inserts below never reallocate.
  quorix_core::Status reserved = quorix_core::numerics::memory::try_reserve(buffer, total);
  if (!reserved.ok()) return std::move(reserved).error();
  for (Matrix& block : blocks.blocks) {
    buffer.insert(buffer.end(), block.data(), block.data() + block.size());
    // Each block's storage is released as soon as its entries are in the buffer.
    block = Matrix();
  }
  return buffer;
}

py::Ref blocks_array(SMatrixBlocks&& blocks) {
  const npy_intp rows = npy_intp(blocks[0].rows()), cols = npy_intp(blocks[0].cols());
  const npy_intp unit = npy_intp(sizeof(Complex));
  const std::array dims{npy_intp(2), npy_intp(2), rows, cols};
  // For 2 x 2 blocks the unit is 16 bytes, giving strides (128, 64, 16, 32): block [i, j] starts
  // (2i + j) * r * c entries in, which is its place in the concatenation.
  const std::array strides{2 * unit * rows * cols, unit * rows * cols, unit, unit * rows};
  return strided_blocks(std::move(blocks), dims, strides);
}

py::Ref fields_array(SMatrixBlocks&& blocks) {
  const npy_intp rows = npy_intp(blocks[0].rows()), cols = npy_intp(blocks[0].cols());
  const npy_intp unit = npy_intp(sizeof(Complex));
  const std::array dims{npy_intp(4), rows, cols};
  // The same buffer with the four blocks on one leading axis of extent 4.
  const std::array strides{unit * rows * cols, unit, unit * rows};
  return strided_blocks(std::move(blocks), dims, strides);
}

py::Maybe<SMatrixBlocks> tangent_blocks(convert::Cotangent& tangent, std::uint64_t rows, std::uint64_t cols) {
  const std::array<std::uint64_t, 4> shape{2, 2, rows, cols};
  auto view = convert::finite_tangent(tangent, shape);
  if (!view) return {};
  SMatrixBlocks copied;
  for (std::size_t b = 0; b < 4; ++b) {
    // b / 2 and b % 2 walk b = 0..3 over (0, 0), (0, 1), (1, 0), (1, 1), the core's block order.
    auto block = context::value(convert::matrix_from_view(block_view(*view, b / 2, b % 2)));
    if (!block) return {};
    copied[b] = std::move(*block);
  }
  return copied;
}

py::Maybe<SMatrixBlocks> cotangent_blocks(convert::Cotangent& cotangent, std::uint64_t rows, std::uint64_t cols) {
  const std::array<std::uint64_t, 4> shape{2, 2, rows, cols};
  // cotangent_view checks only the shape; finiteness is checked on the copies below.
  auto view = convert::cotangent_view(cotangent, shape);
  if (!view) return {};
  SMatrixBlocks copied;
  for (std::size_t b = 0; b < 4; ++b) {
    auto block = context::value(convert::matrix_from_view(block_view(*view, b / 2, b % 2)));
    if (!block) return {};
    copied[b] = std::move(*block);
  }
  // Any non-finite entry in any block raises the cotangent error carrying the expected shape.
  for (const Matrix& block : copied.blocks)
    if (!convert::all_finite(std::span<const Complex>(block.data(), block.size())))
      return context::cotangent_error(shape);
  return copied;
}

}  // namespace quorix_native::smatrix
