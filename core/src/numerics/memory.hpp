// Fallible zero-filled allocation: running out of memory is an ordinary error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/finite.hpp"
#include "numerics/view.hpp"

namespace quorix_core::numerics::memory {

// Requests at or above this many elements are refused outright.
inline constexpr std::uint64_t max_elements = std::uint64_t{1} << 60;

// The owning dense complex matrix, column-major: element (i, j) is
// data()[i + j * rows]. Borrowed and strided matrices are StridedViews; a
// Matrix converts to its ConstMatrixView where one is expected.
class Matrix {
 public:
  Matrix() = default;
  Matrix(const Matrix& other) = delete;
  Matrix& operator=(const Matrix& other) = delete;
  Matrix(Matrix&& other) noexcept
      : rows_(std::exchange(other.rows_, 0)), cols_(std::exchange(other.cols_, 0)),
        data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  Matrix& operator=(Matrix&& other) noexcept {
    if (this != &other) {
      release_block(data_, capacity_);
      rows_ = std::exchange(other.rows_, 0);
      cols_ = std::exchange(other.cols_, 0);
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~Matrix() { release_block(data_, capacity_); }

  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  std::size_t size() const noexcept { return rows_ * cols_; }
  bool empty() const noexcept { return size() == 0; }
  Complex* data() noexcept { return data_; }
  const Complex* data() const noexcept { return data_; }
  Complex& operator()(std::size_t i, std::size_t j) noexcept { return data_[i + j * rows_]; }
  const Complex& operator()(std::size_t i, std::size_t j) const noexcept { return data_[i + j * rows_]; }
  Complex* col(std::size_t j) noexcept { return data_ + j * rows_; }
  const Complex* col(std::size_t j) const noexcept { return data_ + j * rows_; }

  // The whole matrix as a view. The column stride is at least 1, a valid
  // leading dimension for the platform's kernels also without rows.
  MatrixView view() noexcept { return {data_, rows_, cols_, 1, leading_dimension()}; }
  ConstMatrixView view() const noexcept { return {data_, rows_, cols_, 1, leading_dimension()}; }
  operator ConstMatrixView() const noexcept { return view(); }

  // A copy of the matrix, or OutOfMemory.
  Result<Matrix> try_clone() const;

 private:
  enum class Fill { zeros, sparse_zeros, uninitialized };
  friend Result<Matrix> zeros(std::uint64_t rows, std::uint64_t cols);
  friend Result<Matrix> sparse_zeros(std::uint64_t rows, std::uint64_t cols);
  friend Result<Matrix> uninitialized(std::uint64_t rows, std::uint64_t cols);
  static Result<Matrix> allocate(std::uint64_t rows, std::uint64_t cols, Fill fill);
  Matrix(std::size_t rows, std::size_t cols, Complex* data, std::size_t capacity)
      : rows_(rows), cols_(cols), data_(data), capacity_(capacity) {}
  // Gives a block back: to the cache of warm blocks when capacity is set (the
  // block holds that many elements), else to the system.
  static void release_block(Complex* data, std::size_t capacity) noexcept;

  std::ptrdiff_t leading_dimension() const noexcept { return static_cast<std::ptrdiff_t>(rows_ == 0 ? 1 : rows_); }

  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  Complex* data_ = nullptr;
  std::size_t capacity_ = 0;  // elements of a cacheable block; 0: freed directly
};

inline MatrixView view(Matrix& m) noexcept { return m.view(); }
inline ConstMatrixView view(const Matrix& m) noexcept { return m.view(); }

// rows x cols zeros (every part +0.0), or OutOfMemory.
Result<Matrix> zeros(std::uint64_t rows, std::uint64_t cols);

// The same for a matrix that is written sparsely (block-diagonal): always
// fresh pages, so that only the pages that are written get faulted in and
// cleared, where a warm block from the cache would be cleared in full.
Result<Matrix> sparse_zeros(std::uint64_t rows, std::uint64_t cols);

// rows x cols elements of unspecified value, or OutOfMemory: for a matrix the
// caller overwrites in full before reading any element. A warm block from the
// cache is then handed out without clearing it.
Result<Matrix> uninitialized(std::uint64_t rows, std::uint64_t cols);

// The cache of freed large blocks that zeros and uninitialized reuse, so that
// repeated work of one size does not fault in and clear fresh pages each time.
struct CacheLimits {
  std::size_t min_block_bytes;  // smaller blocks go straight back to the system
  std::size_t max_blocks;       // blocks retained at most
  std::size_t max_bytes;        // bytes retained at most; no larger block is kept
};
inline constexpr CacheLimits cache_limits{std::size_t{1} << 20, 16, std::size_t{256} << 20};
// Beyond those limits the cache keeps one block at a time of at most
// large_block_max_bytes and 1/large_block_memory_fraction of physical memory;
// the first cache operation that finds it unused for over large_block_decay frees it.
inline constexpr std::size_t large_block_max_bytes = std::size_t{1} << 30;
inline constexpr std::size_t large_block_memory_fraction = 8;
inline constexpr std::chrono::seconds large_block_decay{10};

struct CacheUsage {
  std::size_t blocks;
  std::size_t bytes;
};
// What the cache retains now, the large block included.
CacheUsage cache_usage() noexcept;
// The byte limit of the large block in this process (0: none is kept).
std::size_t large_block_limit() noexcept;
// Returns every retained block to the system.
void release_cache() noexcept;

// Keeps freed C-library blocks of up to `bytes` (capped at the C library's
// own limit) warm: served from its heap and not returned to the system on
// free, so that buffers of that size, which std::vector takes from the C
// library, are not mapped and page-faulted afresh on every use. On glibc this
// raises the dynamic mmap threshold the way freeing a mapped block of that
// size does (no mallopt: the library keeps adjusting it); a no-op elsewhere.
void keep_heap_warm(std::size_t bytes) noexcept;

// count complex zeros, or OutOfMemory.
Result<std::vector<Complex>> filled(std::uint64_t count);

// count copies of value in a vector, or OutOfMemory(count, sizeof(T)).
template <class T>
Result<std::vector<T>> try_vector(std::uint64_t count, const T& value = T{}) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, std::uint64_t{sizeof(T)}, &bytes)) {
    return Error::out_of_memory(count, sizeof(T));
  }
  if (count >= max_elements || bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
    return Error::out_of_memory(count, sizeof(T));
  }
  try {
    return std::vector<T>(static_cast<std::size_t>(count), value);
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(count, sizeof(T));
  } catch (const std::length_error&) {
    return Error::out_of_memory(count, sizeof(T));
  }
}

// Capacity for count elements in v, its elements kept, or OutOfMemory(count,
// sizeof(T)). Up to count elements can then be added without allocating.
template <class T>
Status try_reserve(std::vector<T>& v, std::uint64_t count) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, std::uint64_t{sizeof(T)}, &bytes) || count >= max_elements ||
      bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
    return Error::out_of_memory(count, sizeof(T));
  }
  try {
    v.reserve(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(count, sizeof(T));
  } catch (const std::length_error&) {
    return Error::out_of_memory(count, sizeof(T));
  }
  return {};
}

// A vector of count value-initialized elements (none copied, T may be
// move-only), or OutOfMemory, for a large buffer. Such buffers are taken and
// freed by every call, usually beside a result of about their size: the heap
// is kept warm for both.
template <class T>
Result<std::vector<T>> try_large_vector(std::uint64_t count) {
  std::vector<T> v;
  std::uint64_t bytes = 0;
  if (!__builtin_mul_overflow(count, std::uint64_t{sizeof(T)}, &bytes) && bytes <= PTRDIFF_MAX) {
    keep_heap_warm(static_cast<std::size_t>(2 * bytes));
  }
  Status reserved = try_reserve(v, count);
  if (!reserved.ok()) return std::move(reserved).error();
  v.resize(static_cast<std::size_t>(count));
  return v;
}

}  // namespace quorix_core::numerics::memory

namespace quorix_core {
using numerics::memory::Matrix;
}  // namespace quorix_core
