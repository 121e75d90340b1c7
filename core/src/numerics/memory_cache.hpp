// The cache of freed large matrix blocks behind numerics/memory.hpp. Every
// operation takes the current time, so the decay of the one block above the
// ordinary limits follows the caller's clock (the process uses the steady
// clock; tests pass their own times).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "numerics/complex.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::numerics::memory {

class BlockCache {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Blocks an operation took out of the cache, for the caller to free
  // outside the lock.
  struct Released {
    std::array<Complex*, cache_limits.max_blocks + 1> blocks{};
    std::size_t count = 0;

    void add(Complex* block) noexcept { blocks[count++] = block; }
  };

  constexpr BlockCache() = default;

  // The elements of a block the cache may retain: the ordinary range, or one
  // block up to large_limit_bytes (0 when no such block may be kept).
  static bool cacheable(std::size_t elements, std::size_t large_limit_bytes) noexcept;

  // A retained block of at least n elements and at most 3/2 of n, the
  // smallest such, or nullptr; *capacity is set to its size.
  Complex* take(std::size_t n, std::size_t* capacity, Time now, Released& released) noexcept;

  // Retains a freed block of `capacity` elements. An ordinary block drops the
  // oldest ordinary ones to stay within cache_limits; a block above those
  // limits and within large_limit_bytes replaces the large block held, any
  // other is released at once.
  void keep(Complex* data, std::size_t capacity, std::size_t large_limit_bytes, Time now,
            Released& released) noexcept;

  // Every retained block.
  void clear(Released& released) noexcept;

  // What the cache retains after dropping an expired large block.
  CacheUsage usage(Time now, Released& released) noexcept;

  void lock() noexcept { lock_.lock(); }
  void unlock() noexcept { lock_.unlock(); }

 private:
  struct CachedBlock {
    Complex* data;
    std::size_t capacity;  // elements
    std::uint64_t freed;   // order of release: smaller is older
  };

  // Drops the large block once it has been unused for longer than large_block_decay.
  void expire(Time now, Released& released) noexcept;

  std::mutex lock_;
  std::array<CachedBlock, cache_limits.max_blocks> blocks_{};
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
  Complex* large_ = nullptr;
  std::size_t large_capacity_ = 0;
  Time large_freed_{};
};

}  // namespace quorix_core::numerics::memory
