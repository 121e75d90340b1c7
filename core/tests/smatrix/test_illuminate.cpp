// Illumination fields of two stacked S-matrices: against a long-double
// evaluation of their formulas, the combined S-matrix, the iterative junction,
// failures, derivatives for every block layout and the saved state.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "linalg/linalg_test_util.hpp"
#include "smatrix/compose.hpp"
#include "smatrix/illuminate.hpp"
#include "smatrix_test_util.hpp"

namespace quorix_core::smatrix::test {
namespace {

using illuminate::BlockViews;
using illuminate::Fields;
using numerics::memory::Matrix;
using Cl = std::complex<long double>;

// Builds a rows x cols matrix by drawing each entry from rng.complex(scale) in storage order, so a
// given seed and shape always give the same entries.
Matrix random_matrix(std::size_t rows, std::size_t cols, Random& rng, double scale) {
  Matrix m = *numerics::memory::zeros(rows, cols);
  for (std::size_t k = 0; k < m.size(); ++k) m.data()[k] = rng.complex(scale);
  return m;
}

// A block held column-major, row-major or as a slice of a larger array.
enum class Layout { F, C, Sliced };

// Keeps the owning storage next to the view into it. The view reads storage's memory, so a Held
// must stay alive while its view is in use.
struct Held {
  Matrix storage;
  ConstMatrixView view;
};

// Returns a view that reads as m under the chosen layout. F views a plain copy. C stores the
// transpose and views it transposed, so the view walks row-major memory. Sliced spreads the
// entries through a larger zero array.
Held hold(const Matrix& m, Layout layout) {
  const std::size_t r = m.rows(), c = m.cols();
  Held h;
  if (layout == Layout::F) {
    h.storage = *m.try_clone();
    h.view = h.storage.view();
  } else if (layout == Layout::C) {
    // The c x r transpose of m. Viewing it transposed gives back an r x c view whose consecutive
    // columns are one element apart.
    h.storage = *numerics::memory::zeros(c, r);
    for (std::size_t j = 0; j < c; ++j)
      for (std::size_t i = 0; i < r; ++i) h.storage(j, i) = m(i, j);
    h.view = h.storage.view().transposed();
  } else {
    // Every other row and column of a 2r x 2c array.
    h.storage = *numerics::memory::zeros(2 * r, 2 * c);
    for (std::size_t j = 0; j < c; ++j)
      for (std::size_t i = 0; i < r; ++i) h.storage(2 * i + 1, 2 * j) = m(i, j);
    // With column-major storage of 2r rows, moving one row of m is 2 elements and moving one
    // column is two storage columns, 4r elements. For r = 2, m(1, 2) sits at storage (3, 4),
    // offset 3 + 4 * 4 = 19, and the view gives 1 + 2 * 1 + 8 * 2 = 19.
    h.view = {&h.storage(1, 0), r, c, 2, static_cast<std::ptrdiff_t>(4 * r)};
  }
  return h;
}

// Two stacked S-matrices, each four n x n blocks, and the n x m illuminations: up enters from
// below and down enters from above.
struct Problem {
  SMatrixBlocks lower, upper;
  Matrix up, down;
};

// One generator feeds the whole problem in brace-initializer order (lower blocks, upper blocks,
// up, down), so a seed fixes every entry. Scale bounds the block entries, and the tests shrink it
// with n.
Problem problem(std::size_t n, std::size_t m, unsigned seed, double scale) {
  Random rng(seed);
  Problem p{blocks_from(n, [&](auto...) { return rng.complex(scale); }),
            blocks_from(n, [&](auto...) { return rng.complex(scale); }), random_matrix(n, m, rng, 1.0),
            random_matrix(n, m, rng, 1.0)};
  return p;
}

// The eight blocks held in one layout, and their views.
struct HeldBlocks {
  std::vector<Held> held;
  BlockViews lower, upper;
};
// Holds all eight blocks before taking any view. Entries 0 to 3 are the lower S-matrix and entries
// 4 to 7 are the upper, both in block order 0 to 3.
HeldBlocks hold_blocks(const Problem& p, Layout layout) {
  HeldBlocks h;
  for (std::size_t b = 0; b < 4; ++b) h.held.push_back(hold(p.lower[b], layout));
  for (std::size_t b = 0; b < 4; ++b) h.held.push_back(hold(p.upper[b], layout));
  for (std::size_t b = 0; b < 4; ++b) {
    h.lower[b] = h.held[b].view;
    h.upper[b] = h.held[4 + b].view;
  }
  return h;
}

// ---- long-double reference ------------------------------------------------

struct Dense {
  // Column-major like the Matrix data, so v[k] lines up with Matrix::data()[k] in dense() and
  // distance().
  std::size_t rows = 0, cols = 0;
  std::vector<Cl> v;
  Cl& operator()(std::size_t i, std::size_t j) { return v[i + rows * j]; }
  Cl operator()(std::size_t i, std::size_t j) const { return v[i + rows * j]; }
};
Dense dense(const Matrix& m) {
  Dense d{m.rows(), m.cols(), std::vector<Cl>(m.size())};
  for (std::size_t k = 0; k < m.size(); ++k) d.v[k] = {m.data()[k].re, m.data()[k].im};
  return d;
}
// Plain triple-loop product in long double. c starts at zero because the vector is
// value-initialized.
Dense mul(const Dense& a, const Dense& b) {
  Dense c{a.rows, b.cols, std::vector<Cl>(a.rows * b.cols)};
  for (std::size_t j = 0; j < b.cols; ++j)
    for (std::size_t k = 0; k < a.cols; ++k)
      for (std::size_t i = 0; i < a.rows; ++i) c(i, j) += a(i, k) * b(k, j);
  return c;
}
// Adds b into the by-value copy of a entry by entry. The two must have the same size.
Dense plus(Dense a, const Dense& b) {
  for (std::size_t k = 0; k < a.v.size(); ++k) a.v[k] += b.v[k];
  return a;
}
// M^-1 R by Gauss-Jordan with partial pivoting.
Dense solve(Dense m, Dense r) {
  const std::size_t n = m.rows;
  for (std::size_t j = 0; j < n; ++j) {
    // Partial pivoting picks the row, from j down, whose entry in column j has the largest
    // modulus.
    std::size_t p = j;
    for (std::size_t i = j + 1; i < n; ++i)
      if (std::abs(m(i, j)) > std::abs(m(p, j))) p = i;
    // The swap must run over both m and r so the right-hand side stays paired with its rows.
    for (std::size_t k = 0; k < n; ++k) std::swap(m(j, k), m(p, k));
    for (std::size_t k = 0; k < r.cols; ++k) std::swap(r(j, k), r(p, k));
    const Cl d = m(j, j);
    for (std::size_t k = 0; k < n; ++k) m(j, k) /= d;
    for (std::size_t k = 0; k < r.cols; ++k) r(j, k) /= d;
    // Clears column j from rows above the pivot as well as below, so no back substitution is
    // needed.
    for (std::size_t i = 0; i < n; ++i) {
      if (i == j) continue;
      const Cl f = m(i, j);
      for (std::size_t k = 0; k < n; ++k) m(i, k) -= f * m(j, k);
      for (std::size_t k = 0; k < r.cols; ++k) r(i, k) -= f * r(j, k);
    }
  }
  return r;
}

// a = (I - L1 U2)^-1 (L0 u + L1 U3 v), b = U2 a + U3 v, U0 a + U1 v, L2 u + L3 b.
std::array<Dense, 4> reference(const Problem& p) {
  // Returns the four fields in the order illuminate reports them: out of the top, out of the
  // bottom, then the inner fields a and b. For n = 1 with L1 = 0.5 and U2 = 0.4, the junction
  // matrix is 1 - 0.2 = 0.8.
  const std::size_t n = p.up.rows();
  std::array<Dense, 4> l, u;
  for (std::size_t b = 0; b < 4; ++b) {
    l[b] = dense(p.lower[b]);
    u[b] = dense(p.upper[b]);
  }
  const Dense up = dense(p.up), down = dense(p.down);
  Dense m = mul(l[1], u[2]);
  for (Cl& x : m.v) x = -x;
  for (std::size_t i = 0; i < n; ++i) m(i, i) += 1;
  // U3 v is formed once and feeds both the right side for a and b itself.
  const Dense u3v = mul(u[3], down);
  const Dense a = solve(m, plus(mul(l[0], up), mul(l[1], u3v)));
  const Dense b = plus(mul(u[2], a), u3v);
  return {plus(mul(u[0], a), mul(u[1], down)), plus(mul(l[2], up), mul(l[3], b)), a, b};
}

// Largest entry error, scaled by max(1, |expected|). Entries up to modulus 1 get an absolute error
// and larger ones a relative one. An error of 1e-11 on an expected 10 scores 1e-12.
double distance(const Matrix& x, const Dense& e) {
  double worst = 0;
  for (std::size_t k = 0; k < x.size(); ++k)
    worst = std::max(worst, double(std::abs(Cl{x.data()[k].re, x.data()[k].im} - e.v[k]) /
                                   std::max<long double>(1, std::abs(e.v[k]))));
  return worst;
}

// Bitwise equality, so 0.0 and -0.0 differ. Used where two paths must run the same arithmetic.
bool same_bits(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

// illuminate takes the illuminations by value, so it is given clones and p stays usable for the
// reference and later calls.
Result<illuminate::Illuminate> run_illuminate(const BlockViews& lower, const BlockViews& upper, const Problem& p) {
  return illuminate::illuminate(lower, upper, *p.up.try_clone(), *p.down.try_clone());
}

// Scale 0.9 / n keeps the blocks small, so I - L1 U2 stays well conditioned for the long-double
// reference. The seed 10n + m gives each size its own problem.
TEST(Illumination, FieldsMatchTheirFormulasForEveryBlockLayout) {
  for (std::size_t n : {1u, 4u, 33u}) {
    for (std::size_t m : {1u, 3u}) {
      const Problem p = problem(n, m, 10 * n + m, 0.9 / n);
      const auto expected = reference(p);
      for (Layout layout : {Layout::F, Layout::C, Layout::Sliced}) {
        const HeldBlocks h = hold_blocks(p, layout);
        auto result = run_illuminate(h.lower, h.upper, p);
        ASSERT_TRUE(result.ok()) << n;
        // Fields must agree with the long-double formulas to 1e-12 for every block layout.
        for (std::size_t k = 0; k < 4; ++k)
          EXPECT_LE(distance(result->fields[k], expected[k]), 1e-12) << n << " " << m << " field " << k;
        // The value form returns the same bits where the views are the same.
        auto value = illuminate::illuminate_value(h.lower, h.upper, p.up, p.down);
        ASSERT_TRUE(value.ok());
        for (std::size_t k = 0; k < 4; ++k) {
          // For sliced views the value form is held only to the tolerance, not to the same bits.
          if (layout == Layout::Sliced) {
            EXPECT_LE(distance((*value)[k], expected[k]), 1e-12);
          } else {
            EXPECT_TRUE(same_bits((*value)[k], result->fields[k])) << n << " field " << k;
          }
        }
      }
    }
  }
}

// With the identity illuminating one side and zero the other, field 0 is U0 (I - L1 U2)^-1 L0 from
// below, which is the combined block s[0], and field 1 is L2 + L3 U2 a, which is s[2]. From above
// the pair is s[1] and s[3].
TEST(Illumination, UnitIlluminationsGiveTheCombinedSMatrix) {
  const std::size_t n = 5;
  const Problem p = problem(n, n, 3, 0.25);
  // compose::add consumes its blocks by move, so it gets copies and p keeps its own.
  SMatrixBlocks l = blocks_from(n, [&](std::size_t b, std::size_t i, std::size_t j) { return p.lower[b](i, j); });
  SMatrixBlocks u = blocks_from(n, [&](std::size_t b, std::size_t i, std::size_t j) { return p.upper[b](i, j); });
  auto combined = compose::add(std::move(l), std::move(u));
  ASSERT_TRUE(combined.ok());
  const HeldBlocks h = hold_blocks(p, Layout::F);
  Matrix eye = *numerics::memory::zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) eye(i, i) = Complex{1.0, 0.0};
  for (bool from_below : {true, false}) {
    Matrix zero = *numerics::memory::zeros(n, n);
    // m = n here, so each field is n x n and can be compared entry by entry with a combined block.
    auto fields = illuminate::illuminate_value(h.lower, h.upper, from_below ? eye : zero, from_below ? zero : eye);
    ASSERT_TRUE(fields.ok());
    const Matrix& up_block = combined->s[from_below ? 0 : 1];
    const Matrix& down_block = combined->s[from_below ? 2 : 3];
    for (std::size_t k = 0; k < n * n; ++k) {
      EXPECT_TRUE(near((*fields)[0].data()[k], up_block.data()[k], 1e-14)) << from_below;
      EXPECT_TRUE(near((*fields)[1].data()[k], down_block.data()[k], 1e-14)) << from_below;
    }
  }
}

TEST(Illumination, AReflectionFreeUnitLowerStructurePassesTheInputUp) {
  const std::size_t n = 4;
  Problem p = problem(n, 2, 5, 0.3);
  p.lower = blocks_from(n, [](std::size_t b, std::size_t i, std::size_t j) {
    return (b == 0 || b == 3) && i == j ? Complex{1.0, 0.0} : Complex{};
  });
  const HeldBlocks h = hold_blocks(p, Layout::F);
  auto fields = illuminate::illuminate_value(h.lower, h.upper, p.up, p.down);
  ASSERT_TRUE(fields.ok());
  EXPECT_TRUE(same_bits((*fields)[2], p.up));
  const auto expected = reference(p);
  EXPECT_LE(distance((*fields)[0], expected[0]), 1e-15);
  EXPECT_TRUE(same_bits((*fields)[1], (*fields)[3]));
}

// Pairing Re <x, y> summed over entries.
double pairing(const Matrix& x, const Matrix& y) {
  // The real part of sum conj(x) y over all entries: the real inner product used by the adjoint
  // check.
  double sum = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) sum += (numerics::conj(x.data()[k]) * y.data()[k]).re;
  return sum;
}

// A direction in the problem's input space, with the same shapes as Problem.
struct Tangent {
  SMatrixBlocks lower, upper;
  Matrix up, down;
};
// Draws at rng.complex()'s default scale, unlike problem(), and in the same order: lower, upper,
// up, down.
Tangent tangent(std::size_t n, std::size_t m, unsigned seed) {
  Random rng(seed);
  return {blocks_from(n, [&](auto...) { return rng.complex(); }), blocks_from(n, [&](auto...) { return rng.complex(); }),
          random_matrix(n, m, rng, 1.0), random_matrix(n, m, rng, 1.0)};
}

// The problem moved by h along t.
Problem moved(const Problem& p, const Tangent& t, double h) {
  // Block entries move as s + h d, built with the rows of s[0] as n.
  const auto shift = [&](const SMatrixBlocks& s, const SMatrixBlocks& d) {
    return blocks_from(s[0].rows(), [&](std::size_t b, std::size_t i, std::size_t j) { return s[b](i, j) + d[b](i, j) * h; });
  };
  // up and down are cloned and then moved in place by h times the tangent.
  Problem q{shift(p.lower, t.lower), shift(p.upper, t.upper), *p.up.try_clone(), *p.down.try_clone()};
  for (std::size_t k = 0; k < q.up.size(); ++k) {
    q.up.data()[k] += t.up.data()[k] * h;
    q.down.data()[k] += t.down.data()[k] * h;
  }
  return q;
}

// sum_k Re <C_k, J t_k> against Re <J^H C, t>.
void expect_adjoint(const illuminate::IlluminateResidual& r, const Fields& jt, const Tangent& t, unsigned seed,
                    double tol) {
  // A random cotangent of shape n x m per field. The pullback must give the same pairing as the
  // pushforward up to tol relative to max(1, |lhs|).
  Random rng(seed);
  std::array<Matrix, 4> c;
  for (Matrix& ck : c) ck = random_matrix(r.n(), r.m(), rng, 1.0);
  auto g = r.pullback({c[0].view(), c[1].view(), c[2].view(), c[3].view()});
  ASSERT_TRUE(g.ok()) << g.error().text();
  double lhs = 0.0;
  for (std::size_t k = 0; k < 4; ++k) lhs += pairing(c[k], jt[k]);
  const double rhs = inner(g->lower, t.lower) + inner(g->upper, t.upper) + pairing(g->up, t.up) + pairing(g->down, t.down);
  EXPECT_NEAR(lhs, rhs, tol * std::max(1.0, std::fabs(lhs)));
}

// Only the base problem changes layout. The two moved problems are held once in F layout, so every
// layout's pushforward is checked against the same differences.
TEST(IlluminationDerivatives, MatchCentralDifferencesAndTheAdjointForEveryBlockLayout) {
  const std::size_t n = 4, m = 3;
  const Problem p = problem(n, m, 17, 0.3);
  const Tangent t = tangent(n, m, 18);
  // A step of 1e-6 leaves a truncation error near h^2 and rounding near 1e-16 / h, both well
  // inside the 1e-8 tolerance.
  const double h = 1e-6;
  const Problem plus = moved(p, t, h), minus = moved(p, t, -h);
  const HeldBlocks hp = hold_blocks(plus, Layout::F), hm = hold_blocks(minus, Layout::F);
  auto fp = illuminate::illuminate_value(hp.lower, hp.upper, plus.up, plus.down);
  auto fm = illuminate::illuminate_value(hm.lower, hm.upper, minus.up, minus.down);
  ASSERT_TRUE(fp.ok() && fm.ok());
  for (Layout layout : {Layout::F, Layout::C, Layout::Sliced}) {
    const HeldBlocks held = hold_blocks(p, layout);
    auto result = run_illuminate(held.lower, held.upper, p);
    ASSERT_TRUE(result.ok());
    auto jt = result->residual.pushforward(t.lower, t.upper, t.up, t.down);
    ASSERT_TRUE(jt.ok()) << jt.error().text();
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t e = 0; e < n * m; ++e) {
        // Central difference (f(p + h t) - f(p - h t)) / 2h for entry e of field k.
        const Complex fd = ((*fp)[k].data()[e] - (*fm)[k].data()[e]) * (1.0 / (2 * h));
        EXPECT_TRUE(near((*jt)[k].data()[e], fd, 1e-8)) << int(layout) << " field " << k;
      }
    expect_adjoint(result->residual, *jt, t, 19, 1e-12);
  }
}

// Each case starts from a fresh seed-1 tangent and breaks one thing, so each message names the
// first failing check.
TEST(IlluminationDerivatives, RefuseBadTangentsAndCotangents) {
  const std::size_t n = 3, m = 2;
  const Problem p = problem(n, m, 23, 0.3);
  const HeldBlocks h = hold_blocks(p, Layout::F);
  auto result = run_illuminate(h.lower, h.upper, p);
  ASSERT_TRUE(result.ok());
  const auto& r = result->residual;
  const auto pushed = [&](auto edit) {
    Tangent t = tangent(n, m, 1);
    edit(t);
    return error_of(r.pushforward(t.lower, t.upper, t.up, t.down)).message();
  };
  const auto size4 = [](auto...) { return Complex{}; };
  // n = 3 here, so 4 x 4 lower blocks and 2 x 2 upper blocks have the wrong size.
  EXPECT_EQ(pushed([&](Tangent& t) { t.lower = blocks_from(4, size4); }), illuminate::lower_tangent_text);
  EXPECT_EQ(pushed([&](Tangent& t) { t.upper = blocks_from(2, size4); }), illuminate::upper_tangent_text);
  // A NaN block entry is reported with the shared blocks text rather than the lower-tangent text.
  EXPECT_EQ(pushed([](Tangent& t) { t.lower[1](0, 0).im = NAN; }), blocks_text);
  EXPECT_EQ(pushed([](Tangent& t) { t.up = *numerics::memory::zeros(n, m + 1); }), illuminate::input_tangent_text);
  EXPECT_EQ(pushed([](Tangent& t) { t.down(2, 1).re = INFINITY; }), illuminate::input_tangent_text);

  std::array<Matrix, 4> c;
  for (Matrix& ck : c) ck = *numerics::memory::zeros(n, m);
  // Swaps one valid zero cotangent for a bad one. bad lives until the lambda returns, which covers
  // the pullback call.
  const auto pulled = [&](std::size_t k, Matrix bad) {
    std::array<ConstMatrixView, 4> views = {c[0].view(), c[1].view(), c[2].view(), c[3].view()};
    views[k] = bad.view();
    return error_of(r.pullback(views)).message();
  };
  EXPECT_EQ(pulled(0, *numerics::memory::zeros(n + 1, m)), illuminate::cotangent_text);
  Matrix nan = *numerics::memory::zeros(n, m);
  nan(1, 1).im = NAN;
  EXPECT_EQ(pulled(3, std::move(nan)), illuminate::cotangent_text);
}

TEST(Illumination, RefusesMismatchedOrNonFiniteInputsOnBothSidesOfTheParallelScan) {
  // p is not used; only the held views and the two illuminations reach illuminate.
  const auto message = [](const Problem& p, const HeldBlocks& h, const Matrix& up, const Matrix& down) {
    (void)p;
    return error_of(illuminate::illuminate_value(h.lower, h.upper, up, down)).message();
  };
  {
    const Problem p = problem(3, 2, 1, 0.3);
    const HeldBlocks h = hold_blocks(p, Layout::F);
    // Zero columns, and a down with a different shape from up, are all refused with input_text.
    EXPECT_EQ(message(p, h, *numerics::memory::zeros(3, 0), *numerics::memory::zeros(3, 0)), illuminate::input_text);
    EXPECT_EQ(message(p, h, p.up, *numerics::memory::zeros(3, 3)), illuminate::input_text);
    EXPECT_EQ(message(p, h, p.up, *numerics::memory::zeros(2, 2)), illuminate::input_text);
    HeldBlocks wrong = hold_blocks(p, Layout::F);
    // A 3 x 2 sub-block of the 3 x 3 U2 no longer matches the other blocks.
    wrong.upper[2] = wrong.upper[2].block(0, 0, 3, 2);
    EXPECT_EQ(message(p, wrong, p.up, p.down), illuminate::input_text);
  }
  // Larger sizes in row-major layout. A non-finite value in one block entry or one illumination
  // entry must still come back as Invalid with input_text.
  for (std::size_t n : {200u, 300u}) {
    for (int where = 0; where < 2; ++where) {
      Problem p = problem(n, 1, 2, 0.5 / n);
      // where = 0 puts an infinite imaginary part in U2; where = 1 puts -infinity in the down
      // illumination.
      if (where == 0) p.upper[2](n - 1, n / 2).im = INFINITY;
      if (where == 1) p.down(n / 3, 0).re = -INFINITY;
      const HeldBlocks h = hold_blocks(p, Layout::C);
      auto r = run_illuminate(h.lower, h.upper, p);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
      EXPECT_EQ(r.error().message(), illuminate::input_text) << n;
    }
  }
}

TEST(Illumination, ContractiveLargeJunctionsSolvedIterativelyMatchTheDenseSolve) {
  for (std::size_t n : {512u, 1024u}) {
    const std::size_t m = 4;
    // Row sums of |L1| |U2| below 1, and 9 illuminations (dense) whose first 4 are the problem's.
    Problem wide = problem(n, 9, 31, 0.6 / n);
    // Same blocks as wide but only the first m columns of its illuminations. Copying the columns
    // keeps the two problems' first m fields comparable.
    Problem p{blocks_from(n, [&](std::size_t b, std::size_t i, std::size_t j) { return wide.lower[b](i, j); }),
              blocks_from(n, [&](std::size_t b, std::size_t i, std::size_t j) { return wide.upper[b](i, j); }),
              *numerics::memory::zeros(n, m), *numerics::memory::zeros(n, m)};
    for (std::size_t j = 0; j < m; ++j)
      for (std::size_t i = 0; i < n; ++i) {
        p.up(i, j) = wide.up(i, j);
        p.down(i, j) = wide.down(i, j);
      }
    const HeldBlocks h = hold_blocks(p, Layout::F);
    auto iterative = run_illuminate(h.lower, h.upper, p);
    ASSERT_TRUE(iterative.ok());
    // Small blocks (scale 0.6 / n) at these sizes must take a junction factorization other than
    // LU, while the wider problem serves as the comparison.
    EXPECT_NE(iterative->residual.junction().kind(), solve::FactorKind::Lu) << n;
    const HeldBlocks hw = hold_blocks(wide, Layout::F);
    auto dense = illuminate::illuminate_value(hw.lower, hw.upper, wide.up, wide.down);
    ASSERT_TRUE(dense.ok());
    // Only the first m columns of the wide fields are compared, to 1e-12.
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_TRUE(near(iterative->fields[k](i, j), (*dense)[k](i, j), 1e-12)) << n << " field " << k;
    if (n == 512) {
      const Tangent t = tangent(n, m, 32);
      auto jt = iterative->residual.pushforward(t.lower, t.upper, t.up, t.down);
      ASSERT_TRUE(jt.ok());
      // The adjoint is checked on the iterative junction too, with a looser 1e-10.
      expect_adjoint(iterative->residual, *jt, t, 33, 1e-10);
    }
  }
}

TEST(Illumination, ValuesAndDerivativesDoNotDependOnTheThreadCount) {
  // n = 300: parallel scan and copies; n = 512: the iterative junction.
  for (std::size_t n : {300u, 512u}) {
    const std::size_t m = 3;
    const Problem p = problem(n, m, 51, 0.5 / n);
    const Tangent t = tangent(n, m, 52);
    const HeldBlocks h = hold_blocks(p, Layout::C);
    // Runs the value, the pushforward and a pullback under a scoped thread budget. The pullback
    // reuses t.up and t.down as the four n x m cotangents.
    const auto run = [&](std::size_t threads) {
      linalg::testing::ThreadBudget budget(threads);
      auto result = run_illuminate(h.lower, h.upper, p);
      EXPECT_TRUE(result.ok());
      Fields jt = std::move(*result->residual.pushforward(t.lower, t.upper, t.up, t.down));
      auto g = result->residual.pullback({t.up.view(), t.down.view(), t.up.view(), t.down.view()});
      EXPECT_TRUE(g.ok());
      return std::tuple(std::move(result->fields), std::move(jt), std::move(*g));
    };
    // One thread against four. Every output must match bit for bit.
    const auto one = run(1), four = run(4);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_TRUE(same_bits(std::get<0>(one)[k], std::get<0>(four)[k])) << n << " " << k;
      EXPECT_TRUE(same_bits(std::get<1>(one)[k], std::get<1>(four)[k])) << n << " " << k;
      EXPECT_TRUE(same_bits(std::get<2>(one).lower[k], std::get<2>(four).lower[k])) << n << " " << k;
      EXPECT_TRUE(same_bits(std::get<2>(one).upper[k], std::get<2>(four).upper[k])) << n << " " << k;
    }
    EXPECT_TRUE(same_bits(std::get<2>(one).up, std::get<2>(four).up));
    EXPECT_TRUE(same_bits(std::get<2>(one).down, std::get<2>(four).down));
  }
}

TEST(IlluminationState, RoundTripsByteForByteAndRefusesMalformedStates) {
  // Size of the saved state for n = 2, m = 3. A huge n must be refused rather than overflow, and m
  // = 0 is refused.
  EXPECT_EQ(*illuminate::IlluminateResidual::state_size(2, 3), 1049u);
  EXPECT_FALSE(illuminate::IlluminateResidual::state_size(std::uint64_t{1} << 57, 1).ok());
  EXPECT_FALSE(illuminate::IlluminateResidual::state_size(2, 0).ok());
  const Problem p = problem(2, 3, 41, 0.4);
  const HeldBlocks h = hold_blocks(p, Layout::C);
  auto result = run_illuminate(h.lower, h.upper, p);
  ASSERT_TRUE(result.ok());
  auto bytes = result->residual.save_state();
  ASSERT_TRUE(bytes.ok());
  ASSERT_EQ(bytes->size(), 1049u);
  // Byte 16 is the flag of block L0. The C layout gives 1, and from_state refuses 2.
  EXPECT_EQ((*bytes)[16], 1);  // row-major blocks are stored transposed
  auto back = illuminate::IlluminateResidual::from_state(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Reloading and saving again must reproduce the same bytes.
  EXPECT_EQ(*back->save_state(), *bytes);
  const Tangent t = tangent(2, 3, 42);
  // The reloaded residual must give the same pushforward bits as the original.
  auto j0 = result->residual.pushforward(t.lower, t.upper, t.up, t.down);
  auto j1 = back->pushforward(t.lower, t.upper, t.up, t.down);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(same_bits((*j0)[k], (*j1)[k]));

  // Each edit copies the good state and changes one thing. from_state must refuse it with the
  // generic state text.
  const auto refused = [&](auto edit) {
    std::vector<std::uint8_t> bad = *bytes;
    edit(bad);
    return error_of(illuminate::IlluminateResidual::from_state(bad)).message();
  };
  const std::string invalid = "invalid native derivative state";
  EXPECT_EQ(refused([](auto& s) { s.push_back(0); }), invalid);
  EXPECT_EQ(refused([](auto& s) { s.pop_back(); }), invalid);
  EXPECT_EQ(refused([](auto& s) { s.resize(15); }), invalid);
  EXPECT_EQ(refused([](auto& s) { s[16] = 2; }), invalid);  // flag of L0
  // A NaN as the first double after the L0 flag is refused.
  EXPECT_EQ(refused([](auto& s) {
              const double nan = std::numeric_limits<double>::quiet_NaN();
              std::memcpy(s.data() + 17, &nan, 8);
            }),
            invalid);
  // Per the comment, byte 8 is m; 4 makes the stated shape disagree with the byte length.
  EXPECT_EQ(refused([](auto& s) { s[8] = 4; }), invalid);  // m = 4: wrong length
}

}  // namespace
}  // namespace quorix_core::smatrix::test
