// Periodic evaluation of translation plans: the harmonic table of a block is
// made of lattice sums of outgoing spherical waves over a Bloch lattice,
//
//   S(l, q) = sum over R of e^(i kpar . R) h_l(k |s + R|) Y_lq(-(s + R)),
//
// at the shift s = -r (source minus destination position). The slots run in
// groups of one degree so that one per-degree cache serves all their orders.
#include <algorithm>
#include <cassert>
#include <utility>

#include "lattice/derivatives_part.hpp"
#include "lattice/evaluate.hpp"
#include "lattice/ewald/spherical_cache.hpp"
#include "numerics/parallel.hpp"
#include "special/harmonics.hpp"
#include "sw/plan.hpp"

namespace quorix_core::sw::plan {

namespace {

using lattice::Derivatives;
using lattice::SumGradient;
using lattice::SumTangent;

std::array<double, 3> shift_of(const std::array<double, 3>& r) { return {-r[0], -r[1], -r[2]}; }

// The orders first..=last of a group.
std::vector<std::int32_t> orders_of(const HarmonicGroup& group) {
  std::vector<std::int32_t> orders;
  orders.reserve(static_cast<std::size_t>(group.last - group.first + 1));
  for (std::int32_t q = group.first; q <= group.last; ++q) orders.push_back(q);
  return orders;
}

std::size_t slot_of(std::int32_t l, std::int32_t q) {
  return static_cast<std::size_t>(static_cast<std::int64_t>(l) * (l + 1) + q);
}

void add(SumGradient& to, const SumGradient& part) {
  to.k += part.k;
  to.eta += part.eta;
  for (std::size_t c = 0; c < 3; ++c) {
    to.shift[c] += part.shift[c];
    to.bloch[c] += part.bloch[c];
    for (std::size_t j = 0; j < 3; ++j) to.lattice[c][j] += part.lattice[c][j];
  }
}

// The cotangent w of one lattice sum S taken back to its real and complex
// inputs: conj(dS/dk) w for k, Re(conj(dS/dx) w) for the real ones; the shift
// enters negated, as the cotangent of the displacement r = -shift.
void add_cotangent(SumGradient& to, const Derivatives& d, Complex w) {
  to.k += conj(d.k) * w;
  for (std::size_t c = 0; c < 3; ++c) {
    to.shift[c] -= (conj(d.shift[c]) * w).re;
    to.bloch[c] += (conj(d.kpar[c]) * w).re;
    for (std::size_t j = 0; j < 3; ++j) to.lattice[c][j] += (conj(d.lattice[c][j]) * w).re;
  }
}

}  // namespace

std::vector<HarmonicGroup> TranslationPlan::harmonic_groups(std::uint64_t n, std::uint32_t lmax, std::uint64_t parts) {
  // The slot count comes from the plan and is never 0.
  assert(n >= 1 && "harmonic_groups: no slots");
  const std::uint64_t slots = std::max<std::uint64_t>(n, 1);
  const std::uint64_t degrees = std::uint64_t{lmax} + 1;
  std::uint64_t chunk = parts > degrees ? slots / parts + (slots % parts != 0 ? 1 : 0) : slots;
  // A chunk longer than the widest degree cuts nothing.
  chunk = std::min<std::uint64_t>(chunk, 2 * std::uint64_t{lmax} + 1);
  const auto step = static_cast<std::int64_t>(chunk);
  std::vector<HarmonicGroup> groups;
  for (std::int64_t l = 0; l <= static_cast<std::int64_t>(lmax); ++l) {
    for (std::int64_t first = -l; first <= l; first += step)
      groups.push_back({static_cast<std::int32_t>(l), static_cast<std::int32_t>(first),
                        static_cast<std::int32_t>(std::min(first + step - 1, l))});
  }
  return groups;
}

std::size_t TranslationPlan::periodic_fold_chunk(std::size_t groups) noexcept {
  return std::max<std::size_t>((groups + numerics::parallel::max_fold_chunks - 1) / numerics::parallel::max_fold_chunks,
                               1);
}

Result<std::vector<std::vector<Complex>>> TranslationPlan::evaluate_periodic(std::uint64_t parts, Complex k,
                                                                             const lattice::cell::BlochLattice& lattice,
                                                                             const std::array<double, 3>& r,
                                                                             Complex eta) const {
  const std::vector<HarmonicGroup> groups = harmonic_groups(slots(), lmax_, parts);
  const std::array<double, 3> shift = shift_of(r);
  return numerics::parallel::try_map(groups.size(), true, [&](std::size_t g) -> Result<std::vector<Complex>> {
    const HarmonicGroup& group = groups[g];
    lattice::ewald::SphericalCache<0> cache;
    std::vector<Complex> sums;
    sums.reserve(static_cast<std::size_t>(group.last - group.first + 1));
    for (std::int32_t q = group.first; q <= group.last; ++q) {
      const lattice::WaveLabels labels{0, static_cast<std::uint32_t>(group.l), q};
      Result<lattice::Jet<0>> s =
          lattice::evaluate_shared<0>(labels, lattice, shift, lattice::SumPart::whole, 0, &cache, k, eta);
      if (!s.ok()) return std::move(s).error();
      sums.push_back(s->value);
    }
    return sums;
  });
}

Result<std::vector<PeriodicTangents>> TranslationPlan::pushforward_periodic(
    std::uint64_t parts, const std::array<Complex, 2>& ks, const lattice::cell::BlochLattice& lattice,
    const std::array<double, 3>& r, Complex eta, const std::array<SumTangent, 2>& tangents) const {
  const std::vector<HarmonicGroup> groups = harmonic_groups(slots(), lmax_, parts);
  const std::array<double, 3> shift = shift_of(r);
  const bool same = ks[0] == ks[1];
  return numerics::parallel::try_map(groups.size(), true, [&](std::size_t g) -> Result<PeriodicTangents> {
    const HarmonicGroup& group = groups[g];
    const std::vector<std::int32_t> orders = orders_of(group);
    const auto l = static_cast<std::uint32_t>(group.l);
    PeriodicTangents out;
    for (std::size_t p = 0; p < 2; ++p) {
      if (p == 1 && same) break;
      Result<std::vector<Derivatives>> d = lattice::spherical_degree_derivatives(l, orders, lattice, shift, ks[p], eta);
      if (!d.ok()) return std::move(d).error();
      // Equal wavenumbers: the derivatives serve both channels.
      for (std::size_t c = p; c < (same ? 2 : p + 1); ++c) {
        out[c].reserve(orders.size());
        for (std::size_t i = 0; i < orders.size(); ++i)
          out[c].push_back((*d)[i].pushforward(tangents[c]) /
                           special::harmonics::harmonic_normalization(group.l, orders[i]));
      }
    }
    return out;
  });
}

Result<PeriodicGradient> TranslationPlan::pullback_periodic(std::span<const Complex> g0, std::span<const Complex> g1,
                                                            const std::array<Complex, 2>& ks,
                                                            const lattice::cell::BlochLattice& lattice,
                                                            const std::array<double, 3>& r, Complex eta,
                                                            std::uint64_t parts) const {
  const std::size_t n = slots();
  // Per-slot cotangents of the two channels.
  std::array<std::vector<Complex>, 2> c{std::vector<Complex>(n), std::vector<Complex>(n)};
  pullback_table(g0, c[0]);
  pullback_table(g1, c[1]);
  const std::vector<HarmonicGroup> groups = harmonic_groups(n, lmax_, parts);
  const std::array<double, 3> shift = shift_of(r);
  const bool same = ks[0] == ks[1];

  // One group's contribution, added to acc: per channel, derivatives only for
  // the orders with a cotangent (with equal ks one evaluation for both).
  const auto step = [&](PeriodicGradient& acc, std::size_t, const HarmonicGroup& group) -> Status {
    const auto l = static_cast<std::uint32_t>(group.l);
    for (std::size_t p = 0; p < 2; ++p) {
      if (p == 1 && same) break;
      const std::size_t last_channel = same ? 1 : p;
      std::vector<std::int32_t> orders;
      for (std::int32_t q = group.first; q <= group.last; ++q) {
        const std::size_t slot = slot_of(group.l, q);
        bool wanted = false;
        for (std::size_t ch = p; ch <= last_channel; ++ch) wanted = wanted || !is_zero(c[ch][slot]);
        if (wanted) orders.push_back(q);
      }
      if (orders.empty()) continue;
      Result<std::vector<Derivatives>> d = lattice::spherical_degree_derivatives(l, orders, lattice, shift, ks[p], eta);
      if (!d.ok()) return std::move(d).error();
      for (std::size_t i = 0; i < orders.size(); ++i) {
        const double norm = special::harmonics::harmonic_normalization(group.l, orders[i]);
        for (std::size_t ch = p; ch <= last_channel; ++ch) {
          const Complex cotangent = c[ch][slot_of(group.l, orders[i])];
          if (!is_zero(cotangent)) add_cotangent(acc[ch], (*d)[i], cotangent / norm);
        }
      }
    }
    return {};
  };
  const auto merge = [](PeriodicGradient& acc, PeriodicGradient&& part) -> Status {
    add(acc[0], part[0]);
    add(acc[1], part[1]);
    return {};
  };
  assert(numerics::parallel::Chunks(groups.size(), periodic_fold_chunk(groups.size())).count() <=
         numerics::parallel::max_fold_chunks);
  return numerics::parallel::try_fold_ordered(groups, true, [] { return PeriodicGradient{}; }, step, merge);
}

}  // namespace quorix_core::sw::plan
