// The per-sphere loops of the sphere cluster on the worker pool: one task per
// sphere at the finest split, each result in its own slot, the error of the
// lowest failing sphere. Also for results that can only be moved.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/memory.hpp"
#include "numerics/parallel.hpp"

namespace quorix_core::cluster::spheres::detail {

// f(i) -> Result<T> for every sphere i < count, in sphere order.
template <class T, class F>
Result<std::vector<T>> per_sphere(std::size_t count, F&& f) {
  std::vector<T> out;
  if (Status room = numerics::memory::try_reserve(out, count); !room) return std::move(room).error();
  out.resize(count);
  namespace parallel = numerics::parallel;
  Status done = parallel::run_chunks(parallel::Chunks(count, 1), true, parallel::Guard::cleared,
                                     [&](std::size_t i) -> Status {
                                       Result<T> value = f(i);
                                       if (!value) return std::move(value).error();
                                       out[i] = std::move(*value);
                                       return {};
                                     });
  if (!done) return std::move(done).error();
  return out;
}

}  // namespace quorix_core::cluster::spheres::detail
