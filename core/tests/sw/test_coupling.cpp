#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "special/wigner/three_j.hpp"
#include "sw/coupling.hpp"

namespace quorix_core::sw::coupling {
namespace {


struct OrdersRow {
  int l, lam, m, mu, offset;
};
struct LargePair {
  int l, m, lam, mu, orders, zeros;
};
struct LimitCase {
  int big, sign;
  double log10_modulus, re, im;
};
#include "sw/data/coupling_table.inc"

// An exact 3j row over p = jmin .. jmin + size - 1; flipped rows carry the
// factor (-1)^(degree_sum + p) of the sign change of all orders.
struct ExactRow {
  std::span<const double> values;
  int jmin = 0;
  bool flipped = false;
  int degree_sum = 0;

  double at(int p) const {
    if (p < jmin || p - jmin >= static_cast<int>(values.size())) return 0.0;
    const double v = values[static_cast<std::size_t>(p - jmin)];
    return flipped && ((degree_sum + p) & 1) ? -v : v;
  }
  double largest() const {
    double m = 0.0;
    for (double v : values) m = std::max(m, std::fabs(v));
    return m;
  }
};

// W(l lam p; m, -mu, mu - m) for l, lam <= 8 from the small table: it is
// unchanged by exchanging (l, m) with (lam, mu).
ExactRow small_row(int l, int m, int lam, int mu) {
  static const auto index = [] {
    std::map<std::tuple<int, int, int, int>, int> map;
    for (const OrdersRow& row : small_rows) map[{row.l, row.lam, row.m, row.mu}] = row.offset;
    return map;
  }();
  if (l < lam) {
    std::swap(l, lam);
    std::swap(m, mu);
  }
  const bool flipped = !(m > 0 || (m == 0 && mu >= 0));
  if (flipped) {
    m = -m;
    mu = -mu;
  }
  const int offset = index.at({l, lam, m, mu});
  const int jmin = std::max(std::abs(l - lam), std::abs(m - mu));
  return ExactRow{std::span<const double>(small_values + offset, static_cast<std::size_t>(l + lam - jmin + 1)),
                  jmin, flipped, l + lam};
}

// The closed formula's factors other than the two 3j symbols, in long double:
// s0 F (2p + 1) R(p, q), and the phase i^(l2 - l1 + p) as a power of i.
long double other_factors(int l1, int m1, int l2, int m2, int p, int kind) {
  const long double s0 = ((m1 & 1) ? -0.5L : 0.5L) *
                         std::sqrt(static_cast<long double>((2 * l1 + 1) * (2 * l2 + 1)) /
                                   (static_cast<long double>(l1) * (l1 + 1) * l2 * (l2 + 1)));
  long double f;
  if (kind == 0) {
    f = static_cast<long double>(l1 * (l1 + 1) + l2 * (l2 + 1) - p * (p + 1));
  } else {
    f = std::sqrt(static_cast<long double>(l1 + l2 + 1 + p) * (l1 + l2 + 1 - p) * (p + l2 - l1) * (p + l1 - l2));
  }
  const int q = m1 - m2;
  const long double r = std::exp((std::lgamma(static_cast<long double>(p - q + 1)) -
                                  std::lgamma(static_cast<long double>(p + q + 1))) / 2);
  return s0 * f * (2 * p + 1) * r;
}

Complex times_i_power(long double v, int n) {
  switch (((n % 4) + 4) % 4) {
    case 0: return {static_cast<double>(v), 0.0};
    case 1: return {0.0, static_cast<double>(v)};
    case 2: return {static_cast<double>(-v), 0.0};
    default: return {0.0, static_cast<double>(-v)};
  }
}

// Compares one list with the closed formula on exact rows, each value within
// eps |other factors| times the largest entries of both rows. Every degree of
// an exact nonzero coefficient is listed; a degree whose exact 3j symbol
// vanishes by accident may stay, with the recurrence's rounding residue.
void expect_list(const std::vector<CouplingEntry>& list, int l1, int m1, int l2, int m2, int kind,
                 const ExactRow& orders, const ExactRow& zeros, double eps, const std::string& what) {
  const DegreeRange range = degrees(l1, m1, l2, m2, kind);
  const double rows = orders.largest() * zeros.largest();
  std::size_t at = 0;
  for (int i = 0; i < range.count; ++i) {
    const int p = range.top - 2 * i;
    const long double others = other_factors(l1, m1, l2, m2, p, kind);  // 0 where F = 0
    const long double exact = others * orders.at(p) * zeros.at(p - kind);
    if (at >= list.size() || list[at].p != p) {
      EXPECT_EQ(exact, 0.0L) << what << " p " << p << " missing";
      continue;
    }
    const Complex expected = times_i_power(exact, l2 - l1 + p);
    const double tolerance = eps * static_cast<double>(std::fabs(others)) * rows;
    EXPECT_NEAR(list[at].coefficient.re, expected.re, tolerance) << what << " p " << p;
    EXPECT_NEAR(list[at].coefficient.im, expected.im, tolerance) << what << " p " << p;
    ++at;
  }
  EXPECT_EQ(at, list.size()) << what << ": degrees out of order or outside the range";
}

TEST(Degrees, RangeOfEachKind) {
  const struct {
    std::uint32_t l1;
    std::int32_t m1;
    std::uint32_t l2;
    std::int32_t m2, kind;
    DegreeRange expected;
  } cases[] = {
      {1, 0, 1, 0, 0, {0, 2, 2}},    {1, 0, 1, 0, 1, {0, 1, 1}},     // p = 2, 0 and p = 1
      {3, 3, 2, -2, 0, {0, 1, 5}},   {3, 3, 2, -2, 1, {0, 0, 4}},    // |m1 - m2| = l1 + l2
      {2, -1, 5, 2, 1, {0, 2, 6}},   {5, 2, 2, -1, 0, {0, 3, 7}},    // lower |l1 - l2| + k, |m1 - m2|
      {128, 128, 128, -128, 0, {0, 1, 256}}, {128, 0, 1, 0, 1, {0, 1, 128}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(degrees(c.l1, c.m1, c.l2, c.m2, c.kind), c.expected) << c.l1 << " " << c.m1 << " " << c.l2 << " " << c.m2;
}

TEST(Coupling, ClosedFormulaForAllPairsToDegreeEight) {
  for (int l1 = 1; l1 <= 8; ++l1) {
    for (int l2 = 1; l2 <= 8; ++l2) {
      const SymbolRow zero_row = SymbolRow::create(l1, l2, 0, 0);
      const ExactRow zeros = small_row(l1, 0, l2, 0);
      for (int m1 = -l1; m1 <= l1; ++m1) {
        for (int m2 = -l2; m2 <= l2; ++m2) {
          const Coupling c = Coupling::create(l1, m1, l2, m2, zero_row, true, true);
          const ExactRow orders = small_row(l1, m1, l2, m2);
          const std::string what = std::to_string(l1) + " " + std::to_string(m1) + " / " + std::to_string(l2) + " " +
                                   std::to_string(m2);
          expect_list(c.same_parity, l1, m1, l2, m2, 0, orders, zeros, 1e-13, what + " A");
          expect_list(c.opposite_parity, l1, m1, l2, m2, 1, orders, zeros, 1e-13, what + " B");
        }
      }
    }
  }
}

TEST(Coupling, ClosedFormulaForRandomPairsToDegree128) {
  for (const LargePair& pair : large_pairs) {
    const int jmin = std::max(std::abs(pair.l - pair.lam), std::abs(pair.m - pair.mu));
    const int gap = std::abs(pair.l - pair.lam);
    const ExactRow orders{std::span<const double>(large_values + pair.orders,
                                                  static_cast<std::size_t>(pair.l + pair.lam - jmin + 1)),
                          jmin};
    const ExactRow zeros{
        std::span<const double>(large_values + pair.zeros, static_cast<std::size_t>(pair.l + pair.lam - gap + 1)),
        gap};
    const Coupling c = Coupling::create(pair.l, pair.m, pair.lam, pair.mu, SymbolRow::create(pair.l, pair.lam, 0, 0),
                                        true, true);
    const std::string what = std::to_string(pair.l) + " " + std::to_string(pair.m) + " / " +
                             std::to_string(pair.lam) + " " + std::to_string(pair.mu);
    EXPECT_FALSE(c.same_parity.empty() && c.opposite_parity.empty()) << what;
    expect_list(c.same_parity, pair.l, pair.m, pair.lam, pair.mu, 0, orders, zeros, 1e-12, what + " A");
    expect_list(c.opposite_parity, pair.l, pair.m, pair.lam, pair.mu, 1, orders, zeros, 1e-12, what + " B");
  }
}

// At |m1 - m2| = 2L the single coefficient is about 10^(-+2.3 L): a double
// holds it up to L = 74 (and L = 75 for the positive difference); beyond, it
// underflows to a subnormal or a dropped 0, or R(p, q) overflows to an
// infinite or a dropped (NaN) entry.
TEST(Coupling, LimitOfTheDoubleRangeAtExtremeOrders) {
  int last_agreement = 0;
  for (const LimitCase& c : limit_cases) {
    const int l = c.big, m1 = c.sign * c.big, m2 = -m1;
    const Coupling coupling = Coupling::create(l, m1, l, m2, SymbolRow::create(l, l, 0, 0), true, true);
    EXPECT_TRUE(coupling.opposite_parity.empty());
    const bool held = c.re != 0.0 || c.im != 0.0;
    if (held) {
      ASSERT_EQ(coupling.same_parity.size(), 1u) << l << " " << m1;
      EXPECT_EQ(coupling.same_parity[0].p, 2 * l);
      const Complex got = coupling.same_parity[0].coefficient;
      const double modulus = std::hypot(c.re, c.im);
      EXPECT_NEAR(got.re, c.re, 1e-12 * modulus) << l << " " << m1;
      EXPECT_NEAR(got.im, c.im, 1e-12 * modulus) << l << " " << m1;
      if (c.sign < 0) last_agreement = std::max(last_agreement, l);
    } else {
      const bool lost = coupling.same_parity.empty() || !is_finite(coupling.same_parity[0].coefficient) ||
                        abs(coupling.same_parity[0].coefficient) < DBL_MIN;
      EXPECT_TRUE(lost) << l << " " << m1;
    }
  }
  EXPECT_EQ(last_agreement, 74);
}

std::vector<CouplingEntry> with_sign(std::vector<CouplingEntry> list, double sign) {
  for (CouplingEntry& e : list) e.coefficient = e.coefficient * sign;
  return list;
}

// terms as (p, q, c) lists from the Coupling lists of the same pair.
std::vector<CouplingTerm> as_terms(const std::vector<CouplingEntry>& a, const std::vector<CouplingEntry>& b, int q) {
  std::vector<CouplingTerm> out;
  for (const auto* list : {&a, &b})
    for (const CouplingEntry& e : *list) out.push_back(CouplingTerm{e.p, q, e.coefficient});
  return out;
}

TEST(Terms, BasisAndPolarizationSelectTheLists) {
  const struct {
    Mode destination, source;
  } pairs[] = {
      {{0, 1, 0, 0}, {0, 1, 0, 0}}, {{0, 3, -2, 0}, {0, 5, 1, 0}}, {{0, 8, 8, 0}, {0, 2, -2, 0}},
      {{0, 4, 1, 0}, {0, 4, -3, 0}}, {{5, 12, 7, 0}, {9, 6, 0, 0}},
  };
  for (const auto& [destination, source] : pairs) {
    const Coupling both = Coupling::create(source.l, source.m, destination.l, destination.m,
                                           SymbolRow::create(source.l, destination.l, 0, 0), true, true);
    const int q = source.m - destination.m;
    const int sum = static_cast<int>(source.l + destination.l);
    for (std::uint8_t pol : {0, 1}) {
      for (std::uint8_t qol : {0, 1}) {
        Mode d = destination, s = source;
        d.polarization = pol;
        s.polarization = qol;
        const auto parity = terms(d, s, false);
        const auto helicity = terms(d, s, true);
        for (const CouplingTerm& t : parity) EXPECT_EQ((sum - t.p) & 1, pol == qol ? 0 : 1);
        if (pol != qol) {
          EXPECT_TRUE(helicity.empty());
          EXPECT_EQ(parity, as_terms({}, both.opposite_parity, q));
        } else {
          EXPECT_EQ(parity, as_terms(both.same_parity, {}, q));
          // B of polarization 0 is the negative of B of polarization 1.
          const double sign = qol == 1 ? 1.0 : -1.0;
          EXPECT_EQ(helicity, as_terms(both.same_parity, with_sign(both.opposite_parity, sign), q));
        }
      }
    }
  }
}

TEST(Terms, CasesOfLowAndExtremeOrders) {
  // l = lam = 1, m = mu = 0, parity basis, like polarizations: degrees 2 and 0.
  const auto low = terms(Mode{0, 1, 0, 1}, Mode{0, 1, 0, 1}, false);
  ASSERT_EQ(low.size(), 2u);
  EXPECT_EQ(low[0].p, 2);
  EXPECT_EQ(low[1].p, 0);
  for (const CouplingTerm& t : low) EXPECT_NE(norm_sqr(t.coefficient), 0.0);
  // |m - mu| = l + lam: one A degree l + lam and no B term.
  for (bool helicity : {false, true}) {
    const auto extreme = terms(Mode{0, 2, -2, 1}, Mode{0, 3, 3, 1}, helicity);
    ASSERT_EQ(extreme.size(), 1u);
    EXPECT_EQ(extreme[0].p, 5);
    EXPECT_EQ(extreme[0].q, 5);
  }
  EXPECT_TRUE(terms(Mode{0, 2, -2, 0}, Mode{0, 3, 3, 1}, false).empty());
}

// Exact zeros are left out: no entry is 0, and with m = mu = 0 every B term
// vanishes (W(l lam p; 0 0 0) = 0 for odd l + lam + p), so none is listed.
TEST(Terms, NoEntryIsZero) {
  for (std::uint32_t l = 1; l <= 8; ++l) {
    for (std::uint32_t lam = 1; lam <= 8; ++lam) {
      for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m)
        for (std::int32_t mu = -static_cast<std::int32_t>(lam); mu <= static_cast<std::int32_t>(lam); ++mu)
          for (const CouplingTerm& t : terms(Mode{0, lam, mu, 1}, Mode{0, l, m, 1}, true))
            ASSERT_FALSE(is_zero(t.coefficient)) << l << " " << m << " / " << lam << " " << mu;
      EXPECT_TRUE(terms(Mode{0, lam, 0, 0}, Mode{0, l, 0, 1}, false).empty()) << l << " " << lam;
    }
  }
}

// The rows hold extended precision: sum_j (2j + 1) W(j)^2 = 1 to a few units
// of 2^-64 up to degree 128, where the double rows drift by about 1e-14.
TEST(SymbolRow, OrthonormalInExtendedPrecision) {
  struct RowCase {
    int j1, j2, m1, m2;
  };
  const RowCase cases[] = {{3, 3, -2, 2}, {20, 20, 3, 2}, {20, 7, -7, 5}, {64, 100, 0, 0},
                           {128, 128, 17, -90}, {128, 1, 128, 0}, {128, 128, 128, -128}, {90, 128, -45, 128}};
  for (const RowCase& c : cases) {
    const SymbolRow row = SymbolRow::create(c.j1, c.j2, c.m1, c.m2);
    const special::wigner::Wigner3jRow plain = special::wigner::Wigner3jRow::create(c.j1, c.j2, c.m1, c.m2);
    ASSERT_EQ(row.jmin, plain.jmin);
    ASSERT_EQ(row.values.size(), plain.values.size());
    long double norm = 0.0L;
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      const long double j = row.jmin + static_cast<long double>(i);
      norm += (2 * j + 1) * row.values[i] * row.values[i];
      EXPECT_NEAR(static_cast<double>(row.values[i]), plain.values[i], 1e-13) << c.j1 << " " << c.j2 << " " << i;
    }
    EXPECT_NEAR(static_cast<double>(norm - 1.0L), 0.0, 1e-17) << c.j1 << " " << c.j2 << " " << c.m1 << " " << c.m2;
  }
}

// The degree-0 term of a mode with itself is 1 exactly: the regular
// translation over no displacement is the identity.
TEST(Terms, DegreeZeroTermOfEqualModesIsOne) {
  for (std::uint32_t l = 1; l <= 128; ++l) {
    const auto li = static_cast<std::int32_t>(l);
    for (std::int32_t m : {-li, -li / 2, 0, (li + 1) / 3, li}) {
      for (bool helicity : {false, true}) {
        const auto list = terms(Mode{0, l, m, 1}, Mode{0, l, m, 1}, helicity);
        ASSERT_FALSE(list.empty());
        const auto zero = std::find_if(list.begin(), list.end(), [](const CouplingTerm& t) { return t.p == 0; });
        ASSERT_NE(zero, list.end()) << l << " " << m;
        EXPECT_EQ(zero->coefficient, (Complex{1.0, 0.0})) << l << " " << m << " " << helicity;
      }
    }
  }
}

}  // namespace
}  // namespace quorix_core::sw::coupling
