// An expansion of bases the caller keeps reads the caller's bases and copies
// them into its record; one of bases handed over moves them in. Both give
// the same matrix, record and errors, on one thread and on the pool, and the
// record does not depend on the caller's bases once the call returns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cw/expansion.hpp"
#include "cw_test_util.hpp"
#include "threads/support.hpp"

namespace quorix_core::cw::testing {
namespace {

using basis::CwBasis;
using basis::Wavenumbers;
using quorix_core::testing::ScopedRequest;

// Three positions, |m| <= highest, kz 0 and 0.4, both polarizations; the
// positions moved by `shift`.
CwBasis spread_basis(std::int32_t highest, double shift) {
  CwBasis b;
  b.positions = {{shift, 0.0, 0.0}, {1.1 + shift, 0.5, -0.2}, {-0.6 + shift, 1.7, 0.4}};
  for (std::uint64_t p = 0; p < 3; ++p)
    for (double kz : {0.0, 0.4})
      for (std::int32_t m = -highest; m <= highest; ++m)
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({p, kz, m, q});
  return b;
}

bool same_bytes(const numerics::memory::Matrix& a, const numerics::memory::Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

TEST(CwExpansionBases, KeptAndHandedOverBasesGiveTheSameExpansion) {
  // 20 modes a side on one thread; 1,000 modes together (runs computed
  // ahead on the pool) and more than 2^14 pairs.
  for (std::int32_t highest : {2, 41}) {
    const CwBasis d = spread_basis(highest, 0.25);
    const CwBasis s = spread_basis(highest, 0.0);
    for (const Wavenumbers& ks :
         {Wavenumbers{Complex{1.0, 0.0}, Complex{1.0, 0.0}}, Wavenumbers{Complex{1.2, 0.03}, Complex{0.9, 0.01}}}) {
      for (std::size_t threads : {1u, 4u}) {
        ScopedRequest request(threads);
        // The caller's bases end before the record is used.
        std::optional<CwBasis> kept_d = d, kept_s = s;
        Result<expansion::Expansion> kept = expansion::expansion(*kept_d, *kept_s, ks, true);
        kept_d->positions.assign(3, {9.0, 9.0, 9.0});
        kept_d.reset();
        kept_s.reset();
        Result<expansion::Expansion> moved = expansion::expansion(CwBasis(d), CwBasis(s), ks, true);
        ASSERT_TRUE(kept.ok()) << message_of(kept);
        ASSERT_TRUE(moved.ok()) << message_of(moved);
        EXPECT_TRUE(same_bytes(kept->value, moved->value)) << highest << " " << threads;
        Result<saved::Bytes> kept_state = kept->residual.save_state();
        Result<saved::Bytes> moved_state = moved->residual.save_state();
        ASSERT_TRUE(kept_state.ok() && moved_state.ok());
        EXPECT_EQ(*kept_state, *moved_state);
        numerics::memory::Matrix c = std::move(*numerics::memory::zeros(d.modes.size(), s.modes.size()));
        for (std::size_t j = 0; j < c.cols(); ++j)
          for (std::size_t i = 0; i < c.rows(); ++i) c(i, j) = Complex{std::cos(0.2 * double(i) - double(j)), -0.5};
        Result<basis::ExpansionGradient> a = kept->residual.pullback(c);
        Result<basis::ExpansionGradient> b = moved->residual.pullback(c);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(std::memcmp(a->ks.data(), b->ks.data(), sizeof a->ks), 0);
        EXPECT_EQ(std::memcmp(a->destination.data(), b->destination.data(),
                              a->destination.size() * sizeof a->destination[0]), 0);
        EXPECT_EQ(std::memcmp(a->source.data(), b->source.data(), a->source.size() * sizeof a->source[0]), 0);
      }
    }
  }
}

TEST(CwExpansionBases, KeptAndHandedOverBasesFailAlike) {
  const Wavenumbers ks{Complex{1.0, 0.0}, Complex{1.0, 0.0}};
  const CwBasis s = spread_basis(41, 0.0);
  // Destination position 0 on the axis of source position 0; a mode with
  // |m| = 129; kz = k on both sides.
  CwBasis on_axis = spread_basis(41, 0.3);
  on_axis.positions[0] = {0.0, 0.0, 2.0};
  CwBasis invalid = spread_basis(2, 0.0);
  invalid.modes[3].m = 129;
  CwBasis cutoff = spread_basis(41, 0.1);
  CwBasis cutoff_source = s;
  for (CwBasis* b : {&cutoff, &cutoff_source})
    for (Mode& mode : b->modes)
      if (mode.kz != 0.0) mode.kz = 1.0;
  const std::tuple<const CwBasis*, const CwBasis*, std::string> cases[] = {
      {&on_axis, &s, "outgoing cylindrical waves are singular at zero"},
      {&invalid, &s, "require finite kz, |m| <= 128 and polarization 0 or 1"},
      {&cutoff, &cutoff_source, "cylindrical cutoff requires a limiting formulation"},
  };
  for (const auto& [d, source, text] : cases) {
    for (std::size_t threads : {1u, 4u}) {
      ScopedRequest request(threads);
      Result<expansion::Expansion> kept = expansion::expansion(*d, *source, ks, true);
      Result<expansion::Expansion> moved = expansion::expansion(CwBasis(*d), CwBasis(*source), ks, true);
      ASSERT_FALSE(kept.ok()) << text;
      ASSERT_FALSE(moved.ok()) << text;
      EXPECT_NE(message_of(kept).find(text), std::string::npos) << message_of(kept);
      EXPECT_EQ(message_of(kept), message_of(moved));
    }
  }
}

}  // namespace
}  // namespace quorix_core::cw::testing
