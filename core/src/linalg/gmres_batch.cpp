/*
 * Runs the columns batch by batch, each with its own Krylov records. Each restart cycle first asks
 * converged of every column and starts a cycle only for the unconverged ones. It then advances the
 * still-active columns together, so each Arnoldi step costs one operator call for all of them. The
 * operand and product buffers are allocated once for the widest batch and reused; gather packs the
 * vectors in the order of an index list, and the product is split back in that same order.
 */
#include "linalg/gmres_batch.hpp"

#include <algorithm>
#include <utility>

namespace quorix_core::linalg::gmres {

namespace {

// Copies the listed columns' vectors back to back into `to`.
template <class Vector>
std::span<const Complex> gather(const std::vector<std::size_t>& columns, std::vector<Krylov>& states,
                                Vector&& vector, std::vector<Complex>& to, std::size_t n) {
  // A single column's vector is passed directly, with no copy.
  if (columns.size() == 1) return vector(states[columns[0]]);
  for (std::size_t a = 0; a < columns.size(); ++a) {
    std::span<const Complex> v = vector(states[columns[a]]);
    std::copy(v.begin(), v.end(), to.begin() + static_cast<std::ptrdiff_t>(a * n));
  }
  return {to.data(), columns.size() * n};
}

}  // namespace

Result<BatchSolution> gmres_batch(ConstMatrixView b, const GmresOptions& options, BatchOperator apply) {
  const std::size_t n = b.rows;
  const std::size_t columns = b.cols;
  const std::uint64_t limit = options.max_iterations;
  // Example: restart 30, max_iterations 100 and n = 10 give m = 10; with n = 0 every column has
  // ||b|| = 0 and converges before any cycle starts.
  const std::uint64_t m = std::min<std::uint64_t>({options.max_iterations, options.restart, n});

  auto x = numerics::memory::zeros(n, columns);
  if (!x) return std::move(x).error();
  std::vector<Convergence> convergence;
  // Reserved up front, so the per-column push_back at the end cannot allocate.
  if (Status room = numerics::memory::try_reserve(convergence, columns); !room) return std::move(room).error();
  const std::size_t width = std::min(columns, batch_columns);
  auto gathered = numerics::memory::try_vector<Complex>(width * n);
  if (!gathered) return std::move(gathered).error();
  auto product = numerics::memory::try_vector<Complex>(width * n);
  if (!product) return std::move(product).error();
  auto right = numerics::memory::try_vector<Complex>(n);
  if (!right) return std::move(right).error();

  // Example: 20 columns run as batches of 8, 8 and 4.
  for (std::size_t first = 0; first < columns; first += batch_columns) {
    const std::size_t count = std::min(batch_columns, columns - first);
    std::vector<Krylov> states;
    if (Status room = numerics::memory::try_reserve(states, count); !room) return std::move(room).error();
    for (std::size_t q = 0; q < count; ++q) {
      for (std::size_t i = 0; i < n; ++i) (*right)[i] = b(i, first + q);
      auto state = Krylov::create(*right, options.atol, options.rtol);
      if (!state) return std::move(state).error();
      states.push_back(std::move(*state));
    }

    std::vector<std::size_t> started, active, next;
    started.reserve(count);
    active.reserve(count);
    next.reserve(count);
    for (;;) {
      started.clear();
      for (std::size_t q = 0; q < count; ++q) {
        // Columns are checked in order, so the first one out of iterations or with a non-finite
        // residual fails the whole solve; converged columns keep their x untouched.
        Result<bool> done = states[q].converged(limit);
        if (!done) return std::move(done).error();
        if (*done) continue;
        if (Status s = states[q].start(m); !s) return std::move(s).error();
        started.push_back(q);
      }
      if (started.empty()) break;

      active = started;
      // A column leaves active once step returns false; its columns count stays for update, and
      // later steps call the operator only on the rest.
      for (std::uint64_t j = 0; j < m && !active.empty(); ++j) {
        std::span<const Complex> in = gather(
            active, states, [j](const Krylov& s) { return s.basis_vector(j); }, *gathered, n);
        std::span<Complex> out(product->data(), active.size() * n);
        if (Status s = apply(in, active.size(), out); !s) return std::move(s).error();
        next.clear();
        for (std::size_t a = 0; a < active.size(); ++a) {
          Result<bool> more = states[active[a]].step(out.subspan(a * n, n), j, m, limit);
          if (!more) return std::move(more).error();
          if (*more) next.push_back(active[a]);
        }
        // swap keeps both vectors' reserved capacity for the next step.
        std::swap(active, next);
      }

      // x += V y, then the true residual r = b - A x of every started column.
      for (std::size_t q : started) states[q].update(m);
      std::span<const Complex> in = gather(
          started, states, [](const Krylov& s) { return std::span<const Complex>(s.x); }, *gathered, n);
      std::span<Complex> out(product->data(), started.size() * n);
      if (Status s = apply(in, started.size(), out); !s) return std::move(s).error();
      for (std::size_t a = 0; a < started.size(); ++a) {
        Krylov& state = states[started[a]];
        // Columns that converged in earlier cycles are not in started, so their r and x stay as
        // they were.
        for (std::size_t i = 0; i < n; ++i) state.r[i] = b(i, first + started[a]) - out[a * n + i];
      }
    }

    for (std::size_t q = 0; q < count; ++q) {
      const Krylov& state = states[q];
      convergence.push_back({state.iterations, state.residual_norm, state.initial_norm});
      std::copy(state.x.begin(), state.x.end(), x->col(first + q));
    }
  }
  return BatchSolution{std::move(*x), std::move(convergence)};
}

}  // namespace quorix_core::linalg::gmres
