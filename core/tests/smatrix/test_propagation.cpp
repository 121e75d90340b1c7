// The block check and the propagation S-matrix: values against a long-double
// oracle, the overflow rules, derivatives by central differences and the
// adjoint identity, and the saved state.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "smatrix/interface/propagation.hpp"
#include "smatrix_test_util.hpp"

namespace quorix_core::smatrix::test {
namespace {

using interface::Displacement;
using interface::PropagationResidual;
using interface::Wavevector;
using Cl = std::complex<long double>;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::vector<Wavevector> random_vectors(Random& rng, std::size_t n) {
  std::vector<Wavevector> out(n);
  for (Wavevector& v : out) v = {rng.complex(), rng.complex(), Complex{rng.real(0.5, 2.0), rng.real(0.0, 0.3)}};
  return out;
}

// dimension returns n for four finite n-by-n blocks. It refuses the rest with blocks_text: an
// empty set, blocks that disagree in shape, and any NaN or infinity in either part of any entry.
TEST(SMatrixDimension, AcceptsFourFiniteSquareBlocksAndRefusesTheRest) {
  EXPECT_EQ(*dimension(blocks_from(3, [](auto...) { return Complex{1.0, -2.0}; })), 3u);

  // A default-constructed set has no blocks to measure, and it is refused with the same text as a
  // malformed one.
  SMatrixBlocks empty;
  EXPECT_EQ(error_of(dimension(empty)).message(), blocks_text);

  SMatrixBlocks wide = blocks_from(3, [](auto...) { return Complex{}; });
  // Only block 1 becomes 3 by 4, so the blocks no longer share one square shape.
  wide[1] = *numerics::memory::zeros(3, 4);
  EXPECT_EQ(error_of(dimension(wide)).message(), blocks_text);

  // A NaN in the real part, a NaN in the imaginary part, and an infinity in the imaginary part are
  // each refused as Invalid, so both parts of each entry are scanned.
  for (Complex bad : {Complex{nan, 0.0}, Complex{0.0, nan}, Complex{0.0, INFINITY}}) {
    SMatrixBlocks s = blocks_from(2, [](auto...) { return Complex{}; });
    s[3](1, 0) = bad;
    const Error e = error_of(dimension(s));
    EXPECT_EQ(e.kind(), ErrorKind::Invalid);
    EXPECT_EQ(e.message(), blocks_text);
  }
}

// The oracle has the form up = exp(i(kx dx + ky dy + kz dz)) and down = exp(i(kz dz - kx dx - ky
// dy)). The two share the normal phase, and the transverse phase g flips sign. Blocks 1 and 2 must
// be all zero, and blocks 0 and 3 must be diagonal.
TEST(Propagation, DiagonalPhasesMatchTheOracleAndOtherBlocksAreZero) {
  Random rng(3);
  const std::vector<Wavevector> k = random_vectors(rng, 5);
  const Displacement d{0.3, -1.2, 2.5};
  auto result = interface::propagation(k, d);
  ASSERT_TRUE(result.ok());
  const SMatrixBlocks& s = result->s;
  ASSERT_EQ(*dimension(s), 5u);
  const Cl i{0.0L, 1.0L};
  for (std::size_t m = 0; m < 5; ++m) {
    const auto c = [](Complex z) { return Cl{z.re, z.im}; };
    // The sums are taken in long double, so the 1e-15 tolerance measures only the error of the
    // double result.
    const Cl g = c(k[m][0]) * (long double)d[0] + c(k[m][1]) * (long double)d[1];
    const Cl normal = c(k[m][2]) * (long double)d[2];
    const Cl up = std::exp(i * (g + normal));
    const Cl down = std::exp(i * (normal - g));
    EXPECT_TRUE(near(s[0](m, m), {(double)up.real(), (double)up.imag()}, 1e-15));
    EXPECT_TRUE(near(s[3](m, m), {(double)down.real(), (double)down.imag()}, 1e-15));
    for (std::size_t j = 0; j < 5; ++j) {
      EXPECT_EQ(s[1](m, j), Complex{});
      EXPECT_EQ(s[2](m, j), Complex{});
      if (j != m) EXPECT_EQ(s[0](m, j), Complex{});
      if (j != m) EXPECT_EQ(s[3](m, j), Complex{});
    }
  }
}

// There are three ways for the phase to overflow, plus the inputs that are refused before any
// phase is formed.
TEST(Propagation, OverflowRulesAndInputChecks) {
  // A growing mode: Im(kz dz) -> -inf makes the factor infinite.
  const Error growing = error_of(interface::propagation({{Complex{}, Complex{}, Complex{0.0, -1e300}}}, {0, 0, 10}));
  EXPECT_EQ(growing.kind(), ErrorKind::NonFinite);
  EXPECT_EQ(growing.message(), interface::propagation_phase_text);
  // Im h -> +inf with a finite real part: exactly 0.
  auto decaying = interface::propagation({{Complex{}, Complex{}, Complex{1.0, 1e300}}}, {0, 0, 1e10});
  ASSERT_TRUE(decaying.ok());
  EXPECT_EQ(decaying->s[0](0, 0), Complex{});
  EXPECT_EQ(decaying->s[3](0, 0), Complex{});
  // Both parts overflow: NaN, refused.
  EXPECT_EQ(error_of(interface::propagation({{Complex{}, Complex{}, Complex{1e300, 1e300}}}, {0, 0, 1e10})).kind(),
            ErrorKind::NonFinite);

  // Each case is refused as Invalid with propagation_input_text. The cases are an empty list, a
  // NaN displacement component, an infinite displacement, and a NaN inside the second wavevector.
  // An infinite displacement is therefore an input error, not a phase overflow.
  const Wavevector ok{Complex{0.1}, Complex{0.2}, Complex{1.0}};
  const std::vector<std::pair<std::vector<Wavevector>, Displacement>> bad = {
      {{}, {0, 0, 1}},
      {{ok}, {0, nan, 1}},
      {{ok}, {0, 0, INFINITY}},
      {{ok, {Complex{}, Complex{nan, 0.0}, Complex{1.0}}}, {0, 0, 1}},
  };
  for (const auto& [k, d] : bad) {
    const Error e = error_of(interface::propagation(k, d));
    EXPECT_EQ(e.kind(), ErrorKind::Invalid);
    EXPECT_EQ(e.message(), interface::propagation_input_text);
  }
}

// Holds a base point (k, d) and a direction (dk, dd) along which the derivative forms are checked.
struct Fixture {
  std::vector<Wavevector> k;
  Displacement d;
  std::vector<Wavevector> dk;
  Displacement dd;
};

// The fixed seed makes every run draw the same numbers. The draws happen in order: wavevectors
// first, then dd, then dk. Reordering them changes every value.
Fixture fixture(std::size_t n) {
  Random rng(11);
  Fixture f{random_vectors(rng, n), {0.4, -0.7, 1.3}, {}, {rng.real(), rng.real(), rng.real()}};
  for (std::size_t i = 0; i < n; ++i) f.dk.push_back({rng.complex(), rng.complex(), rng.complex()});
  return f;
}

// Sixteen entries per block cover the whole block only because n is 4 here.
TEST(PropagationDerivatives, PushforwardMatchesCentralDifferencesAndPullbackIsItsAdjoint) {
  const Fixture f = fixture(4);
  auto base = interface::propagation(f.k, f.d);
  ASSERT_TRUE(base.ok());
  auto tangent = base->residual.pushforward(f.dk, f.dd);
  ASSERT_TRUE(tangent.ok());

  const double h = 1e-6;
  const auto shifted = [&](double t) {
    std::vector<Wavevector> k = f.k;
    Displacement d = f.d;
    for (std::size_t i = 0; i < k.size(); ++i)
      for (std::size_t c = 0; c < 3; ++c) k[i][c] += f.dk[i][c] * t;
    for (std::size_t c = 0; c < 3; ++c) d[c] += f.dd[c] * t;
    // Moves the blocks out of the result. The call is not checked, because small shifts of these
    // well-scaled inputs stay valid.
    return std::move(interface::propagation(k, d)->s);
  };
  const SMatrixBlocks plus = shifted(h), minus = shifted(-h);
  for (std::size_t b = 0; b < 4; ++b)
    for (std::size_t e = 0; e < 16; ++e) {
      const Complex diff = (plus[b].data()[e] - minus[b].data()[e]) / (2.0 * h);
      EXPECT_TRUE(near((*tangent)[b].data()[e], diff, 1e-8)) << "block " << b << " entry " << e;
    }

  Random rng(5);
  const SMatrixBlocks c = blocks_from(4, [&](auto...) { return rng.complex(); });
  auto gradient = base->residual.pullback(c);
  ASSERT_TRUE(gradient.ok());
  // This is the adjoint identity: Re<c, J t> must equal Re sum conj(g_k) dk plus g_d . dd. The
  // displacement gradient is real, so its term is a plain product.
  double rhs = 0.0;
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t k = 0; k < 3; ++k) rhs += (numerics::conj(gradient->wavevectors[i][k]) * f.dk[i][k]).re;
  for (std::size_t k = 0; k < 3; ++k) rhs += gradient->displacement[k] * f.dd[k];
  const double lhs = inner(c, *tangent);
  EXPECT_NEAR(lhs, rhs, 1e-12 * std::max(1.0, std::fabs(lhs)));

  // Entries off the two diagonals are not read.
  SMatrixBlocks c2 = blocks_from(4, [&](std::size_t b, std::size_t i, std::size_t j) {
    return (b == 0 || b == 3) && i == j ? c[b](i, j) : Complex{7.0, -3.0};
  });
  auto gradient2 = base->residual.pullback(c2);
  ASSERT_TRUE(gradient2.ok());
  EXPECT_EQ(gradient2->wavevectors, gradient->wavevectors);
  EXPECT_EQ(gradient2->displacement, gradient->displacement);
}

TEST(PropagationDerivatives, TangentAndCotangentChecks) {
  const Fixture f = fixture(3);
  auto base = interface::propagation(f.k, f.d);
  ASSERT_TRUE(base.ok());
  const PropagationResidual& r = base->residual;
  // Three tangents must be refused with propagation_tangent_text: one wavevector short, a NaN
  // imaginary part, and a NaN displacement tangent.
  const std::vector<Wavevector> shorter(f.dk.begin(), f.dk.end() - 1);
  std::vector<Wavevector> nan_tangent = f.dk;
  nan_tangent[2][1] = Complex{0.0, nan};
  EXPECT_EQ(error_of(r.pushforward(shorter, f.dd)).message(), interface::propagation_tangent_text);
  EXPECT_EQ(error_of(r.pushforward(nan_tangent, f.dd)).message(), interface::propagation_tangent_text);
  EXPECT_EQ(error_of(r.pushforward(f.dk, {0, nan, 0})).message(), interface::propagation_tangent_text);

  EXPECT_EQ(error_of(r.pullback(blocks_from(2, [](auto...) { return Complex{1.0}; }))).message(),
            interface::propagation_cotangent_text);
  SMatrixBlocks with_nan = blocks_from(2, [](auto...) { return Complex{1.0}; });
  with_nan[1](0, 1) = Complex{nan, 0.0};
  // This cotangent is 2 by 2 against n = 3, yet it yields blocks_text. The finiteness check
  // therefore runs before the size comparison.
  EXPECT_EQ(error_of(r.pullback(with_nan)).message(), blocks_text);
}

TEST(PropagationState, RoundTripIsByteExactAndMalformedStatesAreRefused) {
  const Fixture f = fixture(3);
  auto base = interface::propagation(f.k, f.d);
  ASSERT_TRUE(base.ok());
  auto state = base->residual.save_state();
  ASSERT_TRUE(state.ok());
  // The layout is an 8-byte count, then 48 bytes per wavevector (three complex values), 24 bytes
  // of displacement, and 32 bytes of phases per wavevector. That totals 80n + 32, which is 272 for
  // n = 3.
  ASSERT_EQ(state->size(), 80u * 3 + 32);
  auto restored = PropagationResidual::from_state(*state);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(*restored->save_state(), *state);

  // The phases are read, not recomputed.
  std::vector<std::uint8_t> edited = *state;
  const double phase = 0.25;
  // Offset 8 + 144 + 24 is the real part of the first phase. from_state accepts the edit
  // unchanged, so phases are not checked against k and d.
  std::memcpy(edited.data() + 8 + 48 * 3 + 24, &phase, 8);
  auto changed = PropagationResidual::from_state(edited);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->phases()[0][0].re, 0.25);

  std::vector<std::vector<std::uint8_t>> bad;
  bad.emplace_back(state->begin(), state->end() - 1);
  bad.push_back(*state);
  bad.back().push_back(0);
  bad.emplace_back(8, 0);                                         // n = 0
  bad.emplace_back(state->begin(), state->begin() + 7);           // no count
  // The offsets are 24 for the real part of k[0][1], 160 for d[1], and 216 for the imaginary part
  // of the second vector's first phase.
  for (std::size_t offset : {8u + 16u, 8u + 48u * 3u + 8u, 8u + 48u * 3u + 24u + 40u}) {  // k, d, phase
    bad.push_back(*state);
    std::memcpy(bad.back().data() + offset, &nan, 8);
  }
  // 80 times 2^61 is 5 times 2^65, which wraps in 64 bits. The count must be refused rather than
  // compared with a wrapped size.
  std::vector<std::uint8_t> huge = *state;  // a count that overflows 80 n
  const std::uint64_t big = std::uint64_t{1} << 61;
  std::memcpy(huge.data(), &big, 8);
  bad.push_back(huge);
  for (const auto& s : bad) EXPECT_EQ(error_of(PropagationResidual::from_state(s)).message(), "invalid native derivative state");

  // A default-constructed residual holds no state, and saving it fails with the state text.
  EXPECT_EQ(error_of(PropagationResidual().save_state()).message(), "invalid native derivative state");
}

}  // namespace
}  // namespace quorix_core::smatrix::test
