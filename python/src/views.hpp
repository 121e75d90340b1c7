// Strided views of borrowed array memory and the copies the core needs of them.
// Nothing here includes Python: the binding layer (convert.hpp) fills the
// views from NumPy arrays, and the C++ tests drive the same code directly.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "numerics/parallel.hpp"
#include "threads.hpp"
#include "threads/worker_pool.hpp"

namespace quorix_native::convert {

using quorix_core::Complex;
using quorix_core::Error;
using quorix_core::Result;
using quorix_core::Status;

// ---- Shaping failures ---------------------------------------------------------------

// Why a flat vector could not be shaped into an array.
enum class ShapeError : std::uint8_t {
  IncompatibleShape = 1,
  IncompatibleLayout = 2,
  RangeLimited = 3,
  OutOfBounds = 4,
  Unsupported = 5,
  Overflow = 6,
};

// "ShapeError/{name}: {description}".
inline std::string layout_error_text(ShapeError kind) {
  switch (kind) {
    case ShapeError::IncompatibleShape: return "ShapeError/IncompatibleShape: incompatible shapes";
    case ShapeError::IncompatibleLayout: return "ShapeError/IncompatibleLayout: incompatible memory layout";
    case ShapeError::RangeLimited: return "ShapeError/RangeLimited: the shape does not fit in type limits";
    case ShapeError::OutOfBounds: return "ShapeError/OutOfBounds: out of bounds indexing";
    case ShapeError::Unsupported: return "ShapeError/Unsupported: unsupported operation";
    case ShapeError::Overflow: return "ShapeError/Overflow: arithmetic overflow";
  }
  return "ShapeError/Unsupported: unsupported operation";
}

// The shaping failure as a core error (its text is the ValueError's text).
inline Error shape_error(ShapeError kind) { return Error::invalid(layout_error_text(kind)); }

// ---- Shape texts --------------------------------------------------------------------

// Python's tuple notation: (), (5,), (3, 4).
inline std::string tuple_text(std::span<const std::uint64_t> shape) {
  std::string text = "(";
  for (std::size_t a = 0; a < shape.size(); ++a) {
    if (a != 0) text += ", ";
    text += std::to_string(shape[a]);
  }
  if (shape.size() == 1) text += ',';
  return text + ")";
}

// The bracketed list notation: [], [5], [3, 4].
inline std::string list_text(std::span<const std::uint64_t> shape) {
  std::string text = "[";
  for (std::size_t a = 0; a < shape.size(); ++a) {
    if (a != 0) text += ", ";
    text += std::to_string(shape[a]);
  }
  return text + "]";
}

inline std::string cotangent_message(std::span<const std::uint64_t> shape) {
  return "cotangent must be finite with shape " + tuple_text(shape);
}

inline std::string tangent_message(std::span<const std::uint64_t> shape) {
  return "tangent must be finite with shape " + list_text(shape);
}

// ---- Views ---------------------------------------------------------------------------

// Matrices are the core's: StridedView (borrowed, any strides), ConstMatrixView
// for complex ones, and the owning column-major Matrix. Finiteness tests are
// the core's numerics/finite.hpp.
using quorix_core::ConstMatrixView;
using quorix_core::Matrix;
using quorix_core::StridedView;
using quorix_core::numerics::all_finite;
using quorix_core::numerics::is_finite;

// A borrowed array of any number of axes, strides in elements.
template <class T>
struct ArrayView {
  const T* data = nullptr;
  std::vector<std::uint64_t> shape;
  std::vector<std::ptrdiff_t> strides;

  std::size_t ndim() const noexcept { return shape.size(); }
  std::size_t size() const noexcept {
    std::size_t n = 1;
    for (std::uint64_t extent : shape) n *= std::size_t(extent);
    return n;
  }
  bool has_shape(std::span<const std::uint64_t> expected) const noexcept {
    return std::ranges::equal(shape, expected);
  }
  StridedView<const T> matrix() const noexcept {
    return {data, std::size_t(shape[0]), std::size_t(shape[1]), strides[0], strides[1]};
  }
  // C-contiguous (axes of extent 1 may have any stride).
  bool c_contiguous() const noexcept {
    std::ptrdiff_t expected = 1;
    for (std::size_t a = shape.size(); a-- > 0;) {
      if (shape[a] != 1 && strides[a] != expected) return false;
      expected *= std::ptrdiff_t(shape[a]);
    }
    return true;
  }
};

// Calls f(element) for every element of the view in C order (last axis
// fastest); `strides` may hold zeros (a repeated axis).
template <class T, class F>
void for_each_c_order(const T* data, std::span<const std::uint64_t> shape, std::span<const std::ptrdiff_t> strides,
                      F&& f) {
  const std::size_t ndim = shape.size();
  for (std::uint64_t extent : shape)
    if (extent == 0) return;
  if (ndim == 0) {
    f(*data);
    return;
  }
  const std::size_t inner = std::size_t(shape[ndim - 1]);
  const std::ptrdiff_t step = strides[ndim - 1];
  std::vector<std::uint64_t> index(ndim, 0);
  const T* row = data;
  while (true) {
    const T* p = row;
    for (std::size_t k = 0; k < inner; ++k, p += step) f(*p);
    // Advance the outer axes like an odometer.
    std::size_t axis = ndim - 1;
    while (true) {
      if (axis == 0) return;
      --axis;
      row += strides[axis];
      if (++index[axis] < shape[axis]) break;
      row -= std::ptrdiff_t(shape[axis]) * strides[axis];
      index[axis] = 0;
    }
  }
}

template <class T, class F>
void for_each_c_order(const ArrayView<T>& view, F&& f) {
  for_each_c_order(view.data, std::span<const std::uint64_t>(view.shape),
                   std::span<const std::ptrdiff_t>(view.strides), std::forward<F>(f));
}

// True when every element of the view is finite.
template <class T>
bool view_finite(const ArrayView<T>& view) {
  if (view.c_contiguous()) return all_finite(std::span<const T>(view.data, view.size()));
  bool finite_so_far = true;
  for_each_c_order(view, [&](const T& value) { finite_so_far &= is_finite(value); });
  return finite_so_far;
}

// ---- Owned copies --------------------------------------------------------------------

// Fallible owned vector of `count` copies of `value`.
template <class T>
Result<std::vector<T>> owned_vector(std::uint64_t count, const T& value = T{}) {
  return quorix_core::numerics::memory::try_vector<T>(count, value);
}

// The elements of a view in C order, as an owned vector.
template <class T>
Result<std::vector<T>> c_order_copy(const ArrayView<T>& view) {
  std::uint64_t count = 1;
  for (std::uint64_t extent : view.shape)
    if (__builtin_mul_overflow(count, extent, &count)) return Error::out_of_memory_overflow();
  Result<std::vector<T>> storage = owned_vector<T>(count);
  if (!storage.ok()) return storage;
  if (view.c_contiguous()) {
    std::copy_n(view.data, std::size_t(count), storage->data());
    return storage;
  }
  T* next = storage->data();
  for_each_c_order(view, [&](const T& value) { *next++ = value; });
  return storage;
}

// The column-major copy is split into chunks of this many columns ...
inline constexpr std::size_t copy_chunk_columns = 32;
// ... and each chunk into tiles of this many rows, so strided reads stay local.
inline constexpr std::size_t copy_tile_rows = 32;
// Copies of at least this many elements run their chunks on the worker pool.
inline constexpr std::size_t parallel_copy_elements = 65536;

// The column-major copy of a strided matrix; OutOfMemory when it cannot be
// allocated. The result does not depend on the number of threads: every chunk
// writes its own columns.
inline Result<Matrix> matrix_from_view(ConstMatrixView view) {
  Result<Matrix> out = quorix_core::numerics::memory::uninitialized(view.rows, view.cols);
  if (!out.ok() || out->empty()) return out;
  const std::size_t rows = view.rows;
  if (view.column_major()) {
    std::copy_n(view.data, out->size(), out->data());
    return out;
  }
  auto copy_chunk = [&](std::size_t chunk, std::span<Complex> columns) -> Status {
    const std::size_t first = chunk * copy_chunk_columns;
    const std::size_t width = columns.size() / rows;
    for (std::size_t top = 0; top < rows; top += copy_tile_rows) {
      const std::size_t bottom = std::min(rows, top + copy_tile_rows);
      for (std::size_t j = 0; j < width; ++j) {
        Complex* column = columns.data() + j * rows;
        for (std::size_t i = top; i < bottom; ++i) column[i] = view(i, first + j);
      }
    }
    return {};
  };
  const bool parallel = out->size() >= parallel_copy_elements;
  Status status = quorix_core::numerics::parallel::try_fill_chunks(std::span<Complex>(out->data(), out->size()),
                                                                   rows * copy_chunk_columns, parallel, copy_chunk);
  if (!status.ok()) return std::move(status).error();
  return out;
}

// c_order_copy of a one-axis view: from parallel_copy_elements elements on,
// chunks of copy_chunk_elements are copied on the worker pool, each chunk its
// own elements, so the copy is the same on any number of threads.
inline constexpr std::size_t copy_chunk_elements = 16384;

template <class T>
Result<std::vector<T>> pooled_flat_copy(const ArrayView<T>& view) {
  if (view.ndim() != 1 || view.shape[0] < parallel_copy_elements) return c_order_copy(view);
  Result<std::vector<T>> storage = quorix_core::numerics::parallel::try_slots<T>(view.shape[0], true);
  if (!storage.ok()) return storage;
  const std::ptrdiff_t stride = view.strides[0];
  Status status = quorix_core::numerics::parallel::try_fill_chunks(
      std::span<T>(*storage), copy_chunk_elements, true, [&](std::size_t chunk, std::span<T> out) -> Status {
        const T* from = view.data + std::ptrdiff_t(chunk * copy_chunk_elements) * stride;
        if (stride == 1) {
          std::copy_n(from, out.size(), out.data());
        } else {
          for (std::size_t i = 0; i < out.size(); ++i) out[i] = from[std::ptrdiff_t(i) * stride];
        }
        return {};
      });
  if (!status.ok()) return std::move(status).error();
  return storage;
}

namespace detail {

// f(b, copy, view) for the copies and views in order (b = 0, 1, ...).
template <class Copies, class... T, class F>
void each_copy(Copies& copies, F&& f, const ArrayView<T>&... views) {
  std::apply(
      [&](auto&... out) {
        std::size_t b = 0;
        (f(b++, out, views), ...);
      },
      copies);
}

}  // namespace detail

// The copies of several views, each the same as pooled_flat_copy makes it,
// made together: when every view is one-axis and one is long, the fresh pages
// of all copies are faulted in side by side and the copies filled, all in one
// run on the pool, so that the calling thread neither clears nor copies.
// Contiguous views of which one fills pooled_touch_bytes or more are copied
// into their copies' storage in one pass each (one copy per worker, the
// longest first): value-initialising first would write them twice. Otherwise
// the copies are value-initialised side by side and then filled in chunks.
// Out of memory: the error of the first copy, in order, that cannot be allocated.
template <class... T>
Result<std::tuple<std::vector<T>...>> pooled_flat_copies(const ArrayView<T>&... views) {
  namespace parallel = quorix_core::numerics::parallel;
  namespace memory = quorix_core::numerics::memory;
  namespace pool = quorix_core::threads::worker_pool;
  constexpr std::size_t count = sizeof...(T);
  std::tuple<std::vector<T>...> copies;
  Status status;
  const bool together = ((views.ndim() == 1) && ...) && ((views.size() >= parallel_copy_elements) || ...) &&
                        quorix_core::threads::current_num_threads() >= 2;
  if (!together) {
    detail::each_copy(copies, [&](std::size_t, auto& out, const auto& view) {
      if (!status.ok()) return;
      auto copy = pooled_flat_copy(view);
      if (!copy.ok()) {
        status = std::move(copy).error();
        return;
      }
      out = std::move(*copy);
    }, views...);
    if (!status.ok()) return std::move(status).error();
    return copies;
  }
  std::array<std::size_t, count> lengths{};
  std::array<std::size_t, count> bytes{};
  std::array<std::size_t, count + 1> first_chunk{};  // chunks of copy b: [first_chunk[b], first_chunk[b + 1])
  detail::each_copy(copies, [&](std::size_t b, auto& out, const auto& view) {
    lengths[b] = std::size_t(view.shape[0]);
    bytes[b] = lengths[b] * sizeof(out[0]);
    first_chunk[b + 1] = first_chunk[b] + parallel::Chunks(lengths[b], copy_chunk_elements).count();
    if (!status.ok()) return;
    // Buffers of these sizes come and go with every call: keep the heap warm for them.
    memory::keep_heap_warm(2 * bytes[b]);
    status = memory::try_reserve(out, lengths[b]);
  }, views...);
  if (!status.ok()) return std::move(status).error();
  const bool one_pass = (views.c_contiguous() && ...) &&
                        *std::max_element(bytes.begin(), bytes.end()) >= parallel::pooled_touch_bytes;
  // The copies in the order their blocks are claimed: the longest first.
  std::array<std::size_t, count> order{};
  for (std::size_t b = 0; b < count; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bytes[a] > bytes[b]; });
  quorix_core::threads::install([&] {
    std::array<parallel::PageRange, count> ranges{};
    detail::each_copy(copies, [&](std::size_t b, auto& out, const auto&) { ranges[b] = {out.data(), bytes[b]}; },
                      views...);
    parallel::populate_pages(ranges);
    pool::for_each_block(count, [&](std::size_t k) {
      detail::each_copy(copies, [&](std::size_t b, auto& out, const auto& view) {
        if (b != order[k]) return;
        if (one_pass) {
          out.assign(view.data, view.data + lengths[b]);  // within the capacity: never allocates
        } else {
          out.resize(lengths[b]);  // within the capacity: never allocates
        }
      }, views...);
    });
    if (one_pass) return;
    pool::for_each_range(first_chunk[count], 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t chunk = begin; chunk < end; ++chunk) {
        const auto after = std::upper_bound(first_chunk.begin(), first_chunk.end(), chunk);
        const std::size_t block = std::size_t(after - first_chunk.begin()) - 1;
        const std::size_t from = (chunk - first_chunk[block]) * copy_chunk_elements;
        const std::size_t to = std::min(lengths[block], from + copy_chunk_elements);
        detail::each_copy(copies, [&](std::size_t b, auto& out, const auto& view) {
          if (b != block) return;
          const std::ptrdiff_t stride = view.strides[0];
          if (stride == 1) {
            std::copy(view.data + from, view.data + to, out.data() + from);
          } else {
            for (std::size_t i = from; i < to; ++i) out[i] = view.data[std::ptrdiff_t(i) * stride];
          }
        }, views...);
      }
    });
  });
  return copies;
}

// ---- Lent matrices --------------------------------------------------------------------

// A complex matrix handed to the core: the borrowed memory itself when it is
// column-major or row-major contiguous, else an owned column-major copy. The
// core always sees the same logical matrix (never its transpose).
class LentMatrix {
 public:
  enum class Layout : std::uint8_t { BorrowedColumnMajor, BorrowedRowMajor, OwnedColumnMajor };

  LentMatrix() = default;

  // Lends `view` (the constructor of the three variants). Fails only
  // when a copy is needed and cannot be allocated.
  static Result<LentMatrix> lend(ConstMatrixView view) {
    if (view.rows == 0 || view.cols == 0 || view.column_major())
      return LentMatrix(Layout::BorrowedColumnMajor, view.data, view.rows, view.cols);
    if (view.row_major() && view.data != nullptr)
      return LentMatrix(Layout::BorrowedRowMajor, view.data, view.rows, view.cols);
    Result<Matrix> copy = matrix_from_view(view);
    if (!copy.ok()) return std::move(copy).error();
    LentMatrix lent(Layout::OwnedColumnMajor, nullptr, view.rows, view.cols);
    lent.owned_ = std::move(*copy);
    lent.data_ = lent.owned_.data();
    return lent;
  }

  Layout layout() const noexcept { return layout_; }
  const Complex* data() const noexcept { return data_; }
  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  std::size_t len() const noexcept { return rows_ * cols_; }

  // The strided view of the logical matrix for the core.
  ConstMatrixView view() const noexcept {
    if (layout_ == Layout::BorrowedRowMajor) return {data_, rows_, cols_, std::ptrdiff_t(cols_), 1};
    return {data_, rows_, cols_, 1, std::ptrdiff_t(rows_)};
  }

 private:
  LentMatrix(Layout layout, const Complex* data, std::size_t rows, std::size_t cols)
      : layout_(layout), data_(data), rows_(rows), cols_(cols) {}

  Layout layout_ = Layout::BorrowedColumnMajor;
  const Complex* data_ = nullptr;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  Matrix owned_;  // the copy; moving the matrix keeps data_ valid
};

// The views of several lent matrices at once.
template <class... M>
auto views(const M&... matrices) {
  return std::array<ConstMatrixView, sizeof...(M)>{matrices.view()...};
}

// ---- Fixed-width rows ---------------------------------------------------------------------

// "{name} must have shape (N, {d})".
inline std::string rows_message(const std::string& name, std::size_t width) {
  return name + " must have shape (N, " + std::to_string(width) + ")";
}

// The rows of an N x D view as owned fixed-width rows, in order through the
// strides; Invalid "{name} must have shape (N, {D})" for another second extent.
template <class T, std::size_t D>
Result<std::vector<std::array<T, D>>> read_rows(StridedView<const T> view, const std::string& name) {
  if (view.cols != D) return Error::invalid(rows_message(name, D));
  Result<std::vector<std::array<T, D>>> rows = owned_vector<std::array<T, D>>(view.rows);
  if (!rows.ok()) return rows;
  for (std::size_t i = 0; i < view.rows; ++i)
    for (std::size_t c = 0; c < D; ++c) (*rows)[i][c] = view(i, c);
  return rows;
}

}  // namespace quorix_native::convert
