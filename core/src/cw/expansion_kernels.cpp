// The per-coupling kernels of the cylindrical expansion, evaluated block by
// block (cw/expansion_blocks.hpp); each coupling writes only its own slot.
// The expansion itself numbers its couplings, evaluates them and fills the
// matrix in two runs over independent pieces.
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "cw/expansion_blocks.hpp"
#include "cw/expansion_plan.hpp"
#include "cw/expansion_region.hpp"
#include "cw/expansion_runs.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::cw::expansion {

namespace {

// Matching pairs from which the expansion runs on the pool.
constexpr std::uint64_t parallel_expansion_pairs = std::uint64_t{1} << 14;
// The work of evaluating a coupling (one phase factor, a share of a Hankel
// run) in units of walking one pair, for cutting the blocks into parts.
constexpr std::uint64_t coupling_work = 64;
// The work of clearing a matrix entry in those units, for the columns.
constexpr std::uint64_t entry_work_divisor = 4;
// Blocks and columns claimed at a time.
constexpr std::size_t blocks_per_piece = 1;
constexpr std::size_t columns_per_piece = 4;
constexpr std::size_t members_per_piece = 8;

}  // namespace

Result<std::vector<Complex>> ExpansionResidual::coupling_values() const {
  Result<std::vector<Complex>> values = numerics::memory::try_large_vector<Complex>(couplings_.size());
  if (!values.ok()) return values;
  Status status = evaluate<true>([](std::uint32_t) { return true; },
                                 [&](std::size_t, std::uint32_t h, Complex v) { (*values)[h] = v; });
  if (!status.ok()) return std::move(status).error();
  return values;
}

Result<std::vector<std::optional<CartesianTranslation>>> ExpansionResidual::coupling_jets(
    std::span<const SlotPair> weights) const {
  Result<std::vector<std::optional<CartesianTranslation>>> jets =
      numerics::memory::try_large_vector<std::optional<CartesianTranslation>>(couplings_.size());
  if (!jets.ok()) return jets;
  Status status = evaluate<false>([&](std::uint32_t h) { return !(is_zero(weights[h][0]) && is_zero(weights[h][1])); },
                                  [&](std::size_t, std::uint32_t h, const CartesianTranslation& jet) { (*jets)[h] = jet; });
  if (!status.ok()) return std::move(status).error();
  return jets;
}

// The plan, with the first pass's cut and the matrix. Then the first pass,
// per block: its couplings found and evaluated into their (block, order)
// slots. Then the couplings numbered, with the second pass's cut, and the
// second pass, per block and per column: the entries, the pairs' indices and
// the matrix column, cleared and filled from the slots. Each piece writes
// only its own ranges, so the result does not depend on the threads. On the
// pool all of it runs in one region (cw/expansion_region.hpp).
Result<Matrix> ExpansionResidual::expand(Bases bases) {
  const std::size_t rows = bases.destination.modes.size();
  const std::size_t cols = bases.source.modes.size();
  // On the pool when there may be enough pairs for it (there are at most as
  // many as entries): the workers wake while the caller plans.
  const bool pooled = std::uint64_t{rows} * cols >= parallel_expansion_pairs && threads::current_num_threads() >= 2;
  const std::size_t workers = pooled ? threads::current_num_threads() : 1;
  std::optional<detail::SlotNumbering> plan;
  std::optional<detail::RunsAhead> ahead;
  if (pooled && singular_) ahead.emplace(bases.destination, bases.source, ks_);
  Couplings couplings;
  UnclearedList<Complex> values;
  std::optional<Matrix> matrix;
  // The error that ends the expansion, in check order.
  std::optional<Error> error;
  std::optional<Error> matrix_error;
  // The first failing coupling of each failing block, by slot.
  struct Failure {
    std::uint64_t slot;
    Error error;
  };
  std::mutex failures_mutex;
  std::vector<Failure> failures;
  std::size_t parts = 1;
  std::array<std::vector<std::size_t>, 1> first_cut;
  std::array<std::vector<std::size_t>, 2> second_cut;

  enum class Next { unplanned, fallback, stop, alone, shared };
  auto make_plan = [&]() -> Next {
    detail::SlotNumbering& numbering = plan.emplace(bases.destination.modes, bases.source.modes, achiral(ks_));
    if (!numbering.dense() || numbering.pairs() == 0) return Next::fallback;
    if (pooled && numbering.pairs() >= parallel_expansion_pairs) parts = workers;
    if (Status st = numbering.allocate(couplings); !st.ok()) {
      error = std::move(st).error();
      return Next::stop;
    }
    if (Status st = detail::size_list(values, numbering.block_count() * numbering.span()); !st.ok()) {
      error = std::move(st).error();
      return Next::stop;
    }
    const std::uint64_t span = numbering.span();
    first_cut[0] = detail::cut_by_weight(numbering.block_count(), parts, [&](std::size_t b) {
      const std::uint64_t pairs = numbering.block_pairs(b);
      return pairs + coupling_work * std::min(pairs, span);
    });
    second_cut[1] = detail::cut_by_weight(numbering.column_count(), parts, [&](std::size_t j) {
      return rows / entry_work_divisor + numbering.column_pairs(j);
    });
    // Reported after the couplings' errors.
    Result<Matrix> allocated = numerics::memory::uninitialized(rows, cols);
    if (allocated.ok())
      matrix.emplace(std::move(*allocated));
    else
      matrix_error = std::move(allocated).error();
    return parts >= 2 ? Next::shared : Next::alone;
  };
  auto first_pass = [&](std::size_t, std::size_t begin, std::size_t end) {
    detail::SlotNumbering& numbering = *plan;
    detail::SlotNumbering::Marks marks{};
    for (std::size_t b = begin; b < end; ++b) {
      numbering.find_firsts(b, marks);
      bool failed = false;
      evaluate_block<true>(
          bases, numbering.used(b),
          [&](std::size_t k) {
            const std::uint64_t s = numbering.slot(b, k);
            return std::pair{numbering.first_row(s), numbering.first_column(s)};
          },
          [&](std::size_t k, Complex v) { values[numbering.slot(b, k)] = v; },
          [&](std::size_t k, Error e) {
            if (failed) return;
            failed = true;
            std::lock_guard lock(failures_mutex);
            failures.push_back({numbering.slot(b, k), std::move(e)});
          },
          ahead ? &*ahead : nullptr);
    }
  };
  // Numbers the couplings; false when the expansion ends here.
  auto number = [&]() -> bool {
    detail::SlotNumbering& numbering = *plan;
    Result<std::uint64_t> count = numbering.number(couplings);
    if (!count.ok()) {
      error = std::move(count).error();
      return false;
    }
    if (!failures.empty()) {
      // The lowest failing coupling.
      Failure* lowest = &failures[0];
      for (Failure& f : failures)
        if (numbering.number_of(f.slot) < numbering.number_of(lowest->slot)) lowest = &f;
      error = std::move(lowest->error);
      return false;
    }
    if (!matrix) {
      error = std::move(matrix_error);
      return false;
    }
    second_cut[0] = detail::cut_by_weight(numbering.block_count(), parts,
                                          [&](std::size_t b) { return numbering.used(b); });
    return true;
  };
  auto second_pass = [&](std::size_t list, std::size_t begin, std::size_t end) {
    detail::SlotNumbering& numbering = *plan;
    for (std::size_t k = begin; k < end; ++k) {
      if (list == 0) {
        numbering.write_block(k, couplings);
        continue;
      }
      // All-zero bits are +0.0.
      Complex* column = matrix->data() + k * rows;
      const Complex* value = values.data();
      std::memset(static_cast<void*>(column), 0, rows * sizeof(Complex));
      numbering.write_column(k, couplings, [&](std::size_t i, std::uint64_t s) { column[i] = value[s]; });
    }
  };
  // Everything in order on the calling thread.
  auto alone = [&] {
    if (first_cut[0].back() != 0) first_pass(0, 0, first_cut[0].back());
    if (!number()) return;
    for (std::size_t l = 0; l < 2; ++l)
      if (second_cut[l].back() != 0) second_pass(l, 0, second_cut[l].back());
  };

  Next next = Next::unplanned;
  if (workers < 2) {
    next = make_plan();
    if (next == Next::alone) alone();
  } else {
    detail::Region<1, 2> region(workers, ahead ? &*ahead : nullptr, first_cut, {blocks_per_piece}, second_cut,
                                {members_per_piece, columns_per_piece});
    threads::install_beside([&] { region.run(alone, first_pass, number, second_pass); },
                            [&] {
                              region.plan([&] {
                                next = make_plan();
                                return next == Next::shared ? detail::AfterPlan::shared
                                       : next == Next::alone ? detail::AfterPlan::alone
                                                             : detail::AfterPlan::nothing;
                              });
                            });
  }
  if (next == Next::fallback) {
    Result<Couplings> created = Couplings::create(bases.destination.modes, bases.source.modes, ks_);
    if (!created.ok()) return std::move(created).error();
    couplings_ = std::move(*created);
    Result<std::vector<Complex>> all = coupling_values();
    if (!all.ok()) return std::move(all).error();
    return couplings_.matrix(bases.destination.modes, bases.source.modes, *all);
  }
  if (error) return std::move(*error);
  couplings_ = std::move(couplings);
  return std::move(*matrix);
}

}  // namespace quorix_core::cw::expansion
