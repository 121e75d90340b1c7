// The per-coupling kernels of the cylindrical expansion, evaluated block by
// block (cw/expansion_blocks.hpp); each coupling writes only its own slot.
#include "cw/expansion_blocks.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::cw::expansion {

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

}  // namespace quorix_core::cw::expansion
