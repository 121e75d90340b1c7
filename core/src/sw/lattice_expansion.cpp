// The lattice expansion: its record, the value kernel and both derivatives.
// A block depends on its positions only through the lattice-sum shift
// s = source - destination, so a shift tangent is ds_j - dr_i and a
// displacement cotangent (of r = -s) goes to r_i with a plus sign and to s_j
// with a minus sign.
#include "sw/lattice_expansion.hpp"

#include <algorithm>
#include <cassert>
#include <new>
#include <utility>

#include "lattice/sum_gradient.hpp"
#include "lattice/sum_tangent.hpp"
#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"
#include "special/harmonics.hpp"
#include "threads.hpp"

namespace quorix_core::sw::expansion {

namespace {

// Returned when a worker in pullback, or the gradient build around it, runs out of memory, so the
// caller sees which operation failed.
constexpr const char* lattice_memory_text = "cannot allocate memory for a lattice expansion";

// The runs of a periodic evaluation written into the plan's table in slot
// order, each sum divided by N(l, q); the runs cover the slots exactly.
void fill_table(const std::vector<plan::HarmonicGroup>& groups, const std::vector<std::vector<Complex>>& runs,
                std::span<Complex> table) {
  // One running index across every group: the runs are written back to back in group order. Two
  // groups with runs of 3 and 5 values fill slots 0 to 2 and then 3 to 7 of an 8-slot table.
  std::size_t slot = 0;
  // Both loops also stop at the shorter of runs and groups and at the table's end, so no write
  // ever leaves the table.
  for (std::size_t g = 0; g < runs.size() && g < groups.size(); ++g) {
    const plan::HarmonicGroup& group = groups[g];
    for (std::size_t i = 0; i < runs[g].size() && slot < table.size(); ++i, ++slot) {
      // Run element i has order first + i. A group starting at q = -2 puts i = 3 at q = 1, which
      // is then divided by N(l, 1).
      const auto q = group.first + static_cast<std::int32_t>(i);
      table[slot] = runs[g][i] / special::harmonics::harmonic_normalization(group.l, q);
    }
  }
  // Checked only when assertions are enabled.
  assert(slot == table.size() && "the runs do not cover the harmonic slots");
}

// The block's coefficients at wavenumber k: lattice sums at the shift
// source - destination, normalised, contracted by the plan.
Status lattice_coefficients(const Block& block, std::size_t share, Complex k, const BlochLattice& lattice, Complex eta,
                            std::span<Complex> out) {
  // The plan is shared through the block's pointer; only const members are used here.
  const plan::TranslationPlan& plan = *block.plan;
  // One run per harmonic group at the block's displacement. The share is the thread share that
  // assemble hands to this block, and the runs may use it.
  Result<std::vector<std::vector<Complex>>> runs =
      plan.evaluate_periodic(share, k, lattice, block.displacement, eta);
  if (!runs.ok()) return std::move(runs).error();
  // Sized to the plan's slot count; fill_table writes it, and evaluate_table then contracts it
  // into the block's output slots.
  std::vector<Complex> table(plan.slots());
  // The group layout is recomputed with the same slots, lmax and share that evaluate_periodic
  // received, so the runs line up with their groups in order.
  fill_table(plan::TranslationPlan::harmonic_groups(plan.slots(), plan.lmax(), share), *runs, table);
  plan.evaluate_table(table, out);
  return {};
}

// Batch boundaries of assemble: the longest prefixes of at most
// batch_entries block entries, at least one block each.
std::vector<std::size_t> batch_ends(std::span<const Block> blocks, std::uint64_t batch_entries) {
  // Returns exclusive end indices of consecutive batches. An empty block list gives no batches.
  std::vector<std::size_t> ends;
  for (std::size_t start = 0; start < blocks.size();) {
    // The first block of a batch is always taken, even when it alone exceeds batch_entries, so
    // every batch has at least one block.
    std::uint64_t entries = blocks[start].entries();
    std::size_t end = start + 1;
    for (; end < blocks.size(); ++end) {
      const std::uint64_t next = blocks[end].entries();
      // The first test keeps batch_entries - entries from wrapping when the first block is
      // oversized. Comparing next against the remaining room avoids overflowing entries + next.
      // With entries 4, 3, 5 and a limit of 8, the batches end at 2 and 3.
      if (entries > batch_entries || next > batch_entries - entries) break;
      entries += next;
    }
    ends.push_back(end);
    start = end;
  }
  return ends;
}

}  // namespace

// Private: reached only through prepare, after the bases and wavenumbers have been validated and
// the blocks built.
LatticeExpansionResidual::LatticeExpansionResidual(BlochLattice lattice, SwBasis destination, SwBasis source,
                                                   std::vector<Block> blocks, const Wavenumbers& ks, Complex eta,
                                                   bool helicity)
    : lattice_(std::move(lattice)), destination_(std::move(destination)), source_(std::move(source)),
      blocks_(std::move(blocks)), ks_(ks), eta_(eta), helicity_(helicity) {}

Result<LatticeExpansionResidual> LatticeExpansionResidual::prepare(SwBasis destination, SwBasis source,
                                                                   const Wavenumbers& ks, bool helicity,
                                                                   BlochLattice lattice, Complex eta) {
  // Validation runs before the block list is built, so block building only ever sees checked
  // bases.
  if (Status status = validate_expansion(destination, source, ks, helicity); !status) return std::move(status).error();
  Result<std::vector<Block>> list = expansion::blocks(destination, source, helicity, false);
  if (!list) return std::move(list).error();
  return LatticeExpansionResidual(std::move(lattice), std::move(destination), std::move(source), std::move(*list), ks,
                                  eta, helicity);
}

Result<Matrix> LatticeExpansionResidual::value(std::uint64_t batch_entries) const {
  // The matrix starts from zeros and the kernel writes into it per block.
  Result<Matrix> matrix = numerics::memory::zeros(destination_.modes.size(), source_.modes.size());
  if (!matrix) return matrix;
  // With equal wavenumbers both polarizations share one set of coefficients. The kernel computes
  // only the first and reports the second as not set.
  const bool same = ks_[0] == ks_[1];
  // No zero-displacement case: a coinciding pair takes the sums at shift 0,
  // which leave out the singular term.
  const auto kernel = [&](const Block& block, std::size_t share, const BlockSlots& slots) -> Result<BlockSets> {
    if (Status first = lattice_coefficients(block, share, ks_[0], lattice_, eta_, slots.first); !first)
      return std::move(first).error();
    if (same) return BlockSets{true, false};
    if (Status second = lattice_coefficients(block, share, ks_[1], lattice_, eta_, slots.second); !second)
      return std::move(second).error();
    return BlockSets{true, true};
  };
  if (Status status = assemble(*matrix, blocks_, kernel, batch_entries); !status) return std::move(status).error();
  return matrix;
}

Result<Matrix> LatticeExpansionResidual::pushforward(std::span<const Position> destination,
                                                     std::span<const Position> source, const Wavenumbers& dks,
                                                     std::span<const double> bloch,
                                                     std::span<const std::vector<double>> lattice,
                                                     std::uint64_t batch_entries) const {
  if (Status status = basis::validate_expansion_tangent(destination, source, dks, destination_.positions.size(),
                                                        source_.positions.size());
      !status)
    return std::move(status).error();
  // The Bloch and lattice tangents are checked against the lattice dimension before any matrix is
  // allocated. Each block copies this lattice part below.
  Result<lattice::SumTangent> along_lattice = lattice::SumTangent::with_lattice(bloch, lattice, lattice_.dim);
  if (!along_lattice) return std::move(along_lattice).error();
  Result<Matrix> tangent = numerics::memory::zeros(destination_.modes.size(), source_.modes.size());
  if (!tangent) return tangent;

  const auto kernel = [&](const Block& block, std::size_t share, const BlockSlots& slots) -> Result<BlockSets> {
    const Position& dr = destination[block.destination_position];
    const Position& ds = source[block.source_position];
    // Each channel takes its own k tangent and the shift tangent ds - dr, because the shift is
    // source - destination. For dr = (1,0,0) and ds = (0,2,0) the shift tangent is (-1,2,0).
    std::array<lattice::SumTangent, 2> tangents{*along_lattice, *along_lattice};
    for (std::size_t p = 0; p < 2; ++p) {
      tangents[p].k = dks[p];
      for (std::size_t c = 0; c < 3; ++c) tangents[p].shift[c] = ds[c] - dr[c];
    }
    const plan::TranslationPlan& plan = *block.plan;
    // Both channels in one call, at ks_[0] and ks_[1], giving per run a tangent for each channel.
    Result<std::vector<plan::PeriodicTangents>> runs =
        plan.pushforward_periodic(share, ks_, lattice_, block.displacement, eta_, tangents);
    if (!runs) return std::move(runs).error();
    std::vector<Complex> table(plan.slots());
    // The table is reused: slot restarts at 0 for each channel, and channel 1 overwrites channel 0
    // only after evaluate_table has consumed it.
    for (std::size_t p = 0; p < 2; ++p) {
      std::size_t slot = 0;
      for (const plan::PeriodicTangents& run : *runs)
        for (const Complex& t : run[p])
          if (slot < table.size()) table[slot++] = t;
      assert(slot == table.size() && "the runs do not cover the harmonic slots");
      plan.evaluate_table(table, p == 0 ? slots.first : slots.second);
    }
    // Both sets are always written here: unlike value, there is no shortcut for equal wavenumbers.
    return BlockSets{true, true};
  };
  if (Status status = assemble(*tangent, blocks_, kernel, batch_entries); !status) return std::move(status).error();
  return tangent;
}

Result<LatticeExpansionGradient> LatticeExpansionResidual::pullback(ConstMatrixView cotangent,
                                                                    std::uint64_t batch_entries) const {
  // Wrong shape or non-finite entries are rejected before anything is allocated.
  if (cotangent.rows != destination_.modes.size() || cotangent.cols != source_.modes.size() ||
      !numerics::all_finite(cotangent))
    return Error::invalid(periodic_cotangent_text);
  // Catches allocation failures from the zero gradient, the batch list and the accumulation. The
  // worker lambdas catch their own.
  try {
    LatticeExpansionGradient gradient = LatticeExpansionGradient::zeros(
        destination_.positions.size(), source_.positions.size(), static_cast<std::size_t>(lattice_.dim));
    // Batching bounds how many block gradients are held in memory at once.
    const std::vector<std::size_t> ends = batch_ends(blocks_, batch_entries);
    std::size_t start = 0;
    for (const std::size_t end : ends) {
      const std::size_t count = end - start;
      const std::size_t threads_available = threads::current_num_threads();
      // The ceiling of threads over blocks; for example 8 threads and 3 blocks give a share of 3.
      // count is at least 1 because every batch holds a block, so there is no division by zero.
      const std::size_t share = (threads_available + count - 1) / count;
      Result<std::vector<plan::PeriodicGradient>> parts =
          numerics::parallel::try_map(count, true, [&](std::size_t i) -> Result<plan::PeriodicGradient> {
            const Block& block = blocks_[start + i];
            try {
              // The block's cotangent entries for channels 0 and 1.
              const std::vector<Complex> g0 = block.gather(cotangent, true, 0);
              const std::vector<Complex> g1 = block.gather(cotangent, true, 1);
              // Unlike the plain expansion's pullback, no block is skipped when its cotangent is
              // zero.
              return block.plan->pullback_periodic(g0, g1, ks_, lattice_, block.displacement, eta_, share);
            } catch (const std::bad_alloc&) {
              return Error::out_of_memory_message(lattice_memory_text);
            }
          });
      if (!parts) return std::move(parts).error();
      // Blocks in block order, channel 0 before channel 1.
      for (std::size_t i = 0; i < count; ++i) {
        const Block& block = blocks_[start + i];
        for (std::size_t p = 0; p < 2; ++p) {
          // The sum runs serially after the parallel map, so the order of additions does not
          // depend on the thread count.
          const lattice::SumGradient& part = (*parts)[i][p];
          gradient.add_lattice(part);
          gradient.ks[p] += part.k;
          // Blocks sharing a position pair accumulate into the same entries.
          Position& at = gradient.destination[block.destination_position];
          Position& from = gradient.source[block.source_position];
          for (std::size_t c = 0; c < 3; ++c) {
            at[c] += part.shift[c];
            from[c] -= part.shift[c];
          }
        }
      }
      // The next batch starts where this one ended.
      start = end;
    }
    return gradient;
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory_message(lattice_memory_text);
  }
}

Result<LatticeExpansionValue> lattice_expansion(SwBasis destination, SwBasis source, const Wavenumbers& ks,
                                                bool helicity, BlochLattice lattice, Complex eta) {
  // The record is built and checked first, then evaluated with the default batch size. The record
  // is moved into the result next to its matrix.
  Result<LatticeExpansionResidual> record = LatticeExpansionResidual::prepare(
      std::move(destination), std::move(source), ks, helicity, std::move(lattice), eta);
  if (!record) return std::move(record).error();
  Result<Matrix> matrix = record->value();
  if (!matrix) return std::move(matrix).error();
  return LatticeExpansionValue{std::move(*matrix), std::move(*record)};
}

}  // namespace quorix_core::sw::expansion
