// The port boundary in its three number types: the normal-incidence columns,
// the polarization and threshold failures, and the derivative forms against
// central differences of the value form.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>

#include "pw/polarization.hpp"
#include "smatrix/interface/port_boundary.hpp"
#include "smatrix_test_util.hpp"

namespace quorix_core::smatrix::test {
namespace {

using interface::Jet8;
using interface::port_boundary;
using interface::PortMatrix;
using interface::Tangent;

using Pair = std::array<Complex, 2>;

Result<PortMatrix<Complex>> value_form(Pair k, Pair q, std::uint64_t axis, Complex z) {
  return port_boundary<Complex>(k, q, axis, z);
}

Result<PortMatrix<Tangent>> tangent_form(Pair k, Pair dk, Pair q, Pair dq, std::uint64_t axis, Complex z, Complex dz) {
  const auto pair = [](Complex v, Complex t) {
    Tangent x = Tangent::constant(v);
    x.tangents[0] = t;
    return x;
  };
  return port_boundary<Tangent>({pair(k[0], dk[0]), pair(k[1], dk[1])}, {pair(q[0], dq[0]), pair(q[1], dq[1])},
                                axis, pair(z, dz));
}

// Jets with k0, k1, q0, q1, Z in slots 0..4.
Result<PortMatrix<Jet8>> jet_form(Pair k, Pair q, std::uint64_t axis, Complex z) {
  return port_boundary<Jet8>({Jet8::variable(k[0], 0), Jet8::variable(k[1], 1)},
                             {Jet8::variable(q[0], 2), Jet8::variable(q[1], 3)}, axis, Jet8::variable(z, 4));
}

TEST(PortBoundary, NormalIncidenceColumns) {
  auto port = value_form({1.5, 1.5}, {0.0, 0.0}, 2, 1.0);
  ASSERT_TRUE(port.ok());
  const double h = pw::polarization::helicity_factor;
  const Complex one{h, 0.0}, i{0.0, h};
  const std::array<std::array<Complex, 4>, 4> expected = {{
      {-one, i, -i, -one},
      {-one, -i, i, -one},
      {one, i, i, -one},
      {one, -i, -i, -one},
  }};
  for (std::size_t c = 0; c < 4; ++c)
    for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ((*port)[4 * c + r], expected[c][r]) << "row " << r << " col " << c;
}

TEST(PortBoundary, NullTransverseVectorAndDiffractionThreshold) {
  // Axis 0, k = 1, q = (0.5, 1): kappa = 0.5i, v = (0.5i, 0.5, 1) with x^2 + y^2 = 0.
  const char* null_text = pw::polarization::null_transverse_text;
  EXPECT_EQ(error_of(value_form({1.0, 1.0}, {0.5, 1.0}, 0, 1.0)).message(), null_text);
  EXPECT_EQ(error_of(tangent_form({1.0, 1.0}, {1.0, 0.0}, {0.5, 1.0}, {0.0, 0.0}, 0, 1.0, 0.0)).message(), null_text);
  EXPECT_EQ(error_of(jet_form({1.0, 1.0}, {0.5, 1.0}, 0, 1.0)).message(), null_text);
  EXPECT_TRUE(value_form({1.0, 1.0}, {0.5, 1.0}, 2, 1.0).ok());

  // k = 5, q = (3, 4): kappa = 0 exactly.
  auto value = value_form({5.0, 5.0}, {3.0, 4.0}, 2, 1.0);
  ASSERT_TRUE(value.ok());
  for (Complex v : *value) EXPECT_TRUE(numerics::is_finite(v));
  EXPECT_EQ(error_of(tangent_form({5.0, 5.0}, {0.0, 0.0}, {3.0, 4.0}, {0.0, 0.0}, 2, 1.0, 0.0)).message(),
            interface::threshold_text);
  EXPECT_EQ(error_of(jet_form({5.0, 5.0}, {3.0, 4.0}, 2, 1.0)).message(), interface::threshold_text);
}

// The columns built one wavevector at a time: e of (q0, q1, +-kappa_p) and m e.
Result<PortMatrix<Complex>> per_vector(Pair k, Pair q, Complex z) {
  PortMatrix<Complex> port{};
  for (std::uint8_t p = 0; p < 2; ++p) {
    Complex kappa = numerics::complex_sqrt(k[p] * k[p] - q[0] * q[0] - q[1] * q[1]);
    if (kappa.im < 0.0) kappa = -kappa;
    const Complex m = numerics::ratio(Complex{0.0, p == 0 ? 1.0 : -1.0}, z);
    for (std::size_t d = 0; d < 2; ++d) {
      auto e = pw::polarization::polarization({q[0], q[1], d == 0 ? kappa : -kappa}, p, true);
      if (!e) return std::move(e).error();
      Complex* column = port.data() + 4 * (2 * d + p);
      column[0] = (*e)[0];
      column[1] = (*e)[1];
      column[2] = m * (*e)[0];
      column[3] = m * (*e)[1];
    }
  }
  return port;
}

bool same_bits(Complex a, Complex b) {
  return std::bit_cast<std::uint64_t>(a.re) == std::bit_cast<std::uint64_t>(b.re) &&
         std::bit_cast<std::uint64_t>(a.im) == std::bit_cast<std::uint64_t>(b.im);
}

// Axis 2 shares one frame across the eight wavevectors; every bit (signed
// zeros included) and every failure must be those of the vectors one by one.
TEST(PortBoundary, AxisTwoMatchesPerVectorPolarizationsBitForBit) {
  struct Case {
    Pair k, q;
    Complex z;
  };
  const Complex lossy{1.3, 0.02};
  const std::array<Case, 12> cases = {{
      {{1.5, 1.5}, {0.0, 0.0}, 1.0},                                   // normal incidence
      {{lossy, Complex{1.1, 0.4}}, {-0.0, 0.0}, Complex{0.7, -0.1}},   // signed zero on the axis
      {{1.5, 2.0}, {0.3, -0.4}, Complex{0.6, 0.01}},                   // oblique, lossless
      {{lossy, Complex{1.6, 0.03}}, {-0.35, -0.0}, Complex{0.7, 0.01}}, // one transverse component
      {{5.0, 5.0}, {3.0, 4.0}, 1.0},                                   // exact threshold
      {{1.0, Complex{0.9, 0.1}}, {2.5, -1.5}, 2.0},                    // evanescent
      {{-1.2, Complex{-0.5, -0.3}}, {0.2, 0.1}, Complex{-1.0, 0.5}},   // signs
      {{Complex{1e200, 1e199}, 2e200}, {3e199, -1e199}, 1.0},          // kappa^2 overflows
      {{Complex{2e-200, 1e-201}, 1e-200}, {3e-201, -1e-201}, 1.0},     // squares underflow
      {{1.5, 1.5}, {Complex{0.3, 0.2}, Complex{0.1, -0.4}}, 1.0},      // complex transverse part
      {{1.0, 1.0}, {Complex{0.5, 0.0}, Complex{0.0, 0.5}}, 1.0},       // null transverse vector
      {{1.0, 1.0}, {1e300, 1e300}, 1.0},                               // kappa not finite
  }};
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& x = cases[c];
    auto fast = value_form(x.k, x.q, 2, x.z);
    auto slow = per_vector(x.k, x.q, x.z);
    ASSERT_EQ(fast.ok(), slow.ok()) << "case " << c;
    if (!slow) {
      EXPECT_EQ(error_of(fast).message(), error_of(slow).message()) << "case " << c;
      continue;
    }
    for (std::size_t e = 0; e < 16; ++e)
      EXPECT_TRUE(same_bits((*fast)[e], (*slow)[e])) << "case " << c << " entry " << e;
  }
}

// Lossy wavenumbers keep Im kappa > 0, where the port matrix is holomorphic in k and Z.
TEST(PortBoundary, DerivativeFormsMatchCentralDifferences) {
  Random rng(7);
  for (std::uint64_t axis = 0; axis < 3; ++axis) {
    const Pair k{Complex{1.7, 0.2}, Complex{1.2, 0.35}};
    const Pair q{0.6, -0.9};
    const Complex z{0.8, 0.1};
    const Pair dk{rng.complex(), rng.complex()};
    const Pair dq{rng.real(), rng.real()};
    const Complex dz = rng.complex();
    auto tangent = tangent_form(k, dk, q, dq, axis, z, dz);
    auto jets = jet_form(k, q, axis, z);
    ASSERT_TRUE(tangent.ok());
    ASSERT_TRUE(jets.ok());

    const double h = 1e-6;
    const auto at = [&](double t) {
      return *value_form({k[0] + dk[0] * t, k[1] + dk[1] * t}, {q[0] + dq[0] * t, q[1] + dq[1] * t}, axis, z + dz * t);
    };
    const PortMatrix<Complex> plus = at(h), minus = at(-h), value = at(0.0);
    for (std::size_t e = 0; e < 16; ++e) {
      const Complex diff = (plus[e] - minus[e]) / (2.0 * h);
      EXPECT_EQ((*tangent)[e].value, value[e]);
      EXPECT_TRUE(near((*tangent)[e].tangents[0], diff, 1e-8)) << "axis " << axis << " entry " << e;
      const Jet8& j = (*jets)[e];
      const Complex directional =
          j.tangents[0] * dk[0] + j.tangents[1] * dk[1] + j.tangents[2] * dq[0] + j.tangents[3] * dq[1] + j.tangents[4] * dz;
      EXPECT_TRUE(near(directional, diff, 1e-8)) << "axis " << axis << " entry " << e;
    }
  }
}

// The adjoint action against the jet form (checked above by central
// differences): g_x = sum_i conj(dP_i/dx) W_i, with fixed q left untouched;
// a threshold fails with the jet form's text.
TEST(PortBoundary, PullbackIsTheJetFormsAdjointAction) {
  Random rng(11);
  const Pair k{Complex{1.7, 0.2}, Complex{1.2, 0.35}};
  const Pair q{0.6, -0.9};
  const Complex z{0.8, 0.1};
  PortMatrix<Complex> w{};
  for (Complex& v : w) v = rng.complex();
  for (std::uint64_t axis = 0; axis < 3; ++axis) {
    for (bool free_q : {true, false}) {
      auto jets = jet_form(k, q, axis, z);
      ASSERT_TRUE(jets.ok());
      std::array<Complex, 5> expected{};  // k0, k1, q0, q1, Z
      for (std::size_t x = 0; x < 5; ++x)
        for (std::size_t e = 0; e < 16; ++e) expected[x] += numerics::conj((*jets)[e].tangents[x]) * w[e];
      interface::PortGradient g;
      g.z = Complex{1.0, -2.0};  // the gradients are added to what is there
      ASSERT_TRUE(interface::port_boundary_pullback(k, {q[0].re, q[1].re}, axis, z, free_q, w, g).ok());
      EXPECT_TRUE(near(g.k[0], expected[0], 1e-13)) << "axis " << axis;
      EXPECT_TRUE(near(g.k[1], expected[1], 1e-13)) << "axis " << axis;
      EXPECT_TRUE(near(g.z - Complex{1.0, -2.0}, expected[4], 1e-13)) << "axis " << axis;
      for (std::size_t j = 0; j < 2; ++j) {
        if (free_q) {
          EXPECT_TRUE(near(g.q[j], expected[2 + j], 1e-13)) << "axis " << axis;
        } else {
          EXPECT_EQ(g.q[j], Complex{}) << "axis " << axis;
        }
      }
    }
  }
  interface::PortGradient g;
  EXPECT_EQ(error_of(interface::port_boundary_pullback({5.0, 5.0}, {3.0, 4.0}, 2, 1.0, true, w, g)).message(),
            interface::threshold_text);
}

}  // namespace
}  // namespace quorix_core::smatrix::test
