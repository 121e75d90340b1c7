// The per-degree cache of Ewald terms: what the evaluations of all orders m
// of one spherical degree share, lent to one evaluation at a time behind an
// exclusive-borrow flag. A busy cache is bypassed, never waited for.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "lattice/geometry/visit_cube.hpp"
#include "lattice/reduced/reduced.hpp"
#include "numerics/jet.hpp"

namespace quorix_core::lattice::ewald {

using numerics::jet::Jet;

// One lattice point of the real-space sum: its key, the image vector
// -(r + R), the Kambe integral of order 2l and the Bloch phase, none of
// which depends on the order m.
template <std::size_t N>
struct RealEntry {
  geometry::Point key{};
  std::array<Jet<N>, 3> image{};
  Jet<N> kambe;
  Jet<N> phase;
};

// One reciprocal vector: its key, beta, q, x, the phase exp(-i beta . r) and
// the in-plane values that the reciprocal term keeps for later orders.
template <std::size_t N>
struct ReciprocalEntry {
  geometry::Point key{};
  std::array<Jet<N>, 3> beta{};
  Jet<N> q;
  Jet<N> x;
  Jet<N> phase;
  reduced::PlaneCache table;
};

template <std::size_t N>
class SphericalCache {
 public:
  // Real-space entries: the first points visited.
  static constexpr std::size_t real_capacity = 1024;
  // 1024 / (l + 2) reciprocal entries for degree l.
  static std::size_t reciprocal_capacity(std::uint32_t l) { return 1024 / (static_cast<std::size_t>(l) + 2); }

  // Takes the cache; false when another evaluation holds it.
  bool take() {
    if (taken_) return false;
    taken_ = true;
    return true;
  }
  void release() { taken_ = false; }
  bool taken() const { return taken_; }

  std::vector<RealEntry<N>>& real() { return real_; }
  std::vector<ReciprocalEntry<N>>& reciprocal() { return reciprocal_; }

 private:
  bool taken_ = false;
  std::vector<RealEntry<N>> real_;
  std::vector<ReciprocalEntry<N>> reciprocal_;
};

}  // namespace quorix_core::lattice::ewald
