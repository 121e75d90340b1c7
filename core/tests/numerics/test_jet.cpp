/*
 * Tests Jet<N>, a complex value carried with N complex tangents that the jet overloads of exp,
 * powi, sqrt and the arithmetic operators propagate. Tangents are checked against central
 * differences of the matching plain complex functions. Edge cases are checked against fixed
 * results: zero and first powers, inverse and root at zero, NaN values, empty sums.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "numerics/jet.hpp"

namespace quorix_core::numerics::jet {
namespace {

using J1 = Jet<1>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Central difference of a holomorphic function along a complex direction.
Complex central_difference(const std::function<Complex(Complex)>& f, Complex z, Complex dir) {
  const double h = 1e-6;
  // The step error is about h^2, near 1e-12, and the rounding error is about 1e-16 / h, near
  // 1e-10; both sit well inside the 1e-8 tolerance the test uses.
  return (f(z + dir * h) - f(z - dir * h)) / (2.0 * h);
}

void expect_close(Complex a, Complex b, double tol) {
  // Scaling by 1 + |b| makes the tolerance absolute near zero and relative for large values.
  EXPECT_NEAR(a.re, b.re, tol * (1.0 + abs(b)));
  EXPECT_NEAR(a.im, b.im, tol * (1.0 + abs(b)));
}

TEST(Jet, TangentsMatchCentralDifferences) {
  const Complex z{0.8, -0.45};
  const Complex w{-1.1, 0.3};
  const Complex dir{0.6, 0.8};
  J1 x = J1::variable(z, 0);
  // Replacing the seeded tangent with dir, a unit direction since 0.6^2 + 0.8^2 = 1, makes each
  // result's tangent f'(z) times dir, which is what central_difference along dir estimates.
  x.tangents[0] = dir;
  // A constant carries zero tangents, so w shifts values without adding to derivatives.
  const J1 y = J1::constant(w);
  const struct {
    const char* name;
    std::function<J1(const J1&)> jet;
    std::function<Complex(Complex)> value;
  } cases[] = {
      {"exp", [](const J1& a) { return exp(a); }, [](Complex a) { return numerics::exp(a); }},
      {"powi 5", [](const J1& a) { return powi(a, 5); }, [](Complex a) { return numerics::powi(a, 5); }},
      {"powi -3", [](const J1& a) { return powi(a, -3); }, [](Complex a) { return numerics::powi(a, -3); }},
      {"sqrt", [](const J1& a) { return sqrt(a); }, [](Complex a) { return complex_sqrt(a); }},
      {"mul", [&](const J1& a) { return a * (a + y); }, [&](Complex a) { return a * (a + w); }},
      {"div", [&](const J1& a) { return (a + y) / (a * a); },
       [&](Complex a) { return ratio(a + w, a * a); }},
      {"by complex", [&](const J1& a) { return a / w * Complex{2.0, 1.0}; },
       [&](Complex a) { return ratio(a, w) * Complex{2.0, 1.0}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const J1 r = c.jet(x);
    expect_close(r.value, c.value(z), 1e-14);
    expect_close(r.tangents[0], central_difference(c.value, z, dir), 1e-8);
  }
}

TEST(Jet, PowiEdgeCases) {
  Jet<2> zero;
  zero.tangents = {Complex{1.0, 0.0}, Complex{0.0, 1.0}};
  // z^0 is 1 with zero tangents, even though the input tangents are nonzero.
  const Jet<2> p0 = powi(zero, 0);
  EXPECT_EQ(p0.value, (Complex{1.0, 0.0}));
  EXPECT_EQ(p0.tangents[0], (Complex{}));
  Jet<2> a;
  a.value = {2.0, -1.0};
  a.tangents = {Complex{0.5, 0.25}, Complex{-3.0, 1.0}};
  // A first power passes tangents through exactly, hence EXPECT_EQ rather than a tolerance.
  const Jet<2> p1 = powi(a, 1);
  EXPECT_EQ(p1.tangents[0], a.tangents[0]);
  EXPECT_EQ(p1.tangents[1], a.tangents[1]);
  // The inverse of zero gives NaN in both value and tangent rather than infinities.
  const Jet<2> inv = powi(zero, -1);
  EXPECT_TRUE(is_nan(inv.value));
  EXPECT_TRUE(is_nan(inv.tangents[0]));
}

TEST(Jet, SqrtAtZeroHasNanTangents) {
  J1 x = J1::variable({0.0, 0.0}, 0);
  // The derivative 1 / (2 sqrt z) has no value at 0, so the root is 0 but its tangent is NaN.
  const J1 r = sqrt(x);
  EXPECT_EQ(r.value, (Complex{}));
  EXPECT_TRUE(is_nan(r.tangents[0]));
}

TEST(Jet, NormFiniteZeroAndSum) {
  Jet<2> a;
  a.value = {nan, 0.0};
  a.tangents = {Complex{3.0, 4.0}, Complex{0.0, 1.0}};
  // The NaN value does not make the norm NaN, and the result equals |3 + 4i|, the larger tangent's
  // modulus; finite still sees the NaN.
  EXPECT_EQ(norm(a), 5.0);
  EXPECT_FALSE(finite(a));
  Jet<2> z;
  z.value = {-0.0, 0.0};
  EXPECT_TRUE(is_zero(z));
  EXPECT_FALSE(is_zero(a));
  const std::vector<Jet<2>> none;
  // Summing no jets gives a zero jet.
  EXPECT_TRUE(is_zero(sum<2>(none)));
  const std::vector<Jet<2>> two{z, Jet<2>::variable({1.0, 2.0}, 1)};
  const Jet<2> s = sum<2>(two);
  EXPECT_EQ(s.value, (Complex{1.0, 2.0}));
  EXPECT_EQ(s.tangents[1], (Complex{1.0, 0.0}));
  Jet<3> e;
  e.value = {-INFINITY, nan};
  // As with the plain complex exp, e^-inf with a NaN angle gives exactly zero.
  EXPECT_EQ(exp(e).value, (Complex{0.0, 0.0}));
}

}  // namespace
}  // namespace quorix_core::numerics::jet
