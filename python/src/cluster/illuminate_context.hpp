// `IlluminateContext`: the derivative record of one illumination solve of an
// interaction factor, with the kind of its factor. A dense-local context
// differentiates through one n x n local matrix (`pushforward`, `pullback`),
// a block-local one through one matrix per local block (`pushforward_blocks`,
// `pullback_blocks`). Its saved state is the core record's state followed by
// one byte: 0 dense-local, 1 block-local.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cluster/interaction/residuals.hpp"
#include "error.hpp"
#include "py.hpp"

namespace quorix_native::cluster {

struct IlluminateRecord {
  quorix_core::cluster::interaction::IlluminateResidual residual;
  bool block_local = false;

  // The core state, then the kind byte.
  quorix_core::Result<std::vector<std::uint8_t>> save_state() const;
  // Invalid "empty cluster derivative state", "invalid cluster derivative
  // state" (kind byte not 0 or 1), the core record's errors, then "dense
  // factor requires one local matrix" for a dense kind over several blocks.
  static quorix_core::Result<IlluminateRecord> from_state(std::span<const std::uint8_t> state);
};

// A new `IlluminateContext` that owns the record.
py::Ref illuminate_context(IlluminateRecord&& record);

}  // namespace quorix_native::cluster
