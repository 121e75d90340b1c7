// Order-keeping parallel drivers. Each runs the caller's callables on the
// calling thread or on the worker pool (through threads::install) and delivers
// results in input order, so that every value is independent of the number of
// threads. Of several failing elements the one with the lowest index is
// reported, on every path.
//
// Callables return Status / Result<T> (never throw by design; an exception,
// e.g. std::bad_alloc, still reaches the driver's caller).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/fpmode.hpp"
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

namespace detail {

// Runs step(i) -> Status for every i < n on the current pool, in ranges of at
// least min_len indices; the error of the lowest failing index, or success.
template <class Step>
Status each_in_pool(std::size_t n, std::size_t min_len, Step& step) {
  LowestError failure;
  threads::worker_pool::for_each_range(n, min_len, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (failure.beyond(i)) return;
      Status status = step(i);
      if (!status.ok()) {
        failure.offer(i, std::move(status).error());
        return;
      }
    }
  });
  if (failure.failed()) return failure.take();
  return {};
}

// Parallel body of try_map and broadcast::map: runs inside the pool, collects
// f(i) for i < n in index order; each call under its own guard when `guarded`.
template <class T, class F>
Result<std::vector<T>> collect_in_pool(std::size_t n, std::size_t min_len, bool guarded, F& f) {
  auto evaluate = [&](std::size_t i) {
    std::optional<FpModeGuard> guard;
    if (guarded) guard.emplace();
    return f(i);
  };
  if constexpr (std::is_default_constructible_v<T> && std::is_move_assignable_v<T> && !std::is_same_v<T, bool>) {
    // Each value goes straight to its slot.
    std::vector<T> out(n);
    auto step = [&](std::size_t i) -> Status {
      Result<T> value = evaluate(i);
      if (!value.ok()) return std::move(value).error();
      out[i] = std::move(*value);
      return {};
    };
    Status status = each_in_pool(n, min_len, step);
    if (!status.ok()) return std::move(status).error();
    return out;
  } else {
    // Each range collects its values; the ranges are joined in index order.
    std::mutex parts_mutex;
    std::vector<std::pair<std::size_t, std::vector<T>>> parts;
    LowestError failure;
    threads::worker_pool::for_each_range(n, min_len, [&](std::size_t begin, std::size_t end) {
      std::vector<T> part;
      part.reserve(end - begin);
      for (std::size_t i = begin; i < end; ++i) {
        if (failure.beyond(i)) return;
        Result<T> value = evaluate(i);
        if (!value.ok()) {
          failure.offer(i, std::move(value).error());
          return;
        }
        part.push_back(std::move(*value));
      }
      std::lock_guard lock(parts_mutex);
      parts.emplace_back(begin, std::move(part));
    });
    if (failure.failed()) return failure.take();
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<T> out;
    out.reserve(n);
    for (auto& part : parts) std::move(part.second.begin(), part.second.end(), std::back_inserter(out));
    return out;
  }
}

template <class F>
using map_value_t = typename std::invoke_result_t<F&, std::size_t>::value_type;

}  // namespace detail

// Fills `out` chunk by chunk: chunk i is out[i*chunk, min((i+1)*chunk, len)),
// handed to f(i, span) -> Status. In parallel (flag set and >= 2 threads to
// plan with) the chunks run on the pool, each call under its own guard;
// otherwise in order under one guard. A chunk size of 0 is refused before any
// work. On an error the output is partly written.
template <class T, class F>
Status try_fill_chunks(std::span<T> out, std::size_t chunk, bool parallel, F&& f) {
  if (chunk == 0) return Error::invalid("chunk size must be at least 1");
  const std::size_t len = out.size();
  const std::size_t count = len / chunk + (len % chunk != 0 ? 1 : 0);
  auto piece = [&](std::size_t i) {
    const std::size_t begin = i * chunk;
    return out.subspan(begin, std::min(chunk, len - begin));
  };
  if (parallel && threads::current_num_threads() >= 2) {
    return threads::install([&]() -> Status {
      auto step = [&](std::size_t i) -> Status {
        FpModeGuard guard;
        return f(i, piece(i));
      };
      return detail::each_in_pool(count, 1, step);
    });
  }
  FpModeGuard guard;
  for (std::size_t i = 0; i < count; ++i) {
    Status status = f(i, piece(i));
    if (!status.ok()) return status;
  }
  return {};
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
  const std::size_t s = std::max<std::size_t>((n + max_fold_chunks - 1) / max_fold_chunks, 1);
  const std::size_t k = n / s + (n % s != 0 ? 1 : 0);
  auto begin = std::ranges::begin(items);

  auto map_chunk = [&](std::size_t j) -> Result<Acc> {
    Acc acc = zero();
    const std::size_t end = std::min(n, (j + 1) * s);
    for (std::size_t i = j * s; i < end; ++i) {
      Status status = step(acc, i, begin[static_cast<std::ptrdiff_t>(i)]);
      if (!status.ok()) return std::move(status).error();
    }
    return acc;
  };
  auto merge_into = [&](Acc& acc, Acc&& part) -> Status {
    if constexpr (std::is_invocable_r_v<Status, Merge&, Acc&, Acc&&>) {
      return merge(acc, std::move(part));
    } else {
      Result<Acc> merged = merge(std::move(acc), std::move(part));
      if (!merged.ok()) return std::move(merged).error();
      acc = std::move(*merged);
      return {};
    }
  };

  if (k == 0) return zero();
  if (parallel && k >= 2 && threads::current_num_threads() >= 2) {
    std::vector<std::optional<Result<Acc>>> results = threads::install([&] {
      std::vector<std::optional<Result<Acc>>> mapped(k);
      threads::worker_pool::for_each_block(k, [&](std::size_t j) {
        FpModeGuard chunk_guard;
        mapped[j].emplace(map_chunk(j));
      });
      return mapped;
    });
    Result<Acc> acc = std::move(*results[0]);
    if (!acc.ok()) return acc;
    for (std::size_t j = 1; j < k; ++j) {
      Result<Acc>& part = *results[j];
      if (!part.ok()) return std::move(part).error();
      Status status = merge_into(*acc, std::move(*part));
      if (!status.ok()) return std::move(status).error();
    }
    return acc;
  }
  Result<Acc> acc = map_chunk(0);
  if (!acc.ok()) return acc;
  for (std::size_t j = 1; j < k; ++j) {
    Result<Acc> part = map_chunk(j);
    if (!part.ok()) return std::move(part).error();
    Status status = merge_into(*acc, std::move(*part));
    if (!status.ok()) return std::move(status).error();
  }
  return acc;
}

// Maps the indices 0 .. n-1 through f(i) -> Result<T> into a vector in index
// order. In parallel each call runs under its own guard; sequentially the
// whole loop runs under one guard and stops at the first error.
template <class F>
Result<std::vector<detail::map_value_t<F>>> try_map(std::size_t n, bool parallel, F&& f) {
  using T = detail::map_value_t<F>;
  if (parallel && threads::current_num_threads() >= 2) {
    return threads::install([&] { return detail::collect_in_pool<T>(n, 1, true, f); });
  }
  FpModeGuard guard;
  std::vector<T> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Result<T> value = f(i);
    if (!value.ok()) return std::move(value).error();
    out.push_back(std::move(*value));
  }
  return out;
}

// Calls f(i) -> Status for every index i < n and reports the error of the
// lowest failing index (indices above a known failure may be skipped). In
// parallel (flag set and >= 2 threads to plan with) the indices run on the
// pool in tasks of at least max(min_task, 1) consecutive indices; otherwise in
// order, stopping at the first error. Adds no floating-point guard: for
// callers that guard each call themselves (ufunc loops writing strided output).
template <class F>
Status try_for_each(std::size_t n, std::size_t min_task, bool parallel, F&& f) {
  if (parallel && threads::current_num_threads() >= 2) {
    return threads::install([&]() -> Status { return detail::each_in_pool(n, min_task, f); });
  }
  for (std::size_t i = 0; i < n; ++i) {
    Status status = f(i);
    if (!status.ok()) return status;
  }
  return {};
}

}  // namespace quorix_core::numerics::parallel
