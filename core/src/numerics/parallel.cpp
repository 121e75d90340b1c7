#include "numerics/parallel.hpp"

#include <array>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorix_core::numerics::parallel {

namespace {

constexpr std::uintptr_t page_bytes = 4096;
// One claim: a huge page, so that each is faulted in by one thread.
constexpr std::uintptr_t piece_bytes = std::uintptr_t{1} << 21;

}  // namespace

void populate_pages(void* data, std::size_t bytes) noexcept {
  const PageRange range{data, bytes};
  populate_pages(std::span<const PageRange>(&range, 1));
}

void populate_pages(std::span<const PageRange> ranges) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // The whole pages of each range, and its pieces on huge-page boundaries
  // (the first and the last may be shorter); the pieces are numbered across
  // the ranges in order.
  struct Pages {
    std::uintptr_t first, last, aligned;
    std::size_t pieces;
  };
  constexpr std::size_t most_ranges = 8;
  std::array<Pages, most_ranges> pages{};
  std::size_t used = 0;
  std::size_t pieces = 0;
  const auto flush = [&]() noexcept {
    if (pieces == 0) return;
    try {
      threads::install([&] {
        threads::worker_pool::for_each_block(pieces, [&](std::size_t p) {
          std::size_t r = 0;
          while (p >= pages[r].pieces) p -= pages[r++].pieces;
          const Pages& range = pages[r];
          const std::uintptr_t from = std::max(range.first, range.aligned + p * piece_bytes);
          const std::uintptr_t to = std::min(range.last, range.aligned + (p + 1) * piece_bytes);
          // A failure (an old kernel, no memory yet) leaves the faults to the first writes.
          if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
        });
      });
    } catch (...) {
      // The pages are faulted in by the first writes instead.
    }
    used = 0;
    pieces = 0;
  };
  for (const PageRange& range : ranges) {
    const auto begin = reinterpret_cast<std::uintptr_t>(range.data);
    const std::uintptr_t first = (begin + page_bytes - 1) & ~(page_bytes - 1);
    const std::uintptr_t last = (begin + range.bytes) & ~(page_bytes - 1);
    if (range.data == nullptr || last <= first) continue;
    const std::uintptr_t aligned = first & ~(piece_bytes - 1);
    const auto count = static_cast<std::size_t>((last - aligned + piece_bytes - 1) / piece_bytes);
    if (used == most_ranges) flush();
    pages[used++] = {first, last, aligned, count};
    pieces += count;
  }
  flush();
#else
  (void)ranges;
#endif
}

}  // namespace quorix_core::numerics::parallel
