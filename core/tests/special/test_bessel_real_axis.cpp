// J, Y and their derivatives at real arguments against a 40-digit table
// (turning point, zeros of Y_n, spherical orders to 60), measured in ulps of
// the envelope where the functions oscillate; exact symmetries of integer
// orders on the negative real axis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "special/bessel.hpp"
#include "special/bessel_radial.hpp"

namespace quorix_core::special::bessel {
namespace {

struct RealAxisRow {
  int kind_code;  // 0 J, 1 Y
  int spherical;
  int derivative;
  double order;
  double x;
  double value;
  double scale;
};

const RealAxisRow real_axis_rows[] = {
#include "special/data/bessel_real_axis.inc"
};

// p99 and largest error of one group of rows, in ulps (DBL_EPSILON) of the scale.
struct UlpStatistics {
  double p99 = 0.0;
  double worst = 0.0;
  std::string worst_case;
};

UlpStatistics statistics_of(bool spherical, int derivative) {
  std::vector<double> errors;
  UlpStatistics s;
  for (const RealAxisRow& row : real_axis_rows) {
    if ((row.spherical != 0) != spherical || row.derivative != derivative) continue;
    const Kind kind = row.kind_code == 0 ? Kind::j : Kind::y;
    const Result<Complex> r = bessel(kind, spherical, static_cast<std::uint8_t>(derivative), row.order, {row.x, 0.0});
    double err = INFINITY;
    if (r.ok() && r->im == 0.0) err = std::fabs(r->re - row.value) / (row.scale * DBL_EPSILON);
    errors.push_back(err);
    if (!(err <= s.worst)) {
      s.worst = err;
      std::ostringstream text;
      text.precision(17);
      text << name(kind) << (derivative != 0 ? "'" : "") << " order " << row.order << " x " << row.x;
      s.worst_case = text.str();
    }
  }
  if (errors.empty()) return s;
  std::sort(errors.begin(), errors.end());
  s.p99 = errors[static_cast<std::size_t>(0.99 * static_cast<double>(errors.size() - 1))];
  return s;
}

TEST(RealAxis, ValuesAndDerivativesStayWithinAFewUlpsOfTheEnvelope) {
  const struct {
    bool spherical;
    int derivative;
    double p99, worst;
  } groups[] = {{false, 0, 8.0, 32.0}, {true, 0, 8.0, 32.0}, {false, 1, 16.0, 64.0}, {true, 1, 16.0, 64.0}};
  for (const auto& g : groups) {
    const UlpStatistics s = statistics_of(g.spherical, g.derivative);
    const std::string what = std::string(g.spherical ? "spherical" : "cylindrical") + " derivative " +
                             std::to_string(g.derivative);
    std::cout << what << ": p99 " << s.p99 << " ulps, worst " << s.worst << " (" << s.worst_case << ")\n";
    EXPECT_LE(s.p99, g.p99) << what;
    EXPECT_LE(s.worst, g.worst) << what << " at " << s.worst_case;
  }
}

// J_n(-x) = (-1)^n J_n(x) and J_n'(-x) = (-1)^(n+1) J_n'(x) bit for bit with a
// zero imaginary part; the real part of Y_n(-x) is (-1)^n Y_n(x) exactly.
TEST(RealAxis, IntegerOrdersReflectExactlyToTheNegativeAxis) {
  const double xs[] = {1e-3, 0.37, 1.0, 2.404825557695773, 5.5, 16.9, 17.1, 30.0, 99.5, 250.0, 1000.25};
  for (int n = -30; n <= 30; ++n) {
    const double sign = (n % 2 == 0) ? 1.0 : -1.0;
    for (const double x : xs) {
      for (const double zero_im : {0.0, -0.0}) {
        const Complex left{-x, zero_im};
        const Result<Complex> j = bessel(Kind::j, false, 0, n, left);
        const Result<Complex> jr = bessel(Kind::j, false, 0, n, {x, 0.0});
        ASSERT_TRUE(j.ok() && jr.ok()) << n << " " << x;
        EXPECT_EQ(j->im, 0.0) << "J " << n << " " << x;
        EXPECT_EQ(j->re, sign * jr->re) << "J " << n << " " << x;
        const Result<Complex> d = bessel(Kind::j, false, 1, n, left);
        const Result<Complex> dr = bessel(Kind::j, false, 1, n, {x, 0.0});
        ASSERT_TRUE(d.ok() && dr.ok()) << n << " " << x;
        EXPECT_EQ(d->im, 0.0) << "J' " << n << " " << x;
        EXPECT_EQ(d->re, -sign * dr->re) << "J' " << n << " " << x;
        const Result<Complex> y = bessel(Kind::y, false, 0, n, left);
        const Result<Complex> yr = bessel(Kind::y, false, 0, n, {x, 0.0});
        if (y.ok() && yr.ok()) EXPECT_EQ(y->re, sign * yr->re) << "Y " << n << " " << x;
      }
    }
  }
}

// J_{1/2}(x) = sqrt(2/(pi x)) sin x and Y_{1/2}(x) = -sqrt(2/(pi x)) cos x,
// down to subnormal x.
TEST(RealAxis, HalfOrderMatchesItsElementaryFormAtEveryScale) {
  for (const double x : {5e-321, 1e-200, 1e-3, 0.7, 5.0, 16.5, 123.25}) {
    const double amplitude = std::sqrt(2.0 / std::numbers::pi) / std::sqrt(x);
    const Result<Complex> j = bessel(Kind::j, false, 0, 0.5, {x, 0.0});
    const Result<Complex> y = bessel(Kind::y, false, 0, 0.5, {x, 0.0});
    ASSERT_TRUE(j.ok() && y.ok()) << x;
    EXPECT_NEAR(j->re, amplitude * std::sin(x), 1e-15 * amplitude) << x;
    EXPECT_NEAR(y->re, -amplitude * std::cos(x), 1e-15 * amplitude) << x;
  }
}

}  // namespace
}  // namespace quorix_core::special::bessel
