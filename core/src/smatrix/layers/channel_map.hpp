// The map over transverse channels shared by the layer-stack value and its
// forward derivative: parallel on the pool when there are at least 2 channels
// and 2 threads, else in order on the calling thread; the flush-to-zero modes
// are cleared on both paths, results land in channel order and of several
// failing channels the lowest index is reported.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/parallel.hpp"

namespace quorix_core::smatrix::layers {

// f(c) -> Result<T> for c < n. T needs to be default constructible and movable
// only (records and S-matrix blocks are not copyable).
template <class F>
Result<std::vector<numerics::parallel::value_t<F>>> map_channels(std::size_t n, F&& f) {
  using T = numerics::parallel::value_t<F>;
  std::vector<T> out(n);
  Status status = numerics::parallel::each_value(numerics::parallel::Chunks(n, 1), true,
                                                 numerics::parallel::Guard::cleared, f,
                                                 [&out](std::size_t c, T&& value) { out[c] = std::move(value); });
  if (!status) return std::move(status).error();
  return out;
}

}  // namespace quorix_core::smatrix::layers
