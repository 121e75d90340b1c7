// The S-matrix of a periodic array: against a long-double evaluation of
// S[o][k] = C[1][o]^T R C[0][k] + delta_ok I, the zero response, refused
// inputs, the adjoint identity of the derivatives and the saved state.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "smatrix/array.hpp"
#include "smatrix_test_util.hpp"

namespace quorix_core::smatrix::test {
namespace {

using array::Channels;
using array::FromArrayResidual;
using numerics::memory::Matrix;
using Cl = std::complex<long double>;

// Fills the matrix column by column with rng.complex(scale), so the draws land in the same entries
// for a given seed and shape. The zero matrix from zeros is only a sized buffer that is then
// overwritten.
Matrix random_matrix(std::size_t rows, std::size_t cols, Random& rng, double scale = 1.0) {
  Matrix m = *numerics::memory::zeros(rows, cols);
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i) m(i, j) = rng.complex(scale);
  return m;
}

// Each of the four channel matrices is d x b, drawn in slot order 0 to 3 from the same generator.
Channels random_channels(std::size_t d, std::size_t b, Random& rng) {
  Channels c;
  for (Matrix& m : c) m = random_matrix(d, b, rng);
  return c;
}

// from_array takes its inputs by move, so the tests pass clones and keep the originals for the
// long-double reference.
Channels copy(const Channels& c) {
  Channels out;
  for (std::size_t k = 0; k < 4; ++k) out[k] = *c[k].try_clone();
  return out;
}

Cl wide(Complex z) { return {z.re, z.im}; }

// Entry (i, j) of C[1][o]^T R C[0][k] + delta_ok delta_ij in long double.
Cl reference(const Matrix& r, const Channels& c, std::size_t o, std::size_t k, std::size_t i, std::size_t j) {
  // The delta_ok delta_ij term: 1 only on the diagonal of the blocks where o == k.
  Cl sum = (o == k && i == j) ? Cl(1) : Cl(0);
  // Sums over both multipole indices a, b < d. Slot 2 + o plays C[1][o] and slot k plays C[0][k],
  // transposed but not conjugated: e.g. o = 1, k = 0 reads c[3] on the left and c[0] on the right.
  for (std::size_t a = 0; a < r.rows(); ++a)
    for (std::size_t b = 0; b < r.rows(); ++b) sum += wide(c[2 + o](a, i)) * wide(r(a, b)) * wide(c[k](b, j));
  return sum;
}

double inner_matrix(const Matrix& c, const Matrix& x) {
  double sum = 0.0;
  // Re sum conj(c) x over the flat storage, i.e. the real Frobenius inner product. Both matrices
  // must hold the same number of entries.
  for (std::size_t k = 0; k < c.size(); ++k) sum += (numerics::conj(c.data()[k]) * x.data()[k]).re;
  return sum;
}

TEST(FromArray, MatchesTheLongDoubleProductsAndKeepsModeOrder) {
  Random rng(4);
  // Covers the 1 x 1 case and shapes with b < d and b > d.
  for (auto [d, b] : {std::pair<std::size_t, std::size_t>{1, 1}, {3, 2}, {4, 7}}) {
    Matrix r = random_matrix(d, d, rng);
    Channels c = random_channels(d, b, rng);
    Matrix r_copy = *r.try_clone();
    Channels c_copy = copy(c);
    Result<array::FromArray> made = array::from_array(std::move(r_copy), std::move(c_copy));
    ASSERT_TRUE(made.ok());
    // The residual records d as multipoles and b as modes.
    EXPECT_EQ(made->residual.multipoles(), d);
    EXPECT_EQ(made->residual.modes(), b);
    for (std::size_t o = 0; o < 2; ++o)
      for (std::size_t k = 0; k < 2; ++k)
        for (std::size_t j = 0; j < b; ++j)
          for (std::size_t i = 0; i < b; ++i) {
            const Cl want = reference(r, c, o, k, i, j);
            // Output block index is 2o + k, so (o, k) = (1, 0) is s[2]. The long-double sum is
            // rounded back to double before the 1e-14 comparison.
            EXPECT_TRUE(near(made->s[2 * o + k](i, j), {double(want.real()), double(want.imag())}, 1e-14));
          }
  }
}

TEST(FromArray, ZeroResponseIsTheIdentityStack) {
  Random rng(2);
  Result<array::FromArray> made = array::from_array(*numerics::memory::zeros(3, 3), random_channels(3, 2, rng));
  ASSERT_TRUE(made.ok());
  for (std::size_t block = 0; block < 4; ++block)
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t i = 0; i < 2; ++i) {
        // Blocks 0 (o = k = 0) and 3 (o = k = 1) are identities; blocks 1 and 2 are zero.
        const double diagonal = (block == 0 || block == 3) && i == j ? 1.0 : 0.0;
        EXPECT_EQ(made->s[block](i, j).re, diagonal);
        EXPECT_EQ(made->s[block](i, j).im, 0.0);
      }
}

TEST(FromArray, RefusesMismatchedOrNonFiniteInputsAndAnOverflowingResult) {
  Random rng(3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto attempt = [&](Matrix r, Channels c) { return error_of(array::from_array(std::move(r), std::move(c))); };
  std::vector<Error> errors;
  errors.push_back(attempt(random_matrix(2, 3, rng), random_channels(2, 2, rng)));  // not square
  errors.push_back(attempt(random_matrix(3, 3, rng), random_channels(2, 2, rng)));  // rows differ
  // Empty response and channels are refused like the other malformed inputs.
  errors.push_back(attempt(*numerics::memory::zeros(0, 0), random_channels(0, 0, rng)));
  Channels ragged = random_channels(2, 2, rng);
  // Channel 3 gets three columns while the others have two.
  ragged[3] = random_matrix(2, 3, rng);
  errors.push_back(attempt(random_matrix(2, 2, rng), std::move(ragged)));
  Channels not_finite = random_channels(2, 2, rng);
  not_finite[2](1, 0).im = nan;
  errors.push_back(attempt(random_matrix(2, 2, rng), std::move(not_finite)));
  Matrix r = random_matrix(2, 2, rng);
  r(0, 1).re = nan;
  errors.push_back(attempt(std::move(r), random_channels(2, 2, rng)));
  for (const Error& e : errors) {
    // All six malformed cases share one kind and one text.
    EXPECT_EQ(e.kind(), ErrorKind::Invalid);
    EXPECT_EQ(e.message(), array::inputs_text);
  }
  // The inputs are finite but the 1 x 1 product is 10 * 1e308 * 10 = 1e310, beyond the double
  // range. That is reported as NonFinite, not as Invalid.
  Matrix huge = *numerics::memory::zeros(1, 1);
  huge(0, 0) = {1e308, 0.0};
  Channels tens;
  for (Matrix& m : tens) {
    m = *numerics::memory::zeros(1, 1);
    m(0, 0) = {10.0, 0.0};
  }
  const Error overflow = attempt(std::move(huge), std::move(tens));
  EXPECT_EQ(overflow.kind(), ErrorKind::NonFinite);
  EXPECT_EQ(overflow.message(), array::non_finite_text);
}

TEST(FromArray, DerivativesSatisfyTheAdjointIdentityAndRefuseWrongShapes) {
  Random rng(9);
  const std::size_t d = 3, b = 2;
  Result<array::FromArray> made = array::from_array(random_matrix(d, d, rng), random_channels(d, b, rng));
  ASSERT_TRUE(made.ok());
  const FromArrayResidual& record = made->residual;
  Matrix dr = random_matrix(d, d, rng);
  Channels dc = random_channels(d, b, rng);
  SMatrixBlocks cotangent = blocks_from(b, [&](auto...) { return rng.complex(); });
  Result<SMatrixBlocks> forward = record.pushforward(dr, dc);
  Result<array::FromArrayGradient> back = record.pullback(cotangent);
  ASSERT_TRUE(forward.ok() && back.ok());
  // Adjoint identity: Re<cotangent, J dx> must equal the sum of Re<gradient, dx> over the response
  // and all four channel slots.
  double right = inner_matrix(back->response, dr);
  for (std::size_t k = 0; k < 4; ++k) right += inner_matrix(back->channels[k], dc[k]);
  // The tolerance is relative to the right-hand side.
  EXPECT_NEAR(inner(cotangent, *forward), right, 1e-12 * std::abs(right));

  // A d x (d + 1) response tangent fails with the tangent text.
  EXPECT_EQ(error_of(record.pushforward(random_matrix(d, d + 1, rng), dc)).message(), array::tangent_text);
  EXPECT_EQ(error_of(record.pullback(blocks_from(b + 1, [](auto...) { return Complex{}; }))).message(),
            array::cotangent_text);
  SMatrixBlocks ragged = blocks_from(b, [](auto...) { return Complex{}; });
  // A cotangent whose blocks disagree in size fails with the shared blocks text, not an
  // array-specific one.
  ragged[1] = *numerics::memory::zeros(b + 1, b + 1);
  EXPECT_EQ(error_of(record.pullback(ragged)).message(), blocks_text);
}

TEST(FromArray, StateRoundTripsAndItsSizeIsGuarded) {
  Random rng(6);
  Result<array::FromArray> made = array::from_array(random_matrix(2, 2, rng), random_channels(2, 3, rng));
  ASSERT_TRUE(made.ok());
  Result<std::vector<std::uint8_t>> state = made->residual.save_state();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->size(), 656u);
  // state_size predicts the saved length from (d, b) alone, without a residual.
  EXPECT_EQ(*FromArrayResidual::state_size(2, 3), 656u);
  Result<FromArrayResidual> restored = FromArrayResidual::from_state(*state);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(*restored->save_state(), *state);
  // Dropping one byte must make the restore fail.
  std::vector<std::uint8_t> short_state(state->begin(), state->end() - 1);
  EXPECT_FALSE(FromArrayResidual::from_state(short_state).ok());
  // Zero multipoles or modes are refused, and so are counts large enough that the byte size could
  // not be represented.
  for (auto [d, b] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {1, 0}, {std::uint64_t{1} << 60, 1},
                      {(std::uint64_t{1} << 60) - 1, 1}, {1, std::uint64_t{1} << 62}})
    EXPECT_EQ(error_of(FromArrayResidual::state_size(d, b)).message(), "invalid native derivative state");
  // A forged header asking for 2^60 multipoles is refused before any allocation.
  std::vector<std::uint8_t> forged = *state;
  forged[7] = 0x10;
  EXPECT_FALSE(FromArrayResidual::from_state(forged).ok());
}

}  // namespace
}  // namespace quorix_core::smatrix::test
