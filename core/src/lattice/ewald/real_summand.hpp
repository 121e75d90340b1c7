// The real-space shell summand of an Ewald sum: the term of direct-lattice
// point R = sum_i n_i a'_i over the reduced basis, with the small-split
// bookkeeping of real::summand. Spherical waves may take the image, the
// Kambe integral and the Bloch phase of a point from a SphericalCache, which
// the evaluations of all orders of one degree share; a busy cache is
// bypassed (same value).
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
#include "lattice/real.hpp"

namespace quorix_core::lattice::ewald {

template <std::size_t N>
struct RealSummand {
  const inputs::Inputs<N>& in;
  // The reduced direct basis, rows in lattice coordinates.
  const inputs::Rows<N>& basis;
  real::Wave wave;
  Complex eta;
  real::KambeKind kind = real::KambeKind::plain;
  // Small-split state (table, running maximum, loss, reference); may be null.
  real::RealSplitState<N>* state = nullptr;
  // Optional per-degree cache and the position within it.
  SphericalCache<N>* cache = nullptr;
  std::uint64_t position = 0;

  Result<Jet<N>> operator()(const geometry::Point& n, accuracy::Rounding<N>& rounding) {
    if (cache != nullptr && wave.kind == WaveKind::spherical) {
      const std::uint64_t i = position++;
      if (cache->take()) {
        const Jet<N> t = cached(n, i);
        cache->release();
        return t;
      }
    }
    return real::summand<N>(wave, in, basis, coordinates(n), eta, kind, state, rounding);
  }

 private:
  static std::array<double, 3> coordinates(const geometry::Point& n) {
    return {static_cast<double>(n[0]), static_cast<double>(n[1]), static_cast<double>(n[2])};
  }

  // The cache path: plain Kambe integral of order 2l, no bookkeeping.
  Jet<N> cached(const geometry::Point& n, std::uint64_t i) {
    auto& entries = cache->real();
    RealEntry<N> fresh;
    const RealEntry<N>* entry = nullptr;
    if (i < entries.size() && entries[i].key == n) {
      entry = &entries[i];
    } else {
      const inputs::Vector<N> point = in.point(coordinates(n), basis);
      fresh.key = n;
      fresh.image = in.image(point);
      if (!real::zero_image(fresh.image)) {
        const Jet<N> z = in.k * real::distance(fresh.image);
        real::KambeMode<N> mode;
        fresh.kambe = real::kambe_jet<N>(2 * static_cast<std::int32_t>(wave.l), z, mode, eta);
      }
      fresh.phase = real::bloch_phase(in, point);
      if (i == entries.size() && i < SphericalCache<N>::real_capacity) {
        entries.push_back(std::move(fresh));
        entry = &entries.back();
      } else {
        entry = &fresh;
      }
    }
    if (real::zero_image(entry->image)) return Jet<N>{};
    const real::WaveFactor<N> f = real::wave_factor(wave, in.k, entry->image);
    return (f.p * entry->kambe) * entry->phase;
  }
};

}  // namespace quorix_core::lattice::ewald
