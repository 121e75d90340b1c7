#include "numerics/memory.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorix_core::numerics::memory {

namespace {

constexpr std::uint64_t element_bytes = sizeof(Complex);

// n * 16 overflows 64 bits from n = 2^60 on, which gives the "more than" text.
Error allocation_failure(std::uint64_t n) { return Error::out_of_memory(n, element_bytes); }

// Large blocks ask for huge pages: their first touch then faults once per
// 2 MiB instead of once per 4 KiB, which dominates filling a fresh result.
// The advice covers the aligned interior only; it is a hint and may be ignored.
// Above a GiB the kernel's compaction to find that many huge pages can cost
// more than the faults it saves (measured: a 3.4 GB buffer filled twice as
// slowly), so those blocks keep ordinary pages.
constexpr std::size_t huge_page_bytes = std::size_t{1} << 21;
constexpr std::size_t huge_advice_bytes = std::size_t{4} << 20;
constexpr std::size_t huge_advice_limit = std::size_t{1} << 30;

void advise_block(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < huge_advice_bytes || bytes > huge_advice_limit) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + huge_page_bytes - 1) & ~(std::uintptr_t{huge_page_bytes} - 1);
  const std::uintptr_t last = (begin + bytes) & ~(std::uintptr_t{huge_page_bytes} - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// calloc leaves untouched pages unmapped and all-zero bits are +0.0.
Complex* allocate_zeroed(std::uint64_t n, bool huge_pages) {
  if (n >= max_elements || n * element_bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) return nullptr;
  const auto bytes = static_cast<std::size_t>(n * element_bytes);
  void* data = std::calloc(static_cast<std::size_t>(n), element_bytes);
  if (data != nullptr && huge_pages) advise_block(data, bytes);
  return static_cast<Complex*>(data);
}

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) noexcept { advise_block(data, bytes); }

Result<Matrix> zeros(std::uint64_t rows, std::uint64_t cols) { return Matrix::zeroed(rows, cols, true); }

Result<Matrix> sparse_zeros(std::uint64_t rows, std::uint64_t cols) { return Matrix::zeroed(rows, cols, false); }

Result<Matrix> Matrix::zeroed(std::uint64_t rows, std::uint64_t cols, bool huge_pages) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(rows, cols, &n)) return Error::out_of_memory_overflow();
  if (n == 0) return Matrix(rows, cols, nullptr);
  Complex* data = allocate_zeroed(n, huge_pages);
  if (data == nullptr) return allocation_failure(n);
  return Matrix(rows, cols, data);
}

Result<Matrix> Matrix::try_clone() const {
  auto copy = zeros(rows_, cols_);
  if (!copy) return copy;
  if (size() != 0) std::memcpy(copy->data(), data_, size() * sizeof(Complex));
  return copy;
}

Result<std::vector<Complex>> filled(std::uint64_t count) { return try_vector<Complex>(count); }

}  // namespace quorix_core::numerics::memory
