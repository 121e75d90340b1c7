#include <limits>
#include <string>

#include "linalg_test_util.hpp"

namespace quorix_core::linalg {
namespace {

using namespace testing;

TEST(LinalgThreadPlan, FactorisationsAndSolves) {
  struct Case { std::size_t n, budget, threads; };
  const Case factor_cases[] = {
      {63, 8, 1}, {64, 3, 3}, {64, 4, 4}, {1000, 8, 1}, {1023, 5, 1}, {1024, 8, 2},
      {1536, 8, 3}, {2047, 8, 3}, {2048, 8, 8}, {2400, 16, 9}, {8192, 64, 32}, {16384, 64, 64}, {100, 1, 1},
  };
  for (const Case& c : factor_cases) EXPECT_EQ(plan_factor_threads(c.n, c.budget), c.threads) << c.n;

  struct SolveCase { std::size_t n, k, budget, threads; };
  const SolveCase solve_cases[] = {
      {5000, 31, 8, 1},   // fewer than 32 right-hand sides never go parallel
      {63, 64, 8, 1},     // small n and at most 64 columns
      {63, 65, 4, 3},     // more than 64 columns: three column pieces of 32
      {64, 32, 4, 1},     // one column piece
      {2048, 64, 8, 4},   // split by rows: min(max(min(4, 4), 1), 4)
      {2048, 40, 8, 2},   // split by rows, capped by k >> 4
      {1000, 1000, 8, 8}, // 16 column pieces: the whole budget
      {4096, 1000, 16, 16},
      {4096, 1000, 64, 16},  // at most one thread per column piece
  };
  for (const SolveCase& c : solve_cases) {
    EXPECT_EQ(plan_solve_threads(c.n, c.k, c.budget), c.threads) << c.n << " " << c.k;
  }
}

TEST(LinalgDenseZeros, ShapeStrideAndOutOfMemoryTexts) {
  using numerics::memory::zeros;
  auto m = zeros(3, 4);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->rows(), 3u);
  EXPECT_EQ(m->cols(), 4u);
  EXPECT_GE(view(*m).col_stride, 3);
  for (std::size_t j = 0; j < 4; ++j) {
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(std::signbit((*m)(i, j).re), false);
      EXPECT_EQ((*m)(i, j), Complex(0.0, 0.0));
    }
  }
  const std::string more = "cannot allocate more than 18446744073709551615 bytes";
  EXPECT_EQ(zeros(std::uint64_t{1} << 32, std::uint64_t{1} << 32).error().text(), more);
  EXPECT_EQ(zeros(1, std::uint64_t{1} << 60).error().text(), more);
  EXPECT_EQ(zeros(1, std::uint64_t{1} << 59).error().text(), "cannot allocate 9223372036854775808 bytes");
  EXPECT_EQ(zeros(1, std::uint64_t{1} << 59).error().kind(), ErrorKind::OutOfMemory);
  auto empty = zeros(0, 5);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->cols(), 5u);
}

// Every variant and view layout against the definition, on the calling thread
// and cut into pieces.
TEST(LinalgProducts, MatchTheDefinitionForEveryVariantAndLayout) {
  struct Shape { std::size_t m, n, k; };
  const Shape shapes[] = {{1, 1, 1}, {3, 5, 2}, {1, 40, 7}, {40, 1, 7}, {70, 90, 30}, {130, 40, 20}, {5, 4, 0}};
  std::uint64_t seed = 1;
  for (const Shape& s : shapes) {
    for (Conjugation conj : {Conjugation::None, Conjugation::Left, Conjugation::Right}) {
      // Operands stored both ways: as themselves, and as transposed views of their transposes.
      for (int layout = 0; layout < 4; ++layout) {
        const bool a_transposed = layout & 1, b_transposed = layout & 2;
        Matrix a_store = a_transposed ? random_matrix(s.k, s.m, seed++) : random_matrix(s.m, s.k, seed++);
        Matrix b_store = b_transposed ? random_matrix(s.n, s.k, seed++) : random_matrix(s.k, s.n, seed++);
        const ConstMatrixView a = a_transposed ? view(a_store).transposed() : view(a_store);
        const ConstMatrixView b = b_transposed ? view(b_store).transposed() : view(b_store);
        const Matrix expected = reference_product(a, b, conj);
        const double scale = std::max(1.0, norm(expected));

        Matrix c = std::move(*product_views(a, b, conj));
        EXPECT_LE(difference(view(c), view(expected)), 1e-14 * scale * std::sqrt(double(s.k) + 1))
            << s.m << "x" << s.n << "x" << s.k << " conj " << int(conj) << " layout " << layout;

        // C written through a transposed view, and through a view with a gap between columns.
        Matrix ct = matrix(s.n, s.m);
        product_into(view(ct).transposed(), a, b, conj);
        EXPECT_LE(difference(view(ct).transposed(), view(expected)), 1e-14 * scale * std::sqrt(double(s.k) + 1));
        Matrix padded = matrix(s.m + 3, s.n);
        for (std::size_t e = 0; e < padded.size(); ++e) padded.data()[e] = {NAN, NAN};
        product_into(view(padded).block(1, 0, s.m, s.n), a, b, conj);
        EXPECT_LE(difference(view(padded).block(1, 0, s.m, s.n), view(expected)),
                  1e-14 * scale * std::sqrt(double(s.k) + 1));
      }
    }
  }
}

TEST(LinalgProducts, NonUnitStridesOnBothAxes) {
  // Every other row and column of larger matrices: no BLAS layout fits.
  Matrix a_store = random_matrix(10, 8, 11), b_store = random_matrix(8, 12, 12);
  const ConstMatrixView a{a_store.data(), 5, 4, 2, 20};
  const ConstMatrixView b{b_store.data(), 4, 6, 2, 16};
  for (Conjugation conj : {Conjugation::None, Conjugation::Left, Conjugation::Right}) {
    const Matrix expected = reference_product(a, b, conj);
    const Matrix c = std::move(*product_views(a, b, conj));
    EXPECT_LE(difference(view(c), view(expected)), 1e-14 * norm(expected));
  }
}

TEST(LinalgProducts, AnUnallocatableResultIsOutOfMemory) {
  // Broadcast views (zero strides) whose product would have 2^62 elements.
  const Complex one(1.0, 0.0);
  const ConstMatrixView column{&one, std::size_t{1} << 31, 1, 0, 0}, row{&one, 1, std::size_t{1} << 31, 0, 0};
  auto c = product_views(column, row);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), ErrorKind::OutOfMemory);
  EXPECT_EQ(c.error().text(), "cannot allocate more than 18446744073709551615 bytes");
}

TEST(LinalgProducts, AdjointRightAndThreadIndependence) {
  const Matrix a = random_matrix(300, 150, 21), b = random_matrix(200, 150, 22);
  const Matrix expected = reference_product(view(a), view(b).transposed(), Conjugation::Right);
  Matrix one_thread = [&] {
    ThreadBudget budget(1);
    return std::move(*product_adjoint_right(a, b));
  }();
  EXPECT_LE(difference(view(one_thread), view(expected)), 1e-14 * norm(expected));
  Matrix four_threads = matrix(300, 200);
  {
    ThreadBudget budget(4);
    product_adjoint_right_into(four_threads, a, b);
  }
  EXPECT_TRUE(bitwise_equal(one_thread, four_threads));

  // Cut by rows as well (more rows than columns).
  const Matrix tall = random_matrix(700, 90, 23), right = random_matrix(90, 80, 24);
  Matrix serial = [&] { ThreadBudget budget(1); return std::move(*product_views(view(tall), view(right))); }();
  Matrix parallel = [&] { ThreadBudget budget(7); return std::move(*product_views(view(tall), view(right))); }();
  EXPECT_TRUE(bitwise_equal(serial, parallel));
  const Matrix tall_expected = reference_product(view(tall), view(right), Conjugation::None);
  EXPECT_LE(difference(view(serial), view(tall_expected)), 1e-14 * norm(tall_expected));
}

}  // namespace
}  // namespace quorix_core::linalg
