// Forward and reverse derivatives of the cylindrical expansion record.
#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>

#include "cw/expansion_blocks.hpp"
#include "cw/expansion_runs.hpp"
#include "numerics/broadcast.hpp"
#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"
#include "threads.hpp"

namespace quorix_core::cw::expansion {

namespace {

double kz_of(const CouplingKey& key) { return std::bit_cast<double>(key.kz_bits); }

// Records of at least this many pairs take their pullback to the pool.
constexpr std::uint64_t pooled_pairs = std::uint64_t{1} << 14;

}  // namespace

Result<Matrix> ExpansionResidual::pushforward_impl(std::span<const Position> destination,
                                                   std::span<const Position> source, const Wavenumbers& dks,
                                                   std::optional<std::span<const double>> axial) const {
  if (Status valid = basis::validate_expansion_tangent(destination, source, dks, destination_.positions.size(),
                                                       source_.positions.size());
      !valid.ok()) {
    return std::move(valid).error();
  }
  std::vector<double> groups;
  if (axial) {
    groups = axial_groups(destination_.modes, source_.modes);
    if (axial->size() != groups.size() || !numerics::all_finite(*axial)) return Error::invalid(axial_tangent_text);
  }
  const auto& entries = couplings_.entries();
  Result<std::vector<SlotPair>> slots = numerics::memory::try_large_vector<SlotPair>(entries.size());
  if (!slots.ok()) return std::move(slots).error();
  // Per coupling and slot s: dV/dk dk_s + grad V . (dr - ds) [+ dV/dkz dkz].
  Status evaluated = evaluate<false>([](std::uint32_t) { return true; }, [&](std::size_t, std::uint32_t h,
                                                                          const CartesianTranslation& jet) {
    const Coupling& coupling = entries[h];
    const std::array<Complex, 3> gradient{jet.tangents[0], jet.tangents[1], jet.tangents[2]};
    SlotPair& out = (*slots)[h];
    for (std::uint8_t s = 0; s < 2; ++s) {
      const basis::PositionPair pair{coupling.key.destination, coupling.key.source, s};
      out[s] = basis::pair_tangent(destination, source, dks, pair, gradient, jet.tangents[3]);
    }
    if (axial) {
      const double dkz = (*axial)[axial_group(groups, kz_of(coupling.key))];
      const Complex axial_change = jet.tangents[4] * dkz;
      out[0] += axial_change;
      out[1] += axial_change;
    }
  });
  if (!evaluated.ok()) return std::move(evaluated).error();
  return couplings_.matrix(destination_.modes, source_.modes, *slots);
}

Result<AxialGradient> ExpansionResidual::reverse(ConstMatrixView cotangent, bool axial) const {
  if (cotangent.rows != destination_.modes.size() || cotangent.cols != source_.modes.size())
    return Error::invalid(cotangent_text);
  // Large records run whole on the pool: the workers wake while one gathers,
  // and the passes follow each other without the caller's wake-ups.
  const bool pooled = std::uint64_t{destination_.modes.size()} * source_.modes.size() >= pooled_pairs &&
                      threads::current_num_threads() >= 2;
  auto run = [&]() -> Result<AxialGradient> {
    // While one worker sets up the gather, the others compute the blocks'
    // Hankel runs (they depend on no weight).
    std::optional<UnclearedList<SlotPair>> gathered;
    std::optional<detail::RunsAhead> ahead;
    if (pooled && singular_ && detail::RunsAhead::worth_it(destination_, source_)) {
      ahead.emplace(destination_, source_, ks_);
      ahead->compute_beside([&](std::atomic<bool>& set_up) {
        gathered = couplings_.gather_finite(destination_.modes, source_.modes, cotangent, &set_up);
      });
    } else {
      gathered = couplings_.gather_finite(destination_.modes, source_.modes, cotangent);
    }
    if (!gathered) return Error::invalid(cotangent_text);
    const UnclearedList<SlotPair>& weights = *gathered;
    // Per block, with c = c_0 + c_1 of each coupling: ks[s] += conj(dV/dk) c_s,
    // and Re(conj(dV/da) c) for the displacement and kz; a block has one
    // position pair and kz, so its sums are folded in block order afterwards.
    struct BlockCotangent {
      std::array<Complex, 2> ks{};
      std::array<double, 3> displacement{};
      double kz = 0.0;
    };
    Result<std::vector<BlockCotangent>> sums =
        numerics::memory::try_large_vector<BlockCotangent>(couplings_.block_count());
    if (!sums.ok()) return std::move(sums).error();
    Status evaluated = evaluate<false>(
        [&](std::uint32_t h) { return !(is_zero(weights[h][0]) && is_zero(weights[h][1])); },
        [&](std::size_t b, std::uint32_t h, const CartesianTranslation& jet) {
          BlockCotangent& sum = (*sums)[b];
          const SlotPair& w = weights[h];
          const Complex c = w[0] + w[1];
          for (std::size_t s = 0; s < 2; ++s) sum.ks[s] += conj(jet.tangents[3]) * w[s];
          for (std::size_t a = 0; a < 3; ++a) {
            const Complex d = jet.tangents[a];
            sum.displacement[a] += d.re * c.re + d.im * c.im;
          }
          if (axial) {
            const Complex d = jet.tangents[4];
            sum.kz += d.re * c.re + d.im * c.im;
          }
        },
        ahead ? &*ahead : nullptr);
    if (!evaluated.ok()) return std::move(evaluated).error();

    AxialGradient out;
    out.gradient = basis::ExpansionGradient::zeros(destination_.positions.size(), source_.positions.size());
    std::vector<double> groups;
    if (axial) {
      groups = axial_groups(destination_.modes, source_.modes);
      out.axial.assign(groups.size(), 0.0);
    }
    const auto& entries = couplings_.entries();
    for (std::size_t b = 0; b < couplings_.block_count(); ++b) {
      const BlockCotangent& sum = (*sums)[b];
      const CouplingKey& key = entries[couplings_.block(b)[0]].key;
      for (std::size_t s = 0; s < 2; ++s) out.gradient.ks[s] += sum.ks[s];
      for (std::size_t a = 0; a < 3; ++a) {
        out.gradient.destination[key.destination][a] += sum.displacement[a];
        out.gradient.source[key.source][a] -= sum.displacement[a];
      }
      if (axial) out.axial[axial_group(groups, kz_of(key))] += sum.kz;
    }
    return out;
  };
  return pooled ? threads::install(run) : run();
}

Result<basis::ExpansionGradient> ExpansionResidual::pullback(ConstMatrixView cotangent) const {
  Result<AxialGradient> out = reverse(cotangent, false);
  if (!out.ok()) return std::move(out).error();
  return std::move(out->gradient);
}

Result<AxialGradient> ExpansionResidual::pullback_axial(ConstMatrixView cotangent) const {
  return reverse(cotangent, true);
}

}  // namespace quorix_core::cw::expansion
