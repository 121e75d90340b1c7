/*
 * Exercises the parallel helpers: the chunk plan and `run_chunks`, `try_map`, `try_slots`,
 * `populate_pages`, `try_fill_chunks`, `try_fold_ordered` and `try_for_each`. Most tests set the
 * pool size with a `ScopedRequest` and run both the sequential path (flag false) and the pooled
 * path (flag true). They then check four things: results land in index order, each body runs at
 * most once, and the failure reported is the lowest failing index or chunk whatever the
 * scheduling. Floating-point sums are also checked to be bitwise equal across thread counts, and
 * the caller's flush-to-zero mode is checked to be cleared inside the calls and restored after
 * them.
 */
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "numerics/fpmode.hpp"
#include "numerics/parallel.hpp"
#include "threads.hpp"
#include "threads/support.hpp"
#include "threads/worker_pool.hpp"

namespace quorix_core::numerics::parallel {
namespace {

using quorix_core::testing::ScopedRequest;
using threads::worker_pool::on_worker;

// One thread exercises the sequential fallback even when the parallel flag is set, since pooling
// needs at least two threads.
constexpr std::size_t thread_counts[] = {1, 2, 16};

// The index is built into the message, so comparing two errors with EXPECT_EQ checks which index
// was reported and not just the kind.
Error failure_at(std::size_t i) { return Error::invalid("element " + std::to_string(i)); }

// Contributions whose floating-point sum depends on the order of addition.
double contribution(std::size_t i) { return std::ldexp(1.0 + static_cast<double>(i % 7) / 3.0, (i * 37) % 60 - 30); }

// Reinterprets the double's bytes, so comparisons are bitwise: a last-bit rounding difference or
// -0.0 against +0.0 counts as a mismatch.
std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// The count is ceil(n / size), and the last chunk is clamped to n. For n = 10 and size 3 there are
// 4 chunks, and the last one covers [9, 10). A size of 0 behaves like 1, so 5 items give 5 chunks
// with the last at [4, 5). An empty input gives no chunks.
TEST(ChunkKernel, CutsDependOnlyOnTheCountAndTheSize) {
  const struct {
    std::size_t n, size, count, last_begin, last_end;
  } cases[] = {{0, 3, 0, 0, 0}, {1, 3, 1, 0, 1}, {10, 3, 4, 9, 10}, {9, 3, 3, 6, 9}, {5, 0, 5, 4, 5}, {7, 100, 1, 0, 7}};
  for (const auto& c : cases) {
    const Chunks chunks(c.n, c.size);
    ASSERT_EQ(chunks.count(), c.count) << c.n << " " << c.size;
    // With no chunks there is no last chunk to ask about.
    if (c.count == 0) continue;
    EXPECT_EQ(chunks.begin(c.count - 1), c.last_begin);
    EXPECT_EQ(chunks.end(c.count - 1), c.last_end);
  }
}

// combine runs on the calling thread in chunk order: right after each body on
// one thread, after all bodies on the pool, and never after a failing body there.
TEST(ChunkKernel, CombinesInChunkOrderOnTheCaller) {
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    for (const bool parallel : {false, true}) {
      // On the pool, combine runs only after every body has finished. Otherwise each combine
      // follows its own body, so body j has run j + 1 bodies by then.
      const bool pooled = parallel && threads >= 2;
      // With failing = 40, every chunk j >= 4 fails (j * 10 >= 40). With 1000, none fails because
      // the largest begin is 990.
      for (const std::size_t failing : {std::size_t{40}, std::size_t{1000}}) {
        std::vector<std::atomic<int>> ran(100);
        std::atomic<std::size_t> bodies{0};
        std::vector<std::size_t> combined;
        Status s = run_chunks(
            Chunks(1000, 10), parallel, Guard::none,
            [&](std::size_t j) -> Status {
              ran[j]++;
              bodies++;
              if (j * 10 >= failing) return failure_at(j);
              return {};
            },
            [&](std::size_t j) -> Status {
              EXPECT_FALSE(on_worker());
              // On the pool with a failure, combine must never be called, so the 0 here is never
              // actually checked.
              EXPECT_EQ(bodies.load(), pooled ? (failing < 1000 ? 0u : 100u) : j + 1);
              combined.push_back(j);
              return {};
            });
        // Each of the 100 chunk bodies runs at most once on either path.
        for (auto& r : ran) ASSERT_LE(r.load(), 1);
        if (failing < 1000) {
          ASSERT_FALSE(s.ok());
          // Chunks 4 through 99 all fail; the lowest, chunk 4, is the one reported.
          EXPECT_EQ(s.error(), failure_at(4));
          // Sequentially, chunks 0..3 are combined before body 4 fails. On the pool, no combine
          // happens at all once any body has failed.
          EXPECT_EQ(combined, (pooled ? std::vector<std::size_t>{} : std::vector<std::size_t>{0, 1, 2, 3}));
          // Chunks 0..4 must have run on both paths; the pool may also have run later chunks.
          for (std::size_t j = 0; j <= 4; ++j) EXPECT_EQ(ran[j].load(), 1);
        } else {
          ASSERT_TRUE(s.ok());
          ASSERT_EQ(combined.size(), 100u);
          for (std::size_t j = 0; j < 100; ++j) EXPECT_EQ(combined[j], j);
        }
      }
    }
  }
}

// 2^61 doubles need 2^64 bytes, which overflows a 64-bit size. The request must fail as
// OutOfMemory before the callback is called even once.
TEST(ParallelMap, ImpossibleCountIsOutOfMemoryBeforeAnyCall) {
  ScopedRequest request(4);
  for (const bool parallel : {false, true}) {
    int calls = 0;
    auto r = try_map(std::size_t{1} << 61, parallel, [&](std::size_t) -> Result<double> {
      ++calls;
      return 0.0;
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::OutOfMemory);
    EXPECT_EQ(calls, 0);
  }
}

// `try_slots` must return value-initialised elements, whether it zeroes them on the caller or
// touches the pages on the pool.
TEST(PooledSlots, ZeroedSlotsOfEverySizeOnAnyPath) {
  // Around the size from which pages are faulted in on the pool, and across
  // a piece boundary; an odd element size leaves the buffer unaligned to pages.
  struct Odd {
    double value[3] = {0.0, 0.0, 0.0};
  };
  // Sizes of 0, 1, and one element below and 12345 above the pooled touch threshold, so both sides
  // of the threshold are covered.
  const std::uint64_t complex_sizes[] = {0, 1, pooled_touch_bytes / sizeof(Complex) - 1,
                                         pooled_touch_bytes / sizeof(Complex) + 12345};
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    for (const bool parallel : {false, true}) {
      for (const std::uint64_t n : complex_sizes) {
        Result<std::vector<Complex>> slots = try_slots<Complex>(n, parallel);
        ASSERT_TRUE(slots.ok());
        ASSERT_EQ(slots->size(), n);
        // signbit rules out -0.0, so every slot must be +0.0.
        for (const Complex& c : *slots) ASSERT_TRUE(c.re == 0.0 && c.im == 0.0 && !std::signbit(c.re));
      }
      // Odd is 24 bytes, so three thresholds' worth plus 7 elements gives a length that is not a
      // multiple of any piece or page size.
      Result<std::vector<Odd>> odd = try_slots<Odd>(pooled_touch_bytes / sizeof(Odd) * 3 + 7, parallel);
      ASSERT_TRUE(odd.ok());
      for (const Odd& o : *odd) ASSERT_TRUE(o.value[0] == 0.0 && o.value[1] == 0.0 && o.value[2] == 0.0);
    }
  }
}

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
// Needs a Linux kernel with MADV_POPULATE_WRITE; on other builds the test is compiled out.
TEST(PopulatePages, SeveralBuffersEndUpResidentWithTheirContents) {
  // Fresh mappings, never touched: more buffers than one run on the pool
  // takes, several pieces long, starting and ending inside pages; empty ones
  // among them. Every whole page inside a range must be resident afterwards,
  // and the written bytes unchanged.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Each mapping is 7 MiB, large enough to span several pieces.
  const std::size_t mapped = std::size_t{7} << 20;
  // mincore writes one byte per page of the mapping; bit 0 means the page is resident.
  std::vector<unsigned char> residency(mapped / page);
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    std::vector<void*> maps;
    std::vector<PageRange> ranges;
    // Eleven buffers, so the run needs more than one pool pass.
    for (std::size_t b = 0; b < 11; ++b) {
      void* map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(map, MAP_FAILED);
      maps.push_back(map);
      auto* bytes = static_cast<unsigned char*>(map);
      // The offset is b * 1000 modulo the page size, so most ranges start inside a page. For
      // example, b = 2 starts 2000 bytes in on a 4096-byte page.
      const std::size_t offset = b * 1000 % page;
      // Buffers 3 and 7 get empty ranges. The others are shortened by b * 100000 bytes, so their
      // ends fall inside a page.
      const std::size_t length = b % 4 == 3 ? 0 : mapped - offset - b * 100'000;
      bytes[offset] = static_cast<unsigned char>(b + 1);  // one page written before
      ranges.push_back({bytes + offset, length});
    }
    // A trailing null, empty range must also be accepted.
    ranges.push_back({nullptr, 0});
    populate_pages(std::span<const PageRange>(ranges));
    for (std::size_t b = 0; b < 11; ++b) {
      auto* bytes = static_cast<unsigned char*>(ranges[b].data);
      ASSERT_EQ(mincore(maps[b], mapped, residency.data()), 0);
      // Rounds the range start up to the first whole page. An offset of 1000 on 4096-byte pages
      // gives page 1, because page 0 is only partly inside the range.
      const std::size_t begin = (static_cast<std::size_t>(bytes - static_cast<unsigned char*>(maps[b])) + page - 1) / page;
      // Rounds the range end down, so only pages lying wholly inside the range are required to be
      // resident.
      const std::size_t end = (static_cast<std::size_t>(bytes - static_cast<unsigned char*>(maps[b])) + ranges[b].bytes) / page;
      for (std::size_t p = begin; p < end; ++p) ASSERT_TRUE(residency[p] & 1) << "buffer " << b << " page " << p;
      // The byte written before the call must survive, so populating must not zero or rewrite
      // pages that are already in use.
      EXPECT_EQ(bytes[0], static_cast<unsigned char>(b + 1));
      // The last byte of the range was never written, so it must still read as zero after
      // populating.
      if (ranges[b].bytes > 1) EXPECT_EQ(bytes[ranges[b].bytes - 1], 0);
    }
    for (void* map : maps) munmap(map, mapped);
  }
}
#endif

// Element counts whose byte size cannot be represented or allocated must come back as an
// OutOfMemory result.
TEST(PooledSlots, ImpossibleCountIsOutOfMemory) {
  ScopedRequest request(4);
  for (const bool parallel : {false, true}) {
    for (const std::uint64_t n : {std::uint64_t{1} << 60, std::uint64_t{1} << 59, UINT64_MAX}) {
      Result<std::vector<Complex>> slots = try_slots<Complex>(n, parallel);
      ASSERT_FALSE(slots.ok());
      EXPECT_EQ(slots.error().kind(), ErrorKind::OutOfMemory);
    }
  }
}

// 10 items in chunks of 3 make 4 chunks sized 3, 3, 3 and 1. Chunk i writes i * 3 + k, so `out`
// reads 0..9 only if the chunks tile the output exactly once.
TEST(ParallelFill, ChunksCoverTheOutputInBothPaths) {
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    for (const bool parallel : {false, true}) {
      std::vector<int> out(10, -1);
      std::vector<std::atomic<int>> calls(4);
      Status s = try_fill_chunks(std::span<int>(out), 3, parallel, [&](std::size_t i, std::span<int> chunk) -> Status {
        calls[i]++;
        EXPECT_EQ(chunk.size(), i == 3 ? 1u : 3u);
        for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<int>(i * 3 + k);
        return {};
      });
      ASSERT_TRUE(s.ok());
      for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], i);
      for (auto& c : calls) EXPECT_EQ(c.load(), 1);
    }
  }
}

// An empty output with chunk size 3 succeeds without calling the function. A chunk size of 0 is
// Invalid even on an empty output, and the function is still never called.
TEST(ParallelFill, EmptyOutputAndZeroChunk) {
  ScopedRequest request(4);
  int calls = 0;
  std::vector<double> empty;
  EXPECT_TRUE(try_fill_chunks(std::span<double>(empty), 3, true, [&](std::size_t, std::span<double>) -> Status {
                ++calls;
                return {};
              }).ok());
  EXPECT_EQ(calls, 0);
  for (const bool parallel : {false, true}) {
    Status s = try_fill_chunks(std::span<double>(empty), 0, parallel, [&](std::size_t, std::span<double>) -> Status {
      ++calls;
      return {};
    });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Invalid);
  }
  EXPECT_EQ(calls, 0);
}

// The sequential path runs chunks in order and stops at chunk 1. Only chunk 0's three elements
// become 1, and chunks 2 and 3 never run.
TEST(ParallelFill, SequentialStopsAtTheFirstFailingChunk) {
  std::vector<int> out(12, 0);
  Status s = try_fill_chunks(std::span<int>(out), 3, false, [&](std::size_t i, std::span<int> chunk) -> Status {
    if (i == 1) return failure_at(i);
    for (int& x : chunk) x = 1;
    return {};
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), failure_at(1));
  EXPECT_EQ(out, (std::vector<int>{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// 5000 one-element chunks fail at 1234, 3000 and 4999. The lowest, 1234, must win on every repeat,
// whatever order the threads finish in.
TEST(ParallelFill, LowestFailingChunkIsReported) {
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    for (int repeat = 0; repeat < 20; ++repeat) {
      std::vector<double> out(5000);
      Status s = try_fill_chunks(out, 1, true, [&](std::size_t i, std::span<double>) -> Status {
        if (i == 4999 || i == 1234 || i == 3000) return failure_at(i);
        return {};
      });
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), failure_at(1234)) << threads;
    }
  }
}

TEST(ParallelFill, GuardsTheCallerAndTheChunks) {
  // Platforms that report no flush-to-zero bits cannot observe the guard.
  if (fpmode::flush_bits() == 0) GTEST_SKIP() << "no flush-to-zero modes";
  const std::uint64_t saved = fpmode::read_control();
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    // The caller turns flush-to-zero on before the call; each chunk records the bits it sees.
    fpmode::write_control(saved | fpmode::flush_bits());
    std::vector<std::uint64_t> seen(64);
    Status s = try_fill_chunks(std::span<std::uint64_t>(seen), 1, true, [](std::size_t, std::span<std::uint64_t> c) -> Status {
      c[0] = fpmode::read_control() & fpmode::flush_bits();
      return {};
    });
    // The control word is read before restoring it, so `after` shows what `try_fill_chunks` left
    // behind.
    const std::uint64_t after = fpmode::read_control();
    fpmode::write_control(saved);
    ASSERT_TRUE(s.ok());
    // Every chunk ran with flush-to-zero cleared, including those run on the calling thread.
    for (std::uint64_t v : seen) EXPECT_EQ(v, 0u);
    // The caller's own flush bits are back in place after the call.
    EXPECT_EQ(after & fpmode::flush_bits(), fpmode::flush_bits());
  }
}

// Items per chunk are ceil(n / 64), and chunks are ceil(n / that). For example, 65 items give 2
// per chunk and 33 chunks. 129 items give 3 per chunk and 43 chunks. 10000 items give 157 per
// chunk and 64 chunks. At most 64 items, each item is its own chunk.
TEST(OrderedFold, ChunkPlanDependsOnlyOnTheItemCount) {
  ScopedRequest request(4);
  const struct {
    std::size_t n, chunks;
  } cases[] = {{0, 0}, {1, 1}, {63, 63}, {64, 64}, {65, 33}, {100, 50}, {129, 43}, {10000, 64}};
  for (const auto& c : cases) {
    for (const bool parallel : {false, true}) {
      std::vector<int> items(c.n, 1);
      std::atomic<std::size_t> zeros{0}, steps{0};
      std::size_t merges = 0;
      auto r = try_fold_ordered(
          items, parallel,
          [&] {
            zeros++;
            return std::size_t{0};
          },
          [&](std::size_t& acc, std::size_t, int& item) -> Status {
            steps++;
            acc += static_cast<std::size_t>(item);
            return {};
          },
          [&](std::size_t& acc, std::size_t&& part) -> Status {
            ++merges;
            acc += part;
            return {};
          });
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.n);
      // zero is called once per chunk, and once for an empty input, which yields that zero as the
      // result.
      EXPECT_EQ(zeros.load(), c.n == 0 ? 1 : c.chunks) << c.n;
      EXPECT_EQ(steps.load(), c.n);
      // There is one merge fewer than chunks: each later chunk's partial is merged into the
      // running result.
      EXPECT_EQ(merges, c.chunks == 0 ? 0 : c.chunks - 1);
    }
  }
}

// A single item stays on the calling thread even with the parallel flag set and four threads.
TEST(OrderedFold, SingleItemRunsOnTheCaller) {
  ScopedRequest request(4);
  std::vector<int> items{5};
  auto r = try_fold_ordered(
      items, true, [] { return 0; },
      [](int& acc, std::size_t, int& item) -> Status {
        EXPECT_FALSE(on_worker());
        acc += item;
        return {};
      },
      [](int& acc, int&& part) -> Status {
        acc += part;
        return {};
      });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
}

// A sum whose rounding depends on the order is bitwise the same for every
// thread count and both paths; step writes each item's slot exactly once.
TEST(OrderedFold, SumIsBitwiseIndependentOfThreads) {
  // 1000 items give 16 per chunk and 63 chunks. The rounding depends only on this plan, not on
  // which thread ran a chunk.
  const std::size_t n = 1000;
  // The first run's bit pattern becomes the reference that every other thread count and path must
  // reproduce.
  std::optional<std::uint64_t> reference;
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    for (const bool parallel : {false, true}) {
      std::vector<double> slots(n, 0.0);
      auto r = try_fold_ordered(
          std::span<double>(slots), parallel, [] { return 0.0; },
          [](double& acc, std::size_t i, double& slot) -> Status {
            slot = static_cast<double>(i);
            acc += contribution(i);
            return {};
          },
          [](double&& acc, double&& part) -> Result<double> { return acc + part; });
      ASSERT_TRUE(r.ok());
      if (!reference) reference = bits(*r);
      EXPECT_EQ(bits(*r), *reference) << threads << " " << parallel;
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(slots[i], static_cast<double>(i));
    }
  }
}

TEST(OrderedFold, FirstFailureInInputOrder) {
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    for (const bool parallel : {false, true}) {
      // 100 items form 50 chunks of 2. Item 5 fails in chunk 2 and item 70 fails in chunk 35.
      std::vector<int> items(100, 0);
      std::atomic<std::size_t> steps{0};
      auto r = try_fold_ordered(
          items, parallel, [] { return 0; },
          [&](int&, std::size_t i, int&) -> Status {
            steps++;
            if (i == 5 || i == 70) return failure_at(i);
            return {};
          },
          [](int&, int&&) -> Status { return {}; });
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), failure_at(5));
      // Sequentially nothing after chunk 2 (items 4, 5) runs; in parallel every chunk is mapped.
      if (!parallel || threads == 1) {
        EXPECT_EQ(steps.load(), 6u);
      } else {
        EXPECT_EQ(steps.load(), 99u);  // only item 71, after the failure in its chunk, is skipped
      }
    }
  }
}

// 10 items form 10 chunks and need 9 merges. The third merge fails, and that error must be
// returned on both paths.
TEST(OrderedFold, FailingMergeIsReported) {
  ScopedRequest request(4);
  for (const bool parallel : {false, true}) {
    std::vector<int> items(10, 1);
    int merges = 0;
    auto r = try_fold_ordered(
        items, parallel, [] { return 0; },
        [](int& acc, std::size_t, int& item) -> Status {
          acc += item;
          return {};
        },
        [&](int& acc, int&& part) -> Status {
          if (++merges == 3) return Error::not_converged("merge 3");
          acc += part;
          return {};
        });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::not_converged("merge 3"));
  }
}

// Strings are not trivially copyable, so this checks that each value is moved into its own index.
// The case n = 0 yields an empty vector.
TEST(ParallelMap, ValuesInIndexOrder) {
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    for (const std::size_t n : {0u, 1u, 7u, 10000u}) {
      auto r = try_map(n, true, [](std::size_t i) -> Result<std::string> { return std::to_string(i); });
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(r->size(), n);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ((*r)[i], std::to_string(i));
    }
  }
}

// Move-only values, with and without a default constructor, are collected in
// index order on both paths.
TEST(ParallelMap, CollectsMoveOnlyValues) {
  // Pinned has no default constructor, so the results cannot be default-filled first and assigned
  // later.
  struct Pinned {
    explicit Pinned(std::size_t v) : value(std::make_unique<std::size_t>(v)) {}
    std::unique_ptr<std::size_t> value;
  };
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    for (const bool parallel : {false, true}) {
      auto owned = try_map(100, parallel, [](std::size_t i) -> Result<std::unique_ptr<std::size_t>> {
        return std::make_unique<std::size_t>(i);
      });
      auto pinned = try_map(100, parallel, [](std::size_t i) -> Result<Pinned> { return Pinned(i); });
      ASSERT_TRUE(owned.ok() && pinned.ok());
      ASSERT_EQ(owned->size(), 100u);
      ASSERT_EQ(pinned->size(), 100u);
      for (std::size_t i = 0; i < 100; ++i) {
        EXPECT_EQ(*(*owned)[i], i);
        EXPECT_EQ(*(*pinned)[i].value, i);
      }
    }
  }
}

// With the flag clear, all 1000 calls stay on the caller. With it set and eight threads, every
// call must run on a pool worker, including the first.
TEST(ParallelMap, FlagClearNeverUsesThePool) {
  ScopedRequest request(8);
  auto r = try_map(1000, false, [](std::size_t i) -> Result<bool> { return on_worker(); });
  ASSERT_TRUE(r.ok());
  for (bool worker : *r) EXPECT_FALSE(worker);
  auto p = try_map(1000, true, [](std::size_t i) -> Result<bool> { return on_worker(); });
  ASSERT_TRUE(p.ok());
  for (bool worker : *p) EXPECT_TRUE(worker);
}

// The multi-failure case fails at 996, 1993, 2990 (i % 997 == 996) and 2999; the lowest, 996, must
// be reported.
TEST(ParallelMap, LowestFailingIndexIsReported) {
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    for (const bool parallel : {false, true}) {
      // One failing index, then several.
      auto one = try_map(3000, parallel, [](std::size_t i) -> Result<int> {
        if (i == 2222) return failure_at(i);
        return 0;
      });
      ASSERT_FALSE(one.ok());
      EXPECT_EQ(one.error(), failure_at(2222));
      for (int repeat = 0; repeat < 10; ++repeat) {
        auto many = try_map(3000, parallel, [](std::size_t i) -> Result<int> {
          if (i % 997 == 996 || i == 2999) return failure_at(i);
          return 0;
        });
        ASSERT_FALSE(many.ok());
        EXPECT_EQ(many.error(), failure_at(996));
      }
    }
  }
}

// An exception thrown on a worker propagates out of `try_map`, and the next call still succeeds,
// so the pool is usable afterwards.
TEST(ParallelMap, ExceptionsReachTheCaller) {
  ScopedRequest request(4);
  EXPECT_THROW((void)try_map(1000, true, [](std::size_t i) -> Result<int> {
                 if (i == 500) throw std::bad_alloc();
                 return 0;
               }),
               std::bad_alloc);
  EXPECT_TRUE(try_map(10, true, [](std::size_t) -> Result<int> { return 1; }).ok());
}

// With one thread, the flag-set call runs sequentially; it must still clear flush-to-zero inside
// and restore it for the caller.
TEST(ParallelMap, SequentialPathIsGuarded) {
  if (fpmode::flush_bits() == 0) GTEST_SKIP() << "no flush-to-zero modes";
  ScopedRequest request(1);
  const std::uint64_t saved = fpmode::read_control();
  fpmode::write_control(saved | fpmode::flush_bits());
  auto r = try_map(3, true, [](std::size_t) -> Result<std::uint64_t> {
    return fpmode::read_control() & fpmode::flush_bits();
  });
  const std::uint64_t after = fpmode::read_control();
  fpmode::write_control(saved);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(after & fpmode::flush_bits(), fpmode::flush_bits());
}

// Chunks of 7 over 5000 indices must visit each index exactly once. With failures at 321, 4321 and
// 4999, index 321 is reported.
TEST(ParallelForEach, VisitsEveryIndexOnceAndReportsTheLowestFailure) {
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    for (const bool parallel : {false, true}) {
      std::vector<std::atomic<int>> hits(5000);
      EXPECT_TRUE(try_for_each(hits.size(), 7, parallel, [&](std::size_t i) -> Status {
                    hits[i]++;
                    return {};
                  }).ok());
      for (auto& h : hits) ASSERT_EQ(h.load(), 1);
      Status s = try_for_each(5000, 1, parallel, [](std::size_t i) -> Status {
        if (i == 4321 || i == 321 || i == 4999) return failure_at(i);
        return {};
      });
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), failure_at(321));
    }
  }
}

}  // namespace
}  // namespace quorix_core::numerics::parallel
