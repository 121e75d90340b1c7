#include "numerics/memory.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quorix_core::numerics::memory {

namespace {

constexpr std::uint64_t element_bytes = sizeof(Complex);

// n * 16 overflows 64 bits from n = 2^60 on, which gives the "more than" text.
Error allocation_failure(std::uint64_t n) { return Error::out_of_memory(n, element_bytes); }

// calloc leaves untouched pages unmapped and all-zero bits are +0.0.
Complex* allocate_zeroed(std::uint64_t n) {
  if (n >= max_elements || n * element_bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) return nullptr;
  return static_cast<Complex*>(std::calloc(static_cast<std::size_t>(n), element_bytes));
}

}  // namespace

Result<Matrix> zeros(std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(rows, cols, &n)) return Error::out_of_memory_overflow();
  if (n == 0) return Matrix(rows, cols, nullptr);
  Complex* data = allocate_zeroed(n);
  if (data == nullptr) return allocation_failure(n);
  return Matrix(rows, cols, data);
}

Result<Matrix> Matrix::try_clone() const {
  auto copy = zeros(rows_, cols_);
  if (!copy) return copy;
  if (size() != 0) std::memcpy(copy->data(), data_, size() * sizeof(Complex));
  return copy;
}

void advise_huge_pages(Matrix& matrix) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;  // 2 MiB
  const std::size_t bytes = matrix.size() * sizeof(Complex);
  if (bytes < 2 * huge_page) return;
  // The whole pages inside the allocation; the hint fails harmlessly.
  const auto first = reinterpret_cast<std::uintptr_t>(matrix.data());
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;
  const auto page = static_cast<std::uintptr_t>(page_size);
  const std::uintptr_t begin = (first + page - 1) / page * page, end = (first + bytes) / page * page;
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)matrix;
#endif
}

Result<std::vector<Complex>> filled(std::uint64_t count) { return try_vector<Complex>(count); }

}  // namespace quorix_core::numerics::memory
