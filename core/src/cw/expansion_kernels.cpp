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

// First run, per block: its couplings found and evaluated into their (block,
// order) slots. Then the couplings numbered, and the second run, per block
// and per column: the entries, the pairs' indices and the matrix column,
// cleared and filled from the slots. Each piece writes only its own ranges,
// so the result does not depend on the threads.
Result<Matrix> ExpansionResidual::expand(Bases bases) {
  const std::size_t rows = bases.destination.modes.size();
  // Inside the pool when there may be enough pairs for it (there are at most
  // as many as entries): the other workers wake while one plans.
  const bool pooled = std::uint64_t{rows} * bases.source.modes.size() >= parallel_expansion_pairs &&
                      threads::current_num_threads() >= 2;
  auto build = [&]() -> Result<Matrix> {
    // While one worker plans, the others compute the blocks' Hankel runs.
    std::optional<detail::SlotNumbering> plan;
    std::optional<detail::RunsAhead> ahead;
    if (pooled && singular_ && detail::RunsAhead::worth_it(bases.destination, bases.source)) {
      ahead.emplace(bases.destination, bases.source, ks_);
      ahead->compute_beside(
          [&](std::atomic<bool>&) { plan.emplace(bases.destination.modes, bases.source.modes, achiral(ks_)); });
    } else {
      plan.emplace(bases.destination.modes, bases.source.modes, achiral(ks_));
    }
    detail::SlotNumbering& numbering = *plan;
    if (!numbering.dense() || numbering.pairs() == 0) {
      Result<Couplings> couplings = Couplings::create(bases.destination.modes, bases.source.modes, ks_);
      if (!couplings.ok()) return std::move(couplings).error();
      couplings_ = std::move(*couplings);
      Result<std::vector<Complex>> values = coupling_values();
      if (!values.ok()) return std::move(values).error();
      return couplings_.matrix(bases.destination.modes, bases.source.modes, *values);
    }
    const bool parallel = pooled && numbering.pairs() >= parallel_expansion_pairs;
    Couplings couplings;
    if (Status s = numbering.allocate(couplings); !s.ok()) return std::move(s).error();
    UnclearedList<Complex> values;
    if (Status s = detail::size_list(values, numbering.block_count() * numbering.span()); !s.ok())
      return std::move(s).error();
    // The first failing coupling of each failing block, by slot.
    struct Failure {
      std::uint64_t slot;
      Error error;
    };
    std::mutex failures_mutex;
    std::vector<Failure> failures;

    const std::size_t parts = parallel ? threads::current_num_threads() : 1;
    const std::uint64_t span = numbering.span();
    const std::vector<std::size_t> blocks =
        detail::cut_by_weight(numbering.block_count(), parts, [&](std::size_t b) {
          const std::uint64_t pairs = numbering.block_pairs(b);
          return pairs + coupling_work * std::min(pairs, span);
        });
    detail::run_parts<1>({blocks}, {blocks_per_piece}, parallel, [&](std::size_t, std::size_t begin, std::size_t end) {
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
            [&](std::size_t k, Error error) {
              if (failed) return;
              failed = true;
              std::lock_guard lock(failures_mutex);
              failures.push_back({numbering.slot(b, k), std::move(error)});
            },
            ahead ? &*ahead : nullptr);
      }
    });
    Result<std::uint64_t> count = numbering.number(couplings);
    if (!count.ok()) return std::move(count).error();
    if (!failures.empty()) {
      // The lowest failing coupling.
      Failure* lowest = &failures[0];
      for (Failure& f : failures)
        if (numbering.number_of(f.slot) < numbering.number_of(lowest->slot)) lowest = &f;
      return std::move(lowest->error);
    }
    Result<Matrix> matrix = numerics::memory::uninitialized(rows, bases.source.modes.size());
    if (!matrix.ok()) return matrix;
    const std::vector<std::size_t> members =
        detail::cut_by_weight(numbering.block_count(), parts, [&](std::size_t b) { return numbering.used(b); });
    const std::vector<std::size_t> columns =
        detail::cut_by_weight(numbering.column_count(), parts, [&](std::size_t j) {
          return rows / entry_work_divisor + numbering.column_pairs(j);
        });
    detail::run_parts<2>({members, columns}, {members_per_piece, columns_per_piece}, parallel,
                         [&](std::size_t list, std::size_t begin, std::size_t end) {
                           for (std::size_t k = begin; k < end; ++k) {
                             if (list == 0) {
                               numbering.write_block(k, couplings);
                               continue;
                             }
                             // All-zero bits are +0.0.
                             Complex* column = matrix->data() + k * rows;
                             const Complex* value = values.data();
                             std::memset(static_cast<void*>(column), 0, rows * sizeof(Complex));
                             numbering.write_column(k, couplings,
                                                    [&](std::size_t i, std::uint64_t s) { column[i] = value[s]; });
                           }
                         });
    couplings_ = std::move(couplings);
    return matrix;
  };
  return pooled ? threads::install(build) : build();
}

}  // namespace quorix_core::cw::expansion
