// The reciprocal-space shell summand of an Ewald sum: for reciprocal vector
// G = sum_j n_j b_j it forms beta = kpar + G, refuses a beta at a diffraction
// threshold, and returns reciprocal_term times exp(-i beta . r); the term's
// rounding bound, carried through the phase, goes to the caller's loss
// accumulator (not to the shell's rounding). Spherical waves may reuse the
// order-independent quantities of a point from a SphericalCache.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "error.hpp"
#include "lattice/accuracy.hpp"
#include "lattice/ewald/spherical_cache.hpp"
#include "lattice/inputs.hpp"
#include "lattice/reciprocal/reciprocal_term.hpp"
#include "lattice/reciprocal/threshold_distance.hpp"

namespace quorix_core::lattice::ewald {

using accuracy::Rounding;

template <std::size_t N>
struct ReciprocalSummand {
  const inputs::Inputs<N>& in;
  // The (reduced) reciprocal basis, rows in lattice coordinates, and Bloch vector.
  const inputs::Rows<N>& basis;
  const inputs::Vector<N>& kpar;
  const reciprocal::SheetRule& rule;
  Complex eta;
  real::Wave wave;
  // Set when kpar was moved by a reciprocal vector into the first zone.
  bool bloch_shifted = false;
  // The driver's loss accumulator.
  Rounding<N>& loss;
  // Optional per-degree cache and the position within it.
  SphericalCache<N>* cache = nullptr;
  std::uint64_t position = 0;

  Result<Jet<N>> operator()(const geometry::Point& n, Rounding<N>& /*rounding*/) {
    if (cache != nullptr && wave.kind == WaveKind::spherical) {
      const std::uint64_t i = position++;
      if (i < SphericalCache<N>::reciprocal_capacity(wave.l) && cache->take()) {
        std::optional<Result<Jet<N>>> r = cached(n, i);
        cache->release();
        if (r) return std::move(*r);
      }
    }
    auto point = vector_of(n);
    if (!point.ok()) return std::move(point).error();
    return term(point->first, point->second, nullptr);
  }

 private:
  // beta and the phase of G, then q and x with the threshold test.
  Result<std::pair<reciprocal::ReciprocalPoint<N>, Jet<N>>> vector_of(const geometry::Point& n) const {
    const inputs::Vector<N> g =
        in.point({static_cast<double>(n[0]), static_cast<double>(n[1]), static_cast<double>(n[2])}, basis);
    std::array<Jet<N>, 3> beta{};
    for (std::size_t j = 0; j < in.dim; ++j) beta[in.axes[j]] = kpar[j] + g[j];
    const Jet<N> beta_r = (beta[0] * in.shift[0] + beta[1] * in.shift[1]) + beta[2] * in.shift[2];
    const Jet<N> phase = numerics::jet::exp(beta_r * Complex{0.0, -1.0});
    const bool origin = !bloch_shifted && n[0] == 0 && n[1] == 0 && n[2] == 0;
    auto point = reciprocal::reciprocal_point<N>(beta, in.k, eta, origin);
    if (!point.ok()) return std::move(point).error();
    return std::pair{*point, phase};
  }

  Result<Jet<N>> term(const reciprocal::ReciprocalPoint<N>& point, const Jet<N>& phase, reduced::PlaneCache* table) {
    Rounding<N> bound;
    Result<Jet<N>> t0 = reciprocal::reciprocal_term<N>(wave, in.dim, point, in.shift, rule, bound, table, in.k, eta,
                                                       in.measure);
    if (!t0.ok()) return t0;
    if (!bound.is_zero()) loss += Rounding<N>::times(bound, phase);
    return *t0 * phase;
  }

  // The cache path at position i: a new entry when i is the next one, the
  // entry's quantities when its key matches; none: take the general path.
  std::optional<Result<Jet<N>>> cached(const geometry::Point& n, std::uint64_t i) {
    auto& entries = cache->reciprocal();
    if (i == entries.size()) {
      auto point = vector_of(n);
      if (!point.ok()) return Result<Jet<N>>(std::move(point).error());
      ReciprocalEntry<N> e;
      e.key = n;
      e.beta = {point->first.beta_x, point->first.beta_y, point->first.beta_z};
      e.q = point->first.q;
      e.x = point->first.x;
      e.phase = point->second;
      entries.push_back(std::move(e));
    } else if (i > entries.size() || entries[i].key != n) {
      return std::nullopt;
    }
    ReciprocalEntry<N>& e = entries[i];
    const reciprocal::ReciprocalPoint<N> point{e.beta[0], e.beta[1], e.beta[2], e.q, e.x};
    return term(point, e.phase, &e.table);
  }
};

}  // namespace quorix_core::lattice::ewald
