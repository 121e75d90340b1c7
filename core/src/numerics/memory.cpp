#include "numerics/memory.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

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
Complex* allocate_fresh(std::uint64_t n, bool zeroed, bool huge_pages) {
  if (n >= max_elements || n * element_bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) return nullptr;
  const auto bytes = static_cast<std::size_t>(n * element_bytes);
  void* data = zeroed ? std::calloc(static_cast<std::size_t>(n), element_bytes) : std::malloc(bytes);
  if (data != nullptr && huge_pages) advise_block(data, bytes);
  return static_cast<Complex*>(data);
}

// ---- The cache of warm blocks ----------------------------------------------------------------------
//
// The C library serves blocks of this size with fresh mappings and unmaps
// them on free, so every new matrix pays the page faults and the kernel's
// clearing of its pages again. Freed blocks of at least min_block_bytes are
// kept instead, within the limits, and a request takes the smallest one that
// holds it and is not much larger (at most reuse_slack times the request);
// the blocks freed longest ago make room for new ones. Blocks are freed
// outside the lock. The lock is taken around fork, so a child never inherits
// it held by a thread it does not have.

constexpr std::size_t min_cached_elements = cache_limits.min_block_bytes / element_bytes;
constexpr std::size_t max_cached_elements = cache_limits.max_bytes / element_bytes;
// A reused block holds at most 3/2 of the request.
constexpr std::size_t reuse_slack_numerator = 3, reuse_slack_denominator = 2;

struct CachedBlock {
  Complex* data;
  std::size_t capacity;  // elements
  std::uint64_t freed;   // order of release: smaller is older
};

class BlockCache {
 public:
  // A retained block of at least n elements, or nullptr; *capacity is set to its size.
  Complex* take(std::size_t n, std::size_t* capacity) noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    std::size_t best = count_;
    for (std::size_t k = 0; k < count_; ++k) {
      const std::size_t c = blocks_[k].capacity;
      if (c < n || c * reuse_slack_denominator > n * reuse_slack_numerator) continue;
      if (best == count_ || c < blocks_[best].capacity) best = k;
    }
    if (best == count_) return nullptr;
    Complex* data = blocks_[best].data;
    *capacity = blocks_[best].capacity;
    bytes_ -= *capacity * element_bytes;
    blocks_[best] = blocks_[--count_];
    return data;
  }

  // Keeps the block, dropping the oldest ones to stay within the limits;
  // writes the blocks to free into evicted and returns their number.
  std::size_t keep(Complex* data, std::size_t capacity, std::array<Complex*, cache_limits.max_blocks>& evicted) noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    const std::size_t bytes = capacity * element_bytes;
    std::size_t dropped = 0;
    while (count_ == cache_limits.max_blocks || bytes_ + bytes > cache_limits.max_bytes) {
      std::size_t oldest = 0;
      for (std::size_t k = 1; k < count_; ++k)
        if (blocks_[k].freed < blocks_[oldest].freed) oldest = k;
      evicted[dropped++] = blocks_[oldest].data;
      bytes_ -= blocks_[oldest].capacity * element_bytes;
      blocks_[oldest] = blocks_[--count_];
    }
    blocks_[count_++] = CachedBlock{data, capacity, ++clock_};
    bytes_ += bytes;
    return dropped;
  }

  // Empties the cache into blocks; returns their number.
  std::size_t clear(std::array<Complex*, cache_limits.max_blocks>& blocks) noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    const std::size_t n = count_;
    for (std::size_t k = 0; k < n; ++k) blocks[k] = blocks_[k].data;
    count_ = 0;
    bytes_ = 0;
    return n;
  }

  CacheUsage usage() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    return {count_, bytes_};
  }

  void lock() noexcept { lock_.lock(); }
  void unlock() noexcept { lock_.unlock(); }

 private:
  std::mutex lock_;
  std::array<CachedBlock, cache_limits.max_blocks> blocks_{};
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
};

// Constant-initialised and never destroyed in effect (trivial destructor), so
// matrices freed during exit still find it.
constinit BlockCache CACHE;

// The forking thread holds the lock across fork; parent and child release it.
[[maybe_unused]] const int fork_handlers = pthread_atfork([] { CACHE.lock(); }, [] { CACHE.unlock(); },
                                                          [] { CACHE.unlock(); });

bool cacheable(std::size_t n) noexcept { return n >= min_cached_elements && n <= max_cached_elements; }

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

void advise_huge_pages(void* data, std::size_t bytes) noexcept { advise_block(data, bytes); }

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
    Complex* data = allocate_fresh(n, true, false);
    if (data == nullptr) return allocation_failure(n);
    return Matrix(rows, cols, data, 0);
  }
  if (!cacheable(n)) {
    Complex* data = allocate_fresh(n, fill == Fill::zeros, true);
    if (data == nullptr) return allocation_failure(n);
    return Matrix(rows, cols, data, 0);
  }
  std::size_t capacity = 0;
  if (Complex* data = CACHE.take(n, &capacity)) {
    if (fill == Fill::zeros) std::memset(static_cast<void*>(data), 0, n * element_bytes);
    return Matrix(rows, cols, data, capacity);
  }
  Complex* data = allocate_fresh(n, fill == Fill::zeros, true);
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
  std::array<Complex*, cache_limits.max_blocks> evicted;
  const std::size_t dropped = CACHE.keep(data, capacity, evicted);
  for (std::size_t k = 0; k < dropped; ++k) std::free(evicted[k]);
}

CacheUsage cache_usage() noexcept { return CACHE.usage(); }

void release_cache() noexcept {
  std::array<Complex*, cache_limits.max_blocks> blocks;
  const std::size_t n = CACHE.clear(blocks);
  for (std::size_t k = 0; k < n; ++k) std::free(blocks[k]);
}

Result<Matrix> Matrix::try_clone() const {
  auto copy = uninitialized(rows_, cols_);
  if (!copy) return copy;
  if (size() != 0) std::memcpy(copy->data(), data_, size() * sizeof(Complex));
  return copy;
}

Result<std::vector<Complex>> filled(std::uint64_t count) { return try_vector<Complex>(count); }

}  // namespace quorix_core::numerics::memory
