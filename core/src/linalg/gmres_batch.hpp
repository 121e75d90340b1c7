// Restarted GMRES for many right-hand sides at once: the columns run in
// batches of at most eight, and within a cycle every still-active column of
// the batch takes part in one operator application per Arnoldi step. Each
// column keeps its own Krylov record, so a column gives the same iterates as
// when solved alone with an operator that acts on columns independently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "linalg/gmres.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "threads/worker_pool.hpp"

namespace quorix_core::linalg::gmres {

// Columns sharing one operator application.
inline constexpr std::size_t batch_columns = 8;

// The outcome of one solved column.
struct Convergence {
  std::uint64_t iterations = 0;  // Arnoldi steps over all cycles
  double residual = 0.0;         // ||b - A x|| of the last recomputed residual
  double rhs_norm = 0.0;         // ||b||

  bool operator==(const Convergence&) const = default;
};

struct BatchSolution {
  numerics::memory::Matrix x;            // n x columns
  std::vector<Convergence> convergence;  // one per column, in column order
};

// apply(in, p, out): out = A in for p columns of n entries gathered back to
// back in `in` (p n entries; out the same length).
using BatchOperator =
    threads::worker_pool::FunctionRef<Status(std::span<const Complex>, std::size_t, std::span<Complex>)>;

// Solves A x = b for every column of the column-major n x c matrix b, whose
// options the caller has validated. Cycle length min(max_iterations, restart,
// n); after each cycle the true residual b - A x replaces the recursive one.
// The first unconverged column of a batch (in column order) fails the whole
// solve with NotConverged; the operator's errors and Arnoldi breakdowns end it
// unchanged; nothing partial is returned.
Result<BatchSolution> gmres_batch(ConstMatrixView b, const GmresOptions& options, BatchOperator apply);

}  // namespace quorix_core::linalg::gmres
