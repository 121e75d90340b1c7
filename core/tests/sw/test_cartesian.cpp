/*
 * Checks cartesian_translation, which for one destination and one source mode returns a value and
 * four tangents: the derivatives along x, y and z of the displacement and along the wavenumber k.
 * Each row of the included case table is compared with its stored value, with fourth-order central
 * differences, and with the identity that ties dT/dk to the radial derivative. Fixed cases cover
 * the origin, unresolved displacements, unlike helicities and the order of error messages. resolve
 * and harmonic are tested at extreme scales and at zero displacement. Tolerances scale with each
 * row's size and with |k| r.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "special/bessel_radial.hpp"
#include "sw/cartesian.hpp"
#include "sw/coupling.hpp"

namespace quorix_core::sw::cartesian {
namespace {

using Point = std::array<double, 3>;

// One table row: the destination mode (lam, mu, pol), the source mode (l, m, qol), the
// displacement, the basis and wave-kind flags, k, the expected value (t_re, t_im), and size, which
// every test multiplies into its tolerance.
struct CartesianCase {
  int lam, mu, pol, l, m, qol;
  Point displacement;
  bool helicity, singular;
  double k_re, k_im, t_re, t_im, size;
};
#include "sw/data/cartesian_table.inc"

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The table keeps degrees and polarizations as int, while Mode takes an unsigned 32-bit degree and
// an 8-bit polarization; the first Mode field is 0 for both modes.
Mode destination_of(const CartesianCase& c) {
  return Mode{0, static_cast<std::uint32_t>(c.lam), c.mu, static_cast<std::uint8_t>(c.pol)};
}
Mode source_of(const CartesianCase& c) {
  return Mode{0, static_cast<std::uint32_t>(c.l), c.m, static_cast<std::uint8_t>(c.qol)};
}

// Failure text naming both modes, the wave kind, the basis and the displacement; std::to_string
// prints six decimals, so 0.3 shows as 0.300000.
std::string describe(const CartesianCase& c) {
  return "(" + std::to_string(c.lam) + " " + std::to_string(c.mu) + " " + std::to_string(c.pol) + ") <- (" +
         std::to_string(c.l) + " " + std::to_string(c.m) + " " + std::to_string(c.qol) + ")" +
         (c.singular ? " singular" : " regular") + (c.helicity ? " helicity" : " parity") + " at " +
         std::to_string(c.displacement[0]) + " " + std::to_string(c.displacement[1]) + " " +
         std::to_string(c.displacement[2]);
}

// A failed call records a nonfatal failure and yields a default Translation, so the loop still
// visits every other row.
Translation translate(const CartesianCase& c, const Point& d, Complex k) {
  auto t = cartesian_translation(destination_of(c), source_of(c), d, c.helicity, c.singular, k);
  EXPECT_TRUE(t.ok()) << describe(c) << ": " << (t.ok() ? "" : t.error().text());
  return t.ok() ? *t : Translation{};
}

double norm(const Point& d) { return std::hypot(d[0], d[1], d[2]); }

// The five zeros are the value and the tangents. The ASSERT returns only from this helper, so the
// caller's loop goes on.
void expect_five_zeros(const Result<Translation>& t, const std::string& what) {
  ASSERT_TRUE(t.ok()) << what << ": " << t.error().text();
  EXPECT_TRUE(is_zero(t->value)) << what;
  for (const Complex& d : t->tangents) EXPECT_TRUE(is_zero(d)) << what;
}

// Within 1e-12 of the sum of |terms|, and where |k r| is large within its
// conditioning: a double's rounding of k r moves the phase by about eps |k r|.
TEST(CartesianTranslation, ValueMatchesMpmathSeries) {
  for (const CartesianCase& c : cartesian_cases) {
    const Complex k{c.k_re, c.k_im};
    const Translation t = translate(c, c.displacement, k);
    // For example, size 2, |k| 1 and r 10 give 2 (1e-12 + 4e-15) = 2.008e-12.
    const double tolerance = c.size * (1e-12 + 4e-16 * abs(k) * norm(c.displacement));
    EXPECT_NEAR(t.value.re, c.t_re, tolerance) << describe(c);
    EXPECT_NEAR(t.value.im, c.t_im, tolerance) << describe(c);
  }
}

// Fourth-order central differences along x, y, z and the real direction of k
// (T is analytic in k), with steps small against r, 1/|k| and r / p.
TEST(CartesianTranslation, DerivativesMatchCentralDifferences) {
  for (const CartesianCase& c : cartesian_cases) {
    const Complex k{c.k_re, c.k_im};
    const double r = norm(c.displacement);
    // top is one more than the largest degree l + lam allows. With r 2, l = lam = 2 and |k| 1, r /
    // top is 0.4, so scale is 0.4 and the spatial steps are 4e-4.
    const double top = static_cast<double>(c.l + c.lam) + 1.0;
    const double scale = std::min(r / top, 1.0 / abs(k));
    const Translation t = translate(c, c.displacement, k);
    const auto difference = [&](int direction, double h) {
      // Directions 0 to 2 shift one coordinate. Direction 3 shifts Re k, because for an analytic T
      // the derivative along Re k is dT/dk.
      const auto at = [&](double s) {
        Point d = c.displacement;
        Complex kk = k;
        if (direction < 3) d[direction] += s; else kk.re += s;
        return translate(c, d, kk).value;
      };
      // Five-point stencil (f(-2h) - f(2h) + 8 (f(h) - f(-h))) / 12h, exact for polynomials up to
      // degree four.
      return ((at(-2 * h) - at(2 * h)) + 8.0 * (at(h) - at(-h))) / (12.0 * h);
    };
    double gradient_size = 0.0;
    // All three spatial directions share one size, so a gradient component near zero is judged
    // against the whole gradient.
    for (int i = 0; i < 3; ++i) gradient_size += abs(t.tangents[i]);
    for (int i = 0; i < 4; ++i) {
      // The k step is scaled by |k| / r so that it moves k r by the same 1e-3 scale |k| as a
      // coordinate step does.
      const double h = i < 3 ? 1e-3 * scale : 1e-3 * scale * abs(k) / r;
      const Complex fd = difference(i, h);
      const double size = i < 3 ? gradient_size : abs(t.tangents[3]);
      const double conditioning = 1e-15 * abs(k) * r * c.size / h;  // rounding of k r, as for the value
      // The middle term equals 1e-12 c.size / h in both cases: the value's own 1e-12 error divided
      // by the step.
      const double tolerance = 1e-7 * size + 1e-9 * c.size / (i < 3 ? scale : scale * abs(k) / r) + conditioning;
      EXPECT_NEAR(t.tangents[i].re, fd.re, tolerance) << describe(c) << " direction " << i;
      EXPECT_NEAR(t.tangents[i].im, fd.im, tolerance) << describe(c) << " direction " << i;
    }
  }
}

// T depends on k and r only through k r: k dT/dk = r (u . grad T).
TEST(CartesianTranslation, WavenumberDerivativeIsRadialDerivative) {
  for (const CartesianCase& c : cartesian_cases) {
    const Complex k{c.k_re, c.k_im};
    const Translation t = translate(c, c.displacement, k);
    const double r = norm(c.displacement);
    Complex along;
    double size = 0.0;
    for (int i = 0; i < 3; ++i) {
      along = along + (c.displacement[i] / r) * t.tangents[i];
      size += abs(t.tangents[i]);
    }
    const Complex lhs = k * t.tangents[3];
    const Complex rhs = r * along;
    EXPECT_NEAR(lhs.re, rhs.re, 1e-11 * (abs(lhs) + r * size)) << describe(c);
    EXPECT_NEAR(lhs.im, rhs.im, 1e-11 * (abs(lhs) + r * size)) << describe(c);
  }
}

// Every displacement here has a norm below DBL_MIN, so resolve leaves it unresolved. Singular
// waves then give zeros even at k = 0, which is an error at a resolved displacement, so this case
// is decided first.
TEST(CartesianTranslation, SingularAtUnresolvedDisplacementIsFiveZeros) {
  const Mode a{0, 2, 1, 1}, b{0, 1, 0, 1};
  for (const Point& d : {Point{0.0, 0.0, 0.0}, Point{1e-310, 0.0, 0.0}, Point{-0.0, 4e-320, -2e-308}}) {
    for (bool helicity : {false, true}) {
      for (Complex k : {Complex{1.5, 0.0}, Complex{0.0, 0.0}}) {
        expect_five_zeros(cartesian_translation(a, b, d, helicity, true, k), "singular near 0");
        expect_five_zeros(cartesian_translation(a, a, d, helicity, true, k), "singular near 0, same mode");
      }
    }
  }
}

// Regular at the origin: the value is the sum of the p = 0 coefficients (1
// for equal modes), dT/dk = 0 and the gradient is the limit of central
// differences across the origin.
TEST(CartesianTranslation, RegularAtTheOrigin) {
  const Complex k{1.3, 0.4};
  // value is the expected translation at the origin: 1 for the three equal pairs, 0 for the rest.
  const struct {
    Mode destination, source;
    bool helicity;
    double value;
  } cases[] = {
      {{0, 2, 1, 1}, {0, 2, 1, 1}, true, 1.0},  {{0, 3, -2, 0}, {0, 3, -2, 0}, false, 1.0},
      {{0, 1, 1, 0}, {0, 1, 1, 0}, true, 1.0},  {{0, 2, 1, 1}, {0, 1, 0, 1}, true, 0.0},
      {{0, 1, -1, 0}, {0, 2, 0, 0}, false, 0.0}, {{0, 2, 0, 1}, {0, 2, 1, 0}, false, 0.0},
      {{0, 4, -1, 1}, {0, 3, 0, 1}, true, 0.0},
  };
  for (const auto& c : cases) {
    for (const Point& origin : {Point{0.0, 0.0, 0.0}, Point{1e-310, -1e-315, 0.0}}) {
      const auto t = cartesian_translation(c.destination, c.source, origin, c.helicity, false, k);
      ASSERT_TRUE(t.ok());
      EXPECT_NEAR(t->value.re, c.value, 1e-14);
      EXPECT_NEAR(t->value.im, 0.0, 1e-14);
      EXPECT_TRUE(is_zero(t->tangents[3]));
      // The p = 1 terms times the gradient of r Y_1^q and k j_1'(0) = k / 3.
      std::array<Complex, 3> from_table{};
      // Rebuilds the gradient at the origin from the p = 1 coupling terms alone; the Harmonic test
      // shows that other degrees have no gradient there.
      for (const coupling::CouplingTerm& term : coupling::terms(c.destination, c.source, c.helicity)) {
        if (term.p != 1) continue;
        const Complex factor = term.coefficient * k / 3.0;
        // Row q holds the x, y and z components of the gradient of r Y_1^q; for q = -1 this is
        // (0.5, -0.5 i, 0).
        const std::array<Complex, 3> row = term.q == -1  ? std::array<Complex, 3>{0.5, Complex{0.0, -0.5}, 0.0}
                                           : term.q == 0 ? std::array<Complex, 3>{0.0, 0.0, 1.0}
                                                         : std::array<Complex, 3>{-1.0, Complex{0.0, -1.0}, 0.0};
        for (int i = 0; i < 3; ++i) from_table[i] = from_table[i] + row[i] * factor;
      }
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(t->tangents[i].re, from_table[i].re, 1e-15);
        EXPECT_NEAR(t->tangents[i].im, from_table[i].im, 1e-15);
      }
      // The tolerance of 1e-8 covers the rounding of a difference quotient with h = 1e-7, about
      // eps / h = 2e-9.
      constexpr double h = 1e-7;
      for (int i = 0; i < 3; ++i) {
        Point plus{}, minus{};
        plus[i] = h;
        minus[i] = -h;
        const auto up = cartesian_translation(c.destination, c.source, plus, c.helicity, false, k);
        const auto down = cartesian_translation(c.destination, c.source, minus, c.helicity, false, k);
        const Complex fd = (up->value - down->value) / (2.0 * h);
        EXPECT_NEAR(t->tangents[i].re, fd.re, 1e-8) << c.destination.l << " " << c.source.l << " axis " << i;
        EXPECT_NEAR(t->tangents[i].im, fd.im, 1e-8) << c.destination.l << " " << c.source.l << " axis " << i;
      }
    }
  }
}

// In the helicity basis, unlike polarizations give zeros at every displacement, for both wave
// kinds. This holds even for singular waves at k = 0, so this result comes before the check that
// rejects that case.
TEST(CartesianTranslation, HelicityUnlikePolarizationsAreFiveZeros) {
  for (const Point& d : {Point{0.0, 0.0, 0.0}, Point{0.3, -0.2, 0.9}, Point{0.0, 0.0, -2.0}, Point{3e5, 1e5, -8e5}}) {
    for (bool singular : {false, true}) {
      for (Complex k : {Complex{1.1, 0.2}, Complex{0.0, 0.0}}) {
        expect_five_zeros(cartesian_translation(Mode{0, 3, 1, 0}, Mode{0, 2, 1, 1}, d, true, singular, k), "unlike");
        expect_five_zeros(cartesian_translation(Mode{0, 1, 0, 1}, Mode{0, 1, 0, 0}, d, true, singular, k), "unlike");
      }
    }
  }
}

// Each row breaks several rules, and the message must name the first one by check order. Mode
// validity (degree 0 or 129, |m| > l, polarization 2) comes before finiteness of the displacement
// and k, which comes before the singular k = 0 check. The result is the same in both bases.
TEST(CartesianTranslation, ErrorsInOrder) {
  const Mode good{0, 2, 1, 1};
  const Point here{0.3, 0.4, -0.5};
  const struct {
    const char* name;
    Mode destination, source;
    Point d;
    bool singular;
    Complex k;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {"l = 0 before NaN", {0, 0, 0, 1}, good, {nan, 0, 0}, false, {1, 0}, ErrorKind::Invalid, "invalid spherical mode"},
      {"source l = 129", good, {0, 129, 0, 0}, here, false, {inf, 0}, ErrorKind::Invalid, "invalid spherical mode"},
      {"|m| > l", good, {0, 2, -3, 0}, here, false, {1, 0}, ErrorKind::Invalid, "invalid spherical mode"},
      {"polarization 2", {0, 1, 0, 2}, good, here, true, {1, 0}, ErrorKind::Invalid, "invalid spherical mode"},
      {"NaN coordinate", good, good, {0.1, nan, 0.2}, false, {1, 0}, ErrorKind::Invalid, finite_text},
      {"infinite coordinate", good, good, {0.1, 0.0, -inf}, true, {1, 0}, ErrorKind::Invalid, finite_text},
      {"infinite k", good, good, here, false, {inf, 0}, ErrorKind::Invalid, finite_text},
      {"NaN in Im k", good, good, {0, 0, 0}, true, {1, nan}, ErrorKind::Invalid, finite_text},
      {"singular, k = 0", good, good, here, true, {0, 0}, ErrorKind::Invalid,
       "outgoing spherical waves are singular at zero"},
  };
  for (const auto& c : cases) {
    for (bool helicity : {false, true}) {
      const auto t = cartesian_translation(c.destination, c.source, c.d, helicity, c.singular, c.k);
      ASSERT_FALSE(t.ok()) << c.name;
      EXPECT_EQ(t.error().kind(), c.kind) << c.name;
      EXPECT_EQ(t.error().message(), c.text) << c.name;
    }
  }
  // Any other radial failure passes unchanged: the first term, p = 4, overflows at k r = 1e-300.
  const auto radial = special::bessel::spherical_radial(4, true, Complex{1e-300, 0.0});
  ASSERT_FALSE(radial.ok());
  const auto t = cartesian_translation(good, good, {1e-300, 0.0, 0.0}, true, true, {1.0, 0.0});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), radial.error());
}

// r and direction must come out where squaring would overflow (1e300) or underflow: (0, 3e-308,
// -4e-308) gives r 5e-308 and direction (0, 0.6, -0.8). DBL_MIN is resolved, but a norm of about
// 0.56 DBL_MIN is not, and gives r 0 and a zero direction.
TEST(Resolve, ScaledGeometry) {
  const Geometry huge = resolve({1e300, -1e300, 1e300});
  EXPECT_TRUE(huge.resolved);
  EXPECT_NEAR(huge.r, std::sqrt(3.0) * 1e300, 1e285);
  const Geometry tiny = resolve({0.0, 3e-308, -4e-308});
  EXPECT_TRUE(tiny.resolved);
  EXPECT_NEAR(tiny.r / 5e-308, 1.0, 1e-15);
  EXPECT_NEAR(tiny.direction[1], 0.6, 1e-15);
  EXPECT_NEAR(tiny.direction[2], -0.8, 1e-15);
  EXPECT_TRUE(resolve({DBL_MIN, 0.0, 0.0}).resolved);
  const Geometry below = resolve({DBL_MIN / 2, -DBL_MIN / 4, 0.0});
  EXPECT_FALSE(below.resolved);
  EXPECT_EQ(below.r, 0.0);
  EXPECT_EQ(below.direction, (Point{0.0, 0.0, 0.0}));
}

// At zero displacement: t = z for p = 0; for p = 1 the gradient of r Y_1^q
// ((x - iy)/2, z, -(x + iy)) times k z'; every other degree and order 0.
TEST(Harmonic, LimitsAtZeroDisplacement) {
  // The expected results read only radial.value and radial.first.
  const special::bessel::RadialTriple radial{{0.7, 0.1}, {0.3, -0.2}, {5.0, 5.0}};
  const Complex k{1.5, 0.5};
  const Complex kz1 = k * radial.first;
  const Geometry none{};
  const Translation zero = harmonic(0, 0, none, radial, k);
  EXPECT_EQ(zero.value, radial.value);
  for (const Complex& d : zero.tangents) EXPECT_TRUE(is_zero(d));
  const struct {
    std::int32_t q;
    Complex x, y, z;
  } rows[] = {
      {-1, {0.5, 0.0}, {0.0, -0.5}, {0.0, 0.0}},
      {0, {0.0, 0.0}, {0.0, 0.0}, {1.0, 0.0}},
      {1, {-1.0, 0.0}, {0.0, -1.0}, {0.0, 0.0}},
  };
  for (const auto& row : rows) {
    const Translation t = harmonic(1, row.q, none, radial, k);
    EXPECT_TRUE(is_zero(t.value));
    EXPECT_EQ(t.tangents[0], row.x * kz1);
    EXPECT_EQ(t.tangents[1], row.y * kz1);
    EXPECT_EQ(t.tangents[2], row.z * kz1);
    EXPECT_TRUE(is_zero(t.tangents[3]));
  }
  // Degrees 2 and 3 vanish at zero displacement, and so does p = 1 with q = 2, an order beyond its
  // degree.
  for (auto [p, q] : {std::pair{2u, 0}, std::pair{3u, -2}, std::pair{1u, 2}}) {
    const Translation t = harmonic(p, q, none, radial, k);
    EXPECT_TRUE(is_zero(t.value));
    for (const Complex& d : t.tangents) EXPECT_TRUE(is_zero(d));
  }
}

}  // namespace
}  // namespace quorix_core::sw::cartesian
