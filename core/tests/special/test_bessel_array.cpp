/*
 * Tests bessel_array and its BesselResidual record for J, Y, H1 and H2, cylindrical or spherical,
 * at derivative 0 or 1. They check the length rules and derivative bound that
 * BesselResidual::create shares, and that values equal elementwise bessel calls bitwise on one and
 * on four threads. They also check that pushforward and pullback use the next derivative, are
 * adjoint, and agree with central differences, and that broadcast gradients stay bitwise stable.
 * The rest covers tangent and cotangent validation, zero entries that skip failing elements, and
 * the spherical J power-series path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "special/bessel.hpp"
#include "special/bessel_array.hpp"
#include "special/bessel_radial.hpp"
#include "threads/support.hpp"

namespace quorix_core::special::bessel {
namespace {

using quorix_core::testing::ScopedRequest;

// Compares raw bytes, so signed zeros and NaN bit patterns count as different.
bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_bits(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) return false;
  }
  return true;
}

// Inner product <a, b> = sum conj(a_i) b_i.
Complex inner(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  Complex sum;
  for (std::size_t i = 0; i < a.size(); ++i) sum = sum + conj(a[i]) * b[i];
  return sum;
}

struct Inputs {
  std::vector<double> orders;
  std::vector<Complex> arguments;
};

// n elements with orders of either sign and arguments in both half-planes.
Inputs random_inputs(std::size_t n, std::size_t argument_count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> order(-4.0, 12.0);
  std::uniform_real_distribution<double> part(-6.0, 6.0);
  Inputs in;
  // Every third order is rounded, so integer and fractional orders both appear; each of those
  // draws one order value either way.
  for (std::size_t i = 0; i < n; ++i) in.orders.push_back(i % 3 == 0 ? std::round(order(rng)) : order(rng));
  // The 0.7 shift puts real parts in [-5.3, 6.7); an argument_count of 1 gives a single argument
  // that broadcasts.
  for (std::size_t i = 0; i < argument_count; ++i) in.arguments.push_back({part(rng) + 0.7, part(rng)});
  return in;
}

std::vector<Complex> random_vector(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> part(-1.0, 1.0);
  std::vector<Complex> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back({part(rng), part(rng)});
  return v;
}

TEST(BesselArray, LengthRulesAndDerivativeBound) {
  // Orders and arguments must each have length 1 or the common length, and the derivative must be
  // 0 or 1; {1, 0} and {0, 0} give length 0, while {3, 0} and {0, 2} conflict and fail.
  const struct {
    std::size_t orders;
    std::size_t arguments;
    std::uint8_t derivative;
    std::optional<std::size_t> length;
  } cases[] = {
      {3, 1, 0, 3}, {1, 3, 1, 3},           {3, 3, 0, 3},           {1, 1, 0, 1}, {0, 1, 0, 0},
      {0, 0, 1, 0}, {1, 0, 0, 0},           {2, 3, 0, std::nullopt}, {3, 0, 0, std::nullopt},
      {0, 2, 0, std::nullopt}, {3, 1, 2, std::nullopt}, {1, 1, 255, std::nullopt},
  };
  for (const auto& c : cases) {
    const Result<BesselArray> got = bessel_array(std::vector<double>(c.orders, 1.5),
                                                 std::vector<Complex>(c.arguments, Complex{2.0, 0.5}), Kind::h1,
                                                 false, c.derivative);
    const Result<BesselResidual> record = BesselResidual::create(
        std::vector<double>(c.orders, 1.5), std::vector<Complex>(c.arguments, Complex{2.0, 0.5}), Kind::h1, false,
        c.derivative);
    if (!c.length) {
      ASSERT_FALSE(got.ok()) << c.orders << " " << c.arguments;
      EXPECT_EQ(got.error(), Error::invalid(bessel_array_text));
      ASSERT_FALSE(record.ok());
      EXPECT_EQ(record.error(), Error::invalid(bessel_array_text));
      continue;
    }
    ASSERT_TRUE(got.ok() && record.ok()) << c.orders << " " << c.arguments;
    EXPECT_EQ(got->values.size(), *c.length);
    EXPECT_EQ(got->residual.length(), *c.length);
    EXPECT_EQ(record->length(), *c.length);
  }
  // n = 0 with a scalar argument: the pullback of an empty cotangent is [0].
  const Result<BesselArray> empty = bessel_array({}, {Complex{1.0}}, Kind::j, true, 0);
  ASSERT_TRUE(empty.ok());
  const Result<std::vector<Complex>> gradient = empty->residual.pullback({});
  ASSERT_TRUE(gradient.ok());
  // The single gradient entry must be +0 in both parts, checked bitwise.
  EXPECT_TRUE(same_bits(*gradient, {Complex{0.0, 0.0}}));
  const Result<std::vector<Complex>> tangent_out = empty->residual.pushforward({});
  ASSERT_TRUE(tangent_out.ok());
  EXPECT_TRUE(tangent_out->empty());
}

// Values are the elementwise bessel calls, bitwise, on every path.
TEST(BesselArray, ValuesAreTheElementFunctionOnEveryPath) {
  for (const std::size_t n : {5u, 200u}) {
    for (const std::size_t argument_count : {std::size_t{1}, n}) {
      const Inputs in = random_inputs(n, argument_count, 11);
      for (const Kind kind : {Kind::j, Kind::y, Kind::h1, Kind::h2}) {
        for (const bool spherical : {false, true}) {
          for (std::uint8_t derivative = 0; derivative < 2; ++derivative) {
            std::vector<Complex> want;
            for (std::size_t i = 0; i < n; ++i) {
              // With one argument every element reads index 0.
              const Complex z = in.arguments[argument_count == 1 ? 0 : i];
              const Result<Complex> f = bessel(kind, spherical, derivative, in.orders[i], z);
              ASSERT_TRUE(f.ok());
              want.push_back(*f);
            }
            for (const std::size_t threads : {1u, 4u}) {
              ScopedRequest request(threads);
              const Result<BesselArray> got = bessel_array(in.orders, in.arguments, kind, spherical, derivative);
              ASSERT_TRUE(got.ok());
              EXPECT_TRUE(same_bits(got->values, want)) << n << " " << name(kind) << " " << threads;
            }
          }
        }
      }
    }
  }
}

TEST(BesselArray, ElementFailureIsReturned) {
  for (const std::size_t threads : {1u, 4u}) {
    ScopedRequest request(threads);
    std::vector<Complex> arguments(100, Complex{1.0, 1.0});
    arguments[70] = Complex{};  // Y is singular at zero
    // One order broadcasts over 100 arguments; element 70's failure makes the whole call fail on
    // either thread count.
    const Result<BesselArray> got = bessel_array({2.0}, arguments, Kind::y, false, 0);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::SpecialFunction);
  }
}

// pushforward = f' t elementwise and pullback = conj(f') w, with f' the next
// derivative of bessel.
TEST(BesselResidualDerivatives, KernelsUseTheNextDerivative) {
  const Inputs in = random_inputs(7, 7, 5);
  const std::vector<Complex> t = random_vector(7, 6);
  for (const Kind kind : {Kind::j, Kind::y, Kind::h1, Kind::h2}) {
    for (const bool spherical : {false, true}) {
      for (std::uint8_t derivative = 0; derivative < 2; ++derivative) {
        const Result<BesselArray> a = bessel_array(in.orders, in.arguments, kind, spherical, derivative);
        ASSERT_TRUE(a.ok());
        const Result<std::vector<Complex>> unit = a->residual.pushforward(std::vector<Complex>{Complex{1.0}});
        const Result<std::vector<Complex>> forward = a->residual.pushforward(t);
        const Result<std::vector<Complex>> reverse = a->residual.pullback(t);
        ASSERT_TRUE(unit.ok() && forward.ok() && reverse.ok());
        for (std::size_t i = 0; i < 7; ++i) {
          const Result<Complex> slope =
              bessel(kind, spherical, static_cast<std::uint8_t>(derivative + 1), in.orders[i], in.arguments[i]);
          ASSERT_TRUE(slope.ok());
          // The expected entries are products with the seed, compared bitwise: f' times 1, f' t_i
          // and conj(f') t_i.
          EXPECT_TRUE(same_bits((*unit)[i], *slope * Complex{1.0}));
          EXPECT_TRUE(same_bits((*forward)[i], *slope * t[i]));
          EXPECT_TRUE(same_bits((*reverse)[i], conj(*slope) * t[i]));
        }
      }
    }
  }
}

// <c, J t> = <J^H c, t>, for full and for broadcast scalar arguments, on the
// sequential and the parallel path.
TEST(BesselResidualDerivatives, AdjointIdentity) {
  for (const std::size_t n : {9u, 300u}) {
    for (const std::size_t argument_count : {std::size_t{1}, n}) {
      const Inputs in = random_inputs(n, argument_count, 21);
      const std::vector<Complex> t = random_vector(argument_count, 22);
      const std::vector<Complex> c = random_vector(n, 23);
      for (const bool spherical : {false, true}) {
        for (std::uint8_t derivative = 0; derivative < 2; ++derivative) {
          for (const std::size_t threads : {1u, 4u}) {
            ScopedRequest request(threads);
            const Result<BesselArray> a = bessel_array(in.orders, in.arguments, Kind::h2, spherical, derivative);
            ASSERT_TRUE(a.ok());
            const Result<std::vector<Complex>> jt = a->residual.pushforward(t);
            const Result<std::vector<Complex>> jhc = a->residual.pullback(c);
            ASSERT_TRUE(jt.ok() && jhc.ok());
            // The pullback has one entry per argument, so with a single argument all n cotangent
            // terms are summed into it.
            ASSERT_EQ(jhc->size(), argument_count);
            const Complex left = inner(c, *jt);
            const Complex right = inner(*jhc, t);
            EXPECT_LE(abs(left - right), 1e-12 * (abs(left) + 1.0)) << n << " " << argument_count;
          }
        }
      }
    }
  }
}

// The pushforward against central differences of the values.
TEST(BesselResidualDerivatives, PushforwardAgreesWithCentralDifferences) {
  const Inputs in = random_inputs(12, 12, 31);
  const std::vector<Complex> t = random_vector(12, 32);
  const double h = 1e-6;
  std::vector<Complex> up = in.arguments;
  std::vector<Complex> down = in.arguments;
  for (std::size_t i = 0; i < up.size(); ++i) {
    // Both perturbed arguments move along t_i, so the difference quotient estimates f' t_i, which
    // is the pushforward entry.
    up[i] = up[i] + h * t[i];
    down[i] = down[i] - h * t[i];
  }
  for (const Kind kind : {Kind::j, Kind::y, Kind::h1}) {
    for (const bool spherical : {false, true}) {
      for (std::uint8_t derivative = 0; derivative < 2; ++derivative) {
        const Result<BesselArray> a = bessel_array(in.orders, in.arguments, kind, spherical, derivative);
        const Result<BesselArray> above = bessel_array(in.orders, up, kind, spherical, derivative);
        const Result<BesselArray> below = bessel_array(in.orders, down, kind, spherical, derivative);
        ASSERT_TRUE(a.ok() && above.ok() && below.ok());
        const Result<std::vector<Complex>> jt = a->residual.pushforward(t);
        ASSERT_TRUE(jt.ok());
        for (std::size_t i = 0; i < 12; ++i) {
          const Complex difference = (above->values[i] - below->values[i]) / (2.0 * h);
          // The bound is relative to |f' t| + |f|, so entries with a small derivative are not held
          // to an impossible relative error.
          EXPECT_LE(abs(difference - (*jt)[i]), 1e-6 * (abs((*jt)[i]) + abs(a->values[i])))
              << name(kind) << " " << spherical << " " << int(derivative) << " " << i;
        }
      }
    }
  }
}

TEST(BesselResidualDerivatives, BroadcastScalarGradientIsBitwiseEqualOnOneAndFourThreads) {
  // Five thousand orders share one argument, so the spherical H1 gradient reduces 5000 terms; both
  // thread counts must give the same bits.
  const Inputs in = random_inputs(5000, 1, 41);
  const std::vector<Complex> c = random_vector(5000, 42);
  std::vector<Complex> gradients[2];
  for (int run = 0; run < 2; ++run) {
    ScopedRequest request(run == 0 ? 1 : 4);
    const Result<BesselArray> a = bessel_array(in.orders, in.arguments, Kind::h1, true, 1);
    ASSERT_TRUE(a.ok());
    const Result<std::vector<Complex>> g = a->residual.pullback(c);
    ASSERT_TRUE(g.ok());
    ASSERT_EQ(g->size(), 1u);
    gradients[run] = *g;
  }
  EXPECT_TRUE(same_bits(gradients[0], gradients[1]));
}

TEST(BesselResidualDerivatives, TangentAndCotangentChecks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Result<BesselArray> a = bessel_array({0.0, 1.0, 2.0}, {Complex{1.5, 0.5}}, Kind::j, false, 0);
  ASSERT_TRUE(a.ok());
  const BesselResidual& r = a->residual;
  // Wrong lengths (2 and 4 for tangents; 1, 0 and 2 for cotangents) and NaN or infinite entries
  // all return the same Invalid texts.
  const std::vector<Complex> bad_tangents[] = {
      {Complex{1.0}, Complex{1.0}}, {Complex{1.0}, Complex{1.0}, Complex{1.0}, Complex{1.0}}, {Complex{nan, 0.0}},
      {Complex{1.0}, Complex{0.0, INFINITY}, Complex{1.0}}};
  for (const auto& t : bad_tangents) {
    const Result<std::vector<Complex>> got = r.pushforward(t);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), Error::invalid(bessel_tangent_text));
  }
  const std::vector<Complex> bad_cotangents[] = {
      {Complex{1.0}}, {}, {Complex{1.0}, Complex{1.0}}, {Complex{1.0}, Complex{nan, 1.0}, Complex{1.0}}};
  for (const auto& w : bad_cotangents) {
    const Result<std::vector<Complex>> got = r.pullback(w);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), Error::invalid(bessel_cotangent_text));
  }
}

// Zero tangent or cotangent entries evaluate nothing, so an element whose
// derivative overflows costs no error; a nonzero entry there reports it.
TEST(BesselResidualDerivatives, ZeroEntriesSkipTheElement) {
  // y_133(0.5) is finite, its second derivative is not.
  const Result<BesselArray> a = bessel_array({1.0, 133.0, 2.0}, {Complex{0.5}}, Kind::y, true, 1);
  ASSERT_TRUE(a.ok());
  const BesselResidual& r = a->residual;
  // Element 1's tangent entry is -0.0, so its overflowing derivative is never used and the entry
  // comes back as -0.0.
  const Result<std::vector<Complex>> forward = r.pushforward(std::vector<Complex>{{1.0}, {-0.0, 0.0}, {1.0}});
  ASSERT_TRUE(forward.ok());
  EXPECT_TRUE(same_bits((*forward)[1], Complex{-0.0, 0.0}));
  // A zero cotangent at element 1 leaves the summed gradient finite.
  const Result<std::vector<Complex>> reverse = r.pullback(std::vector<Complex>{{1.0}, {0.0, -0.0}, {1.0}});
  ASSERT_TRUE(reverse.ok());
  ASSERT_EQ(reverse->size(), 1u);
  EXPECT_TRUE(is_finite((*reverse)[0]));
  for (const Result<std::vector<Complex>>& failed :
       {r.pushforward(std::vector<Complex>{Complex{1.0}}), r.pullback(std::vector<Complex>(3, Complex{1.0}))}) {
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), Error::special_function(non_finite_bessel_text));
  }
}

// Spherical j of integer order below |z| = 0.5: values and both derivative
// kernels are the members of the power series.
TEST(BesselResidualDerivatives, SmallSphericalJUsesThePowerSeries) {
  const Complex z{0.3, -0.2};
  // spherical_radial(4, false, z) gives the value and the first and second derivatives that the
  // array must reproduce bitwise.
  const Result<RadialTriple> series = spherical_radial(4, false, z);
  ASSERT_TRUE(series.ok());
  for (std::uint8_t derivative = 0; derivative < 2; ++derivative) {
    const Result<BesselArray> a = bessel_array({4.0}, {z}, Kind::j, true, derivative);
    ASSERT_TRUE(a.ok());
    const Result<std::vector<Complex>> slope = a->residual.pushforward(std::vector<Complex>{Complex{1.0}});
    ASSERT_TRUE(slope.ok());
    // At derivative 0 the value is the series value and the slope its first derivative; at
    // derivative 1 both shift up by one.
    EXPECT_TRUE(same_bits(a->values[0], derivative == 0 ? series->value : series->first));
    EXPECT_TRUE(same_bits((*slope)[0], (derivative == 0 ? series->first : series->second) * Complex{1.0}));
  }
}

}  // namespace
}  // namespace quorix_core::special::bessel
