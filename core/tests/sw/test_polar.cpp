/*
 * Tests `PolarTranslation`, which holds one destination and source pair and evaluates its
 * coefficient at a point of three complex arguments. It also tests `PolarTranslationResidual` and
 * `polar_translation_array`, which apply a list of pairs element by element against argument lists
 * that may broadcast. Values are checked against the Cartesian translation, along with degree
 * bounds and error texts, the grouping of repeated and indexed pairs, and length rules. Each
 * pooled multi-thread run must give the same values and errors as the one-thread run.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "sw/cartesian.hpp"
#include "sw/polar.hpp"
#include "threads/support.hpp"

namespace quorix_core::sw::polar {
namespace {

using quorix_core::testing::ScopedRequest;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

Mode mode(std::uint32_t l, std::int32_t m, std::uint8_t polarization) { return Mode{0, l, m, polarization}; }

// Every mode of degrees 1 to lmax.
std::vector<Mode> modes_up_to(std::uint32_t lmax) {
  // Degree 0 is left out, and each degree adds 2(2l+1) modes, so lmax 4 gives 2 * (3 + 5 + 7 + 9)
  // = 48.
  std::vector<Mode> out;
  for (std::uint32_t l = 1; l <= lmax; ++l)
    for (std::int32_t m = -std::int32_t(l); m <= std::int32_t(l); ++m)
      for (std::uint8_t pol : {0, 1}) out.push_back(mode(l, m, pol));
  return out;
}

// `std::hypot` avoids the overflow that squaring large parts would cause.
double modulus(Complex z) { return std::hypot(z.re, z.im); }

// The polar coefficient at x = k r with the angles of a real displacement is
// the Cartesian coefficient there (an independent evaluation through solid
// harmonics).
TEST(SwPolarTranslation, AgreesWithTheCartesianTranslation) {
  const std::array<double, 3> d{0.7, -1.1, 0.4};
  const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  // The point is (x, polar angle, azimuth), with x = k r for k = 1.3 + 0.2i; the Cartesian call
  // below gets the same `k` and the raw displacement.
  const Point point{Complex{1.3, 0.2} * r, std::acos(d[2] / r), std::atan2(d[1], d[0])};
  const std::vector<Mode> modes = modes_up_to(3);
  for (bool helicity : {true, false})
    for (bool singular : {true, false})
      for (const Mode& destination : modes)
        for (const Mode& source : modes) {
          auto polar = PolarTranslation::create(destination, source, helicity, singular);
          ASSERT_TRUE(polar.ok());
          auto value = polar->value(point);
          auto cartesian = cartesian::cartesian_translation(destination, source, d, helicity, singular, {1.3, 0.2});
          ASSERT_TRUE(value.ok() && cartesian.ok());
          // The tolerance is relative for large coefficients and absolute, 1e-12, below magnitude
          // 1.
          EXPECT_LE(modulus(*value - cartesian->value), 1e-12 * std::max(1.0, modulus(cartesian->value)))
              << destination.l << " " << destination.m << " <- " << source.l << " " << source.m;
        }
}

TEST(SwPolarTranslation, DegreeBoundsAndChecks) {
  // This pair has no terms, so the lowest degree stays at the largest int32 and the highest at 0.
  // Its value is zero even at an all-zero point, without an error.
  auto empty = PolarTranslation::create(mode(2, 1, 0), mode(2, 1, 1), true, true);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->terms().empty());
  EXPECT_EQ(empty->lowest_degree(), 2147483647);
  EXPECT_EQ(empty->highest_degree(), 0);
  auto value = empty->value({Complex{}, Complex{}, Complex{}});
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, Complex{});

  auto some = PolarTranslation::create(mode(2, 1, 1), mode(3, -2, 1), true, false);
  ASSERT_TRUE(some.ok());
  // Source order -2 minus destination order 1 gives -3. The highest degree is 2 + 3 = 5, and the
  // lowest is 3 rather than |2 - 3| = 1, since no lower degree has order -3.
  EXPECT_EQ(some->order_difference(), -3);
  EXPECT_EQ(some->lowest_degree(), 3);
  EXPECT_EQ(some->highest_degree(), 5);

  // Degree 0 and an order beyond the degree both count as invalid modes.
  EXPECT_EQ(PolarTranslation::create(mode(0, 0, 0), mode(1, 0, 0), true, false).error().message(),
            "invalid spherical mode");
  EXPECT_EQ(PolarTranslation::create(mode(1, 0, 0), mode(1, 2, 0), true, false).error().message(),
            "invalid spherical mode");
  // A NaN in the point or the tangent gives `arguments_text`, while a NaN cotangent gives
  // `cotangent_text`.
  EXPECT_EQ(some->value({Complex{1.0, nan}, Complex{}, Complex{}}).error().message(), arguments_text);
  EXPECT_EQ(some->pushforward({Complex{1.0}, Complex{}, Complex{}}, {Complex{}, Complex{nan}, Complex{}})
                .error()
                .message(),
            arguments_text);
  EXPECT_EQ(some->pullback({Complex{1.0}, Complex{}, Complex{}}, Complex{nan}).error().message(), cotangent_text);
}

// The broadcast record: de-duplicated pairs, element reading and the
// pooled construction from 64 distinct pairs, equal to the sequential one.
TEST(SwPolarTranslationResidual, DeduplicatesAndPoolsPairs) {
  const std::vector<Mode> modes = modes_up_to(4);  // 48 modes
  std::vector<ModePair> pairs;
  // Destinations cycle through all 48 modes and sources through the first 11, so the 300 elements
  // repeat pairs; enough distinct pairs must remain to reach `parallel_pairs`.
  for (std::size_t i = 0; i < 300; ++i) pairs.push_back({modes[(7 * i) % modes.size()], modes[(i / 3) % 11]});
  const std::size_t n = pairs.size();
  // The first and third lists have one entry per element; the second has one entry, broadcast to
  // every element as the check on `point[1]` shows.
  ArgumentLists arguments{std::vector<Complex>(n, Complex{2.1, 0.1}), std::vector<Complex>{Complex{0.8, -0.1}},
                          std::vector<Complex>(n, Complex{0.3, 0.05})};
  for (std::size_t i = 0; i < n; ++i) arguments[0][i] = Complex{0.5 + 0.01 * double(i), 0.1};

  std::vector<std::vector<Complex>> runs;
  for (std::size_t threads : {1, 4}) {
    ScopedRequest request(threads);
    auto array = polar_translation_array(pairs, arguments, true, true);
    ASSERT_TRUE(array.ok());
    const PolarTranslationResidual& r = array->residual;
    EXPECT_EQ(r.length(), n);
    ASSERT_GE(r.translations().size(), parallel_pairs);
    for (std::size_t i = 0; i < n; ++i) {
      // `pair_index` maps element i to its de-duplicated translation, whose terms must equal those
      // of a fresh `create` for that pair.
      const auto& t = r.translations()[r.pair_index()[i]];
      auto expected = PolarTranslation::create(pairs[i].destination, pairs[i].source, true, true);
      ASSERT_EQ(t.terms(), expected->terms());
      EXPECT_EQ(r.element(i).point[1], (Complex{0.8, -0.1}));
    }
    runs.push_back(std::move(array->values));
  }
  // One and four threads must give equal values.
  EXPECT_EQ(runs[0], runs[1]);
}

// A pair list given as a table and indices groups equal table entries and
// gives the record and values of the plain list; a table entry no element
// names is not prepared, and an index outside the table fails.
TEST(SwPolarTranslationResidual, IndexedPairsMatchThePlainList) {
  const ModePair a{mode(2, 1, 1), mode(3, -1, 1)}, b{mode(1, 0, 0), mode(2, 2, 1)};
  const ModePair invalid{mode(1, 2, 1), mode(2, 1, 1)};
  // The index names b, a, a, b, b, a, a. Equal table entries 0 and 2 (a) and 1 and 4 (b) share
  // translations, numbered by first appearance, so b is 0 and a is 1. The invalid entry 3 is never
  // named and so is not prepared.
  const IndexedPairs indexed{{a, b, a, invalid, b}, {1, 0, 2, 4, 1, 2, 0}};
  std::vector<ModePair> plain;
  for (std::uint64_t at : indexed.index) plain.push_back(indexed.table[at]);
  const std::size_t n = plain.size();
  ArgumentLists arguments{std::vector<Complex>(n), std::vector<Complex>{Complex{0.7, 0.1}},
                          std::vector<Complex>{Complex{-0.4}}};
  for (std::size_t i = 0; i < n; ++i) arguments[0][i] = Complex{0.6 + 0.3 * double(i), 0.2};

  auto from_index = polar_translation_array(indexed, arguments, true, true);
  auto from_list = polar_translation_array(plain, arguments, true, true);
  ASSERT_TRUE(from_index.ok() && from_list.ok());
  EXPECT_EQ(from_index->values, from_list->values);
  EXPECT_EQ(from_index->residual.pair_index(), (std::vector<std::uint64_t>{0, 1, 1, 0, 0, 1, 1}));
  ASSERT_EQ(from_index->residual.translations().size(), 2u);
  EXPECT_EQ(from_index->residual.translations()[0].terms(), from_list->residual.translations()[0].terms());

  const ArgumentLists point{std::vector<Complex>{Complex{1.0}}, std::vector<Complex>{Complex{0.5}},
                            std::vector<Complex>{Complex{0.2}}};
  // Index 2 is outside a two-entry table.
  EXPECT_EQ(PolarTranslationResidual::create(IndexedPairs{{a, b}, {0, 2}}, point, true, true).error().message(),
            lengths_text);
  // Entry 1 is named here, so its invalid mode fails the whole record.
  EXPECT_EQ(PolarTranslationResidual::create(IndexedPairs{{a, invalid}, {1, 0}}, point, true, true).error().message(),
            "invalid spherical mode");
}

TEST(SwPolarTranslationResidual, LengthRuleAndLowestFailingPair) {
  const ModePair good{mode(1, 0, 1), mode(2, 1, 1)};
  const ModePair bad{mode(1, 2, 1), mode(2, 1, 1)};
  auto lists = [](std::size_t a, std::size_t b, std::size_t c) {
    return ArgumentLists{std::vector<Complex>(a, Complex{1.0}), std::vector<Complex>(b, Complex{0.5}),
                         std::vector<Complex>(c, Complex{0.2})};
  };
  // A list of length 1 broadcasts, so lists of 1, 5 and 5 give 5 elements; unequal longer lengths
  // such as 2 and 3 fail. A single pair broadcasts too, but three pairs need three elements.
  auto five = PolarTranslationResidual::create({good}, lists(1, 5, 5), true, false);
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->length(), 5u);
  EXPECT_EQ(PolarTranslationResidual::create({good}, lists(2, 3, 1), true, false).error().message(), lengths_text);
  EXPECT_EQ(PolarTranslationResidual::create({good, good, good}, lists(0, 1, 1), true, false).error().message(),
            lengths_text);
  // An invalid mode fails the record even without elements.
  EXPECT_EQ(PolarTranslationResidual::create({bad}, lists(0, 1, 1), true, false).error().message(),
            "invalid spherical mode");

  // Empty output: a cotangent of length 0, one zero for the scalar arguments.
  auto empty = PolarTranslationResidual::create({good}, lists(0, 1, 1), true, false);
  ASSERT_TRUE(empty.ok());
  // A zero-length output takes an empty cotangent. The first gradient then has length 0, and each
  // length-1 list gets a single zero.
  auto gradients = empty->pullback({});
  ASSERT_TRUE(gradients.ok());
  EXPECT_TRUE((*gradients)[0].empty());
  EXPECT_EQ((*gradients)[1], std::vector<Complex>{Complex{}});
  EXPECT_EQ((*gradients)[2], std::vector<Complex>{Complex{}});

  // 64 or more distinct pairs on the pool: the same error as sequentially.
  const std::vector<Mode> modes = modes_up_to(5);
  std::vector<ModePair> pairs;
  for (const Mode& m : modes) pairs.push_back({m, modes[0]});
  pairs[40].source.polarization = 2;
  pairs[70].destination.l = 0;
  for (std::size_t threads : {1, 4}) {
    ScopedRequest request(threads);
    // The thread counts must not change which error message is returned.
    auto r = PolarTranslationResidual::create(pairs, lists(1, 1, 1), true, false);
    EXPECT_EQ(r.error().message(), "invalid spherical mode");
  }

  auto four = PolarTranslationResidual::create({good}, lists(4, 1, 1), true, false);
  ASSERT_TRUE(four.ok());
  const std::vector<Complex> one{Complex{1.0}};
  // A length-1 cotangent against four elements fails, yet length-1 tangents broadcast to four
  // outputs; a tangent of length 2 fails.
  EXPECT_EQ(four->pullback(one).error().message(), array_cotangent_text);
  auto broadcast = four->pushforward(one, one, one);
  ASSERT_TRUE(broadcast.ok());
  EXPECT_EQ(broadcast->size(), 4u);
  EXPECT_EQ(four->pushforward(std::vector<Complex>(2), one, one).error().message(), tangents_text);
}

// Of several failing elements, the lowest one is reported on the pool too.
TEST(SwPolarTranslationResidual, ReportsTheLowestFailingElement) {
  // Elements 1700, 2100 and 2500 fail for different reasons, and the lowest one, 1700, sets the
  // message. After 1700 is repaired, 2100's message must win on four threads, while 2500 is never
  // reported.
  const std::size_t n = 3000;
  ArgumentLists arguments{std::vector<Complex>(n, Complex{1.5, 0.1}), std::vector<Complex>{Complex{0.4}},
                          std::vector<Complex>(n, Complex{0.3})};
  arguments[0][2100] = Complex{};                    // singular at zero
  arguments[2][2500] = Complex{1.0, -400.0};         // overflowing phase
  arguments[2][1700] = Complex{nan, 0.0};            // non-finite argument
  for (std::size_t threads : {1, 4}) {
    ScopedRequest request(threads);
    auto array = polar_translation_array({{mode(1, -1, 1), mode(2, 1, 1)}}, arguments, true, true);
    EXPECT_EQ(array.error().message(), arguments_text);
  }
  arguments[2][1700] = Complex{0.3};
  ScopedRequest request(4);
  auto array = polar_translation_array({{mode(1, -1, 1), mode(2, 1, 1)}}, arguments, true, true);
  EXPECT_EQ(array.error().message(), "outgoing spherical waves are singular at zero");
}

}  // namespace
}  // namespace quorix_core::sw::polar
