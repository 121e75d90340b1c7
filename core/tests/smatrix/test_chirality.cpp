// The interval mean and the chirality drivers: the mean's two branches against
// each other and its jets against central differences, the first failing mode
// on the worker pool, and the saved states' framing. (Closed forms, the
// derivative harness and the texts are tested from Python.)
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "smatrix/chirality.hpp"
#include "smatrix_test_util.hpp"

namespace quorix_core::smatrix::test {
namespace {

using chirality::Jet1;
using chirality::Jet6;
using chirality::mean_exp;

// The mean in long double as exp(w (z0 + z1) / 2) sinh(y) / y, y = w (z1 - z0) / 2
// (no cancellation for short intervals).
Complex mean_reference(Complex w, double z0, double z1) {
  using Cl = std::complex<long double>;
  const Cl wl{w.re, w.im};
  const Cl y = wl * (((long double)z1 - z0) / 2);
  const Cl shape = std::abs(y) == 0 ? Cl{1} : std::sinh(y) / y;
  const Cl m = std::exp(wl * (((long double)z0 + z1) / 2)) * shape;
  return {double(m.real()), double(m.imag())};
}

TEST(ChiralityMeanExp, BothBranchesMatchTheDefinitionAcrossTheSwitch) {
  const Complex w{0.6, -0.8};  // |w| = 1: |x| = z1 - z0
  for (double length : {0.0, 1e-12, 0.05, 0.1 * (1 - 1e-12), 0.1, 0.1 * (1 + 1e-12), 0.3, 4.0}) {
    const double z0 = -0.7, z1 = z0 + length;
    const Complex m = mean_exp<Complex>(w, Complex{z0}, Complex{z1});
    EXPECT_TRUE(near(m, mean_reference(w, z0, z1), 2e-15)) << length;
    // Swapping the ends changes nothing.
    EXPECT_TRUE(near(mean_exp<Complex>(w, Complex{z1}, Complex{z0}), m, 1e-16)) << length;
  }
  // A point interval gives exp(w z0); a zero rate (of either sign) gives exactly 1.
  EXPECT_EQ(mean_exp<Complex>(w, Complex{0.4}, Complex{0.4}), numerics::exp(w * Complex{0.4}));
  EXPECT_EQ(mean_exp<Complex>(Complex{-0.0, -0.0}, Complex{-2.0}, Complex{3.0}), Complex{1.0});
}

// The jets' tangents along (dw, dz0, dz1) against central differences of the
// plain mean, on both sides of the switch.
TEST(ChiralityMeanExp, JetsDifferentiateTheBranchTheValueTook) {
  const Complex w{0.6, -0.8};
  const Complex dw{0.3, 0.5};
  const double dz0 = -0.4, dz1 = 0.9, h = 1e-6;
  for (double length : {0.0, 0.099, 0.101, 2.0}) {
    const double z0 = 0.2, z1 = z0 + length;
    const auto plain = [&](double t) {
      return mean_exp<Complex>(w + dw * t, Complex{z0 + dz0 * t}, Complex{z1 + dz1 * t});
    };
    const Complex difference = (plain(h) - plain(-h)) / (2 * h);

    Jet1 wj = Jet1::constant(w), a = Jet1::constant(Complex{z0}), b = Jet1::constant(Complex{z1});
    wj.tangents[0] = dw;
    a.tangents[0] = Complex{dz0};
    b.tangents[0] = Complex{dz1};
    const Jet1 one = mean_exp(wj, a, b);
    EXPECT_EQ(one.value, plain(0.0));
    EXPECT_TRUE(near(one.tangents[0], difference, 1e-8)) << length;

    // Six directions: (Re w, Im w) in slots 0 and 1, the ends in 4 and 5.
    Jet6 w6 = Jet6::constant(w);
    w6.tangents[0] = Complex{1.0};
    w6.tangents[1] = Complex{0.0, 1.0};
    const Jet6 six = mean_exp(w6, Jet6::variable(Complex{z0}, 4), Jet6::variable(Complex{z1}, 5));
    EXPECT_EQ(six.value, plain(0.0));
    const Complex directional = six.tangents[0] * dw.re + six.tangents[1] * dw.im + six.tangents[4] * dz0 +
                                six.tangents[5] * dz1;
    EXPECT_TRUE(near(directional, one.tangents[0], 1e-14)) << length;
  }
}

TEST(Chirality, TheFirstFailingModeDecidesOnThePool) {
  // 2048 modes (parallel): a zero wave at mode 1500, an overflow at 1900, or both in the other order.
  for (bool zero_first : {true, false}) {
    const std::size_t n = 2048;
    std::vector<chirality::TransversePair> transverse(n, {0.3, 0.4});
    std::vector<Complex> normal(n, Complex{0.5, 0.1});
    const std::size_t zero_at = zero_first ? 1500 : 1900, overflow_at = zero_first ? 1900 : 1500;
    transverse[zero_at] = {0.0, 0.0};
    normal[zero_at] = Complex{};
    normal[overflow_at] = Complex{0.5, 1e300};
    auto result = chirality::oriented_chirality(transverse, normal, std::vector<std::uint8_t>(n, 1), 2, {0.0, 1.0});
    const Error e = error_of(std::move(result));
    EXPECT_EQ(e.message(), zero_first ? chirality::zero_wavevector_text : chirality::overflow_text);
  }
}

TEST(Chirality, ANonFiniteCotangentDecidesThePullbackError) {
  // Modes on both paths (8 and 2048, the pool's): the cotangent's values are
  // tested only once a mode fails, and then decide the error over the mode's
  // own (k = 0 at mode 1, as a restored state may hold it).
  for (std::size_t n : {std::size_t{8}, std::size_t{2048}}) {
    std::vector<Complex> ks(n, Complex{1.0, 0.1}), normal(n, Complex{0.5, 0.2});
    const chirality::ChiralityDensityResidual finite(ks, normal, {0.0, 1.0});
    ks[1] = Complex{};
    const chirality::ChiralityDensityResidual failing(ks, normal, {0.0, 1.0});
    Matrix cotangent = *numerics::memory::zeros(3, n);
    cotangent.data()[3] = Complex{1.0};
    EXPECT_TRUE(finite.pullback(cotangent).ok());
    EXPECT_EQ(error_of(failing.pullback(cotangent)).message(), chirality::derivative_overflow_text);
    cotangent.data()[3 * n - 1] = Complex{0.0, INFINITY};
    EXPECT_EQ(error_of(finite.pullback(cotangent)).message(), chirality::cotangent_text);
    EXPECT_EQ(error_of(failing.pullback(cotangent)).message(), chirality::cotangent_text);
  }
}

TEST(Chirality, SavedStatesHaveTheirExactLength) {
  auto density = chirality::chirality_density({Complex{1.0, 0.1}, Complex{2.0}}, {Complex{0.5}, Complex{0.0, 0.3}},
                                              {0.0, 1.0});
  ASSERT_TRUE(density.ok());
  auto bytes = density->residual.save_state();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), *chirality::ChiralityDensityResidual::state_size(2));
  EXPECT_EQ(bytes->size(), 32u * 2 + 24);

  auto oriented = chirality::oriented_chirality({{0.1, 0.2}, {0.0, 0.0}, {-0.3, 0.5}},
                                                {Complex{0.5}, Complex{0.7}, Complex{0.2, 0.4}}, {0, 1, 1}, 1,
                                                {1.0, -1.0});
  ASSERT_TRUE(oriented.ok());
  auto saved = oriented->residual.save_state();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->size(), 33u * 3 + 32);
  auto restored = chirality::OrientedChiralityResidual::from_state(*saved);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(*restored->save_state(), *saved);

  // A record without modes cannot be saved; sizes beyond 64 bits are refused.
  EXPECT_EQ(error_of(chirality::ChiralityDensityResidual().save_state()).message(), "invalid native derivative state");
  EXPECT_FALSE(chirality::ChiralityDensityResidual::state_size(std::uint64_t{1} << 59).ok());
  EXPECT_TRUE(chirality::ChiralityDensityResidual::state_size((std::uint64_t{1} << 59) - 1).ok());
  EXPECT_FALSE(chirality::OrientedChiralityResidual::state_size(UINT64_MAX / 33).ok());
}

}  // namespace
}  // namespace quorix_core::smatrix::test
