#include "numerics/memory.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "numerics/memory_cache.hpp"

namespace quorix_core::numerics::memory {

namespace {

constexpr std::uint64_t element_bytes = sizeof(Complex);

// n * 16 overflows 64 bits from n = 2^60 on, which gives the "more than" text.
Error allocation_failure(std::uint64_t n) { return Error::out_of_memory(n, element_bytes); }

// Fresh blocks keep the system's ordinary pages; no block asks for huge
// pages. Where the host reclaims freed memory (virtual machines), a huge page
// taken afresh after a few seconds of rest clears at about 0.2 GB/s against
// about 2.2 GB/s for 4 KiB pages, and the reclaim also strikes between calls
// repeated without rest. Warm huge pages save about 0.3 s per GB of faults
// and, for a large matrix written block by block, some TLB misses (a tenth
// to a sixth of such a call), which does not make up for the cold ones.
// Repeated work of one size reuses the warm blocks of the cache below.
//
// calloc leaves untouched pages unmapped and all-zero bits are +0.0.
Complex* allocate_fresh(std::uint64_t n, bool zeroed) {
  if (n >= max_elements || n * element_bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) return nullptr;
  const auto bytes = static_cast<std::size_t>(n * element_bytes);
  void* data = zeroed ? std::calloc(static_cast<std::size_t>(n), element_bytes) : std::malloc(bytes);
  return static_cast<Complex*>(data);
}

// ---- The cache of warm blocks ----------------------------------------------------------------------
//
// The C library serves blocks of this size with fresh mappings and unmaps
// them on free, so every new matrix pays the page faults and the kernel's
// clearing of its pages again. Freed blocks of at least min_block_bytes are
// kept instead (numerics/memory_cache.hpp); blocks are freed outside its
// lock. The lock is taken around fork, so a child never inherits it held by
// a thread it does not have.

// Constant-initialised and never destroyed in effect (trivial destructor), so
// matrices freed during exit still find it.
constinit BlockCache CACHE;

// The forking thread holds the lock across fork; parent and child release it.
[[maybe_unused]] const int fork_handlers = pthread_atfork([] { CACHE.lock(); }, [] { CACHE.unlock(); },
                                                          [] { CACHE.unlock(); });

constexpr std::size_t min_cached_elements = cache_limits.min_block_bytes / element_bytes;

BlockCache::Time now() noexcept { return std::chrono::steady_clock::now(); }

void free_released(const BlockCache::Released& released) noexcept {
  for (std::size_t k = 0; k < released.count; ++k) std::free(released.blocks[k]);
}

std::size_t physical_memory_bytes() noexcept {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
#endif
  return 0;
}

// ---- Warm heap -----------------------------------------------------------------------------------
//
// glibc maps every block at or above its mmap threshold afresh and unmaps it
// on free; freeing such a mapped block raises the threshold to that block's
// size (at most DEFAULT_MMAP_THRESHOLD_MAX, 32 MiB with 64-bit longs) and the
// heap's trim threshold to twice that. Blocks retained by the cache are never
// freed, so that rise would not happen; keep_heap_warm makes it happen with one
// mapped block freed at once (its pages are never touched). Threshold changes
// only grow, so each size is requested once.

#if defined(__GLIBC__)
constexpr std::size_t glibc_default_mmap_threshold = std::size_t{128} << 10;
constexpr std::size_t glibc_max_mmap_threshold = std::size_t{4} * 1024 * 1024 * sizeof(long);
// A request's mapped size adds a header and rounds up to pages; larger blocks
// than the maximum raise nothing, so requests stay this far below it.
constexpr std::size_t glibc_mapping_overhead = std::size_t{64} << 10;
std::atomic<std::size_t> warm_heap_bytes{glibc_default_mmap_threshold};
#endif

}  // namespace

void keep_heap_warm(std::size_t bytes) noexcept {
#if defined(__GLIBC__)
  bytes = std::min(bytes, glibc_max_mmap_threshold - glibc_mapping_overhead);
  std::size_t warm = warm_heap_bytes.load(std::memory_order_relaxed);
  while (warm < bytes) {
    if (warm_heap_bytes.compare_exchange_weak(warm, bytes, std::memory_order_relaxed)) {
      // Through a volatile pointer: the pair must reach the C library.
      void* volatile block = std::malloc(bytes);
      std::free(block);
      return;
    }
  }
#else
  (void)bytes;
#endif
}

std::size_t large_block_limit() noexcept {
  static const std::size_t limit = std::min(large_block_max_bytes, physical_memory_bytes() / large_block_memory_fraction);
  return limit;
}

Result<Matrix> zeros(std::uint64_t rows, std::uint64_t cols) { return Matrix::allocate(rows, cols, Matrix::Fill::zeros); }

Result<Matrix> sparse_zeros(std::uint64_t rows, std::uint64_t cols) {
  return Matrix::allocate(rows, cols, Matrix::Fill::sparse_zeros);
}

Result<Matrix> uninitialized(std::uint64_t rows, std::uint64_t cols) {
  return Matrix::allocate(rows, cols, Matrix::Fill::uninitialized);
}

// A sparsely written matrix takes fresh pages that stay unmapped where it is
// not written, and is not cached: clearing a whole warm block would touch
// every page it leaves alone.
Result<Matrix> Matrix::allocate(std::uint64_t rows, std::uint64_t cols, Fill fill) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(rows, cols, &n)) return Error::out_of_memory_overflow();
  if (n == 0) return Matrix(rows, cols, nullptr, 0);
  if (fill == Fill::sparse_zeros) {
    Complex* data = allocate_fresh(n, true);
    if (data == nullptr) return allocation_failure(n);
    return Matrix(rows, cols, data, 0);
  }
  if (!BlockCache::cacheable(n, large_block_limit())) {
    // Blocks below the cache's range come from the C library's heap; two of
    // a size alive at once stay there instead of being mapped afresh.
    if (n < min_cached_elements) keep_heap_warm(2 * n * element_bytes);
    Complex* data = allocate_fresh(n, fill == Fill::zeros);
    if (data == nullptr) return allocation_failure(n);
    return Matrix(rows, cols, data, 0);
  }
  std::size_t capacity = 0;
  BlockCache::Released released;
  Complex* data = CACHE.take(n, &capacity, now(), released);
  free_released(released);
  if (data != nullptr) {
    if (fill == Fill::zeros) std::memset(static_cast<void*>(data), 0, n * element_bytes);
    return Matrix(rows, cols, data, capacity);
  }
  data = allocate_fresh(n, fill == Fill::zeros);
  if (data == nullptr) return allocation_failure(n);
  return Matrix(rows, cols, data, n);
}

void Matrix::release_block(Complex* data, std::size_t capacity) noexcept {
  if (data == nullptr) return;
  if (capacity == 0) {
    std::free(data);
    return;
  }
  // The C library would have raised its mmap threshold on freeing the block.
  keep_heap_warm(capacity * element_bytes);
  BlockCache::Released released;
  CACHE.keep(data, capacity, large_block_limit(), now(), released);
  free_released(released);
}

CacheUsage cache_usage() noexcept {
  BlockCache::Released released;
  const CacheUsage usage = CACHE.usage(now(), released);
  free_released(released);
  return usage;
}

void release_cache() noexcept {
  BlockCache::Released released;
  CACHE.clear(released);
  free_released(released);
}

Result<Matrix> Matrix::try_clone() const {
  auto copy = uninitialized(rows_, cols_);
  if (!copy) return copy;
  if (size() != 0) std::memcpy(copy->data(), data_, size() * sizeof(Complex));
  return copy;
}

Result<std::vector<Complex>> filled(std::uint64_t count) { return try_vector<Complex>(count); }

}  // namespace quorix_core::numerics::memory
