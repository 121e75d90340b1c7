/*
 * Keeps freed matrix blocks in a fixed array of ordinary blocks plus one slot for a large block,
 * all guarded by one mutex. take serves the smallest retained block whose capacity lies between
 * the request and 3/2 of it, and keep stores a freed block, evicting the oldest ordinary blocks to
 * stay within the block and byte limits. Each locked operation except clear first drops a large
 * block left unused beyond the decay. Every dropped pointer goes into the caller's Released list,
 * so it is freed outside the lock.
 */
#include "numerics/memory_cache.hpp"

namespace quorix_core::numerics::memory {

namespace {

constexpr std::size_t element_bytes = sizeof(Complex);
constexpr std::size_t min_cached_elements = cache_limits.min_block_bytes / element_bytes;
constexpr std::size_t max_cached_elements = cache_limits.max_bytes / element_bytes;
// A reused block holds at most 3/2 of the request.
constexpr std::size_t reuse_slack_numerator = 3, reuse_slack_denominator = 2;

bool fits(std::size_t capacity, std::size_t n) noexcept {
  // For n = 1000 this accepts capacities 1000 through 1500, since 1500 * 2 <= 1000 * 3.
  return capacity >= n && capacity * reuse_slack_denominator <= n * reuse_slack_numerator;
}

}  // namespace

bool BlockCache::cacheable(std::size_t elements, std::size_t large_limit_bytes) noexcept {
  if (elements < min_cached_elements) return false;
  // With large_limit_bytes 0 only the ordinary range qualifies, because elements is at least
  // min_cached_elements here.
  return elements <= max_cached_elements || elements <= large_limit_bytes / element_bytes;
}

void BlockCache::expire(Time now, Released& released) noexcept {
  if (large_ != nullptr && now - large_freed_ > large_block_decay) {
    released.add(large_);
    large_ = nullptr;
    large_capacity_ = 0;
  }
}

Complex* BlockCache::take(std::size_t n, std::size_t* capacity, Time now, Released& released) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  expire(now, released);
  std::size_t best = count_;
  for (std::size_t k = 0; k < count_; ++k) {
    const std::size_t c = blocks_[k].capacity;
    if (!fits(c, n)) continue;
    if (best == count_ || c < blocks_[best].capacity) best = k;
  }
  const bool large_fits = large_ != nullptr && fits(large_capacity_, n);
  // The large block wins only when it is strictly smaller than the best ordinary fit, so on a tie
  // the ordinary block is used.
  if (large_fits && (best == count_ || large_capacity_ < blocks_[best].capacity)) {
    Complex* data = large_;
    *capacity = large_capacity_;
    large_ = nullptr;
    large_capacity_ = 0;
    return data;
  }
  if (best == count_) return nullptr;
  Complex* data = blocks_[best].data;
  *capacity = blocks_[best].capacity;
  bytes_ -= *capacity * element_bytes;
  // Moving the last entry into the hole reorders the array; age is kept in freed, so eviction is
  // unaffected.
  blocks_[best] = blocks_[--count_];
  return data;
}

void BlockCache::keep(Complex* data, std::size_t capacity, std::size_t large_limit_bytes, Time now,
                      Released& released) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  expire(now, released);
  const std::size_t bytes = capacity * element_bytes;
  if (capacity > max_cached_elements) {
    if (capacity > large_limit_bytes / element_bytes) {
      released.add(data);
      return;
    }
    // One large block at a time: the newer one stays.
    if (large_ != nullptr) released.add(large_);
    large_ = data;
    large_capacity_ = capacity;
    large_freed_ = now;
    return;
  }
  while (count_ == cache_limits.max_blocks || bytes_ + bytes > cache_limits.max_bytes) {
    std::size_t oldest = 0;
    for (std::size_t k = 1; k < count_; ++k)
      if (blocks_[k].freed < blocks_[oldest].freed) oldest = k;
    released.add(blocks_[oldest].data);
    bytes_ -= blocks_[oldest].capacity * element_bytes;
    blocks_[oldest] = blocks_[--count_];
  }
  // clock_ increases on every keep, so a later block always has a larger freed value.
  blocks_[count_++] = CachedBlock{data, capacity, ++clock_};
  bytes_ += bytes;
}

void BlockCache::clear(Released& released) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  for (std::size_t k = 0; k < count_; ++k) released.add(blocks_[k].data);
  if (large_ != nullptr) released.add(large_);
  count_ = 0;
  bytes_ = 0;
  large_ = nullptr;
  large_capacity_ = 0;
}

CacheUsage BlockCache::usage(Time now, Released& released) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  expire(now, released);
  const bool large = large_ != nullptr;
  // large_capacity_ is 0 whenever no large block is held, so it then adds no bytes.
  return {count_ + (large ? 1 : 0), bytes_ + large_capacity_ * element_bytes};
}

}  // namespace quorix_core::numerics::memory
