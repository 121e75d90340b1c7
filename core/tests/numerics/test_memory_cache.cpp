#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "linalg/products.hpp"
#include "numerics/memory.hpp"
#include "numerics/memory_cache.hpp"
#include "saved.hpp"
#include "smatrix/stored.hpp"
#include "tmatrix/metric.hpp"

namespace quorix_core::numerics::memory {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;
// Rows of a one-column matrix of the given bytes.
constexpr std::uint64_t rows_of(std::size_t bytes) { return bytes / sizeof(Complex); }

bool all_positive_zero(const Matrix& m) {
  for (std::size_t k = 0; k < m.size(); ++k) {
    const Complex z = m.data()[k];
    if (z.re != 0.0 || z.im != 0.0 || std::signbit(z.re) || std::signbit(z.im)) return false;
  }
  return true;
}

void fill(Matrix& m, Complex value) {
  for (std::size_t k = 0; k < m.size(); ++k) m.data()[k] = value;
}

// A freed block comes back for a request it holds without much waste: zeros
// clears it, an uninitialized request and a clone take it as it is.
TEST(MemoryCache, WarmBlocksAreReusedAndZerosClearsThem) {
  release_cache();
  const Complex poison{-std::numeric_limits<double>::quiet_NaN(), -0.0};
  const struct {
    const char* name;
    std::uint64_t rows;     // the second request, after a 2 MiB block was freed
    bool zeroed;
    bool reused;
  } cases[] = {
      {"same size, zeros", rows_of(2 * mib), true, true},
      {"same size, uninitialized", rows_of(2 * mib), false, true},
      {"smaller, zeros", rows_of(2 * mib) - 1000, true, true},
      {"two thirds", rows_of(2 * mib) * 2 / 3 + 1, true, true},
      {"much smaller", rows_of(2 * mib) / 2, true, false},
      {"larger", rows_of(2 * mib) + 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release_cache();
    const Complex* block = nullptr;
    {
      auto first = uninitialized(rows_of(2 * mib), 1);
      ASSERT_TRUE(first.ok());
      fill(*first, poison);
      block = first->data();
    }
    EXPECT_EQ(cache_usage().blocks, 1u);
    EXPECT_EQ(cache_usage().bytes, 2 * mib);
    auto second = c.zeroed ? zeros(c.rows, 1) : uninitialized(c.rows, 1);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->data() == block, c.reused);
    EXPECT_EQ(cache_usage().blocks, c.reused ? 0u : 1u);
    if (c.zeroed) {
      EXPECT_TRUE(all_positive_zero(*second));
    }
  }

  // A clone of a cached size holds the source's values exactly.
  release_cache();
  auto source = uninitialized(rows_of(mib), 2);
  ASSERT_TRUE(source.ok());
  for (std::size_t k = 0; k < source->size(); ++k) source->data()[k] = Complex{double(k), -double(k)};
  { auto warm = zeros(rows_of(mib), 2); }
  auto copy = source->try_clone();
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(std::memcmp(copy->data(), source->data(), source->size() * sizeof(Complex)), 0);

  // A block moved into another matrix is cached once, when its last owner goes.
  release_cache();
  {
    auto a = zeros(rows_of(mib), 1);
    ASSERT_TRUE(a.ok());
    Matrix b = std::move(*a);
    Matrix c;
    c = std::move(b);
    EXPECT_EQ(cache_usage().blocks, 0u);
  }
  EXPECT_EQ(cache_usage().blocks, 1u);
  release_cache();
  EXPECT_EQ(cache_usage().blocks, 0u);
  EXPECT_EQ(cache_usage().bytes, 0u);
}

// The cache never holds more than its block count or bytes, keeps no block
// below its minimum or above its byte limit, and sparse matrices bypass it.
TEST(MemoryCache, RetainedBlocksAndBytesStayWithinTheLimits) {
  release_cache();
  {
    std::vector<Matrix> many;
    for (std::size_t k = 0; k < cache_limits.max_blocks + 4; ++k) many.push_back(*uninitialized(rows_of(mib), 1));
  }
  EXPECT_EQ(cache_usage().blocks, cache_limits.max_blocks);
  EXPECT_EQ(cache_usage().bytes, cache_limits.max_blocks * mib);

  release_cache();
  // Untouched blocks: only their address space is taken.
  const std::size_t big = cache_limits.max_bytes / 2 + mib;
  {
    auto a = uninitialized(rows_of(big), 1);
    auto b = uninitialized(rows_of(big), 1);
    ASSERT_TRUE(a.ok() && b.ok());
  }
  EXPECT_EQ(cache_usage().blocks, 1u);
  EXPECT_EQ(cache_usage().bytes, big);

  release_cache();
  {
    // Above the one large block's limit too (untouched: address space only).
    auto too_big = uninitialized(rows_of(std::max(large_block_limit(), cache_limits.max_bytes)) + 1, 1);
    auto small = zeros(rows_of(cache_limits.min_block_bytes) - 1, 1);
    auto sparse = sparse_zeros(rows_of(4 * mib), 1);
    ASSERT_TRUE(too_big.ok() && small.ok() && sparse.ok());
    EXPECT_TRUE(all_positive_zero(*small) && all_positive_zero(*sparse));
  }
  EXPECT_EQ(cache_usage().blocks, 0u);
  EXPECT_EQ(cache_usage().bytes, 0u);

  // The oldest blocks make room: a fresh block of a new size is kept.
  release_cache();
  {
    std::vector<Matrix> many;
    for (std::size_t k = 0; k < cache_limits.max_blocks; ++k) many.push_back(*uninitialized(rows_of(mib), 1));
  }
  const Complex* newest = nullptr;
  {
    auto m = uninitialized(rows_of(3 * mib), 1);
    newest = m->data();
  }
  EXPECT_EQ(cache_usage().blocks, cache_limits.max_blocks);
  EXPECT_EQ(cache_usage().bytes, (cache_limits.max_blocks - 1) * mib + 3 * mib);
  auto again = uninitialized(rows_of(3 * mib), 1);
  EXPECT_EQ(again->data(), newest);
  release_cache();
}

// One block above the ordinary limits is kept, within its own limit, until a
// cache operation finds it unused for more than the decay time; the ordinary
// blocks keep their limits beside it. A cache of its own with stand-in block
// addresses (never dereferenced) and the times passed in.
TEST(MemoryCache, OneLargeBlockIsReusedUntilItDecays) {
  using Time = BlockCache::Time;
  const auto block = [](std::uintptr_t k) { return reinterpret_cast<Complex*>(k << 12); };
  const std::size_t limit = std::size_t{1} << 30, large = rows_of(300 * mib);
  const Time t0{};
  BlockCache cache;
  BlockCache::Released released;
  const auto usage = [&](Time now) { return cache.usage(now, released); };

  // Which sizes may be kept at all.
  const struct {
    std::size_t elements, limit;
    bool cacheable;
  } sizes[] = {
      {rows_of(cache_limits.min_block_bytes) - 1, limit, false},
      {rows_of(cache_limits.max_bytes), 0, true},
      {rows_of(cache_limits.max_bytes) + 1, 0, false},
      {rows_of(cache_limits.max_bytes) + 1, limit, true},
      {rows_of(limit), limit, true},
      {rows_of(limit) + 1, limit, false},
  };
  for (const auto& c : sizes) EXPECT_EQ(BlockCache::cacheable(c.elements, c.limit), c.cacheable) << c.elements;

  // Reused by the next request of its size, or of a bit less; kept again.
  cache.keep(block(1), large, limit, t0, released);
  EXPECT_EQ(usage(t0).blocks, 1u);
  EXPECT_EQ(usage(t0).bytes, 300 * mib);
  std::size_t capacity = 0;
  EXPECT_EQ(cache.take(large / 2, &capacity, t0, released), nullptr);
  EXPECT_EQ(cache.take(large - 5, &capacity, t0 + std::chrono::seconds(9), released), block(1));
  EXPECT_EQ(capacity, large);
  EXPECT_EQ(usage(t0).blocks, 0u);
  cache.keep(block(1), large, limit, t0 + std::chrono::seconds(9), released);

  // One such block at a time: the newer stays, the older is handed back.
  cache.keep(block(2), large + 1, limit, t0 + std::chrono::seconds(10), released);
  ASSERT_EQ(released.count, 1u);
  EXPECT_EQ(released.blocks[0], block(1));
  // Above its limit, or with no large block allowed: handed back at once.
  for (const std::size_t cap : {limit, std::size_t{0}}) {
    released = {};
    cache.keep(block(3), cap == 0 ? large : rows_of(limit) + 1, cap, t0 + std::chrono::seconds(10), released);
    ASSERT_EQ(released.count, 1u);
    EXPECT_EQ(released.blocks[0], block(3));
  }

  // The ordinary limits hold for the rest: a full set of ordinary blocks
  // beside the large one, the oldest of them evicted by one more.
  released = {};
  for (std::uintptr_t k = 0; k <= cache_limits.max_blocks; ++k)
    cache.keep(block(100 + k), rows_of(mib), limit, t0 + std::chrono::seconds(10), released);
  ASSERT_EQ(released.count, 1u);
  EXPECT_EQ(released.blocks[0], block(100));
  EXPECT_EQ(usage(t0 + std::chrono::seconds(20)).blocks, cache_limits.max_blocks + 1);
  EXPECT_EQ(usage(t0 + std::chrono::seconds(20)).bytes, cache_limits.max_blocks * mib + (large + 1) * sizeof(Complex));

  // Unused for exactly the decay time it stays; any later operation frees it,
  // and only it.
  released = {};
  EXPECT_EQ(usage(t0 + std::chrono::seconds(10) + large_block_decay).blocks, cache_limits.max_blocks + 1);
  EXPECT_EQ(released.count, 0u);
  const Time later = t0 + std::chrono::seconds(10) + large_block_decay + std::chrono::nanoseconds(1);
  EXPECT_EQ(cache.take(large, &capacity, later, released), nullptr);
  ASSERT_EQ(released.count, 1u);
  EXPECT_EQ(released.blocks[0], block(2));
  EXPECT_EQ(usage(later).blocks, cache_limits.max_blocks);
  EXPECT_EQ(usage(later).bytes, cache_limits.max_blocks * mib);

  // A reused large block restarts the clock; clear hands back everything.
  cache.keep(block(4), large, limit, later, released);
  released = {};
  EXPECT_EQ(cache.take(large, &capacity, later + large_block_decay, released), block(4));
  cache.keep(block(4), large, limit, later + large_block_decay, released);
  EXPECT_EQ(usage(later + 2 * large_block_decay).blocks, cache_limits.max_blocks + 1);
  cache.clear(released);
  EXPECT_EQ(released.count, cache_limits.max_blocks + 1);
  EXPECT_EQ(usage(later).blocks, 0u);
  EXPECT_EQ(usage(later).bytes, 0u);
}

// The process cache keeps a freed matrix above the ordinary limits for the
// next one of its size; sparse matrices of that size still bypass it.
TEST(MemoryCache, LargeMatrixBlockComesBackForTheNextMatrix) {
  const std::size_t bytes = cache_limits.max_bytes + 64 * mib;
  if (large_block_limit() < bytes) GTEST_SKIP() << "no large block on this machine";
  release_cache();
  const Complex* first = nullptr;
  {
    auto m = uninitialized(rows_of(bytes), 1);  // untouched: address space only
    ASSERT_TRUE(m.ok());
    first = m->data();
  }
  EXPECT_EQ(cache_usage().blocks, 1u);
  EXPECT_EQ(cache_usage().bytes, bytes);
  {
    auto again = uninitialized(rows_of(bytes), 1);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->data(), first);
  }
  release_cache();
  { auto sparse = sparse_zeros(rows_of(bytes), 1); }
  EXPECT_EQ(cache_usage().blocks, 0u);
  release_cache();
}

// Fills the cache with blocks of n elements full of NaN.
void poison_cache(std::uint64_t n) {
  release_cache();
  std::vector<Matrix> blocks;
  for (std::size_t k = 0; k < cache_limits.max_blocks; ++k) {
    blocks.push_back(*uninitialized(n, 1));
    fill(blocks.back(), Complex{std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()});
  }
}

bool same_bits(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

// The callers that take uninitialized matrices and overwrite them give the
// same bits from fresh pages and from warm blocks full of NaN.
TEST(MemoryCache, OverwritingCallersIgnoreWarmContents) {
  constexpr std::size_t n = 300;  // n^2 elements fill a cached block
  auto t = zeros(n, n);
  ASSERT_TRUE(t.ok());
  std::uint64_t state = 12345;  // a linear congruential sequence in [-0.5, 0.5)
  auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return double(state >> 11) / double(std::uint64_t{1} << 53) - 0.5;
  };
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) (*t)(i, j) = Complex{(i == j ? -0.4 : 0.0) + 0.05 * next(), 0.05 * next()};
  std::vector<std::uint8_t> polarizations(n);
  for (std::size_t k = 0; k < n; ++k) polarizations[k] = std::uint8_t(k % 2);

  auto run = [&] {
    std::vector<Matrix> out;
    out.push_back(*linalg::product_views(view(*t), view(*t)));
    out.push_back(*linalg::product_views(view(*t), view(*t).transposed(), linalg::Conjugation::Right));
    out.push_back(*t->try_clone());
    for (const ConstMatrixView source : {view(*t), view(*t).transposed()}) {
      auto stored = smatrix::StoredBlock::copy_view(source);
      const ConstMatrixView v = stored->view();
      auto copy = zeros(v.rows, v.cols);
      for (std::size_t j = 0; j < v.cols; ++j)
        for (std::size_t i = 0; i < v.rows; ++i) (*copy)(i, j) = v(i, j);
      out.push_back(std::move(*copy));
    }
    saved::Bytes state;
    saved::write_matrix(state, view(*t));
    saved::Reader reader(state);
    out.push_back(*saved::read_matrix(reader, n, n));
    for (std::uint8_t kind : {0, 1, 2}) {
      auto m = tmatrix::metric::metric(view(*t), polarizations, {1.0, 1.3}, kind);
      EXPECT_TRUE(m.ok() && m->second.gradient.ok()) << int(kind);
      if (m.ok() && m->second.gradient.ok()) out.push_back(std::move(*m->second.gradient));
    }
    return out;
  };
  release_cache();
  const std::vector<Matrix> fresh = run();
  poison_cache(n * n);
  const std::vector<Matrix> warm = run();
  ASSERT_EQ(fresh.size(), warm.size());
  for (std::size_t k = 0; k < fresh.size(); ++k) EXPECT_TRUE(same_bits(fresh[k], warm[k])) << k;
  release_cache();
}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
// Blocks the C library would map afresh come from its heap once their size
// was made warm: directly, by a large block kept in the cache instead of being
// freed, by a saved state's buffer (twice its size), and by a matrix below the
// cache's range (twice its size: two such blocks are often alive together).
// No mapping is added. Warm sizes only grow, so the cases grow too.
TEST(MemoryCache, WarmHeapServesLargeBlocksWithoutFreshMappings) {
  release_cache();
  struct Case {
    const char* warmed_by;
    std::function<void()> warm;
    std::size_t request;
  };
  const Case cases[] = {
      {"a matrix below the cache", [] { auto m = uninitialized(rows_of(mib / 2), 1); }, mib - 4096},
      {"keep_heap_warm", [] { keep_heap_warm(4 * mib); }, 3 * mib},
      {"a cached block", [] { auto m = uninitialized(rows_of(8 * mib), 1); }, 7 * mib},
      {"a state buffer", [] { auto b = saved::reserve_state(6 * mib); }, 11 * mib},
  };
  for (const Case& c : cases) {
    c.warm();
    const std::size_t mapped = mallinfo2().hblks;
    void* volatile block = std::malloc(c.request);
    EXPECT_EQ(mallinfo2().hblks, mapped) << c.warmed_by;
    std::free(block);
  }
  release_cache();
}
#endif

// Threads allocating and freeing at once never share a live block, and every
// zeros they get is cleared.
TEST(MemoryCache, ConcurrentThreadsNeverShareABlock) {
  release_cache();
  constexpr int thread_count = 8, rounds = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([t, &failures] {
      const Complex mark{double(t), double(-t)};
      std::vector<Matrix> held;
      for (int r = 0; r < rounds; ++r) {
        const std::uint64_t rows = rows_of(mib) + std::uint64_t((r * 7 + t * 3) % 5) * rows_of(mib) / 4;
        auto m = (r % 2 == 0) ? zeros(rows, 1) : uninitialized(rows, 1);
        if (!m.ok() || (r % 2 == 0 && !all_positive_zero(*m))) failures.fetch_add(1);
        fill(*m, mark);
        held.push_back(std::move(*m));
        if (held.size() == 3) {
          for (const Matrix& h : held)
            for (std::size_t k = 0; k < h.size(); k += 997)
              if (!(h.data()[k] == mark)) failures.fetch_add(1);
          held.erase(held.begin());
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(cache_usage().blocks, cache_limits.max_blocks);
  EXPECT_LE(cache_usage().bytes, cache_limits.max_bytes);
  release_cache();
}

// A child forked while another thread works the cache can allocate and free;
// it does not inherit the lock held.
TEST(MemoryCache, ForkedChildAllocatesWhileTheParentIsBusy) {
  release_cache();
  std::atomic<bool> stop{false};
  // Untouched blocks going round the cache: its lock is held much of the time.
  auto churn = [&stop] {
    while (!stop.load(std::memory_order_relaxed)) {
      auto a = uninitialized(rows_of(mib), 1);
      auto b = uninitialized(rows_of(2 * mib), 1);
    }
  };
  std::thread busy[] = {std::thread(churn), std::thread(churn)};
  for (int k = 0; k < 50; ++k) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);  // a hang fails the test instead of blocking it
      bool ok = true;
      for (int r = 0; r < 4; ++r) {
        auto m = zeros(rows_of(mib), 1);
        ok = ok && m.ok() && all_positive_zero(*m);
        auto u = uninitialized(rows_of(2 * mib), 1);
        ok = ok && u.ok();
      }
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "child killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  }
  stop.store(true);
  for (std::thread& t : busy) t.join();
  release_cache();
}

}  // namespace
}  // namespace quorix_core::numerics::memory
