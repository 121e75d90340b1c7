// A random cluster for the interaction tests: local blocks, coupling scaled so
// that I - T C is well conditioned, incident columns; and clones of each.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "cluster/interaction/factor.hpp"
#include "cluster/interaction/residuals.hpp"
#include "linalg/linalg_test_util.hpp"

namespace quorix_core::cluster::interaction::testing {

using linalg::testing::clone;
using linalg::testing::random_matrix;

// Copies each block through clone, in order, so a call that takes its blocks by value never
// consumes the fixture's own matrices.
inline std::vector<Matrix> clones(const std::vector<Matrix>& blocks) {
  std::vector<Matrix> out;
  for (const Matrix& b : blocks) out.push_back(clone(b));
  return out;
}

// Multiplies every stored entry by the real factor s. Because m is taken by value, the caller's
// matrix changes only if it was moved in.
inline Matrix scaled(Matrix m, double s) {
  for (std::size_t e = 0; e < m.size(); ++e) m.data()[e] = m.data()[e] * s;
  return m;
}

struct Cluster {
  std::vector<Matrix> blocks;
  Matrix coupling;
  std::size_t n = 0;

  // Each block gets its own seed, counting up from seed, and the coupling takes the next seed
  // after the last block. For example, sizes {2, 3} with seed 11 use seeds 11 and 12 for the
  // blocks and 13 for the 5 by 5 coupling, so n = 5.
  Cluster(const std::vector<std::size_t>& sizes, std::uint64_t seed) {
    for (std::size_t s : sizes) {
      blocks.push_back(scaled(random_matrix(s, s, seed++), 0.5));
      n += s;
    }
    // The coupling's scale 0.5 / sqrt(n) shrinks as the cluster grows. For n = 4 it is 0.25.
    coupling = scaled(random_matrix(n, n, seed), 0.5 / std::sqrt(static_cast<double>(n)));
  }

  // Every accessor builds from fresh clones, so it can be called any number of times and each
  // result is independent of the others.
  LocalMatrix local() const { return std::move(*LocalMatrix::from_blocks(clones(blocks))); }
  InteractionResidual interacting() const {
    auto r = interaction_blocks(clones(blocks), clone(coupling));
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  }
  // Factorizes the cloned local blocks against the cloned coupling, then wraps the factorization
  // in the shared handle that the illumination calls take.
  SharedFactor factor() const {
    auto f = InteractionFactor::factorize(local(), clone(coupling));
    EXPECT_TRUE(f.ok());
    return std::move(*InteractionFactor::share(std::move(*f)));
  }
};

// The record call is given a clone of incident, so the fixture's columns survive the call.
inline IlluminateResidual illuminate(const SharedFactor& factor, const Matrix& incident) {
  auto r = InteractionFactor::record(factor, clone(incident));
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

}  // namespace quorix_core::cluster::interaction::testing
