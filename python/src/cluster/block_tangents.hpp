// The tangents of the local blocks of a cluster record, checked and copied.
#pragma once

#include <span>
#include <vector>

#include "cluster/interaction/local_matrix.hpp"
#include "convert.hpp"
#include "py.hpp"

namespace quorix_native::cluster {

inline constexpr const char* tangent_count_text = "require one tangent per recorded local block";

// One owned column-major matrix per recorded block, in block order: ValueError
// "require one tangent per recorded local block" for another count, else the
// tangent error of the first tangent without its block's shape or finite
// entries. Runs with the lock held.
py::Maybe<std::vector<quorix_core::Matrix>> block_tangents(std::span<convert::Cotangent> tangents,
                                                           const quorix_core::cluster::interaction::LocalMatrix& local);

}  // namespace quorix_native::cluster
