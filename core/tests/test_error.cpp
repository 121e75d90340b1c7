/*
 * Checks that each error kind builds the expected message text and carries a stable numeric kind
 * tag, and that Result and Status hold either a value or an Error. The factories are called
 * directly and only their text() and kind() outputs are compared, so the tests depend on exact
 * wording and on the order in which the error kinds are declared.
 */
#include <gtest/gtest.h>

#include "error.hpp"

namespace quorix_core {
namespace {

// The invalid, non_finite and not_converged factories return their message unchanged, while
// special_function puts a fixed prefix before it.
TEST(Error, TextsOfEveryKind) {
  EXPECT_EQ(Error::invalid("invalid native derivative state").text(), "invalid native derivative state");
  EXPECT_EQ(Error::special_function("x").text(), "special-function evaluation failed: x");
  EXPECT_EQ(Error::non_finite("non-finite value").text(), "non-finite value");
  EXPECT_EQ(Error::not_converged("no").text(), "no");
  EXPECT_EQ(Error::singular().text(), "singular linear system");
  // Each unsupported-derivative kind maps to one fixed message, and the loop below checks every
  // entry of this table.
  const struct {
    UnsupportedDerivative kind;
    const char* text;
  } unsupported[] = {
      {UnsupportedDerivative::ZeroContrastChirality, "chirality is not differentiable at zero contrast"},
      {UnsupportedDerivative::InvalidSingularValueCotangent, "invalid singular-value cotangent"},
      {UnsupportedDerivative::UnresolvedSingularValueWeight,
       "nonzero singular-value weight at zero or below numerical resolution is not supported"},
      {UnsupportedDerivative::RepeatedSingularValueWeights, "repeated singular values require equal cotangent weights"},
  };
  for (const auto& c : unsupported) EXPECT_EQ(Error::unsupported(c.kind).text(), c.text);
}

// The casts pin the numeric value of every kind from 0 to 6, so reordering or inserting a kind in
// ErrorKind makes this test fail.
TEST(Error, KindTagsFollowDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(Error::invalid("").kind()), 0);
  EXPECT_EQ(static_cast<int>(Error::unsupported(UnsupportedDerivative::ZeroContrastChirality).kind()), 1);
  EXPECT_EQ(static_cast<int>(Error::special_function("").kind()), 2);
  EXPECT_EQ(static_cast<int>(Error::non_finite("").kind()), 3);
  EXPECT_EQ(static_cast<int>(Error::not_converged("").kind()), 4);
  EXPECT_EQ(static_cast<int>(Error::singular().kind()), 5);
  EXPECT_EQ(static_cast<int>(Error::out_of_memory(1, 1).kind()), 6);
}

// For 3 elements of 8 bytes the text gives 3*8 = 24 bytes. For 2^60 elements of 16 bytes the
// product is 2^64, which does not fit in 64 bits, so the text falls back to "more than" the
// largest uint64 value, 2^64-1.
TEST(Error, OutOfMemoryTextCarriesByteCountOrOverflow) {
  EXPECT_EQ(Error::out_of_memory(3, 8).text(), "cannot allocate 24 bytes");
  EXPECT_EQ(Error::out_of_memory(std::uint64_t{1} << 60, 16).text(),
            "cannot allocate more than 18446744073709551615 bytes");
}

// The Result objects are built implicitly from a plain value or from an Error, and the boolean
// test is false when an error is held. A default-built Status counts as ok.
TEST(Result, CarriesValueOrError) {
  Result<int> good = 3;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  Result<int> bad = Error::singular();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Singular);
  Status fine;
  EXPECT_TRUE(fine.ok());
  Status failed = Error::invalid("no");
  EXPECT_EQ(failed.error().text(), "no");
}

}  // namespace
}  // namespace quorix_core
