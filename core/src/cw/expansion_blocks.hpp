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
#include <optional>

#include "cw/expansion.hpp"
#include "numerics/parallel.hpp"
#include "special/bessel_radial.hpp"

namespace quorix_core::cw::expansion {

namespace detail {

using special::bessel::RadialTriple;

inline std::uint32_t order_modulus(std::int32_t n) noexcept {
  return n < 0 ? 0u - static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(n);
}

inline bool same_bits(Complex a, Complex b) noexcept {
  return std::bit_cast<std::uint64_t>(a.re) == std::bit_cast<std::uint64_t>(b.re) &&
         std::bit_cast<std::uint64_t>(a.im) == std::bit_cast<std::uint64_t>(b.im);
}

// The radial functions Z_a(k_rho rho), a = 0 .. 256, of one block: from one
// Hankel run where it reaches, else from cylindrical_radial one order at a
// time on first use.
class BlockRadials {
 public:
  BlockRadials(Complex argument, bool singular, std::uint32_t highest) : argument_(argument), singular_(singular) {
    if (!singular) return;
    const auto [first, end] = special::bessel::outgoing_radial_orders(
        argument_, std::span<RadialTriple>(triples_).first(std::size_t{highest} + 1));
    for (std::uint32_t a = first; a < end; ++a) state_[a] = State::known;
  }

  // Z_a and its derivative, or none where the radial function fails (the
  // caller's full evaluation then reports it).
  const RadialTriple* of(std::uint32_t a) {
    if (state_[a] == State::unknown) {
      Result<RadialTriple> r = special::bessel::cylindrical_radial(static_cast<std::int32_t>(a), singular_, argument_);
      state_[a] = r.ok() ? State::known : State::failed;
      if (r.ok()) triples_[a] = *r;
    }
    return state_[a] == State::known ? &triples_[a] : nullptr;
  }

 private:
  enum class State : std::uint8_t { unknown, known, failed };
  Complex argument_;
  bool singular_;
  std::array<RadialTriple, special::bessel::max_radial_order + 1> triples_;
  std::array<State, special::bessel::max_radial_order + 1> state_{};
};

}  // namespace detail

template <bool ValueOnly, class Wanted, class Put>
Status ExpansionResidual::evaluate(Wanted&& wanted, Put&& put) const {
  const std::vector<Coupling>& entries = couplings_.entries();
  numerics::parallel::LowestError failure;
  // The full evaluation of one coupling, as translation() gives it.
  auto evaluate_alone = [&](std::size_t b, std::uint32_t h) {
    Result<CartesianTranslation> jet = translation(entries[h].row, entries[h].column);
    if (!jet.ok()) {
      failure.offer(h, std::move(jet).error());
      return;
    }
    if constexpr (ValueOnly)
      put(b, h, jet->value);
    else
      put(b, h, *jet);
  };
  const numerics::parallel::Chunks chunks(couplings_.block_count(), 1);
  const bool parallel = entries.size() >= parallel_couplings;
  Status status = numerics::parallel::run_chunks(chunks, parallel, numerics::parallel::Guard::none, [&](std::size_t b) {
    const std::span<const std::uint32_t> members = couplings_.block(b);
    // The first wanted coupling stands for the block; its inputs decide the geometry.
    std::uint32_t highest = 0;
    std::optional<std::uint32_t> representative;
    for (std::uint32_t h : members) {
      if (!wanted(h)) continue;
      if (!representative) representative = h;
      highest = std::max(highest, detail::order_modulus(entries[h].key.order));
    }
    if (!representative) return Status{};
    const Mode& to = destination_.modes[entries[*representative].row];
    const Mode& from = source_.modes[entries[*representative].column];
    const Position& r = destination_.positions[to.index];
    const Position& s = source_.positions[from.index];
    const std::optional<cartesian::BesselGeometry> geometry = cartesian::bessel_geometry(
        to, from, r[0] - s[0], r[1] - s[1], r[2] - s[2], singular_, ks_[from.polarization]);
    if (!geometry) {
      for (std::uint32_t h : members)
        if (wanted(h)) evaluate_alone(b, h);
      return Status{};
    }
    // The modes are valid (the bases were validated), so a coupling of the
    // block with the k and kz bits of the representative has its geometry.
    detail::BlockRadials radials(geometry->argument, singular_, highest);
    for (std::uint32_t h : members) {
      if (!wanted(h)) continue;
      const Mode& row = destination_.modes[entries[h].row];
      const Mode& column = source_.modes[entries[h].column];
      const std::int32_t n = column.m - row.m;
      const std::uint32_t a = detail::order_modulus(n);
      const bool shared = detail::same_bits(ks_[column.polarization], geometry->k) &&
                          std::bit_cast<std::uint64_t>(row.kz) == std::bit_cast<std::uint64_t>(geometry->kz);
      const detail::RadialTriple* radial = shared ? radials.of(a) : nullptr;
      if (radial == nullptr) {
        evaluate_alone(b, h);
        continue;
      }
      // The sign of Z_{-n} applied last, as cylindrical_radial does.
      const double sign = (n < 0 && a % 2 != 0) ? -1.0 : 1.0;
      const Complex Z = sign == 1.0 ? radial->value : sign * radial->value;
      if constexpr (ValueOnly) {
        put(b, h, cartesian::bessel_value(n, *geometry, Z));
      } else {
        const Complex Z_prime = sign == 1.0 ? radial->first : sign * radial->first;
        put(b, h, cartesian::bessel_translation(n, *geometry, Z, Z_prime));
      }
    }
    return Status{};
  });
  if (!status.ok()) return status;
  if (failure.failed()) return failure.take();
  return {};
}

}  // namespace quorix_core::cw::expansion
