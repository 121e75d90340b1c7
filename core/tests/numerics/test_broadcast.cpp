/*
 * Tests the broadcast helpers used for elementwise numeric work. It covers the length rule, in
 * which a length of 1 broadcasts, 0 combines with 1, and any other mismatch fails, and the read
 * that returns element zero of a scalar. It tests map, which runs elements on the calling thread
 * below a length threshold and on the worker pool at or above it, in tasks of a minimum length. It
 * checks that pushforward and pullback reject bad tangents or cotangents before calling any
 * element, and that pullback sums scalar-argument contributions in element order, giving results
 * bitwise independent of the thread count. Each test sets a thread count with ScopedRequest and,
 * on failure, expects the error of the lowest failing index.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "numerics/broadcast.hpp"
#include "threads/support.hpp"
#include "threads/worker_pool.hpp"

namespace quorix_core::numerics::broadcast {
namespace {

using quorix_core::testing::ScopedRequest;
using threads::worker_pool::on_worker;

// One thread, two threads, and more threads than most inputs need.
constexpr std::size_t thread_counts[] = {1, 2, 16};
const std::string bad_tangent = "tangent must be finite and broadcast";
const std::string bad_cotangent = "cotangent must be finite with shape (3,)";

// A distinct error per index, so an equality check shows which element was reported.
Error failure_at(std::size_t i) { return Error::special_function("element " + std::to_string(i)); }

// memcmp compares bits, so 0.0 and -0.0 differ here, where == would treat them as equal.
bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(BroadcastLength, LengthRule) {
  const struct {
    std::vector<std::size_t> lengths;
    std::optional<std::size_t> common;
  } cases[] = {
      {{3, 1, 3}, 3}, {{3, 2, 3}, std::nullopt}, {{0, 1}, 0}, {{0, 2}, std::nullopt}, {{1, 0, 0}, 0},
      {{1, 1}, 1},    {{1, 5}, 5},               {{}, 0},     {{4}, 4},              {{2, 3}, std::nullopt},
  };
  // For example {3, 1, 3} gives 3, {0, 1} gives 0, {0, 2} and {2, 3} fail, and an empty list gives
  // 0.
  for (const auto& c : cases) {
    EXPECT_EQ(common_length(std::span<const std::size_t>(c.lengths)), c.common);
  }
  // length wraps common_length, turning a mismatch into Error::invalid carrying the given message.
  EXPECT_EQ(*length({3, 1, 3}, "lengths differ"), 3u);
  const Result<std::size_t> bad = length({3, 2, 3}, "lengths differ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), Error::invalid("lengths differ"));
}

TEST(BroadcastLength, ReadUsesElementZeroOfAScalar) {
  const std::vector<double> scalar{7.0};
  const std::vector<double> full{1.0, 2.0, 3.0};
  for (std::size_t i = 0; i < 3; ++i) {
    // A length-1 input yields element 0 for every index.
    EXPECT_EQ(read(scalar, i), 7.0);
    EXPECT_EQ(read(full, i), full[i]);
  }
}

TEST(BroadcastMap, ValuesInElementOrderOnEveryPath) {
  const std::vector<double> order{0.5};          // length 1: broadcast
  const std::vector<double> x{1.0, 2.0, 3.0};
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    // Lengths at or above threshold 1 take the pool path, while threshold 64 keeps the 3 elements
    // on the calling thread; both must give index order.
    for (const std::size_t threshold : {1u, 64u}) {
      auto r = map(3, threshold, 1, [&](std::size_t i) -> Result<Complex> {
        return Complex{read(order, i), read(x, i)};
      });
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, (std::vector<Complex>{{0.5, 1.0}, {0.5, 2.0}, {0.5, 3.0}}));
    }
    // Each result lands at its own index, even when the pool splits the range.
    auto big = map(100000, 64, 1, [](std::size_t i) -> Result<std::size_t> { return i * i; });
    ASSERT_TRUE(big.ok());
    for (std::size_t i = 0; i < big->size(); ++i) ASSERT_EQ((*big)[i], i * i);
  }
}

TEST(BroadcastMap, EmptyAndBelowThresholdStayOffThePool) {
  ScopedRequest request(8);
  int calls = 0;
  // With zero length the element function is never called, even at threshold 0.
  auto empty = map(0, 0, 1, [&](std::size_t) -> Result<int> {
    ++calls;
    return 0;
  });
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(calls, 0);
  // 63 elements against threshold 64 stay on the calling thread, while exactly 64 all run on
  // workers, so the threshold is inclusive.
  auto below = map(63, 64, 1, [](std::size_t) -> Result<bool> { return on_worker(); });
  ASSERT_TRUE(below.ok());
  for (bool w : *below) EXPECT_FALSE(w);
  auto at = map(64, 64, 1, [](std::size_t) -> Result<bool> { return on_worker(); });
  ASSERT_TRUE(at.ok());
  for (bool w : *at) EXPECT_TRUE(w);
}

TEST(BroadcastMap, MinimumTaskLengthKeepsRunsTogether) {
  ScopedRequest request(4);
  const std::size_t len = 1000;
  const std::size_t min_task = 150;
  // Repeated because the split across workers depends on scheduling.
  for (int repeat = 0; repeat < 10; ++repeat) {
    std::vector<std::size_t> worker(len);
    auto r = map(len, 1, min_task, [&](std::size_t i) -> Result<int> {
      // Threshold 1 puts every element on a worker, so the index is present.
      worker[i] = *threads::worker_pool::current_worker_index();
      return 0;
    });
    ASSERT_TRUE(r.ok());
    // Every run of elements on one worker holds at least min_task elements,
    // except the run that ends the input (the last task may be shorter).
    std::size_t run_start = 0;
    for (std::size_t i = 1; i < len; ++i) {
      if (worker[i] != worker[i - 1]) {
        EXPECT_GE(i - run_start, min_task) << "run at " << run_start;
        run_start = i;
      }
    }
  }
}

TEST(BroadcastMap, LowestFailingElementIsReported) {
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    for (int repeat = 0; repeat < 10; ++repeat) {
      auto r = map(5000, 64, 1, [](std::size_t i) -> Result<double> {
        // Three failures, one of them far ahead; 777 must win however the tasks finish in time.
        if (i == 4000 || i == 777 || i == 778) return failure_at(i);
        return 1.0;
      });
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), failure_at(777));
    }
  }
}

TEST(BroadcastPushforward, TangentsAreCheckedBeforeAnyElement) {
  ScopedRequest request(4);
  const std::vector<Complex> ok3{{1, 0}, {2, 0}, {3, 0}};
  const std::vector<Complex> two{{1, 0}, {2, 0}};
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An infinite real part, a NaN imaginary part, and a length-1 tangent that would broadcast but
  // is not finite.
  const std::vector<Complex> bad_values[] = {{{1, 0}, {inf, 0}, {3, 0}}, {{1, 0}, {2, nan}, {3, 0}}, {{0, -inf}}};
  int calls = 0;
  auto element = [&](std::size_t) -> Result<Complex> {
    ++calls;
    return Complex{};
  };
  // A length-2 tangent cannot broadcast to 3 elements, so it fails although the other tangent is
  // valid.
  auto r = pushforward(3, {std::span<const Complex>(ok3), std::span<const Complex>(two)}, bad_tangent, 1, element);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::invalid(bad_tangent));
  for (const auto& bad : bad_values) {
    auto b = pushforward(3, {std::span<const Complex>(bad)}, bad_tangent, 1, element);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), Error::invalid(bad_tangent));
  }
  // Every rejection happens before the element function runs.
  EXPECT_EQ(calls, 0);
}

TEST(BroadcastPushforward, ScalarTangentAppliesToEveryElement) {
  const std::vector<Complex> t{{0.0, 2.0}};
  const std::vector<Complex> derivative{{1, 0}, {2, 0}, {3, 0}};
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    // The scalar tangent 2i multiplies derivatives 1, 2, 3, giving 2i, 4i, 6i.
    auto r = pushforward(3, {std::span<const Complex>(t)}, bad_tangent, 1, [&](std::size_t i) -> Result<Complex> {
      return derivative[i] * read(std::span<const Complex>(t), i);
    });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (std::vector<Complex>{{0, 2}, {0, 4}, {0, 6}}));
  }
}

TEST(BroadcastPullback, CotangentIsNeverBroadcast) {
  ScopedRequest request(4);
  const std::vector<Complex> one{{1, 0}};
  const std::vector<Complex> nonfinite{{1, 0}, {0, std::nan("")}, {1, 0}};
  int calls = 0;
  auto element = [&](std::size_t, Complex w) -> Result<std::array<Complex, 1>> {
    ++calls;
    return std::array<Complex, 1>{w};
  };
  for (const auto& w : {one, nonfinite}) {
    // Argument lengths {3}: a length-1 cotangent is refused rather than broadcast, and so is one
    // holding NaN.
    auto r = pullback<1>(3, w, bad_cotangent, {3}, 1, element);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::invalid(bad_cotangent));
  }
  EXPECT_EQ(calls, 0);
}

TEST(BroadcastPullback, ScalarArgumentsSumFromZeroInElementOrder) {
  // The real parts depend on order: from zero, 1e16 + 1 rounds back to 1e16, then -1e16, +1 and
  // +0.25 give 1.25, whereas adding ±1e16 first would keep the 1 and give 2.25.
  const std::vector<Complex> c{{1e16, -0.0}, {1.0, 1e-300}, {-1e16, -0.0}, {1.0, 3.0}, {0.25, -0.0}};
  const Complex expected = ((((Complex{0.0, 0.0} + c[0]) + c[1]) + c[2]) + c[3]) + c[4];
  const std::vector<Complex> w(5, Complex{1.0, 0.0});
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    for (const std::size_t threshold : {0u, 1024u}) {
      // Argument 0 has length 1, so its five contributions are summed into one; argument 1 has
      // length 5 and is kept per element.
      auto r = pullback<2>(5, w, bad_cotangent, {1, 5}, threshold,
                           [&](std::size_t i, Complex) -> Result<std::array<Complex, 2>> {
                             return std::array<Complex, 2>{c[i], c[i] * 2.0};
                           });
      ASSERT_TRUE(r.ok());
      ASSERT_EQ((*r)[0].size(), 1u);
      EXPECT_TRUE(same_bits((*r)[0][0], expected));
      ASSERT_EQ((*r)[1].size(), 5u);
      for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*r)[1][i], c[i] * 2.0);
    }
  }
}

TEST(BroadcastPullback, ResultsAreBitwiseIndependentOfThreads) {
  const std::size_t len = 20000;
  std::vector<Complex> w(len);
  for (std::size_t i = 0; i < len; ++i) {
    // Real parts spread over 2^-45 to 2^44, so any change in summation order would change the bits
    // of the sums.
    w[i] = {std::ldexp(1.0, static_cast<int>(i % 90) - 45), std::sin(static_cast<double>(i))};
  }
  auto element = [&](std::size_t i, Complex wi) -> Result<std::array<Complex, 3>> {
    const Complex d{std::cos(0.1 * static_cast<double>(i)), 1.0 / (1.0 + static_cast<double>(i))};
    return std::array<Complex, 3>{conj(d) * wi, wi * 3.0, conj(d)};
  };
  std::optional<std::array<std::vector<Complex>, 3>> reference;
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    // Threshold 1 takes the pool path; len + 1 keeps everything serial.
    for (const std::size_t threshold : {std::size_t{1}, len + 1}) {
      auto r = pullback<3>(len, w, bad_cotangent, {1, len, 1}, threshold, element);
      ASSERT_TRUE(r.ok());
      // The first run becomes the reference, and every thread count and path must match it bit for
      // bit.
      if (!reference) reference = *r;
      for (std::size_t a = 0; a < 3; ++a) {
        ASSERT_EQ((*r)[a].size(), (*reference)[a].size());
        for (std::size_t i = 0; i < (*r)[a].size(); ++i) ASSERT_TRUE(same_bits((*r)[a][i], (*reference)[a][i]));
      }
    }
  }
}

TEST(BroadcastPullback, EmptyOutputWithAScalarArgument) {
  ScopedRequest request(4);
  for (const std::size_t threshold : {0u, 64u}) {
    // Zero elements with a scalar argument: the element function is never called, and the scalar
    // gets exactly +0.0 while the full argument is empty.
    auto r = pullback<2>(0, {}, bad_cotangent, {1, 0}, threshold, [](std::size_t, Complex) -> Result<std::array<Complex, 2>> {
      return Error::invalid("never called");
    });
    ASSERT_TRUE(r.ok());
    ASSERT_EQ((*r)[0].size(), 1u);
    EXPECT_TRUE(same_bits((*r)[0][0], Complex{0.0, 0.0}));
    EXPECT_TRUE((*r)[1].empty());
  }
}

TEST(BroadcastPullback, LowestFailingElementIsReported) {
  const std::vector<Complex> w(4000, Complex{1.0, 0.0});
  for (const std::size_t threads : thread_counts) {
    ScopedRequest request(threads);
    // 4000 elements run on the pool at threshold 1 and serially at 100000; both report 1500, the
    // lowest failing index.
    for (const std::size_t threshold : {1u, 100000u}) {
      auto r = pullback<1>(4000, w, bad_cotangent, {1}, threshold, [](std::size_t i, Complex) -> Result<std::array<Complex, 1>> {
        if (i == 3999 || i == 1500 || i == 2000) return failure_at(i);
        return std::array<Complex, 1>{};
      });
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), failure_at(1500));
    }
  }
}

}  // namespace
}  // namespace quorix_core::numerics::broadcast
