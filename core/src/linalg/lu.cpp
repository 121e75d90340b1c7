#include "linalg/lu.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "linalg/lapack.hpp"
#include "linalg/planning.hpp"
#include "linalg/products.hpp"
#include "linalg/schedule.hpp"
#include "numerics/parallel.hpp"
#include "threads.hpp"

namespace quorix_core::linalg {

namespace {

using lapack::complex_minus_one;
using lapack::complex_one;
using lapack::lapack_int;
using lapack::to_int;
using numerics::memory::try_vector;

// Blocked right-looking LU: the blocks are column blocks; panel k is block k
// from row k down, factored by the platform in one call, and the update of a
// later block j applies the panel's row interchanges P_k, then
//   A(k, j) <- L(k, k)^-1 A(k, j),   A(>k, j) <- A(>k, j) - L(>k, k) A(k, j),
// with A(k, j) the rows of panel k in block j and A(>k, j) the rows below.
// The closing task of block j applies the interchanges of the later panels.

struct LuSteps {
  Complex* a;
  lapack_int* ipiv;  // 1-based global row interchanges
  BlockCut cut;

  Complex* at(lapack_int i, lapack_int j) const {
    return a + static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(cut.n);
  }

  void panel(std::size_t k) const {
    const lapack_int n = cut.n, j0 = cut.first(k), w = cut.width(k), m = n - j0;
    lapack_int info = 0;  // a zero pivot shows on the diagonal of U
    lapack::scipy_zgetrf_(&m, &w, at(j0, j0), &n, ipiv + j0, &info);
    for (lapack_int i = j0; i < j0 + w; ++i) ipiv[i] += j0;
  }

  void update(std::size_t k, std::size_t j) const {
    const lapack_int n = cut.n, k0 = cut.first(k), kw = cut.width(k), c0 = cut.first(j), cw = cut.width(j);
    swap_rows(j, k0, k0 + kw);
    lapack::scipy_ztrsm_("L", "L", "N", "U", &kw, &cw, &complex_one, at(k0, k0), &n, at(k0, c0), &n, 1, 1, 1, 1);
    const lapack_int below = k0 + kw, rows = n - below;
    if (rows == 0) return;
    lapack::scipy_zgemm_("N", "N", &rows, &cw, &kw, &complex_minus_one, at(below, k0), &n, at(k0, c0), &n,
                         &complex_one, at(below, c0), &n, 1, 1);
  }

  void closing(std::size_t j) const { swap_rows(j, cut.first(j + 1), cut.n); }

  // The interchanges of rows [r0, r1) on block j.
  void swap_rows(std::size_t j, lapack_int r0, lapack_int r1) const {
    const lapack_int cw = cut.width(j), k1 = r0 + 1, k2 = r1, inc = 1;
    if (k1 > k2) return;
    lapack::scipy_zlaswp_(&cw, at(0, cut.first(j)), &cut.n, &k1, &k2, ipiv, &inc);
  }
};

Status blocked_lu(Complex* a, std::size_t order, lapack_int* ipiv, std::size_t threads) {
  const LuSteps steps{a, ipiv, BlockCut(order, elimination_block_width(order))};
  return eliminate(steps, steps.cut.count(), true, threads);
}

// ---------------------------------------------------------------------------
// Blocked triangular solve op(T) X = B in place on an n x k block B, with T
// one triangle of the factors and op the identity or the adjoint: the blocks
// are row blocks taken in the order of substitution (top down for a lower
// op(T), bottom up for an upper one); the panel of block q is the solve with
// its diagonal block, X_q = op(T)_qq^-1 B_q, and the update of a later block
// p is the product B_p <- B_p - op(T)_pq X_q. Parallel over row blocks, it
// reads every element of T once, where column pieces would each read it all.

struct TriangularSteps {
  const Complex* t;
  Complex* b;
  lapack_int ldb, k;
  char uplo, trans, diag;
  BlockCut cut;

  // op(T) is lower when T is lower and not transposed, or upper and transposed.
  bool top_down() const { return (uplo == 'L') == (trans == 'N'); }
  std::size_t row_block(std::size_t step) const { return top_down() ? step : cut.count() - 1 - step; }
  const Complex* at(lapack_int i, lapack_int j) const {
    return t + static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(cut.n);
  }

  void panel(std::size_t step) const {
    const std::size_t q = row_block(step);
    const lapack_int q0 = cut.first(q), w = cut.width(q);
    lapack::scipy_ztrsm_("L", &uplo, &trans, &diag, &w, &k, &complex_one, at(q0, q0), &cut.n, b + q0, &ldb, 1, 1, 1,
                         1);
  }

  void update(std::size_t step, std::size_t later) const {
    const std::size_t q = row_block(step), p = row_block(later);
    const lapack_int q0 = cut.first(q), qw = cut.width(q), p0 = cut.first(p), pw = cut.width(p);
    // op(T)_pq is T_pq, or (T_qp)^H for the adjoint.
    const Complex* tpq = trans == 'N' ? at(p0, q0) : at(q0, p0);
    lapack::scipy_zgemm_(&trans, "N", &pw, &k, &qw, &complex_minus_one, tpq, &cut.n, b + q0, &ldb, &complex_one,
                         b + p0, &ldb, 1, 1);
  }

  void closing(std::size_t) const {}
};

// ---------------------------------------------------------------------------
// Solves: interchanges, then the two triangular factors (or the adjoint steps
// in reverse), either on column pieces of the right-hand sides, each solved
// whole by one thread, or, for a few right-hand sides, with the triangular
// solves split by rows.

struct SolveKernel {
  const Complex* lu;
  lapack_int n;
  const lapack_int* ipiv;

  // The rows above the first nonzero entry of the nc columns of b. A lower
  // triangular solve leaves them zero and starts below them: solving for the
  // columns of a block-diagonal matrix (or of the identity) then costs a sixth
  // of n^3 instead of half.
  lapack_int zero_rows(const Complex* b, lapack_int ldb, lapack_int nc) const {
    lapack_int zeros = n;
    for (lapack_int j = 0; j < nc && zeros > 0; ++j) {
      const Complex* column = b + static_cast<std::size_t>(j) * static_cast<std::size_t>(ldb);
      lapack_int i = 0;
      while (i < zeros && column[i].re == 0.0 && column[i].im == 0.0) ++i;
      zeros = i;
    }
    return zeros;
  }

  // op(T) X = B for a lower op(T) (L, or U^H when adjoint), from the first
  // row of B that is not zero on.
  void lower_solve(Complex* b, lapack_int ldb, lapack_int nc, const char* uplo, const char* trans,
                   const char* diag) const {
    const lapack_int z = zero_rows(b, ldb, nc), rows = n - z;
    if (rows == 0) return;
    const Complex* corner = lu + static_cast<std::size_t>(z) + static_cast<std::size_t>(z) * static_cast<std::size_t>(n);
    lapack::scipy_ztrsm_("L", uplo, trans, diag, &rows, &nc, &complex_one, corner, &n, b + z, &ldb, 1, 1, 1, 1);
  }

  void plain(Complex* b, lapack_int ldb, lapack_int nc) const {
    const lapack_int first = 1, inc = 1;
    lapack::scipy_zlaswp_(&nc, b, &ldb, &first, &n, ipiv, &inc);
    lower_solve(b, ldb, nc, "L", "N", "U");
    lapack::scipy_ztrsm_("L", "U", "N", "N", &n, &nc, &complex_one, lu, &n, b, &ldb, 1, 1, 1, 1);
  }

  void adjoint(Complex* b, lapack_int ldb, lapack_int nc) const {
    lower_solve(b, ldb, nc, "U", "C", "N");
    lapack::scipy_ztrsm_("L", "L", "C", "U", &n, &nc, &complex_one, lu, &n, b, &ldb, 1, 1, 1, 1);
    const lapack_int first = 1, backwards = -1;
    lapack::scipy_zlaswp_(&nc, b, &ldb, &first, &n, ipiv, &backwards);
  }

  // The same steps with the triangular solves split by rows among `threads`.
  Status plain_by_rows(Complex* b, lapack_int ldb, lapack_int nc, std::size_t threads) const {
    const lapack_int first = 1, inc = 1;
    lapack::scipy_zlaswp_(&nc, b, &ldb, &first, &n, ipiv, &inc);
    Status solved = by_rows(b, ldb, nc, 'L', 'N', 'U', threads);
    if (!solved) return solved;
    return by_rows(b, ldb, nc, 'U', 'N', 'N', threads);
  }

  Status adjoint_by_rows(Complex* b, lapack_int ldb, lapack_int nc, std::size_t threads) const {
    Status solved = by_rows(b, ldb, nc, 'U', 'C', 'N', threads);
    if (solved) solved = by_rows(b, ldb, nc, 'L', 'C', 'U', threads);
    if (!solved) return solved;
    const lapack_int first = 1, backwards = -1;
    lapack::scipy_zlaswp_(&nc, b, &ldb, &first, &n, ipiv, &backwards);
    return {};
  }

  Status by_rows(Complex* b, lapack_int ldb, lapack_int nc, char uplo, char trans, char diag,
                 std::size_t threads) const {
    const std::size_t order = static_cast<std::size_t>(n);
    const TriangularSteps steps{lu, b, ldb, nc, uplo, trans, diag, BlockCut(order, solve_block_width(order))};
    return eliminate(steps, steps.cut.count(), false, threads);
  }
};

// The solve split into column pieces, each solved whole by one thread.
void solve_by_columns(const SolveKernel& kernel, MatrixView b, lapack_int ldb, bool adjoint, std::size_t team) {
  const std::size_t k = b.cols, width = column_piece_width(k);
  in_pool_if(team, [&] {
    claim_pieces(team, piece_count(k, width), [&](std::size_t p) {
      const std::size_t j0 = p * width;
      const lapack_int nc = to_int(std::min(width, k - j0));
      Complex* block = &b(0, j0);
      if (adjoint) {
        kernel.adjoint(block, ldb, nc);
      } else {
        kernel.plain(block, ldb, nc);
      }
    });
  });
}

// piece(j0, j1) for pieces [j0, j1) of the columns of b: on the pool when b
// holds at least scaling_parallel_entries entries (the scalings of the
// right-hand sides are whole passes over them), else one piece on the
// calling thread. Columns are independent.
constexpr std::size_t scaling_parallel_entries = std::size_t{1} << 18;

template <class Piece>
void for_each_column_piece(MatrixView b, const Piece& piece) {
  const std::size_t k = b.cols;
  if (b.rows * k < scaling_parallel_entries) {
    piece(0, k);
    return;
  }
  const numerics::parallel::Chunks pieces(k, std::max<std::size_t>(1, scaling_parallel_entries / 4 / b.rows));
  (void)numerics::parallel::run_chunks(pieces, true, numerics::parallel::Guard::cleared, [&](std::size_t p) -> Status {
    piece(pieces.begin(p), pieces.end(p));
    return {};
  });
}

// ---------------------------------------------------------------------------
// Orders up to tiny_lu_order: the same factorisation and solves as plain loops
// on one thread, where the platform's per-call overhead would dominate. The
// pivot is the platform's: the first entry of largest |Re| + |Im| in the
// column; a zero column is left as it is and shows as a zero pivot of U.

constexpr std::size_t tiny_lu_order = 4;

double pivot_size(Complex v) { return std::fabs(v.re) + std::fabs(v.im); }

void tiny_lu(Matrix& a, lapack_int* ipiv) {
  const std::size_t n = a.rows();
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t p = j;
    double largest = pivot_size(a(j, j));
    for (std::size_t i = j + 1; i < n; ++i) {
      const double size = pivot_size(a(i, j));
      if (size > largest) {
        p = i;
        largest = size;
      }
    }
    ipiv[j] = static_cast<lapack_int>(p + 1);
    if (largest == 0.0) continue;
    if (p != j) {
      for (std::size_t c = 0; c < n; ++c) std::swap(a(j, c), a(p, c));
    }
    // L(i, j) = A(i, j) / U(j, j); then A(i, c) -= L(i, j) U(j, c) on the trailing block.
    const Complex pivot = a(j, j);
    for (std::size_t i = j + 1; i < n; ++i) a(i, j) = ratio(a(i, j), pivot);
    for (std::size_t c = j + 1; c < n; ++c) {
      for (std::size_t i = j + 1; i < n; ++i) a(i, c) -= a(i, j) * a(j, c);
    }
  }
}

// One right-hand side x (n entries, `stride` apart) overwritten by A_s^-1 x:
// interchanges, then L y = P x top down, then U x = y bottom up.
void tiny_solve(const Matrix& lu, const int* ipiv, Complex* x, std::ptrdiff_t stride) {
  const std::size_t n = lu.rows();
  auto at = [&](std::size_t i) -> Complex& { return x[static_cast<std::ptrdiff_t>(i) * stride]; };
  for (std::size_t i = 0; i < n; ++i) std::swap(at(i), at(static_cast<std::size_t>(ipiv[i] - 1)));
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t l = 0; l < i; ++l) at(i) -= lu(i, l) * at(l);
  }
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t l = i + 1; l < n; ++l) at(i) -= lu(i, l) * at(l);
    at(i) = ratio(at(i), lu(i, i));
  }
}

// The adjoint: U^H z = x top down, L^H y = z bottom up, then the interchanges
// in reverse.
void tiny_solve_adjoint(const Matrix& lu, const int* ipiv, Complex* x, std::ptrdiff_t stride) {
  const std::size_t n = lu.rows();
  auto at = [&](std::size_t i) -> Complex& { return x[static_cast<std::ptrdiff_t>(i) * stride]; };
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t l = 0; l < i; ++l) at(i) -= conj(lu(l, i)) * at(l);
    at(i) = ratio(at(i), conj(lu(i, i)));
  }
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t l = i + 1; l < n; ++l) at(i) -= conj(lu(l, i)) * at(l);
  }
  for (std::size_t i = n; i-- > 0;) std::swap(at(i), at(static_cast<std::size_t>(ipiv[i] - 1)));
}

}  // namespace

Result<Lu> Lu::create(Matrix a) {
  auto equilibration = equilibrate(a);
  if (!equilibration) return std::move(equilibration).error();
  const std::size_t n = a.rows();
  auto permutation = try_vector<std::uint64_t>(n);
  if (!permutation) return std::move(permutation).error();
  auto inverse = try_vector<std::uint64_t>(n);
  if (!inverse) return std::move(inverse).error();
  auto interchanges = try_vector<int>(n);
  if (!interchanges) return std::move(interchanges).error();

  if (n <= tiny_lu_order) {
    tiny_lu(a, interchanges->data());
  } else {
    lapack::use_single_threaded_blas();
    Status factored =
        blocked_lu(a.data(), n, interchanges->data(), plan_factor_threads(n, threads::current_num_threads()));
    if (!factored) return std::move(factored).error();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a(i, i).re == 0.0 && a(i, i).im == 0.0) return Error::singular();
  }

  // Row i of P A_s is row permutation[i] of A_s: replay the interchanges.
  for (std::size_t i = 0; i < n; ++i) (*permutation)[i] = i;
  for (std::size_t i = 0; i < n; ++i) {
    std::swap((*permutation)[i], (*permutation)[static_cast<std::size_t>((*interchanges)[i] - 1)]);
  }
  for (std::size_t i = 0; i < n; ++i) (*inverse)[(*permutation)[i]] = i;

  Lu lu;
  lu.factors_ = std::move(a);
  lu.permutation_ = std::move(*permutation);
  lu.inverse_ = std::move(*inverse);
  lu.equilibration_ = std::move(*equilibration);
  lu.interchanges_ = std::move(*interchanges);
  return lu;
}

Result<Lu> Lu::from_parts(Matrix factors, std::vector<std::uint64_t> permutation, std::vector<std::uint64_t> inverse,
                          std::optional<Equilibration> equilibration) {
  const std::size_t n = factors.rows();
  auto interchanges = try_vector<int>(n);
  if (!interchanges) return std::move(interchanges).error();
  // Replay the permutation as successive interchanges: step i brings original
  // row permutation[i] to position i. at[p] is the row at position p, where[r]
  // the position of row r.
  auto at = try_vector<std::uint64_t>(n);
  if (!at) return std::move(at).error();
  auto where = try_vector<std::uint64_t>(n);
  if (!where) return std::move(where).error();
  for (std::size_t i = 0; i < n; ++i) (*at)[i] = (*where)[i] = i;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t j = (*where)[permutation[i]];
    (*interchanges)[i] = static_cast<int>(j + 1);
    std::swap((*at)[i], (*at)[j]);
    (*where)[(*at)[i]] = i;
    (*where)[(*at)[j]] = j;
  }
  Lu lu;
  lu.factors_ = std::move(factors);
  lu.permutation_ = std::move(permutation);
  lu.inverse_ = std::move(inverse);
  lu.equilibration_ = std::move(equilibration);
  lu.interchanges_ = std::move(*interchanges);
  return lu;
}

Status Lu::solve_with(MatrixView b, bool adjoint) const {
  const std::size_t n = order(), k = b.cols;
  if (n == 0 || k == 0) return {};
  // Columns are solved independently: more than the platform's integers can
  // count are solved in blocks.
  constexpr std::size_t max_block = std::size_t{1} << 30;
  if (k > max_block) {
    for (std::size_t j0 = 0; j0 < k; j0 += max_block) {
      Status solved = solve_with(b.block(0, j0, n, std::min(max_block, k - j0)), adjoint);
      if (!solved) return solved;
    }
    return {};
  }
  const bool tiny = n <= tiny_lu_order;
  lapack_int ldb = 1;
  if (!tiny && !blas_column_major(b, ldb)) {
    // Strided block: solve a contiguous copy.
    auto copy = numerics::memory::zeros(n, k);
    if (!copy) return std::move(copy).error();
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t i = 0; i < n; ++i) (*copy)(i, j) = b(i, j);
    }
    Status solved = solve_with(view(*copy), adjoint);
    if (!solved) return solved;
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t i = 0; i < n; ++i) b(i, j) = (*copy)(i, j);
    }
    return {};
  }

  std::vector<std::int32_t> exponents;
  const double* first_scales = nullptr;
  const double* second_scales = nullptr;
  if (equilibration_) {
    first_scales = adjoint ? equilibration_->col_scales.data() : equilibration_->row_scales.data();
    second_scales = adjoint ? equilibration_->row_scales.data() : equilibration_->col_scales.data();
    auto q = try_vector<std::int32_t>(k, 0);
    if (!q) return std::move(q).error();
    exponents = std::move(*q);
    for_each_column_piece(b, [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j) exponents[j] = column_exponent(&b(0, j), b.row_stride, n, first_scales);
      scale_rows(b.block(0, j0, n, j1 - j0), first_scales, exponents.data() + j0);
    });
  }

  if (tiny) {
    for (std::size_t j = 0; j < k; ++j) {
      if (adjoint) {
        tiny_solve_adjoint(factors_, interchanges_.data(), &b(0, j), b.row_stride);
      } else {
        tiny_solve(factors_, interchanges_.data(), &b(0, j), b.row_stride);
      }
    }
  } else {
    lapack::use_single_threaded_blas();
    const SolveKernel kernel{factors_.data(), to_int(n), interchanges_.data()};
    const std::size_t team = plan_solve_threads(n, k, threads::current_num_threads());
    if (split_solve_by_rows(n, k)) {
      Status solved = adjoint ? kernel.adjoint_by_rows(b.data, ldb, to_int(k), team)
                              : kernel.plain_by_rows(b.data, ldb, to_int(k), team);
      if (!solved) return solved;
    } else {
      solve_by_columns(kernel, b, ldb, adjoint, team);
    }
  }
  if (equilibration_) {
    for (auto& q : exponents) q = -q;
    for_each_column_piece(b, [&](std::size_t j0, std::size_t j1) {
      scale_rows(b.block(0, j0, n, j1 - j0), second_scales, exponents.data() + j0);
    });
  }
  return {};
}

}  // namespace quorix_core::linalg
