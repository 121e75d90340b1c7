// The convergence of GMRES solves as Python values: one tuple (iterations,
// residual, norm) per solved column, in column order, where norm is the
// 2-norm of the column's right-hand side.
#pragma once

#include <span>

#include "linalg/gmres_batch.hpp"
#include "py.hpp"

namespace quorix_native::iterative {

// A new list of (int, float, float) tuples, one per record in order.
py::Ref convergence_tuples(std::span<const quorix_core::linalg::gmres::Convergence> records);

}  // namespace quorix_native::iterative
