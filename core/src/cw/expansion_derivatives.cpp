// Forward and reverse derivatives of the cylindrical expansion record.
#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>

#include "cw/expansion_blocks.hpp"
#include "cw/expansion_gather.hpp"
#include "cw/expansion_region.hpp"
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

// The cotangent gathered into the couplings' weight pairs, class by class,
// then the jets of the couplings of nonzero weight block by block, each
// block's sums folded in block order afterwards. On the pool both passes run
// in one region (cw/expansion_region.hpp): the caller sets up the gather
// while the workers compute the blocks' Hankel runs (they depend on no
// weight), and each worker evaluates the blocks of the classes it gathered.
Result<AxialGradient> ExpansionResidual::reverse(ConstMatrixView cotangent, bool axial) const {
  if (cotangent.rows != destination_.modes.size() || cotangent.cols != source_.modes.size())
    return Error::invalid(cotangent_text);
  const bool pooled = std::uint64_t{destination_.modes.size()} * source_.modes.size() >= pooled_pairs &&
                      threads::current_num_threads() >= 2;
  // Per block, with c = c_0 + c_1 of each coupling: ks[s] += conj(dV/dk) c_s,
  // and Re(conj(dV/da) c) for the displacement and kz; a block has one
  // position pair and kz, so its sums are folded in block order afterwards.
  struct BlockCotangent {
    std::array<Complex, 2> ks{};
    std::array<double, 3> displacement{};
    double kz = 0.0;
  };
  const std::size_t workers = pooled ? threads::current_num_threads() : 1;
  std::optional<detail::RunsAhead> ahead;
  if (pooled && singular_) ahead.emplace(destination_, source_, ks_);
  UnclearedList<SlotPair> weights;
  std::optional<detail::CotangentGather> gather;
  std::optional<Result<std::vector<BlockCotangent>>> sums;
  std::atomic<bool> finite{true};
  std::optional<Error> error;
  numerics::parallel::LowestError failure;
  std::array<std::vector<std::size_t>, 1> classes_cut, blocks_cut;

  auto set_up = [&] {
    weights.resize(couplings_.size());
    gather.emplace(couplings_, destination_.modes, source_.modes, cotangent, true, weights);
    // Reported after the cotangent's check.
    sums.emplace(numerics::memory::try_large_vector<BlockCotangent>(couplings_.block_count()));
    classes_cut[0] = detail::cut_by_weight(gather->classes(), workers, [&](std::size_t c) { return gather->work(c); });
    return gather->total_work() >= pooled_pairs ? detail::AfterPlan::shared : detail::AfterPlan::alone;
  };
  auto gather_classes = [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c)
      if (!gather->gather(c)) finite.store(false, std::memory_order_relaxed);
  };
  auto jets_of = [&](std::size_t b) {
    evaluate_members<false>(
        b, [&](std::uint32_t h) { return !(is_zero(weights[h][0]) && is_zero(weights[h][1])); },
        [&](std::size_t, std::uint32_t h, const CartesianTranslation& jet) {
          BlockCotangent& sum = (**sums)[b];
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
        failure, ahead ? &*ahead : nullptr);
  };
  auto evaluate_blocks = [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t at = begin; at < end; ++at) jets_of(gather->blocks()[at]);
  };
  // Checks the gather; false when the evaluation does not follow on every
  // part (it failed, or it runs here: sequential below 64 couplings).
  auto checked = [&]() -> bool {
    if (!finite.load(std::memory_order_relaxed)) {
      error = Error::invalid(cotangent_text);
      return false;
    }
    if (!sums->ok()) {
      error = std::move(*sums).error();
      return false;
    }
    if (couplings_.size() < parallel_couplings) {
      for (std::size_t b = 0; b < couplings_.block_count(); ++b) jets_of(b);
      return false;
    }
    // Each part evaluates the blocks of the classes it gathered.
    blocks_cut[0].resize(classes_cut[0].size());
    for (std::size_t p = 0; p < classes_cut[0].size(); ++p) blocks_cut[0][p] = gather->block_start(classes_cut[0][p]);
    return true;
  };
  auto alone = [&] {
    gather_classes(0, 0, gather->classes());
    if (checked()) evaluate_blocks(0, 0, couplings_.block_count());
  };
  if (workers < 2) {
    set_up();
    alone();
  } else {
    detail::Region<1, 1> region(workers, ahead ? &*ahead : nullptr, classes_cut, {1}, blocks_cut, {1});
    threads::install_beside([&] { region.run(alone, gather_classes, checked, evaluate_blocks); },
                            [&] { region.plan(set_up); });
  }
  if (error) return std::move(*error);
  if (failure.failed()) return failure.take();

  AxialGradient out;
  out.gradient = basis::ExpansionGradient::zeros(destination_.positions.size(), source_.positions.size());
  std::vector<double> groups;
  if (axial) {
    groups = axial_groups(destination_.modes, source_.modes);
    out.axial.assign(groups.size(), 0.0);
  }
  const auto& entries = couplings_.entries();
  for (std::size_t b = 0; b < couplings_.block_count(); ++b) {
    const BlockCotangent& sum = (**sums)[b];
    const CouplingKey& key = entries[couplings_.block(b)[0]].key;
    for (std::size_t s = 0; s < 2; ++s) out.gradient.ks[s] += sum.ks[s];
    for (std::size_t a = 0; a < 3; ++a) {
      out.gradient.destination[key.destination][a] += sum.displacement[a];
      out.gradient.source[key.source][a] -= sum.displacement[a];
    }
    if (axial) out.axial[axial_group(groups, kz_of(key))] += sum.kz;
  }
  return out;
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
