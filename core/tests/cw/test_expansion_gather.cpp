// Gathering a cotangent onto the cylindrical couplings: each weight is the sum
// of its pairs' entries in pair order, also when the list it is gathered into
// was not cleared (the pullback's) and reuses memory of an earlier gather.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "cw/expansion.hpp"
#include "cw_test_util.hpp"
#include "threads/support.hpp"

namespace quorix_core::cw::testing {
namespace {

using basis::CwBasis;
using basis::Wavenumbers;
using expansion::SlotPair;
using numerics::memory::Matrix;
using quorix_core::testing::ScopedRequest;

// Three positions; kz 0, -0 and 0.5 (0 and -0 match the same rows but not the
// same couplings); |m| <= 6; both polarizations. Over 2^14 pairs: the gather
// runs on the pool.
CwBasis gather_basis() {
  CwBasis b;
  b.positions = {{0.0, 0.0, 0.0}, {1.0, 0.3, -0.2}, {-0.4, 1.7, 0.6}};
  for (std::uint64_t p = 0; p < 3; ++p)
    for (double kz : {0.0, -0.0, 0.5})
      for (std::int32_t m = -6; m <= 6; ++m)
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({p, kz, m, q});
  return b;
}

Matrix cotangent_for(std::size_t n, double seed) {
  Matrix c = std::move(*numerics::memory::zeros(n, n));
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i)
      c(i, j) = Complex{std::sin(seed + 0.7 * double(i) + 1.3 * double(j)), std::cos(seed * double(i) - 0.9 * double(j))};
  return c;
}

// Entry (i, j) of every matching pair added to slot p_j of its coupling, pairs
// in pair order.
std::vector<SlotPair> literal_gather(const expansion::Couplings& couplings, const CwBasis& b, const Matrix& c) {
  std::vector<SlotPair> weights(couplings.size());
  std::size_t pair = 0;
  for (std::size_t j = 0; j < b.modes.size(); ++j)
    for (std::size_t i = 0; i < b.modes.size(); ++i)
      if (expansion::matching(b.modes[i], b.modes[j]))
        weights[couplings.indices()[pair++]][b.modes[j].polarization] += c(i, j);
  return weights;
}

template <class List>
bool same_weight_bits(const List& a, const std::vector<SlotPair>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size() * sizeof(SlotPair)) == 0;
}

TEST(CwExpansionGather, WeightsAreTheirPairsSumsAfterEarlierGathers) {
  const CwBasis b = gather_basis();
  ASSERT_GE(b.modes.size() * b.modes.size(), std::size_t{1} << 14);
  const Wavenumbers chiral{Complex{1.1, 0.05}, Complex{1.6, 0.02}};
  const Wavenumbers achiral{Complex{1.3, 0.04}, Complex{1.3, 0.04}};
  for (const Wavenumbers& ks : {chiral, achiral})
    for (std::size_t threads : {1, 4}) {
      ScopedRequest request(threads);
      Result<expansion::Expansion> r = expansion::expansion(b, b, ks, true);
      ASSERT_TRUE(r.ok()) << message_of(r);
      const expansion::Couplings& couplings = r->residual.couplings();
      // Each gather after the first may take the memory the one before freed.
      for (double seed : {1.0, 2.5, -0.3}) {
        const Matrix c = cotangent_for(b.modes.size(), seed);
        const std::vector<SlotPair> expected = literal_gather(couplings, b, c);
        std::optional<expansion::UnclearedList<SlotPair>> finite = couplings.gather_finite(b.modes, b.modes, c);
        ASSERT_TRUE(finite.has_value());
        EXPECT_TRUE(same_weight_bits(*finite, expected)) << threads << " " << seed;
        EXPECT_TRUE(same_weight_bits(couplings.gather(b.modes, b.modes, c), expected)) << threads << " " << seed;
      }
    }
}

}  // namespace
}  // namespace quorix_core::cw::testing
