// The block evaluation of cylindrical couplings that the kernels and the
// derivatives share. A block holds the couplings of one position pair, kz and
// polarization key: their orders share the radial argument k_rho rho, so one
// Hankel run serves all of them, and Z_{-n} = (-1)^n Z_n both signs of an
// order. Sequential below 64 couplings or 2 planned threads, else on the
// worker pool, one block per task.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <new>
#include <optional>
#include <tuple>
#include <utility>

#include "cw/expansion.hpp"
#include "cw/expansion_runs.hpp"
#include "numerics/integers.hpp"
#include "numerics/parallel.hpp"
#include "special/bessel_radial.hpp"

namespace quorix_core::cw::expansion {

namespace detail {

using special::bessel::RadialTriple;

inline bool same_bits(Complex a, Complex b) noexcept {
  return std::bit_cast<std::uint64_t>(a.re) == std::bit_cast<std::uint64_t>(b.re) &&
         std::bit_cast<std::uint64_t>(a.im) == std::bit_cast<std::uint64_t>(b.im);
}

// The radial functions Z_a(k_rho rho), a = 0 .. highest, of one block: from
// one Hankel run where it reaches (its own, or one computed ahead at the same
// argument), else from cylindrical_radial one order at a time on first use.
// The table is left unwritten beyond what is computed.
class BlockRadials {
 public:
  BlockRadials(Complex argument, bool singular, std::uint32_t highest, const RadialRun* ahead)
      : argument_(argument), singular_(singular) {
    std::fill_n(state_.begin(), std::size_t{highest} + 1, State::unknown);
    if (!singular) return;
    if (ahead != nullptr) {
      run_ = ahead->triples;
      first_ = ahead->first;
      end_ = ahead->end;
      return;
    }
    run_ = triples();
    std::tie(first_, end_) =
        special::bessel::outgoing_radial_orders(argument_, std::span<RadialTriple>(triples(), std::size_t{highest} + 1));
  }

  // Z_a and its derivative (a <= highest), or none where the radial function
  // fails (the caller's full evaluation then reports it).
  const RadialTriple* of(std::uint32_t a) {
    if (a >= first_ && a < end_) return &run_[a];
    if (state_[a] == State::unknown) {
      Result<RadialTriple> r = special::bessel::cylindrical_radial(static_cast<std::int32_t>(a), singular_, argument_);
      state_[a] = r.ok() ? State::known : State::failed;
      if (r.ok()) triples()[a] = *r;
    }
    return state_[a] == State::known ? &triples()[a] : nullptr;
  }

 private:
  static constexpr std::size_t orders = special::bessel::max_radial_order + 1;
  enum class State : std::uint8_t { unknown, known, failed };

  // Storage that implicitly holds the triples, written only where computed.
  RadialTriple* triples() noexcept { return std::launder(reinterpret_cast<RadialTriple*>(storage_)); }

  Complex argument_;
  bool singular_;
  // The orders [first_, end_) of a Hankel run, at run_.
  const RadialTriple* run_ = nullptr;
  std::uint32_t first_ = 0;
  std::uint32_t end_ = 0;
  std::array<State, orders> state_;
  alignas(RadialTriple) std::byte storage_[orders * sizeof(RadialTriple)];
};

// Distinct order differences of one block: those of valid modes, |m| <= 128.
inline constexpr std::size_t max_block_members = 4 * 128 + 1;

}  // namespace detail

template <bool ValueOnly, class PairOf, class Put, class Fail>
void ExpansionResidual::evaluate_block(Bases bases, std::size_t count, PairOf&& pair_of, Put&& put, Fail&& fail,
                                       const detail::RunsAhead* ahead) const {
  if (count == 0) return;
  // The full evaluation of one coupling, as translation() gives it.
  auto evaluate_alone = [&](std::size_t k) {
    const auto [row, column] = pair_of(k);
    Result<CartesianTranslation> jet = translation(bases, row, column);
    if (!jet.ok()) {
      fail(k, std::move(jet).error());
      return;
    }
    if constexpr (ValueOnly)
      put(k, jet->value);
    else
      put(k, *jet);
  };
  std::uint32_t highest = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const auto [row, column] = pair_of(k);
    highest = std::max(highest, numerics::order_magnitude(bases.source.modes[column].m - bases.destination.modes[row].m));
  }
  // The first coupling stands for the block; its inputs decide the geometry.
  const auto [first_row, first_column] = pair_of(0);
  const Mode& to = bases.destination.modes[first_row];
  const Mode& from = bases.source.modes[first_column];
  const Position& r = bases.destination.positions[to.index];
  const Position& s = bases.source.positions[from.index];
  const std::optional<cartesian::BesselGeometry> geometry = cartesian::bessel_geometry(
      to, from, r[0] - s[0], r[1] - s[1], r[2] - s[2], singular_, ks_[from.polarization]);
  if (!geometry) {
    for (std::size_t k = 0; k < count; ++k) evaluate_alone(k);
    return;
  }
  // The modes are valid (the bases were validated), so a coupling of the
  // block with the k and kz bits of the representative has its geometry.
  detail::BlockRadials radials(
      geometry->argument, singular_, highest,
      ahead != nullptr ? ahead->find(first_row, first_column, geometry->argument, highest) : nullptr);
  for (std::size_t k = 0; k < count; ++k) {
    const auto [i, j] = pair_of(k);
    const Mode& row = bases.destination.modes[i];
    const Mode& column = bases.source.modes[j];
    const std::int32_t n = column.m - row.m;
    const std::uint32_t a = numerics::order_magnitude(n);
    const bool shared = detail::same_bits(ks_[column.polarization], geometry->k) &&
                        std::bit_cast<std::uint64_t>(row.kz) == std::bit_cast<std::uint64_t>(geometry->kz);
    const detail::RadialTriple* radial = shared ? radials.of(a) : nullptr;
    if (radial == nullptr) {
      evaluate_alone(k);
      continue;
    }
    // The sign of Z_{-n} applied last, as cylindrical_radial does.
    const double sign = (n < 0 && a % 2 != 0) ? -1.0 : 1.0;
    const Complex Z = sign == 1.0 ? radial->value : sign * radial->value;
    if constexpr (ValueOnly) {
      put(k, cartesian::bessel_value(n, *geometry, Z));
    } else {
      const Complex Z_prime = sign == 1.0 ? radial->first : sign * radial->first;
      put(k, cartesian::bessel_translation(n, *geometry, Z, Z_prime));
    }
  }
}

template <bool ValueOnly, class Wanted, class Put>
void ExpansionResidual::evaluate_members(std::size_t b, Wanted&& wanted, Put&& put,
                                         numerics::parallel::LowestError& failure,
                                         const detail::RunsAhead* ahead) const {
  const auto& entries = couplings_.entries();
  // The wanted members of the block, in coupling order.
  std::array<std::uint32_t, detail::max_block_members> members;
  std::size_t count = 0;
  for (std::uint32_t h : couplings_.block(b))
    if (wanted(h)) members[count++] = h;
  evaluate_block<ValueOnly>(
      own(), count, [&](std::size_t k) { return std::pair{entries[members[k]].row, entries[members[k]].column}; },
      [&](std::size_t k, const auto& v) { put(b, members[k], v); },
      [&](std::size_t k, Error error) { failure.offer(members[k], std::move(error)); }, ahead);
}

template <bool ValueOnly, class Wanted, class Put>
Status ExpansionResidual::evaluate(Wanted&& wanted, Put&& put) const {
  numerics::parallel::LowestError failure;
  const numerics::parallel::Chunks chunks(couplings_.block_count(), 1);
  const bool parallel = couplings_.entries().size() >= parallel_couplings;
  Status status = numerics::parallel::run_chunks(chunks, parallel, numerics::parallel::Guard::none, [&](std::size_t b) {
    evaluate_members<ValueOnly>(b, wanted, put, failure, nullptr);
    return Status{};
  });
  if (!status.ok()) return status;
  if (failure.failed()) return failure.take();
  return {};
}

}  // namespace quorix_core::cw::expansion
