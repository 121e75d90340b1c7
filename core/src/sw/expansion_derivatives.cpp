// Forward and reverse derivatives of an expansion matrix along the positions of
// both bases and the two wavenumbers. A block depends on its positions only
// through the displacement d = r_i - s_j: its tangent along (dr_i, ds_j) is the
// plan's tangent along dr_i - ds_j, and its displacement cotangent goes to r_i
// with a plus sign and to s_j with a minus sign.
#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <utility>

#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"
#include "sw/expansion.hpp"

namespace quorix_core::sw::expansion {

namespace {

constexpr const char* derivative_memory_text = "cannot allocate memory for an expansion derivative";

bool all_zero(std::span<const Complex> values) {
  for (const Complex& v : values)
    if (!is_zero(v)) return false;
  return true;
}

// The plan gradients of one block, per source polarization; absent where the
// block's cotangent of that polarization is exactly zero.
using BlockGradient = std::array<std::optional<plan::PlanGradient>, 2>;

}  // namespace

Result<Matrix> ExpansionResidual::pushforward(std::span<const Position> destination, std::span<const Position> source,
                                              const Wavenumbers& dks, std::uint64_t batch_entries) const {
  if (Status status = basis::validate_expansion_tangent(destination, source, dks, destination_.positions.size(),
                                                        source_.positions.size());
      !status)
    return std::move(status).error();
  // Every entry belongs to one written block: no clearing beforehand.
  Result<Matrix> tangent = numerics::memory::uninitialized(destination_.modes.size(), source_.modes.size());
  if (!tangent) return tangent;
  const bool same = ks_[0] == ks_[1] && dks[0] == dks[1];
  const auto kernel = [&](const Block& block, std::size_t, const BlockSlots& slots) -> Result<BlockSets> {
    if (singular_ && block.coincident()) return zero_block(slots);
    const Position& dr = destination[block.destination_position];
    const Position& ds = source[block.source_position];
    const std::array<double, 3> dd = {dr[0] - ds[0], dr[1] - ds[1], dr[2] - ds[2]};
    const auto tangent = [&](std::size_t p, std::span<Complex> out) -> Status {
      Result<std::vector<Complex>> t = block.plan->pushforward(block.displacement, singular_, ks_[p], dd, dks[p]);
      if (!t) return std::move(t).error();
      std::copy(t->begin(), t->end(), out.begin());
      return {};
    };
    if (Status first = tangent(0, slots.first); !first) return std::move(first).error();
    if (same) return BlockSets{true, false};
    if (Status second = tangent(1, slots.second); !second) return std::move(second).error();
    return BlockSets{true, true};
  };
  if (Status status = assemble(*tangent, blocks_, kernel, batch_entries); !status) return std::move(status).error();
  return tangent;
}

Result<ExpansionGradient> ExpansionResidual::pullback(ConstMatrixView cotangent) const {
  if (cotangent.rows != destination_.modes.size() || cotangent.cols != source_.modes.size() ||
      !numerics::all_finite(cotangent))
    return Error::invalid(cotangent_text);

  // Every block at once, each split by source polarization: with equal
  // wavenumbers the two k cotangents add up to that of the common one.
  Result<std::vector<BlockGradient>> parts =
      numerics::parallel::try_map(blocks_.size(), true, [&](std::size_t b) -> Result<BlockGradient> {
        BlockGradient out;
        const Block& block = blocks_[b];
        if (singular_ && block.coincident()) return out;
        try {
          const Result<Matrix> split = block.gather_split(cotangent);
          if (!split) return Error::out_of_memory_message(derivative_memory_text);
          for (std::uint8_t p = 0; p < 2; ++p) {
            const std::span<const Complex> g(split->col(p), split->rows());
            if (all_zero(g)) continue;
            Result<plan::PlanGradient> gradient = block.plan->pullback(block.displacement, singular_, ks_[p], g);
            if (!gradient) return std::move(gradient).error();
            out[p] = *gradient;
          }
        } catch (const std::bad_alloc&) {
          return Error::out_of_memory_message(derivative_memory_text);
        }
        return out;
      });
  if (!parts) return std::move(parts).error();

  ExpansionGradient gradient;
  try {
    gradient = ExpansionGradient::zeros(destination_.positions.size(), source_.positions.size());
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory_message(derivative_memory_text);
  }
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const Block& block = blocks_[b];
    for (std::size_t p = 0; p < 2; ++p) {
      const std::optional<plan::PlanGradient>& part = (*parts)[b][p];
      if (!part) continue;
      Position& at = gradient.destination[block.destination_position];
      Position& from = gradient.source[block.source_position];
      for (std::size_t c = 0; c < 3; ++c) {
        at[c] += part->displacement[c];
        from[c] -= part->displacement[c];
      }
      gradient.ks[p] += part->k;
    }
  }
  return gradient;
}

}  // namespace quorix_core::sw::expansion
