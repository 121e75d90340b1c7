#include "numerics/parallel.hpp"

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
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page_bytes - 1) & ~(page_bytes - 1);
  const std::uintptr_t last = (begin + bytes) & ~(page_bytes - 1);
  if (last <= first) return;
  // Pieces on huge-page boundaries; the first and the last may be shorter.
  const std::uintptr_t aligned = first & ~(piece_bytes - 1);
  const std::size_t pieces = static_cast<std::size_t>((last - aligned + piece_bytes - 1) / piece_bytes);
  try {
    threads::install([&] {
      threads::worker_pool::for_each_block(pieces, [&](std::size_t p) {
        const std::uintptr_t from = std::max(first, aligned + p * piece_bytes);
        const std::uintptr_t to = std::min(last, aligned + (p + 1) * piece_bytes);
        // A failure (an old kernel, no memory yet) leaves the faults to the first writes.
        if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
      });
    });
  } catch (...) {
    // The pages are faulted in by the first writes instead.
  }
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace quorix_core::numerics::parallel
