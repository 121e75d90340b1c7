// Order-keeping parallel drivers on one chunked kernel (run_chunks). Each runs
// the caller's callables on the calling thread or on the worker pool (through
// threads::install) and delivers results in input order, so that every value
// is independent of the number of threads. Of several failing elements the one
// with the lowest index is reported, on every path.
//
// Callables return Status / Result<T> (never throw by design; an exception,
// e.g. std::bad_alloc, still reaches the driver's caller).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/fpmode.hpp"
#include "numerics/memory.hpp"
#include "threads.hpp"
#include "threads/worker_pool.hpp"

namespace quorix_core::numerics::parallel {

// The fold of try_fold_ordered uses at most this many partial accumulators.
inline constexpr std::size_t max_fold_chunks = 64;

// The error of the lowest failing index among concurrently running elements.
// Elements above a known failure need not run: they cannot lower it.
class LowestError {
 public:
  // True when an element below i has failed.
  bool beyond(std::size_t i) const noexcept { return index_.load(std::memory_order_relaxed) < i; }
  void offer(std::size_t i, Error error) {
    std::lock_guard lock(mutex_);
    if (i < index_.load(std::memory_order_relaxed)) {
      error_ = std::move(error);
      index_.store(i, std::memory_order_relaxed);
    }
  }
  bool failed() const noexcept { return error_.has_value(); }
  Error take() { return std::move(*error_); }

 private:
  std::atomic<std::size_t> index_{SIZE_MAX};
  std::mutex mutex_;
  std::optional<Error> error_;
};

// [0, n) cut into chunks of `size` elements, the last one possibly shorter.
// The cuts depend only on n and the size, never on the threads.
struct Chunks {
  Chunks(std::size_t n, std::size_t size) noexcept : n(n), size(std::max<std::size_t>(size, 1)) {}

  std::size_t count() const noexcept { return n / size + (n % size != 0 ? 1 : 0); }
  std::size_t begin(std::size_t j) const noexcept { return j * size; }
  std::size_t end(std::size_t j) const noexcept { return begin(j) + std::min(size, n - begin(j)); }

  std::size_t n;
  std::size_t size;
};

// Whether the kernel clears the flush-to-zero modes: not at all (callers that
// guard their own work), or cleared around the whole run on the calling
// thread and around each run of chunks that a worker claims on the pool.
enum class Guard : bool { none, cleared };

// Buffers of at least this many bytes have their fresh pages faulted in on the
// worker pool before they are filled.
inline constexpr std::size_t pooled_touch_bytes = std::size_t{4} << 20;

// Faults in the whole pages inside [data, data + bytes) for writing, their
// contents unchanged, in pieces of 2 MiB (a huge page) that the pool's workers
// claim: the kernel then clears fresh pages on several threads instead of on
// the one that first writes them. A hint only, which the system may ignore.
void populate_pages(void* data, std::size_t bytes) noexcept;

// A buffer's bytes, for populate_pages.
struct PageRange {
  void* data;
  std::size_t bytes;
};

// populate_pages over several buffers in one run on the pool: the pieces of
// all of them are claimed together, so that no buffer waits for another.
void populate_pages(std::span<const PageRange> ranges) noexcept;

// A vector of n value-initialised elements (none copied, T may be move-only),
// or OutOfMemory, as memory::try_large_vector gives it.
// With the flag set, a large buffer's pages are faulted in on the pool first,
// so that the calling thread only writes the initial values into warm memory.
template <class T>
Result<std::vector<T>> try_slots(std::uint64_t n, bool parallel) {
  std::uint64_t total = 0;
  if (!parallel || n >= memory::max_elements || __builtin_mul_overflow(n, std::uint64_t{sizeof(T)}, &total) ||
      total < pooled_touch_bytes || threads::current_num_threads() < 2) {
    return memory::try_large_vector<T>(n);
  }
  const std::size_t bytes = static_cast<std::size_t>(total);
  // As try_large_vector: buffers of this size come and go with every call.
  if (bytes <= static_cast<std::size_t>(PTRDIFF_MAX)) memory::keep_heap_warm(2 * bytes);
  std::vector<T> v;
  if (Status reserved = memory::try_reserve(v, n); !reserved.ok()) return std::move(reserved).error();
  populate_pages(v.data(), bytes);
  v.resize(static_cast<std::size_t>(n));
  return v;
}

namespace detail {

struct NoCombine {};

// n value-initialised slots for a run with this parallel flag (try_slots).
template <class T>
Result<std::vector<T>> empty_slots(std::size_t n, bool parallel) {
  return try_slots<T>(n, parallel);
}

}  // namespace detail

// The chunked kernel under every driver of this header, of numerics/broadcast.hpp
// and of the ufunc frame. Runs body(j) -> Status for every chunk j of `chunks`
// and combine(j) -> Status on the calling thread in chunk order.
//
// On the pool (flag set, >= 2 chunks, >= 2 threads to plan with) the chunks are
// claimed in runs of consecutive chunks; a chunk above a known failure is
// skipped, and the error of the lowest failing chunk is returned without any
// combine. Otherwise, the one-thread case, the chunks run on the calling thread
// in order, body(j) then combine(j), up to the first error. A body that walks
// its chunk in ascending order and stops at its first error thus reports the
// lowest failing element on both paths.
template <class Body, class Combine = detail::NoCombine>
Status run_chunks(const Chunks& chunks, bool parallel, Guard guard, Body&& body, Combine&& combine = {}) {
  constexpr bool combines = !std::is_same_v<std::remove_cvref_t<Combine>, detail::NoCombine>;
  const std::size_t count = chunks.count();
  if (parallel && count >= 2 && threads::current_num_threads() >= 2) {
    Status status = threads::install([&]() -> Status {
      LowestError failure;
      threads::worker_pool::for_each_range(count, 1, [&](std::size_t first, std::size_t last) {
        // One guard per claimed run: switching the modes costs more than a small chunk.
        std::optional<FpModeGuard> run_guard;
        if (guard == Guard::cleared) run_guard.emplace();
        for (std::size_t j = first; j < last; ++j) {
          if (failure.beyond(j)) return;
          Status chunk = body(j);
          if (!chunk.ok()) {
            failure.offer(j, std::move(chunk).error());
            return;
          }
        }
      });
      if (failure.failed()) return failure.take();
      return {};
    });
    if constexpr (combines) {
      for (std::size_t j = 0; j < count && status.ok(); ++j) status = combine(j);
    }
    return status;
  }
  std::optional<FpModeGuard> run_guard;
  if (guard == Guard::cleared) run_guard.emplace();
  for (std::size_t j = 0; j < count; ++j) {
    Status status = body(j);
    if constexpr (combines) {
      if (status.ok()) status = combine(j);
    }
    if (!status.ok()) return status;
  }
  return {};
}

// The value type of an element function f(i) -> Result<T>.
template <class F>
using value_t = typename std::invoke_result_t<F&, std::size_t>::value_type;

// Runs f(i) -> Result<value_t<F>> for the elements of `chunks` through
// run_chunks, in ascending order within each chunk, and hands each value to
// put(i, value&&).
template <class F, class Put>
Status each_value(const Chunks& chunks, bool parallel, Guard guard, F& f, Put&& put) {
  return run_chunks(chunks, parallel, guard, [&](std::size_t j) -> Status {
    for (std::size_t i = chunks.begin(j), end = chunks.end(j); i < end; ++i) {
      Result<value_t<F>> value = f(i);
      if (!value.ok()) return std::move(value).error();
      put(i, std::move(*value));
    }
    return {};
  });
}

// The values f(i) for the elements of `chunks` in index order, each written
// to its own slot (by each_value), or the error of the lowest failing index.
template <class F>
Result<std::vector<value_t<F>>> collect(const Chunks& chunks, bool parallel, Guard guard, F& f) {
  using T = value_t<F>;
  if constexpr (std::is_default_constructible_v<T> && std::is_move_assignable_v<T> && !std::is_same_v<T, bool>) {
    Result<std::vector<T>> out = detail::empty_slots<T>(chunks.n, parallel);
    if (!out.ok()) return out;
    Status status = each_value(chunks, parallel, guard, f, [&](std::size_t i, T&& value) { (*out)[i] = std::move(value); });
    if (!status.ok()) return std::move(status).error();
    return out;
  } else {
    // Slots for types that cannot be assigned in place (and bool, whose
    // vector packs several values into one byte).
    Result<std::vector<std::optional<T>>> slots = detail::empty_slots<std::optional<T>>(chunks.n, parallel);
    if (!slots.ok()) return std::move(slots).error();
    Status status =
        each_value(chunks, parallel, guard, f, [&](std::size_t i, T&& value) { (*slots)[i].emplace(std::move(value)); });
    if (!status.ok()) return std::move(status).error();
    std::vector<T> out;
    if (Status room = memory::try_reserve(out, chunks.n); !room.ok()) return std::move(room).error();
    for (std::optional<T>& slot : *slots) out.push_back(std::move(*slot));
    return out;
  }
}

// Fills `out` chunk by chunk: chunk i is out[i*chunk, min((i+1)*chunk, len)),
// handed to f(i, span) -> Status. In parallel (flag set and >= 2 threads to
// plan with) the chunks run on the pool, each worker's run of them under a
// guard; otherwise in order under one guard. A chunk size of 0 is refused before any
// work. On an error the output is partly written.
template <class T, class F>
Status try_fill_chunks(std::span<T> out, std::size_t chunk, bool parallel, F&& f) {
  if (chunk == 0) return Error::invalid("chunk size must be at least 1");
  const Chunks chunks(out.size(), chunk);
  return run_chunks(chunks, parallel, Guard::cleared, [&](std::size_t i) -> Status {
    return f(i, out.subspan(chunks.begin(i), chunks.end(i) - chunks.begin(i)));
  });
}

template <class T, class F>
Status try_fill_chunks(std::vector<T>& out, std::size_t chunk, bool parallel, F&& f) {
  return try_fill_chunks(std::span<T>(out), chunk, parallel, f);
}

// Folds items through at most 64 chunks of s = max(ceil(n / 64), 1) items:
// each chunk starts from zero() and runs step(acc, index, item) -> Status for
// its items in order; the chunk results are merged in chunk order on the
// calling thread. merge is either (Acc& acc, Acc&& part) -> Status or
// (Acc&& acc, Acc&& part) -> Result<Acc>. The chunking depends only on n, so
// both paths give bit-identical results and the first failure in input order.
// In parallel every chunk is mapped (no early stop). items: a random-access
// range; step receives items[i] as an lvalue (slots may be written).
template <class Items, class Zero, class Step, class Merge>
Result<std::invoke_result_t<Zero&>> try_fold_ordered(Items&& items, bool parallel, Zero&& zero, Step&& step,
                                                     Merge&& merge) {
  using Acc = std::invoke_result_t<Zero&>;
  FpModeGuard guard;
  const std::size_t n = static_cast<std::size_t>(std::ranges::size(items));
  if (n == 0) return zero();
  const Chunks chunks(n, (n + max_fold_chunks - 1) / max_fold_chunks);
  auto begin = std::ranges::begin(items);

  // A chunk's result waits in its slot until it is merged; a failing chunk
  // fails only its merge, so that in parallel every chunk is mapped.
  std::vector<std::optional<Result<Acc>>> parts(chunks.count());
  auto map_chunk = [&](std::size_t j) -> Status {
    Acc acc = zero();
    for (std::size_t i = chunks.begin(j), end = chunks.end(j); i < end; ++i) {
      Status status = step(acc, i, begin[static_cast<std::ptrdiff_t>(i)]);
      if (!status.ok()) {
        parts[j].emplace(std::move(status).error());
        return {};
      }
    }
    parts[j].emplace(std::move(acc));
    return {};
  };
  std::optional<Acc> acc;
  auto merge_chunk = [&](std::size_t j) -> Status {
    Result<Acc> part = std::move(*parts[j]);
    parts[j].reset();
    if (!part.ok()) return std::move(part).error();
    if (!acc) {
      acc.emplace(std::move(*part));
      return {};
    }
    if constexpr (std::is_invocable_r_v<Status, Merge&, Acc&, Acc&&>) {
      return merge(*acc, std::move(*part));
    } else {
      Result<Acc> merged = merge(std::move(*acc), std::move(*part));
      if (!merged.ok()) return std::move(merged).error();
      *acc = std::move(*merged);
      return {};
    }
  };
  Status status = run_chunks(chunks, parallel, Guard::cleared, map_chunk, merge_chunk);
  if (!status.ok()) return std::move(status).error();
  return std::move(*acc);
}

// Maps the indices 0 .. n-1 through f(i) -> Result<T> into a vector in index
// order. In parallel each worker's run of calls is guarded; sequentially the
// whole loop runs under one guard and stops at the first error.
template <class F>
Result<std::vector<value_t<F>>> try_map(std::size_t n, bool parallel, F&& f) {
  return collect(Chunks(n, 1), parallel, Guard::cleared, f);
}

// Calls f(i) -> Status for every index i < n and reports the error of the
// lowest failing index (indices above a known failure may be skipped). In
// parallel (flag set and >= 2 threads to plan with) the indices run on the
// pool in tasks of at least max(min_task, 1) consecutive indices; otherwise in
// order, stopping at the first error. Adds no floating-point guard: for
// callers that guard each call themselves.
template <class F>
Status try_for_each(std::size_t n, std::size_t min_task, bool parallel, F&& f) {
  const Chunks chunks(n, min_task);
  return run_chunks(chunks, parallel, Guard::none, [&](std::size_t j) -> Status {
    for (std::size_t i = chunks.begin(j), end = chunks.end(j); i < end; ++i) {
      Status status = f(i);
      if (!status.ok()) return status;
    }
    return {};
  });
}

}  // namespace quorix_core::numerics::parallel
